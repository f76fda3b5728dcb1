// The window's fields as remembered between launches: each field's value as the window
// was built (its default), and its value in a settings file, keyed by the field's
// object name.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <vector>

namespace marlowen {

// The remembered fields of one window. GUI thread only, like the widgets it refers to;
// the widgets belong to the window, which must outlive this object.
class RememberedFields {
 public:
  // Each add_ takes the field's current value as its default; the field must carry an
  // object name, unique in the window.
  void add_entry(QLineEdit* entry);
  // An entry whose text the settings file keeps as `kept_form` gives it (an address
  // without the password it holds).
  void add_entry(QLineEdit* entry, std::function<QString(const QString&)> kept_form);
  void add_check(QCheckBox* box);
  // `values[id]` is what the settings file holds for the button of that id.
  void add_choice(QButtonGroup* group, const QStringList& values);
  void add_text(QPlainTextEdit* box);

  // Puts every field back to its default.
  void restore_defaults() const;
  // Shows what `settings` holds for each field; a field that the file lacks, or holds a
  // value of the wrong kind for, keeps what it shows. False, with nothing changed, when
  // the file exists but cannot be read or parsed.
  bool load(QSettings& settings) const;
  // Writes every field's value into `settings` and flushes it to disk. False when the
  // file cannot be written.
  bool save(QSettings& settings) const;
  // Enables or disables every field at once.
  void set_enabled(bool enabled) const;

 private:
  struct Field {
    QString key;
    std::vector<QWidget*> widgets;  // what shows the field
    QVariant default_value;
    std::function<QVariant()> get;
    // Shows `value`; false, changing nothing, when it is no value of this field.
    std::function<bool(const QVariant& value)> set;
  };
  void add(QString key, std::vector<QWidget*> widgets, std::function<QVariant()> get,
           std::function<bool(const QVariant&)> set);
  // A field whose value is the text that `text` reads and `set_text` shows.
  template <typename Widget>
  void add_text_field(Widget* field, QString (Widget::*text)() const,
                      void (Widget::*set_text)(const QString&));

  std::vector<Field> fields_;
};

// The settings file of the working folder (the current one): each working folder
// remembers its own fields, in marlowen/folders/{folder's name}-{key of its path}.ini in
// the user's configuration folder. The one file of earlier versions, marlowen/marlowen.ini,
// becomes the file of the first working folder that asks for one. Never fails; a file
// that cannot be moved stays where it is.
QString default_settings_file();

}  // namespace marlowen
