// The prompt search over the prompts' index of a folder's library file, the upgrade that
// makes the index for a file of the previous version, and the filters of the collection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <set>

#include "library/library.h"
#include "library/library_fixture.h"
#include "support/test_pictures.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

// Prompts as people write them: Chinese with ASCII, quotes and LIKE's wildcards, upper
// and lower case, a picture without prompt, characters beyond the BMP.
const char* const PROMPTS[] = {
    "一只猫在窗台上晒太阳",
    "海边的灯塔，比例 「9:16」",
    "猫和狗 Cat and DOG",
    "100% 纯色_背景 \"引号\"",
    "",
    "小猫咪🐱在草地上",
    "cat on a mat",
    "窗台上的花",
};

// The fingerprint comes from the path, not the pixels, so pictures saved with the same PNG bytes
// under different names still get rows of their own.
PictureRecord picture(const std::string& path, const std::string& prompt, int64_t width,
                      int64_t height) {
  PictureRecord record;
  record.path = path;
  record.fingerprint = Fingerprint(std::hash<std::string>{}(path));
  record.width = width;
  record.height = height;
  record.png_bytes = 1000;
  record.prompt = prompt;
  record.tab = "p1";
  record.round = 1;
  return record;
}

// Every text to look for: each substring of one to four characters of every prompt, and
// texts found nowhere or only by a careless search.
std::set<std::string> queries() {
  // The wildcards and quotes must be taken literally. Case matters too: "cat" and "Cat" each occur
  // in one prompt, "CAT" in none. "上晒太阳啊" goes one character past a real match. The set drops
  // texts that several prompts share.
  std::set<std::string> all = {"狮子", "%",   "_",    "\"",  "CAT",        "cat",
                               "Cat",  "猫 ", "\"\"", "a%b", "上晒太阳啊", "🐱"};
  for (const char* prompt : PROMPTS) {
    const std::string text = prompt;
    std::vector<size_t> starts;  // the byte offset of each code point
    for (size_t i = 0; i < text.size(); ++i) {
      // In UTF-8 the bytes after a character's first have the form 10xxxxxx. 猫 is E7 8C AB: masked
      // with 0xC0 these give C0, 80, 80, so only its first byte is recorded.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    // The end of the text closes the list, so the last character can be cut out like the others;
    // the list is one longer than the number of characters.
    starts.push_back(text.size());
    for (size_t from = 0; from + 1 < starts.size(); ++from) {
      // Both offsets must lie in the list. "cat on a mat" has 12 characters and 13 offsets, so
      // from = 10 gives "a" and "at" and stops at length 3, as 10 + 3 is not below 13.
      for (size_t length = 1; length <= 4 && from + length < starts.size(); ++length) {
        all.insert(text.substr(starts[from], starts[from + length] - starts[from]));
      }
    }
  }
  return all;
}

class LibrarySearchTest : public testing::ScratchFolderTest {
 protected:
  // Saves one picture per prompt; returns their ids in PROMPTS' order.
  std::vector<int64_t> save_all(PictureLibrary& library) {
    // ids[i] belongs to PROMPTS[i]; expected() and the tests that pick ids by position depend on
    // this.
    std::vector<int64_t> ids;
    const std::string png = testing::make_png(90, 160, 1);
    for (size_t i = 0; i < std::size(PROMPTS); ++i) {
      ids.push_back(testing::save_picture(
          library, picture(std::to_string(i) + ".png", PROMPTS[i], 90, 160), png));
    }
    return ids;
  }

  // The ids whose prompt holds `text`, as a plain substring search finds them.
  static std::vector<int64_t> expected(const std::vector<int64_t>& ids, const std::string& text) {
    // A byte search is exact here: UTF-8 text made of whole characters cannot match in the middle
    // of another character. The ids come out in saving order, and prompt_matches has to return
    // that same order for the comparison to hold.
    std::vector<int64_t> found;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (std::string(PROMPTS[i]).find(text) != std::string::npos) found.push_back(ids[i]);
    }
    return found;
  }
};

TEST_F(LibrarySearchTest, FindsEverySubstringExactlyAsAPlainSearchDoes) {
  auto library = PictureLibrary::open(dir_);
  const std::vector<int64_t> ids = save_all(*library);
  for (const std::string& text : queries()) {
    EXPECT_EQ(library->prompt_matches(text), expected(ids, text)) << text;
    std::vector<std::string> found;
    for (const PictureRecord& record : library->find(text)) found.push_back(record.path);
    // Only the number of records is compared, so this sets no order for find().
    EXPECT_EQ(found.size(), expected(ids, text).size()) << text;
  }
  EXPECT_EQ(library->prompt_matches("").size(), ids.size());
  EXPECT_EQ(library->search_note(), "");
}

TEST_F(LibrarySearchTest, KeepsTheIndexInStepWithForgottenAndAddedRows) {
  auto library = PictureLibrary::open(dir_);
  std::vector<int64_t> ids = save_all(*library);
  library->forget({ids[0]});  // "一只猫在窗台上晒太阳"
  // Prompts 0 and 7 hold "窗台上". With the first forgotten just ids[7] may remain; an index entry
  // left behind would show up here.
  EXPECT_EQ(library->prompt_matches("窗台上"), std::vector<int64_t>{ids[7]});
  const std::string png = testing::make_png(90, 160, 2);
  const int64_t added =
      testing::save_picture(*library, picture("new.png", "窗台上的猫", 90, 160), png);
  EXPECT_EQ(library->prompt_matches("窗台上"), (std::vector<int64_t>{ids[7], added}));
  // The other way rows enter the library, without a file being saved. The index must take this row
  // in too, which makes three with ids[7] and `added`.
  library->add_existing(
      {{0, picture("old.png", "旧图：窗台上", 90, 160), "2020-01-01T00:00:00+00:00"}});
  EXPECT_EQ(library->prompt_matches("窗台上").size(), 3u);
}

// A file of the previous version, written by an older program (rows and all, the last
// one added without any index), gets the index at its first open and finds every row.
TEST_F(LibrarySearchTest, UpgradesAFileOfThePreviousVersionAtItsFirstOpen) {
  std::vector<int64_t> ids;
  {
    // The scope closes the library before the test changes the file through SQLite directly.
    auto library = PictureLibrary::open(dir_);
    ids = save_all(*library);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / LIBRARY_FILE_NAME).c_str(), &db), SQLITE_OK);
  // Takes the index away and sets the version back to 1. The triggers are dropped before the
  // INSERT, so the new row reaches `pictures` with nothing recorded for the search. The statements
  // run in order and stop at the first error.
  ASSERT_EQ(
      sqlite3_exec(db,
                   "DROP TRIGGER pictures_prompts_insert; DROP TRIGGER "
                   "pictures_prompts_delete; DROP TRIGGER pictures_prompts_update; "
                   "DROP TABLE pictures_prompts; DROP INDEX pictures_by_saved_at; "
                   "INSERT INTO pictures (path, fingerprint, confirmation, width, height, "
                   "png_bytes, prompt, tab, round, source_url, saved_at, updated_at, "
                   "state, change_seq) VALUES ('older.png', '0000000000000001', x'', 90, "
                   "160, 1, '老程序存的窗台上的猫', 'p1', 1, '', '2020-01-01T00:00:00+00:00', "
                   "'2020-01-01T00:00:00+00:00', 0, 99); PRAGMA user_version = 1;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  // This open has to do the upgrade. The three matches are prompts 0 and 7 and the row added by
  // hand.
  auto library = PictureLibrary::open_existing(dir_);
  EXPECT_EQ(library->prompt_matches("窗台上").size(), 3u);
  EXPECT_EQ(library->prompt_matches("老程序存").size(), 1u);
  EXPECT_EQ(library->catalog().size(), ids.size() + 1);
  // Closes the library so that the version is read from the file by a connection of the test's
  // own.
  library.reset();
  ASSERT_EQ(sqlite3_open((dir_ / LIBRARY_FILE_NAME).c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), LIBRARY_FILE_SCHEMA_VERSION);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// A filter with what `set` sets.
PictureFilter filter_where(const std::function<void(PictureFilter&)>& set) {
  // Lets a filter be built inside the table of cases below, naming just the conditions that case
  // is about.
  PictureFilter filter;
  set(filter);
  return filter;
}

TEST(PictureFilterTest, KeepsTheRowsEveryConditionHolds) {
  const auto row = [](int64_t id, int64_t width, int64_t height, const char* saved_at,
                      const char* computer) {
    CatalogRow entry;
    entry.id = id;
    entry.width = width;
    entry.height = height;
    entry.saved_at = saved_at;
    entry.computer = computer;
    return entry;
  };
  // No library is involved: filter_rows works on these plain rows. Shapes ignore orientation, so
  // 1920 × 1080 counts as 9:16 and 600 × 800 as 4:3. Row 6 has a ratio of 1100 / 1920 ≈ 0.573
  // against 0.5625, about 2 % off, and still counts.
  const std::vector<CatalogRow> catalog = {
      row(1, 1080, 1920, "2026-12-15T23:59:59+08:00", "a"),  // 9:16 upright
      row(2, 1920, 1080, "2026-12-14T00:00:00+08:00", "b"),  // 9:16 lying
      row(3, 1024, 768, "2026-12-13T10:00:00+08:00", "a"),   // 4:3 lying
      row(4, 600, 800, "2026-12-12T10:00:00+08:00", "b"),    // 3:4 upright
      row(5, 1000, 1000, "2026-12-11T10:00:00+08:00", "a"),  // square
      row(6, 1100, 1920, "2026-12-10T10:00:00+08:00", "a"),  // 9:16 within tolerance
  };
  const struct {
    const char* name;
    PictureFilter filter;
    // The ids the prompt search found, handed in by the caller. They limit the result only when
    // the filter has a prompt: the first case passes none and keeps all the rows.
    std::vector<int64_t> prompt_ids;
    std::vector<int64_t> kept;
  } cases[] = {
      {"nothing asked", {}, {}, {1, 2, 3, 4, 5, 6}},
      {"9:16", filter_where([](auto& f) { f.shape = PictureShape::kNineSixteen; }), {}, {1, 2, 6}},
      {"4:3", filter_where([](auto& f) { f.shape = PictureShape::kFourThree; }), {}, {3, 4}},
      {"other", filter_where([](auto& f) { f.shape = PictureShape::kOther; }), {}, {5}},
      {"days, both ends included",
       filter_where([](auto& f) {
         // The ends are days while the rows carry full stamps. As text,
         // "2026-12-14T00:00:00+08:00" sorts after "2026-12-14", so comparing whole strings would
         // lose row 2 at the upper end.
         f.since = "2026-12-12";
         f.until = "2026-12-14";
       }),
       {},
       {2, 3, 4}},
      {"since the last day", filter_where([](auto& f) { f.since = "2026-12-15"; }), {}, {1}},
      {"shorter side", filter_where([](auto& f) { f.min_side = 1000; }), {}, {1, 2, 5, 6}},
      {"computer", filter_where([](auto& f) { f.computer = "b"; }), {}, {2, 4}},
      {"prompt", filter_where([](auto& f) { f.prompt = "猫"; }), {1, 4, 5}, {1, 4, 5}},
      {"prompt found nowhere", filter_where([](auto& f) { f.prompt = "狮子"; }), {}, {}},
      {"all at once",
       filter_where([](auto& f) {
         // The conditions are joined by "and": the day keeps rows 1 to 5, the shape leaves 3 and 4
         // of them, and both are among the prompt's ids, while row 5 fails on shape.
         f.prompt = "猫";
         f.since = "2026-12-11";
         f.shape = PictureShape::kFourThree;
       }),
       {3, 4, 5},
       {3, 4}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> kept;
    // filter_rows returns positions in the catalog, not ids, so they are mapped back before
    // comparing.
    for (const size_t at : filter_rows(catalog, c.filter, c.prompt_ids)) {
      kept.push_back(catalog[at].id);
    }
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(PictureFilterTest, ReadsShapesAndDaysAsTheCommandLineGivesThem) {
  EXPECT_EQ(parse_shape("9:16"), PictureShape::kNineSixteen);
  EXPECT_EQ(parse_shape("4:3"), PictureShape::kFourThree);
  EXPECT_EQ(parse_shape("other"), PictureShape::kOther);
  // Orientation is not part of the name: a lying 16:9 picture is asked for as "9:16", and the
  // reversed spelling is refused.
  EXPECT_EQ(parse_shape("16:9"), std::nullopt);
  for (const char* day : {"2026-12-15", "2024-02-29", "1999-01-01"})
    EXPECT_TRUE(is_day(day)) << day;
  // Besides month and day ranges, the form is strict: two-digit months, dashes in place, and
  // nothing after the day.
  for (const char* day : {"2026-13-01", "2026-12-32", "2026-1-15", "20261215", "", "2026-12-15T"}) {
    EXPECT_FALSE(is_day(day)) << day;
  }
}

}  // namespace
}  // namespace marlowen
