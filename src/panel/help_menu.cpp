/*
 * Builds the help button, its menu and the F1 shortcut, and sends what they open through one
 * helper. That helper, open_or_say_why, hands a path to the desktop and turns a missing path or a
 * refusal into an error box. The guide is looked up afresh on each request, whereas the log
 * folder's path is fixed when the button is made.
 */
#include "panel/help_menu.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QShortcut>

#include "panel/main_window.h"
#include "panel/widgets.h"

namespace marlowen {

namespace {

// The guide's file name, in the source tree and where the package puts it.
constexpr const char* GUIDE_NAME = "README.zh-CN.md";

QString about_text(const std::filesystem::path& log_dir) {
  // All four values go into one arg call, so a '%1' inside a folder name is not taken for a
  // placeholder.
  return QStringLiteral("Marlowen %1\n%2\n\n工作文件夹：%3\n日志文件夹：%4")
      .arg(QStringLiteral(MARLOWEN_VERSION), QString::fromUtf8(PUBLISHER_ADDRESS),
           QDir::currentPath(),
           QString::fromStdString(std::filesystem::absolute(log_dir).string()));
}

void open_or_say_why(QWidget* window, Desktop& desktop, const QString& path, const QString& what) {
  if (path.isEmpty()) {
    desktop.show_error(window, QStringLiteral("错误"), QStringLiteral("找不到%1。").arg(what));
  } else if (const QString why = desktop.open_externally(path); !why.isEmpty()) {
    desktop.show_error(window, QStringLiteral("错误"),
                       QStringLiteral("无法打开%1：%2\n%3").arg(what, path, why));
  }
}

}  // namespace

QString users_guide_path() {
  const QString installed = QDir(QCoreApplication::applicationDirPath())
                                .filePath(QStringLiteral(MARLOWEN_BIN_TO_DOC_DIR "/") + GUIDE_NAME);
  const QString source = QStringLiteral(MARLOWEN_SOURCE_DIR "/") + GUIDE_NAME;
  // The installed copy wins when both exist.
  for (const QString& path : {installed, source}) {
    if (QFileInfo(path).isFile()) return QFileInfo(path).absoluteFilePath();
  }
  return {};
}

QPushButton* make_help_button(QWidget* window, Desktop& desktop, std::filesystem::path log_dir) {
  auto* button = named(new QPushButton(QStringLiteral("帮助"), window), "btn_help");
  button->setToolTip(QStringLiteral("使用说明（F1）、日志文件夹和版本"));
  auto* menu = new QMenu(button);
  // Made absolute now, so a later change of the working folder does not move it.
  const QString log_folder = QString::fromStdString(std::filesystem::absolute(log_dir).string());
  const auto open_guide = [window, &desktop] {
    open_or_say_why(window, desktop, users_guide_path(), QStringLiteral("使用说明"));
  };
  menu->addAction(QStringLiteral("使用说明（F1）"), window, open_guide);
  menu->addAction(QStringLiteral("打开日志文件夹"), window, [window, &desktop, log_folder] {
    open_or_say_why(window, desktop, log_folder, QStringLiteral("日志文件夹"));
  });
  menu->addAction(QStringLiteral("关于 Marlowen"), window, [window, &desktop, log_dir] {
    desktop.show_message(window, QStringLiteral("关于 Marlowen"), about_text(log_dir));
  });
  button->setMenu(menu);
  // The F1 in the menu entry is only label text; this shortcut binds the key, and it runs the same
  // lambda as the entry.
  auto* f1 = new QShortcut(QKeySequence::HelpContents, window);
  QObject::connect(f1, &QShortcut::activated, window, open_guide);
  return button;
}

}  // namespace marlowen
