// Qt's own texts in Chinese.
#include <QAbstractFileIconProvider>

#include "panel/window_test_fixture.h"

namespace marlowen {
namespace {

// Qt's own buttons, as in the folder chooser and the message boxes, speak Chinese.
TEST(QtTranslationsTest, QtsOwnButtonsSpeakChinese) {
  testing::ensure_offscreen_application("panel_test");  // no window is shown
  ASSERT_TRUE(load_qt_translations(*QCoreApplication::instance()));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "取消");
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), "查找范围：");
  // The file dialog's kinds of file and dates, and the calendar's months.
  EXPECT_EQ(QAbstractFileIconProvider().type(QFileInfo(QDir::tempPath())), "文件夹");
  EXPECT_EQ(QLocale().monthName(12), "十二月");
  EXPECT_FALSE(QLocale().toString(QDate(2026, 12, 18), QLocale::ShortFormat).contains("Dec"));
}

}  // namespace
}  // namespace marlowen
