// The open and write core of the picture library: opening it, the write step of a
// picture (its pending row, its file, the row marked written) and the reads a capture makes.
#include "library/library.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "common/fs.h"
#include "common/timestamps.h"
#include "library/folder_files.h"
#include "library/picture_names.h"
#include "library/postgres_store.h"
#include "library/sqlite_store.h"

namespace marlowen {
namespace fs = std::filesystem;

namespace {

// The folder as a library names it: "." for the current one.
fs::path folder_or_current(const fs::path& output_dir) {
  return output_dir.empty() ? fs::path(".") : output_dir;
}

// The store of `folder`'s library: its own file, or the database `library_url` names.
std::unique_ptr<LibraryStore> open_store(const fs::path& folder, const std::string& library_url,
                                         bool create,
                                         const std::shared_ptr<LibraryInterrupt>& interrupt) {
  if (library_url.empty()) {
    return std::make_unique<SqliteStore>(folder / LIBRARY_FILE_NAME, create, interrupt);
  }
  return std::make_unique<PostgresStore>(library_url, folder, create, interrupt);
}

}  // namespace

std::unique_ptr<PictureLibrary> PictureLibrary::open(const fs::path& output_dir,
                                                     const std::string& library_url,
                                                     std::shared_ptr<LibraryInterrupt> interrupt) {
  try {
    ensure_dir(output_dir);
  } catch (const fs::filesystem_error& e) {
    throw LibraryError("无法创建输出文件夹：" + output_dir.string() + "：" + e.code().message());
  }
  const fs::path folder = folder_or_current(output_dir);
  // The store gets a copy of the shared pointer and the library takes the original below, so both
  // hold the same interrupt object.
  std::unique_ptr<LibraryStore> store = open_store(folder, library_url, true, interrupt);
  return std::unique_ptr<PictureLibrary>(
      new PictureLibrary(folder, std::move(store), std::move(interrupt)));
}

std::unique_ptr<PictureLibrary> PictureLibrary::open_existing(const fs::path& output_dir,
                                                              const std::string& library_url) {
  const fs::path folder = folder_or_current(output_dir);
  const fs::path file = folder / LIBRARY_FILE_NAME;
  std::error_code ec;
  // These checks come before the store is opened, so a mistyped folder is named in the error. With
  // a database the folder needs no library file of its own, only to exist.
  if (library_url.empty() && !fs::is_regular_file(file, ec)) {
    throw LibraryError("找不到图库文件：" + file.string());
  }
  if (!library_url.empty() && !fs::is_directory(folder, ec)) {
    throw LibraryError("找不到文件夹：" + folder.string());
  }
  return std::unique_ptr<PictureLibrary>(
      new PictureLibrary(folder, open_store(folder, library_url, false, nullptr), nullptr));
}

PictureLibrary::PictureLibrary(fs::path output_dir, std::unique_ptr<LibraryStore> store,
                               std::shared_ptr<LibraryInterrupt> interrupt)
    : output_dir_(std::move(output_dir)),
      store_(std::move(store)),
      interrupt_(std::move(interrupt)) {
  // A constructor that throws gets no destructor call, so a descriptor opened by the repair step
  // has to be closed here.
  try {
    lock_folder_and_repair();
  } catch (...) {
    // A library tried again every minute must not leave a descriptor behind each time.
    if (folder_lock_fd_ >= 0) ::close(folder_lock_fd_);
    throw;
  }
}

PictureLibrary::~PictureLibrary() {
  // A lock taken by claim_sole_use belongs to the open descriptor and goes with it.
  if (folder_lock_fd_ >= 0) ::close(folder_lock_fd_);
}

// Needs folder_lock_fd_ to be open. LOCK_NB makes a lock held elsewhere fail at once with
// EWOULDBLOCK instead of waiting, which tells "in use" apart from a folder that cannot be locked.
void PictureLibrary::claim_sole_use() {
  if (::flock(folder_lock_fd_, LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK) throw LibraryError(LIBRARY_IN_USE_TEXT);
  throw LibraryError("无法锁定输出文件夹：" + output_dir_.string() + "：" +
                     std::generic_category().message(errno));
}

std::vector<LibraryEntry> PictureLibrary::load_entries() {
  // The same seen_change_seq_ is handed to the store by WriteTransaction::changes, which asks for
  // the entries changed since it.
  return store_->all_entries(seen_change_seq_);
}

std::optional<PictureRecord> PictureLibrary::record(int64_t id) {
  return store_->record(id);
}

std::vector<StoredPicture> PictureLibrary::latest(size_t limit) {
  return store_->latest(limit);
}

PictureLibrary::WriteTransaction PictureLibrary::begin_write() {
  return WriteTransaction(*this);
}

void PictureLibrary::fault_point(SavePoint point) {
  // Both calls in write_picture stand outside its try block, so an exception from the hook leaves
  // the row as it is, without settle_after_failed_write.
  if (fault_hook_) fault_hook_(point);
}

// Expects the row `id` to be recorded already. The row is marked written only after its file is in
// place, so a stop in between leaves a row still marked unfinished rather than one that claims a
// file it lacks.
std::string PictureLibrary::write_picture(int64_t id, const std::string& row_path,
                                          std::string_view png, FileWrite how,
                                          std::string* published) {
  fault_point(SavePoint::kRowPending);
  std::string local_path = row_path;
  // `path` is an alias of the caller's string when one is given, so the caller learns the name
  // finally used even when this throws.
  std::string& path = published != nullptr ? *published : local_path;
  path = row_path;
  try {
    if (!file_inside(output_dir_, path)) {
      // Thrown as a filesystem error inside the try block, so that a bad path settles the row just
      // as a failed write does.
      throw fs::filesystem_error("the path leads outside the output folder", output_dir_ / path,
                                 std::make_error_code(std::errc::operation_not_permitted));
    }
    if (how == FileWrite::kReplace) {
      replace_picture(folder_lock_fd_, output_dir_, path, png);
    } else {
      publish_row_file(id, path, png);
    }
  } catch (const fs::filesystem_error&) {
    // `path` may by now differ from `row_path`, as publish_row_file moves it together with the
    // row. A LibraryError does not come through here: the row is then left unsettled.
    settle_after_failed_write(id, path);
    throw;
  }
  fault_point(SavePoint::kFileWritten);
  store_->mark_written(id);
  return path;
}

// Tries the row's present name first. Each time it turns out taken, a new name is chosen, the row
// is moved to it, and only then is the file tried again; `path` follows the row.
void PictureLibrary::publish_row_file(int64_t id, std::string& path, std::string_view png) {
  const std::string wanted = path;
  std::set<std::string> tried;
  const auto recorded = [&](const std::string& name) {
    // The row itself starts out recorded under `wanted`, so finding that name in the library is no
    // conflict. Once it has failed on disk, `tried` rules it out.
    return tried.contains(name) || (name != wanted && store_->own_id(name).has_value());
  };
  for (;;) {
    try {
      const PlaceBelow place = place_below(folder_lock_fd_, output_dir_, path);
      publish_new_file_at(place.folder.get(), place.name, output_dir_ / path, png);
      return;
    } catch (const fs::filesystem_error& e) {
      // `tried` holds the names lost on disk and those the library refused, so both count towards
      // the limit: with 15 names in it, the next taken name is rethrown. Other errors are rethrown
      // at once.
      if (e.code() != std::errc::file_exists || tried.size() + 1 >= PUBLISH_ATTEMPTS) throw;
    }
    // Another program took the name since it was chosen: the row moves to a name free on
    // disk and in the library before the file takes it, so that the row never names a
    // file that is not its own.
    tried.insert(path);
    try {
      const std::string next = free_picture_path(wanted, [&](const std::string& name) {
        // Only a file found present blocks a name. In any other state the name is offered, and the
        // publish that follows reports what is wrong with it.
        return recorded(name) ||
               row_file_state(folder_lock_fd_, output_dir_, name) == RowFileState::kPresent;
      });
      // `path` changes only once the store has accepted the new name. After a refusal the next
      // round tries the old name again, which the row still holds.
      if (store_->set_path(id, next)) {
        path = next;
      } else {
        tried.insert(next);  // recorded by another program meanwhile: a retry
      }
    } catch (const LibraryError&) {
      // The library failed: the picture is still written, under a name free on disk, and
      // recorded once the library is back.
      path = publish_new_picture(folder_lock_fd_, output_dir_, wanted, png);
      // Rethrows the LibraryError although the file was written; `path` already holds its name for
      // the caller. If that write fails as well, its filesystem error leaves instead and
      // write_picture settles the row.
      throw;
    }
  }
}

// A path that is already recorded keeps its row unchanged, and that row's id is returned. The ids
// stand in the order of `pictures`, with 0 where neither an insert nor a lookup gave one. An
// exception before the commit rolls back the whole batch.
std::vector<int64_t> PictureLibrary::add_existing(const std::vector<StoredPicture>& pictures) {
  WriteTransaction transaction = begin_write();
  std::vector<int64_t> ids;
  for (const StoredPicture& picture : pictures) {
    std::optional<int64_t> id = store_->insert(picture.record, picture.saved_at, kWritten);
    if (!id) id = store_->own_id(picture.record.path);
    ids.push_back(id.value_or(0));
  }
  transaction.commit();
  return ids;
}

// Unlike add_existing, this lets the given record overwrite a row that has the path already: the
// row goes through the upgrading state and is marked written in the same transaction. New paths
// are inserted as written.
std::vector<int64_t> PictureLibrary::record_files(const std::vector<StoredPicture>& pictures) {
  WriteTransaction transaction = begin_write();
  std::vector<int64_t> ids;
  for (const StoredPicture& picture : pictures) {
    std::optional<int64_t> id = store_->own_id(picture.record.path);
    if (id) {
      store_->mark_upgrading(*id, picture.record, iso8601_local_time());
      store_->mark_written(*id);
    } else {
      id = store_->insert(picture.record, picture.saved_at, kWritten);
    }
    ids.push_back(id.value_or(0));
  }
  transaction.commit();
  return ids;
}

std::vector<StoredPicture> PictureLibrary::stored(const std::vector<int64_t>& ids) {
  return store_->stored(ids);
}

PictureLibrary::WriteTransaction::WriteTransaction(PictureLibrary& library) : library_(&library) {
  // If this throws, the object was never made and its destructor does not run, so nothing is
  // rolled back.
  library.store_->begin_write();
}

PictureLibrary::WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : library_(other.library_), open_(std::exchange(other.open_, false)) {}

PictureLibrary::WriteTransaction::~WriteTransaction() {
  if (open_) library_->store_->rollback();
}

std::vector<LibraryEntry> PictureLibrary::WriteTransaction::changes() {
  return library_->store_->entries_changed_since(library_->seen_change_seq_);
}

// The row is stored as still saving, to be followed by write_picture once the transaction is
// committed. A path already recorded throws and leaves the transaction open; unless the caller
// commits it, the destructor undoes its earlier steps too.
int64_t PictureLibrary::WriteTransaction::add_pending(const PictureRecord& picture) {
  const std::optional<int64_t> id =
      library_->store_->insert(picture, iso8601_local_time(), kSaving);
  if (!id) throw LibraryError("图库中已有这个路径：" + picture.path);
  return *id;
}

int64_t PictureLibrary::WriteTransaction::take_over_pending(int64_t id,
                                                            const PictureRecord& picture) {
  const std::optional<int64_t> new_id =
      library_->store_->insert_taking_over(picture, iso8601_local_time(), id);
  if (!new_id) throw LibraryError("图库中已有这个路径：" + picture.path);
  return *new_id;
}

bool PictureLibrary::WriteTransaction::path_recorded(const std::string& path) {
  return library_->store_->own_id(path).has_value();
}

void PictureLibrary::WriteTransaction::upgrade_pending(int64_t id, const PictureRecord& picture) {
  // A false result means that no row has this id, so nothing was changed.
  if (!library_->store_->mark_upgrading(id, picture, iso8601_local_time())) {
    throw LibraryError("图库中没有编号为 " + std::to_string(id) + " 的图片：" + library_->name());
  }
}

void PictureLibrary::WriteTransaction::commit() {
  library_->store_->commit();  // on failure the destructor rolls back
  open_ = false;
}

}  // namespace marlowen
