// The stores find a picture's columns in a result by their names, whatever order the
// statement lists them in and whatever other columns it lists, and name a column that a
// result lacks: over SQLite's statements and PostgreSQL's results alike.
#include "library/picture_columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "library/postgres.h"
#include "library/sqlite.h"
#include "support/postgres_server.h"
#include "support/scratch_folder.h"

namespace marlowen {
namespace {

// A statement's column list, and the column it lacks (empty: none).
struct ListCase {
  const char* what;
  std::vector<std::string> listed;
  std::string missing;
};

std::vector<ListCase> list_cases() {
  std::vector<std::string> table;
  for (const PictureColumn& column : PICTURE_COLUMNS) table.emplace_back(column.name);
  std::vector<std::string> reversed(table.rbegin(), table.rend());
  reversed.insert(reversed.begin() + 3, {"id", "saved_at"});
  std::vector<std::string> without_round = table;
  std::erase(without_round, "round");
  return {{"in the table's order", table, ""},
          {"reversed, among other columns", reversed, ""},
          {"without round", without_round, "round"}};
}

// The SELECT of one row with the columns `names`, in that order, each holding its name.
std::string select_of(const std::vector<std::string>& names) {
  std::string sql = "SELECT ";
  for (const std::string& name : names) {
    if (&name != &names.front()) sql += ", ";
    sql += "'" + name + "' AS " + name;
  }
  return sql;
}

// Each column's position in `rows` leads to its own value (`text_at` reads the first
// row's column), or the LibraryError names the missing column.
template <typename Rows, typename TextAt>
void expect_found_by_name(const ListCase& c, const Rows& rows, TextAt text_at) {
  if (!c.missing.empty()) {
    try {
      picture_column_positions(rows);
      ADD_FAILURE() << "no error for the missing " << c.missing;
    } catch (const LibraryError& e) {
      EXPECT_NE(std::string(e.what()).find("“" + c.missing + "”"), std::string::npos) << e.what();
    }
    return;
  }
  const PictureColumnPositions at = picture_column_positions(rows);
  for (size_t i = 0; i < PICTURE_COLUMN_COUNT; ++i) {
    EXPECT_EQ(text_at(at[i]), PICTURE_COLUMNS[i].name);
  }
}

class PictureColumnsTest : public testing::ScratchFolderTest {};

TEST_F(PictureColumnsTest, SqliteStatementsFindEachColumnByItsName) {
  SqliteDb db(dir_ / "columns.sqlite", true);
  for (const ListCase& c : list_cases()) {
    SCOPED_TRACE(c.what);
    const std::string sql = select_of(c.listed);
    Statement rows(db, sql.c_str(), "读取");
    ASSERT_TRUE(rows.step());
    expect_found_by_name(c, rows, [&](int column) { return rows.text_at(column); });
  }
}

TEST_F(PictureColumnsTest, PostgresResultsFindEachColumnByItsName) {
  testing::PostgresServer server;
  server.create_database("columns");
  PgConnection connection(server.connection_string("columns"));
  for (const ListCase& c : list_cases()) {
    SCOPED_TRACE(c.what);
    const PgResult rows = connection.run(select_of(c.listed).c_str(), "读取");
    ASSERT_EQ(rows.rows(), 1);
    expect_found_by_name(c, rows, [&](int column) { return rows.text(0, column); });
  }
}

}  // namespace
}  // namespace marlowen
