// The capture store: turns the responses a tab receives while its capture is open into
// saved, de-duplicated PNG files, keeps the registry of those files for one run, and
// records every file in the output folder's picture library.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/fingerprint.h"
#include "capture/thumbnail.h"
#include "common/event_loop.h"
#include "common/status_events.h"
#include "library/library.h"
#include "worker/capture/library_link.h"
#include "worker/capture/page_state.h"
#include "worker/capture/picture_files.h"
#include "worker/capture/picture_intake.h"
#include "worker/capture/picture_registry.h"
#include "worker/page/chat_page.h"
#include "worker/settings/run_params.h"

namespace marlowen {

namespace browser {
class Response;
}  // namespace browser

// The registry of the pictures saved in one run (one attempt), with the capture path
// that fills it. Every file it writes is recorded in the output folder's library, with the
// round's prompt and the picture's address, and carries its provenance as PNG text. With
// library_dedupe the library's pictures count as saved from the start: a copy of one is
// skipped with a "[SKIP ..]" line, a larger copy replaces the library's file.
//
// The files come first: the library is an index of them. When it cannot be opened, read or
// written, the store logs one "[WARN] 图库暂不可用…" line and goes on without it, writing
// every file by the same rules; the library (the folder's file or a shared one) is tried
// again before a registry step at most every LIBRARY_RECONNECT_INTERVAL_S of the store's
// clock. Once it is back, the store says so and records the files it wrote meanwhile, as
// `marlowen-library index` would, so that the library ends the run in step with the
// folder. In a shared library, a row that another program took over with a larger copy or
// removed is no fault: the picture is looked up as the library now stands. When its file
// is deleted or replaced during the run, the next registry step makes a new one there with this
// run's rows and logs one "[WARN] 图库文件已被删除或替换…" line.
//
// Thread: every call, and every task it starts, runs on the run's event-loop thread; the
// picture work (decoding, fingerprint, PNG encoding, file writing) runs on the store's own
// thread pool, which no caller sees. The registry step of a picture (lookup, then new file
// or upgrade) is one step for all tabs: no other handler looks up or inserts between a
// lookup and its insertion.
//
// Ownership: the store owns the registry, its lock, its connection to the library and the
// thread pool. Library calls run on the pool, one at a time under the registry's lock; a
// handler cancelled during one interrupts it (LibraryInterrupt): the call, and every later
// one, ends at once, so that no cancellation waits on the library. It does not own
// the tabs' PageState records that the caller hands in: a handler reads its record as the
// response arrives, and keeps what it needs of the round (see PageState). Every handler must have
// ended before the store is destroyed; the destructor then waits for the pool's last picture work.
class CaptureStore {
 public:
  using LogFn = std::function<void(const std::string&)>;

  // Receives the store's status events: PictureSaved, PictureSkipped, PicturesLost,
  // LibraryOff and LibraryBack.
  using EventFn = std::function<void(const StatusEvent&)>;

  // Seconds of a clock that never goes back; the rounds' resets (PageState::submit_t0)
  // are read from the same clock. Called on the event-loop thread only.
  using ClockFn = std::function<double()>;

  // Takes the aspect settings, output folder, chat address and library_dedupe from
  // `params`; `log` receives every line the store writes, `on_event` an event for each
  // line that says what became of a picture or of the library, just before the line (for
  // each file written, a new picture or a larger copy over an earlier one, a
  // PictureSaved as soon as it is written); `now` tells a response's arrival for the early
  // response gate (tests pass a clock they set); `image_url_markers` are the service's
  // markers of picture addresses (see is_picture_response). The library is opened by
  // open(). Never fails.
  CaptureStore(
      const RunParams& params, LogFn log, EventFn on_event, ClockFn now = monotonic_seconds,
      std::vector<std::string> image_url_markers = builtin_page_profile().image_url_markers);
  CaptureStore(const CaptureStore&) = delete;
  CaptureStore& operator=(const CaptureStore&) = delete;
  ~CaptureStore();

  // Opens (or creates) the output folder's library off the loop's thread and, with
  // library_dedupe, reads its pictures; a library that cannot be opened or read is logged
  // and left off (to be tried again). Call once, before the first response. Cancelled, it
  // interrupts the opening and fails with operation_aborted at once; never fails otherwise.
  Task<void> open();

  // Handles one response of the tab `label`, whose record is `state`. The picture belongs
  // to the tab's round as the response arrives (its number, folder, prompt and count),
  // however long its handling takes: it is saved as a new file in that round's folder
  // when it is a new picture (counted in that round's saved_by_hash_round), overwrites the
  // earlier file when it is a better copy of a saved one, and logs "[SAVED r.. ..]" or
  // "[UPDATED r.. ..]"; with library_dedupe a copy of a library picture saved before this
  // run is dropped with "[SKIP r.. ..] 图库中已有：{absolute path}" or, when larger,
  // overwrites that file. A response that reaches the tab when its round has saved
  // max_save_per_round new files may still upgrade, but not add one. Every other
  // response is dropped without a line; a picture that
  // cannot be converted to PNG is dropped with a "[WARN r.. ..]" line.
  // A picture response that arrives while the capture is open and after the early gate
  // counts in the tally of the round it arrived in (state.tally), under its PictureFate.
  // Fails only when a file cannot be written: after logging "[WARN r.. ..] 保存失败",
  // throws the std::filesystem::filesystem_error, with the registry and `state` unchanged
  // but for the tally, where the picture counts as kNotWritten.
  Task<void> on_response(PageState& state, std::string label,
                         std::shared_ptr<browser::Response> resp);

  // Receives what an ended round brought in pictures.
  using WeighFn = std::function<void(const RoundPictures&)>;

  // Ends the round of the tab `label` whose record is `state`: closes its capture and,
  // once none of its picture responses is being handled any more (at once when none is),
  // logs "[INFO r.. ..] 本轮图片响应 …" (tally_text; no line when the round had no picture
  // response) and hands what the round brought to `weigh`, when given. A round ended twice
  // is ended once. Fails only as `weigh` does.
  void end_round(PageState& state, const std::string& label, WeighFn weigh = {});

  // The registry of this run's saved files, for tests and benchmarks.
  const PictureRegistry& test_registry() const { return registry_; }
  // The output folder's library, for tests (its fault hook); only while no handler runs
  // and the library is on.
  PictureLibrary& test_library() { return link_.library(); }
  // False once the library could not be used: the run goes on without it.
  bool library_on() const { return link_.on(); }

  // Runs `job` with the library on the store's pool, between two registry steps (under
  // the registry's lock), after opening a library that went off when its retry is due.
  // Returns what `job` returns; nothing while the library is off, or when `job` throws
  // LibraryError (the library is then off, said as after a failed registry step). Fails
  // only when cancelled (the job is interrupted then).
  template <typename R>
  Task<std::optional<R>> with_library(std::function<R(PictureLibrary&)> job) {
    std::optional<R> result;
    // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
    std::function<void(PictureLibrary&)> call = [&](PictureLibrary& library) {
      result = job(library);
    };
    co_await run_library_job(std::move(call));
    co_return result;
  }

  // The handlers that have passed their gates and not yet ended.
  size_t in_flight() const { return in_flight_.count(); }
  // True once no handler is in flight; false when `timeout` passes first.
  Task<bool> wait_idle_for(Millis timeout) { return in_flight_.wait_zero_for(timeout); }

 private:
  using Prepared = PreparedPicture;
  struct Match;
  using WriteTransaction = PictureLibrary::WriteTransaction;

  // with_library's work: false when the library was off or `job` failed (then it is off).
  Task<bool> run_library_job(std::function<void(PictureLibrary&)> job);
  // When the library's file was deleted or replaced, makes a new library there with this
  // run's rows (LibraryLink::renew_if_replaced) and gives the registry their new ids; only
  // under global_lock_.
  Task<void> renew_library_if_replaced();
  // A library that went off is opened again when due (LibraryLink::reconnect_if_due); once
  // back, it records the files saved meanwhile (record_files_out_of_step) and says how
  // many in one line. Only under global_lock_.
  Task<void> reconnect_library_if_due();
  // Records the files written without their rows (PictureFiles::record_files_out_of_step)
  // and gives their registry entries the rows. Returns how many it recorded: 0 while the
  // library is off, or when it fails. Only under global_lock_ and outside a write
  // transaction.
  Task<size_t> record_files_out_of_step();
  // The saved picture of this run that `picture` is a copy of, as find_near_duplicate_key
  // finds it.
  std::optional<Match> registry_match(const Prepared& picture) const;
  // With library_dedupe, the library pictures from before this run whose fingerprint is
  // near `picture`'s; none without library_dedupe.
  std::vector<LibraryEntry> library_candidates(const Prepared& picture) const;
  // The library picture that `picture` is a copy of: of `candidates`, those confirmed by
  // their stored thumbnails, the closest. Only under global_lock_.
  Task<std::optional<Match>> library_match(const Prepared& picture,
                                           const std::vector<LibraryEntry>& candidates);
  // Logs that `match`, a library picture, already holds a copy being dropped.
  void log_skip(int64_t round_no, const std::string& label, const Match& match);
  // True when `copy` should replace the picture of `match`.
  bool improves(const SavedMeta& copy, const Match& match) const;
  // The way of a kept picture from the lookup on: the PNG conversion, then the registry
  // step. Returns its fate: kSaved, kUpgraded, kDuplicate (a copy not kept), kOverCap, or
  // kLost when it could not be converted.
  Task<PictureFate> keep_picture(const std::string& label, Prepared& picture, bool cap_reached);
  // The registry step of a converted picture, under global_lock_: the library opened again
  // or renewed when due, then register_in_step, then the files out of step recorded.
  // Returns its fate: kSaved, kUpgraded, kDuplicate or kOverCap.
  Task<PictureFate> register_picture(const std::string& label, const Prepared& picture,
                                     bool cap_reached);
  // Within one write transaction of the library: lookup, then a new file, an upgrade or a
  // skip. Returns the fate as register_picture does.
  Task<PictureFate> register_in_step(const std::string& label, const Prepared& picture,
                                     bool cap_reached);
  // `match`, a file of this run that `picture` would replace, as the library stands within
  // the open write transaction: `match` when its row is there. When another program took
  // the row over or removed it, the registry entry forgets the row; for a file without a
  // row, the library's copy of the picture is the match when it holds one (else `match`
  // without its row: its file is recorded again once written).
  Task<std::optional<Match>> as_the_library_stands(const Prepared& picture, Match match);
  // The two writing branches of the registry step, within its library transaction `write`
  // (nullptr while the library is off). A new file is also how a larger copy takes over a
  // shared library's picture whose file lives in another folder (`taken_over`): its row
  // comes here, and it is logged as an upgrade.
  Task<void> save_new_picture(const std::string& label, const Prepared& picture,
                              WriteTransaction* write, const Match* taken_over = nullptr);
  Task<void> upgrade_picture(const std::string& label, const Match& match, const Prepared& picture,
                             WriteTransaction* write);
  // The library's row of `picture` saved at `path` by the tab `label`, in a file of
  // `png_bytes`.
  PictureRecord library_record(const std::filesystem::path& path, const Prepared& picture,
                               size_t png_bytes, const std::string& label) const;

  const ShapeRule shapes_;
  const std::vector<std::string> image_url_markers_;
  const std::filesystem::path output_dir_;  // lexically normal, no trailing separator
  LogFn log_;
  EventFn on_event_;
  ClockFn now_;
  PictureRegistry registry_;
  AsyncLock global_lock_;
  WaitGroup in_flight_;
  boost::asio::thread_pool picture_pool_;
  LibraryLink link_;    // on picture_pool_
  PictureFiles files_;  // through link_, on picture_pool_
};

}  // namespace marlowen
