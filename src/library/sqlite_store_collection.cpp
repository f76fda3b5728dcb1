// The reads of a folder's own library file that the collection view and export make: the
// catalog and the prompt search over the prompts' trigram index.
#include <string>

#include "library/picture_columns.h"
#include "library/picture_filter.h"
#include "library/sqlite_store.h"

namespace marlowen {
namespace {

// The shortest text the trigram index can find; a shorter one is looked for row by row,
// which 100,000 prompts allow within the search's bound.
constexpr size_t TRIGRAM_LENGTH = 3;

// `text` as one phrase of an FTS5 query: in double quotes, its own doubled.
std::string fts_phrase(std::string_view text) {
  std::string phrase = "\"";
  for (const char c : text) {
    phrase += c;
    if (c == '"') phrase += '"';
  }
  return phrase + '"';
}

}  // namespace

std::vector<CatalogRow> SqliteStore::catalog() {
  Statement rows(db_,
                 "SELECT id, path, prompt, width, height, png_bytes, saved_at FROM pictures "
                 "WHERE state = ? ORDER BY saved_at DESC, id DESC",
                 "读取图库");
  rows.bind(1, kWritten);
  const CatalogPositions at(rows);
  std::vector<CatalogRow> catalog;
  while (rows.step()) {
    CatalogRow& row = catalog.emplace_back();
    row.id = rows.int_at(at.id);
    row.path = rows.text_at(at.path);
    row.prompt = rows.text_at(at.prompt);
    row.width = rows.int_at(at.width);
    row.height = rows.int_at(at.height);
    row.png_bytes = rows.int_at(at.png_bytes);
    row.saved_at = rows.text_at(at.saved_at);
  }
  return catalog;
}

std::string SqliteStore::prompt_condition(std::string_view text) {
  // The index narrows the rows down; instr keeps the search exact whatever the index's
  // tokens make of the text.
  if (utf8_length(text) < TRIGRAM_LENGTH) return "instr(prompt, ?2) > 0";
  return "id IN (SELECT rowid FROM pictures_prompts WHERE pictures_prompts MATCH ?1) "
         "AND instr(prompt, ?2) > 0";
}

void SqliteStore::bind_prompt(Statement& statement, std::string_view text) {
  statement.bind(1, fts_phrase(text)).bind(2, text);
}

std::vector<int64_t> SqliteStore::prompt_matches(std::string_view text) {
  const std::string sql = "SELECT id FROM pictures WHERE " + prompt_condition(text);
  Statement rows(db_, sql.c_str(), "查找图片");
  bind_prompt(rows, text);
  const int id = rows.column("id");
  std::vector<int64_t> ids;
  while (rows.step()) ids.push_back(rows.int_at(id));
  return ids;
}

}  // namespace marlowen
