// The picture library: records every picture saved into an output folder, across runs
// and programs, with where it came from. Its rows live in one SQLite file in the folder,
// or in a PostgreSQL database that the programs of several computers share (see
// library_store.h).
//
// A picture's row is written before its file and marked written after it, so that after a
// crash at any moment the next open finds the pictures and their rows in step (see
// PictureLibrary::open). Several programs may use one library at once: the write
// transaction (begin_write) holds the library's write lock from the lookup to the insertion
// and hands over the other programs' saves first.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/fingerprint.h"
#include "library/folder_files.h"
#include "library/library_index.h"
#include "library/library_interrupt.h"
#include "library/library_store.h"
#include "library/library_types.h"
#include "library/picture_filter.h"

namespace marlowen {

// Name of the library file inside its output folder.
inline constexpr const char* LIBRARY_FILE_NAME = "marlowen-library.sqlite3";
// Why a command that changes the library refuses while a program has the folder's library
// open: a running program's saves in progress would look like missing files.
inline constexpr const char* LIBRARY_IN_USE_TEXT = "有程序正在使用此图库，请在运行结束后再清理。";

// Points of a save at which a test may stand in for a crash.
enum class SavePoint {
  kRowPending,   // the row is committed as pending; the file is not written yet
  kFileWritten,  // the file is in place; the row is still pending
};

// One output folder's library.
//
// Ownership: the caller owns the object; it owns its store (the connection to the file or
// the database) and a shared lock on the folder (held while it lives, see open). Files it
// writes belong to the folder.
//
// Thread: not thread-safe. Calls may come from any thread, one at a time; the owner
// orders them. Other programs (and other objects over the same folder or database) may use
// the library at the same time.
//
// Its members are defined by job: library.cpp opens the library and writes pictures,
// library_repair.cpp locks the folder and repairs what a crash left, library_reports.cpp
// reads the whole library for reports and forgets rows. The stores hold the SQL.
class PictureLibrary {
 public:
  class WriteTransaction;

  // Opens the library of `output_dir`, creating the folder when missing: with an empty
  // `library_url` its own file (created when missing), else the PostgreSQL database that
  // `library_url` names (a libpq connection string; its schema is made in an empty
  // database). A library of an older schema, or an empty one, is brought to the current
  // schema. When no other program has the folder's library open, the folder's rows left
  // pending by a crash are repaired: a whole file adopts its row, a new row without one is
  // removed, temporary files beside them go. Where the folder cannot hold WAL's index, the
  // file keeps a rollback journal.
  // In a shared library the folder's rows are this computer's (by its id, see
  // common/computer_id.h): the first open of a folder takes in the rows this computer
  // recorded before computers had ids, and a live program of another computer that has
  // the same id and folder (a copy of this computer's system) makes the open fail.
  // Throws LibraryError, leaving the library as it was, when it is not a library, was
  // written by a newer version, or cannot be reached, read or written, or when a cleanup
  // command holds the folder (claim_sole_use) for longer than LIBRARY_BUSY_TIMEOUT_MS, or
  // when another computer claims the place.
  // With `interrupt`, interrupting it ends the open and every later call of the library
  // at once (see LibraryInterrupt), with a LibraryError.
  static std::unique_ptr<PictureLibrary> open(
      const std::filesystem::path& output_dir, const std::string& library_url = "",
      std::shared_ptr<LibraryInterrupt> interrupt = nullptr);
  // As open, but throws LibraryError when the folder has no library file, or the database
  // no library.
  static std::unique_ptr<PictureLibrary> open_existing(const std::filesystem::path& output_dir,
                                                       const std::string& library_url = "");

  PictureLibrary(const PictureLibrary&) = delete;
  PictureLibrary& operator=(const PictureLibrary&) = delete;
  ~PictureLibrary();

  // The folder as opened. Never fails.
  const std::filesystem::path& output_dir() const { return output_dir_; }
  // The library as messages name it: the file's path, or the database's address without
  // its password. Never fails.
  std::string name() const { return store_->name(); }

  // Every picture of the library, pending saves of other programs included, by id. Marks
  // what later calls to WriteTransaction::changes report from. Throws LibraryError when
  // the library cannot be read or holds a fingerprint that is not one.
  std::vector<LibraryEntry> load_entries();
  // The row of the picture `id`; nothing when no row has it. Throws LibraryError when the
  // library cannot be read.
  std::optional<PictureRecord> record(int64_t id);

  // Begins the one write step of a picture: waits (up to LIBRARY_BUSY_TIMEOUT_MS) for the
  // write lock of the library. Throws LibraryError when the lock cannot be had.
  WriteTransaction begin_write();

  // Writes `png` as the picture `id`'s file (at the row's `path`, in a folder that must
  // exist: a folder removed meanwhile fails the write) atomically, then marks the row
  // written. The row must have been made pending by a committed WriteTransaction. The file
  // is reached below the folder's descriptor by the owner rule of common/folder_walk.h.
  // A new file (FileWrite::kNew) never replaces one: when another program took its name
  // meanwhile, the row moves to the next name free on disk and in the library (a name
  // another program records meanwhile is tried again), and only then does the file take
  // it. Only an upgrade (kReplace) replaces the file at `path`. Returns the path written;
  // `published`, when given, is set to it as soon as the row names it, so that it names
  // the file also when a LibraryError follows. On a failure to write the file (a `path` that leads
  // outside the folder or through another account's link among them, see file_inside) the row is
  // settled as the disk stands (a new row removed, an upgraded one kept with the sizes of
  // the file in place) and the std::filesystem::filesystem_error is thrown on. A
  // LibraryError means that the file is in place and only its row could not be marked or
  // renamed: the next open settles the row.
  enum class FileWrite { kNew, kReplace };
  std::string write_picture(int64_t id, const std::string& path, std::string_view png,
                            FileWrite how, std::string* published = nullptr);

  // Records pictures already on disk (as `index` finds them, or as a library being
  // rebuilt had them) as written rows in one transaction, with their saved_at (as
  // updated_at too); their ids are ignored. Rows whose path is already recorded are left
  // as they are. Returns the id of each picture's row, in order. Throws LibraryError when
  // the rows cannot be written (then none is).
  std::vector<int64_t> add_existing(const std::vector<StoredPicture>& pictures);
  // Brings the folder's rows in step with `pictures`, files on disk (as picture_file_row
  // reads them) that a program saved or replaced without recording them, in one write
  // transaction: a path without a row gets a written one, as add_existing makes it; a
  // path with a row (pending or written) takes the file's sizes and confirmation and is
  // marked written, keeping its provenance, as a larger copy does. Returns the id of each
  // picture's row, in order. Throws LibraryError when the rows cannot be written (then
  // none is).
  std::vector<int64_t> record_files(const std::vector<StoredPicture>& pictures);
  // The rows `ids` with their saved_at, in order; ids without a row are left out. Throws
  // LibraryError when the library cannot be read.
  std::vector<StoredPicture> stored(const std::vector<int64_t>& ids);
  // What the file of the row path `path` is below the folder (see row_file_state). Never
  // fails.
  RowFileState file_state(const std::string& path) const;
  // The paths of the folder's rows. Throws LibraryError when the library cannot be read.
  std::vector<std::string> all_paths();

  // The number of rows and the sum of their png_bytes, pending saves of other programs
  // and, in a shared library, the rows of every folder included: one scan of an index (at
  // 1,000,000 pictures 0.1 to 0.2 s once the file is in the page cache, over a second from
  // a cold disk). Throws LibraryError when the library cannot be read.
  LibraryTotals totals();
  // Up to `limit` of the folder's rows, the latest recorded first (by id: the order in
  // which they were saved, or adopted by `index`), pending saves of other programs
  // included. Reads only the rows it returns. Throws LibraryError when the library cannot
  // be read.
  std::vector<StoredPicture> latest(size_t limit);
  // The totals, per day and per prompt, of every folder. Throws LibraryError when the
  // library cannot be read.
  LibraryStats stats();
  // The pictures of every folder whose prompt contains `text`, newest first. Throws
  // LibraryError when the library cannot be read.
  std::vector<PictureRecord> find(std::string_view text);
  // library_selection.cpp.
  // Every written picture of every folder, newest first (by saved_at, then id), without
  // its fingerprint: what the collection view and export choose from. Throws LibraryError
  // when the library cannot be read.
  std::vector<CatalogRow> catalog();
  // The ids of the pictures of every folder whose prompt contains `text` (every picture
  // for an empty text), through the prompts' index where there is one. Throws
  // LibraryError when the library cannot be read.
  std::vector<int64_t> prompt_matches(std::string_view text);
  // The catalog's rows that `filter` keeps, newest first. Throws LibraryError when the
  // library cannot be read.
  std::vector<CatalogRow> select(const PictureFilter& filter);
  // Why a prompt search reads every row (a shared library's server without pg_trgm), in
  // the words shown to the user; empty when the search has its index. Never fails.
  std::string search_note() const { return store_->search_note(); }
  // Builds the prompt search's index where it is missing (a shared library's, see
  // LibraryStore::build_search_index). True when searches have it afterwards. Throws
  // LibraryError when the build fails.
  bool build_search_index() { return store_->build_search_index(); }
  // Compares the folder's rows with the folder: rows whose path leads outside the folder
  // by its words (never looked at on disk, see file_inside), files gone (ENOENT or
  // ENOTDIR), files whose length or PNG size differs from the row's, files that cannot be
  // checked now or lie behind another account's link (reported apart, never fit to
  // forget), PNG files without a row or whose row a larger copy in another folder took
  // over. Reaches each file below the folder's descriptor by the owner rule of
  // common/folder_walk.h (a day folder the user linked in is inside) and reads its head
  // only, never through a symbolic link at its last component. Throws LibraryError when
  // the rows cannot be read.
  CheckReport check();
  // Removes the rows `ids` in one write transaction; returns how many there were. Throws
  // LibraryError when the write lock cannot be had or the rows cannot be removed (then
  // none is).
  int64_t forget(const std::vector<int64_t>& ids);

  // library_plan.cpp. The collection plans (see PlanRecord).
  // Records `plan` (its prompts the first time) as used now. Throws LibraryError when it
  // cannot be written.
  void record_plan(const PlanRecord& plan);
  // The counts of the prompts of the recorded plan `plan_id`, by position, over every
  // folder's pictures: rows saved as new with the prompt (an upgrade keeps its row and adds
  // none; a save still being written counts once written). Empty for a plan not recorded.
  // Throws LibraryError when the library cannot be read.
  std::vector<PromptCount> plan_counts(const std::string& plan_id);
  // Up to `limit` recorded plans, the latest used first, with each prompt's count and, in
  // a shared library, the computers working on it now. Throws LibraryError when the
  // library cannot be read.
  std::vector<PlanReport> latest_plans(size_t limit);
  // In one transaction, race-free across programs and computers: `choose` picks a prompt
  // of the recorded plan `plan_id` from its standing (the counts, and in a shared library
  // the live claims of other rounds and the claims being taken at this moment), and in a
  // shared library the prompt chosen is claimed by this computer for `expiry_seconds`.
  // Nothing when `choose` picks none. A folder's own file claims nothing (claim_id 0).
  // Throws LibraryError when the library cannot be read or written (then nothing is
  // claimed).
  std::optional<PromptClaim> claim_prompt(const std::string& plan_id, const PromptChooser& choose,
                                          int64_t expiry_seconds);
  // Ends the claim `claim_id` of claim_prompt (0: none; a claim gone already is no fault).
  // Throws LibraryError when the library cannot be written.
  void release_claim(int64_t claim_id);

  // Takes the folder to this library alone, until it is destroyed, for a command that
  // changes rows other programs may be saving. Throws LibraryError(LIBRARY_IN_USE_TEXT)
  // when another program (or another library object) has the folder's library open.
  void claim_sole_use();
  // True when the library's path no longer names the file this object has open: the file
  // was deleted, or replaced by another. Rows written since then reach no one. Always
  // false for a database. Never fails.
  bool file_replaced() { return store_->replaced(); }

  // For tests: `hook` is called at each SavePoint of write_picture (a test ends the
  // process there to stand for a crash). Never fails.
  void test_set_fault_hook(std::function<void(SavePoint)> hook) { fault_hook_ = std::move(hook); }
  // For tests: how long calls wait for another program's write (LIBRARY_BUSY_TIMEOUT_MS
  // from the open on). Never fails.
  void test_set_busy_timeout(int milliseconds) { store_->test_set_busy_timeout(milliseconds); }

 private:
  PictureLibrary(std::filesystem::path output_dir, std::unique_ptr<LibraryStore> store,
                 std::shared_ptr<LibraryInterrupt> interrupt);

  // library_repair.cpp.
  // Takes the folder's shared lock, held until the object is destroyed, first repairing
  // the pending rows when no other program has the library open, and claims the store's
  // place (LibraryStore::claim_place). Throws LibraryError when the folder cannot be
  // opened, or locked within LIBRARY_BUSY_TIMEOUT_MS, or a row cannot be repaired, or a
  // program of another computer with this computer's id claims the place.
  void lock_folder_and_repair();
  // The part of lock_folder_and_repair after the folder is open: repairs when alone,
  // takes the shared lock, claims the place. Throws as lock_folder_and_repair does.
  void share_folder_and_claim_place();
  // Settles every pending row with settle_row. Throws LibraryError when a row cannot be
  // read or written.
  void repair_pending_rows();
  // Brings the pending row `id` in step with its file; see open. A file that cannot be
  // reached now leaves the row pending, unless the row's write has just failed
  // (`write_failed`): then it is settled as without file.
  void settle_row(int64_t id, const std::string& path, int64_t state, bool write_failed);
  // settle_row for the row of a file that could not be written; a row it cannot settle is
  // left pending for the next open. Never throws.
  void settle_after_failed_write(int64_t id, const std::string& path);

  // write_picture's publication of a new file, its row following the name taken.
  void publish_row_file(int64_t id, std::string& path, std::string_view png);
  // Calls the fault hook at `point`, when one is set. Fails only as the hook does.
  void fault_point(SavePoint point);

  std::filesystem::path output_dir_;
  std::unique_ptr<LibraryStore> store_;
  std::shared_ptr<LibraryInterrupt> interrupt_;  // null: none
  int folder_lock_fd_ = -1;
  int64_t seen_change_seq_ = 0;
  std::function<void(SavePoint)> fault_hook_;
};

// The write step of one picture: from the lookup of the other programs' saves to the
// pending row. Only one transaction over a library runs at a time, across programs and,
// for a shared library, computers. Owned by the caller; it must not outlive its library.
// While it is open, record() reads within it; no other call of the library may be made
// until it has ended. Destroyed without commit(), it rolls back.
class PictureLibrary::WriteTransaction {
 public:
  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction();

  // The pictures other programs saved or upgraded since this library last looked (at
  // load_entries or an earlier transaction), pending ones included. This library's own
  // saves since then are among them too: merging them again must change nothing. Throws
  // LibraryError when the library cannot be read or holds a fingerprint that is not one.
  std::vector<LibraryEntry> changes();
  // Adds `picture` as a new pending row of the folder, saved and updated now. Returns its
  // id. Throws LibraryError when its path is already recorded or the row cannot be written.
  int64_t add_pending(const PictureRecord& picture);
  // True when a row of the folder (of any program, pending or written) has `path`. Throws
  // LibraryError when the library cannot be read.
  bool path_recorded(const std::string& path);
  // Marks the row `id` of the folder pending with the larger copy `picture`: its sizes,
  // confirmation and updated_at change; its path, fingerprint, saved_at and provenance
  // (prompt, tab, round, source address) stay those of the picture's first save. Throws
  // LibraryError when no row has `id` or the row cannot be written.
  void upgrade_pending(int64_t id, const PictureRecord& picture);
  // Adds `picture`, the larger copy of the row `id` whose file lives in another folder of
  // a shared library, as a new pending row of the folder, saved and updated now; returns
  // its id. Once write_picture has written its file (or the next open adopts it), it takes
  // the other row's place, with its saved_at and provenance: that row goes, and its file
  // counts as taken over in its folder (CheckReport::taken_over). A file that is never
  // written leaves the other row as it was. Throws LibraryError when its path is already recorded,
  // the library is the folder's own file, or the row cannot be written.
  int64_t take_over_pending(int64_t id, const PictureRecord& picture);
  // Makes the transaction's rows visible to every program. Throws LibraryError on failure
  // (then nothing of it is kept).
  void commit();

 private:
  friend class PictureLibrary;
  explicit WriteTransaction(PictureLibrary& library);
  PictureLibrary* library_;
  bool open_ = true;
};

}  // namespace marlowen
