// The capture path: turns a tab's responses into saved, de-duplicated PNG files.
#include <boost/system/system_error.hpp>

#include "browser/browser.h"
#include "capture/picture.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "worker/worker.h"

namespace marlowen {
namespace {

// Gives an empty string when the header is missing, which leaves the decision to the URL test in
// on_response_common.
std::string content_type_of(const browser::Response& resp) {
  const auto& headers = resp.headers();
  const auto it = headers.find("content-type");
  return it == headers.end() ? std::string() : it->second;
}

// The size is that of the PNG, not of the bytes received, and the division rounds down: 2047 bytes
// show as 1KB, 1023 as 0KB.
std::string size_text(const SavedMeta& meta, size_t png_bytes) {
  return "(" + std::to_string(meta.size.first) + "x" + std::to_string(meta.size.second) + ", " +
         std::to_string(png_bytes / 1024) + "KB)";
}

// "r{round} {label}] ": the tail of every capture log line's tag.
std::string capture_tag(const PageState& state, const std::string& label) {
  return "r" + std::to_string(state.round_no) + " " + label + "] ";
}

// Counts a capture handler as in flight for as long as it lives.
class InFlight {
 public:
  explicit InFlight(WaitGroup& group) : group_(group) { group_.add(); }
  // Runs on every way out of the handler, early co_return and exception alike, so each add() gets
  // its done().
  ~InFlight() { group_.done(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  WaitGroup& group_;
};

}  // namespace

// The picture work of one response, done off the event loop's thread.
struct Worker::Prepared {
  bool keep = false;  // false: dropped silently
  SavedMeta meta;     // path unset
  std::string fingerprint;
  std::string png;
  std::string png_error;  // set when only the PNG conversion failed
};

// The qualified call is needed: inside the class the bare name would find this member and not the
// free function.
bool Worker::aspect_ok_multi(int64_t width, int64_t height) const {
  return marlowen::aspect_ok_multi(width, height, ui_params_.enable_916,
                                   ui_params_.require_916_portrait, ui_params_.enable_43,
                                   ui_params_.aspect_tol);
}

// Returns the stored key of the first entry within the threshold, which need not be the closest
// one. Call it with global_lock_ held, as the answer holds only while the registry is unchanged.
std::optional<std::string> Worker::_find_near_duplicate_key(const std::string& fingerprint) const {
  for (const auto& [key, meta] : global_saved_) {
    if (hamming_hex(key, fingerprint) <= DUP_HAMMING_THRESH) return key;
  }
  return std::nullopt;
}

// Runs on a pool thread, so it works from the body alone and leaves logging to the caller. A body
// whose size or hash cannot be read comes back with keep false; a failed PNG conversion keeps the
// picture and fills png_error.
Worker::Prepared Worker::prepare_picture(const std::string& body) const {
  Prepared picture;
  try {
    const auto [width, height] = get_img_size_from_bytes(body);
    if (!aspect_ok_multi(width, height)) return picture;
    picture.fingerprint = image_dhash_from_bytes(body);
    // The cast comes before the multiplication, so the product is computed in 64 bits.
    picture.meta.area = static_cast<int64_t>(width) * height;
    picture.meta.received_bytes = static_cast<int64_t>(body.size());
    picture.meta.size = {width, height};
  } catch (const PictureError&) {
    return picture;
  }
  picture.keep = true;
  try {
    picture.png = image_to_png_bytes(body);
  } catch (const PictureError& e) {
    picture.png_error = e.what();
  }
  return picture;
}

Task<void> Worker::on_response_common(std::string label, std::shared_ptr<browser::Response> resp) {
  // Gates, tested once before anything is read.
  const auto found = page_states_.find(label);
  if (found == page_states_.end() || !found->second.active) co_return;
  // This reference is used after each co_await below, so the entry must stay in page_states_ until
  // the handler ends.
  PageState& state = found->second;
  if (monotonic_seconds() - state.submit_t0 < EARLY_RESPONSE_GATE_SEC) co_return;
  // Counts the pictures first saved by this tab in the round; upgrades add no entry and use up
  // none of the limit.
  if (static_cast<int64_t>(state.saved_by_hash_round.size()) >= state.max_save_per_round) {
    co_return;
  }
  const std::string url = resp->url();
  if (!is_image_content_type(content_type_of(*resp)) && !looks_like_image_url(url)) co_return;
  // Holding the pointer keeps this set alive, and the URL goes into the same set at the end even
  // if the state is given another one meanwhile.
  const std::shared_ptr<std::set<std::string>> seen_urls = state.seen_urls_round;
  if (seen_urls->contains(url)) co_return;

  InFlight in_flight(captures_in_flight_);
  std::string body;
  try {
    body = co_await resp->body();
  } catch (const browser::BrowserError&) {
    co_return;
  }
  if (body.size() < MIN_BYTES) co_return;

  const Prepared picture = co_await run_on(picture_pool_, [&] { return prepare_picture(body); });
  if (!picture.keep) co_return;
  if (!picture.png_error.empty()) {
    log("[WARN " + capture_tag(state, label) + "PNG 转换失败：" + picture.png_error);
    co_return;
  }

  {
    // Lookup, write and registration happen under one lock; otherwise two handlers with
    // near-identical pictures could both find no match and both save.
    auto guard = co_await global_lock_.lock();
    if (const auto key = _find_near_duplicate_key(picture.fingerprint)) {
      co_await upgrade_picture(state, label, *key, picture);
    } else {
      co_await save_new_picture(state, label, picture.fingerprint, picture);
    }
  }
  // Reached after a save, an upgrade or a duplicate that was no better. A dropped or failed
  // picture leaves its URL unrecorded, so a later response for it is tried again.
  seen_urls->insert(url);
}

Task<void> Worker::write_picture(const PageState& state, const std::string& label,
                                 const std::filesystem::path& path, const std::string& png) {
  try {
    // Writing and flushing a file of megabytes to a busy disk can take long: it runs on
    // the pool, while this handler keeps global_lock, so the registry stays consistent
    // and only other handlers' registry steps wait, never the event loop.
    co_await run_on(picture_pool_, [&] {
      write_file_atomically(path, png);
      return true;
    });
  } catch (const std::filesystem::filesystem_error& e) {
    // The picture is lost: say so, then end this handler only.
    log("[WARN " + capture_tag(state, label) + "保存失败：" + path.string() + "：" +
        e.code().message());
    // Rethrowing skips the callers' registry updates and PictureSaved event, so no unwritten
    // picture is registered.
    throw;
  }
}

Task<void> Worker::save_new_picture(PageState& state, const std::string& label,
                                    const std::string& key, const Prepared& picture) {
  // The last number is this round's count plus one: with one picture saved in round 3, label A
  // gives "_r003_A_02.png" after the time stamp.
  const std::string name = now_stamp() + "_r" + zero_padded(state.round_no, 3) + "_" + label + "_" +
                           zero_padded(state.saved_by_hash_round.size() + 1, 2) + ".png";
  SavedMeta meta = picture.meta;
  meta.path = state.round_out / name;
  co_await write_picture(state, label, meta.path, picture.png);
  global_saved_.emplace_back(key, meta);
  state.saved_by_hash_round[key] = meta;
  log("[SAVED " + capture_tag(state, label) + meta.path.string() + " " +
      size_text(meta, picture.png.size()));
  stat_q_.push(
      PictureSaved{meta.path, false, label, state.round_no, meta.size.first, meta.size.second});
}

Task<void> Worker::upgrade_picture(PageState& state, const std::string& label,
                                   const std::string& key, const Prepared& picture) {
  // The key was found under the lock still held here, so the search succeeds and the entry can be
  // used unchecked.
  auto entry = std::find_if(global_saved_.begin(), global_saved_.end(),
                            [&](const auto& item) { return item.first == key; });
  SavedMeta& saved = entry->second;
  // Area decides first: 1080x1920 (2073600) beats 720x1280 (921600). At equal area more received
  // bytes win, and a full tie keeps the old file.
  const bool better =
      picture.meta.area > saved.area ||
      (picture.meta.area == saved.area && picture.meta.received_bytes > saved.received_bytes);
  if (!better) co_return;
  SavedMeta meta = picture.meta;
  // The better picture replaces the old file under its old name, and the entry keeps its old key.
  meta.path = saved.path;
  co_await write_picture(state, label, meta.path, picture.png);
  saved = meta;
  // The entry may come from another tab or an earlier round; then this round's map has no such key
  // and stays as it is.
  if (auto mine = state.saved_by_hash_round.find(key); mine != state.saved_by_hash_round.end()) {
    mine->second = meta;
  }
  log("[UPDATED " + capture_tag(state, label) + meta.path.string() + " -> 更高清 " +
      size_text(meta, picture.png.size()));
  stat_q_.push(
      PictureSaved{meta.path, true, label, state.round_no, meta.size.first, meta.size.second});
}

}  // namespace marlowen
