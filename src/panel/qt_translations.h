// Qt's own texts in Chinese.
#pragma once

#include <QCoreApplication>

namespace marlowen {

// Makes Qt's own dialogs and buttons (the folder chooser, message boxes) speak Chinese
// with Qt's translations from the system (Debian's qt6-translations-l10n), loaded into
// `app`, and makes Chinese the default locale, so that dates, months and weekdays (the
// file dialog's, the calendar's) are written in Chinese too, whatever the system's
// locale. False, leaving the texts in English, when the translations are not installed.
bool load_qt_translations(QCoreApplication& app);

}  // namespace marlowen
