// The rows of a folder's own library file: every row is the folder's own.
//
// Ownership and thread: see LibraryStore; the store owns its connection to the file.
#pragma once

#include <filesystem>
#include <memory>

#include "library/library_store.h"
#include "library/sqlite.h"

namespace marlowen {

class SqliteStore final : public LibraryStore {
 public:
  // Opens the file at `file` (creating it when `create` is set), checks that it is a
  // library this program may use and brings an older or empty one to the current schema.
  // Where the folder cannot hold WAL's index, the file keeps a rollback journal. Throws
  // LibraryError, leaving the file as it was, when it is not a library, was written by a
  // newer version, or cannot be opened, read or written. With `interrupt`, see SqliteDb.
  SqliteStore(const std::filesystem::path& file, bool create,
              std::shared_ptr<LibraryInterrupt> interrupt = nullptr);

  std::string name() const override { return db_.path().string(); }
  std::vector<LibraryEntry> all_entries(int64_t& mark) override;
  std::vector<LibraryEntry> entries_changed_since(int64_t& mark) override;
  std::optional<PictureRecord> record(int64_t id) override;
  std::optional<int64_t> state(int64_t id) override;
  std::vector<StoredPicture> latest(size_t limit) override;
  std::vector<StoredPicture> stored(const std::vector<int64_t>& ids) override;
  std::vector<std::string> own_paths() override;
  std::vector<RowSizes> own_sizes() override;
  std::vector<PendingRow> own_pending() override;
  std::vector<std::string> taken_over_paths() override { return {}; }
  LibraryTotals totals() override;
  LibraryStats stats() override;
  std::vector<StoredPicture> find(std::string_view text) override;
  std::vector<CatalogRow> catalog() override;
  std::vector<int64_t> prompt_matches(std::string_view text) override;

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
  void release_claim(int64_t) override {}

  void claim_place(bool) override {}
  bool replaced() override;
  void test_set_busy_timeout(int milliseconds) override;

 private:
  // sqlite_store_schema.cpp.
  // Returns when the file is a library of this version or older, or an empty database.
  // Throws LibraryError, as the constructor says, when it is not. The caller holds a read
  // transaction, so that the reads are of one moment.
  void check_is_library();
  // Brings the file to LIBRARY_FILE_SCHEMA_VERSION in one write transaction; a file already
  // there is left alone. Throws LibraryError (then nothing is changed) when it cannot.
  void migrate();

  // sqlite_store_collection.cpp.
  // The condition that a row's prompt contains a text, over the prompts' index when the
  // text is long enough for it; bind_prompt binds the text into a statement made with it.
  static std::string prompt_condition(std::string_view text);
  static void bind_prompt(Statement& statement, std::string_view text);

  // sqlite_store_plan.cpp: true once a plan was recorded in the file (its tables are
  // made then).
  bool has_plan_tables();

  SqliteDb db_;
};

}  // namespace marlowen
