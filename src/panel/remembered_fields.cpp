/*
 * Reduces each field to a key, its widgets, a default and a get/set pair, so that restoring,
 * loading, saving and enabling are loops that know nothing of widget types. Registration must come
 * before load, because the value a widget shows when it is added becomes its default. A setter
 * refuses a value that does not suit its field, and load passes over the refusal and goes on with
 * the next field.
 */
#include "panel/remembered_fields.h"

#include <QAbstractButton>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <utility>

namespace marlowen {

void RememberedFields::add(QString key, std::vector<QWidget*> widgets,
                           std::function<QVariant()> get,
                           std::function<bool(const QVariant&)> set) {
  QVariant default_value = get();
  fields_.push_back({std::move(key), std::move(widgets), std::move(default_value), std::move(get),
                     std::move(set)});
}

template <typename Widget>
void RememberedFields::add_text_field(Widget* field, QString (Widget::*text)() const,
                                      void (Widget::*set_text)(const QString&)) {
  add(
      field->objectName(), {field}, [field, text] { return QVariant((field->*text)()); },
      [field, set_text](const QVariant& value) {
        // QSettings reads an INI value with an unquoted comma as a string list, whose toString()
        // is empty; refusing it keeps the field's text from being wiped.
        if (value.typeId() != QMetaType::QString) return false;
        (field->*set_text)(value.toString());
        return true;
      });
}

void RememberedFields::add_entry(QLineEdit* entry) {
  add_text_field(entry, &QLineEdit::text, &QLineEdit::setText);
}

void RememberedFields::add_entry(QLineEdit* entry,
                                 std::function<QString(const QString&)> kept_form) {
  // Registers first, so that the default is the full text, then replaces only the getter of the
  // field just appended: `kept_form` shapes what is saved, not what restore_defaults shows.
  add_entry(entry);
  fields_.back().get = [entry, kept_form = std::move(kept_form)] {
    return QVariant(kept_form(entry->text()));
  };
}

void RememberedFields::add_check(QCheckBox* box) {
  add(
      box->objectName(), {box}, [box] { return QVariant(box->isChecked()); },
      [box](const QVariant& value) {
        // The file keeps true and false as text.
        const QString text = value.toString();
        if (text != u"true" && text != u"false") return false;
        box->setChecked(text == u"true");
        return true;
      });
}

void RememberedFields::add_choice(QButtonGroup* group, const QStringList& values) {
  const QList<QAbstractButton*> group_buttons = group->buttons();
  std::vector<QWidget*> buttons(group_buttons.begin(), group_buttons.end());
  add(
      group->objectName(), std::move(buttons),
      [group, values] { return QVariant(values.value(group->checkedId())); },
      [group, values](const QVariant& value) {
        // A name not in `values` gives -1, and an id without a button gives null; either leaves
        // the choice as it was.
        const qsizetype index = values.indexOf(value.toString());
        QAbstractButton* button = index < 0 ? nullptr : group->button(static_cast<int>(index));
        if (button == nullptr) return false;
        button->setChecked(true);
        return true;
      });
}

void RememberedFields::add_text(QPlainTextEdit* box) {
  add_text_field(box, &QPlainTextEdit::toPlainText, &QPlainTextEdit::setPlainText);
}

void RememberedFields::restore_defaults() const {
  for (const Field& field : fields_) field.set(field.default_value);
}

bool RememberedFields::load(QSettings& settings) const {
  if (settings.status() != QSettings::NoError) return false;
  for (const Field& field : fields_) {
    if (settings.contains(field.key)) field.set(settings.value(field.key));
  }
  return true;
}

bool RememberedFields::save(QSettings& settings) const {
  for (const Field& field : fields_) settings.setValue(field.key, field.get());
  // setValue changes the values in memory; sync writes them out, so the status tells of a failed
  // write only after it.
  settings.sync();
  return settings.status() == QSettings::NoError;
}

void RememberedFields::set_enabled(bool enabled) const {
  for (const Field& field : fields_) {
    for (QWidget* widget : field.widgets) widget->setEnabled(enabled);
  }
}

QString default_settings_file() {
  const QString config =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/marlowen";
  const QString working = QDir::currentPath();
  // Sixteen hex digits of the path's hash tell apart working folders of the same name, such as
  // /a/pics and /b/pics.
  const QString key = QString::fromLatin1(
      QCryptographicHash::hash(working.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
  const QString name = QFileInfo(working).fileName();
  const QString file =
      QStringLiteral("%1/folders/%2-%3.ini").arg(config, name.isEmpty() ? "root" : name, key);
  const QString single_file = config + "/marlowen.ini";
  // The checks run left to right, so the "folders" directory is made here only when there is an
  // old file to move and no new one it would replace.
  if (!QFileInfo::exists(file) && QFileInfo::exists(single_file) &&
      QDir().mkpath(config + "/folders")) {
    QFile::rename(single_file, file);
  }
  return file;
}

}  // namespace marlowen
