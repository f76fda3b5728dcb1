// A folder's own library and its collection plans: each prompt's count of pictures saved
// as new, across programs and runs, and the report of the latest plans.
#include <gtest/gtest.h>

#include "library/library.h"
#include "library/library_fixture.h"
#include "support/test_pictures.h"

namespace marlowen {
namespace {

using testing::picture_of;

class LibraryPlanTest : public testing::ScratchFolderTest {};

// A prompt's count is the pictures saved as new with it: an upgrade adds none, a picture
// of another prompt none, and a library opened again (a later run) counts the same.
TEST_F(LibraryPlanTest, APromptCountsItsNewPicturesOnly) {
  const PlanRecord plan{"0123456789abcdef", {"红色的猫", "蓝色的狗", "绿色的鸟"}, 2};
  const std::string png = testing::make_png(90, 160, 7);
  {
    auto library = PictureLibrary::open(dir_);
    EXPECT_TRUE(library->plan_counts(plan.id).empty());  // not recorded yet
    EXPECT_TRUE(library->latest_plans(5).empty());
    library->record_plan(plan);
    const int64_t cat =
        testing::save_picture(*library, picture_of("红色的猫", "r1/a.png", 1, png), png);
    testing::save_picture(*library, picture_of("红色的猫", "r2/b.png", 2, png), png);
    testing::save_picture(*library, picture_of("蓝色的狗", "r3/c.png", 3, png), png);
    testing::save_picture(*library, picture_of("红色的猫x", "r4/d.png", 4, png), png);
    const std::string large = testing::make_png(180, 320, 7);
    PictureRecord larger = picture_of("蓝色的狗", "r1/a.png", 1, large);
    auto transaction = library->begin_write();
    transaction.upgrade_pending(cat, larger);
    transaction.commit();
    library->write_picture(cat, "r1/a.png", large, PictureLibrary::FileWrite::kReplace);
  }
  auto later = PictureLibrary::open(dir_);
  later->record_plan(plan);  // a second run of the plan
  const std::vector<PromptCount> counts = later->plan_counts(plan.id);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].pictures, 2);
  EXPECT_EQ(counts[1].pictures, 1);
  EXPECT_EQ(counts[2].pictures, 0);
  EXPECT_FALSE(counts[0].last_saved.empty());
  EXPECT_TRUE(counts[2].last_saved.empty());

  const std::vector<PlanReport> reports = later->latest_plans(5);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, plan.id);
  EXPECT_EQ(reports[0].target, 2);
  ASSERT_EQ(reports[0].prompts.size(), 3u);
  EXPECT_EQ(reports[0].prompts[1].text, "蓝色的狗");
  EXPECT_EQ(reports[0].prompts[1].count.pictures, 1);
  EXPECT_TRUE(reports[0].prompts[0].working.empty());

  // A folder's own file chooses from the counts and claims nothing.
  std::vector<PromptStanding> seen;
  const auto claim = later->claim_prompt(
      plan.id,
      [&](const std::vector<PromptStanding>& standing) {
        seen = standing;
        return std::optional<size_t>(1);
      },
      60);
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->position, 1u);
  EXPECT_EQ(claim->claim_id, 0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].pictures, 2);
  EXPECT_EQ(seen[0].workers, 0);
  EXPECT_NO_THROW(later->release_claim(0));
}

}  // namespace
}  // namespace marlowen
