// The library on a PostgreSQL server that the programs of several folders and computers
// share: one collection of pictures with each folder's own rows, a picture whose larger
// copy another folder takes over, registry steps of two folders at once, and databases it
// must not touch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/computer_id.h"
#include "common/fs.h"
#include "library/library.h"
#include "library/library_fixture.h"
#include "library/postgres.h"
#include "library/postgres_store.h"
#include "support/postgres_server.h"
#include "support/test_pictures.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

PictureRecord picture(const std::string& path, uint64_t bits, int64_t width, int64_t height,
                      const std::string& png) {
  PictureRecord record;
  record.path = path;
  record.fingerprint = Fingerprint(bits);
  record.confirmation = std::string("\x00\x01\xff", 3) + path;
  record.width = width;
  record.height = height;
  record.png_bytes = static_cast<int64_t>(png.size());
  record.prompt = "a cat";
  record.tab = "p1";
  record.round = 1;
  record.source_url = "http://127.0.0.1/p/" + path;
  return record;
}

std::string host_name() {
  std::array<char, 256> name{};
  ::gethostname(name.data(), name.size() - 1);
  return name.data();
}

// The message of the LibraryError that `open` throws; empty when it throws none.
template <typename F>
std::string refusal(F open) {
  try {
    open();
  } catch (const LibraryError& e) {
    return e.what();
  }
  return {};
}

class SharedLibraryTest : public testing::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    server_ = std::make_unique<testing::PostgresServer>();
    url_ = new_database("pictures");
  }
  void TearDown() override {
    server_.reset();
    ScratchFolderTest::TearDown();
  }
  // The connection string of a new empty database.
  std::string new_database(const std::string& name) {
    server_->create_database(name);
    return server_->connection_string(name);
  }
  std::unique_ptr<PictureLibrary> open(const std::string& folder) {
    return PictureLibrary::open(dir_ / folder, url_);
  }

  std::unique_ptr<testing::PostgresServer> server_;
  std::string url_;
};

// A picture saved in one folder is part of every folder's collection and reports, but
// only its own folder's row; its larger copy saved in another folder takes the row over
// once its file is written, and the first folder's check then lists its older copy
// without removing it.
TEST_F(SharedLibraryTest, FoldersShareOneCollectionAndALargerCopyTakesTheRowOver) {
  const auto first = open("a");
  const std::string small = testing::make_png(90, 160, 0x1234);
  const int64_t id =
      testing::save_picture(*first, picture("r1/cat.png", 0x1234, 90, 160, small), small);

  first->load_entries();
  const auto second = open("b");
  const std::vector<LibraryEntry> entries = second->load_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, id);
  const std::optional<PictureRecord> seen = second->record(id);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->elsewhere_computer, host_name());
  EXPECT_EQ(seen->elsewhere_folder, fs::absolute(dir_ / "a").string());
  EXPECT_EQ(seen->path, "r1/cat.png");
  EXPECT_TRUE(first->record(id)->elsewhere_computer.empty());
  EXPECT_TRUE(second->all_paths().empty());
  EXPECT_EQ(second->totals().pictures, 1);
  ASSERT_EQ(second->find("cat").size(), 1u);

  // A larger copy whose file cannot be written (its folder is missing) changes nothing.
  const std::string large = testing::make_png(180, 320, 0x1234);
  const auto take_over = [&](const std::string& path) {
    PictureRecord copy = picture(path, 0x1234, 180, 320, large);
    copy.prompt = "another chat's prompt";
    copy.round = 9;
    auto transaction = second->begin_write();
    transaction.changes();
    const int64_t new_id = transaction.take_over_pending(id, copy);
    transaction.commit();
    second->write_picture(new_id, path, large, PictureLibrary::FileWrite::kNew);
    return new_id;
  };
  EXPECT_THROW(take_over("missing/cat.png"), fs::filesystem_error);
  EXPECT_TRUE(second->all_paths().empty());
  EXPECT_EQ(first->record(id)->width, 90);
  EXPECT_TRUE(first->check().ok());

  testing::make_folder_of(*second, "r2/cat.png");
  const int64_t taken = take_over("r2/cat.png");
  EXPECT_EQ(second->all_paths(), std::vector<std::string>{"r2/cat.png"});
  EXPECT_TRUE(second->check().ok());
  const std::optional<PictureRecord> row = second->record(taken);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->width, 180);
  EXPECT_EQ(row->path, "r2/cat.png");
  EXPECT_EQ(row->prompt, "a cat");  // the first save's, as for every larger copy
  EXPECT_EQ(row->round, 1);
  EXPECT_EQ(row->source_url, "http://127.0.0.1/p/r2/cat.png");  // the copy kept
  EXPECT_FALSE(second->record(id).has_value());
  const std::vector<LibraryEntry> changes = first->begin_write().changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().id, taken);
  const CheckReport report = first->check();
  EXPECT_EQ(report.taken_over, std::vector<std::string>{"r1/cat.png"});
  EXPECT_TRUE(report.missing.empty() && report.changed.empty() && report.unrecorded.empty());
  EXPECT_TRUE(fs::exists(dir_ / "a/r1/cat.png"));
  EXPECT_EQ(first->record(taken)->elsewhere_folder, fs::absolute(dir_ / "b").string());
  EXPECT_EQ(first->totals().pictures, 1);
}

// Two folders that receive the same new picture at the same moment take turns: the one
// that comes second sees the first one's row in its changes and saves nothing.
TEST_F(SharedLibraryTest, RegistryStepsOfTwoFoldersAtOnceTakeTurns) {
  constexpr int PICTURES = 20;
  const auto first = open("a");
  const auto second = open("b");
  first->load_entries();
  second->load_entries();
  std::barrier together(2);
  std::array<int, 2> saved{};
  // The registry step as a capture makes it: the others' changes, then a new row unless a
  // change is the same picture.
  auto save_all = [&](PictureLibrary& library, int& count) {
    for (int i = 0; i < PICTURES; ++i) {
      const std::string path = "r1/" + std::to_string(i) + ".png";
      together.arrive_and_wait();
      auto transaction = library.begin_write();
      bool known = false;
      for (const LibraryEntry& entry : transaction.changes()) {
        known = known || entry.fingerprint == Fingerprint(0x100 + i);
      }
      if (!known) {
        transaction.add_pending(picture(path, 0x100 + i, 90, 160, "png"));
        ++count;
      }
      transaction.commit();
    }
  };
  std::thread other([&] { save_all(*second, saved[1]); });
  save_all(*first, saved[0]);
  other.join();
  EXPECT_EQ(saved[0] + saved[1], PICTURES);
  EXPECT_EQ(first->totals().pictures, PICTURES);
}

// A database that holds something else, or a library of a newer version, is refused with
// its reason and left as it was; a command that needs a library says when there is none.
// A password in the address is refused before anything is tried, and never shown.
// Two computers made from one system image (ids of their own, ID_A and ID_B).
constexpr const char* ID_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* ID_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Programs on computers made from one system image: the same host name and the same
// folder path (~/Marlowen), each folder on its own computer's disk.
class TwinComputersTest : public SharedLibraryTest {
 protected:
  void TearDown() override {
    set_computer_id_for_tests("");
    SharedLibraryTest::TearDown();
  }
  // The library of the one folder path as a program of the computer `id` opens it, with
  // that computer's disk `disk` behind the path.
  std::unique_ptr<PictureLibrary> on_computer(const char* id, const char* disk) {
    set_computer_id_for_tests(id);
    be_on_disk(disk);
    return PictureLibrary::open(place(), url_);
  }
  // The folder path leads to `disk` from now on.
  void be_on_disk(const char* disk) {
    fs::create_directories(dir_ / disk);
    fs::remove(place());
    fs::create_directory_symlink(dir_ / disk, place());
  }
  // Not a member set at construction: the scratch folder is made in SetUp.
  fs::path place() const { return dir_ / "Marlowen"; }
};

// Neither computer repairs, checks or forgets the other's rows, and each sees the other's
// pictures as another computer's: both catalogues stay whole.
TEST_F(TwinComputersTest, EachKeepsItsOwnCatalogue) {
  const std::string cat = testing::make_png(90, 160, 0x1234);
  const auto a = on_computer(ID_A, "disk-a");
  const int64_t saved = testing::save_picture(*a, picture("r1/cat.png", 0x1234, 90, 160, cat), cat);
  // A save of computer A in progress: its row pending, its file not written yet.
  const std::string dog = testing::make_png(90, 160, 0x5678);
  auto transaction = a->begin_write();
  const int64_t pending = transaction.add_pending(picture("r1/dog.png", 0x5678, 90, 160, dog));
  transaction.commit();

  const auto b = on_computer(ID_B, "disk-b");  // alone on its disk: it repairs its own rows
  const CheckReport report = b->check();
  EXPECT_TRUE(report.ok()) << report.missing.size() << " missing";
  EXPECT_TRUE(b->all_paths().empty());
  ASSERT_TRUE(b->record(saved).has_value());
  EXPECT_EQ(b->record(saved)->elsewhere_computer, host_name());
  EXPECT_EQ(b->load_entries().size(), 2u);

  be_on_disk("disk-a");
  ASSERT_TRUE(a->record(pending).has_value());
  testing::make_folder_of(*a, "r1/dog.png");
  a->write_picture(pending, "r1/dog.png", dog, PictureLibrary::FileWrite::kNew);
  EXPECT_TRUE(a->check().ok());
  EXPECT_EQ(a->all_paths().size(), 2u);
}

// A copy of this computer's system (the same id, host name and folder) is refused while a
// program here uses the place, with the reason; a second program here shares it.
TEST_F(TwinComputersTest, ASecondComputerWithTheSameIdIsRefused) {
  auto first = on_computer(ID_A, "disk-a");
  auto second = PictureLibrary::open(place(), url_);  // this computer, the same folder
  const std::string refused = refusal([&] { return on_computer(ID_A, "disk-b"); });
  EXPECT_NE(refused.find("本机的输出文件夹 " + fs::absolute(place()).string() +
                         " 正由另一台电脑上的程序使用"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("/etc/machine-id"), std::string::npos) << refused;
  first.reset();  // the program that claimed the place first has ended; the second holds it
  EXPECT_NE(refusal([&] { return on_computer(ID_A, "disk-b"); }).find("另一台电脑"),
            std::string::npos);
  second.reset();
  EXPECT_EQ(refusal([&] { return on_computer(ID_A, "disk-b"); }), "");
}

// Rows, claims and taken-over files that an earlier version recorded under the machine id
// itself take this computer's keyed id at its next open, in every folder, and the machine
// id is left in no row.
TEST_F(TwinComputersTest, RowsUnderTheMachineIdItselfTakeTheKeyedId) {
  const std::string cat = testing::make_png(90, 160, 0x1234);
  for (const char* folder : {"a", "b"}) {
    set_computer_id_for_tests(ID_A);  // as the earlier version knew this computer
    const auto library = open(folder);
    testing::save_picture(*library, picture("r1/cat.png", 0x1234, 90, 160, cat), cat);
  }
  server_->execute("pictures",
                   "DROP INDEX pictures_by_computer_id; "
                   "UPDATE marlowen_library SET schema_version = 3");
  set_computer_id_for_tests(ID_B, ID_A);  // ID_B: the keyed id of the machine id ID_A
  for (const char* folder : {"a", "b"}) {
    const auto library = open(folder);
    EXPECT_EQ(library->all_paths(), std::vector<std::string>{"r1/cat.png"}) << folder;
    EXPECT_TRUE(library->check().ok()) << folder;
  }
  EXPECT_NO_THROW(server_->execute(
      "pictures",
      std::string("DO $$ BEGIN IF EXISTS (SELECT 1 FROM pictures WHERE computer_id = '") + ID_A +
          "') THEN RAISE 'the machine id is still stored'; END IF; END $$"));
}

// A library that programs of the earlier version made, which knew computers by their
// host names: its schema is brought to the current one, and at its first open here the
// rows of this host name and folder whose file is here become this computer's; one whose
// file is not (a computer made from the same image, with the same host name) is left to
// its computer and named by check; another host's stay its own.
TEST_F(SharedLibraryTest, AnEarlierVersionsRowsAreTakenInByTheirComputer) {
  url_ = new_database("earlier");
  server_->execute("earlier", R"sql(
CREATE TABLE marlowen_library (application_id bigint NOT NULL, schema_version bigint NOT NULL);
INSERT INTO marlowen_library VALUES (1296848718, 1);
CREATE TABLE pictures (
  id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, computer text NOT NULL,
  folder text NOT NULL, path text NOT NULL, fingerprint text NOT NULL,
  confirmation bytea NOT NULL, width bigint NOT NULL, height bigint NOT NULL,
  png_bytes bigint NOT NULL, prompt text NOT NULL, tab text NOT NULL, round bigint NOT NULL,
  source_url text NOT NULL, saved_at text NOT NULL, updated_at text NOT NULL,
  state bigint NOT NULL, change_seq bigint NOT NULL, takes_over bigint NOT NULL,
  UNIQUE (computer, folder, path));
CREATE INDEX pictures_by_change ON pictures (change_seq);
CREATE INDEX pictures_by_place ON pictures (computer, folder, id);
CREATE INDEX pictures_pending ON pictures (computer, folder) WHERE state <> 0;
CREATE TABLE taken_over_files (
  computer text NOT NULL, folder text NOT NULL, path text NOT NULL, taken_at text NOT NULL,
  by_computer text NOT NULL, by_folder text NOT NULL, PRIMARY KEY (computer, folder, path));
)sql");
  const std::string cat = testing::make_png(90, 160, 0x1234);
  fs::create_directories(dir_ / "a/r1");
  write_file_atomically(dir_ / "a/r1/cat.png", cat);
  const auto row = [&](const std::string& computer, const char* path, int seq) {
    return "INSERT INTO pictures (computer, folder, path, fingerprint, confirmation, width, "
           "height, png_bytes, prompt, tab, round, source_url, saved_at, updated_at, state, "
           "change_seq, takes_over) VALUES ('" +
           computer + "', '" + (dir_ / "a").string() + "', '" + path + "', '" +
           Fingerprint(0x1234 + seq).hex() + "', '\\x00', 90, 160, " + std::to_string(cat.size()) +
           ", 'a cat', 'p1', 1, 'http://h/', 'then', 'then', 0, " + std::to_string(seq) + ", 0)";
  };
  server_->execute("earlier", row(host_name(), "r1/cat.png", 1));
  server_->execute("earlier", row("other-host", "r1/dog.png", 2));
  server_->execute("earlier", row(host_name(), "r1/twins.png", 3));

  const auto library = open("a");
  EXPECT_EQ(library->all_paths(), std::vector<std::string>{"r1/cat.png"});
  const CheckReport report = library->check();
  EXPECT_EQ(report.not_taken_in, std::vector<std::string>{"r1/twins.png"});
  EXPECT_TRUE(report.missing.empty());
  EXPECT_EQ(library->load_entries().size(), 3u);
  ASSERT_TRUE(library->record(2).has_value());
  EXPECT_EQ(library->record(2)->elsewhere_computer, "other-host");
  EXPECT_NO_THROW(server_->execute(
      "earlier", "DO $$ BEGIN IF (SELECT schema_version FROM marlowen_library) <> " +
                     std::to_string(SHARED_LIBRARY_SCHEMA_VERSION) +
                     " THEN RAISE 'not brought to the current schema'; END IF; END $$"));
}

TEST_F(SharedLibraryTest, RefusesWhatItMustNotTouchAndNeverShowsAPassword) {
  const struct {
    const char* name;
    const char* sql;  // run in a new database before the open
    bool existing;    // open_existing rather than open
    const char* reason;
  } cases[] = {
      {"other tables", "CREATE TABLE orders (id int)", false,
       "不是 Marlowen 图库数据库（其中已有别的表）"},
      {"another program's marker",
       "CREATE TABLE marlowen_library (application_id bigint, schema_version bigint);"
       "INSERT INTO marlowen_library VALUES (7, 1)",
       false, "不是 Marlowen 图库数据库"},
      {"an empty database", "SELECT 1", true, "数据库中还没有图库"},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "case" + std::to_string(++made);
    url_ = new_database(name);
    server_->execute(name, c.sql);
    const std::string reason = refusal(
        [&] { return c.existing ? PictureLibrary::open_existing(dir_ / "a", url_) : open("a"); });
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_THROW(server_->execute(name, "SELECT 1 FROM pictures"), std::runtime_error);
  }

  url_ = new_database("newer");
  open("a").reset();
  server_->execute("newer", "UPDATE marlowen_library SET schema_version = 99");
  const std::string newer = refusal([&] { return open("a"); });
  EXPECT_NE(newer.find("更新版本的 Marlowen 写成（格式版本 99"), std::string::npos) << newer;

  const std::string with_password =
      refusal([&] { return PictureLibrary::open(dir_ / "a", url_ + " password=s3cret"); });
  EXPECT_NE(with_password.find("~/.pgpass"), std::string::npos) << with_password;
  EXPECT_EQ(with_password.find("s3cret"), std::string::npos) << with_password;
  const std::string unreachable =
      refusal([&] { return PictureLibrary::open(dir_ / "a", "host=/nonexistent dbname=x"); });
  EXPECT_TRUE(unreachable.starts_with("连接图库数据库：") &&
              unreachable.find("host=/nonexistent") != std::string::npos &&
              unreachable.find('\n') == std::string::npos)
      << unreachable;
}

// A server the program cannot reach, and one that goes away under an open library, are said
// in Chinese, with libpq's own words after them in brackets.
TEST_F(SharedLibraryTest, ALostOrUnreachableServerIsSaidInChineseWithLibpqsWords) {
  const std::string unreachable =
      refusal([&] { return PictureLibrary::open(dir_ / "a", "host=/nonexistent dbname=x"); });
  EXPECT_NE(unreachable.find("：数据库服务器没有运行，或地址、端口不对（connection to server on "
                             "socket \"/nonexistent/"),
            std::string::npos)
      << unreachable;

  auto library = open("a");
  server_->kill_server();
  const std::string lost = refusal([&] { return library->totals(); });
  const std::string place = "：" + redacted_conninfo(url_) + "：";
  const size_t at = lost.find(place);
  ASSERT_NE(at, std::string::npos) << lost;
  const std::string cause = lost.substr(at + place.size());
  EXPECT_TRUE(cause.starts_with("数据库服务器") || cause.starts_with("与数据库服务器")) << lost;
  EXPECT_NE(cause.find("（"), std::string::npos) << lost;
}

// The causes a user meets most, each worded in Chinese with libpq's message kept after it;
// a message of another kind stays as it is.
TEST(PostgresFailureTextTest, CommonCausesAreWordedInChineseAndKeepLibpqsWords) {
  const struct {
    const char* reason;
    const char* text;
  } cases[] = {
      {"server closed the connection unexpectedly\n\tThis probably means the server terminated "
       "abnormally\n\tbefore or while processing the request.\n",
       "数据库服务器意外断开了连接（server closed the connection unexpectedly This probably means "
       "the server terminated abnormally before or while processing the request.）"},
      {"no connection to the server\n",
       "与数据库服务器的连接已断开（no connection to the server）"},
      {"connection to server at \"db.lan\" (10.0.0.5), port 5432 failed: Connection refused\n",
       "数据库服务器没有运行，或地址、端口不对（connection to server at \"db.lan\" (10.0.0.5), "
       "port 5432 failed: Connection refused）"},
      {"connection to server at \"db.lan\" failed: fe_sendauth: no password supplied\n",
       "数据库需要密码，请写进 ~/.pgpass（connection to server at \"db.lan\" failed: fe_sendauth: "
       "no password supplied）"},
      {"FATAL:  database \"pictures\" does not exist\n",
       "数据库不存在（FATAL:  database \"pictures\" does not exist）"},
      {"ERROR:  duplicate key value violates unique constraint \"x\"\n",
       "ERROR:  duplicate key value violates unique constraint \"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(postgres_failure_text(c.reason), c.text) << c.reason;
}

// True once `condition` holds, false when `timeout` passes first.
template <typename F>
bool poll_until(F condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The prompts' index is built without the write lock: while its build waits for another
// computer's save under way, another program takes the write lock at once. A build that
// fails (here: cancelled on the server) is remembered, and no later open of this program
// tries again; the index is built on request, and searches use it.
TEST_F(SharedLibraryTest, ThePromptIndexNeverHoldsTheWriteLock) {
  open("a");  // the library, with its index
  PgConnection saver(url_);
  PgConnection other(url_);
  const char* const build = "query LIKE 'CREATE INDEX%' AND state = 'active'";
  const auto building = [&] {
    return other.query_int(
               ("SELECT count(*) FROM pg_stat_activity WHERE " + std::string(build)).c_str(), {},
               "activity") == 1;
  };
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "the build cancelled" : "the build completed");
    saver.run("DROP INDEX IF EXISTS pictures_by_prompt_trigrams", "drop");
    saver.run("BEGIN; LOCK TABLE pictures IN ROW EXCLUSIVE MODE", "a save under way");
    std::unique_ptr<PictureLibrary> opened;
    std::thread opener([&] { opened = open(cancelled ? "c" : "b"); });
    ASSERT_TRUE(poll_until(building, std::chrono::milliseconds(LIBRARY_BUSY_TIMEOUT_MS / 2)));
    EXPECT_EQ(other.query_int("SELECT CASE WHEN pg_try_advisory_lock($1) THEN 1 ELSE 0 END",
                              PgParams().add(LIBRARY_APPLICATION_ID), "the write lock"),
              1);
    other.run("SELECT pg_advisory_unlock_all()", "unlock");
    if (cancelled) {
      other.run(("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE " + std::string(build))
                    .c_str(),
                "cancel");
    }
    saver.run("COMMIT", "the save ends");
    opener.join();
    EXPECT_EQ(opened->search_note().empty(), !cancelled) << opened->search_note();
  }
  const auto later = open("d");
  EXPECT_NE(later->search_note().find("marlowen-library search-index"), std::string::npos)
      << later->search_note();
  EXPECT_TRUE(later->build_search_index());
  EXPECT_EQ(later->search_note(), "");
  EXPECT_EQ(other.query_int("SELECT count(*) FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c "
                            "ON c.oid = i.indexrelid "
                            "WHERE c.relname = 'pictures_by_prompt_trigrams' AND i.indisvalid",
                            {}, "index"),
            1);
}

// The collection of every folder, with each row's place, and the prompt search over
// pg_trgm's index: exact substrings, LIKE's wildcards taken as themselves, two characters
// as well as three.
TEST_F(SharedLibraryTest, EveryFoldersPicturesAreFoundByAnySubstringOfTheirPrompt) {
  const auto first = open("a");
  const auto second = open("b");
  const std::string png = testing::make_png(90, 160, 0x1234);
  const struct {
    PictureLibrary* library;
    const char* path;
    const char* prompt;
  } saves[] = {{first.get(), "1.png", "窗台上的猫"},
               {second.get(), "2.png", "100% 纯色_背景"},
               {second.get(), "3.png", "海边的灯塔"}};
  std::vector<int64_t> ids;
  for (const auto& save : saves) {
    PictureRecord record = picture(save.path, 0x1234 + ids.size(), 90, 160, png);
    record.prompt = save.prompt;
    ids.push_back(testing::save_picture(*save.library, record, png));
  }
  EXPECT_EQ(first->search_note(), "");
  const struct {
    const char* text;
    std::vector<int64_t> found;
  } cases[] = {
      {"窗台", {ids[0]}}, {"窗台上的", {ids[0]}}, {"%", {ids[1]}},          {"_背", {ids[1]}},
      {"0%", {ids[1]}},   {"灯塔", {ids[2]}},     {"的", {ids[0], ids[2]}}, {"%%", {}},
      {"狮子", {}}};
  for (const auto& c : cases) EXPECT_EQ(first->prompt_matches(c.text), c.found) << c.text;
  EXPECT_EQ(first->find("的").size(), 2u);

  const std::vector<CatalogRow> catalog = first->catalog();
  ASSERT_EQ(catalog.size(), 3u);
  EXPECT_EQ(catalog[2].path, "1.png");
  EXPECT_TRUE(catalog[2].own);
  EXPECT_FALSE(catalog[0].own);
  EXPECT_EQ(catalog[0].computer, host_name());
  EXPECT_EQ(catalog[0].folder, fs::absolute(dir_ / "b").lexically_normal().string());
}

}  // namespace
}  // namespace marlowen
