// Whole runs against the local chat page whose answers hide their pictures: lazy ones after
// gaps of several windows, ones a loader of the page's own gives their address only in
// view, and small copies whose originals load only in a viewer that a click opens.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "capture/picture.h"
#include "common/fs.h"
#include "common/timestamps.h"
#include "fixtures/chat_server.h"
#include "worker/run/run_harness.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ChatServer;

// The issue's wait window: a page of long answers must give up all its pictures within it.
constexpr int WAIT_WINDOW_SEC = 9;
// Two such gaps make an answer some twenty-five windows tall: a sweep a window at a time
// every SCROLL_EVERY_MS does not reach its first hidden picture (nor come within the
// browser's own lazy-loading distance of it) within the wait window.
constexpr double GAP_SCREENS = 12;

// How an answer hides the pictures below its first two.
enum class Hidden { kLazyAfterGaps, kLoadedOnView };

struct ReachCase {
  const char* name;
  Hidden hidden;
  int tabs;
  int rounds;
};

void PrintTo(const ReachCase& c, std::ostream* out) {
  *out << c.name;
}

// Four pictures per answer: two shown at once, two hidden as `hidden` says, each after a
// gap of GAP_SCREENS windows.
json::array answer(int round, Hidden hidden, std::set<std::string>& offered) {
  json::array pictures;
  for (int k = 0; k < 4; ++k) {
    const int seed = round * 4 + k + 1;
    const std::string name = "r" + std::to_string(round) + "-" + std::to_string(k);
    json::object picture = testing::generated_picture(name, seed, 540, 960, "JPEG");
    if (k >= 2) {
      picture[hidden == Hidden::kLazyAfterGaps ? "lazy" : "on_view"] = true;
      picture["gap_screens"] = GAP_SCREENS;
    }
    offered.insert("/img/" + name + ".jpg");
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

class PictureReachTest : public WorkerRunTest, public ::testing::WithParamInterface<ReachCase> {};

// Every picture of every answer is requested while its round listens, and saved once.
TEST_P(PictureReachTest, EveryPictureOfALongAnswerIsSavedWithinTheWaitWindow) {
  const ReachCase& c = GetParam();
  json::array rounds;
  std::set<std::string> offered;
  for (int round = 0; round < c.rounds; ++round) rounds.push_back(answer(round, c.hidden, offered));
  ChatServer server(json::object{{"rounds", rounds}});
  params_.start_url = server.url("/chat/");
  params_.concurrency = c.tabs;
  params_.max_rounds = c.rounds;
  params_.wait_after_submit = WAIT_WINDOW_SEC;
  ASSERT_EQ(run(), "");

  const std::set<std::string> requested = server.requested_pictures();
  for (const auto& path : offered) EXPECT_TRUE(requested.contains(path)) << path;
  EXPECT_EQ(count_prefix(lines_, "[SAVED "), offered.size());
  EXPECT_EQ(count_prefix(lines_, "[ERROR"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    PageShapes, PictureReachTest,
    ::testing::Values(ReachCase{"LazyAfterGapsOneTab", Hidden::kLazyAfterGaps, 1, 2},
                      ReachCase{"LazyAfterGapsThreeTabs", Hidden::kLazyAfterGaps, 3, 6},
                      ReachCase{"LoadedOnViewTallPage", Hidden::kLoadedOnView, 1, 4}),
    [](const ::testing::TestParamInfo<ReachCase>& info) { return info.param.name; });

// Answers of two pictures each shown as a 720x1280 copy, whose 1080x1920 originals load
// only in a viewer that a click opens.
json::array small_copy_rounds(int rounds) {
  json::array out;
  for (int round = 0; round < rounds; ++round) {
    json::array pictures;
    for (int k = 0; k < 2; ++k) {
      const int seed = round * 2 + k + 1;
      json::object picture =
          testing::generated_picture("copy-" + std::to_string(seed), seed, 720, 1280, "JPEG");
      picture["original"] = json::object{
          {"generate", {{"width", 1080}, {"height", 1920}, {"seed", seed}, {"format", "JPEG"}}}};
      pictures.push_back(std::move(picture));
    }
    out.push_back(std::move(pictures));
  }
  return out;
}

// The sizes of the PNG files under `dir`.
std::multiset<std::pair<int64_t, int64_t>> saved_sizes(const fs::path& dir) {
  std::multiset<std::pair<int64_t, int64_t>> sizes;
  if (!fs::exists(dir)) return sizes;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const PictureSize size = probe_picture(read_file(entry.path()));
    sizes.insert({size.width, size.height});
  }
  return sizes;
}

// How a page shows its small copies, and whether the run opens them.
struct SmallCopyCase {
  const char* name;
  bool open_pictures;
  bool escape_closes;   // the viewer closes on Escape, not only by its button
  bool moves_address;   // the viewer gives the page an address of its own and leaves it
  const char* profile;  // null: the built-in one
  const char* closed_by;
};

void PrintTo(const SmallCopyCase& c, std::ostream* out) {
  *out << c.name;
}

class SmallCopyTest : public WorkerRunTest, public ::testing::WithParamInterface<SmallCopyCase> {};

// Every picture shown small is opened once, its viewer closed before the next opens (by
// Escape, or by the profile's close button on a page where Escape does nothing), the
// page's address is its own again after each (taken back with the history when the viewer
// left another), and what is saved is the original; with open_pictures off nothing is
// opened and the copies are kept.
TEST_P(SmallCopyTest, PicturesShownSmallAreOpenedAndTheirOriginalsSaved) {
  constexpr int ROUNDS = 2;
  const SmallCopyCase& c = GetParam();
  ChatServer server(json::object{{"rounds", small_copy_rounds(ROUNDS)},
                                 {"viewer_escape", c.escape_closes},
                                 {"viewer_address", c.moves_address}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = ROUNDS;
  params_.wait_after_submit = WAIT_WINDOW_SEC;
  params_.open_pictures = c.open_pictures;
  params_.page_profile = c.profile != nullptr ? "profile.json" : "";
  if (c.profile != nullptr) std::ofstream("profile.json") << c.profile;
  ASSERT_EQ(run(), "");

  ChatServer::Records viewer, back;
  for (const auto& r : server.records("viewer")) {
    (r.at("action") == "back" ? back : viewer).push_back(r);
  }
  const auto today = fs::path("outputs") / today_str();
  using Sizes = std::multiset<std::pair<int64_t, int64_t>>;
  if (!c.open_pictures) {
    EXPECT_TRUE(viewer.empty());
    EXPECT_EQ(saved_sizes(today), (Sizes{{720, 1280}, {720, 1280}, {720, 1280}, {720, 1280}}));
    return;
  }
  EXPECT_EQ(saved_sizes(today), (Sizes{{1080, 1920}, {1080, 1920}, {1080, 1920}, {1080, 1920}}));
  ASSERT_EQ(viewer.size(), 2u * 2 * ROUNDS);
  std::set<std::string> opened;
  for (size_t i = 0; i < viewer.size(); ++i) {
    const auto& r = viewer[i];
    EXPECT_EQ(r.at("action"), i % 2 == 0 ? "open" : "close") << i;
    const std::string address = json::value_to<std::string>(r.at("address"));
    if (i % 2 == 0) {
      EXPECT_TRUE(opened.insert(json::value_to<std::string>(r.at("name"))).second);
      EXPECT_EQ(address, params_.start_url) << i;  // the one before was taken back
    } else {
      EXPECT_EQ(r.at("how"), c.closed_by) << i;
      EXPECT_EQ(address == params_.start_url, !c.moves_address) << i;
    }
  }
  EXPECT_EQ(back.size(), c.moves_address ? 2u * ROUNDS : 0u);
  for (const auto& r : back) {
    EXPECT_EQ(json::value_to<std::string>(r.at("address")), params_.start_url);
  }
  EXPECT_EQ(server.records("page").size(), 1u);
  EXPECT_TRUE(has_line(lines_, "[INFO r1 p1] 打开小图 2 张，取得原图 2 张"));
  EXPECT_TRUE(has_line(lines_, "[INFO r2 p1] 打开小图 2 张，取得原图 2 张"));
}

INSTANTIATE_TEST_SUITE_P(
    Viewers, SmallCopyTest,
    ::testing::Values(SmallCopyCase{"EscapeClosesTheViewer", true, true, false, nullptr, "escape"},
                      SmallCopyCase{"OnlyTheProfilesButtonClosesIt", true, false, false,
                                    R"({"viewer_close_selectors": [{"text": "关闭"}]})", "button"},
                      SmallCopyCase{"TheViewersAddressIsTakenBack", true, true, true, nullptr,
                                    "escape"},
                      SmallCopyCase{"OpenPicturesOff", false, true, false, nullptr, ""}),
    [](const ::testing::TestParamInfo<SmallCopyCase>& info) { return info.param.name; });

using StopTest = WorkerRunTest;

// A Stop while the round listens opens no more pictures, and the round ends with its
// window as every round does.
TEST_F(StopTest, AStopOpensNoMorePictures) {
  ChatServer server(json::object{{"rounds", small_copy_rounds(1)}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 3;
  params_.wait_after_submit = 2;
  ASSERT_EQ(run([&](const std::string& line) {
              if (line.find("已提交，监听") != std::string::npos) stop_.set();
            }),
            "");
  EXPECT_TRUE(server.records("viewer").empty());
  EXPECT_EQ(count_prefix(lines_, "[ROUND 1 p1] 本轮保存画面数："), 1u);
  EXPECT_EQ(count_prefix(lines_, "\n[ROUND 2 "), 0u);
}

}  // namespace
}  // namespace marlowen
