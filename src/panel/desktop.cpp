#include "panel/desktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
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

void Desktop::notify(const QString& title, const QString& body) {
  static const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;  // no session bus: no desktop to tell
  QDBusMessage call = QDBusMessage::createMethodCall(
      SERVICE, QStringLiteral("/org/freedesktop/Notifications"), SERVICE, QStringLiteral("Notify"));
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the
  // server's own).
  call << QStringLiteral("Marlowen") << 0U << QString() << title << body << QStringList()
       << QVariantMap() << -1;
  // Sent without waiting for the answer: without a service the bus answers with an error
  // nobody reads, and the service's answer, an id, is of no use either.
  bus.send(call);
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
