// The window's help: the 帮助 button with its menu (the users' guide, the log folder, the
// version) and F1, which opens the guide.
#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>
#include <filesystem>

#include "panel/desktop.h"

namespace marlowen {

// The users' guide in Chinese: where the package installs it beside the program, else the
// one of the source tree the program was built from; empty when neither is there.
QString users_guide_path();

// Makes the 帮助 button (`btn_help`, a child of `window`) with its menu, and F1 on
// `window`. Its actions ask `desktop` to open the guide or `log_dir`, or show the
// program's version. `desktop` must outlive `window`. GUI thread only.
QPushButton* make_help_button(QWidget* window, Desktop& desktop, std::filesystem::path log_dir);

}  // namespace marlowen
