// The capture path: turns a tab's responses into saved, de-duplicated PNG files.
#include "worker/capture_store.h"

#include <algorithm>
#include <thread>

#include "browser/browser.h"
#include "capture/picture.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/timestamps.h"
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

// True when `copy` should replace `saved`: a larger area, or an equal area from more
// received bytes. The PNG sizes play no part.
bool better_copy(const SavedMeta& copy, const SavedMeta& saved) {
  return copy.area > saved.area ||
         (copy.area == saved.area && copy.received_bytes > saved.received_bytes);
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
  bool keep = false;  // false: dropped silently
  SavedMeta meta;     // path unset
  Fingerprint fingerprint;
  DecodedPicture pixels;  // until converted to `png`
  std::string png;
};

CaptureStore::CaptureStore(const RunParams& params, LogFn log, WrittenFn on_written)
    : enable_916_(params.enable_916),
      require_916_portrait_(params.require_916_portrait),
      enable_43_(params.enable_43),
      aspect_tol_(params.aspect_tol),
      log_(std::move(log)),
      on_written_(std::move(on_written)),
      picture_pool_(picture_threads()) {}

CaptureStore::~CaptureStore() {
  picture_pool_.join();
}

bool CaptureStore::aspect_ok_multi(int64_t width, int64_t height) const {
  return marlowen::aspect_ok_multi(width, height, enable_916_, require_916_portrait_, enable_43_,
                                   aspect_tol_);
}

std::optional<size_t> CaptureStore::find_near_duplicate_key(Fingerprint fingerprint,
                                                            const Thumbnail& thumbnail) const {
  std::optional<size_t> closest;
  double closest_mean = 0;
  for (size_t position = 0; position < global_saved_.size(); ++position) {
    const auto& [key, meta] = global_saved_[position];
    if (key.distance(fingerprint) > DUP_HAMMING_THRESH) continue;
    if (!meta.thumbnail.same_picture(thumbnail)) continue;
    const double mean = meta.thumbnail.difference(thumbnail).mean;
    if (!closest || mean < closest_mean) {
      closest = position;
      closest_mean = mean;
    }
  }
  return closest;
}

CaptureStore::Prepared CaptureStore::prepare_picture(const std::string& body) const {
  Prepared picture;
  try {
    const auto [width, height] = get_img_size_from_bytes(body);
    if (!aspect_ok_multi(width, height)) return picture;
    PictureAnalysis analysis = analyse_picture(body);
    picture.fingerprint = analysis.fingerprint;
    picture.pixels = std::move(analysis.picture);
    picture.meta.area = static_cast<int64_t>(width) * height;
    picture.meta.received_bytes = static_cast<int64_t>(body.size());
    picture.meta.size = {width, height};
    picture.meta.thumbnail = std::move(analysis.thumbnail);
  } catch (const PictureError&) {
    return picture;
  }
  picture.keep = true;
  return picture;
}

Task<void> CaptureStore::on_response(PageState& state, std::string label,
                                     std::shared_ptr<browser::Response> resp) {
  // Gates, tested once before anything is read.
  if (!state.active) co_return;
  if (monotonic_seconds() - state.submit_t0 < EARLY_RESPONSE_GATE_SEC) co_return;
  // Past the round's cap a response may still upgrade a saved picture, never add one.
  const bool cap_reached =
      static_cast<int64_t>(state.saved_by_hash_round.size()) >= state.max_save_per_round;
  const std::string url = resp->url();
  if (!is_picture_response(*resp)) co_return;
  const std::shared_ptr<std::set<std::string>> seen_urls = state.seen_urls_round;
  if (seen_urls->contains(url)) co_return;

  InFlight in_flight(in_flight_);
  std::string body;
  try {
    body = co_await resp->body();
  } catch (const browser::BrowserError&) {
    co_return;
  }
  if (body.size() < MIN_BYTES) co_return;

  Prepared picture = co_await run_on(picture_pool_, [&] { return prepare_picture(body); });
  if (!picture.keep) co_return;
  // A copy that would not be kept costs no PNG conversion. The registry may change while
  // the picture is converted, so the registry step looks it up again under the lock.
  if (const auto match = find_near_duplicate_key(picture.fingerprint, picture.meta.thumbnail)) {
    if (!better_copy(picture.meta, global_saved_[*match].second)) {
      seen_urls->insert(url);
      co_return;
    }
  } else if (cap_reached) {
    co_return;
  }
  try {
    picture.png = co_await run_on(picture_pool_, [&] { return png_of(std::move(picture.pixels)); });
  } catch (const PictureError& e) {
    log_("[WARN " + capture_tag(state.round_no, label) + "PNG 转换失败：" + e.what());
    co_return;
  }

  {
    auto guard = co_await global_lock_.lock();
    if (const auto position =
            find_near_duplicate_key(picture.fingerprint, picture.meta.thumbnail)) {
      co_await upgrade_picture(state, label, *position, picture);
    } else if (cap_reached) {
      co_return;  // dropped at the cap: the address stays unmarked
    } else {
      co_await save_new_picture(state, label, picture);
    }
  }
  seen_urls->insert(url);
}

Task<void> CaptureStore::write_picture(int64_t round_no, const std::string& label,
                                       const std::filesystem::path& path, const std::string& png) {
  try {
    // Writing and flushing a file of megabytes to a busy disk can take long: it runs on
    // the pool, while this handler keeps global_lock_, so the registry stays consistent
    // and only other handlers' registry steps wait, never the event loop.
    co_await run_on(picture_pool_, [&] {
      write_file_atomically(path, png);
      return true;
    });
  } catch (const std::filesystem::filesystem_error& e) {
    // The picture is lost: say so, then end this handler only.
    log_("[WARN " + capture_tag(round_no, label) + "保存失败：" + path.string() + "：" +
         e.code().message());
    throw;
  }
}

Task<void> CaptureStore::save_new_picture(PageState& state, const std::string& label,
                                          const Prepared& picture) {
  // The picture belongs to the tab's round as it is now: its folder, number and count,
  // also when the tab moves on to its next round while the file is being written.
  const int64_t round_no = state.round_no;
  const std::string name = now_stamp() + "_r" + zero_padded(round_no, 3) + "_" + label + "_" +
                           zero_padded(state.saved_by_hash_round.size() + 1, 2) + ".png";
  SavedMeta meta = picture.meta;
  meta.path = state.round_out / name;
  co_await write_picture(round_no, label, meta.path, picture.png);
  global_saved_.emplace_back(picture.fingerprint, meta);
  if (state.round_no == round_no) state.saved_by_hash_round[global_saved_.size() - 1] = meta;
  on_written_(PictureSaved{meta.path, false, label, round_no, meta.size.first, meta.size.second});
  log_("[SAVED " + capture_tag(round_no, label) + meta.path.string() + " " +
       size_text(meta, picture.png.size()));
}

Task<void> CaptureStore::upgrade_picture(PageState& state, const std::string& label,
                                         size_t position, const Prepared& picture) {
  SavedMeta& saved = global_saved_[position].second;
  if (!better_copy(picture.meta, saved)) co_return;
  const int64_t round_no = state.round_no;
  SavedMeta meta = picture.meta;
  meta.path = saved.path;
  co_await write_picture(round_no, label, meta.path, picture.png);
  saved = meta;
  if (auto mine = state.saved_by_hash_round.find(position);
      mine != state.saved_by_hash_round.end()) {
    mine->second = meta;
  }
  on_written_(PictureSaved{meta.path, true, label, round_no, meta.size.first, meta.size.second});
  log_("[UPDATED " + capture_tag(round_no, label) + meta.path.string() + " -> 更高清 " +
       size_text(meta, picture.png.size()));
}

}  // namespace marlowen
