#include "panel/qt_translations.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace marlowen {

namespace {

// Qt 6 names the file dialog's kinds of file ("Folder", "%1 File") in the context of its
// icon provider, which Debian's Chinese translations lack; they hold the same texts in the
// file dialog's own context, where Qt 5 looked them up.
class FileKindTranslator final : public QTranslator {
 public:
  FileKindTranslator(const QTranslator& qtbase, QObject* parent)
      : QTranslator(parent), qtbase_(qtbase) {}

  QString translate(const char* context, const char* source, const char*, int n) const override {
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
    return qtbase_.translate("QFileDialog", source, nullptr, n);
  }
  bool isEmpty() const override { return false; }

 private:
  const QTranslator& qtbase_;
};

}  // namespace

bool load_qt_translations(QCoreApplication& app) {
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  QLocale::setDefault(chinese);
  auto* translator = new QTranslator(&app);
  if (!translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(new FileKindTranslator(*translator, &app));
  return QCoreApplication::installTranslator(translator);
}

}  // namespace marlowen
