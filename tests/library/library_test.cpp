#include "library/library.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>

#include "common/folder_walk.h"
#include "common/fs.h"
#include "common/timestamps.h"
#include "library/library_fixture.h"
#include "support/foreign_link.h"
#include "support/processes.h"
#include "support/test_pictures.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
using testing::make_png;
using FileWrite = PictureLibrary::FileWrite;

constexpr uint64_t BITS = 0x9a3c5e7f01234567;

class LibraryTest : public testing::ScratchFolderTest {
 protected:
  static PictureRecord picture(const std::string& path, uint64_t bits, const std::string& png,
                               const std::string& prompt = "a cat") {
    // A confirmation with bytes that text would not hold, a later round and a source.
    PictureRecord record = testing::picture_of(prompt, path, bits, png);
    record.confirmation = std::string("\x00\x01\xff", 3) + path;
    record.round = 3;
    record.source_url = "http://127.0.0.1/p/" + path;
    return record;
  }

  // The files of `folder` (by default the test's folder) but the library's own.
  std::vector<std::string> files_on_disk(fs::path folder = {}) const {
    if (folder.empty()) folder = dir_;
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && !name.starts_with(LIBRARY_FILE_NAME)) {
        files.push_back(entry.path().lexically_relative(folder).generic_string());
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  }
};

TEST_F(LibraryTest, KeepsEveryColumnAcrossOpens) {
  const std::string png = make_png(90, 160, BITS);
  int64_t id = 0;
  {
    auto library = PictureLibrary::open(dir_ / "out");
    id = testing::save_picture(*library, picture("2026-12-15/r3/a.png", BITS, png), png);
  }
  auto library = PictureLibrary::open_existing(dir_ / "out");
  const std::vector<LibraryEntry> entries = library->load_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, id);
  EXPECT_EQ(entries[0].fingerprint, Fingerprint(BITS));
  const auto record = library->record(id);
  ASSERT_TRUE(record);
  const PictureRecord expected = picture("2026-12-15/r3/a.png", BITS, png);
  EXPECT_EQ(record->width, 90);
  EXPECT_EQ(record->height, 160);
  EXPECT_EQ(record->png_bytes, static_cast<int64_t>(png.size()));
  EXPECT_EQ(record->path, expected.path);
  EXPECT_EQ(record->confirmation, expected.confirmation);
  EXPECT_EQ(record->prompt, expected.prompt);
  EXPECT_EQ(record->tab, "p1");
  EXPECT_EQ(record->round, 3);
  EXPECT_EQ(record->source_url, expected.source_url);
  EXPECT_EQ(read_file(dir_ / "out" / expected.path), png);
  EXPECT_FALSE(library->record(id + 1));

  // The stored text as other tools see it: lower-case hex, ISO 8601 with offset, WAL.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "out" / LIBRARY_FILE_NAME).c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT fingerprint, saved_at, updated_at FROM pictures", -1, &stmt,
                     nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), Fingerprint(BITS).hex());
  EXPECT_TRUE(std::regex_match(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), iso));
  EXPECT_TRUE(std::regex_match(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)), iso));
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Runs `sql` on a fresh SQLite file at `path` (the way another program would make it).
void make_sqlite_file(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(LibraryTest, MigratesAVersionZeroFile) {
  make_sqlite_file(dir_ / LIBRARY_FILE_NAME, "PRAGMA user_version = 0; VACUUM;");
  auto library = PictureLibrary::open_existing(dir_);
  EXPECT_TRUE(library->load_entries().empty());
  const std::string png = make_png(90, 160, BITS);
  testing::save_picture(*library, picture("a.png", BITS, png), png);
  library.reset();
  auto again = PictureLibrary::open_existing(dir_);
  EXPECT_EQ(again->load_entries().size(), 1u);
}

TEST_F(LibraryTest, RefusesFilesItDidNotWriteAndNewerLibrariesUntouched) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* message;
  } cases[] = {
      {"newer",
       [](const fs::path& p) {
         make_sqlite_file(p,
                          "CREATE TABLE pictures (path TEXT); PRAGMA application_id = "
                          "1296848718; PRAGMA user_version = 99;");
       },
       "更新版本"},
      {"other program's database",
       [](const fs::path& p) { make_sqlite_file(p, "CREATE TABLE notes (text TEXT);"); },
       "不是 Marlowen 图库文件"},
      {"not a database", [](const fs::path& p) { std::ofstream(p) << std::string(4096, 'x'); },
       "不是 Marlowen 图库文件"},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    c.make(folder / LIBRARY_FILE_NAME);
    const std::string before = read_file(folder / LIBRARY_FILE_NAME);
    try {
      PictureLibrary::open(folder);
      ADD_FAILURE() << c.name << " was opened";
    } catch (const LibraryError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(folder / LIBRARY_FILE_NAME), before) << c.name;
    EXPECT_FALSE(fs::exists(folder / (std::string(LIBRARY_FILE_NAME) + "-wal"))) << c.name;
  }
  EXPECT_THROW(PictureLibrary::open_existing(dir_ / "empty"), LibraryError);
  EXPECT_FALSE(fs::exists(dir_ / "empty"));
}

constexpr int CRASHED = 42;

TEST_F(LibraryTest, ACrashAtAnyPointOfASaveLeavesFilesAndRowsInStep) {
  const std::string small = make_png(90, 160, BITS);
  const std::string large = make_png(180, 320, BITS);
  const struct {
    const char* name;
    bool upgrade;
    SavePoint point;
    bool partial_temp_file;  // the crash came inside the file write
    int64_t expected_bytes;  // of the row after the repair; 0: no row
  } cases[] = {
      {"new, before the file", false, SavePoint::kRowPending, false, 0},
      {"new, inside the file write", false, SavePoint::kRowPending, true, 0},
      {"new, before the row is marked", false, SavePoint::kFileWritten, false,
       static_cast<int64_t>(small.size())},
      {"upgrade, before the file", true, SavePoint::kRowPending, true,
       static_cast<int64_t>(small.size())},
      {"upgrade, before the row is marked", true, SavePoint::kFileWritten, false,
       static_cast<int64_t>(large.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    const std::string path = "2026-12-15/r1/a.png";
    int64_t id = 0;
    if (c.upgrade)
      id = testing::save_picture(*PictureLibrary::open(folder), picture(path, BITS, small), small);
    const int status = testing::run_in_child([&] {
      auto library = PictureLibrary::open(folder);
      library->test_set_fault_hook([&](SavePoint point) {
        if (point != c.point) return;
        if (c.partial_temp_file) {
          const fs::path round = folder / "2026-12-15/r1";
          fs::create_directories(round);
          std::ofstream(round / (std::string(TEMP_FILE_PREFIX) + "1-0-a.png"))
              << large.substr(0, 100);
        }
        ::_exit(CRASHED);
      });
      auto transaction = library->begin_write();
      if (c.upgrade) {
        PictureRecord bigger = picture(path, BITS, large);
        bigger.width = 180;
        bigger.height = 320;
        transaction.upgrade_pending(id, bigger);
      } else {
        id = transaction.add_pending(picture(path, BITS, small));
      }
      transaction.commit();
      testing::make_folder_of(*library, path);
      library->write_picture(id, path, c.upgrade ? large : small,
                             c.upgrade ? FileWrite::kReplace : FileWrite::kNew);
    });
    ASSERT_EQ(status, CRASHED);

    auto library = PictureLibrary::open(folder);
    const std::vector<LibraryEntry> entries = library->load_entries();
    const CheckReport report = library->check();
    EXPECT_TRUE(report.ok()) << report.missing.size() << " missing, " << report.changed.size()
                             << " changed, " << report.unrecorded.size() << " without row";
    if (c.expected_bytes == 0) {
      EXPECT_TRUE(entries.empty());
      EXPECT_TRUE(files_on_disk(folder).empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(files_on_disk(folder), std::vector<std::string>{path});
      EXPECT_EQ(library->record(entries[0].id)->png_bytes, c.expected_bytes);
      EXPECT_EQ(fs::file_size(folder / path), static_cast<uintmax_t>(c.expected_bytes));
    }
  }
}

TEST_F(LibraryTest, AFailedFileWriteLeavesNoRow) {
  auto library = PictureLibrary::open(dir_);
  std::ofstream(dir_ / "blocked") << "a file where a folder should be";
  const std::string png = make_png(90, 160, BITS);
  const PictureRecord record = picture("blocked/a.png", BITS, png);
  auto transaction = library->begin_write();
  const int64_t id = transaction.add_pending(record);
  transaction.commit();
  EXPECT_THROW(library->write_picture(id, record.path, png, FileWrite::kNew), fs::filesystem_error);
  EXPECT_TRUE(library->load_entries().empty());
}

// The step each program takes per picture: under the write lock, take in the other
// programs' saves, then save only when no near copy is known.
bool save_if_new(PictureLibrary& library, LibraryIndex& known, const PictureRecord& record,
                 const std::string& png) {
  auto transaction = library.begin_write();
  for (const LibraryEntry& entry : transaction.changes()) known.put(entry);
  if (!known.near(record.fingerprint, DUP_HAMMING_THRESH).empty()) return false;
  const int64_t id = transaction.add_pending(record);
  transaction.commit();
  known.put({id, record.fingerprint});
  testing::make_folder_of(library, record.path);
  library.write_picture(id, record.path, png, FileWrite::kNew);
  return true;
}

TEST_F(LibraryTest, TwoProgramsSavingTheSamePicturesSaveEachOnce) {
  constexpr int PICTURES = 12;
  std::vector<uint64_t> bits;
  for (int i = 0; i < PICTURES; ++i) bits.push_back(0x0123456789abcdefULL * (2 * i + 1) + i);
  const auto run = [&](const std::string& program, bool reversed) {
    auto library = PictureLibrary::open(dir_);
    LibraryIndex known;
    for (const LibraryEntry& entry : library->load_entries()) known.put(entry);
    for (int n = 0; n < PICTURES; ++n) {
      const int i = reversed ? PICTURES - 1 - n : n;
      // Each program's copy differs from the other's by two bits: a near copy.
      const uint64_t copy_bits = program == "b" ? testing::flip_low_bits(bits[i], 2) : bits[i];
      const std::string png = make_png(90, 160, copy_bits);
      save_if_new(*library, known,
                  picture(program + "/" + std::to_string(i) + ".png", copy_bits, png), png);
    }
  };
  const pid_t other = ::fork();
  if (other == 0) {
    try {
      run("b", true);
    } catch (const std::exception& e) {
      std::cerr << "the other program failed: " << e.what() << std::endl;
      ::_exit(3);
    }
    ::_exit(0);
  }
  run("a", false);
  int status = 0;
  ::waitpid(other, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto library = PictureLibrary::open(dir_);
  const std::vector<LibraryEntry> entries = library->load_entries();
  EXPECT_EQ(entries.size(), static_cast<size_t>(PICTURES));
  EXPECT_EQ(files_on_disk().size(), static_cast<size_t>(PICTURES));
  EXPECT_TRUE(library->check().ok());
  LibraryIndex index;
  for (const LibraryEntry& entry : entries) index.put(entry);
  for (const uint64_t b : bits)
    EXPECT_EQ(index.near(Fingerprint(b), DUP_HAMMING_THRESH).size(), 1u);
}

TEST_F(LibraryTest, CheckFindsMissingChangedAndUnrecordedFilesAndForgetsMissingOnes) {
  auto library = PictureLibrary::open(dir_);
  std::vector<int64_t> ids;
  for (const char* name : {"kept.png", "deleted.png", "changed.png"}) {
    const std::string png = make_png(90, 160, BITS ^ name[0]);
    ids.push_back(testing::save_picture(
        *library, picture(std::string("d/") + name, BITS ^ name[0], png), png));
  }
  fs::remove(dir_ / "d/deleted.png");
  write_file_atomically(dir_ / "d/changed.png", make_png(100, 160, BITS));
  write_file_atomically(dir_ / "d/stray.png", make_png(90, 160, 1));
  std::ofstream(dir_ / "d/notes.txt") << "not a picture";

  CheckReport report = library->check();
  ASSERT_EQ(report.missing.size(), 1u);
  EXPECT_EQ(report.missing[0], std::make_pair(ids[1], std::string("d/deleted.png")));
  EXPECT_EQ(report.changed, std::vector<std::string>{"d/changed.png"});
  EXPECT_EQ(report.unrecorded, std::vector<std::string>{"d/stray.png"});

  EXPECT_EQ(library->forget({ids[1]}), 1);
  report = library->check();
  EXPECT_TRUE(report.missing.empty());
  EXPECT_EQ(library->load_entries().size(), 2u);
}

// Rows that another program, computer or hand made to lead out of the folder: an
// absolute path, "..", a link that another account made inside the folder to a place
// outside it. None is written through, repaired or looked at; check lists them apart. A
// link at a file's own name is replaced by the file written, never followed.
TEST_F(LibraryTest, RowsLeadingOutOfTheFolderAreNeverWrittenThroughRepairedOrOpened) {
  if (!testing::can_make_foreign_links()) GTEST_SKIP() << testing::NEEDS_ROOT;
  const fs::path folder = dir_ / "out";
  const fs::path victims = dir_ / "victims";
  fs::create_directories(folder);
  fs::create_directories(victims);
  testing::make_foreign_link(victims, folder / "linked-folder");
  fs::create_symlink(victims / "e.png", folder / "linked-file.png");
  const std::string outside[] = {(victims / "a.png").string(), "../victims/b.png",
                                 "r1/../../victims/c.png"};
  const std::string through_foreign_link = "linked-folder/d.png";
  const std::string png = make_png(90, 160, BITS);
  // The user's files, and what looks like a temporary file beside each.
  for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) {
    write_file_atomically(victims / name, png);
    std::ofstream(victims / (std::string(TEMP_FILE_PREFIX) + "1-2-" + name)) << "kept";
  }
  const auto victims_as_they_were = files_on_disk(victims);
  std::vector<int64_t> ids;
  {
    auto library = PictureLibrary::open(folder);
    auto transaction = library->begin_write();
    for (const std::string& path : outside) {
      ids.push_back(transaction.add_pending(picture(path, BITS, png)));
    }
    const int64_t file_link = transaction.add_pending(picture("linked-file.png", BITS, png));
    transaction.commit();
    ids.push_back(
        library->add_existing({{0, picture(through_foreign_link, BITS, png), "then"}})[0]);
    const std::string larger = make_png(180, 320, BITS);
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string& path = i < std::size(outside) ? outside[i] : through_foreign_link;
      SCOPED_TRACE(path);
      EXPECT_THROW(library->write_picture(ids[i], path, larger, FileWrite::kReplace),
                   fs::filesystem_error);
      EXPECT_THROW(library->write_picture(ids[i], path, larger, FileWrite::kNew),
                   fs::filesystem_error);
    }
    library->write_picture(file_link, "linked-file.png", png, FileWrite::kReplace);
    EXPECT_EQ(read_file(folder / "linked-file.png"), png);
  }
  auto library = PictureLibrary::open(folder);  // alone: repairs what is pending
  EXPECT_EQ(files_on_disk(victims), victims_as_they_were);
  for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) {
    EXPECT_EQ(read_file(victims / name), png) << name;
  }
  const CheckReport report = library->check();
  ASSERT_EQ(report.outside.size(), std::size(outside));
  for (size_t i = 0; i < std::size(outside); ++i) {
    EXPECT_EQ(report.outside[i], std::make_pair(ids[i], outside[i]));
  }
  using Rows = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(report.foreign_link, (Rows{{ids.back(), through_foreign_link}}));
  EXPECT_TRUE(report.missing.empty());
  EXPECT_TRUE(report.changed.empty());
  EXPECT_TRUE(report.unrecorded.empty());
  EXPECT_FALSE(report.ok());
}

// A day folder that another account swapped for a link to another day of the folder is
// never written, repaired or cleaned through: an upgrade is refused by the link's name, a
// crash's pending row stays pending, and the temporary file and picture behind it are
// untouched.
TEST_F(LibraryTest, NoWriteRepairOrRemovalPassesThroughAnotherAccountsLink) {
  if (!testing::can_make_foreign_links()) GTEST_SKIP() << testing::NEEDS_ROOT;
  const std::string png = make_png(90, 160, BITS);
  const std::string larger = make_png(180, 320, BITS);
  const PictureRecord record = picture("day/a.png", BITS, png);
  const fs::path leftover = dir_ / "other-day" / (std::string(TEMP_FILE_PREFIX) + "1-2-a.png");
  {
    auto library = PictureLibrary::open(dir_);
    const int64_t id = testing::save_picture(*library, record, png);
    fs::rename(dir_ / "day", dir_ / "other-day");
    std::ofstream(leftover) << "another program's write in progress";
    testing::make_foreign_link("other-day", dir_ / "day");
    for (const bool crash : {false, true}) {
      auto transaction = library->begin_write();
      transaction.upgrade_pending(id, picture("day/a.png", BITS, larger));
      transaction.commit();
      if (crash) {
        library->test_set_fault_hook([](SavePoint) { throw LibraryError("crash"); });
        EXPECT_THROW(library->write_picture(id, record.path, larger, FileWrite::kReplace),
                     LibraryError);
        continue;
      }
      try {
        library->write_picture(id, record.path, larger, FileWrite::kReplace);
        ADD_FAILURE() << "written through the link";
      } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), foreign_link_error());
        EXPECT_EQ(e.path1(), dir_ / "day");
      }
    }
  }
  auto library = PictureLibrary::open(dir_);  // alone: repairs what is pending
  EXPECT_EQ(read_file(dir_ / "other-day/a.png"), png);
  EXPECT_TRUE(fs::exists(leftover));
  EXPECT_EQ(library->all_paths(), std::vector<std::string>{"day/a.png"});
}

// Two programs chose one name for their new pictures (one of them with its library off,
// or with a library of its own): the file that took the name first stays, and the other
// picture is saved under the next free name, which its row follows.
TEST_F(LibraryTest, ANewFileTakesTheNextFreeNameWhenAnotherTookItsName) {
  auto library = PictureLibrary::open(dir_);
  const std::string png = make_png(90, 160, BITS);
  const PictureRecord record = picture("r1/a.png", BITS, png);
  testing::make_folder_of(*library, record.path);
  auto transaction = library->begin_write();
  const int64_t id = transaction.add_pending(record);
  transaction.commit();
  const std::string others = make_png(90, 160, ~BITS);
  write_file_atomically(dir_ / "r1/a.png", others);  // the other program, meanwhile
  EXPECT_EQ(library->write_picture(id, record.path, png, FileWrite::kNew), "r1/a-2.png");
  EXPECT_EQ(read_file(dir_ / "r1/a.png"), others);
  EXPECT_EQ(read_file(dir_ / "r1/a-2.png"), png);
  EXPECT_EQ(library->all_paths(), std::vector<std::string>{"r1/a-2.png"});
  EXPECT_EQ(library->check().unrecorded, std::vector<std::string>{"r1/a.png"});
}

TEST_F(LibraryTest, AnotherProgramsSavesArriveWithTheNextWrite) {
  auto first = PictureLibrary::open(dir_);
  auto second = PictureLibrary::open(dir_);
  EXPECT_TRUE(first->load_entries().empty());
  second->load_entries();
  const std::string png = make_png(90, 160, BITS);
  const int64_t id = testing::save_picture(*second, picture("x.png", BITS, png), png);
  auto transaction = first->begin_write();
  const std::vector<LibraryEntry> changes = transaction.changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].id, id);
  EXPECT_EQ(changes[0].fingerprint, Fingerprint(BITS));
  EXPECT_TRUE(transaction.changes().empty());  // each change is handed over once
}

TEST_F(LibraryTest, FindListsMatchingPromptsNewestFirstAndStatsGroupThem) {
  auto library = PictureLibrary::open(dir_);
  const struct {
    const char* path;
    const char* prompt;
  } pictures[] = {{"1.png", "一只猫在窗台上"}, {"2.png", "海边的灯塔"}, {"3.png", "猫和狗"}};
  for (const auto& p : pictures) {
    const std::string png = make_png(90, 160, BITS);
    testing::save_picture(*library, picture(p.path, BITS, png, p.prompt), png);
  }
  std::vector<std::string> found;
  for (const PictureRecord& record : library->find("猫")) found.push_back(record.path);
  EXPECT_EQ(found, (std::vector<std::string>{"3.png", "1.png"}));
  EXPECT_TRUE(library->find("狮子").empty());
  const LibraryStats stats = library->stats();
  EXPECT_EQ(stats.pictures, 3);
  EXPECT_EQ(stats.bytes, 3 * static_cast<int64_t>(make_png(90, 160, BITS).size()));
  ASSERT_EQ(stats.per_day.size(), 1u);
  EXPECT_EQ(stats.per_day[0].pictures, 3);
  EXPECT_EQ(stats.per_prompt.size(), 3u);
}

// The window reads these two at launch: the rows' totals, and the latest rows in the order
// they were recorded (adopted files keep their own times but come in the order adopted).
TEST_F(LibraryTest, TotalsAndLatestFollowSavesUpgradesAndForgottenRows) {
  auto library = PictureLibrary::open(dir_);
  EXPECT_EQ(library->totals().pictures, 0);
  EXPECT_EQ(library->totals().bytes, 0);
  EXPECT_TRUE(library->latest(5).empty());

  const std::string old_png = make_png(90, 160, BITS);
  library->add_existing({{0, picture("old/b.png", BITS, old_png, "b"), iso8601_local_time(2000)},
                         {0, picture("old/a.png", BITS, old_png, "a"), iso8601_local_time(1000)}});
  const std::string small = make_png(90, 160, BITS ^ 1);
  const int64_t id = testing::save_picture(*library, picture("new.png", BITS ^ 1, small), small);

  const struct {
    size_t limit;
    std::vector<std::string> paths;
  } cases[] = {
      {0, {}},
      {1, {"new.png"}},
      {2, {"new.png", "old/a.png"}},
      {10, {"new.png", "old/a.png", "old/b.png"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const StoredPicture& p : library->latest(c.limit)) paths.push_back(p.record.path);
    EXPECT_EQ(paths, c.paths) << "limit " << c.limit;
  }
  const std::vector<StoredPicture> latest = library->latest(2);
  EXPECT_EQ(latest[0].id, id);
  EXPECT_EQ(latest[0].record.prompt, "a cat");
  EXPECT_EQ(latest[0].record.width, 90);
  EXPECT_EQ(latest[0].record.height, 160);
  EXPECT_EQ(latest[1].record.prompt, "a");
  EXPECT_EQ(latest[1].saved_at, iso8601_local_time(1000));
  const auto size = [](const std::string& png) { return static_cast<int64_t>(png.size()); };
  EXPECT_EQ(library->totals().pictures, 3);
  EXPECT_EQ(library->totals().bytes, 2 * size(old_png) + size(small));

  const std::string large = make_png(180, 320, BITS ^ 1);
  PictureRecord larger = picture("new.png", BITS ^ 1, large);
  larger.width = 180;
  larger.height = 320;
  larger.source_url = "http://127.0.0.1/full/new.png";  // the thumbnail's address before
  auto transaction = library->begin_write();
  transaction.upgrade_pending(id, larger);
  transaction.commit();
  library->write_picture(id, "new.png", large, FileWrite::kReplace);
  EXPECT_EQ(library->totals().bytes, 2 * size(old_png) + size(large));
  const PictureRecord upgraded = library->latest(1)[0].record;
  EXPECT_EQ(upgraded.width, 180);
  EXPECT_EQ(upgraded.png_bytes, size(large));
  EXPECT_EQ(upgraded.source_url, larger.source_url);
  EXPECT_EQ(upgraded.prompt, "a cat");

  EXPECT_EQ(library->forget({library->latest(10)[2].id}), 1);
  EXPECT_EQ(library->totals().pictures, 2);
  EXPECT_EQ(library->totals().bytes, size(old_png) + size(large));
}

// The journal mode stored in the library file of `folder`, as another program reads it.
std::string stored_journal_mode(const fs::path& folder) {
  std::ifstream in(folder / LIBRARY_FILE_NAME, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  // Bytes 18 and 19 of the header: 1 for the rollback journal, 2 for WAL.
  return header[18] == 2 ? "wal" : "rollback";
}

// A folder that cannot hold WAL's shared-memory index (as on many network shares): the
// library keeps a rollback journal there, for a new file and for one made elsewhere in
// WAL mode, and keeps every row.
TEST_F(LibraryTest, AFolderWithoutRoomForTheWalIndexKeepsARollbackJournal) {
  const std::string png = make_png(90, 160, BITS);
  for (const bool made_elsewhere : {false, true}) {
    SCOPED_TRACE(made_elsewhere ? "library made in WAL mode" : "new library");
    const fs::path folder = dir_ / (made_elsewhere ? "moved" : "new");
    fs::create_directories(folder);
    if (made_elsewhere) {
      testing::save_picture(*PictureLibrary::open(folder), picture("a.png", BITS, png), png);
      ASSERT_EQ(stored_journal_mode(folder), "wal");
    }
    // The index file cannot be made where a folder has its name.
    fs::create_directory(folder / (std::string(LIBRARY_FILE_NAME) + "-shm"));
    {
      auto library = PictureLibrary::open(folder);
      testing::save_picture(*library, picture("b.png", BITS ^ 1, png), png);
    }
    EXPECT_EQ(stored_journal_mode(folder), "rollback");
    auto library = PictureLibrary::open_existing(folder);
    EXPECT_EQ(library->all_paths().size(), made_elsewhere ? 2u : 1u);
    EXPECT_TRUE(library->check().ok());
  }
}

// A library whose file was deleted, or replaced by another, says so; one in place does not.
TEST_F(LibraryTest, TellsWhenItsFileWasDeletedOrReplaced) {
  auto library = PictureLibrary::open(dir_);
  EXPECT_FALSE(library->file_replaced());
  fs::rename(dir_ / LIBRARY_FILE_NAME, dir_ / "aside.sqlite3");
  EXPECT_TRUE(library->file_replaced());
  auto other = PictureLibrary::open(dir_);
  EXPECT_TRUE(library->file_replaced());
  EXPECT_FALSE(other->file_replaced());
}

// A command that changes rows another program may be saving takes the folder to itself,
// and is refused while another program has the library open.
// Another program holds the library's write lock, or the file to itself (an exclusive
// lock), while a call waits for it: an interrupt from another thread ends the wait at once, long
// before the busy timeout, and every later call fails as interrupted.
TEST_F(LibraryTest, AnInterruptEndsEveryWaitForAnotherProgramsLock) {
  // Far beyond what an interrupted call may take; only a wait not interrupted reaches it.
  constexpr std::chrono::seconds HANG_LIMIT{20};
  const struct {
    const char* name;
    bool opened_before_the_lock;  // else the open itself waits
  } cases[] = {{"a write", true}, {"the open", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    PictureLibrary::open(folder);
    auto interrupt = std::make_shared<LibraryInterrupt>();
    std::unique_ptr<PictureLibrary> library;
    if (c.opened_before_the_lock) library = PictureLibrary::open(folder, "", interrupt);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((folder / LIBRARY_FILE_NAME).c_str(), &holder), SQLITE_OK);
    // The write lock keeps a write out; the file held to itself, an open too.
    const char* hold =
        library ? "BEGIN IMMEDIATE" : "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE";
    ASSERT_EQ(sqlite3_exec(holder, hold, nullptr, nullptr, nullptr), SQLITE_OK);
    std::promise<void> calling;
    auto waiting = std::async(std::launch::async, [&] {
      calling.set_value();
      if (library) {
        library->test_set_busy_timeout(
            static_cast<int>(std::chrono::milliseconds(2 * HANG_LIMIT).count()));
        library->begin_write();
      } else {
        PictureLibrary::open(folder, "", interrupt);
      }
    });
    calling.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    interrupt->interrupt();
    ASSERT_EQ(waiting.wait_for(HANG_LIMIT), std::future_status::ready);
    EXPECT_THROW(waiting.get(), LibraryError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, HANG_LIMIT);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    try {
      if (library) library->load_entries();
      if (!library) PictureLibrary::open(folder, "", interrupt);
      ADD_FAILURE() << "an interrupted library went on";
    } catch (const LibraryError& e) {
      EXPECT_EQ(std::string(e.what()), LIBRARY_INTERRUPTED_TEXT);
    }
  }
}

TEST_F(LibraryTest, OnlyALibraryAloneInItsFolderMayClaimIt) {
  auto running = PictureLibrary::open(dir_);
  auto command = PictureLibrary::open_existing(dir_);
  try {
    command->claim_sole_use();
    ADD_FAILURE() << "claimed while another library is open";
  } catch (const LibraryError& e) {
    EXPECT_STREQ(e.what(), LIBRARY_IN_USE_TEXT);
  }
  running.reset();
  EXPECT_NO_THROW(command->claim_sole_use());
}

}  // namespace
}  // namespace marlowen
