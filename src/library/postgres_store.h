// The rows of a library that the programs of several computers share, in a PostgreSQL
// database. Each row names its place (the computer's id, with its host name for display,
// and the output folder); the store opened for one folder calls that folder's rows its
// own, and reads every row for de-duplication and reports. Writes that change what the
// other programs take in are serialised across computers by a transaction-scoped advisory
// lock; a place is claimed by a session advisory lock while a store holds it.
//
// Ownership and thread: see LibraryStore; the store owns its connection.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "library/library_store.h"
#include "library/postgres.h"

namespace marlowen {

// The schema of a shared library this program writes (marlowen_library.schema_version):
// 2 names each row's computer by its id, 3 adds the collection plans and their claims. A database
// of a higher version was written by a newer program and is refused untouched; an older one is
// brought to this version.
inline constexpr int64_t SHARED_LIBRARY_SCHEMA_VERSION = 4;

class PostgresStore final : public LibraryStore {
 public:
  // Connects to the database that `conninfo` names, for the rows of `folder` on this
  // computer (computer_id()). Checks that it holds a library this program may use, and brings an
  // older one to the current schema; an empty database gets the schema when `create` is set. Throws
  // LibraryError, leaving the database as it was, when the connection string is refused
  // (library_url_problem), the server cannot be reached, the database holds something else or a
  // library of a newer version, or (without `create`) no library. Also when this computer's id
  // cannot be found. With `interrupt`, see PgConnection.
  PostgresStore(const std::string& conninfo, const std::filesystem::path& folder, bool create,
                std::shared_ptr<LibraryInterrupt> interrupt = nullptr);

  std::string name() const override { return connection_.name(); }
  std::vector<LibraryEntry> all_entries(int64_t& mark) override;
  std::vector<LibraryEntry> entries_changed_since(int64_t& mark) override;
  std::optional<PictureRecord> record(int64_t id) override;
  std::optional<int64_t> state(int64_t id) override;
  std::vector<StoredPicture> latest(size_t limit) override;
  std::vector<StoredPicture> stored(const std::vector<int64_t>& ids) override;
  std::vector<std::string> own_paths() override;
  std::vector<RowSizes> own_sizes() override;
  std::vector<PendingRow> own_pending() override;
  std::vector<std::string> taken_over_paths() override;
  std::vector<std::string> rows_not_taken_in() override;
  LibraryTotals totals() override;
  LibraryStats stats() override;
  std::vector<StoredPicture> find(std::string_view text) override;
  std::vector<CatalogRow> catalog() override;
  std::vector<int64_t> prompt_matches(std::string_view text) override;
  std::string search_note() const override;
  bool build_search_index() override;

  void begin_write() override;
  void commit() override;
  void rollback() noexcept override;
  std::optional<int64_t> insert(const PictureRecord& picture, const std::string& stamp,
                                RowState state) override;
  std::optional<int64_t> own_id(const std::string& path) override;
  std::optional<int64_t> insert_taking_over(const PictureRecord& picture, const std::string& stamp,
                                            int64_t id) override;
  bool set_path(int64_t id, const std::string& path) override;
  bool mark_upgrading(int64_t id, const PictureRecord& picture, const std::string& stamp) override;
  void mark_written(int64_t id) override;
  void adopt(int64_t id, int64_t width, int64_t height, int64_t png_bytes) override;
  void settle_written(int64_t id) override;
  bool remove(int64_t id) override;

  void record_plan(const PlanRecord& plan, const std::string& stamp) override;
  std::vector<PromptCount> plan_counts(const std::string& plan_id) override;
  std::vector<PlanReport> latest_plans(size_t limit) override;
  std::optional<PromptClaim> claim_prompt(const std::string& plan_id, const PromptChooser& choose,
                                          int64_t expiry_seconds) override;
  void release_claim(int64_t claim_id) override;

  void claim_place(bool alone) override;
  bool replaced() override { return false; }
  void test_set_busy_timeout(int milliseconds) override;

 private:
  // postgres_store_schema.cpp: returns when the database holds a library of this version
  // (after migrating an older one, or making one in an empty database with `create`).
  // Throws LibraryError as the constructor says.
  void check_and_migrate(bool create);
  // Creates or migrates the schema from `version`; inside the write transaction.
  void migrate_from(int64_t version);

  // Runs `sql` with `params` as one write: inside the open write transaction, or in one of
  // its own. Returns its result.
  PgResult write_step(const char* sql, const PgParams& params, const char* doing);
  // Runs `write` inside the open write transaction, or in one of its own.
  template <typename F>
  void in_write(F write);
  // The row `id`, being marked written: when it takes another place's row over, that row
  // goes and its file is listed as taken over. Inside a write.
  void complete_take_over(int64_t id);
  // Adds `picture` as an own row in `state` that takes over the row `takes_over` (0:
  // none); nothing when an own row has its path already.
  std::optional<int64_t> insert_row(const PictureRecord& picture, const std::string& stamp,
                                    RowState state, int64_t takes_over);
  // Rows of this computer and folder recorded before computers had ids (by its host
  // name) become this computer's, only those whose file is in the folder: computers made
  // from one image share host names, and a row of another leaves its place to it. Inside
  // a write of its own.
  void take_in_rows_without_id();
  // Rows, claims and taken-over files that this computer recorded by its earlier id (the
  // machine id itself, see earlier_computer_id) take its id now, in every folder. Inside a
  // write of its own.
  void take_in_rows_with_earlier_id();
  // `params` with this place's computer id and folder added.
  PgParams& with_place(PgParams& params) const;
  // Where a result's rows hold what stored_from reads, found by the columns' names:
  // the record's, the row's place, its id and saved_at (postgres_store.cpp).
  struct StoredPositions;
  PictureRecord record_from(const PgResult& rows, int row, const StoredPositions& at) const;
  StoredPicture stored_from(const PgResult& rows, int row, const StoredPositions& at) const;
  // The rows of `sql`, which selects what stored_from reads.
  std::vector<StoredPicture> read_stored(const char* sql, const PgParams& params,
                                         const char* doing);
  // The first column of the rows of `sql`, run with this place as $1 and $2.
  std::vector<std::string> own_texts(const char* sql, const char* doing);

  // postgres_store_plan.cpp, within a claim's transaction. The standing of each prompt
  // of the plan `plan_id`: its count and live claims (expired ones deleted).
  std::vector<PromptStanding> plan_standing(const std::string& plan_id);
  // Locks the row of the prompt at `position` unless another transaction holds it; true
  // when locked.
  bool lock_plan_prompt(const std::string& plan_id, size_t position);
  // The live claims of the prompt at `position`.
  int64_t live_claims(const std::string& plan_id, size_t position);
  // The prompt `choose` chooses once the row of its choice is locked and its claims read
  // again (see postgres_store_plan.cpp); nothing when it chooses none.
  std::optional<size_t> choose_claimable(const std::string& plan_id, const PromptChooser& choose);

  // postgres_store_collection.cpp.
  // Makes pg_trgm's index of the prompts when it is missing, the server has the extension
  // and the account may install it (build_prompt_index), unless a build failed earlier in
  // this process on this database; else prompt searches read every row. Never fails.
  void make_prompt_index();
  // True when the prompts' index is there and valid (not one whose build is under way or
  // was cut short).
  bool has_prompt_index();
  bool has_trigram_extension();
  // Installs pg_trgm and builds the index concurrently, outside any transaction and
  // without the write lock, within the connection's bounds; an index whose build fails
  // is dropped. Does nothing on a server without pg_trgm. Throws LibraryError when the
  // extension or the index cannot be made.
  void build_prompt_index();
  // Drops the index when it is there but invalid. Never fails.
  void drop_unfinished_prompt_index() noexcept;
  // The LIKE pattern of the rows whose prompt contains `text`.
  static std::string like_pattern(std::string_view text);

  PgConnection connection_;
  std::string computer_;     // this computer's host name, for display
  std::string computer_id_;  // this computer's id: what its rows are known by
  std::string folder_;       // the folder's absolute path
  bool in_write_ = false;
  bool prompt_index_ = false;      // pg_trgm indexes the prompts
  bool trigram_extension_ = true;  // the server has pg_trgm, as far as known
};

}  // namespace marlowen
