#include "panel/desktop.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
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

void Desktop::show_message(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}

CloseAnswer Desktop::ask_close_during_run(QWidget* parent, const QString& question) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("关闭窗口"), question,
                  QMessageBox::NoButton, parent);
  QPushButton* after_round =
      box.addButton(QStringLiteral("本轮结束后关闭"), QMessageBox::AcceptRole);
  QPushButton* now = box.addButton(QStringLiteral("立即关闭"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  box.setDefaultButton(after_round);
  box.setEscapeButton(cancel);
  auto* remember = new QCheckBox(QStringLiteral("不再询问"), &box);
  box.setCheckBox(remember);
  box.exec();
  CloseAnswer answer;
  if (box.clickedButton() == after_round) answer.choice = CloseChoice::kAfterRound;
  if (box.clickedButton() == now) answer.choice = CloseChoice::kNow;
  answer.remember = answer.choice != CloseChoice::kCancel && remember->isChecked();
  return answer;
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
