// The reads of a shared library that the collection view and export make: the catalog
// and the prompt search, with pg_trgm's index of the prompts where the server has it,
// built without holding the other programs' writes.
#include <mutex>
#include <set>
#include <string>

#include "library/picture_columns.h"
#include "library/postgres_store.h"

namespace marlowen {
namespace {

constexpr const char* NO_PROMPT_INDEX_TEXT =
    "数据库服务器没有 pg_trgm 扩展，按提示词查找将逐行扫描，图片很多时较慢";
constexpr const char* UNBUILT_PROMPT_INDEX_TEXT =
    "提示词索引尚未建立，按提示词查找将逐行扫描；可用 marlowen-library search-index 建立";

// The databases (by their connection strings without secrets) where a build of the index
// failed in this process: it is not tried again there while the process runs, since each
// open would spend a statement's bound on it. marlowen-library builds it on request.
class FailedBuilds {
 public:
  bool contains(const std::string& database) {
    std::lock_guard lock(mutex_);
    return databases_.contains(database);
  }
  void add(const std::string& database) {
    std::lock_guard lock(mutex_);
    databases_.insert(database);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> databases_;
};

FailedBuilds& failed_builds() {
  static FailedBuilds builds;
  return builds;
}

}  // namespace

void PostgresStore::make_prompt_index() {
  try {
    prompt_index_ = has_prompt_index();
    if (!prompt_index_ && !failed_builds().contains(name())) build_prompt_index();
  } catch (const LibraryError&) {
    // An account that may not install the extension or make the index, a table too busy
    // for its bounds: searches read every row.
    failed_builds().add(name());
  }
}

bool PostgresStore::has_prompt_index() {
  return connection_.query_int(
             "SELECT count(*) FROM pg_catalog.pg_index i "
             "JOIN pg_catalog.pg_class c ON c.oid = i.indexrelid "
             "WHERE c.relname = 'pictures_by_prompt_trigrams' "
             "AND pg_catalog.pg_table_is_visible(c.oid) AND i.indisvalid",
             {}, "读取图库数据库") > 0;
}

bool PostgresStore::has_trigram_extension() {
  return connection_.query_int(
             "SELECT count(*) FROM pg_catalog.pg_available_extensions WHERE name = 'pg_trgm'", {},
             "读取图库数据库") > 0;
}

void PostgresStore::build_prompt_index() {
  trigram_extension_ = has_trigram_extension();
  if (!trigram_extension_) return;
  connection_.run("CREATE EXTENSION IF NOT EXISTS pg_trgm", "建立提示词索引");
  // Outside any transaction and without the write lock: the other programs go on writing
  // while it is built. One that failed half-way is left invalid, and goes.
  try {
    connection_.run(
        "CREATE INDEX CONCURRENTLY IF NOT EXISTS pictures_by_prompt_trigrams ON pictures "
        "USING gin (prompt gin_trgm_ops)",
        "建立提示词索引");
  } catch (const LibraryError&) {
    drop_unfinished_prompt_index();
    throw;
  }
  prompt_index_ = has_prompt_index();
}

void PostgresStore::drop_unfinished_prompt_index() noexcept {
  try {
    if (!has_prompt_index()) {
      connection_.run("DROP INDEX CONCURRENTLY IF EXISTS pictures_by_prompt_trigrams",
                      "建立提示词索引");
    }
  } catch (const LibraryError&) {
    // Left for the next build on request.
  }
}

bool PostgresStore::build_search_index() {
  if (has_prompt_index()) {
    prompt_index_ = true;
    return true;
  }
  connection_.run("SET statement_timeout = 0; SET lock_timeout = 0", "建立提示词索引");
  drop_unfinished_prompt_index();  // another's build that was cut short
  build_prompt_index();
  return prompt_index_;
}

std::string PostgresStore::search_note() const {
  if (prompt_index_) return {};
  return trigram_extension_ ? UNBUILT_PROMPT_INDEX_TEXT : NO_PROMPT_INDEX_TEXT;
}

std::string PostgresStore::like_pattern(std::string_view text) {
  std::string pattern = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + '%';
}

std::vector<CatalogRow> PostgresStore::catalog() {
  const PgResult rows = connection_.run(
      "SELECT id, path, prompt, width, height, png_bytes, saved_at, computer, folder "
      "FROM pictures WHERE state = $1 ORDER BY saved_at DESC, id DESC",
      PgParams().add(kWritten), "读取图库");
  const CatalogPositions at(rows);
  const int computer = rows.column("computer");
  const int folder = rows.column("folder");
  std::vector<CatalogRow> catalog;
  catalog.reserve(static_cast<size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    CatalogRow& entry = catalog.emplace_back();
    entry.id = rows.integer(row, at.id);
    entry.path = rows.text(row, at.path);
    entry.prompt = rows.text(row, at.prompt);
    entry.width = rows.integer(row, at.width);
    entry.height = rows.integer(row, at.height);
    entry.png_bytes = rows.integer(row, at.png_bytes);
    entry.saved_at = rows.text(row, at.saved_at);
    entry.computer = rows.text(row, computer);
    entry.folder = rows.text(row, folder);
    entry.own = entry.computer == computer_ && entry.folder == folder_;
  }
  return catalog;
}

std::vector<int64_t> PostgresStore::prompt_matches(std::string_view text) {
  const PgResult rows = connection_.run("SELECT id FROM pictures WHERE prompt LIKE $1",
                                        PgParams().add(like_pattern(text)), "查找图片");
  const int id = rows.column("id");
  std::vector<int64_t> ids;
  for (int row = 0; row < rows.rows(); ++row) ids.push_back(rows.integer(row, id));
  return ids;
}

}  // namespace marlowen
