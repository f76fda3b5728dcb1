#include "worker/capture/picture_files.h"

#include <ctime>
#include <utility>
#include <vector>

#include "common/folder_walk.h"
#include "common/fs.h"
#include "library/folder_files.h"
#include "library/picture_file_row.h"
#include "library/picture_names.h"
#include "library/png_text.h"

namespace marlowen {

std::string capture_tag(int64_t round_no, const std::string& label) {
  return "r" + std::to_string(round_no) + " " + label + "] ";
}

PictureFiles::PictureFiles(std::filesystem::path output_dir, std::string start_url,
                           LibraryLink& link, LogFn log, EventFn on_event,
                           boost::asio::thread_pool& pool)
    : output_dir_(std::move(output_dir)),
      start_url_(std::move(start_url)),
      link_(link),
      log_(std::move(log)),
      on_event_(std::move(on_event)),
      pool_(pool) {}

std::string PictureFiles::row_path(const std::filesystem::path& file) const {
  return file.lexically_normal().lexically_relative(output_dir_).generic_string();
}

Task<std::string> PictureFiles::with_new_provenance(const std::string& png,
                                                    const std::string& prompt) const {
  co_return co_await run_on(pool_, [&] {
    return with_png_text(png, provenance_text(prompt, start_url_, std::time(nullptr)));
  });
}

Task<std::string> PictureFiles::with_kept_provenance(const std::string& png,
                                                     const std::filesystem::path& saved,
                                                     const std::string& prompt,
                                                     int64_t& replaced_bytes) const {
  co_return co_await run_on(pool_, [&] {
    replaced_bytes = 0;
    std::vector<PngText> texts;
    try {
      const std::string bytes = read_file_below(output_dir_, row_path(saved));
      replaced_bytes = static_cast<int64_t>(bytes.size());
      texts = read_png_text(bytes);
    } catch (const std::exception&) {
      // Gone or damaged: the copy brings its own.
    }
    if (texts.empty()) texts = provenance_text(prompt, start_url_, std::time(nullptr));
    return with_png_text(png, texts);
  });
}

Task<int64_t> PictureFiles::record_pending(PictureRecord& record, std::optional<int64_t> upgrade_id,
                                           bool new_file, WriteTransaction* write) {
  // An upgrade of a picture saved while the library was off has no row to update.
  if (write == nullptr || !link_.on() || upgrade_id == 0) co_return 0;
  const auto row = co_await link_.call([&] {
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

Task<int64_t> PictureFiles::write(int64_t round_no, const std::string& label, PictureRecord& record,
                                  std::optional<int64_t> upgrade_id, bool new_file,
                                  const std::string& png, WriteTransaction* write) {
  // The row is committed as pending first, so that a crash leaves nothing out of step.
  // Without a library the file is written by the same rules, only without its row.
  const int64_t row = co_await record_pending(record, upgrade_id, new_file, write);
  try {
    // Writing and flushing a file of megabytes to a busy disk can take long: it runs on
    // the pool, while the caller keeps the registry's lock, so the registry stays
    // consistent and only other handlers' registry steps wait, never the event loop.
    bool in_step = false;
    if (row != 0) {
      // A row that cannot be marked written leaves the file in place: it is recorded when
      // the library is back, or by the next open of the library.
      in_step = co_await link_.call([&] {
        using FileWrite = PictureLibrary::FileWrite;
        link_.library().write_picture(
            row, record.path, png, new_file ? FileWrite::kNew : FileWrite::kReplace, &record.path);
        return true;
      }) == std::optional(true);
    } else {
      co_await run_on(pool_, [&] {
        const FileDescriptor folder = open_folder_path(output_dir_);
        if (new_file) {
          record.path = publish_new_picture(folder.get(), output_dir_, record.path, png);
        } else {
          replace_picture(folder.get(), output_dir_, record.path, png);
        }
        return true;
      });
    }
    if (!in_step) out_of_step_.insert(record.path);
  } catch (const std::filesystem::filesystem_error& e) {
    // The picture is lost: say so, then end this handler only.
    on_event_(PicturesLost{.count = 1, .unwritten = true});
    log_("[WARN " + capture_tag(round_no, label) + "保存失败：" +
         (output_dir_ / record.path).string() + "：" + file_error_text(e));
    throw;
  }
  co_return row;
}

std::string PictureFiles::unused_path(WriteTransaction* write, const std::string& path) const {
  std::optional<FileDescriptor> folder;
  try {
    folder.emplace(open_folder_path(output_dir_));
  } catch (const std::filesystem::filesystem_error&) {
    // The write that follows fails and says why; the library's names still count.
  }
  return free_picture_path(path, [&](const std::string& candidate) {
    return (write != nullptr && write->path_recorded(candidate)) ||
           (folder &&
            row_file_state(folder->get(), output_dir_, candidate) == RowFileState::kPresent);
  });
}

Task<std::optional<std::map<std::string, int64_t>>> PictureFiles::record_files_out_of_step() {
  if (!link_.on()) co_return std::nullopt;
  if (out_of_step_.empty()) co_return std::map<std::string, int64_t>();
  const std::vector<std::string> paths(out_of_step_.begin(), out_of_step_.end());
  const auto ids = co_await link_.call([&] {
    std::vector<StoredPicture> rows;
    for (const std::string& path : paths) {
      try {
        rows.push_back(picture_file_row(output_dir_, path));
      } catch (const std::exception&) {
        // Gone or damaged since: nothing to record, as `index` would pass it over.
      }
    }
    const std::vector<int64_t> row_ids = link_.library().record_files(rows);
    std::map<std::string, int64_t> by_path;
    for (size_t i = 0; i < rows.size(); ++i) by_path[rows[i].record.path] = row_ids[i];
    return by_path;
  });
  if (ids) out_of_step_.clear();  // else the library is off again: the files wait
  co_return ids;
}

}  // namespace marlowen
