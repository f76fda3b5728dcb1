// The capture path: turns a tab's responses into saved, de-duplicated PNG files.
#include "worker/capture/capture_store.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <map>
#include <thread>

#include "browser/browser.h"
#include "capture/picture.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "library/folder_files.h"
#include "library/picture_names.h"
#include "worker/page/chat_page.h"

namespace marlowen {
namespace {

size_t picture_threads() {
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string size_text(const SavedMeta& meta, size_t png_bytes) {
  return "(" + std::to_string(meta.size.width) + "x" + std::to_string(meta.size.height) + ", " +
         std::to_string(png_bytes / 1024) + "KB)";
}

// `dir` without a trailing separator, so that paths under it are relative to it.
std::filesystem::path folder_path(const std::filesystem::path& dir) {
  std::filesystem::path normal = dir.lexically_normal();
  return normal.has_filename() ? normal : normal.parent_path();
}

// True when `fate` leaves nothing more to take from the response's address this round:
// its picture is saved, or a copy of a saved one.
bool address_done(PictureFate fate) {
  return fate == PictureFate::kSaved || fate == PictureFate::kUpgraded ||
         fate == PictureFate::kDuplicate;
}

// Counts a capture handler as in flight for as long as it lives.
class InFlight {
 public:
  explicit InFlight(WaitGroup& group) : group_(group) { group_.add(); }
  ~InFlight() { group_.done(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  WaitGroup& group_;
};

}  // namespace

// A saved picture that a new copy shows: a file of this run's registry, or a library
// picture saved before the run.
struct CaptureStore::Match {
  std::optional<size_t> position;  // in the registry; nothing for a library picture
  int64_t library_id = 0;
  std::filesystem::path path;
  int64_t area = 0;
  // False for a library picture whose file was moved away or deleted: the picture stays
  // saved, as in a download archive, and no copy of it is saved again.
  bool file_present = true;
  // For a picture of a shared library saved in another folder: that computer's name, and
  // `path` is the file there. A larger copy is saved here as a new file, with the prompt
  // of the picture's first save.
  std::string elsewhere_computer = {};
  std::string prompt = {};
};

CaptureStore::CaptureStore(const RunParams& params, LogFn log, EventFn on_event, ClockFn now,
                           std::vector<std::string> image_url_markers)
    : shapes_(params),
      image_url_markers_(std::move(image_url_markers)),
      output_dir_(folder_path(params.output_dir)),
      log_(std::move(log)),
      on_event_(std::move(on_event)),
      now_(std::move(now)),
      picture_pool_(picture_threads()),
      link_(output_dir_, params.library_url, params.library_dedupe, log_, on_event_, now_,
            picture_pool_),
      files_(output_dir_, params.start_url, link_, log_, on_event_, picture_pool_) {}

CaptureStore::~CaptureStore() {
  picture_pool_.join();
}

Task<void> CaptureStore::open() {
  co_await link_.open();
}

std::optional<CaptureStore::Match> CaptureStore::registry_match(const Prepared& picture) const {
  const auto position = registry_.find_near(picture.fingerprint, picture.meta.thumbnail);
  if (!position) return std::nullopt;
  const SavedMeta& saved = registry_.entries()[*position].second;
  return Match{position, saved.library_id, saved.path, saved.area};
}

std::vector<LibraryEntry> CaptureStore::library_candidates(const Prepared& picture) const {
  if (!link_.dedupe() || !link_.on()) return {};
  std::vector<LibraryEntry> candidates =
      link_.index().near(picture.fingerprint, DUP_HAMMING_THRESH);
  // This run's files were looked up in the registry already.
  std::erase_if(candidates, [this](const LibraryEntry& entry) {
    return registry_.holds_library_row(entry.id);
  });
  return candidates;
}

Task<std::optional<CaptureStore::Match>> CaptureStore::library_match(
    const Prepared& picture, const std::vector<LibraryEntry>& candidates) {
  if (candidates.empty()) co_return std::nullopt;
  const auto match = co_await link_.call([&] {
    ClosestConfirmed<Match> closest(picture.meta.thumbnail);
    for (const LibraryEntry& candidate : candidates) {
      const std::optional<PictureRecord> saved = link_.library().record(candidate.id);
      if (!saved) continue;  // forgotten meanwhile
      Match match{std::nullopt, candidate.id, output_dir_ / saved->path,
                  saved->width * saved->height};
      if (saved->elsewhere_computer.empty()) {
        // A row is never trusted to say where a file goes: one that leads out of the
        // folder, or through another account's link, is passed over, and its picture is
        // saved here as new. A file that cannot be checked now is not saved again.
        const RowFileState state = link_.library().file_state(saved->path);
        if (state == RowFileState::kOutside || state == RowFileState::kForeignLink) {
          link_.warn_outside_row(saved->path, state == RowFileState::kForeignLink);
          continue;
        }
        match.file_present = state == RowFileState::kPresent;
      } else {
        match.path = std::filesystem::path(saved->elsewhere_folder) / saved->path;
        match.elsewhere_computer = saved->elsewhere_computer;
        match.prompt = saved->prompt;
      }
      closest.offer(std::move(match), Thumbnail::from_bytes(saved->confirmation));
    }
    return closest.closest();
  });
  co_return match.value_or(std::nullopt);
}

Task<void> CaptureStore::renew_library_if_replaced() {
  const auto renewed = co_await link_.renew_if_replaced(registry_.library_rows());
  if (renewed) registry_.renumber_library_rows(*renewed);
}

Task<void> CaptureStore::reconnect_library_if_due() {
  if (!co_await link_.reconnect_if_due()) co_return;
  const size_t recorded = co_await record_files_out_of_step();
  if (recorded > 0) {
    log_("[INFO] 已补登图库暂不可用期间保存的 " + std::to_string(recorded) + " 张图片");
  }
}

Task<size_t> CaptureStore::record_files_out_of_step() {
  const auto ids = co_await files_.record_files_out_of_step();
  if (!ids || ids->empty()) co_return 0;
  for (size_t position = 0; position < registry_.entries().size(); ++position) {
    SavedMeta& meta = registry_.at(position);
    if (const auto id = ids->find(files_.row_path(meta.path)); id != ids->end()) {
      meta.library_id = id->second;
    }
  }
  co_return ids->size();
}

Task<std::optional<CaptureStore::Match>> CaptureStore::as_the_library_stands(
    const Prepared& picture, Match match) {
  if (match.library_id != 0) {
    const auto row_there =
        co_await link_.call([&] { return link_.library().record(match.library_id).has_value(); });
    if (!row_there || *row_there) co_return match;
    // Another program took the row over with a larger copy, or removed it: an ordinary
    // event in a shared library. The file keeps its place in this run, without its row.
    registry_.at(*match.position).library_id = 0;
    match.library_id = 0;
  }
  // A file without a row is unknown to the library: the library's own copy of the
  // picture, if it holds one now, is what the copy is weighed against. Otherwise the
  // file's row is made again once it is written (record_files_out_of_step).
  std::optional<Match> in_library = co_await library_match(picture, library_candidates(picture));
  co_return in_library ? in_library : match;
}

bool CaptureStore::improves(const SavedMeta& copy, const Match& match) const {
  if (!match.file_present) return false;  // nothing to replace
  if (match.position) return better_copy(copy, registry_.at(*match.position));
  // A library picture's received length is not kept: only a larger area replaces it.
  return copy.area > match.area;
}

Task<void> CaptureStore::on_response(PageState& state, std::string label,
                                     std::shared_ptr<browser::Response> resp) {
  // Gates, tested once before anything is read.
  const std::string url = resp->url();
  const ResponseGate gate =
      response_gate(state, now_(), url, is_picture_response(*resp, image_url_markers_));
  if (gate == ResponseGate::kAddressSeen) {
    // The address brought a saved picture, or a copy of one, earlier in the round.
    TalliedResponse(state.tally).settle(PictureFate::kDuplicate);
  }
  if (gate != ResponseGate::kOpen) co_return;
  // Past the round's cap a response may still upgrade a saved picture, never add one.
  const bool cap_reached =
      static_cast<int64_t>(state.saved_by_hash_round->size()) >= state.max_save_per_round;
  const std::shared_ptr<std::set<std::string>> seen_urls = state.seen_urls_round;
  Prepared arrival;
  arrival.url = url;
  arrival.round_no = state.round_no;
  arrival.round_out = state.round_out;
  arrival.prompt = state.prompt;
  arrival.round_saved = state.saved_by_hash_round;
  InFlight in_flight(in_flight_);
  TalliedResponse tallied(state.tally);

  Prepared picture = co_await read_picture(*resp, std::move(arrival), shapes_, picture_pool_);
  if (picture.refused) {
    // Of the refusals, only the aspect filter's comes after the size is read.
    const bool sized = picture.refused == PictureFate::kWrongShape;
    tallied.settle(*picture.refused, sized ? std::optional(picture.meta.size) : std::nullopt);
    co_return;
  }
  PictureFate fate = PictureFate::kLost;
  try {
    fate = co_await keep_picture(label, picture, cap_reached);
  } catch (const std::filesystem::filesystem_error&) {
    tallied.settle(PictureFate::kNotWritten);
    throw;
  }
  tallied.settle(fate);
  if (address_done(fate)) seen_urls->insert(url);
}

void CaptureStore::end_round(PageState& state, const std::string& label, WeighFn weigh) {
  state.active = false;
  state.tally->end_round(
      [this, round_no = state.round_no, label, weigh = std::move(weigh)](const RoundTally& tally) {
        if (tally.responses() > 0)
          log_("[INFO " + capture_tag(round_no, label) + tally_text(tally));
        if (weigh) weigh(tally.pictures());
      });
}

Task<PictureFate> CaptureStore::keep_picture(const std::string& label, Prepared& picture,
                                             bool cap_reached) {
  // A copy that would not be kept costs no PNG conversion. The registry and the library
  // may change while the picture is converted, so the registry step looks it up again.
  std::optional<Match> early = registry_match(picture);
  if (!early) {
    const std::vector<LibraryEntry> candidates = library_candidates(picture);
    if (!candidates.empty()) {
      auto guard = co_await global_lock_.lock();
      early = co_await library_match(picture, candidates);
    }
  }
  if (early && !improves(picture.meta, *early)) {
    if (!early->position) log_skip(picture.round_no, label, *early);
    co_return PictureFate::kDuplicate;
  }
  if (!early && cap_reached) co_return PictureFate::kOverCap;
  try {
    picture.png = co_await run_on(picture_pool_, [&] { return png_of(std::move(picture.pixels)); });
  } catch (const PictureError& e) {
    on_event_(PicturesLost{});
    log_("[WARN " + capture_tag(picture.round_no, label) + "PNG 转换失败：" + e.what());
    co_return PictureFate::kLost;
  }
  auto guard = co_await global_lock_.lock();
  co_return co_await register_picture(label, picture, cap_reached);
}

void CaptureStore::log_skip(int64_t round_no, const std::string& label, const Match& match) {
  std::string reason = match.file_present ? "图库中已有：" : "图库中已有（文件已不在原处）：";
  if (!match.elsewhere_computer.empty())
    reason = "图库中已有（" + match.elsewhere_computer + "）：";
  on_event_(PictureSkipped{std::filesystem::absolute(match.path)});
  log_("[SKIP " + capture_tag(round_no, label) + reason +
       std::filesystem::absolute(match.path).string());
}

Task<bool> CaptureStore::run_library_job(std::function<void(PictureLibrary&)> job) {
  auto guard = co_await global_lock_.lock();
  co_await reconnect_library_if_due();
  if (!link_.on()) co_return false;
  const auto done = co_await link_.call([&] {
    job(link_.library());
    return true;
  });
  co_return done.has_value();
}

Task<PictureFate> CaptureStore::register_picture(const std::string& label, const Prepared& picture,
                                                 bool cap_reached) {
  co_await reconnect_library_if_due();
  co_await renew_library_if_replaced();
  const PictureFate fate = co_await register_in_step(label, picture, cap_reached);
  // A file whose row another program removed meanwhile gets its row again.
  co_await record_files_out_of_step();
  co_return fate;
}

Task<PictureFate> CaptureStore::register_in_step(const std::string& label, const Prepared& picture,
                                                 bool cap_reached) {
  // The lookup and the new row are one step for every program using the library: the
  // write transaction holds the file's lock and brings in the other programs' saves.
  std::optional<WriteTransaction> write;
  if (link_.on()) {
    const auto changes = co_await link_.call([&] {
      write.emplace(link_.library().begin_write());
      return link_.dedupe() ? write->changes() : std::vector<LibraryEntry>();
    });
    for (const LibraryEntry& entry : changes.value_or(std::vector<LibraryEntry>())) {
      link_.index().put(entry);
    }
  }

  std::optional<Match> match = registry_match(picture);
  if (match && write && link_.on() && improves(picture.meta, *match)) {
    match = co_await as_the_library_stands(picture, *match);
  }
  if (!match) match = co_await library_match(picture, library_candidates(picture));
  WriteTransaction* const transaction = write && link_.on() ? &*write : nullptr;
  if (!match) {
    if (cap_reached) co_return PictureFate::kOverCap;
    co_await save_new_picture(label, picture, transaction);
    co_return PictureFate::kSaved;
  }
  if (improves(picture.meta, *match)) {
    if (match->elsewhere_computer.empty()) {
      co_await upgrade_picture(label, *match, picture, transaction);
    } else {
      co_await save_new_picture(label, picture, transaction, &*match);
    }
    co_return PictureFate::kUpgraded;
  }
  if (!match->position) log_skip(picture.round_no, label, *match);
  co_return PictureFate::kDuplicate;
}

PictureRecord CaptureStore::library_record(const std::filesystem::path& path,
                                           const Prepared& picture, size_t png_bytes,
                                           const std::string& label) const {
  PictureRecord record;
  record.path = files_.row_path(path);
  record.fingerprint = picture.fingerprint;
  record.confirmation = picture.meta.thumbnail.bytes();
  record.width = picture.meta.size.width;
  record.height = picture.meta.size.height;
  record.png_bytes = static_cast<int64_t>(png_bytes);
  record.prompt = picture.prompt;
  record.tab = label;
  record.round = picture.round_no;
  record.source_url = picture.url;
  return record;
}

Task<void> CaptureStore::save_new_picture(const std::string& label, const Prepared& picture,
                                          WriteTransaction* write, const Match* taken_over) {
  // The picture belongs to the round it arrived in: its folder, number and count.
  const int64_t round_no = picture.round_no;
  const std::filesystem::path& round_out = picture.round_out;
  const std::string name = picture_file_name(now_stamp(), round_no, label,
                                             static_cast<int64_t>(picture.round_saved->size()) + 1);
  const std::string& prompt = taken_over ? taken_over->prompt : picture.prompt;
  const std::string png = co_await files_.with_new_provenance(picture.png, prompt);
  PictureRecord record = library_record(round_out / name, picture, png.size(), label);
  SavedMeta meta = picture.meta;
  const auto upgrade_id = taken_over ? std::optional(taken_over->library_id) : std::nullopt;
  meta.library_id = co_await files_.write(round_no, label, record, upgrade_id, true, png, write);
  meta.path = round_out / std::filesystem::path(record.path).filename();
  const size_t position = registry_.add(picture.fingerprint, meta);
  if (taken_over == nullptr) (*picture.round_saved)[position] = meta;
  on_event_(PictureSaved{meta.path, taken_over != nullptr, label, round_no, meta.size.width,
                         meta.size.height, static_cast<int64_t>(png.size())});
  log_((taken_over ? "[UPDATED " : "[SAVED ") + capture_tag(round_no, label) + meta.path.string() +
       (taken_over ? " -> 更高清 " : " ") + size_text(meta, png.size()));
}

Task<void> CaptureStore::upgrade_picture(const std::string& label, const Match& match,
                                         const Prepared& picture, WriteTransaction* write) {
  const int64_t round_no = picture.round_no;
  SavedMeta meta = picture.meta;
  meta.path = match.path;
  meta.library_id = match.library_id;
  // The file keeps the provenance of the picture's first save; only its pixels change.
  int64_t replaced_bytes = 0;
  const std::string png =
      co_await files_.with_kept_provenance(picture.png, match.path, picture.prompt, replaced_bytes);
  PictureRecord record = library_record(meta.path, picture, png.size(), label);
  co_await files_.write(round_no, label, record, match.library_id, false, png, write);
  if (match.position) {
    registry_.at(*match.position) = meta;
    if (auto mine = picture.round_saved->find(*match.position);
        mine != picture.round_saved->end()) {
      mine->second = meta;
    }
  }
  on_event_(PictureSaved{meta.path, true, label, round_no, meta.size.width, meta.size.height,
                         static_cast<int64_t>(png.size()), replaced_bytes});
  log_("[UPDATED " + capture_tag(round_no, label) + meta.path.string() + " -> 更高清 " +
       size_text(meta, png.size()));
}

}  // namespace marlowen
