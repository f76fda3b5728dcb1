#include "panel/desktop.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>

namespace marlowen {

void Desktop::show_error(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, title, text);
}

QString Desktop::ask_folder(QWidget* parent, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, QStringLiteral("选择输出文件夹"), start);
}

QString Desktop::ask_export_folder(QWidget* parent, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, QStringLiteral("选择导出文件夹"), start);
}

QString Desktop::ask_file(QWidget* parent, const QString& title, const QString& start,
                          const QString& filter) {
  return QFileDialog::getOpenFileName(parent, title, start, filter);
}

bool Desktop::confirm(QWidget* parent, const QString& question) {
  return QMessageBox::question(parent, QStringLiteral("确认"), question) == QMessageBox::Yes;
}

QString Desktop::open_externally(const QString& path) {
  // Without a program for folders the desktop's opener fails in silence.
  if (QFileInfo(path).isDir() && !folder_opener_found()) {
    return QString::fromUtf8(NO_FOLDER_OPENER_TEXT);
  }
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
    return QStringLiteral("打开失败。");
  }
  return {};
}

bool folder_opener_found(const QStringList& query) {
  QProcess asker;
  asker.start(query.first(), query.mid(1), QIODevice::ReadOnly);
  if (!asker.waitForFinished(static_cast<int>(FOLDER_OPENER_QUERY_BOUND.count()))) {
    asker.kill();
    asker.waitForFinished();
    return true;
  }
  if (asker.exitStatus() != QProcess::NormalExit || asker.exitCode() != 0) return true;
  return !asker.readAllStandardOutput().trimmed().isEmpty();
}

}  // namespace marlowen
