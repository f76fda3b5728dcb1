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
#include "support/processes.h"
#include "worker/run_harness.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ChatServer;

// Runs the worker against a local server that plays a scripted chat page, then judges the run by
// the files left on disk, the log lines and the statistics events. Each test describes the
// pictures of every round as JSON, sets the run parameters and only then calls run(), whose
// optional callback sees log lines while the run goes on and is used to inject faults at a known
// moment. The same name and seed at another size or format stand for another copy of one picture.
// Saved files are decoded again, so a damaged one fails the test.
json::object picture(const char* name, int seed, int width, int height, const char* format) {
  return {{"name", name},
          {"generate", {{"width", width}, {"height", height}, {"seed", seed}, {"format", format}}}};
}

// The size and fingerprint come from the file's bytes, not from its name.
struct SavedFile {
  fs::path path;
  int64_t width, height;
  std::string fingerprint;
};

// Every file under `dir`; fails the test for one that is not a whole 8-bit RGB or RGBA PNG.
std::vector<SavedFile> saved_files(const fs::path& dir) {
  std::vector<SavedFile> files;
  // A run that saved nothing may have no folder, and iterating over a missing one would throw.
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = read_file(entry.path());
    EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
    // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes in all. Bytes 24
    // and 25 hold the bit depth and colour type, so shorter files are skipped before those are
    // read.
    EXPECT_GE(bytes.size(), 33u) << entry.path();
    if (bytes.size() < 33) continue;
    EXPECT_EQ(bytes.substr(1, 3), "PNG") << entry.path();
    EXPECT_EQ(bytes[24], 8) << "bit depth of " << entry.path();
    EXPECT_TRUE(bytes[25] == 2 || bytes[25] == 6) << "colour type of " << entry.path();
    // An undecodable file is reported as a failure and left out of the list, and the remaining
    // files are still checked.
    try {
      const auto [w, h] = get_img_size_from_bytes(bytes);
      files.push_back({entry.path(), w, h, image_dhash_from_bytes(bytes)});
    } catch (const PictureError& e) {
      ADD_FAILURE() << entry.path() << " does not decode: " << e.what();
    }
  }
  return files;
}

// The condition is tested before the deadline on each pass, so one that already holds succeeds
// even with a timeout of zero. It is polled every 20 ms.
bool wait_until(const std::function<bool()>& condition, Millis timeout) {
  const double deadline = monotonic_seconds() + timeout.count() / 1000.0;
  while (!condition()) {
    if (monotonic_seconds() > deadline) return false;
    std::this_thread::sleep_for(Millis(20));
  }
  return true;
}

class CaptureRunTest : public WorkerRunTest {
 protected:
  fs::path today() const { return fs::path("outputs") / today_str(); }
};

// Three distinct pictures are expected on disk. Picture a comes as 540 x 960, 1080 x 1920 and 720
// x 1280 and must end as 1080 x 1920; b is 1080 x 1920 both times; c must stay at 720 x 1280
// despite its 360 x 640 copy. The other four entries of round 1 must leave no file.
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
  // Dropping the first 16 characters leaves the round, tab and ordinal as the key.
  for (const auto& f : files) sizes[f.path.filename().string().substr(16)] = {f.width, f.height};
  std::vector<std::pair<int64_t, int64_t>> found;
  for (const auto& [name, size] : sizes) found.push_back(size);
  // Which tab saves which picture is not fixed, so the sizes are sorted and compared without their
  // names.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found,
            (std::vector<std::pair<int64_t, int64_t>>{{720, 1280}, {1080, 1920}, {1080, 1920}}));

  EXPECT_EQ(count_prefix(lines_, "[SAVED "), 3u);
  EXPECT_GE(count_prefix(lines_, "[UPDATED "), 1u);  // a's larger copy
  // The totals are the sum of the rounds' counts. A picture whose conversion ends after
  // its round has been counted (a slow machine) is saved but in no round's count.
  long long saved_total = 0;
  while (auto event = stat_q_.try_pop()) {
    // Later totals overwrite earlier ones, so the last event in the queue decides.
    if (const Totals* totals = totals_of(*event)) saved_total = totals->second;
  }
  long long counted = 0;
  // The whole line must match, and the group captures the count: "[ROUND 2 p1] 本轮保存画面数：1" adds 1.
  const std::regex count_line(R"(\[ROUND \d+ p\d\] 本轮保存画面数：(\d+))");
  for (const auto& line : lines_) {
    std::smatch m;
    if (std::regex_match(line, m, count_line)) counted += std::stoll(m[1]);
  }
  EXPECT_EQ(saved_total, counted);
  EXPECT_LE(saved_total, 3);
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
  // Written by the killer thread and read only after join(), so it needs no lock. It stays 0 if
  // the six requests never came, which the assertion after the join reports.
  double killed_at = 0;
  std::thread killer([&] {
    // Six requests mean that every picture was asked for, while the three with a delay of 4000 ms
    // are still being held back by the server.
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
  // Taken before the join, so that waiting for the thread does not count towards the one-second
  // limit. The wait window is 10 seconds, so a run that sat it out would miss that limit.
  const double failed_at = monotonic_seconds();
  killer.join();
  ASSERT_GT(killed_at, 0) << "the pictures were never requested";
  EXPECT_NE(failure, "");
  EXPECT_LT(failed_at - killed_at, 1.0);
  // Killed processes take a moment to disappear, so their absence is polled for up to 3 seconds.
  EXPECT_TRUE(
      wait_until([&] { return testing::processes_naming(fs::absolute(PROFILE_DIR).string()) == 0; },
                 Millis(3000)));
  // How many pictures were finished before the kill is left open. Those present must be whole, and
  // none may still carry the temporary prefix.
  for (const auto& f : saved_files(today())) {
    EXPECT_EQ(f.path.filename().string().rfind(TEMP_FILE_PREFIX, 0), std::string::npos) << f.path;
  }
}

// A picture whose body is still arriving when the last wait window ends is saved before
// the browser closes, not lost with it.
TEST_F(CaptureRunTest, APictureStillLoadingWhenTheRunEndsIsSavedBeforeTheBrowserCloses) {
  json::object slow = picture("slow", 51, 1080, 1920, "PNG");
  // The body comes 2.5 seconds after the request, well beyond the 1-second window set below.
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
  // Both iterators point into the same list of lines, so this compares their order in the log.
  EXPECT_LT(saved, closed);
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
  // The limit holds for the whole process, so the original must be put back. SIGXFSZ is ignored
  // because its default action ends the process; once ignored, an oversized write fails with an
  // error instead.
  rlimit original{};
  ::getrlimit(RLIMIT_FSIZE, &original);
  int failed_writes = 0;
  // The limit drops when the tab reports ready, before any picture arrives, and is lifted at the
  // second failure, so x and y are lost and z can be written. It is restored again after the run
  // in case two failures never came.
  ASSERT_EQ(run([&](const std::string& line) {
              if (line.rfind("[INFO] 页签 1/1 就绪", 0) == 0) {
                rlimit full = original;
                // Only the soft limit is lowered. The hard limit stays, so the process may raise
                // the soft one again.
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
  EXPECT_TRUE(has_line(lines_, "[ROUND 2 p1] 本轮保存画面数：1"));
}

TEST_F(CaptureRunTest, ARoundFolderDeletedMidRoundLosesOnlyItsPictures) {
  json::object late = picture("late", 31, 1080, 1920, "PNG");
  // The delay leaves time to delete the folder after the submit line is logged and before the
  // picture is written.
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
  // The lost picture is reported exactly once, and round 2 goes on in a folder of its own.
  EXPECT_EQ(count_prefix(lines_, "[WARN r1 p1] "), 1u);
}

}  // namespace
}  // namespace marlowen
