// The capture store's link to the output folder's picture library: opening it, turning it
// off when it fails, opening it again when its retry is due, and making it anew when its
// file was deleted or replaced.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/event_loop.h"
#include "common/status_events.h"
#include "library/library.h"

namespace marlowen {

// How often a run whose library went off tries to open it again, in seconds: each try
// may wait for a server that does not answer or a file that another program holds, and
// costs every registry step that waits behind it.
inline constexpr double LIBRARY_RECONNECT_INTERVAL_S = 60;

// The library of one output folder (its own file, or a shared database) as a run uses
// it. The files come first: when the library cannot be opened, read or written, the link
// logs one "[WARN] 图库暂不可用…" line and is off; it is tried again at most every
// LIBRARY_RECONNECT_INTERVAL_S of the store's clock.
//
// Ownership: owns the library, its index of pictures (with library_dedupe), its state and
// its retry clock; the pool belongs to the caller and must outlive the link. Thread: the
// run's event-loop thread; library calls run on the pool, and a caller cancelled during
// one interrupts it (LibraryInterrupt): that call, and every later one, ends at once.
class LibraryLink {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // Receives LibraryOff and LibraryBack.
  using EventFn = std::function<void(const StatusEvent&)>;
  // Seconds of a clock that never goes back.
  using ClockFn = std::function<double()>;

  // `library_url` empty: the folder's own library file. With `dedupe`, the index holds the
  // library's pictures. Never fails; open() opens it.
  LibraryLink(std::filesystem::path output_dir, std::string library_url, bool dedupe, LogFn log,
              EventFn on_event, ClockFn now, boost::asio::thread_pool& pool);
  LibraryLink(const LibraryLink&) = delete;
  LibraryLink& operator=(const LibraryLink&) = delete;

  // Opens (or creates) the library and, with dedupe, reads its pictures; one that cannot
  // be is logged and left off. Cancelled, it interrupts the opening and fails with
  // operation_aborted at once; never fails otherwise.
  Task<void> open();

  // False once the library could not be used: the run goes on without it.
  bool on() const { return library_ != nullptr && !failed_; }
  // The library; only while on().
  PictureLibrary& library() { return *library_; }
  // With dedupe, the library's pictures from before the run, and those other programs
  // saved since (as the registry step brings them in); empty otherwise.
  LibraryIndex& index() { return index_; }
  const LibraryIndex& index() const { return index_; }
  bool dedupe() const { return dedupe_; }
  bool shared() const { return !library_url_.empty(); }

  // Runs `call` of the library on the pool; only while on(). Returns its result, or
  // nothing when it throws LibraryError: the link is then off (warn_off). Once
  // interrupted, fails with operation_aborted.
  template <typename F>
  auto call(F call) -> Task<std::optional<std::invoke_result_t<F&>>> {
    std::string failure;
    try {
      co_return co_await work(std::move(call));
    } catch (const LibraryError& e) {
      failure = e.what();
    }
    fail_if_interrupted();
    warn_off(failure);
    co_return std::nullopt;
  }

  // A library that went off is opened again when its retry is due. True when it is back
  // (said in one line and a LibraryBack), false otherwise. Fails only when cancelled.
  Task<bool> reconnect_if_due();
  // When the library's file was deleted or replaced, makes a new library there holding
  // the rows `run_ids` of this run, and says so. Returns the new id of each of those rows
  // by its old one; nothing when the file is in place, the link is off, or the renewal
  // failed (the link is then off).
  Task<std::optional<std::map<int64_t, int64_t>>> renew_if_replaced(
      const std::vector<int64_t>& run_ids);
  // Says, once in a run, that a row whose `path` leads outside the output folder (or, with
  // `foreign_link`, through another account's link) is passed over.
  void warn_outside_row(const std::string& path, bool foreign_link = false);

 private:
  struct Opened {
    std::unique_ptr<PictureLibrary> library;
    LibraryIndex index;  // empty without dedupe
  };
  // Opens the library and, with dedupe, reads its pictures. Throws LibraryError. Runs on
  // any thread: it reads only what the link never changes.
  Opened open_library() const;
  // open_library() on the pool; nothing when it throws LibraryError, whose text goes to
  // `failure`.
  Task<std::optional<Opened>> try_open(std::string& failure);
  // Runs `work`, a call of the library, on the pool: a caller cancelled meanwhile
  // interrupts it, so that it ends at once. Returns what `work` returns; fails as it fails.
  template <typename F>
  auto work(F work) -> Task<std::invoke_result_t<F&>> {
    // A library call may wait for another program's write, a server or a slow disk: never
    // on the loop, and a cancelled caller interrupts it rather than waiting it out.
    return run_on(pool_, std::move(work), [interrupt = interrupt_] { interrupt->interrupt(); });
  }
  // Throws operation_aborted once the library was interrupted: its failures then are the
  // stop's, not the library's.
  void fail_if_interrupted() const;
  // Turns the library off until it is opened again, saying why in one line.
  void warn_off(const std::string& reason);

  const std::filesystem::path output_dir_;
  const std::string library_url_;
  const bool dedupe_;
  LogFn log_;
  EventFn on_event_;
  ClockFn now_;
  boost::asio::thread_pool& pool_;
  // Shared with the library's connections: ends their calls when a caller is cancelled.
  const std::shared_ptr<LibraryInterrupt> interrupt_ = std::make_shared<LibraryInterrupt>();
  std::unique_ptr<PictureLibrary> library_;  // null until opened, or when it cannot be
  LibraryIndex index_;
  bool failed_ = false;  // off until opened again
  double retry_at_ = 0;  // when reconnect_if_due may try next (now_'s clock)
  bool outside_row_warned_ = false;
  bool foreign_link_row_warned_ = false;
};

}  // namespace marlowen
