// A plan that the programs of several computers run on one shared library: counts over
// every computer's pictures, and claims that divide the prompts among the rounds.
#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library/library.h"
#include "library/library_fixture.h"
#include "library/postgres.h"
#include "support/postgres_server.h"
#include "support/test_pictures.h"

namespace marlowen {
namespace {

using testing::picture_of;

namespace fs = std::filesystem;

// Long enough for any test: claims here expire only when a test says so (0 seconds).
constexpr int64_t LONG_EXPIRY = 3600;

// The first prompt below `target` that no one works on; remembers the standing it saw.
struct FirstFree {
  int64_t target;
  std::vector<PromptStanding>* seen = nullptr;
  std::optional<size_t> operator()(const std::vector<PromptStanding>& standing) const {
    if (seen != nullptr) *seen = standing;
    for (size_t i = 0; i < standing.size(); ++i) {
      if (standing[i].pictures < target && standing[i].workers == 0) return i;
    }
    return std::nullopt;
  }
};

class SharedPlanTest : public testing::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    server_ = std::make_unique<testing::PostgresServer>();
    server_->create_database("pictures");
    url_ = server_->connection_string("pictures");
  }
  void TearDown() override {
    server_.reset();
    ScratchFolderTest::TearDown();
  }
  std::unique_ptr<PictureLibrary> open(const std::string& folder) {
    return PictureLibrary::open(dir_ / folder, url_);
  }
  // A plan of `prompts` prompts named "{name} {k}", recorded in the library.
  PlanRecord recorded_plan(PictureLibrary& library, const std::string& name, size_t prompts,
                           int64_t target) {
    PlanRecord plan{name, {}, target};
    for (size_t k = 0; k < prompts; ++k) plan.prompts.push_back(name + " " + std::to_string(k));
    library.record_plan(plan);
    return plan;
  }

  std::unique_ptr<testing::PostgresServer> server_;
  std::string url_;
};

// Claimers that take prompts at the same moment each get one of their own while one is
// free; only then do they share.
TEST_F(SharedPlanTest, ClaimersAtOnceNeverShareAPromptWhileAnotherIsFree) {
  constexpr size_t CLAIMERS = 4;
  std::vector<std::unique_ptr<PictureLibrary>> libraries;
  for (size_t k = 0; k < CLAIMERS; ++k) libraries.push_back(open("f" + std::to_string(k)));
  for (int attempt = 0; attempt < 5; ++attempt) {
    const PlanRecord plan =
        recorded_plan(*libraries[0], "plan" + std::to_string(attempt), CLAIMERS, 1);
    std::vector<std::optional<PromptClaim>> claims(CLAIMERS);
    std::barrier start(CLAIMERS);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < CLAIMERS; ++k) {
      threads.emplace_back([&, k] {
        start.arrive_and_wait();
        claims[k] = libraries[k]->claim_prompt(plan.id, FirstFree{1}, LONG_EXPIRY);
      });
    }
    for (auto& thread : threads) thread.join();
    std::set<size_t> positions;
    for (const auto& claim : claims) {
      ASSERT_TRUE(claim.has_value()) << "attempt " << attempt;
      positions.insert(claim->position);
    }
    EXPECT_EQ(positions.size(), CLAIMERS) << "attempt " << attempt;

    // Every prompt taken: a further claimer sees each worked on once.
    std::vector<PromptStanding> seen;
    EXPECT_FALSE(libraries[0]->claim_prompt(plan.id, FirstFree{1, &seen}, LONG_EXPIRY));
    ASSERT_EQ(seen.size(), CLAIMERS);
    for (const PromptStanding& prompt : seen) EXPECT_EQ(prompt.workers, 1);
    // A round that ends releases its prompt.
    libraries[2]->release_claim(claims[2]->claim_id);
    const auto again = libraries[0]->claim_prompt(plan.id, FirstFree{1}, LONG_EXPIRY);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->position, claims[2]->position);
  }
}

// A claim whose computer died mid-round expires, and its prompt is taken again; the
// library's report names the computer of a live claim.
TEST_F(SharedPlanTest, AnExpiredClaimIsTakenOver) {
  const auto first = open("a");
  const auto second = open("b");
  const PlanRecord plan = recorded_plan(*first, "plan", 2, 1);
  const auto dead = first->claim_prompt(plan.id, FirstFree{1}, 0);  // expires at once
  ASSERT_TRUE(dead.has_value());
  const auto live = second->claim_prompt(plan.id, FirstFree{1}, LONG_EXPIRY);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->position, dead->position);
  const std::vector<PlanReport> reports = first->latest_plans(5);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].prompts[live->position].working.size(), 1u);
  EXPECT_TRUE(reports[0].prompts[1 - live->position].working.empty());
}

// Two plans on one library: one's claims, and a claim transaction of one under way, never
// hold the other up; within a plan, a prompt being claimed right now counts as worked on
// without a wait.
TEST_F(SharedPlanTest, DifferentPlansDoNotHinderEachOther) {
  const auto library = open("a");
  const PlanRecord busy = recorded_plan(*library, "busy", 2, 1);
  const PlanRecord other = recorded_plan(*library, "other", 2, 1);
  ASSERT_TRUE(library->claim_prompt(busy.id, FirstFree{1}, LONG_EXPIRY));

  // Another program in the middle of a claim of "busy": it holds the rows of its prompts.
  PgConnection claiming(url_);
  claiming.run("BEGIN", "test");
  claiming.run("SELECT position FROM plan_prompts WHERE plan_id = 'busy' FOR UPDATE", "test");

  std::vector<PromptStanding> seen;
  const auto free_plan = library->claim_prompt(other.id, FirstFree{1, &seen}, LONG_EXPIRY);
  ASSERT_TRUE(free_plan.has_value());
  EXPECT_EQ(free_plan->position, 0u);
  EXPECT_EQ(seen[0].workers, 0);
  EXPECT_EQ(seen[1].workers, 0);

  EXPECT_FALSE(library->claim_prompt(busy.id, FirstFree{1, &seen}, LONG_EXPIRY));
  EXPECT_EQ(seen[0].workers, 1);  // its claim
  EXPECT_EQ(seen[1].workers, 1);  // being claimed by the other program
  claiming.run("ROLLBACK", "test");
}

// A prompt's count takes in the pictures of every computer and folder.
TEST_F(SharedPlanTest, CountsTakeInEveryFoldersPictures) {
  const auto first = open("a");
  const auto second = open("b");
  const PlanRecord plan = recorded_plan(*first, "plan", 2, 2);
  const std::string png = testing::make_png(90, 160, 9);
  testing::save_picture(*first, picture_of("plan 0", "r1/a.png", 1, png), png);
  testing::save_picture(*second, picture_of("plan 0", "r1/b.png", 2, png), png);
  testing::save_picture(*second, picture_of("plan 1", "r1/c.png", 3, png), png);
  const std::vector<PromptCount> counts = second->plan_counts(plan.id);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].pictures, 2);
  EXPECT_EQ(counts[1].pictures, 1);
  std::vector<PromptStanding> seen;
  const auto claim = first->claim_prompt(plan.id, FirstFree{2, &seen}, LONG_EXPIRY);
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->position, 1u);  // the first is done
  EXPECT_EQ(seen[0].pictures, 2);
}

}  // namespace
}  // namespace marlowen
