// The reads of a shared library that the collection view and export make: the catalog
// and the prompt search, with pg_trgm's index of the prompts where the server has it.
#include <string>

#include "library/postgres_store.h"

namespace marlowen {
namespace {

constexpr const char* NO_PROMPT_INDEX_TEXT =
    "数据库服务器没有 pg_trgm 扩展，按提示词查找将逐行扫描，图片很多时较慢";

}  // namespace

void PostgresStore::make_prompt_index() {
  try {
    const int64_t available = connection_.query_int(
        "SELECT count(*) FROM pg_catalog.pg_available_extensions WHERE name = 'pg_trgm'", {},
        "读取图库数据库");
    if (available == 0) return;
    begin_write();  // another program may be making the index meanwhile
    try {
      connection_.run("CREATE EXTENSION IF NOT EXISTS pg_trgm", "建立提示词索引");
      connection_.run(
          "CREATE INDEX IF NOT EXISTS pictures_by_prompt_trigrams ON pictures "
          "USING gin (prompt gin_trgm_ops)",
          "建立提示词索引");
      commit();
    } catch (...) {
      rollback();
      throw;
    }
    prompt_index_ = true;
  } catch (const LibraryError&) {
    // An account that may not install the extension: searches read every row.
  }
}

std::string PostgresStore::search_note() const {
  return prompt_index_ ? std::string() : NO_PROMPT_INDEX_TEXT;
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
  std::vector<CatalogRow> catalog;
  catalog.reserve(static_cast<size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    CatalogRow& entry = catalog.emplace_back();
    entry.id = rows.integer(row, 0);
    entry.path = rows.text(row, 1);
    entry.prompt = rows.text(row, 2);
    entry.width = rows.integer(row, 3);
    entry.height = rows.integer(row, 4);
    entry.png_bytes = rows.integer(row, 5);
    entry.saved_at = rows.text(row, 6);
    entry.computer = rows.text(row, 7);
    entry.folder = rows.text(row, 8);
    entry.own = entry.computer == computer_ && entry.folder == folder_;
  }
  return catalog;
}

std::vector<int64_t> PostgresStore::prompt_matches(std::string_view text) {
  const PgResult rows = connection_.run("SELECT id FROM pictures WHERE prompt LIKE $1",
                                        PgParams().add(like_pattern(text)), "查找图片");
  std::vector<int64_t> ids;
  for (int row = 0; row < rows.rows(); ++row) ids.push_back(rows.integer(row, 0));
  return ids;
}

}  // namespace marlowen
