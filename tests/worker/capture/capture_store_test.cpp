// The capture store with stand-in responses: gates, de-duplication, upgrades, file names,
// failed writes, and the library across attempts.
#include "worker/capture/capture_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <utility>

#include "browser/browser.h"
#include "capture/picture.h"
#include "common/event_loop.h"
#include "common/fs.h"
#include "library/png_text.h"
#include "library/postgres.h"
#include "library/sqlite.h"
#include "support/fake_response.h"
#include "support/foreign_link.h"
#include "support/postgres_server.h"
#include "support/processes.h"
#include "support/test_pictures.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::flip_low_bits;
using testing::make_png;

constexpr uint64_t BITS = 0xA5C3'0F96'5A3C'F069;
constexpr uint64_t OTHER_BITS = 0x0F0F'F0F0'3C3C'C3C3;
// Only a hung store reaches it.
constexpr Millis HANG_LIMIT{10'000};

// Another program's write transaction on the library file `file`, held while it lives.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(const fs::path& file) {
    sqlite3_open(file.c_str(), &db_);
    locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~HeldWriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  bool locked() const { return locked_; }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

// Another hand edits the rows of the library file `file`: the row of each path `from`
// names `to` instead.
void rewrite_row_paths(const fs::path& file,
                       const std::vector<std::pair<std::string, std::string>>& paths) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  for (const auto& [from, to] : paths) {
    char* sql =
        sqlite3_mprintf("UPDATE pictures SET path = %Q WHERE path = %Q", to.c_str(), from.c_str());
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_free(sql);
  }
  sqlite3_close(db);
}

std::shared_ptr<browser::Response> picture_response(std::string url, std::string body) {
  return std::make_shared<FakeResponse>(std::move(url), "image/png", std::move(body));
}

// A picture response whose body comes only once `released` is set.
class HeldResponse : public FakeResponse {
 public:
  HeldResponse(std::string url, std::string body, const bool& released)
      : FakeResponse(std::move(url), "image/png", std::move(body)), released_(released) {}
  Task<std::string> body() override {
    const auto give_up = std::chrono::steady_clock::now() + HANG_LIMIT;
    while (!released_ && time_left(give_up) > Millis(0)) co_await sleep_for(Millis(1));
    co_return co_await FakeResponse::body();
  }

 private:
  const bool& released_;
};

constexpr const char* TALLY_TAG = "[INFO r1 p1] 本轮图片响应 ";

// The numbers of a tally line: the responses counted, then each item's.
std::vector<int64_t> tally_numbers(const std::string& line) {
  std::vector<int64_t> numbers;
  std::string digits;
  for (const char c : line.substr(std::string(TALLY_TAG).size()) + " ") {
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      digits += c;
    } else if (!digits.empty()) {
      numbers.push_back(std::stoll(std::exchange(digits, "")));
    }
  }
  return numbers;
}

// A store and the records of its tabs, with every line it logs.
class CaptureStoreTest : public ::testing::Test {
 protected:
  // The store's clock stands at 0: a reset `age` seconds ago is at -age, and the store
  // finds exactly `age` between the two.
  static constexpr double NOW = 0.0;

  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("capture_store_" + std::to_string(::getpid()) + "_" + test_name());
    fs::remove_all(root_);
    params_.output_dir = (root_ / "out").string();
    params_.enable_916 = false;  // every shape passes unless a test says otherwise
    params_.enable_43 = false;
    make_store(params_);
    start_round("p1", 1);
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(root_);
  }

  static std::string test_name() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
  }

  void make_store(const RunParams& params) {
    store_ = std::make_unique<CaptureStore>(
        params, [this](const std::string& line) { lines_.push_back(line); },
        [this](const StatusEvent& event) {
          const auto* written = std::get_if<PictureSaved>(&event);
          if (written != nullptr) new_files_ += written->upgraded ? 0 : 1;
          events_.push_back(event);
        },
        [this] { return clock_; });
    EventLoop loop;
    loop.run(store_->open());
  }

  // The tab's capture opens for `round_no`, as if its reset happened `age` seconds ago.
  PageState& start_round(const std::string& label, int64_t round_no, double age = 1.0) {
    PageState& state = states_[label];
    state = PageState{};
    state.active = true;
    state.round_no = round_no;
    state.round_out = ensure_dir(root_ / "out" / ("r" + std::to_string(round_no)));
    state.submit_t0 = NOW - age;
    state.max_save_per_round = 100;
    return state;
  }

  void deliver(const std::string& label, std::shared_ptr<browser::Response> resp) {
    EventLoop loop;
    loop.run(store_->on_response(states_[label], label, std::move(resp)));
  }

  std::vector<std::string> logged() { return std::exchange(lines_, {}); }

  // Ends the round of `label` as the worker does; what it brought goes to weighed_.
  void end_round(const std::string& label) {
    store_->end_round(states_[label], label,
                      [this](const RoundPictures& pictures) { weighed_.push_back(pictures); });
  }

  const std::vector<std::pair<Fingerprint, SavedMeta>>& saved() const {
    return store_->test_registry().entries();
  }

  // The picture files under `dir` (the library's own files are not counted).
  size_t files_under(const fs::path& dir) {
    size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      n += entry.is_regular_file() && entry.path().extension() == ".png";
    }
    return n;
  }

  // A new attempt over the output folder: a store with `params`, round 1 of "p1" open.
  void next_attempt(const RunParams& params) {
    store_.reset();
    make_store(params);
    start_round("p1", 1);
    logged();
    events_.clear();
  }

  // The rows of the output folder's library are in step with its files.
  void expect_library_in_step() {
    const CheckReport report = store_->test_library().check();
    EXPECT_TRUE(report.missing.empty());
    EXPECT_EQ(report.changed, std::vector<std::string>{});
    EXPECT_EQ(report.unrecorded, std::vector<std::string>{});
  }

  fs::path root_;
  double clock_ = NOW;  // the store's clock; tests that wait for it move it on
  RunParams params_;
  std::vector<std::string> lines_;
  int new_files_ = 0;  // as the store reported them
  std::vector<StatusEvent> events_;
  std::vector<RoundPictures> weighed_;  // by end_round, as the rounds' tallies closed
  std::map<std::string, PageState> states_;
  std::unique_ptr<CaptureStore> store_;
};

TEST_F(CaptureStoreTest, GatesDropResponsesSilentlyAndLeaveTheAddressUnmarked) {
  const std::string picture = make_png(120, 80, BITS);
  const struct {
    const char* name;
    std::function<void(PageState&)> arrange;
    std::shared_ptr<browser::Response> resp;
  } cases[] = {
      {"capture closed", [](PageState& s) { s.active = false; },
       picture_response("http://h/a", picture)},
      {"just before the early gate ends",
       [](PageState& s) { s.submit_t0 = NOW - std::nextafter(EARLY_RESPONSE_GATE_SEC, 0.0); },
       picture_response("http://h/a", picture)},
      {"cap of 0, a new picture", [](PageState& s) { s.max_save_per_round = 0; },
       picture_response("http://h/a", picture)},
      {"no picture type or address", [](PageState&) {},
       std::make_shared<FakeResponse>("http://h/page", "text/html", picture)},
      {"upper-case content type", [](PageState&) {},
       std::make_shared<FakeResponse>("http://h/x", "Image/png", picture)},
      {"body read fails", [](PageState&) {},
       std::make_shared<FakeResponse>("http://h/a.png", "image/png", picture, true)},
      {"one byte short", [](PageState&) {},
       picture_response("http://h/a", make_png(90, 60, BITS, MIN_BYTES - 1))},
      {"not a picture", [](PageState&) {}, picture_response("http://h/a", std::string(30000, 'x'))},
  };
  for (const auto& c : cases) {
    PageState& state = start_round("p1", 1);
    c.arrange(state);
    deliver("p1", c.resp);
    EXPECT_TRUE(saved().empty()) << c.name;
    EXPECT_TRUE(state.saved_by_hash_round->empty()) << c.name;
    EXPECT_TRUE(state.seen_urls_round->empty()) << c.name;
    EXPECT_TRUE(logged().empty()) << c.name;
  }
  EXPECT_EQ(files_under(root_ / "out"), 0u);
  EXPECT_EQ(new_files_, 0);
}

TEST_F(CaptureStoreTest, SavesAtTheGateEdgesAndByAddressWithoutContentType) {
  deliver("p1", picture_response("http://h/exact", make_png(90, 60, BITS, MIN_BYTES)));
  start_round("p1", 2, EARLY_RESPONSE_GATE_SEC);
  deliver("p1", std::make_shared<FakeResponse>("http://h/pic.webp?x=1", "",
                                               make_png(120, 80, OTHER_BITS)));
  ASSERT_EQ(saved().size(), 2u);
  EXPECT_EQ(saved()[0].second.received_bytes, static_cast<int64_t>(MIN_BYTES));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[SAVED r1 p1] ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[SAVED r2 p1] ", 0), 0u) << lines[1];
}

TEST_F(CaptureStoreTest, AnAspectRejectIsSilent) {
  RunParams upright_916;  // the default shapes: 9:16 upright only, 120 x 80 is rejected
  upright_916.output_dir = params_.output_dir;
  next_attempt(upright_916);
  deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS)));
  EXPECT_TRUE(saved().empty());
  deliver("p1", picture_response("http://h/b", make_png(90, 160, BITS)));
  EXPECT_EQ(saved().size(), 1u);
}

// Each picture response of a round counts once, under the step that decided it; the round
// logs the sum, and the drought watch is told what the round brought.
TEST_F(CaptureStoreTest, ARoundsTallyCountsEachPictureResponseUnderItsFate) {
  using Kind = RoundPictures::Kind;
  RunParams upright_916;  // the default shapes: 9:16 upright only, 120 x 80 is refused
  upright_916.output_dir = params_.output_dir;
  const std::string tall = make_png(90, 160, BITS);
  const auto nothing = [](PageState&) {};
  const struct {
    const char* name;
    std::function<void(PageState&)> arrange;
    std::vector<std::shared_ptr<browser::Response>> responses;
    const char* tally;  // after TALLY_TAG; nullptr: no line
    RoundPictures weighed;
  } cases[] = {
      {"a page, and a picture before the early gate ends",
       [](PageState& s) { s.submit_t0 = NOW - std::nextafter(EARLY_RESPONSE_GATE_SEC, 0.0); },
       {std::make_shared<FakeResponse>("http://h/page", "text/html", tall),
        picture_response("http://h/a", tall)},
       nullptr,
       {Kind::kNone, std::nullopt}},
      {"a picture after the capture closed",
       [](PageState& s) { s.active = false; },
       {picture_response("http://h/a", tall)},
       nullptr,
       {Kind::kNone, std::nullopt}},
      {"a new picture",
       nothing,
       {picture_response("http://h/a", tall)},
       "1 个：新存 1",
       {Kind::kPassed, std::nullopt}},
      {"a larger copy",
       nothing,
       {picture_response("http://h/a", tall),
        picture_response("http://h/a-large", make_png(180, 320, BITS))},
       "2 个：新存 1，更新 1",
       {Kind::kPassed, std::nullopt}},
      {"one byte short",
       nothing,
       {picture_response("http://h/a", make_png(90, 60, BITS, MIN_BYTES - 1))},
       "1 个：过小 1",
       {Kind::kRefused, std::nullopt}},
      {"lying 3:2",
       nothing,
       {picture_response("http://h/a", make_png(120, 80, BITS))},
       "1 个：比例不符 1",
       {Kind::kRefused, PictureSize{120, 80}}},
      {"a copy, and the same address again",
       nothing,
       {picture_response("http://h/a", tall), picture_response("http://h/a-again", tall),
        picture_response("http://h/a", tall)},
       "3 个：新存 1，重复 2",
       {Kind::kPassed, std::nullopt}},
      {"past the cap",
       [](PageState& s) { s.max_save_per_round = 1; },
       {picture_response("http://h/a", tall),
        picture_response("http://h/b", make_png(90, 160, OTHER_BITS))},
       "2 个：新存 1，超出上限 1",
       {Kind::kPassed, std::nullopt}},
      {"no body, and a body that is no picture",
       nothing,
       {std::make_shared<FakeResponse>("http://h/a.png", "image/png", tall, true),
        picture_response("http://h/b", std::string(30000, 'x'))},
       "2 个：读取失败 2",
       {Kind::kNone, std::nullopt}},
      // It passed every check: the round did receive a picture.
      {"a file that cannot be written",
       [](PageState& s) { fs::remove_all(s.round_out); },
       {picture_response("http://h/a", tall)},
       "1 个：写入失败 1",
       {Kind::kPassed, std::nullopt}},
      {"a refused shape, then one too short",
       nothing,
       {picture_response("http://h/a", make_png(120, 80, BITS)),
        picture_response("http://h/b", make_png(90, 60, OTHER_BITS, MIN_BYTES - 1))},
       "2 个：过小 1，比例不符 1",
       {Kind::kRefused, PictureSize{120, 80}}},
      {"every fate but a lost one",
       [](PageState& s) { s.max_save_per_round = 1; },
       {picture_response("http://h/a", tall),
        picture_response("http://h/a-large", make_png(180, 320, BITS)),
        picture_response("http://h/small", make_png(90, 60, OTHER_BITS, MIN_BYTES - 1)),
        picture_response("http://h/wide", make_png(120, 80, OTHER_BITS)),
        picture_response("http://h/a-again", tall), picture_response("http://h/a", tall),
        picture_response("http://h/b", make_png(90, 160, OTHER_BITS)),
        std::make_shared<FakeResponse>("http://h/c.png", "image/png", tall, true)},
       "8 个：新存 1，更新 1，过小 1，比例不符 1，重复 2，超出上限 1，读取失败 1",
       {Kind::kPassed, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    fs::remove_all(root_ / "out");
    next_attempt(upright_916);
    weighed_.clear();
    c.arrange(states_["p1"]);
    for (const auto& resp : c.responses) {
      try {
        deliver("p1", resp);
      } catch (const fs::filesystem_error&) {
        // The file that cannot be written: the store has logged it.
      }
    }
    end_round("p1");
    EXPECT_FALSE(states_["p1"].active);
    std::vector<std::string> tallies;
    for (const std::string& line : logged()) {
      if (line.starts_with(TALLY_TAG)) tallies.push_back(line);
    }
    if (c.tally == nullptr) {
      EXPECT_EQ(tallies, std::vector<std::string>{});
    } else {
      ASSERT_EQ(tallies, std::vector<std::string>{TALLY_TAG + std::string(c.tally)});
      const std::vector<int64_t> numbers = tally_numbers(tallies[0]);
      EXPECT_EQ(std::accumulate(numbers.begin() + 1, numbers.end(), int64_t{0}), numbers[0]);
    }
    EXPECT_EQ(weighed_, std::vector<RoundPictures>{c.weighed});
  }
}

// A response still being handled when its round ends counts in that round, also when the
// tab has begun its next round: the round's line and weighing wait for it. One given up
// (as at the drain before the browser closes) counts as unreadable.
TEST_F(CaptureStoreTest, AResponseHandledAfterItsRoundEndedCountsInThatRound) {
  using Kind = RoundPictures::Kind;
  const struct {
    const char* name;
    bool cancel;
    const char* tally;
    Kind kind;
  } cases[] = {
      {"handled late", false, "1 个：新存 1", Kind::kPassed},
      {"given up", true, "1 个：读取失败 1", Kind::kNone},
  };
  const RoundPictures round_2{Kind::kNone, std::nullopt};  // it had no picture response
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_round("p1", 1);
    weighed_.clear();
    bool released = false;
    EventLoop loop;
    auto end_the_round_meanwhile = [&]() -> Task<void> {
      TaskHandle handler = loop.scope().spawn(store_->on_response(
          states_["p1"], "p1",
          std::make_shared<HeldResponse>("http://h/a", make_png(120, 80, BITS), released)));
      const auto give_up = std::chrono::steady_clock::now() + HANG_LIMIT;
      while (store_->in_flight() == 0 && time_left(give_up) > Millis(0)) {
        co_await sleep_for(Millis(1));
      }
      end_round("p1");
      start_round("p1", 2);
      end_round("p1");
      EXPECT_EQ(weighed_, std::vector<RoundPictures>{round_2});
      EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                              [](const std::string& l) { return l.starts_with("[INFO "); }),
                0);
      if (c.cancel) handler.cancel();
      released = true;
      co_await handler.wait();
    };
    loop.run(end_the_round_meanwhile());
    const auto lines = logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), TALLY_TAG + std::string(c.tally));
    EXPECT_EQ(weighed_, (std::vector<RoundPictures>{round_2, {c.kind, std::nullopt}}));
  }
}

// A first picture is saved, then a second copy arrives: which branch, which file.
struct SecondCopy {
  const char* name;
  int width, height;
  int flipped_bits;  // distance of its fingerprint from the first picture's
  size_t pad_to;     // file length, 0 for the picture as made
  size_t files;
  bool updated;
};

void PrintTo(const SecondCopy& copy, std::ostream* out) {
  *out << copy.name;
}

class SecondCopyTest : public CaptureStoreTest, public ::testing::WithParamInterface<SecondCopy> {};

TEST_P(SecondCopyTest, UpgradesOnlyWhenBetter) {
  const SecondCopy& c = GetParam();
  const std::string first = make_png(120, 80, BITS);
  const std::string second =
      make_png(c.width, c.height, flip_low_bits(BITS, c.flipped_bits), c.pad_to);
  ASSERT_EQ(image_dhash_from_bytes(first).distance(image_dhash_from_bytes(second)), c.flipped_bits)
      << "the test picture does not have the intended fingerprint";
  deliver("p1", picture_response("http://h/first", first));
  const fs::path first_path = saved().at(0).second.path;
  deliver("p1", picture_response("http://h/second", second));

  EXPECT_EQ(files_under(root_ / "out"), c.files);
  EXPECT_EQ(saved().size(), c.files);
  EXPECT_EQ(new_files_, static_cast<int>(c.files));
  const auto lines = logged();
  const bool updated =
      lines.back().rfind("[UPDATED r1 p1] " + first_path.string() + " -> 更高清 (", 0) == 0;
  EXPECT_EQ(updated, c.updated) << lines.back();
  EXPECT_TRUE(states_["p1"].seen_urls_round->contains("http://h/second"));
  if (c.updated) {
    const auto received = static_cast<int64_t>(second.size());
    EXPECT_EQ(saved().at(0).second.received_bytes, received);
    EXPECT_EQ(states_["p1"].saved_by_hash_round->begin()->second.received_bytes, received);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CaptureStore, SecondCopyTest,
    ::testing::Values(SecondCopy{"SamePictureLarger", 240, 160, 0, 0, 1, true},
                      // Within the fingerprint's distance, but the bottom band differs.
                      SecondCopy{"Distance6DifferentLarger", 240, 160, 6, 0, 2, false},
                      SecondCopy{"Distance7Larger", 240, 160, 7, 0, 2, false},
                      SecondCopy{"EqualAreaEqualBytes", 120, 80, 0, 0, 1, false},
                      SecondCopy{"EqualAreaMoreBytes", 120, 80, 0, 40000, 1, true},
                      SecondCopy{"SmallerAreaMoreBytes", 100, 80, 0, 60000, 1, false}),
    [](const ::testing::TestParamInfo<SecondCopy>& info) { return info.param.name; });

// A near but different picture is kept beside the first; a larger copy of it then
// upgrades its own file, not the older one whose fingerprint is near as well.
TEST_F(CaptureStoreTest, ALargerCopyUpgradesTheConfirmedPictureNotTheOldestNearOne) {
  const uint64_t near_bits = flip_low_bits(BITS, 3);
  deliver("p1", picture_response("http://h/1", make_png(120, 80, BITS)));
  deliver("p1", picture_response("http://h/2", make_png(120, 80, near_bits)));
  ASSERT_EQ(saved().size(), 2u);
  ASSERT_EQ(saved()[0].first.distance(saved()[1].first), 3);
  const fs::path second = saved()[1].second.path;
  logged();

  const std::string larger = make_png(240, 160, near_bits);
  const PictureAnalysis analysis = analyse_picture(larger);
  EXPECT_EQ(store_->test_registry().find_near(analysis.fingerprint, analysis.thumbnail), 1u);
  deliver("p1", picture_response("http://h/3", larger));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[UPDATED r1 p1] " + second.string() + " -> ", 0), 0u) << lines[0];
}

// At a cap of 2 with two thumbnails saved, their full copies still upgrade them, while a
// third new picture is turned away.
TEST_F(CaptureStoreTest, TheCapStopsNewPicturesButNotUpgrades) {
  states_["p1"].max_save_per_round = 2;
  deliver("p1", picture_response("http://h/a-small", make_png(120, 80, BITS)));
  deliver("p1", picture_response("http://h/b-small", make_png(120, 80, OTHER_BITS)));
  deliver("p1", picture_response("http://h/c", make_png(240, 160, ~BITS)));
  deliver("p1", picture_response("http://h/a-large", make_png(240, 160, BITS)));
  deliver("p1", picture_response("http://h/b-large", make_png(240, 160, OTHER_BITS)));

  ASSERT_EQ(saved().size(), 2u);
  for (const auto& [key, meta] : saved()) {
    EXPECT_EQ(meta.size, (PictureSize{240, 160}));
  }
  EXPECT_EQ(files_under(root_ / "out"), 2u);
  EXPECT_FALSE(states_["p1"].seen_urls_round->contains("http://h/c"));
  const auto lines = logged();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[UPDATED "); }),
            2);
}

TEST_F(CaptureStoreTest, FileNamesCarryPaddedRoundAndOrdinal) {
  PageState& state = start_round("p2", 1234);
  for (size_t i = 0; i < 99; ++i) (*state.saved_by_hash_round)[1000 + i] = SavedMeta{};
  deliver("p2", picture_response("http://h/a", make_png(120, 80, BITS)));
  start_round("p2", 7);
  deliver("p2", picture_response("http://h/b", make_png(120, 80, OTHER_BITS)));

  ASSERT_EQ(saved().size(), 2u);
  const std::string first = saved()[0].second.path.filename().string();
  const std::string second = saved()[1].second.path.filename().string();
  EXPECT_EQ(first.substr(15), "_r1234_p2_100.png");
  EXPECT_EQ(second.substr(15), "_r007_p2_01.png");
  const auto lines = logged();
  EXPECT_EQ(lines[1].rfind("[SAVED r7 p2] ", 0), 0u);
  EXPECT_NE(lines[1].find("(120x80, "), std::string::npos);
}

TEST_F(CaptureStoreTest, ALargerCopyInALaterRoundOverwritesTheEarlierFile) {
  deliver("p1", picture_response("http://h/small", make_png(120, 80, BITS)));
  const fs::path first_path = saved()[0].second.path;
  PageState& later = start_round("p1", 2);
  const std::string large = make_png(240, 160, BITS);
  deliver("p1", picture_response("http://h/large", large));

  EXPECT_EQ(saved().size(), 1u);
  EXPECT_TRUE(later.saved_by_hash_round->empty());
  EXPECT_EQ(files_under(root_ / "out"), 1u);
  EXPECT_EQ(saved()[0].second.size, (PictureSize{240, 160}));
  EXPECT_EQ(image_dhash_from_bytes(image_to_png_bytes(large)),
            image_dhash_from_bytes(read_file(first_path)));
}

TEST_F(CaptureStoreTest, AWriteIntoARemovedFolderLeavesNoTrace) {
  fs::remove_all(states_["p1"].round_out);
  EXPECT_THROW(deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS))),
               fs::filesystem_error);
  EXPECT_TRUE(saved().empty());
  EXPECT_TRUE(states_["p1"].saved_by_hash_round->empty());
  EXPECT_TRUE(states_["p1"].seen_urls_round->empty());
  EXPECT_EQ(files_under(root_ / "out"), 0u);
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[WARN r1 p1] ", 0), 0u) << lines[0];
  EXPECT_EQ(events_, std::vector<StatusEvent>{(PicturesLost{.count = 1, .unwritten = true})});

  EXPECT_TRUE(store_->test_library().all_paths().empty());

  // The folder comes back: the same address is examined afresh and saved.
  ensure_dir(states_["p1"].round_out);
  deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS)));
  EXPECT_EQ(saved().size(), 1u);
  expect_library_in_step();
}

// Today's day folder is a link the user made (the system disk filled up): every picture
// goes behind it, a larger copy replaces its file there, and the library is in step.
TEST_F(CaptureStoreTest, ADayFolderThatIsTheUsersLinkTakesEveryPicture) {
  const fs::path disk = ensure_dir(root_ / "big-disk" / "day");
  fs::create_directory_symlink(disk, root_ / "out" / "day");
  states_["p1"].round_out = ensure_dir(root_ / "out" / "day" / "r1");
  deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS)));
  deliver("p1", picture_response("http://h/b", make_png(120, 80, OTHER_BITS)));
  deliver("p1", picture_response("http://h/a-larger", make_png(240, 160, BITS)));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[SAVED r1 p1] " + (root_ / "out/day/r1/").string()))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[SAVED r1 p1] ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("[UPDATED r1 p1] ")) << lines[2];
  EXPECT_EQ(files_under(disk), 2u);
  EXPECT_EQ(probe_picture(read_file(saved().at(0).second.path)), (PictureSize{240, 160}));
  expect_library_in_step();
}

// An older day moved to another disk and linked back: a later run offered its pictures
// again saves none of them, and a larger copy replaces the file behind the link.
TEST_F(CaptureStoreTest, AnArchivedDayBehindTheUsersLinkIsNotSavedAgain) {
  states_["p1"].round_out = ensure_dir(root_ / "out" / "day" / "r1");
  deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS)));
  deliver("p1", picture_response("http://h/b", make_png(120, 80, OTHER_BITS)));
  store_.reset();
  const fs::path disk = root_ / "hdd-day";
  fs::rename(root_ / "out" / "day", disk);
  fs::create_directory_symlink(disk, root_ / "out" / "day");

  next_attempt(params_);
  new_files_ = 0;
  deliver("p1", picture_response("http://h/a-again", make_png(120, 80, BITS)));
  deliver("p1", picture_response("http://h/b-larger", make_png(240, 160, OTHER_BITS)));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[SKIP r1 p1] 图库中已有：" + (root_ / "out/day/r1/").string()))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[UPDATED r1 p1] ")) << lines[1];
  EXPECT_EQ(new_files_, 0);
  EXPECT_EQ(files_under(disk), 2u);
  EXPECT_EQ(files_under(root_ / "out"), 0u);  // the link is not followed by the count
  expect_library_in_step();
}

// A day folder that another account made a link of is never written through: the picture
// is refused with the link's name, the round's tally says 写入失败, the loss is reported as
// a file not written, and nothing appears behind the link or in the library.
TEST_F(CaptureStoreTest, ADayFolderThatIsAnotherAccountsLinkTakesNothing) {
  if (!testing::can_make_foreign_links()) GTEST_SKIP() << testing::NEEDS_ROOT;
  const fs::path victims = ensure_dir(root_ / "victims" / "r1").parent_path();
  testing::make_foreign_link(victims, root_ / "out" / "day");
  states_["p1"].round_out = root_ / "out" / "day" / "r1";
  EXPECT_THROW(deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS))),
               fs::filesystem_error);
  end_round("p1");
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[WARN r1 p1] 保存失败：" + (root_ / "out/day/r1/").string()))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("：其他账户的符号链接，不跟随：" + (root_ / "out/day").string()))
      << lines[0];
  EXPECT_EQ(lines[1], std::string(TALLY_TAG) + "1 个：写入失败 1");
  EXPECT_EQ(events_, std::vector<StatusEvent>{(PicturesLost{.count = 1, .unwritten = true})});
  EXPECT_EQ(files_under(victims), 0u);
  EXPECT_TRUE(store_->test_library().all_paths().empty());
}

// Another program takes a new picture's name while its row is pending, and the library
// fails once the file is in place: the picture keeps the free name it was published under,
// in its line and in the run, so that a larger copy replaces that file and never the other
// program's; the next open finds the row under that name.
TEST_F(CaptureStoreTest, ANameTakenMeanwhileStaysTheOtherProgramsThroughALibraryFailure) {
  const std::string others = "another program's file";
  fs::path taken;
  store_->test_library().test_set_fault_hook([&](SavePoint point) {
    if (point == SavePoint::kRowPending && taken.empty()) {
      taken = root_ / "out" / store_->test_library().all_paths().at(0);
      std::ofstream(taken) << others;
    } else if (point == SavePoint::kFileWritten) {
      throw LibraryError("图库出错");
    }
  });
  deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS)));
  deliver("p1", picture_response("http://h/a-larger", make_png(240, 160, BITS)));
  ASSERT_FALSE(taken.empty());
  ASSERT_EQ(saved().size(), 1u);
  const fs::path published = saved()[0].second.path;
  EXPECT_EQ(published.filename(), taken.stem().string() + "-2.png");
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("[SAVED r1 p1] " + published.string() + " ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("[UPDATED r1 p1] " + published.string() + " ")) << lines[2];
  EXPECT_EQ(read_file(taken), others);
  EXPECT_EQ(probe_picture(read_file(published)), (PictureSize{240, 160}));

  next_attempt(params_);
  const std::vector<std::string> paths = store_->test_library().all_paths();
  EXPECT_EQ(paths, std::vector<std::string>{"r1/" + published.filename().string()});
  EXPECT_TRUE(store_->test_library().check().missing.empty());
}

// A later attempt over the same folder, as after a restart: with library_dedupe the first
// attempt's pictures count as saved (a copy is skipped, a larger copy replaces the first
// attempt's file); without it they are saved again. The library records every file.
TEST_F(CaptureStoreTest, ALaterAttemptSkipsOrUpgradesTheLibrarysPictures) {
  for (const bool dedupe : {true, false}) {
    SCOPED_TRACE(dedupe ? "library_dedupe" : "no library_dedupe");
    store_.reset();
    fs::remove_all(root_ / "out");
    next_attempt(params_);
    deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS)));
    deliver("p1", picture_response("http://h/b", make_png(120, 80, OTHER_BITS)));
    const fs::path a = saved().at(0).second.path;
    const fs::path b = saved().at(1).second.path;

    RunParams later = params_;
    later.library_dedupe = dedupe;
    next_attempt(later);
    new_files_ = 0;
    deliver("p1", picture_response("http://h/a-again", make_png(120, 80, BITS)));
    deliver("p1", picture_response("http://h/b-larger", make_png(240, 160, OTHER_BITS)));
    deliver("p1", picture_response("http://h/b-larger-again", make_png(240, 160, OTHER_BITS)));
    const auto lines = logged();
    if (dedupe) {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[0], "[SKIP r1 p1] 图库中已有：" + fs::absolute(a).string());
      EXPECT_EQ(lines[1].rfind("[UPDATED r1 p1] " + b.string() + " -> 更高清 (240x160, ", 0), 0u)
          << lines[1];
      EXPECT_EQ(lines[2], "[SKIP r1 p1] 图库中已有：" + fs::absolute(b).string());
      EXPECT_EQ(probe_picture(read_file(b)), (PictureSize{240, 160}));
      EXPECT_TRUE(saved().empty());
      EXPECT_EQ(new_files_, 0);
      EXPECT_EQ(files_under(root_ / "out"), 2u);
    } else {
      EXPECT_EQ(count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("[SAVED r1 p1] "); }),
                2);
      EXPECT_EQ(new_files_, 2);
      EXPECT_EQ(files_under(root_ / "out"), 4u);
    }
    expect_library_in_step();
  }
}

// Rows edited to lead out of the output folder (an absolute path, "..", a link another
// account made inside the folder to a folder outside it) never lead a write: the copies offered
// again, larger ones too, are saved inside as new files, the run says so once, and the files
// outside keep their bytes.
TEST_F(CaptureStoreTest, RowsLeadingOutOfTheFolderNeverLeadAWrite) {
  if (!testing::can_make_foreign_links()) GTEST_SKIP() << testing::NEEDS_ROOT;
  const uint64_t bits[] = {BITS, OTHER_BITS, ~BITS};
  for (size_t i = 0; i < std::size(bits); ++i) {
    deliver("p1", picture_response("http://h/" + std::to_string(i), make_png(120, 80, bits[i])));
  }
  const fs::path victims = root_ / "victims";
  fs::create_directories(victims);
  testing::make_foreign_link(victims, root_ / "out" / "link");
  const std::string outside[] = {"../victims/a.png", (victims / "b.png").string(), "link/c.png"};
  std::vector<std::pair<std::string, std::string>> rewritten;
  for (size_t i = 0; i < std::size(outside); ++i) {
    std::ofstream(victims / fs::path(outside[i]).filename()) << "the user's own file";
    rewritten.emplace_back(saved().at(i).second.path.lexically_relative(root_ / "out"), outside[i]);
  }
  store_.reset();
  rewrite_row_paths(root_ / "out" / LIBRARY_FILE_NAME, rewritten);

  next_attempt(params_);
  new_files_ = 0;
  for (size_t i = 0; i < std::size(bits); ++i) {
    const std::string name = std::to_string(i);
    deliver("p1", picture_response("http://h/larger-" + name, make_png(240, 160, bits[i])));
    deliver("p1", picture_response("http://h/again-" + name, make_png(120, 80, bits[i])));
  }
  const auto lines = logged();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[WARN] 图库中有指向输出文件夹之外的记录，已忽略：../victims/a.png");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[WARN] 图库中有经过其他账户符号链接的记录，不跟随，已忽略：link/c.png"),
            lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[WARN]"); }),
            2);
  EXPECT_EQ(new_files_, 3);
  EXPECT_EQ(files_under(root_ / "out"), 6u);
  for (const auto& entry : fs::directory_iterator(victims)) {
    EXPECT_EQ(read_file(entry.path()), "the user's own file") << entry.path();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(victims), fs::directory_iterator()), 3);
}

// A library picture whose file the user moved away or deleted stays saved, as in a
// download archive: a copy, and a larger copy too, is skipped with a line that says the
// file is gone, and nothing is written.
TEST_F(CaptureStoreTest, ALibraryPictureWhoseFileIsGoneIsNotSavedAgain) {
  deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS)));
  const fs::path a = saved().at(0).second.path;
  fs::remove(a);
  next_attempt(params_);
  deliver("p1", picture_response("http://h/a-again", make_png(120, 80, BITS)));
  deliver("p1", picture_response("http://h/a-larger", make_png(240, 160, BITS)));
  const std::string skip = "[SKIP r1 p1] 图库中已有（文件已不在原处）：" + fs::absolute(a).string();
  EXPECT_EQ(logged(), (std::vector<std::string>{skip, skip}));
  EXPECT_EQ(events_, (std::vector<StatusEvent>{PictureSkipped{fs::absolute(a)},
                                               PictureSkipped{fs::absolute(a)}}));
  EXPECT_EQ(files_under(root_ / "out"), 0u);
}

// A larger copy that comes later, in another tab's round with another prompt (the scroll
// reloads earlier answers), changes the picture's pixels, sizes and the address it came
// from, never its prompt, tab or round.
TEST_F(CaptureStoreTest, EachFileCarriesItsProvenanceAndHasItsRow) {
  states_["p1"].prompt = "窗台上的橘猫";
  deliver("p1", picture_response("http://h/small", make_png(120, 80, BITS)));
  start_round("p2", 2).prompt = "雪地里的狐狸";
  deliver("p2", picture_response("http://h/large", make_png(240, 160, BITS)));
  ASSERT_EQ(saved().size(), 1u);
  const SavedMeta& meta = saved()[0].second;
  const std::string file = read_file(meta.path);

  std::map<std::string, std::string> texts;
  for (const PngText& text : read_png_text(file)) texts[text.keyword] = text.text;
  EXPECT_EQ(texts["Description"], "窗台上的橘猫");
  EXPECT_EQ(texts["Source"], params_.start_url);
  EXPECT_TRUE(texts["Software"].starts_with("Marlowen ")) << texts["Software"];
  EXPECT_FALSE(texts["Creation Time"].empty());

  const std::optional<PictureRecord> row = store_->test_library().record(meta.library_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, "r1/" + meta.path.filename().string());
  EXPECT_EQ(row->fingerprint, saved()[0].first);
  EXPECT_EQ(std::make_pair(row->width, row->height), std::make_pair(int64_t{240}, int64_t{160}));
  EXPECT_EQ(row->png_bytes, static_cast<int64_t>(file.size()));
  EXPECT_EQ(row->prompt, "窗台上的橘猫");
  EXPECT_EQ(row->tab, "p1");
  EXPECT_EQ(row->round, 1);
  EXPECT_EQ(row->source_url, "http://h/large");
  expect_library_in_step();
}

// An empty output folder is the working folder itself: the pictures and their library go
// there.
TEST_F(CaptureStoreTest, AnEmptyOutputFolderIsTheWorkingFolder) {
  const fs::path work = ensure_dir(root_ / "work");
  struct InFolder {
    fs::path previous = fs::current_path();
    explicit InFolder(const fs::path& dir) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(previous); }
  } in_work(work);
  RunParams params = params_;
  params.output_dir = "";
  store_.reset();
  make_store(params);
  start_round("p1", 1).round_out = ensure_dir("r1");
  deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS)));
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(work / saved()[0].second.path));
  EXPECT_TRUE(fs::is_regular_file(work / LIBRARY_FILE_NAME));
  EXPECT_EQ(files_under(work), 1u);
  expect_library_in_step();
}

// The tab's next round begins while a picture waits in its registry step (another program
// holds the library's write lock) or while its file is being written: the picture belongs
// to the round it arrived in, by its folder, name, log line, row, provenance and count, and
// a larger copy later replaces that file instead of making a second one.
TEST_F(CaptureStoreTest, APictureBelongsToTheRoundItArrivedIn) {
  enum class Slow { kRegistryStep, kFileWrite };
  const struct {
    const char* name;
    Slow slow;
  } cases[] = {
      {"the registry step waits for another program", Slow::kRegistryStep},
      {"the file is being written", Slow::kFileWrite},
  };
  const fs::path library_file = root_ / "out" / LIBRARY_FILE_NAME;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    fs::remove_all(root_ / "out");
    next_attempt(params_);
    start_round("p1", 1).prompt = "窗台上的橘猫";
    const std::shared_ptr<std::map<size_t, SavedMeta>> round_1 = states_["p1"].saved_by_hash_round;
    std::optional<HeldWriteLock> held;
    std::atomic<bool> writing{false};
    std::promise<void> round_begun;
    std::shared_future<void> begun = round_begun.get_future().share();
    if (c.slow == Slow::kRegistryStep) {
      held.emplace(library_file);
      ASSERT_TRUE(held->locked());
    } else {
      store_->test_library().test_set_fault_hook([&](SavePoint point) {
        if (point != SavePoint::kRowPending) return;
        writing = true;
        begun.wait();  // on the store's pool: the loop carries on meanwhile
      });
    }
    EventLoop loop;
    auto save_while_the_round_moves_on = [&]() -> Task<void> {
      TaskHandle save = loop.scope().spawn(store_->on_response(
          states_["p1"], "p1", picture_response("http://h/a", make_png(120, 80, BITS))));
      const auto give_up = std::chrono::steady_clock::now() + HANG_LIMIT;
      const auto slowed = [&] { return held ? store_->in_flight() > 0 : writing.load(); };
      while (!slowed() && time_left(give_up) > Millis(0)) co_await sleep_for(Millis(1));
      start_round("p1", 2).prompt = "雪地里的狐狸";
      held.reset();
      round_begun.set_value();
      co_await save.wait();
    };
    loop.run(save_while_the_round_moves_on());
    store_->test_library().test_set_fault_hook({});
    ASSERT_EQ(saved().size(), 1u);
    const SavedMeta& meta = saved()[0].second;
    EXPECT_EQ(meta.path.parent_path(), root_ / "out" / "r1");
    EXPECT_EQ(meta.path.filename().string().substr(15), "_r001_p1_01.png");
    EXPECT_TRUE(fs::is_regular_file(meta.path));
    EXPECT_EQ(logged().at(0).rfind("[SAVED r1 p1] " + meta.path.string() + " ", 0), 0u);
    EXPECT_EQ(round_1->size(), 1u);
    EXPECT_TRUE(states_["p1"].saved_by_hash_round->empty());
    const std::optional<PictureRecord> row = store_->test_library().record(meta.library_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->round, 1);
    EXPECT_EQ(row->prompt, "窗台上的橘猫");
    const std::vector<PngText> texts = read_png_text(read_file(meta.path));
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const PngText& text) {
      return text.keyword == "Description" && text.text == "窗台上的橘猫";
    }));

    deliver("p1", picture_response("http://h/a-large", make_png(240, 160, BITS)));
    EXPECT_EQ(logged().at(0).rfind("[UPDATED r2 p1] " + meta.path.string() + " -> ", 0), 0u);
    EXPECT_EQ(files_under(root_ / "out"), 1u);
    expect_library_in_step();
  }
}

// A kill at each point of a save, then a new attempt: the file and its row are in step,
// and the picture ends up saved exactly once.
TEST_F(CaptureStoreTest, AKillDuringASaveLeavesFilesAndRowsInStep) {
  constexpr int KILLED = 42;
  const struct {
    SavePoint point;
    size_t files_after_kill;
    const char* next_line;  // when the picture comes again
  } cases[] = {
      {SavePoint::kRowPending, 0, "[SAVED r1 p1] "},
      {SavePoint::kFileWritten, 1, "[SKIP r1 p1] "},
  };
  const std::string picture = make_png(120, 80, BITS);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.point));
    store_.reset();
    fs::remove_all(root_ / "out");
    const int status = testing::run_in_child([&] {
      next_attempt(params_);
      store_->test_library().test_set_fault_hook([&](SavePoint point) {
        if (point == c.point) ::_exit(KILLED);
      });
      deliver("p1", picture_response("http://h/a", picture));
    });
    ASSERT_EQ(status, KILLED);

    next_attempt(params_);  // the library is repaired as it opens
    EXPECT_EQ(files_under(root_ / "out"), c.files_after_kill);
    expect_library_in_step();
    deliver("p1", picture_response("http://h/a", picture));
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.next_line)) << lines[0];
    EXPECT_EQ(files_under(root_ / "out"), 1u);
    expect_library_in_step();
  }
}

constexpr const char* LIBRARY_OFF_LINE =
    "[WARN] 图库暂不可用，本次运行照常保存图片，之后可用 marlowen-library index 补登：";

// The library is an index of the files: whatever goes wrong with it, at the open or at any
// step of a save, every picture is written by the same rules as without it (new files and
// a larger copy), the run says once that it goes on without the library, and nothing is
// reported lost.
TEST_F(CaptureStoreTest, ALibraryThatCannotBeUsedNeverCostsAPicture) {
  constexpr int SHORT_WAIT_MS = 50;
  enum class Fault { kNotALibrary, kHeldPastItsWait, kRowNotMarkedAfterTheFile };
  const struct {
    const char* name;
    Fault fault;
    const char* reason;
  } cases[] = {
      {"a file that is not a library", Fault::kNotALibrary, "不是 Marlowen 图库文件"},
      {"another program's write held past the wait", Fault::kHeldPastItsWait, "锁定图库以写入"},
      {"the row cannot be marked once the file is written", Fault::kRowNotMarkedAfterTheFile,
       "记录图片已保存"},
  };
  const fs::path library_file = root_ / "out" / LIBRARY_FILE_NAME;
  std::optional<HeldWriteLock> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    held.reset();
    events_.clear();
    fs::remove_all(root_ / "out");
    ensure_dir(root_ / "out");
    if (c.fault == Fault::kNotALibrary) std::ofstream(library_file) << "a text file";
    make_store(params_);
    start_round("p1", 1);
    if (c.fault == Fault::kHeldPastItsWait) {
      store_->test_library().test_set_busy_timeout(SHORT_WAIT_MS);
      held.emplace(library_file);
      ASSERT_TRUE(held->locked());
    } else if (c.fault == Fault::kRowNotMarkedAfterTheFile) {
      store_->test_library().test_set_busy_timeout(SHORT_WAIT_MS);
      store_->test_library().test_set_fault_hook([&](SavePoint point) {
        if (point == SavePoint::kFileWritten && !held) held.emplace(library_file);
      });
    }

    deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS)));
    deliver("p1", picture_response("http://h/b", make_png(120, 80, OTHER_BITS)));
    deliver("p1", picture_response("http://h/a-larger", make_png(240, 160, BITS)));
    EXPECT_FALSE(store_->library_on());
    EXPECT_EQ(
        std::count_if(events_.begin(), events_.end(),
                      [](const StatusEvent& e) { return std::holds_alternative<LibraryOff>(e); }),
        1);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with(LIBRARY_OFF_LINE)) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[SAVED r1 p1] ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("[SAVED r1 p1] ")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("[UPDATED r1 p1] ")) << lines[3];
    ASSERT_EQ(saved().size(), 2u);
    EXPECT_EQ(probe_picture(read_file(saved()[0].second.path)), (PictureSize{240, 160}));
    EXPECT_EQ(files_under(root_ / "out"), 2u);
  }
  // The file written before its row could be marked is the row's, from the next open on.
  held.reset();
  next_attempt(params_);
  ASSERT_TRUE(store_->library_on());
  EXPECT_EQ(store_->test_library().check().missing.size(), 0u);
  EXPECT_EQ(store_->test_library().all_paths().size(), 1u);
}

// A library that went off (the folder's own file held by another program past its wait,
// or a shared library's server gone) is tried again before a save once a minute has passed,
// not sooner; once it is back, the run says so, records the files it saved or replaced
// meanwhile, and ends in step with the folder.
TEST_F(CaptureStoreTest, ALibraryThatWentOffIsOpenedAgainAtMostOnceAMinute) {
  constexpr int SHORT_WAIT_MS = 50;
  std::optional<testing::PostgresServer> database;
  std::optional<HeldWriteLock> held;
  const struct {
    const char* name;
    bool shared;
    const char* back_line;
  } kinds[] = {
      {"the folder's own file", false, "[INFO] 图库已重新打开，之后保存的图片照常记入图库："},
      {"a shared library", true, "[INFO] 共享图库已重新连接，之后保存的图片照常记入图库："},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    store_.reset();
    fs::remove_all(root_ / "out");
    RunParams params = params_;
    if (kind.shared) {
      database.emplace();
      database->create_database("pictures");
      params.library_url = database->connection_string("pictures");
    }
    next_attempt(params);
    ASSERT_TRUE(store_->library_on());
    const auto reach = [&](bool reachable) {
      if (kind.shared) {
        reachable ? database->restart() : database->kill_server();
      } else if (reachable) {
        held.reset();
      } else {
        store_->test_library().test_set_busy_timeout(SHORT_WAIT_MS);
        held.emplace(root_ / "out" / LIBRARY_FILE_NAME);
      }
    };
    const uint64_t bits[] = {BITS, OTHER_BITS, 0x1234'5678'9ABC'DEF0, 0xFEDC'BA98'7654'3210};
    const struct {
      double after;  // seconds since the previous save
      bool reachable;
      std::vector<const char*> lines;  // the starts of the lines the save logs
      bool on;
    } saves[] = {
        {0, true, {"[SAVED r1 p1] "}, true},
        {1, false, {LIBRARY_OFF_LINE, "[SAVED r1 p1] "}, false},  // gone: one warning
        // Back, but not a minute since: a new picture, and a larger copy of the first.
        {LIBRARY_RECONNECT_INTERVAL_S - 2, true, {"[SAVED r1 p1] ", "[UPDATED r1 p1] "}, false},
        // A minute since the warning: the three files written meanwhile are recorded.
        {2,
         true,
         {kind.back_line, "[INFO] 已补登图库暂不可用期间保存的 3 张图片", "[SAVED r1 p1] "},
         true},
    };
    for (size_t i = 0; i < std::size(saves); ++i) {
      SCOPED_TRACE(i);
      clock_ += saves[i].after;
      if (saves[i].reachable != store_->library_on()) reach(saves[i].reachable);
      deliver("p1", picture_response("http://h/" + std::to_string(i), make_png(120, 80, bits[i])));
      if (i == 2) deliver("p1", picture_response("http://h/0-large", make_png(240, 160, bits[0])));
      const auto lines = logged();
      ASSERT_EQ(lines.size(), saves[i].lines.size()) << ::testing::PrintToString(lines);
      for (size_t k = 0; k < lines.size(); ++k) {
        EXPECT_TRUE(lines[k].starts_with(saves[i].lines[k])) << lines[k];
      }
      EXPECT_EQ(store_->library_on(), saves[i].on);
    }
    EXPECT_EQ(store_->test_library().all_paths().size(), std::size(saves));
    expect_library_in_step();
    for (const auto& [fingerprint, meta] : saved()) {
      const std::optional<PictureRecord> row = store_->test_library().record(meta.library_id);
      ASSERT_TRUE(row);
      EXPECT_EQ(row->width, meta.size.width);
    }
    store_.reset();
    database.reset();
  }
}

// Two folders save into one shared library at once. A row that the other folder took over
// with a larger copy, or that another program removed, is an ordinary event: the picture is
// looked up as the library now stands (skipped, taken over, or its file recorded again),
// and the library stays on.
TEST_F(CaptureStoreTest, AnotherFoldersTakeOverOrARemovedRowKeepsASharedLibraryOn) {
  testing::PostgresServer database;
  database.create_database("pictures");
  params_.library_url = database.connection_string("pictures");
  next_attempt(params_);
  RunParams other_folder = params_;
  other_folder.output_dir = (root_ / "other").string();
  std::vector<std::string> other_lines;
  CaptureStore other(
      other_folder, [&](const std::string& line) { other_lines.push_back(line); },
      [](const StatusEvent&) {}, [this] { return clock_; });
  PageState other_round;
  other_round.active = true;
  other_round.round_no = 1;
  other_round.round_out = ensure_dir(root_ / "other" / "r1");
  other_round.submit_t0 = NOW - 1;
  other_round.max_save_per_round = 100;
  const auto deliver_other = [&](std::shared_ptr<browser::Response> resp) {
    EventLoop loop;
    loop.run(other.on_response(other_round, "p1", std::move(resp)));
  };
  {
    EventLoop loop;
    loop.run(other.open());
  }
  std::array<char, 256> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);

  deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS)));
  deliver_other(picture_response("http://h/a-larger", make_png(240, 160, BITS)));
  ASSERT_EQ(other_lines.size(), 1u);
  ASSERT_TRUE(other_lines[0].starts_with("[UPDATED r1 p1] ")) << other_lines[0];
  const fs::path taken_over_by_other = other.test_registry().entries().at(0).second.path;
  logged();

  const struct {
    const char* name;
    std::function<void()> meanwhile;
    int width;
    std::string line;  // the start of the one line the copy logs
  } copies[] = {
      {"larger than this folder's file, smaller than the other's", [] {}, 180,
       "[SKIP r1 p1] 图库中已有（" + std::string(host.data()) + "）：" +
           fs::absolute(taken_over_by_other).string()},
      {"larger than the other's", [] {}, 360, "[UPDATED r1 p1] "},
      {"a row another program removed",
       [&] {
         deliver("p1", picture_response("http://h/b", make_png(120, 80, OTHER_BITS)));
         logged();
         database.execute("pictures", "DELETE FROM pictures WHERE source_url = 'http://h/b'");
       },
       0, "[UPDATED r1 p1] "},
  };
  for (const auto& copy : copies) {
    SCOPED_TRACE(copy.name);
    copy.meanwhile();
    const bool removed = copy.width == 0;
    deliver("p1", picture_response("http://h/copy-" + std::to_string(copy.width),
                                   removed ? make_png(240, 160, OTHER_BITS)
                                           : make_png(copy.width, copy.width * 2 / 3, BITS)));
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with(copy.line)) << lines[0];
    EXPECT_TRUE(store_->library_on());
  }
  const CheckReport report = store_->test_library().check();
  EXPECT_TRUE(report.missing.empty());
  EXPECT_EQ(report.changed, std::vector<std::string>{});
  EXPECT_EQ(report.unrecorded, std::vector<std::string>{});
  EXPECT_EQ(store_->test_library().all_paths().size(),
            2u);  // the largest copy, and the other picture
}

// Another program holds the shared library's write lock while a save waits for it: the
// save, cancelled as a second Stop cancels it, ends at once instead of waiting out the
// lock's bound, its wait on the server ends too, and the library is not reported off.
TEST_F(CaptureStoreTest, ACancelledSaveNeverWaitsOnTheLibrary) {
  testing::PostgresServer database;
  database.create_database("pictures");
  params_.library_url = database.connection_string("pictures");
  next_attempt(params_);
  PgConnection holder(params_.library_url);
  // The library's write lock (its key is the application id), as another program's
  // registry step holds it.
  holder.run("SELECT pg_advisory_lock($1)", PgParams().add(LIBRARY_APPLICATION_ID), "lock");
  const auto waiting_for_the_lock = [&] {
    return holder.query_int(
               "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted", {},
               "locks") > 0;
  };
  EventLoop loop;
  auto cancel_while_it_waits = [&]() -> Task<void> {
    TaskHandle save = loop.scope().spawn(store_->on_response(
        states_["p1"], "p1", picture_response("http://h/a", make_png(120, 80, BITS))));
    const auto give_up = std::chrono::steady_clock::now() + HANG_LIMIT;
    while (!waiting_for_the_lock() && time_left(give_up) > Millis(0)) co_await sleep_for(Millis(5));
    EXPECT_TRUE(waiting_for_the_lock());
    save.cancel();
    co_await save.wait();
    EXPECT_TRUE(is_cancellation(save.error())) << failure_text(save.error());
    while (waiting_for_the_lock() && time_left(give_up) > Millis(0)) co_await sleep_for(Millis(5));
  };
  const auto start = std::chrono::steady_clock::now();
  loop.run(cancel_while_it_waits());
  EXPECT_LT(std::chrono::steady_clock::now() - start, HANG_LIMIT);
  EXPECT_FALSE(waiting_for_the_lock());
  EXPECT_EQ(logged(), std::vector<std::string>{});
  EXPECT_TRUE(saved().empty());
  EXPECT_EQ(files_under(root_ / "out"), 0u);
}

// The user deletes the library file during a run: the next save makes a new one there
// with this run's pictures, says so, and upgrades still reach their rows.
TEST_F(CaptureStoreTest, ALibraryFileDeletedDuringARunIsMadeAgainWithTheRunsPictures) {
  states_["p1"].prompt = "窗台上的橘猫";
  deliver("p1", picture_response("http://h/a", make_png(120, 80, BITS)));
  const fs::path library_file = root_ / "out" / LIBRARY_FILE_NAME;
  fs::remove(library_file);
  deliver("p1", picture_response("http://h/b", make_png(120, 80, OTHER_BITS)));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[WARN] 图库文件已被删除或替换，已在原处新建图库，补登本次运行的 1 张图片：" +
                          fs::absolute(library_file).string());
  EXPECT_TRUE(lines[2].starts_with("[SAVED r1 p1] ")) << lines[2];
  ASSERT_TRUE(fs::is_regular_file(library_file));
  EXPECT_EQ(store_->test_library().all_paths().size(), 2u);
  expect_library_in_step();

  deliver("p1", picture_response("http://h/a-larger", make_png(240, 160, BITS)));
  const std::optional<PictureRecord> a =
      store_->test_library().record(saved()[0].second.library_id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->width, 240);
  EXPECT_EQ(a->prompt, "窗台上的橘猫");
  expect_library_in_step();
}

}  // namespace
}  // namespace marlowen
