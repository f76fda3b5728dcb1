// Export of a small library as a data set, in each layout: a picture whose file is gone,
// a name taken twice, a cancel half-way, provenance stripped, a row that leads out of its
// folder, and metadata.jsonl read back by Python; and `marlowen-library export`.
#include "library/export.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/fs.h"
#include "library/library_fixture.h"
#include "library/png_text.h"
#include "support/test_pictures.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

// The library's pictures, newest first as select lists them: two of one name in two
// round folders, one whose file is gone, one that carries its provenance.
struct Sample {
  // Relative to the output folder. SetUp stores this text in the row and joins it to `out_` for
  // the file, so the part before the slash becomes a round folder.
  const char* path;
  const char* prompt;
  // The stamps fall by one second down the list, so the table's order is also the newest-first
  // order the exports are checked against.
  const char* saved_at;
};
// The tests reach into this table by index: SAMPLES[0] is the newer a.png and keeps its name,
// SAMPLES[2] is the older one and becomes a-2.png. Its prompt holds quotes and a line break to
// test escaping. Reordering rows or stamps breaks those expectations.
constexpr Sample SAMPLES[] = {
    {"r2/a.png", "第二轮的猫", "2026-12-15T10:00:04+08:00"},
    {"r2/gone.png", "已删除的图", "2026-12-15T10:00:03+08:00"},
    {"r1/a.png", "第一轮的猫 \"引号\"\n第二行", "2026-12-15T10:00:02+08:00"},
    {"r1/b.png", "带来源信息的狗", "2026-12-15T10:00:01+08:00"},
};

// The lines a command prints, and its exit status.
struct CommandResult {
  // Stays -1 when the command could not be started, and is -1 again when it ended by a signal, so
  // neither case can pass for an exit status.
  int status = -1;
  std::string output;
};

// Hands the command to the shell as it stands, so arguments with spaces or shell characters need
// their own quoting. Standard error is merged into the output, which lets tests look for messages
// without knowing their stream.
CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  // fread gives 0 at the end of the output or on an error, which ends the loop. The buffer has no
  // terminator, hence the append with an explicit length.
  for (size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.output.append(buffer, n);
  }
  // pclose waits for the command and returns a wait status, not the exit code, so the code has to
  // be unpacked with WEXITSTATUS once WIFEXITED confirms a normal exit.
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Fields other than these two keep their defaults; tests that need more, such as `include_broken`
// or `neutral_names`, set them on the returned value.
ExportOptions in_layout(ExportLayout layout, bool strip_provenance = false) {
  ExportOptions options;
  options.layout = layout;
  options.strip_provenance = strip_provenance;
  return options;
}

class ExportTest : public testing::ScratchFolderTest {
 protected:
  // Builds the sample library in `out_`: writes each file, adds all the rows in one call, then
  // deletes one file. The base class goes first because the paths here are derived from `dir_`.
  void SetUp() override {
    ScratchFolderTest::SetUp();
    out_ = dir_ / "out";
    dest_ = dir_ / "dest";
    library_ = PictureLibrary::open(out_);
    std::vector<StoredPicture> rows;
    // Counts up from 0x1234, so the four pictures are made from different values and their rows
    // carry different fingerprints.
    uint64_t bits = 0x1234;
    for (const Sample& sample : SAMPLES) {
      std::string png = testing::make_png(90, 160, bits++);
      // Just this picture gets provenance text, which leaves the others to show what stripping
      // does to a file that has none.
      if (std::string(sample.path) == "r1/b.png") {
        png = with_png_text(png, provenance_text(sample.prompt, "http://127.0.0.1/chat", 0));
      }
      fs::create_directories((out_ / sample.path).parent_path());
      write_file_atomically(out_ / sample.path, png);
      PictureRecord record;
      record.path = sample.path;
      record.fingerprint = Fingerprint(bits);
      record.width = 90;
      record.height = 160;
      record.png_bytes = static_cast<int64_t>(png.size());
      record.prompt = sample.prompt;
      record.source_url = std::string("http://127.0.0.1/p/") + sample.path;
      rows.push_back({0, record, sample.saved_at});
    }
    library_->add_existing(rows);
    // Removed after the rows are added, so the row outlives its file; this is what the exports
    // have to report as missing.
    fs::remove(out_ / "r2/gone.png");
  }

  // Selects with an empty filter, turns the rows into pictures and exports them to `dest_`.
  // `cancel_` is passed along, so a progress callback can stop the export by setting it.
  ExportReport export_all(const ExportOptions& options, const ExportProgress& progress = {}) {
    return export_pictures(export_pictures_of(*library_, library_->select({})), dest_, options,
                           progress, cancel_);
  }

  // The names in `dest_`, sorted.
  std::vector<std::string> dest_files() const {
    // Directory iteration has no fixed order, hence the sort. The iterator throws when `dest_`
    // does not exist, so a test that expects an empty list also shows that the folder was created.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dest_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path out_;
  fs::path dest_;
  std::unique_ptr<PictureLibrary> library_;
  // Shared by the export and the test's progress callback. Each test gets a new fixture, but a
  // test that exports several times after a cancel must reset it itself.
  std::atomic<bool> cancel_{false};
};

TEST_F(ExportTest, EachLayoutCopiesEveryPictureUnderAFreeNameAndListsTheMissing) {
  const struct {
    ExportLayout layout;
    std::vector<std::string> files;
  } cases[] = {
      {ExportLayout::kFiles, {"a-2.png", "a.png", "b.png"}},
      {ExportLayout::kCaptions, {"a-2.png", "a-2.txt", "a.png", "a.txt", "b.png", "b.txt"}},
      {ExportLayout::kJsonl, {"a-2.png", "a.png", "b.png", "metadata.jsonl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(EXPORT_LAYOUT_NAMES[static_cast<int>(c.layout)]);
    // Without a fresh folder the second layout would find a.png and a-2.png taken and give out
    // higher numbers.
    fs::remove_all(dest_);
    const ExportReport report = export_all(in_layout(c.layout));
    // `written` follows the export order, newest first, while dest_files() sorts by bytes. That
    // puts a-2.png before a.png there, since '-' comes before '.'.
    EXPECT_EQ(report.written, (std::vector<std::string>{"a.png", "a-2.png", "b.png"}));
    EXPECT_EQ(report.missing, std::vector<std::string>{(out_ / "r2/gone.png").string()});
    EXPECT_FALSE(report.cancelled);
    EXPECT_EQ(dest_files(), c.files);
    // Byte for byte, the newest picture keeping the name.
    EXPECT_EQ(read_file(dest_ / "a.png"), read_file(out_ / "r2/a.png"));
    EXPECT_EQ(read_file(dest_ / "a-2.png"), read_file(out_ / "r1/a.png"));
    EXPECT_EQ(read_file(dest_ / "b.png"), read_file(out_ / "r1/b.png"));
    if (c.layout == ExportLayout::kCaptions) {
      // The caption is the bare prompt, with no newline added; for SAMPLES[2] the quotes and the
      // line break inside must come through unchanged.
      EXPECT_EQ(read_file(dest_ / "a.txt"), SAMPLES[0].prompt);
      EXPECT_EQ(read_file(dest_ / "a-2.txt"), SAMPLES[2].prompt);
    }
  }
}

TEST_F(ExportTest, ASecondExportIntoTheSameFolderReplacesNothing) {
  fs::create_directories(dest_);
  write_file_atomically(dest_ / "a.txt", "the user's own notes");
  // This layout writes no .txt files, so the user's a.txt does not keep a.png from being used
  // here. The caption export that follows needs both names of a pair to be free.
  export_all(in_layout(ExportLayout::kJsonl));
  const ExportReport again = export_all(in_layout(ExportLayout::kCaptions));
  // a.png and a-2.png are taken, and so is a.txt: "a" may take neither name.
  EXPECT_EQ(again.written, (std::vector<std::string>{"a-3.png", "a-4.png", "b-2.png"}));
  EXPECT_EQ(read_file(dest_ / "a.txt"), "the user's own notes");
  EXPECT_EQ(read_file(dest_ / "a-3.txt"), SAMPLES[0].prompt);
  export_all(in_layout(ExportLayout::kJsonl));
  std::ifstream metadata(dest_ / EXPORT_METADATA_FILE);
  size_t lines = 0;
  // Counting lines works only while each record stays on one line, so the line break in
  // SAMPLES[2].prompt has to be escaped. The caption export between the two adds no lines: 3 + 0 +
  // 3 = 6.
  for (std::string line; std::getline(metadata, line);) ++lines;
  EXPECT_EQ(lines, 6u);  // the first export's three lines are kept
}

TEST_F(ExportTest, MetadataLoadsLineByLineInPythonAndNamesFilesThatExist) {
  export_all(in_layout(ExportLayout::kJsonl));
  // A failed assert makes Python exit with a nonzero status and print the offending row, which
  // run() captures. Comparing the key sets for equality catches an extra field as well as a lost
  // one.
  const std::string script =
      "import json, os, sys\n"
      "d = sys.argv[1]\n"
      "rows = [json.loads(l) for l in open(os.path.join(d, 'metadata.jsonl'), encoding='utf-8')]\n"
      "assert len(rows) == 3, rows\n"
      "for r in rows:\n"
      "    assert os.path.isfile(os.path.join(d, r['file_name'])), r\n"
      "    assert set(r) == {'file_name', 'prompt', 'width', 'height', 'saved_at', "
      "'source_url'}, r\n"
      "    assert (r['width'], r['height']) == (90, 160), r\n"
      "print(rows[1]['file_name'], rows[1]['prompt'], rows[1]['source_url'])\n";
  write_file_atomically(dir_ / "check.py", script);
  const CommandResult result =
      run("python3 " + (dir_ / "check.py").string() + " " + dest_.string());
  EXPECT_EQ(result.status, 0) << result.output;
  // rows[1] is the second picture written, as the metadata keeps the export order. The expected
  // text has the prompt's real line break again, so the escaping is checked in both directions. A
  // stray warning on standard error would also fail this comparison.
  EXPECT_EQ(result.output,
            std::string("a-2.png ") + SAMPLES[2].prompt + " http://127.0.0.1/p/r1/a.png\n");
}

TEST_F(ExportTest, ACancelHalfWayLeavesWholeFilesAndTheirMetadataOnly) {
  for (const ExportLayout layout :
       {ExportLayout::kFiles, ExportLayout::kCaptions, ExportLayout::kJsonl}) {
    SCOPED_TRACE(EXPORT_LAYOUT_NAMES[static_cast<int>(layout)]);
    fs::remove_all(dest_);
    // The previous pass left the flag set.
    cancel_ = false;
    const ExportReport report = export_all(in_layout(layout), [&](size_t done, size_t total) {
      // The total counts the selected pictures, the missing one included, so it is 4 although at
      // most three files can be written.
      EXPECT_EQ(total, 4u);
      // Progress reaches 1 with r2/a.png and 2 with r2/gone.png. Setting the flag here must stop
      // the export before r1/a.png, which leaves one written file.
      if (done == 2) cancel_ = true;  // after the missing picture
    });
    EXPECT_TRUE(report.cancelled);
    EXPECT_EQ(report.written, std::vector<std::string>{"a.png"});
    std::vector<std::string> expected = {"a.png"};
    if (layout == ExportLayout::kCaptions) expected.push_back("a.txt");
    if (layout == ExportLayout::kJsonl) expected.push_back("metadata.jsonl");
    EXPECT_EQ(dest_files(), expected);  // no temporary file left
    EXPECT_EQ(read_file(dest_ / "a.png"), read_file(out_ / "r2/a.png"));
  }
}

TEST_F(ExportTest, StrippedCopiesLoseTheirProvenanceAndKeepTheirPixels) {
  const std::string original = read_file(out_ / "r1/b.png");
  // Guards the test itself: if the source carried no text, finding none in the copy would prove
  // nothing.
  ASSERT_FALSE(read_png_text(original).empty());
  export_all(in_layout(ExportLayout::kFiles, true));
  const std::string stripped = read_file(dest_ / "b.png");
  EXPECT_TRUE(read_png_text(stripped).empty());
  // Ties the export to the same bytes without_png_text gives, so nothing but the text may differ
  // from the source.
  EXPECT_EQ(stripped, without_png_text(original));
  EXPECT_LT(stripped.size(), original.size());
  // A picture without chunks to strip is copied as it was.
  EXPECT_EQ(read_file(dest_ / "a.png"), read_file(out_ / "r2/a.png"));
}

TEST_F(ExportTest, ARowLeadingOutOfItsFolderIsMissingAndNothingIsReadThroughIt) {
  // The file really exists, so the rows below cannot be reported missing merely because there is
  // nothing to open.
  write_file_atomically(dir_ / "secret.png", testing::make_png(90, 160, 7));
  PictureRecord outside;
  outside.path = "../secret.png";
  outside.width = 90;
  outside.height = 160;
  PictureRecord absolute = outside;
  // Joining an absolute path to a folder with `/` drops the folder, so this row would reach the
  // file without any "..".
  absolute.path = (dir_ / "secret.png").string();
  library_->add_existing(
      {{0, outside, "2026-12-16T00:00:00+08:00"}, {0, absolute, "2026-12-16T00:00:01+08:00"}});
  const ExportReport report = export_all(in_layout(ExportLayout::kFiles));
  // The two crafted rows and r2/gone.png make three; the three ordinary pictures are still
  // exported.
  EXPECT_EQ(report.missing.size(), 3u);
  EXPECT_EQ(report.written.size(), 3u);
  EXPECT_FALSE(fs::exists(dest_ / "secret.png"));
}

// A file cut short (as by a full disk) or of another kind is listed as broken and not
// copied, unless asked for; a missing one stays missing.
TEST_F(ExportTest, ABrokenFileIsListedAndCopiedOnlyWhenAskedFor) {
  const std::string whole = read_file(out_ / "r1/a.png");
  // The first 200 bytes still hold the 8-byte PNG signature and the 25-byte IHDR chunk, so a check
  // of the file's start alone would take this for a whole picture.
  write_file_atomically(out_ / "r1/a.png", whole.substr(0, 200));
  write_file_atomically(out_ / "r1/b.png", "GIF89a, not a PNG at all");
  for (const bool include_broken : {false, true}) {
    SCOPED_TRACE(include_broken ? "broken files asked for" : "broken files left out");
    fs::remove_all(dest_);
    ExportOptions options = in_layout(ExportLayout::kFiles);
    options.include_broken = include_broken;
    const ExportReport report = export_all(options);
    EXPECT_EQ(report.missing, std::vector<std::string>{(out_ / "r2/gone.png").string()});
    if (include_broken) {
      // Once asked for, broken files count as ordinary ones: they are no longer listed, and the
      // cut file arrives with its 200 bytes as they are.
      EXPECT_TRUE(report.broken.empty());
      EXPECT_EQ(dest_files(), (std::vector<std::string>{"a-2.png", "a.png", "b.png"}));
      EXPECT_EQ(read_file(dest_ / "a-2.png"), whole.substr(0, 200));
    } else {
      EXPECT_EQ(report.broken, (std::vector<std::string>{(out_ / "r1/a.png").string(),
                                                         (out_ / "r1/b.png").string()}));
      EXPECT_EQ(dest_files(), std::vector<std::string>{"a.png"});
    }
  }
}

// Stripping takes the provenance out of the metadata too, leaving what a data set needs;
// neutral names replace the capture's stamp with the running number.
TEST_F(ExportTest, StrippedMetadataHoldsOnlyNamePromptAndSizeAndNamesMayBeNeutral) {
  ExportOptions options = in_layout(ExportLayout::kJsonl, true);
  // Asks for the computer together with stripping. The keys checked below have no computer, so
  // stripping must win over this option.
  options.with_computer = true;
  options.neutral_names = true;
  const ExportReport report = export_all(options);
  // Numbers go to written pictures, so the missing one, second in the selection, leaves no gap.
  EXPECT_EQ(report.written, (std::vector<std::string>{"000001.png", "000002.png", "000003.png"}));
  std::istringstream lines(read_file(dest_ / EXPORT_METADATA_FILE));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const boost::json::object object = boost::json::parse(line).as_object();
    std::vector<std::string> keys;
    for (const auto& item : object) keys.emplace_back(item.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"file_name", "height", "prompt", "width"})) << line;
  }
  // With an empty metadata file the loop above would check nothing and pass; the count rules that
  // out.
  EXPECT_EQ(count, 3);
}

// Another computer's row of a shared library names that computer's file: one crafted to
// name a private file of this computer is reported as elsewhere and never read or copied.
TEST_F(ExportTest, AnotherComputersRowNeverExportsALocalFile) {
  // Placed exactly where the foreign row's folder and path lead, so a local lookup would succeed;
  // the export has to go by `own` instead.
  write_file_atomically(out_ / "secret.png", testing::make_png(90, 160, 7));
  CatalogRow foreign;
  foreign.id = 999;
  foreign.path = "secret.png";
  foreign.folder = out_.string();
  foreign.computer = "other-host";
  foreign.own = false;
  const ExportReport report = export_pictures(export_pictures_of(*library_, {foreign}), dest_,
                                              in_layout(ExportLayout::kFiles), {}, cancel_);
  EXPECT_TRUE(report.written.empty());
  EXPECT_EQ(report.missing,
            std::vector<std::string>{(out_ / "secret.png").string() + "（在 other-host 上）"});
  // The destination is created even though nothing is written to it, or dest_files() would throw.
  EXPECT_EQ(dest_files(), std::vector<std::string>{});
}

class ExportCommandTest : public ExportTest {
 protected:
  // Runs the tool as a separate process while the fixture still has the same library open.
  CommandResult tool(const std::string& args) {
    return run(std::string(LIBRARY_TOOL) + " " + args);
  }
};

TEST_F(ExportCommandTest, ExportsWhatTheFiltersChooseAndExitsWithOneForMissingFiles) {
  CommandResult result = tool("export --layout jsonl " + out_.string() + " " + dest_.string());
  // Status 1 reports the missing file, yet the other pictures and the metadata are still exported.
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("文件缺失，未导出：" + (out_ / "r2/gone.png").string()),
            std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find((dest_ / "a-2.png").string() + "\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dest_ / EXPORT_METADATA_FILE));

  fs::remove_all(dest_);
  // Only r1/b.png has 狗 in its prompt, and 90 × 160 is exactly 9:16. The same day at both ends
  // covers that whole day. The missing picture is filtered out, so the status is 0 this time.
  result = tool(
      "export --prompt 狗 --since 2026-12-15 --until 2026-12-15 --shape 9:16 "
      "--strip-provenance " +
      out_.string() + " " + dest_.string());
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(dest_files(), std::vector<std::string>{"b.png"});
  EXPECT_TRUE(read_png_text(read_file(dest_ / "b.png")).empty());

  fs::remove_all(dest_);
  result = tool("export --shape 4:3 " + out_.string() + " " + dest_.string());
  // A filter that chooses nothing is a success with an empty folder, not an error.
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(dest_files(), std::vector<std::string>{});
}

TEST_F(ExportCommandTest, RefusesBadArgumentsAndADestinationInsideTheFolder) {
  const std::string folders = " " + out_.string() + " " + dest_.string();
  const struct {
    std::string args;
    const char* says;
  } cases[] = {
      {"export --shape 16:9" + folders, "--shape"},
      {"export --since 2026-13-01" + folders, "YYYY-MM-DD"},
      {"export --layout tar" + folders, "--layout"},
      {"export --prompt" + folders, ""},
      {"export " + out_.string(), "用法"},
      {"export --bogus x" + folders, "未知选项"},
      {"export " + out_.string() + " " + (out_ / "export").string(), "不能在输出文件夹之内"},
  };
  for (const auto& c : cases) {
    const CommandResult result = tool(c.args);
    EXPECT_EQ(result.status, 2) << c.args << "\n" << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << c.args << "\n" << result.output;
  }
  // Refusal has to come before any folder is created; one left behind by any of the cases would
  // show here.
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_FALSE(fs::exists(out_ / "export"));
}

}  // namespace
}  // namespace marlowen
