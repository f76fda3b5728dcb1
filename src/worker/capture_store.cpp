// The capture path: turns a tab's responses into saved, de-duplicated PNG files.
#include "worker/capture_store.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <ctime>
#include <map>
#include <thread>

#include "browser/browser.h"
#include "capture/picture.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "library/folder_files.h"
#include "library/picture_file_row.h"
#include "library/picture_names.h"
#include "library/png_text.h"
#include "worker/chat_page.h"

namespace marlowen {
namespace {

size_t picture_threads() {
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string size_text(const SavedMeta& meta, size_t png_bytes) {
  return "(" + std::to_string(meta.size.first) + "x" + std::to_string(meta.size.second) + ", " +
         std::to_string(png_bytes / 1024) + "KB)";
}

// "r{round} {label}] ": the tail of every capture log line's tag.
std::string capture_tag(int64_t round_no, const std::string& label) {
  return "r" + std::to_string(round_no) + " " + label + "] ";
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

// The picture of one response, as the registry step needs it.
struct CaptureStore::Prepared {
  std::optional<PictureFate> refused;  // the check that dropped it silently; none: kept
  SavedMeta meta;                      // path unset; the size alone once probed, if refused
  Fingerprint fingerprint;
  DecodedPicture pixels;  // until converted to `png`
  std::string png;        // without the provenance text, which depends on the match
  std::string url;        // the response's address
  // The tab's round when the response arrived: the picture belongs to it, however long
  // its registry step waits, also once the tab has begun its next round.
  int64_t round_no = 0;
  std::filesystem::path round_out;
  std::string prompt;
  std::shared_ptr<std::map<size_t, SavedMeta>> round_saved;  // its saved_by_hash_round
};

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
    : enable_916_(params.enable_916),
      require_916_portrait_(params.require_916_portrait),
      enable_43_(params.enable_43),
      aspect_tol_(params.aspect_tol),
      start_url_(params.start_url),
      image_url_markers_(std::move(image_url_markers)),
      library_dedupe_(params.library_dedupe),
      library_url_(params.library_url),
      output_dir_(folder_path(params.output_dir)),
      log_(std::move(log)),
      on_event_(std::move(on_event)),
      now_(std::move(now)),
      picture_pool_(picture_threads()) {}

Task<void> CaptureStore::open() {
  std::optional<OpenedLibrary> opened;
  std::string failure;
  try {
    co_await library_work([&] {
      opened.emplace(open_library());
      return true;
    });
  } catch (const LibraryError& e) {
    failure = e.what();
  }
  if (opened) {
    library_ = std::move(opened->library);
    library_index_ = std::move(opened->index);
    co_return;
  }
  fail_if_interrupted();
  warn_library_off(failure);
}

CaptureStore::OpenedLibrary CaptureStore::open_library() const {
  OpenedLibrary opened{PictureLibrary::open(output_dir_, library_url_, interrupt_), LibraryIndex()};
  if (library_dedupe_) {
    const std::vector<LibraryEntry> entries = opened.library->load_entries();
    opened.index.reserve(entries.size());
    for (const LibraryEntry& entry : entries) opened.index.put(entry);
  }
  return opened;
}

void CaptureStore::warn_library_off(const std::string& reason) {
  library_failed_ = true;
  library_retry_at_ = now_() + LIBRARY_RECONNECT_INTERVAL_S;
  on_event_(LibraryOff{reason});
  log_(std::string(
           "[WARN] 图库暂不可用，本次运行照常保存图片，之后可用 marlowen-library index 补登：") +
       reason);
}

CaptureStore::~CaptureStore() {
  picture_pool_.join();
}

bool CaptureStore::aspect_ok_multi(int64_t width, int64_t height) const {
  return marlowen::aspect_ok_multi(width, height, enable_916_, require_916_portrait_, enable_43_,
                                   aspect_tol_);
}

std::optional<size_t> CaptureStore::find_near_duplicate_key(Fingerprint fingerprint,
                                                            const Thumbnail& thumbnail) const {
  return registry_.find_near(fingerprint, thumbnail);
}

std::optional<CaptureStore::Match> CaptureStore::registry_match(const Prepared& picture) const {
  const auto position = find_near_duplicate_key(picture.fingerprint, picture.meta.thumbnail);
  if (!position) return std::nullopt;
  const SavedMeta& saved = registry_.entries()[*position].second;
  return Match{position, saved.library_id, saved.path, saved.area};
}

std::vector<LibraryEntry> CaptureStore::library_candidates(const Prepared& picture) const {
  if (!library_dedupe_ || !library_on()) return {};
  std::vector<LibraryEntry> candidates =
      library_index_.near(picture.fingerprint, DUP_HAMMING_THRESH);
  // This run's files were looked up in the registry already.
  std::erase_if(candidates, [this](const LibraryEntry& entry) {
    return registry_.holds_library_row(entry.id);
  });
  return candidates;
}

template <typename F>
auto CaptureStore::library_work(F work) -> Task<std::invoke_result_t<F&>> {
  // A library call may wait for another program's write, a server or a slow disk: never
  // on the loop, and a cancelled caller interrupts it rather than waiting it out.
  return run_on(picture_pool_, std::move(work),
                [interrupt = interrupt_] { interrupt->interrupt(); });
}

void CaptureStore::fail_if_interrupted() const {
  if (interrupt_->interrupted()) throw boost::system::system_error(asio::error::operation_aborted);
}

template <typename F>
auto CaptureStore::library_call(F call) -> Task<std::optional<std::invoke_result_t<F&>>> {
  std::string failure;
  try {
    co_return co_await library_work(std::move(call));
  } catch (const LibraryError& e) {
    failure = e.what();
  }
  fail_if_interrupted();
  warn_library_off(failure);
  co_return std::nullopt;
}

Task<std::optional<CaptureStore::Match>> CaptureStore::library_match(
    const Prepared& picture, const std::vector<LibraryEntry>& candidates) {
  if (candidates.empty()) co_return std::nullopt;
  const auto match = co_await library_call([&] {
    ClosestConfirmed<Match> closest(picture.meta.thumbnail);
    for (const LibraryEntry& candidate : candidates) {
      const std::optional<PictureRecord> saved = library_->record(candidate.id);
      if (!saved) continue;  // forgotten meanwhile
      Match match{std::nullopt, candidate.id, output_dir_ / saved->path,
                  saved->width * saved->height};
      if (saved->elsewhere_computer.empty()) {
        // A row is never trusted to say where a file goes: one that leads out of the
        // folder is passed over, and its picture is saved here as new.
        if (!file_inside(output_dir_, saved->path)) {
          warn_outside_row(saved->path);
          continue;
        }
        std::error_code ec;
        match.file_present = std::filesystem::exists(match.path, ec);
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
  if (!library_on()) co_return;
  const bool replaced = co_await run_on(picture_pool_, [&] { return library_->file_replaced(); });
  if (!replaced) co_return;
  // The user deleted or replaced the file: rows written into the old one would reach no
  // one. A new library takes this run's rows, the only ones this program knows of.
  const std::vector<int64_t> run_ids = registry_.library_rows();
  const auto renewed = co_await library_call([&] {
    const std::vector<StoredPicture> rows = library_->stored(run_ids);
    library_.reset();
    library_ = PictureLibrary::open(output_dir_, library_url_, interrupt_);
    const std::vector<int64_t> ids = library_->add_existing(rows);
    std::map<int64_t, int64_t> new_ids;
    for (size_t i = 0; i < rows.size(); ++i) new_ids[rows[i].id] = ids[i];
    return new_ids;
  });
  if (!renewed) co_return;
  registry_.renumber_library_rows(*renewed);
  library_index_ = LibraryIndex();
  log_("[WARN] 图库文件已被删除或替换，已在原处新建图库，补登本次运行的 " +
       std::to_string(renewed->size()) + " 张图片：" +
       std::filesystem::absolute(library_->name()).string());
}

Task<void> CaptureStore::reconnect_library_if_due() {
  if (library_on() || now_() < library_retry_at_) co_return;
  library_retry_at_ = now_() + LIBRARY_RECONNECT_INTERVAL_S;
  std::optional<OpenedLibrary> opened;
  try {
    co_await library_work([&] {
      opened.emplace(open_library());
      return true;
    });
  } catch (const LibraryError&) {
    // Still away: the warning said so once; try again in a minute.
  }
  if (!opened) {
    fail_if_interrupted();
    co_return;
  }
  library_ = std::move(opened->library);
  library_index_ = std::move(opened->index);
  library_failed_ = false;
  on_event_(LibraryBack{});
  log_((library_url_.empty() ? "[INFO] 图库已重新打开，之后保存的图片照常记入图库："
                             : "[INFO] 共享图库已重新连接，之后保存的图片照常记入图库：") +
       library_->name());
  const size_t recorded = co_await record_files_out_of_step();
  if (recorded > 0) {
    log_("[INFO] 已补登图库暂不可用期间保存的 " + std::to_string(recorded) + " 张图片");
  }
}

std::string CaptureStore::library_path(const std::filesystem::path& file) const {
  return file.lexically_normal().lexically_relative(output_dir_).generic_string();
}

Task<size_t> CaptureStore::record_files_out_of_step() {
  if (!library_on() || files_out_of_step_.empty()) co_return 0;
  const std::vector<std::string> paths(files_out_of_step_.begin(), files_out_of_step_.end());
  const auto ids = co_await library_call([&] {
    std::vector<StoredPicture> rows;
    for (const std::string& path : paths) {
      try {
        rows.push_back(picture_file_row(output_dir_, path));
      } catch (const std::exception&) {
        // Gone or damaged since: nothing to record, as `index` would pass it over.
      }
    }
    const std::vector<int64_t> row_ids = library_->record_files(rows);
    std::map<std::string, int64_t> by_path;
    for (size_t i = 0; i < rows.size(); ++i) by_path[rows[i].record.path] = row_ids[i];
    return by_path;
  });
  if (!ids) co_return 0;  // the library is off again; the files wait for the next time
  files_out_of_step_.clear();
  for (size_t position = 0; position < registry_.entries().size(); ++position) {
    SavedMeta& meta = registry_.at(position);
    if (const auto id = ids->find(library_path(meta.path)); id != ids->end()) {
      meta.library_id = id->second;
    }
  }
  co_return ids->size();
}

Task<std::optional<CaptureStore::Match>> CaptureStore::as_the_library_stands(
    const Prepared& picture, Match match) {
  if (match.library_id != 0) {
    const auto row_there =
        co_await library_call([&] { return library_->record(match.library_id).has_value(); });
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

void CaptureStore::warn_outside_row(const std::string& path) {
  if (std::exchange(outside_row_warned_, true)) return;
  log_("[WARN] 图库中有指向输出文件夹之外的记录，已忽略：" +
       one_line_excerpt(path, LOGGED_TEXT_CHARS));
}

bool CaptureStore::improves(const SavedMeta& copy, const Match& match) const {
  if (!match.file_present) return false;  // nothing to replace
  if (match.position) return better_copy(copy, registry_.at(*match.position));
  // A library picture's received length is not kept: only a larger area replaces it.
  return copy.area > match.area;
}

CaptureStore::Prepared CaptureStore::prepare_picture(const std::string& body) const {
  Prepared picture;
  try {
    const auto [width, height] = probe_picture(body);
    picture.meta.size = {width, height};
    if (!aspect_ok_multi(width, height)) {
      picture.refused = PictureFate::kWrongShape;
      return picture;
    }
    PictureAnalysis analysis = analyse_picture(body);
    picture.fingerprint = analysis.fingerprint;
    picture.pixels = std::move(analysis.picture);
    picture.meta.area = static_cast<int64_t>(width) * height;
    picture.meta.received_bytes = static_cast<int64_t>(body.size());
    picture.meta.thumbnail = std::move(analysis.thumbnail);
  } catch (const PictureError&) {
    picture.refused = PictureFate::kUnreadable;
  }
  return picture;
}

Task<CaptureStore::Prepared> CaptureStore::read_picture(browser::Response& resp, Prepared arrival) {
  Prepared dropped;
  std::string body;
  try {
    body = co_await resp.body();
  } catch (const browser::BrowserError&) {
    dropped.refused = PictureFate::kUnreadable;
    co_return dropped;
  }
  if (body.size() < MIN_BYTES) {
    dropped.refused = PictureFate::kTooSmall;
    co_return dropped;
  }
  Prepared picture = co_await run_on(picture_pool_, [&] { return prepare_picture(body); });
  picture.url = std::move(arrival.url);
  picture.round_no = arrival.round_no;
  picture.round_out = std::move(arrival.round_out);
  picture.prompt = std::move(arrival.prompt);
  picture.round_saved = std::move(arrival.round_saved);
  co_return picture;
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

  Prepared picture = co_await read_picture(*resp, std::move(arrival));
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
    tallied.settle(PictureFate::kLost);  // its file could not be written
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
  if (!library_on()) co_return false;
  const auto done = co_await library_call([&] {
    job(*library_);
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
  if (library_on()) {
    const auto changes = co_await library_call([&] {
      write.emplace(library_->begin_write());
      return library_dedupe_ ? write->changes() : std::vector<LibraryEntry>();
    });
    for (const LibraryEntry& entry : changes.value_or(std::vector<LibraryEntry>())) {
      library_index_.put(entry);
    }
  }

  std::optional<Match> match = registry_match(picture);
  if (match && write && library_on() && improves(picture.meta, *match)) {
    match = co_await as_the_library_stands(picture, *match);
  }
  if (!match) match = co_await library_match(picture, library_candidates(picture));
  WriteTransaction* const transaction = write && library_on() ? &*write : nullptr;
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
  record.path = library_path(path);
  record.fingerprint = picture.fingerprint;
  record.confirmation = picture.meta.thumbnail.bytes();
  record.width = picture.meta.size.first;
  record.height = picture.meta.size.second;
  record.png_bytes = static_cast<int64_t>(png_bytes);
  record.prompt = picture.prompt;
  record.tab = label;
  record.round = picture.round_no;
  record.source_url = picture.url;
  return record;
}

Task<int64_t> CaptureStore::record_pending(PictureRecord& record, std::optional<int64_t> upgrade_id,
                                           bool new_file, WriteTransaction* write) {
  // An upgrade of a picture saved while the library was off has no row to update.
  if (write == nullptr || !library_on() || upgrade_id == 0) co_return 0;
  const auto row = co_await library_call([&] {
    if (new_file) record.path = unused_path(write, record.path);
    int64_t id = 0;
    if (!upgrade_id) {
      id = write->add_pending(record);
    } else if (new_file) {
      id = write->take_over_pending(*upgrade_id, record);
    } else {
      id = *upgrade_id;
      write->upgrade_pending(id, record);
    }
    write->commit();
    return id;
  });
  co_return row.value_or(0);
}

Task<int64_t> CaptureStore::write_picture(int64_t round_no, const std::string& label,
                                          PictureRecord& record, std::optional<int64_t> upgrade_id,
                                          bool new_file, const std::string& png,
                                          WriteTransaction* write) {
  // The row is committed as pending first, so that a crash leaves nothing out of step.
  // Without a library the file is written by the same rules, only without its row.
  const int64_t row = co_await record_pending(record, upgrade_id, new_file, write);
  try {
    // Writing and flushing a file of megabytes to a busy disk can take long: it runs on
    // the pool, while this handler keeps global_lock_, so the registry stays consistent
    // and only other handlers' registry steps wait, never the event loop.
    bool in_step = false;
    if (row != 0) {
      // A row that cannot be marked written leaves the file in place: it is recorded when
      // the library is back, or by the next open of the library.
      in_step = co_await library_call([&] {
                  using FileWrite = PictureLibrary::FileWrite;
                  record.path = library_->write_picture(
                      row, record.path, png, new_file ? FileWrite::kNew : FileWrite::kReplace);
                  return true;
                }) == std::optional(true);
    } else {
      co_await run_on(picture_pool_, [&] {
        if (new_file) {
          record.path = publish_new_picture(output_dir_, unused_path(nullptr, record.path), png);
        } else {
          write_file_atomically(output_dir_ / record.path, png);
        }
        return true;
      });
    }
    if (!in_step) files_out_of_step_.insert(record.path);
  } catch (const std::filesystem::filesystem_error& e) {
    // The picture is lost: say so, then end this handler only.
    on_event_(PicturesLost{});
    log_("[WARN " + capture_tag(round_no, label) + "保存失败：" +
         (output_dir_ / record.path).string() + "：" + e.code().message());
    throw;
  }
  co_return row;
}

std::string CaptureStore::unused_path(WriteTransaction* write, const std::string& path) const {
  return free_picture_path(path, [&](const std::string& candidate) {
    return (write != nullptr && write->path_recorded(candidate)) ||
           std::filesystem::exists(output_dir_ / candidate);
  });
}

Task<void> CaptureStore::save_new_picture(const std::string& label, const Prepared& picture,
                                          WriteTransaction* write, const Match* taken_over) {
  // The picture belongs to the round it arrived in: its folder, number and count.
  const int64_t round_no = picture.round_no;
  const std::filesystem::path& round_out = picture.round_out;
  const std::string name = picture_file_name(now_stamp(), round_no, label,
                                             static_cast<int64_t>(picture.round_saved->size()) + 1);
  const std::string& prompt = taken_over ? taken_over->prompt : picture.prompt;
  const std::string png = co_await run_on(picture_pool_, [&] {
    return with_png_text(picture.png, provenance_text(prompt, start_url_, std::time(nullptr)));
  });
  PictureRecord record = library_record(round_out / name, picture, png.size(), label);
  SavedMeta meta = picture.meta;
  const auto upgrade_id = taken_over ? std::optional(taken_over->library_id) : std::nullopt;
  meta.library_id = co_await write_picture(round_no, label, record, upgrade_id, true, png, write);
  meta.path = round_out / std::filesystem::path(record.path).filename();
  const size_t position = registry_.add(picture.fingerprint, meta);
  if (taken_over == nullptr) (*picture.round_saved)[position] = meta;
  on_event_(PictureSaved{meta.path, taken_over != nullptr, label, round_no, meta.size.first,
                         meta.size.second, static_cast<int64_t>(png.size())});
  log_((taken_over ? "[UPDATED " : "[SAVED ") + capture_tag(round_no, label) + meta.path.string() +
       (taken_over ? " -> 更高清 " : " ") + size_text(meta, png.size()));
}

std::vector<PngText> CaptureStore::kept_provenance(const std::filesystem::path& saved,
                                                   const Prepared& picture) const {
  try {
    std::vector<PngText> texts = read_png_text(read_file_no_follow(saved));
    if (!texts.empty()) return texts;
  } catch (const std::exception&) {
    // Gone or damaged: the copy brings its own.
  }
  return provenance_text(picture.prompt, start_url_, std::time(nullptr));
}

Task<void> CaptureStore::upgrade_picture(const std::string& label, const Match& match,
                                         const Prepared& picture, WriteTransaction* write) {
  const int64_t round_no = picture.round_no;
  SavedMeta meta = picture.meta;
  meta.path = match.path;
  meta.library_id = match.library_id;
  // The file keeps the provenance of the picture's first save; only its pixels change.
  int64_t replaced_bytes = 0;
  const std::string png = co_await run_on(picture_pool_, [&] {
    std::error_code ec;
    const uintmax_t replaced = std::filesystem::file_size(match.path, ec);
    replaced_bytes = ec ? 0 : static_cast<int64_t>(replaced);
    return with_png_text(picture.png, kept_provenance(match.path, picture));
  });
  PictureRecord record = library_record(meta.path, picture, png.size(), label);
  co_await write_picture(round_no, label, record, match.library_id, false, png, write);
  if (match.position) {
    registry_.at(*match.position) = meta;
    if (auto mine = picture.round_saved->find(*match.position);
        mine != picture.round_saved->end()) {
      mine->second = meta;
    }
  }
  on_event_(PictureSaved{meta.path, true, label, round_no, meta.size.first, meta.size.second,
                         static_cast<int64_t>(png.size()), replaced_bytes});
  log_("[UPDATED " + capture_tag(round_no, label) + meta.path.string() + " -> 更高清 " +
       size_text(meta, png.size()));
}

}  // namespace marlowen
