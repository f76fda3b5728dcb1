/*
 * Opens the library on the pool and installs the result on the event loop, so slow storage never
 * blocks the loop. Opening and reconnecting share one path that returns a library and its index
 * together, and a failure turns into text rather than an exception. A failure at opening, or in a
 * later call, marks the link off and sets a retry time. Renewal instead carries the run's rows
 * from a replaced file into a new one.
 */
#include "worker/capture/library_link.h"

#include "common/text.h"

namespace marlowen {

LibraryLink::LibraryLink(std::filesystem::path output_dir, std::string library_url, bool dedupe,
                         LogFn log, EventFn on_event, ClockFn now, boost::asio::thread_pool& pool)
    : output_dir_(std::move(output_dir)),
      library_url_(std::move(library_url)),
      dedupe_(dedupe),
      log_(std::move(log)),
      on_event_(std::move(on_event)),
      now_(std::move(now)),
      pool_(pool) {}

LibraryLink::Opened LibraryLink::open_library() const {
  Opened opened{PictureLibrary::open(output_dir_, library_url_, interrupt_), LibraryIndex()};
  if (dedupe_) {
    const std::vector<LibraryEntry> entries = opened.library->load_entries();
    opened.index.reserve(entries.size());
    for (const LibraryEntry& entry : entries) opened.index.put(entry);
  }
  return opened;
}

Task<std::optional<LibraryLink::Opened>> LibraryLink::try_open(std::string& failure) {
  std::optional<Opened> opened;
  try {
    // The lambda builds the result in this coroutine's frame, so `opened` stays empty if opening
    // throws partway.
    co_await work([&] {
      opened.emplace(open_library());
      return true;
    });
  } catch (const LibraryError& e) {
    failure = e.what();
  }
  // An interrupted opening can also surface as LibraryError. Checking here turns it into
  // operation_aborted, so a stop is not reported as a broken library.
  if (!opened) fail_if_interrupted();
  co_return opened;
}

Task<void> LibraryLink::open() {
  std::string failure;
  std::optional<Opened> opened = co_await try_open(failure);
  if (!opened) {
    warn_off(failure);
    co_return;
  }
  library_ = std::move(opened->library);
  index_ = std::move(opened->index);
}

void LibraryLink::fail_if_interrupted() const {
  if (interrupt_->interrupted()) throw boost::system::system_error(asio::error::operation_aborted);
}

void LibraryLink::warn_off(const std::string& reason) {
  failed_ = true;
  // With the clock at 100, reconnect_if_due does nothing until 160.
  retry_at_ = now_() + LIBRARY_RECONNECT_INTERVAL_S;
  on_event_(LibraryOff{reason});
  log_(std::string(
           "[WARN] 图库暂不可用，本次运行照常保存图片，之后可用 marlowen-library index 补登：") +
       reason);
}

Task<bool> LibraryLink::reconnect_if_due() {
  if (on() || now_() < retry_at_) co_return false;
  // Set before the attempt, so a failed try also waits a full interval, counted from its start and
  // not from its end.
  retry_at_ = now_() + LIBRARY_RECONNECT_INTERVAL_S;
  // Still away: the warning said so once; try again in a minute.
  std::string failure;
  std::optional<Opened> opened = co_await try_open(failure);
  if (!opened) co_return false;
  // Nothing suspends between these assignments, so other handlers on the loop never see the new
  // library with the old index or a stale failed_.
  library_ = std::move(opened->library);
  index_ = std::move(opened->index);
  failed_ = false;
  on_event_(LibraryBack{});
  log_((shared() ? "[INFO] 共享图库已重新连接，之后保存的图片照常记入图库："
                 : "[INFO] 图库已重新打开，之后保存的图片照常记入图库：") +
       library_->name());
  co_return true;
}

Task<std::optional<std::map<int64_t, int64_t>>> LibraryLink::renew_if_replaced(
    const std::vector<int64_t>& run_ids) {
  if (!on()) co_return std::nullopt;
  const bool replaced = co_await run_on(pool_, [&] { return library_->file_replaced(); });
  if (!replaced) co_return std::nullopt;
  // The user deleted or replaced the file: rows written into the old one would reach no
  // one. A new library takes this run's rows, the only ones this program knows of.
  const auto renewed = co_await call([&] {
    // The rows must be read before the reset, which gives up the old library. If opening the new
    // one then throws, library_ stays null and call() turns the link off.
    const std::vector<StoredPicture> rows = library_->stored(run_ids);
    library_.reset();
    library_ = PictureLibrary::open(output_dir_, library_url_, interrupt_);
    const std::vector<int64_t> ids = library_->add_existing(rows);
    std::map<int64_t, int64_t> new_ids;
    // Pairs ids by position: old rows 7 and 9 stored anew as 1 and 2 give {7: 1, 9: 2}.
    for (size_t i = 0; i < rows.size(); ++i) new_ids[rows[i].id] = ids[i];
    return new_ids;
  });
  if (!renewed) co_return std::nullopt;
  index_ = LibraryIndex();
  log_("[WARN] 图库文件已被删除或替换，已在原处新建图库，补登本次运行的 " +
       std::to_string(renewed->size()) + " 张图片：" +
       std::filesystem::absolute(library_->name()).string());
  co_return renewed;
}

void LibraryLink::warn_outside_row(const std::string& path, bool foreign_link) {
  // Sets the flag and tests its old value in one step; each kind of row has its own flag, so one
  // warning does not silence the other.
  if (std::exchange(foreign_link ? foreign_link_row_warned_ : outside_row_warned_, true)) return;
  log_((foreign_link ? "[WARN] 图库中有经过其他账户符号链接的记录，不跟随，已忽略："
                     : "[WARN] 图库中有指向输出文件夹之外的记录，已忽略：") +
       one_line_excerpt(path, LOGGED_TEXT_CHARS));
}

}  // namespace marlowen
