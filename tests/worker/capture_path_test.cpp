// The capture path with stand-in responses: gates, de-duplication, upgrades, file names
// and failed writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "browser/browser.h"
#include "capture/picture.h"
#include "common/event_loop.h"
#include "common/fs.h"
#include "support/fake_response.h"
#include "support/test_pictures.h"
#include "worker/worker.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::flip_low_bits;
using testing::make_png;

// Drives a real Worker with hand-built responses, with no browser or network, and checks what it
// records, logs and writes. The fixture gives each test its own folder, queues and worker; a test
// opens a round, delivers responses one at a time, then compares the worker's saved list, the
// round's own state, the drained log lines and the files on disk. A round must be open before a
// delivery can save anything. Opening another round resets the tab's state but not the worker's
// saved list, which is how duplicates are found across rounds.
constexpr uint64_t kBits = 0xA5C3'0F96'5A3C'F069;
// Differs from kBits in 32 of the 64 bits, far beyond the distance of 6 up to which two pictures
// count as copies, so a picture made from it is saved as a new one.
constexpr uint64_t kOtherBits = 0x0F0F'F0F0'3C3C'C3C3;

std::shared_ptr<browser::Response> picture_response(std::string url, std::string body) {
  return std::make_shared<FakeResponse>(std::move(url), "image/png", std::move(body));
}

class CapturePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("capture_path_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier run that had the same process id, and of the previous case
    // where a test calls SetUp itself.
    fs::remove_all(root_);
    RunParams params;
    params.output_dir = (root_ / "out").string();
    params.enable_916 = false;  // every shape passes unless a test says otherwise
    params.enable_43 = false;
    worker_ = std::make_unique<Worker>(params, log_q_, stop_, stat_q_, root_ / "logs" / "w.log");
    start_round("p1", 1);
  }
  void TearDown() override {
    worker_.reset();
    fs::remove_all(root_);
  }

  // The tab's capture opens for `round_no`, as if its reset happened `age` seconds ago.
  PageState& start_round(const std::string& label, int64_t round_no, double age = 1.0) {
    PageState& state = worker_->page_states()[label];
    // Replaces the whole state in place, so the round starts with no saved entries and no seen
    // addresses. Callers may keep the returned reference: it is the object the worker changes when
    // a response is delivered to the same label.
    state = PageState{};
    state.active = true;
    state.round_no = round_no;
    state.round_out = ensure_dir(root_ / "out" / ("r" + std::to_string(round_no)));
    // Backdating the reset takes the round past the early-response gate without sleeping. The
    // default of 1 second passes it, while the 0.1 seconds set by one of the gate cases does not.
    state.submit_t0 = monotonic_seconds() - age;
    state.max_save_per_round = 100;
    return state;
  }

  void deliver(const std::string& label, std::shared_ptr<browser::Response> resp) {
    EventLoop loop;
    // Runs the handler to its end before returning, so a test can check results at once. An
    // exception from the handler comes out here, which the failed-write test relies on.
    loop.run(worker_->on_response_common(label, std::move(resp)));
  }

  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    while (auto line = log_q_.try_pop()) lines.push_back(*line);
    // Draining removes the lines, so a second call returns just what was logged since the first.
    return lines;
  }

  size_t files_under(const fs::path& dir) {
    size_t n = 0;
    // The iterator throws if the folder does not exist. Opening a round creates "out" along with
    // the round's folder, so it is there even when nothing was saved.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
    return n;
  }

  fs::path root_;
  LogQueue log_q_;
  StatQueue stat_q_;
  StopFlag stop_;
  std::unique_ptr<Worker> worker_;
};

TEST_F(CapturePathTest, GatesDropResponsesSilentlyAndLeaveTheAddressUnmarked) {
  const std::string picture = make_png(120, 80, kBits);
  const struct {
    const char* name;
    std::function<void(PageState&)> arrange;
    std::shared_ptr<browser::Response> resp;
  } cases[] = {
      {"capture closed", [](PageState& s) { s.active = false; },
       picture_response("http://h/a", picture)},
      {"0.1 s after the reset", [](PageState& s) { s.submit_t0 = monotonic_seconds() - 0.1; },
       picture_response("http://h/a", picture)},
      {"cap of 0", [](PageState& s) { s.max_save_per_round = 0; },
       picture_response("http://h/a", picture)},
      {"no picture type or address", [](PageState&) {},
       std::make_shared<FakeResponse>("http://h/page", "text/html", picture)},
      {"upper-case content type", [](PageState&) {},
       std::make_shared<FakeResponse>("http://h/x", "Image/png", picture)},
      {"body read fails", [](PageState&) {},
       std::make_shared<FakeResponse>("http://h/a.png", "image/png", picture, true)},
      {"one byte short", [](PageState&) {},
       picture_response("http://h/a", make_png(90, 60, kBits, MIN_BYTES - 1))},
      {"not a picture", [](PageState&) {}, picture_response("http://h/a", std::string(30000, 'x'))},
  };
  for (const auto& c : cases) {
    // Every case begins with an open round that would accept a good picture; the case then spoils
    // one condition, either in the state or in the response.
    PageState& state = start_round("p1", 1);
    c.arrange(state);
    deliver("p1", c.resp);
    EXPECT_TRUE(worker_->global_saved().empty()) << c.name;
    EXPECT_TRUE(state.saved_by_hash_round.empty()) << c.name;
    EXPECT_TRUE(state.seen_urls_round->empty()) << c.name;
    EXPECT_TRUE(logged().empty()) << c.name;
  }
  EXPECT_EQ(files_under(root_ / "out"), 0u);
}

TEST_F(CapturePathTest, SavesAtTheGateEdgesAndByAddressWithoutContentType) {
  // Exactly MIN_BYTES is accepted; the gate test shows that one byte less is dropped.
  deliver("p1", picture_response("http://h/exact", make_png(90, 60, kBits, MIN_BYTES)));
  start_round("p1", 2, EARLY_RESPONSE_GATE_SEC + 0.01);
  // With an empty content type the address alone makes this a candidate. The body is a PNG
  // although the address says webp.
  deliver("p1", std::make_shared<FakeResponse>("http://h/pic.webp?x=1", "",
                                               make_png(120, 80, kOtherBits)));
  ASSERT_EQ(worker_->global_saved().size(), 2u);
  EXPECT_EQ(worker_->global_saved()[0].second.received_bytes, static_cast<int64_t>(MIN_BYTES));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  // Searching backwards from position 0 can match just at the start, so this is a starts-with
  // test.
  EXPECT_EQ(lines[0].rfind("[SAVED r1 p1] ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[SAVED r2 p1] ", 0), 0u) << lines[1];
}

TEST_F(CapturePathTest, AnAspectRejectIsSilent) {
  RunParams params;
  params.output_dir = (root_ / "out").string();  // 9:16 upright only: 120 x 80 is rejected
  // The new worker knows nothing of the round that SetUp opened, so the round has to be opened
  // again.
  worker_ = std::make_unique<Worker>(params, log_q_, stop_, stat_q_, root_ / "logs" / "w.log");
  start_round("p1", 1);
  deliver("p1", picture_response("http://h/a", make_png(120, 80, kBits)));
  EXPECT_TRUE(worker_->global_saved().empty());
  // 90 x 160 is exactly 9:16. That it is saved shows the shape alone stopped the first picture.
  deliver("p1", picture_response("http://h/b", make_png(90, 160, kBits)));
  EXPECT_EQ(worker_->global_saved().size(), 1u);
}

// A first picture is saved, then a second copy arrives: which branch, which file.
TEST_F(CapturePathTest, SecondCopiesUpgradeOnlyWhenBetter) {
  // The first picture is 120 x 80, an area of 9600. A copy is within 6 bits of it and replaces it
  // when its area is larger (240 x 160 is 38400), or when the area is equal and it has more bytes.
  // At 100 x 80, or 8000, even 60000 bytes do not help. At 7 bits the second picture is a new one.
  const struct {
    const char* name;
    std::string second;
    size_t files, entries;
    bool updated;
  } cases[] = {
      {"distance 6, larger", make_png(240, 160, flip_low_bits(kBits, 6)), 1, 1, true},
      {"distance 7, larger", make_png(240, 160, flip_low_bits(kBits, 7)), 2, 2, false},
      {"equal area, equal bytes", make_png(120, 80, kBits), 1, 1, false},
      {"equal area, more bytes", make_png(120, 80, kBits, 40000), 1, 1, true},
      {"smaller area, more bytes", make_png(100, 80, kBits, 60000), 1, 1, false},
  };
  for (const auto& c : cases) {
    // Each case needs an empty worker and folder, so the fixture is rebuilt by hand here and taken
    // down at the end of the loop. The framework's own TearDown then finds a null worker and no
    // folder, which it tolerates.
    SetUp();
    const std::string first = make_png(120, 80, kBits);
    ASSERT_EQ(hamming_hex(image_dhash_from_bytes(first), image_dhash_from_bytes(c.second)) <= 6,
              c.files == 1)
        << c.name << ": the test picture does not have the intended fingerprint";
    deliver("p1", picture_response("http://h/first", first));
    const fs::path saved = worker_->global_saved().at(0).second.path;
    deliver("p1", picture_response("http://h/second", c.second));

    EXPECT_EQ(files_under(root_ / "out"), c.files) << c.name;
    EXPECT_EQ(worker_->global_saved().size(), c.entries) << c.name;
    const auto lines = logged();
    // The line must name the first file's path, as an upgrade overwrites that file instead of
    // adding one.
    const bool updated =
        lines.back().rfind("[UPDATED r1 p1] " + saved.string() + " -> 更高清 (", 0) == 0;
    EXPECT_EQ(updated, c.updated) << c.name << ": " << lines.back();
    // The address is marked as seen whether the copy was kept or not.
    EXPECT_TRUE(worker_->page_states()["p1"].seen_urls_round->contains("http://h/second"))
        << c.name;
    if (c.updated) {
      EXPECT_EQ(worker_->global_saved().at(0).second.received_bytes,
                static_cast<int64_t>(c.second.size()))
          << c.name;
      // The round keeps its own record of the picture, which must change together with the
      // worker's list.
      EXPECT_EQ(worker_->page_states()["p1"].saved_by_hash_round.begin()->second.received_bytes,
                static_cast<int64_t>(c.second.size()))
          << c.name;
    }
    TearDown();
  }
}

TEST_F(CapturePathTest, TheOldestNearKeyWinsEvenWhenANewerOneIsCloser) {
  deliver("p1", picture_response("http://h/1", make_png(120, 80, kBits)));
  deliver("p1", picture_response("http://h/2", make_png(120, 80, flip_low_bits(kBits, 9))));
  ASSERT_EQ(worker_->global_saved().size(), 2u);
  // 6 bits from the older key, 3 from the newer one.
  const std::string probe = image_dhash_from_bytes(make_png(120, 80, flip_low_bits(kBits, 6)));
  ASSERT_EQ(hamming_hex(probe, worker_->global_saved()[1].first), 3);
  // Both keys are within 6 bits of the probe, so a search for the closest would return the second.
  // The first saved must win.
  EXPECT_EQ(worker_->_find_near_duplicate_key(probe), worker_->global_saved()[0].first);
}

TEST_F(CapturePathTest, FileNamesCarryPaddedRoundAndOrdinal) {
  PageState& state = start_round("p2", 1234);
  // With 99 entries present the next ordinal is 100, and the cap of 100 leaves room for just this
  // one picture.
  for (int i = 0; i < 99; ++i) state.saved_by_hash_round["k" + std::to_string(i)] = SavedMeta{};
  deliver("p2", picture_response("http://h/a", make_png(120, 80, kBits)));
  start_round("p2", 7);
  deliver("p2", picture_response("http://h/b", make_png(120, 80, kOtherBits)));

  ASSERT_EQ(worker_->global_saved().size(), 2u);
  const std::string first = worker_->global_saved()[0].second.path.filename().string();
  const std::string second = worker_->global_saved()[1].second.path.filename().string();
  // Skips the first 15 characters of the name. The round is padded to three digits and the ordinal
  // to two, and longer numbers are not cut: 1234 and 100 stay whole, 7 becomes 007 and 1 becomes
  // 01.
  EXPECT_EQ(first.substr(15), "_r1234_p2_100.png");
  EXPECT_EQ(second.substr(15), "_r007_p2_01.png");
  const auto lines = logged();
  EXPECT_EQ(lines[1].rfind("[SAVED r7 p2] ", 0), 0u);
  EXPECT_NE(lines[1].find("(120x80, "), std::string::npos);
}

TEST_F(CapturePathTest, ALargerCopyInALaterRoundOverwritesTheEarlierFile) {
  deliver("p1", picture_response("http://h/small", make_png(120, 80, kBits)));
  const fs::path first_path = worker_->global_saved()[0].second.path;
  PageState& later = start_round("p1", 2);
  const std::string large = make_png(240, 160, kBits);
  deliver("p1", picture_response("http://h/large", large));

  EXPECT_EQ(worker_->global_saved().size(), 1u);
  // The upgrade belongs to the earlier entry, so it adds nothing to the later round's own record.
  EXPECT_TRUE(later.saved_by_hash_round.empty());
  EXPECT_EQ(files_under(root_ / "out"), 1u);
  EXPECT_EQ(worker_->global_saved()[0].second.size, (std::pair<int64_t, int64_t>{240, 160}));
  EXPECT_EQ(image_dhash_from_bytes(image_to_png_bytes(large)),
            image_dhash_from_bytes(read_file(first_path)));
}

TEST_F(CapturePathTest, AWriteIntoARemovedFolderLeavesNoTrace) {
  fs::remove_all(worker_->page_states()["p1"].round_out);
  EXPECT_THROW(deliver("p1", picture_response("http://h/a", make_png(120, 80, kBits))),
               fs::filesystem_error);
  // A failed write must leave no entry and no seen address, or the retry below could be taken for
  // a duplicate of a picture that is not on disk.
  EXPECT_TRUE(worker_->global_saved().empty());
  EXPECT_TRUE(worker_->page_states()["p1"].saved_by_hash_round.empty());
  EXPECT_TRUE(worker_->page_states()["p1"].seen_urls_round->empty());
  EXPECT_EQ(files_under(root_ / "out"), 0u);
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[WARN r1 p1] ", 0), 0u) << lines[0];

  // The folder comes back: the same address is examined afresh and saved.
  ensure_dir(worker_->page_states()["p1"].round_out);
  deliver("p1", picture_response("http://h/a", make_png(120, 80, kBits)));
  EXPECT_EQ(worker_->global_saved().size(), 1u);
}

}  // namespace
}  // namespace marlowen
