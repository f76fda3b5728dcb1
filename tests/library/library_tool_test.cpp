// The marlowen-library command on small folders made on the spot.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>

#include "capture/picture.h"
#include "common/fs.h"
#include "common/timestamps.h"
#include "library/library.h"
#include "library/library_fixture.h"
#include "library/png_text.h"
#include "support/postgres_server.h"
#include "support/test_pictures.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

// Status stays -1 both when the command could not be started and when it did not exit by itself.
// An exit code lies between 0 and 255, so a test that expects 0, 1, 2 or 3 fails in either case
// and cannot take a tool that never ran for one that succeeded.
struct ToolResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// The arguments are pasted as they are into a command line that a shell parses, so quoting is the
// caller's job: a value with spaces in it, such as a connection string, has to come with its own
// quotes. The `2>&1` at the end joins error messages to the normal output, so a test can look for
// either in one string.
ToolResult run_tool(const std::string& args) {
  ToolResult result;
  FILE* pipe = ::popen((std::string(LIBRARY_TOOL) + " " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  // Reads to the end of the output before waiting for the tool. In the other order, a tool that
  // prints more than the pipe holds would block on its write.
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // What pclose returns is a wait status, not an exit code, so it has to be unpacked before it can
  // be compared with the 0 to 3 the tests expect.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gives each test three pictures over two days and no rows for them, the state of a folder filled
// without a library. The file names matter: the index test expects the tab and round written in
// them, such as `r1_p2`, back in the rows.
class LibraryToolTest : public testing::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    fs::create_directories(dir_ / "2026-12-14/r1");
    fs::create_directories(dir_ / "2026-12-15/r2");
    put("2026-12-14/r1/20261214_101010_r1_p1_01.png", 0x1111222233334444);
    put("2026-12-14/r1/20261214_101012_r1_p2_02.png", 0x5555666677778888);
    put("2026-12-15/r2/20261215_090000_r2_p1_01.png", 0x99990000aaaabbbb);
  }
  // Writes the file only and records nothing. Called again with a path that exists it replaces the
  // picture, which is how a test makes a file differ from its row.
  void put(const std::string& path, uint64_t bits) {
    write_file_atomically(dir_ / path, testing::make_png(90, 160, bits));
  }
};

TEST_F(LibraryToolTest, IndexRecordsAFolderMadeWithoutALibraryAndResumes) {
  // The name ends in .png but the content does not decode. Index has to name the file and count it
  // as unreadable, yet still record the other three and exit with 0.
  std::ofstream(dir_ / "2026-12-15/r2/broken.png") << "not a picture";
  ToolResult first = run_tool("index " + dir_.string());
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(contains(first.output, "新记入 3 张，已在图库中 0 张，无法读取 1 张"))
      << first.output;
  EXPECT_TRUE(contains(first.output, "broken.png")) << first.output;

  // The second run meets the three recorded pictures and one new one, and the unreadable file is
  // gone. It must report 1 new and 3 known, which makes the 4 rows counted below; a run that
  // started over would report 4 new.
  fs::remove(dir_ / "2026-12-15/r2/broken.png");
  put("2026-12-15/r2/20261215_090005_r2_p3_02.png", 0x0123012301230123);
  ToolResult second = run_tool("index " + dir_.string());
  EXPECT_TRUE(contains(second.output, "新记入 1 张，已在图库中 3 张")) << second.output;

  auto library = PictureLibrary::open_existing(dir_);
  const std::vector<LibraryEntry> entries = library->load_entries();
  ASSERT_EQ(entries.size(), 4u);
  const std::string path = "2026-12-14/r1/20261214_101012_r1_p2_02.png";
  // An entry holds only an id and a fingerprint, so the path has to be fetched from the full
  // record of each id.
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const LibraryEntry& e) {
    return library->record(e.id)->path == path;
  });
  ASSERT_NE(entry, entries.end());
  // The expected value is computed from the file on disk, not from the bits that drew the picture,
  // so the row is compared with what is really there.
  EXPECT_EQ(entry->fingerprint, image_dhash_from_bytes(read_file(dir_ / path)));
  const auto record = library->record(entry->id);
  EXPECT_EQ(record->width, 90);
  EXPECT_EQ(record->tab, "p2");
  EXPECT_EQ(record->round, 1);
  // The stored thumbnail confirms copies of the picture, as a capture's would.
  EXPECT_TRUE(Thumbnail::from_bytes(record->confirmation)
                  .same_picture(analyse_picture(read_file(dir_ / path)).thumbnail));
  EXPECT_TRUE(library->check().ok());

  const ToolResult stats = run_tool("stats " + dir_.string());
  EXPECT_EQ(stats.status, 0);
  // Sizes as people read them, not byte counts.
  EXPECT_TRUE(std::regex_search(stats.output, std::regex("图片：4 张，\\d+\\.\\d KB\n")))
      << stats.output;
  EXPECT_FALSE(contains(stats.output, "字节")) << stats.output;
}

TEST_F(LibraryToolTest, FindPrintsMatchingPicturesNewestFirst) {
  {
    // The inner block closes the library before the tool runs on the same folder.
    auto library = PictureLibrary::open(dir_);
    const struct {
      const char* path;
      const char* prompt;
    } saves[] = {{"a.png", "雪山下的湖"}, {"b.png", "城市夜景"}, {"c.png", "湖边的小屋"}};
    // The order of these saves decides the expected output: a.png and c.png both have 湖 in their
    // prompts, and c.png was saved later, so it is printed first. b.png does not match.
    for (const auto& save : saves) {
      // All three files hold the same picture and no fingerprint is set, as the search goes by the
      // prompt alone.
      const std::string png = testing::make_png(90, 160, 7);
      PictureRecord record;
      record.path = save.path;
      record.prompt = save.prompt;
      record.png_bytes = static_cast<int64_t>(png.size());
      testing::save_picture(*library, record, png);
    }
  }
  const ToolResult found = run_tool("find 湖 " + dir_.string());
  EXPECT_EQ(found.status, 0);
  // Compares the whole output, not a part of it. As error messages land in the same string, this
  // also shows that nothing but the two paths was printed.
  EXPECT_EQ(found.output, (dir_ / "c.png").string() + "\n" + (dir_ / "a.png").string() + "\n");
  EXPECT_EQ(run_tool("find 沙漠 " + dir_.string()).output, "");
}

TEST_F(LibraryToolTest, CheckReportsDeletedAndChangedFilesAndPrunesTheDeleted) {
  ASSERT_EQ(run_tool("index " + dir_.string()).status, 0);
  EXPECT_EQ(run_tool("check " + dir_.string()).status, 0);
  fs::remove(dir_ / "2026-12-14/r1/20261214_101010_r1_p1_01.png");
  put("2026-12-15/r2/20261215_090000_r2_p1_01.png", 0x1);  // same size, other bytes
  write_file_atomically(dir_ / "2026-12-15/r2/20261215_090000_r2_p1_01.png",
                        testing::make_png(90, 161, 1));

  const ToolResult found = run_tool("check " + dir_.string());
  // Exit code 1 means that the check ran and found differences, as opposed to 3, which the tool
  // gives when it cannot use the library.
  EXPECT_EQ(found.status, 1);
  EXPECT_TRUE(contains(
      found.output, "文件缺失：" + (dir_ / "2026-12-14/r1/20261214_101010_r1_p1_01.png").string()))
      << found.output;
  EXPECT_TRUE(
      contains(found.output,
               "文件已改动：" + (dir_ / "2026-12-15/r2/20261215_090000_r2_p1_01.png").string()))
      << found.output;

  const ToolResult pruned = run_tool("check --prune " + dir_.string());
  EXPECT_TRUE(contains(pruned.output, "已删除 1 条")) << pruned.output;
  const ToolResult after = run_tool("check " + dir_.string());
  EXPECT_EQ(after.status, 1);  // the changed file stays reported
  EXPECT_FALSE(contains(after.output, "文件缺失")) << after.output;
}

// forget --missing lets the pictures whose files the user removed be saved again: their
// rows go, the others stay.
TEST_F(LibraryToolTest, ForgetMissingForgetsOnlyTheRowsWhoseFileIsGone) {
  ASSERT_EQ(run_tool("index " + dir_.string()).status, 0);
  fs::remove(dir_ / "2026-12-14/r1/20261214_101010_r1_p1_01.png");
  const ToolResult forgot = run_tool("forget --missing " + dir_.string());
  EXPECT_EQ(forgot.status, 0);
  EXPECT_TRUE(contains(forgot.output, "已删除 1 条文件缺失的记录")) << forgot.output;
  const ToolResult after = run_tool("check " + dir_.string());
  EXPECT_EQ(after.status, 0) << after.output;
}

// Rows that lead out of the folder and links in it that do: index neither records nor
// reads a link, check lists the rows apart and never looks at their files, --prune and
// forget take them out, and nothing outside changes.
TEST_F(LibraryToolTest, RowsAndLinksLeadingOutOfTheFolderAreNeverFollowed) {
  // The folder lies beside the scratch folder, not in it, because the rows must lead out through
  // `..`. The scratch folder's name is part of its own, which keeps it apart from those of other
  // tests, and the test removes it itself at the end.
  const fs::path victims = dir_.parent_path() / (dir_.filename().string() + "-victims");
  fs::create_directories(victims);
  const std::string victim_png = testing::make_png(90, 160, 0x0123456789abcdef);
  write_file_atomically(victims / "v.png", victim_png);
  fs::create_symlink(victims / "v.png", dir_ / "2026-12-14/r1/linked.png");
  ASSERT_EQ(run_tool("index " + dir_.string()).status, 0);
  // Both commands must take out the same kind of row. Each round adds the row anew, and the count
  // of 3 at the start of the second round shows that the first command removed that row and no
  // other.
  for (const std::string command : {"check --prune", "forget --missing"}) {
    SCOPED_TRACE(command);
    {
      auto library = PictureLibrary::open_existing(dir_);
      EXPECT_EQ(library->all_paths().size(), 3u);  // the link is no picture of the folder
      // add_existing stores a row without writing a file, so it can plant a path that a normal
      // picture write would refuse.
      StoredPicture row;
      row.record.path = "../" + victims.filename().string() + "/v.png";
      row.record.fingerprint = Fingerprint(1);
      row.saved_at = iso8601_local_time(1000);
      library->add_existing({row});
    }
    const ToolResult found = run_tool("check " + dir_.string());
    EXPECT_EQ(found.status, 1);
    EXPECT_TRUE(contains(found.output, "指向输出文件夹之外的记录（已忽略）：../")) << found.output;
    EXPECT_FALSE(contains(found.output, "文件已改动")) << found.output;
    const ToolResult pruned = run_tool(command + " " + dir_.string());
    EXPECT_TRUE(contains(pruned.output, "已删除 1 条指向输出文件夹之外的记录")) << pruned.output;
    EXPECT_EQ(run_tool("check " + dir_.string()).status, 0);
  }
  EXPECT_EQ(read_file(victims / "v.png"), victim_png);
  fs::remove_all(victims);
}

TEST_F(LibraryToolTest, ExplainsMissingAndForeignLibrariesAndBadArguments) {
  const struct {
    const char* name;
    std::string args;
    int status;
    const char* message;
  } cases[] = {
      {"no library", "stats " + dir_.string(), 3, "找不到图库文件"},
      {"no folder", "index " + (dir_ / "nowhere").string(), 3, "找不到文件夹"},
      {"foreign file", "check " + (dir_ / "foreign").string(), 3, "不是 Marlowen 图库文件"},
      {"unknown command", "sort " + dir_.string(), 2, "用法："},
      {"index without folder", "index", 2, "用法："},
      {"forget without --missing", "forget " + dir_.string(), 2, "用法："},
      {"help", "--help", 0, "退出状态：0 完成；1 check 发现问题；2 参数错误"},
      {"version", "--version", 0, "marlowen-library "},
  };
  // The table above holds only the path of this folder, so it is enough that it exists before the
  // loop runs the commands.
  fs::create_directories(dir_ / "foreign");
  std::ofstream(dir_ / "foreign" / LIBRARY_FILE_NAME) << "a text file";
  for (const auto& c : cases) {
    const ToolResult result = run_tool(c.args);
    EXPECT_EQ(result.status, c.status) << c.name << ": " << result.output;
    EXPECT_TRUE(contains(result.output, c.message)) << c.name << ": " << result.output;
  }
}

// --help after a command, wherever it stands, helps with that command alone.
TEST_F(LibraryToolTest, HelpAfterACommandExplainsThatCommand) {
  // Each case names a text that the command's own help must show and one that belongs elsewhere
  // and must be absent. A null pointer skips the second test.
  const struct {
    std::string args;
    const char* shown;
    const char* left_out;
  } cases[] = {
      {"export --help", "复制时去除图片中的来源信息", "把 DIR 下已有的 PNG 图片记入图库"},
      {"export --prompt 猫 --help " + dir_.string(), "复制时去除图片中的来源信息",
       "最近的采集计划"},
      {"stats --help", "图片数和大小，按日期和按提示词分列", "复制时去除图片中的来源信息"},
      {"--library host=/x export --help", "复制时去除图片中的来源信息", nullptr},
  };
  for (const auto& c : cases) {
    const ToolResult result = run_tool(c.args);
    EXPECT_EQ(result.status, 0) << c.args << ": " << result.output;
    EXPECT_TRUE(contains(result.output, c.shown)) << c.args << ": " << result.output;
    if (c.left_out != nullptr) {
      EXPECT_FALSE(contains(result.output, c.left_out)) << c.args << ": " << result.output;
    }
    // The request for help wins over the parsing of the other options, so no complaint about an
    // option without a value may appear beside it.
    EXPECT_FALSE(contains(result.output, "缺少取值")) << c.args << ": " << result.output;
  }
}

// While a program saves into the folder, the commands that change its library refuse and
// change nothing; the ones that only read go on.
TEST_F(LibraryToolTest, CommandsThatChangeTheLibraryWaitForTheRunToEnd) {
  ASSERT_EQ(run_tool("index " + dir_.string()).status, 0);
  // The deleted file gives prune and forget something to do, and the new file does the same for
  // index. Without them a command that wrongly went ahead would change nothing and the row count
  // below could not tell.
  fs::remove(dir_ / "2026-12-14/r1/20261214_101010_r1_p1_01.png");
  put("2026-12-15/r2/20261215_090005_r2_p3_02.png", 0x0123012301230123);
  auto running = PictureLibrary::open(dir_);
  for (const std::string command : {"index", "check --prune", "forget --missing"}) {
    const ToolResult result = run_tool(command + " " + dir_.string());
    EXPECT_EQ(result.status, 3) << command << ": " << result.output;
    EXPECT_TRUE(contains(result.output, LIBRARY_IN_USE_TEXT)) << command << ": " << result.output;
  }
  // Still the 3 rows of the first index: an index that ran would have made 4, a prune or forget 2.
  EXPECT_EQ(running->all_paths().size(), 3u);
  // Check only reads, so it runs beside the open library, and its 1 comes from the differences
  // made above, not from a refusal.
  EXPECT_EQ(run_tool("check " + dir_.string()).status, 1);
  EXPECT_EQ(run_tool("stats " + dir_.string()).status, 0);
  running.reset();
  EXPECT_EQ(run_tool("forget --missing " + dir_.string()).status, 0);
}

// A picture this program saved carries its prompt, source and time: a library rebuilt by
// index keeps them.
TEST_F(LibraryToolTest, IndexKeepsTheProvenanceThePicturesCarry) {
  const std::string path = "2026-12-15/r2/20261215_090010_r2_p2_03.png";
  // This moment lies about a year before the day in the file name, so a matching saved_at can only
  // have come from the text inside the picture.
  const std::time_t created = 1'765'800'000;
  write_file_atomically(
      dir_ / path,
      with_png_text(testing::make_png(90, 160, 0x0f0f0f0f0f0f0f0f),
                    provenance_text("雪地里的狐狸", "https://chat.example/", created)));
  ASSERT_EQ(run_tool("index " + dir_.string()).status, 0);
  auto library = PictureLibrary::open_existing(dir_);
  // Three pictures from the fixture and this one make 4 rows, so a limit of 4 returns them all,
  // whatever order index took them in.
  const std::vector<StoredPicture> latest = library->latest(4);
  const auto row = std::find_if(latest.begin(), latest.end(),
                                [&](const StoredPicture& p) { return p.record.path == path; });
  ASSERT_NE(row, latest.end());
  EXPECT_EQ(row->record.prompt, "雪地里的狐狸");
  EXPECT_EQ(row->record.source_url, "https://chat.example/");
  EXPECT_EQ(row->saved_at, iso8601_local_time(created));
  // The embedded text is built from prompt, source and time only; the tab still has to come from
  // the `p2` in the file name.
  EXPECT_EQ(row->record.tab, "p2");
}

// Every command does on a shared library what it does on the folder's own file: each step
// of a folder's upkeep, from its first index to forgetting its deleted files, on either.
TEST_F(LibraryToolTest, EveryCommandWorksOnTheSharedLibraryAsOnTheFoldersFile) {
  testing::PostgresServer server;
  server.create_database("pictures");
  const struct {
    const char* name;
    std::string option;  // before the command
  } stores[] = {
      {"the folder's file", ""},
      {"a shared library", "--library \"" + server.connection_string("pictures") + "\" "},
  };
  // These are named strings because the steps below keep pointers to two of them, which must stay
  // valid through the loop.
  const std::string fox = "2026-12-15/r2/20261215_090010_r2_p2_03.png";
  const std::string gone_first = "2026-12-14/r1/20261214_101010_r1_p1_01.png";
  const std::string gone_next = "2026-12-14/r1/20261214_101012_r1_p2_02.png";
  for (const auto& store : stores) {
    SCOPED_TRACE(store.name);
    // Each store works on its own copy of the pictures, since the steps delete files and the
    // second round needs them all again.
    const fs::path folder = dir_ / (store.option.empty() ? "file" : "shared");
    for (const auto& day : {"2026-12-14/r1", "2026-12-15/r2"}) fs::create_directories(folder / day);
    for (const char* path : {"2026-12-14/r1/20261214_101010_r1_p1_01.png",
                             "2026-12-14/r1/20261214_101012_r1_p2_02.png",
                             "2026-12-15/r2/20261215_090000_r2_p1_01.png"}) {
      fs::copy_file(dir_ / path, folder / path);
    }
    write_file_atomically(
        folder / fox, with_png_text(testing::make_png(90, 160, 0x0f0f0f0f0f0f0f0f),
                                    provenance_text("雪地里的狐狸", "https://chat.example/", 0)));
    const std::string in = " " + folder.string();
    // The steps build on one another and must keep this order. Index records 4 rows, and then the
    // first file is deleted; stats still says 4 because it counts rows. The prune drops one row
    // but exits with 1, having found a difference. After the second deletion, forget drops another
    // row, which leaves 2 and a check without findings.
    const struct {
      std::string command;
      int status;
      std::string says;
      const std::string* removes_after;  // a file removed once the command has run
    } steps[] = {
        {"index" + in, 0, "新记入 4 张，已在图库中 0 张", &gone_first},
        {"stats" + in, 0, "图片：4 张", nullptr},
        {"find 狐狸" + in, 0, (folder / fox).string() + "\n", nullptr},
        {"check" + in, 1, "文件缺失：" + (folder / gone_first).string(), nullptr},
        {"check --prune" + in, 1, "已删除 1 条", &gone_next},
        {"forget --missing" + in, 0, "已删除 1 条文件缺失的记录", nullptr},
        {"check" + in, 0, "图库与文件一致", nullptr},
        {"stats" + in, 0, "图片：2 张", nullptr},
    };
    for (const auto& step : steps) {
      const ToolResult result = run_tool(store.option + step.command);
      EXPECT_EQ(result.status, step.status) << step.command << ": " << result.output;
      EXPECT_TRUE(contains(result.output, step.says)) << step.command << ": " << result.output;
      if (step.removes_after != nullptr) fs::remove(folder / *step.removes_after);
    }
  }
}

// `plan` prints each prompt of the latest plans with its count and target, for people and
// as JSON; a shared library names the computer working on a prompt.
TEST_F(LibraryToolTest, PlanShowsEachPromptsCountAndWhoWorksOnIt) {
  testing::PostgresServer server;
  server.create_database("pictures");
  const std::string url = server.connection_string("pictures");
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "a shared library" : "the folder's file");
    const fs::path folder = dir_ / (shared ? "shared" : "file");
    const std::string option = shared ? "--library \"" + url + "\" " : "";
    // An empty connection string opens the folder's own file. The library stays open while the
    // tool runs, as `plan` only reads.
    auto library = PictureLibrary::open(folder, shared ? url : "");
    EXPECT_TRUE(
        contains(run_tool(option + "plan " + folder.string()).output, "图库中还没有采集计划。"));
    const PlanRecord plan{"00000000000000aa", {"红色的猫", "蓝色的狗"}, 2};
    library->record_plan(plan);
    const std::string png = testing::make_png(90, 160, 0x4242);
    PictureRecord cat;
    cat.path = "r1/cat.png";
    cat.fingerprint = Fingerprint(0x4242);
    cat.width = 90;
    cat.height = 160;
    cat.png_bytes = static_cast<int64_t>(png.size());
    // The text must equal a prompt of the plan, as that is what makes this picture count: 1 of 2
    // for the cat, 0 of 2 for the dog.
    cat.prompt = "红色的猫";
    testing::save_picture(*library, cat, png);
    // The chooser ignores the standings and picks index 1, the second prompt, so the prompt being
    // worked on is the one without pictures.
    library->claim_prompt(
        plan.id, [](const std::vector<PromptStanding>&) { return std::optional<size_t>(1); }, 3600);

    const ToolResult text = run_tool(option + "plan " + folder.string());
    EXPECT_EQ(text.status, 0) << text.output;
    EXPECT_TRUE(contains(text.output, "计划 00000000000000aa：2 条 × 2 张，已完成 0 条"))
        << text.output;
    EXPECT_TRUE(contains(text.output, "  1/2  红色的猫  最近保存：")) << text.output;
    EXPECT_TRUE(contains(text.output, "  0/2  蓝色的狗")) << text.output;
    // Compared with `shared` rather than expected true, so the worker must be named for the shared
    // library and must be absent for the folder's file.
    EXPECT_EQ(contains(text.output, "（正在处理："), shared) << text.output;

    const ToolResult json = run_tool(option + "plan --json " + folder.string());
    EXPECT_EQ(json.status, 0) << json.output;
    EXPECT_TRUE(contains(json.output, R"({"prompt":"红色的猫","pictures":1,"target":2,)"))
        << json.output;
    // The text stops before the value of `working`, which differs between the two stores; the last
    // check looks at its start, where `["` means a list with at least one name.
    EXPECT_TRUE(contains(json.output, R"("pictures":0,"target":2,"done":false,"working":)"))
        << json.output;
    EXPECT_TRUE(contains(json.output, R"(,"last_saved":null})")) << json.output;
    EXPECT_EQ(contains(json.output, R"("working":[")"), shared) << json.output;
  }
}

}  // namespace
}  // namespace marlowen
