// The desktop's side of the window: whether it names a program that opens folders.
#include "panel/window_test_fixture.h"

namespace marlowen {
namespace {

// Whether the desktop names a program for folders, from its answer to the question.
TEST(FolderOpenerTest, OnlyAnAnswerNamingNoProgramMeansNone) {
  testing::ensure_offscreen_application("panel_test");
  const struct {
    QStringList query;
    bool found;
  } cases[] = {
      {{"sh", "-c", "echo org.gnome.Nautilus.desktop"}, true},
      {{"sh", "-c", "echo"}, false},               // asked, and no program named
      {{"sh", "-c", "exit 3"}, true},              // the question failed: no answer
      {{"/nonexistent/xdg-mime", "query"}, true},  // the desktop cannot be asked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.join(' ').toStdString());
    EXPECT_EQ(folder_opener_found(c.query), c.found);
  }
}

}  // namespace
}  // namespace marlowen
