// Where a picture library keeps its rows: the output folder's own SQLite file
// (SqliteStore), or a PostgreSQL database that the programs of several computers share
// (PostgresStore). PictureLibrary holds the rules (the write step of a picture, crash
// repair, the comparison with the folder); a store holds the rows and reads and writes
// them in its own SQL.
//
// A shared database holds the rows of many output folders. Each row names its place, the
// computer (by its id, see common/computer_id.h, with its host name for display) and the
// folder whose disk holds its file; a store opened for one folder calls that folder's
// rows its own. In a folder's own file every row is the folder's own.
//
// Ownership: PictureLibrary owns its store; a store owns its connection.
// Thread: not thread-safe; the owner orders the calls, from any thread.
// Errors: every call that reads or writes throws LibraryError saying what was being done
// and why, in the words shown to the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/library_index.h"
#include "library/library_types.h"

namespace marlowen {

// The schema this program writes in a folder's own file (its PRAGMA user_version; a
// shared database has its own, SHARED_LIBRARY_SCHEMA_VERSION): version 2 added the index
// of the prompts' substrings. A library of a higher version was written by a newer
// program and is refused untouched.
inline constexpr int64_t LIBRARY_FILE_SCHEMA_VERSION = 2;
// The application id of a library ("MLWN"): tells a library file apart from other SQLite
// files (PRAGMA application_id), and a library database from other databases.
inline constexpr int64_t LIBRARY_APPLICATION_ID = 0x4d4c574e;
// How long a call waits for another program's write transaction to end. Such a
// transaction holds the lock for one lookup and one row (milliseconds); the bound covers
// a busy disk and a long `index` batch of the other program.
inline constexpr int LIBRARY_BUSY_TIMEOUT_MS = 30000;

// Values of a row's `state` column. Statements bind them; only the partial indexes of
// pending rows, and the queries that must match an index's condition word for word to use
// it, write kWritten as the literal 0.
enum RowState : int64_t {
  kWritten = 0,    // the file holds the row's picture
  kSaving = 1,     // a new file is being written
  kUpgrading = 2,  // a larger copy is replacing the file
};
static_assert(kWritten == 0, "the pending rows' indexes and their queries write it as 0");

// Of an own row: what check compares with its file.
struct RowSizes {
  int64_t id = 0;
  std::string path;
  int64_t width = 0;
  int64_t height = 0;
  int64_t png_bytes = 0;
};

// Of an own row left pending: what crash repair needs.
struct PendingRow {
  int64_t id = 0;
  std::string path;
  int64_t state = kWritten;
};

class LibraryStore {
 public:
  virtual ~LibraryStore() = default;

  // The library as messages name it: the file's path, or the database's address without
  // its password. Never fails.
  virtual std::string name() const = 0;

  // Every row of every place, pending ones included, by id; sets `mark` to the latest
  // change they include (one moment).
  virtual std::vector<LibraryEntry> all_entries(int64_t& mark) = 0;
  // The rows changed after `mark`, in the order of their changes; moves `mark` past them.
  virtual std::vector<LibraryEntry> entries_changed_since(int64_t& mark) = 0;
  // The row `id` of any place; nothing when no row has it.
  virtual std::optional<PictureRecord> record(int64_t id) = 0;
  // The state of the row `id`; nothing when no row has it.
  virtual std::optional<int64_t> state(int64_t id) = 0;
  // Up to `limit` own rows, the latest recorded first.
  virtual std::vector<StoredPicture> latest(size_t limit) = 0;
  // The rows `ids` of any place with their saved_at, in order; ids without a row are
  // left out.
  virtual std::vector<StoredPicture> stored(const std::vector<int64_t>& ids) = 0;
  // The paths of the own rows.
  virtual std::vector<std::string> own_paths() = 0;
  // The sizes of the own rows, by id.
  virtual std::vector<RowSizes> own_sizes() = 0;
  // The own rows that are pending.
  virtual std::vector<PendingRow> own_pending() = 0;
  // The paths of own files whose pictures a larger copy elsewhere has taken over; none in
  // a folder's own file.
  virtual std::vector<std::string> taken_over_paths() = 0;
  // The paths of the rows recorded in this folder's place before computers had ids that
  // were left to their computer, their file not being here (a shared library only).
  virtual std::vector<std::string> rows_not_taken_in() { return {}; }
  // Of every place: the totals; the totals per day of saving and per prompt.
  virtual LibraryTotals totals() = 0;
  virtual LibraryStats stats() = 0;
  // The rows of every place whose prompt contains `text`, newest first.
  virtual std::vector<StoredPicture> find(std::string_view text) = 0;
  // The written rows of every place, newest first (by saved_at, then id).
  virtual std::vector<CatalogRow> catalog() = 0;
  // The ids of the rows of every place whose prompt contains `text`, in no order.
  virtual std::vector<int64_t> prompt_matches(std::string_view text) = 0;
  // Why prompt searches read every row; empty when they have an index. Never fails.
  virtual std::string search_note() const { return {}; }
  // Builds the index that prompt searches use when it is missing, without holding the
  // other programs' writes, however long it takes. True when the searches have their index
  // afterwards; false when the store cannot have one (see search_note). Throws
  // LibraryError when the build fails. A store whose index comes with its schema has it.
  virtual bool build_search_index() { return true; }

  // Begins the one write transaction of this connection: waits for the other programs'
  // (up to the busy timeout) and holds them off until commit or rollback.
  virtual void begin_write() = 0;
  virtual void commit() = 0;
  // Ends the write transaction without keeping it. Never fails.
  virtual void rollback() noexcept = 0;
  // Adds `picture` as an own row in `state`, saved and updated at `stamp`; nothing when an
  // own row has its path already (then nothing changes).
  virtual std::optional<int64_t> insert(const PictureRecord& picture, const std::string& stamp,
                                        RowState state) = 0;
  // The id of the own row with `path`; nothing when there is none.
  virtual std::optional<int64_t> own_id(const std::string& path) = 0;
  // Adds `picture` as a new own row, saving, that takes over another place's row `id`
  // once it is written (mark_written, adopt): then that row goes and its file counts as
  // taken over there. Nothing when an own row has its path already. A folder's own file
  // has no rows of other places: it refuses (LibraryError).
  virtual std::optional<int64_t> insert_taking_over(const PictureRecord& picture,
                                                    const std::string& stamp, int64_t id) = 0;
  // Gives the own row `id` the path `path`; false when another own row has it (then
  // nothing changes).
  virtual bool set_path(int64_t id, const std::string& path) = 0;
  // Marks the own row `id` upgrading with the larger copy `picture` (its sizes, and its
  // address when it has one), updated at `stamp`. False when no row has `id`.
  virtual bool mark_upgrading(int64_t id, const PictureRecord& picture,
                              const std::string& stamp) = 0;
  // Marks the row `id` written, as a change the other programs take in; a row that takes
  // another over does so now.
  virtual void mark_written(int64_t id) = 0;
  // As mark_written, with the sizes of the file in place.
  virtual void adopt(int64_t id, int64_t width, int64_t height, int64_t png_bytes) = 0;
  // Marks the row `id` written without a change: its file was gone already.
  virtual void settle_written(int64_t id) = 0;
  // Removes the row `id`; returns whether there was one.
  virtual bool remove(int64_t id) = 0;

  // Plans (library_types.h). Records `plan`, its prompts the first time, as used at
  // `stamp`.
  virtual void record_plan(const PlanRecord& plan, const std::string& stamp) = 0;
  // The counts of the prompts of the recorded plan `plan_id`, by position; empty for a
  // plan not recorded.
  virtual std::vector<PromptCount> plan_counts(const std::string& plan_id) = 0;
  // Up to `limit` recorded plans, the latest used first, with their prompts' counts and,
  // in a shared library, the computers working on each.
  virtual std::vector<PlanReport> latest_plans(size_t limit) = 0;
  // In a shared library, in one transaction: the standing of each prompt of the recorded
  // plan `plan_id` (counts, and the live claims of other rounds), handed to `choose`; the
  // prompt chosen is claimed by this computer for `expiry_seconds`. Nothing when `choose`
  // chooses none. Two programs claiming at once never both see a prompt as free. A
  // folder's own file has no claims: it chooses with no workers and claims nothing
  // (claim_id 0).
  virtual std::optional<PromptClaim> claim_prompt(const std::string& plan_id,
                                                  const PromptChooser& choose,
                                                  int64_t expiry_seconds) = 0;
  // Ends the claim `claim_id` (0: none). A claim already gone is no fault.
  virtual void release_claim(int64_t claim_id) = 0;

  // Claims the store's place (this computer and the folder) while the store lives.
  // `alone`: no other program of this computer has the folder's library open; the first
  // such program looks whether a live program elsewhere claims the same place (a computer
  // with the same id), and takes in this computer's rows from before computers had ids.
  // Throws LibraryError with the reason when another computer claims the place. A
  // folder's own file has no places: it never fails.
  virtual void claim_place(bool alone) = 0;

  // True when the library no longer is where it was opened: a file deleted or replaced.
  // Never fails.
  virtual bool replaced() = 0;
  // How long calls wait for another program's write. Never fails.
  virtual void test_set_busy_timeout(int milliseconds) = 0;
};

}  // namespace marlowen
