// Whole runs that capture pictures from the local chat page in real Chromium: what ends
// up on disk, and what faults leave behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "capture/picture.h"
#include "common/fs.h"
#include "common/timestamps.h"
#include "fixtures/chat_server.h"
#include "library/library.h"
#include "library/png_text.h"
#include "support/processes.h"
#include "worker/run/run_harness.h"
#include "worker/settings/prompt_template.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ChatServer;

// A picture of the page's rounds: see generated_picture.
json::object picture(const char* name, int seed, int width, int height, const char* format) {
  return testing::generated_picture(name, seed, width, height, format);
}

struct SavedFile {
  fs::path path;
  int64_t width, height;
  Fingerprint fingerprint;
};

// Every file under `dir`; fails the test for one that is not a whole 8-bit RGB or RGBA PNG.
std::vector<SavedFile> saved_files(const fs::path& dir) {
  std::vector<SavedFile> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = read_file(entry.path());
    EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
    EXPECT_GE(bytes.size(), 33u) << entry.path();
    if (bytes.size() < 33) continue;
    EXPECT_EQ(bytes.substr(1, 3), "PNG") << entry.path();
    EXPECT_EQ(bytes[24], 8) << "bit depth of " << entry.path();
    EXPECT_TRUE(bytes[25] == 2 || bytes[25] == 6) << "colour type of " << entry.path();
    try {
      const auto [w, h] = probe_picture(bytes);
      files.push_back({entry.path(), w, h, image_dhash_from_bytes(bytes)});
    } catch (const PictureError& e) {
      ADD_FAILURE() << entry.path() << " does not decode: " << e.what();
    }
  }
  return files;
}

bool wait_until(const std::function<bool()>& condition, Millis timeout) {
  const double deadline = monotonic_seconds() + timeout.count() / 1000.0;
  while (!condition()) {
    if (monotonic_seconds() > deadline) return false;
    std::this_thread::sleep_for(Millis(20));
  }
  return true;
}

// Only catches a run that hangs on a dead browser; how fast a death is noticed is not
// measured here.
constexpr double BROWSER_DEATH_NOTICED_WITHIN = 10.0;

// The second copy of a pair comes this much later, so pairs arrive in the listed order.
constexpr int LATER_COPY_DELAY_MS = 400;

class CaptureRunTest : public WorkerRunTest {
 protected:
  fs::path today() const { return fs::path("outputs") / today_str(); }

  // The saved total of the last status update, 0 when there was none.
  long long last_saved_total() {
    const std::vector<Totals> seen = stats();
    return seen.empty() ? 0 : seen.back().saved;
  }
};

TEST_F(CaptureRunTest, ThreeTabsSaveEveryDistinctPictureOnceAsItsLargestCopy) {
  json::array round1 = {
      picture("a", 1, 540, 960, "JPEG"),
      picture("b", 2, 1080, 1920, "PNG"),
      picture("tiny", 3, 90, 160, "JPEG"),
      picture("square", 4, 1000, 1000, "PNG"),
      picture("cut", 5, 1080, 1920, "JPEG"),
      {{"name", "text"}, {"raw_text", std::string(30000, 'x')}, {"content_type", "image/png"}}};
  round1[4].as_object()["truncate"] = 40000;
  json::object lazy_c = picture("c", 6, 720, 1280, "WEBP");
  lazy_c["content_type"] = nullptr;
  lazy_c["lazy"] = true;
  json::array round2 = {picture("a", 1, 1080, 1920, "WEBP"), lazy_c};
  json::array round3 = {picture("a", 1, 720, 1280, "JPEG"), picture("b", 2, 1080, 1920, "JPEG"),
                        picture("c", 6, 360, 640, "PNG")};
  ChatServer server(json::object{{"rounds", json::array{round1, round2, round3}}});
  params_.start_url = server.url("/chat/");
  params_.concurrency = 3;
  params_.max_rounds = 3;
  params_.wait_after_submit = 5;  // long enough to scroll to the bottom for the lazy one
  ASSERT_EQ(run(), "");

  const auto files = saved_files(today());
  ASSERT_EQ(files.size(), 3u);
  std::map<std::string, std::pair<int64_t, int64_t>> sizes;
  for (const auto& f : files) sizes[f.path.filename().string().substr(16)] = {f.width, f.height};
  std::vector<std::pair<int64_t, int64_t>> found;
  for (const auto& [name, size] : sizes) found.push_back(size);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found,
            (std::vector<std::pair<int64_t, int64_t>>{{720, 1280}, {1080, 1920}, {1080, 1920}}));

  EXPECT_EQ(count_prefix(lines_, "[SAVED "), 3u);
  EXPECT_GE(count_prefix(lines_, "[UPDATED "), 1u);  // a's larger copy
  EXPECT_EQ(last_saved_total(), 3);
}

// A page that was redesigned: its button reads "提交问题" and Enter does nothing. The
// built-in selectors submit nothing and save nothing; a page profile that adds the new
// label saves every picture; a profile with a selector the page refuses ends the run at
// its first round, naming the selector and the profile's file, as a failure that no
// restart can cure.
TEST_F(CaptureRunTest, APageProfileReachesARedesignedPage) {
  const json::array round = {picture("a", 1, 540, 960, "JPEG"), picture("b", 2, 1080, 1920, "PNG")};
  ChatServer server(json::object{{"button", "renamed"}, {"rounds", json::array{round}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 1;
  const auto run_with_profile = [&](const std::string& profile) {
    lines_.clear();
    params_.page_profile = profile.empty() ? "" : "profile.json";
    if (!profile.empty()) std::ofstream("profile.json") << profile;
    return run();
  };

  ASSERT_EQ(run_with_profile(""), "");
  EXPECT_TRUE(server.records("submit").empty());
  EXPECT_TRUE(saved_files(today()).empty());

  ASSERT_EQ(run_with_profile(R"({"submit_selectors": [{"text": "提交问题"}, {"text": "发送"}]})"),
            "");
  EXPECT_EQ(server.records("submit").size(), 1u);
  EXPECT_EQ(saved_files(today()).size(), 2u);
  EXPECT_EQ(count_prefix(lines_, "[ERROR"), 0u);

  params_.max_rounds = 0;  // the refusal ends the run, not the limit
  const std::string failure = run_with_profile(R"({"input_selectors": ["textarea[[["]})");
  EXPECT_TRUE(failure.starts_with("页面不接受选择器 textarea[[[：")) << failure;
  EXPECT_TRUE(failure.ends_with("（页面配置：" + fs::absolute("profile.json").string() + "）"))
      << failure;
  EXPECT_EQ(count_prefix(lines_, "[ERROR"), 0u);
  EXPECT_EQ(server.records("submit").size(), 1u);
}

// Pictures whose fingerprints are near, told apart by their colours: a box painted over
// 6 % of a picture, arriving after it or before it, keeps its own file; a thumbnail and
// its full copy are still one file, the full one.
TEST_F(CaptureRunTest, NearButDifferentPicturesKeepTheirFilesAndCopiesStillUpgrade) {
  auto painted = [](json::object entry) {
    entry["generate"].as_object()["paint"] = json::array{0.2, 0.3, 0.6, 0.45, 250, 30, 200};
    entry["name"] = std::string(entry["name"].as_string()) + "-painted";
    return entry;
  };
  auto later = [](json::object entry) {
    entry["delay_ms"] = LATER_COPY_DELAY_MS;
    return entry;
  };
  const json::object first = picture("first", 41, 1080, 1920, "PNG");
  const json::object second = picture("second", 42, 1080, 1920, "PNG");
  json::array pictures = {first,
                          later(painted(first)),
                          painted(second),
                          later(second),
                          picture("thumb", 43, 360, 640, "JPEG"),
                          later(picture("full", 43, 1080, 1920, "PNG"))};
  ChatServer server(json::object{{"rounds", json::array{pictures}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 1;
  params_.wait_after_submit = 3;
  ASSERT_EQ(run(), "");

  const auto files = saved_files(today());
  ASSERT_EQ(files.size(), 5u) << ::testing::PrintToString(lines_);
  for (const auto& f : files) {
    EXPECT_EQ(std::make_pair(f.width, f.height), std::make_pair(int64_t{1080}, int64_t{1920}))
        << f.path;
  }
  EXPECT_EQ(count_prefix(lines_, "[SAVED "), 5u);
  EXPECT_EQ(count_prefix(lines_, "[UPDATED "), 1u);
}

// With a cap of 2, the two thumbnails saved first are still upgraded by their full
// copies, which arrive once the round has its two new files; a third new picture that
// arrives with them is turned away. (A picture that arrives while the round's first files
// are still being converted may pass the cap: the cap is counted when a picture arrives.)
TEST_F(CaptureRunTest, TheCapLetsFullCopiesUpgradeTheThumbnails) {
  auto held = [](json::object entry) {
    entry["held"] = true;
    return entry;
  };
  json::array pictures = {
      picture("a-thumb", 71, 360, 640, "JPEG"), picture("b-thumb", 72, 360, 640, "JPEG"),
      held(picture("c", 73, 1080, 1920, "PNG")), held(picture("a-full", 71, 1080, 1920, "PNG")),
      held(picture("b-full", 72, 1080, 1920, "PNG"))};
  ChatServer server(json::object{{"rounds", json::array{pictures}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 1;
  params_.max_save_per_round = 2;
  params_.wait_after_submit = 8;  // the thumbnails' saves and the later copies' arrival
  size_t saved = 0;
  ASSERT_EQ(run([&](const std::string& line) {
              if (line.starts_with("[SAVED ") && ++saved == 2) server.release_held();
            }),
            "");

  const auto files = saved_files(today());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(std::make_pair(f.width, f.height), std::make_pair(int64_t{1080}, int64_t{1920}))
        << f.path;
  }
  EXPECT_EQ(count_prefix(lines_, "[UPDATED "), 2u);
}

// A page made of web components: its input bar lives in an open shadow root. The prompt
// is typed there and submitted by the button there, not by the Enter fallback, and the
// round's pictures are saved.
TEST_F(CaptureRunTest, AnInputBarInsideAShadowRootTakesThePromptAndTheRoundIsSaved) {
  json::array pictures = {picture("a", 81, 540, 960, "PNG"), picture("b", 82, 540, 960, "JPEG")};
  ChatServer server(json::object{{"shadow_input", true}, {"rounds", json::array{pictures}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 1;
  params_.wait_after_submit = 3;  // both pictures within the window, on a loaded machine too
  ASSERT_EQ(run(), "");

  const auto submits = server.records("submit");
  ASSERT_EQ(submits.size(), 1u) << ::testing::PrintToString(lines_);
  EXPECT_EQ(submits[0].at("prompt"), PROMPT);
  EXPECT_EQ(submits[0].at("via"), "button");
  EXPECT_EQ(saved_files(today()).size(), 2u);
  // The round's tally, written once its pictures are through (the window's own count may
  // come before a slow conversion ends).
  EXPECT_TRUE(has_line(lines_, "[INFO r1 p1] 本轮图片响应 2 个：新存 2"))
      << ::testing::PrintToString(lines_);
}

TEST_F(CaptureRunTest, KillingTheBrowserMidWindowFailsFastAndLeavesNoPartialFile) {
  json::array pictures;
  for (int i = 0; i < 6; ++i) {
    json::object p = picture(("slow" + std::to_string(i)).c_str(), 10 + i, 1080, 1920, "PNG");
    p["delay_ms"] = i < 3 ? 0 : 4000;  // some still loading when the browser dies
    pictures.push_back(p);
  }
  ChatServer server(json::object{{"rounds", json::array{pictures}}});
  params_.start_url = server.url("/chat/");
  params_.wait_after_submit = 10;
  double killed_at = 0;
  std::thread killer([&] {
    if (!server.wait_for(
            [](const auto& r) {
              return std::count_if(r.begin(), r.end(), [](const auto& e) {
                       return e.at("event").as_string() == "image";
                     }) >= 6;
            },
            Millis(30'000))) {
      return;
    }
    killed_at = monotonic_seconds();
    testing::signal_child_browsers(SIGKILL);
  });
  const std::string failure = run();
  const double failed_at = monotonic_seconds();
  killer.join();
  ASSERT_GT(killed_at, 0) << "the pictures were never requested";
  EXPECT_NE(failure, "");
  EXPECT_LT(failed_at - killed_at, BROWSER_DEATH_NOTICED_WITHIN);
  EXPECT_TRUE(
      wait_until([&] { return testing::processes_naming(fs::absolute(PROFILE_DIR).string()) == 0; },
                 Millis(3000)));
  for (const auto& f : saved_files(today())) {
    EXPECT_EQ(f.path.filename().string().rfind(TEMP_FILE_PREFIX, 0), std::string::npos) << f.path;
  }
}

// A picture whose body is still arriving when the last wait window ends is saved before
// the browser closes, not lost with it.
TEST_F(CaptureRunTest, APictureStillLoadingWhenTheRunEndsIsSavedBeforeTheBrowserCloses) {
  json::object slow = picture("slow", 51, 1080, 1920, "PNG");
  slow["delay_ms"] = 2500;
  ChatServer server(json::object{{"rounds", json::array{json::array{slow}}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 1;
  params_.wait_after_submit = 1;
  ASSERT_EQ(run(), "");
  EXPECT_EQ(saved_files(today()).size(), 1u);
  const auto saved = std::find_if(lines_.begin(), lines_.end(), [](const std::string& l) {
    return l.rfind("[SAVED r1 p1] ", 0) == 0;
  });
  const auto closed = std::find(lines_.begin(), lines_.end(), "[DONE] 浏览器关闭。");
  ASSERT_NE(saved, lines_.end());
  EXPECT_LT(saved, closed);
}

// Pictures whose bodies come after their wait window: one finishes in the tab's next
// round, one in the end-of-run drain. Each is counted, tagged and placed in the same
// round, and the totals equal the files on disk.
TEST_F(CaptureRunTest, LatePicturesCountInTheRoundWhoseFolderHoldsThem) {
  json::object late1 = picture("late1", 61, 1080, 1920, "PNG");
  late1["delay_ms"] = 2500;
  json::object late2 = picture("late2", 62, 1080, 1920, "PNG");
  late2["delay_ms"] = 2500;
  ChatServer server(json::object{
      {"rounds", json::array{json::array{picture("early", 60, 1080, 1920, "PNG"), late1},
                             json::array{late2}}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 2;
  params_.wait_after_submit = 1;
  ASSERT_EQ(run(), "");

  const auto files = saved_files(today());
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(last_saved_total(), static_cast<long long>(files.size()));
  const std::regex saved_line(R"(\[SAVED r(\d+) p1\] .*/r(\d+)/[^/]*_r(\d+)_p1_\d+\.png .*)");
  size_t checked = 0;
  for (const auto& line : lines_) {
    std::smatch m;
    if (!std::regex_match(line, m, saved_line)) continue;
    ++checked;
    EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2])) << line;
    EXPECT_EQ(std::stoi(m[1]), std::stoi(m[3])) << line;
  }
  EXPECT_EQ(checked, files.size());
}

// Fills the disk for the pictures of the first round only: writes beyond the size limit
// fail as on a full disk. Space returns once both have failed.
TEST_F(CaptureRunTest, AFullDiskLosesOnlyThePicturesWrittenWhileItIsFull) {
  json::array first = {picture("x", 21, 1080, 1920, "PNG"), picture("y", 22, 1080, 1920, "PNG")};
  json::array second = {picture("z", 23, 1080, 1920, "PNG")};
  ChatServer server(json::object{{"rounds", json::array{first, second}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 2;
  params_.wait_after_submit = 4;
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit original{};
  ::getrlimit(RLIMIT_FSIZE, &original);
  int failed_writes = 0;
  ASSERT_EQ(run([&](const std::string& line) {
              if (line.rfind("[INFO] 页签 1/1 就绪", 0) == 0) {
                rlimit full = original;
                full.rlim_cur = 64 * 1024;  // far below any saved picture
                ::setrlimit(RLIMIT_FSIZE, &full);
              } else if (line.find("保存失败") != std::string::npos && ++failed_writes == 2) {
                ::setrlimit(RLIMIT_FSIZE, &original);
              }
            }),
            "");
  ::setrlimit(RLIMIT_FSIZE, &original);
  EXPECT_EQ(failed_writes, 2);
  const auto files = saved_files(today());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].path.string().find("r002"), std::string::npos);
  EXPECT_TRUE(has_line(lines_, "[INFO r2 p1] 本轮图片响应 1 个：新存 1"))
      << ::testing::PrintToString(lines_);
}

TEST_F(CaptureRunTest, ARoundFolderDeletedMidRoundLosesOnlyItsPictures) {
  json::object late = picture("late", 31, 1080, 1920, "PNG");
  late["delay_ms"] = 1500;
  ChatServer server(
      json::object{{"rounds", json::array{json::array{late},
                                          json::array{picture("next", 32, 1080, 1920, "PNG")}}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 2;
  params_.wait_after_submit = 6;  // the late picture is handled well within its round
  ASSERT_EQ(run([&](const std::string& line) {
              if (line.rfind("[ROUND 1 p1] 已提交", 0) == 0) fs::remove_all(today() / "r001");
            }),
            "");
  const auto files = saved_files(today());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].path.string().find("r002"), std::string::npos);
  EXPECT_EQ(count_prefix(lines_, "[WARN r1 p1] "), 1u);
}

// Three runs into one output folder, as on three days of collecting. The second, with
// library_dedupe, saves nothing the first saved (a copy is skipped, a larger copy replaces
// the first run's file) but saves a new picture; the third, without it, saves again.
TEST_F(CaptureRunTest, LaterRunsKnowTheFolderLibrarysPictures) {
  const struct {
    bool dedupe;
    json::array pictures;
  } runs[] = {
      {true, {picture("a", 51, 540, 960, "JPEG"), picture("b", 52, 540, 960, "PNG")}},
      {true,
       {picture("a", 51, 540, 960, "WEBP"), picture("b", 52, 1080, 1920, "JPEG"),
        picture("c", 53, 540, 960, "PNG")}},
      {false, {picture("a", 51, 540, 960, "PNG")}},
  };
  std::vector<Lines> logs;
  for (const auto& r : runs) {
    ChatServer server(json::object{{"rounds", json::array{r.pictures}}});
    params_.start_url = server.url("/chat/");
    params_.max_rounds = 1;
    params_.wait_after_submit = 2;
    params_.library_dedupe = r.dedupe;
    lines_.clear();
    ASSERT_EQ(run(), "");
    logs.push_back(lines_);
  }

  // The paths that lines starting with `tag` name, in log order.
  auto paths_after = [](const Lines& lines, const std::string& tag, const std::string& end) {
    std::vector<std::string> paths;
    for (const std::string& line : lines) {
      if (line.starts_with(tag))
        paths.push_back(line.substr(tag.size(), line.find(end) - tag.size()));
    }
    return paths;
  };
  std::vector<std::string> first = paths_after(logs[0], "[SAVED r1 p1] ", " (");
  ASSERT_EQ(first.size(), 2u) << ::testing::PrintToString(logs[0]);
  for (std::string& path : first) path = fs::absolute(path).string();
  const auto skipped = paths_after(logs[1], "[SKIP r1 p1] 图库中已有：", "\n");
  auto upgraded = paths_after(logs[1], "[UPDATED r1 p1] ", " -> 更高清 (1080x1920, ");
  ASSERT_EQ(skipped.size(), 1u) << ::testing::PrintToString(logs[1]);
  ASSERT_EQ(upgraded.size(), 1u) << ::testing::PrintToString(logs[1]);
  upgraded[0] = fs::absolute(upgraded[0]).string();
  EXPECT_TRUE((std::vector{skipped[0], upgraded[0]} == first ||
               std::vector{upgraded[0], skipped[0]} == first))
      << ::testing::PrintToString(logs[1]);
  EXPECT_EQ(paths_after(logs[1], "[SAVED ", " (").size(), 1u);  // c
  EXPECT_EQ(paths_after(logs[2], "[SAVED ", " (").size(), 1u);  // a again

  const auto files = saved_files(today());
  EXPECT_EQ(files.size(), 4u);
  auto library = PictureLibrary::open_existing("outputs");
  EXPECT_TRUE(library->check().ok());
  EXPECT_EQ(library->all_paths().size(), 4u);
}

// The prompt that a saved PNG's "Description" holds; empty when it has none.
std::string description_of(const fs::path& png) {
  for (const PngText& text : read_png_text(read_file(png))) {
    if (text.keyword == "Description") return text.text;
  }
  return {};
}

// A plan of a template's four prompts × 2 pictures, taken in turn: the run ends by itself
// once each prompt has its two pictures, each PNG describing its prompt; the next run of
// the plan ends at once, starting no browser, since the library holds every picture.
TEST_F(CaptureRunTest, APlanEndsByItselfOnceEveryPromptHasItsTarget) {
  json::array rounds;
  for (int k = 0; k < 8; ++k) {
    json::object shown = picture(("plan" + std::to_string(k)).c_str(), 200 + k, 540, 960, "PNG");
    shown["show_after_ms"] = 500;  // well after the capture's early gate: the prompts are short
    rounds.push_back(json::array{shown});
  }
  ChatServer server(json::object{{"rounds", rounds}});
  params_.start_url = server.url("/chat/");
  params_.mode = PromptMode::kCycle;
  params_.prompts = expand_prompt_templates("{红色|蓝色}的{猫|狗}", WILDCARDS_DIR);
  params_.target_per_prompt = 2;
  params_.wait_after_submit = 2;
  const std::string done = "[DONE] 所有提示词都已达到目标张数：4 条 × 2 张";
  ASSERT_EQ(run(), "");

  EXPECT_TRUE(has_line(lines_, done)) << ::testing::PrintToString(lines_);
  std::vector<std::string> taken;
  for (const auto& [round, label, prompt] : round_headers()) taken.push_back(prompt);
  const std::vector<std::string> turn = {"红色的猫", "红色的狗", "蓝色的猫", "蓝色的狗"};
  std::vector<std::string> two_turns = turn;
  two_turns.insert(two_turns.end(), turn.begin(), turn.end());
  EXPECT_EQ(taken, two_turns);
  std::map<std::string, int> pictures;
  for (const SavedFile& file : saved_files(today())) ++pictures[description_of(file.path)];
  EXPECT_EQ(pictures, (std::map<std::string, int>{
                          {"红色的猫", 2}, {"红色的狗", 2}, {"蓝色的猫", 2}, {"蓝色的狗", 2}}));

  lines_.clear();
  ASSERT_EQ(run(), "");
  EXPECT_TRUE(has_line(lines_, done)) << ::testing::PrintToString(lines_);
  EXPECT_EQ(count_prefix(lines_, "[INFO] 启动浏览器"), 0u);
  EXPECT_TRUE(round_headers().empty());
}

// A run whose library cannot be used counts the pictures it saved itself, says so once,
// and still ends once every prompt has its target.
TEST_F(CaptureRunTest, WithoutALibraryAPlanCountsTheRunsOwnPictures) {
  json::array rounds;
  for (int k = 0; k < 4; ++k) {
    json::object shown = picture(("own" + std::to_string(k)).c_str(), 300 + k, 540, 960, "PNG");
    shown["show_after_ms"] = 500;
    rounds.push_back(json::array{shown});
  }
  ChatServer server(json::object{{"rounds", rounds}});
  fs::create_directories("outputs");
  write_file_atomically(fs::path("outputs") / LIBRARY_FILE_NAME, "not a library");
  params_.start_url = server.url("/chat/");
  params_.mode = PromptMode::kRandom;
  params_.prompts = {"红色的猫", "蓝色的狗"};
  params_.target_per_prompt = 1;
  params_.wait_after_submit = 2;
  ASSERT_EQ(run(), "");
  EXPECT_EQ(count_prefix(lines_, "[WARN] 图库不可用，每条提示词的张数只计本次运行保存的图片。"), 1u)
      << ::testing::PrintToString(lines_);
  EXPECT_TRUE(has_line(lines_, "[DONE] 所有提示词都已达到目标张数：2 条 × 1 张"));
  // Each prompt has its picture, and no more: a round's pictures are counted before the
  // next round chooses, however long their conversion takes.
  std::map<std::string, int> pictures;
  for (const SavedFile& file : saved_files(today())) ++pictures[description_of(file.path)];
  EXPECT_EQ(pictures, (std::map<std::string, int>{{"红色的猫", 1}, {"蓝色的狗", 1}}));
}

// A picture whose body comes after its round's wait window counts for its prompt before
// the next round chooses: a prompt that has its target takes no round more.
TEST_F(CaptureRunTest, APlanCountsALatePictureBeforeTheNextRoundChooses) {
  json::object late = picture("late", 71, 540, 960, "PNG");
  late["show_after_ms"] = 500;
  late["delay_ms"] = 2500;  // well past the window of 1 s
  json::object again = picture("again", 72, 540, 960, "PNG");
  again["show_after_ms"] = 500;
  ChatServer server(json::object{{"rounds", json::array{json::array{late}, json::array{again}}}});
  params_.start_url = server.url("/chat/");
  params_.prompts = {"红色的猫"};
  params_.target_per_prompt = 1;
  params_.wait_after_submit = 1;
  ASSERT_EQ(run(), "");
  EXPECT_TRUE(has_line(lines_, "[DONE] 所有提示词都已达到目标张数：1 条 × 1 张"))
      << ::testing::PrintToString(lines_);
  EXPECT_EQ(round_headers().size(), 1u) << ::testing::PrintToString(lines_);
  EXPECT_EQ(saved_files(today()).size(), 1u);
}

// Two tabs take the plan's two prompts, one each. The tab whose round ends first, with the
// other prompt not done yet, rests; the other tab's round completes the plan, which ends
// that rest at once (a rest of ten minutes would outlast the test's bound).
TEST_F(CaptureRunTest, APlanCompletedByOneTabEndsTheOthersRest) {
  json::array rounds;
  for (int k = 0; k < 2; ++k) {
    json::object shown = picture(("tab" + std::to_string(k)).c_str(), 400 + k, 540, 960, "PNG");
    shown["show_after_ms"] = 500;
    rounds.push_back(json::array{shown});
  }
  ChatServer server(json::object{{"rounds", rounds}});
  params_.start_url = server.url("/chat/");
  params_.mode = PromptMode::kCycle;
  // Typing the second prompt takes seconds: its round ends well after the first one's.
  params_.prompts = {"甲", std::string(300, 'y')};
  params_.target_per_prompt = 1;
  params_.concurrency = 2;
  params_.interval = 600;
  params_.wait_after_submit = 2;
  ASSERT_EQ(run(), "");
  EXPECT_TRUE(has_line(lines_, "[DONE] 所有提示词都已达到目标张数：2 条 × 1 张"))
      << ::testing::PrintToString(lines_);
  const auto rounds_run = round_headers();
  ASSERT_EQ(rounds_run.size(), 2u);
  EXPECT_NE(std::get<2>(rounds_run[0]), std::get<2>(rounds_run[1]));
  size_t rests = 0;
  for (const std::string& line : lines_)
    rests += line.find("休息 600s 后继续") != std::string::npos;
  EXPECT_EQ(rests, 1u) << ::testing::PrintToString(lines_);
}

// Two tabs and one prompt wanting one picture: the second tab waits for the first one's
// round instead of submitting the same prompt beside it; that round completes the plan,
// and the run ends with one submit for the one picture wanted.
TEST_F(CaptureRunTest, TwoTabsDoNotShareTheLastPrompt) {
  json::array rounds;
  for (int k = 0; k < 2; ++k) {
    json::object shown = picture(("last" + std::to_string(k)).c_str(), 500 + k, 540, 960, "PNG");
    shown["show_after_ms"] = 500;
    rounds.push_back(json::array{shown});
  }
  ChatServer server(json::object{{"rounds", rounds}});
  params_.start_url = server.url("/chat/");
  params_.prompts = {"红色的猫"};
  params_.target_per_prompt = 1;
  params_.concurrency = 2;
  params_.wait_after_submit = 2;
  ASSERT_EQ(run(), "");
  EXPECT_TRUE(has_line(lines_, "[DONE] 所有提示词都已达到目标张数：1 条 × 1 张"))
      << ::testing::PrintToString(lines_);
  EXPECT_EQ(round_headers().size(), 1u) << ::testing::PrintToString(lines_);
  EXPECT_EQ(server.records("submit").size(), 1u);
  EXPECT_EQ(saved_files(today()).size(), 1u);
}

}  // namespace
}  // namespace marlowen
