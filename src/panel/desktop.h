// What the window asks of the desktop: message boxes, the folder dialog, and opening
// folders and pictures in the desktop's own programs.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>

namespace marlowen {

// How long the desktop may take to say which program opens folders: it answers from its
// configuration files at once; a hung helper must not hold the window.
inline constexpr std::chrono::milliseconds FOLDER_OPENER_QUERY_BOUND{3000};

// Why no folder can be opened when the desktop names no program for folders.
inline constexpr const char* NO_FOLDER_OPENER_TEXT = "系统中没有可以打开文件夹的程序，请手动打开。";

// The desktop of the user's session. GUI thread only. The window's tests give the
// window a subclass that records instead.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Shows a modal error box over `parent`.
  virtual void show_error(QWidget* parent, const QString& title, const QString& text);
  // The folder the user picks in the platform's folder dialog, which opens at `start`;
  // empty when cancelled.
  virtual QString ask_folder(QWidget* parent, const QString& start);
  // The folder the user picks to export pictures into, in the platform's folder dialog,
  // which opens at `start`; empty when cancelled.
  virtual QString ask_export_folder(QWidget* parent, const QString& start);
  // The file the user picks in the platform's file dialog titled `title`, which opens at
  // `start` and shows the files `filter` names (Qt's filter form); empty when cancelled.
  virtual QString ask_file(QWidget* parent, const QString& title, const QString& start,
                           const QString& filter);
  // Asks `question` with Yes and No; true for Yes.
  virtual bool confirm(QWidget* parent, const QString& question);
  // Opens `path`, a folder or a picture, in the desktop's file manager or viewer. Empty on
  // success; otherwise why not: NO_FOLDER_OPENER_TEXT for a folder when the desktop names
  // no program for folders.
  virtual QString open_externally(const QString& path);
  // Raises a desktop notification with `title` and `body` through the freedesktop
  // notification service on the session bus; nothing when there is no such service.
  // Never waits for the service.
  virtual void notify(const QString& title, const QString& body);
};

// True unless `query`, the desktop's answer to which program opens folders (xdg-mime's
// command line, run with the bound above), runs and names none. A desktop that cannot be
// asked is trusted to open folders.
bool folder_opener_found(const QStringList& query = {"xdg-mime", "query", "default",
                                                     "inode/directory"});

}  // namespace marlowen
