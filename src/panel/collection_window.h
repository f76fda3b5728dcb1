// The collection window that "图库…" opens: every picture of the output folder's library
// (or of the shared library) as a grid of thumbnails, newest first, with the filters over
// them, and the export of the chosen ones as a data set.
#pragma once

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library/export.h"
#include "panel/collection_library.h"
#include "panel/collection_model.h"
#include "panel/day_field.h"
#include "panel/desktop.h"

namespace marlowen {

// How long the search box waits after a key before it searches: a word typed at speed is
// one search.
inline constexpr std::chrono::milliseconds SEARCH_DELAY{250};
// How long the window waits after a picture is saved before it reads the catalog again:
// the pictures of one round arrive together and are read once.
inline constexpr std::chrono::milliseconds SAVED_PICTURES_DELAY{1000};
// How long the view rests after a scroll or resize before the thumbnails of the tiles in
// view are asked for: each wheel step asks anew, and what scrolled away is dropped.
inline constexpr std::chrono::milliseconds VIEW_SETTLE_DELAY{15};
// Lines of tiles below the view whose thumbnails are asked for too, after those in view:
// the next turn of the wheel finds them made.
inline constexpr int TILE_LINES_AHEAD = 2;
// The size the window opens at where the screen has room (and nothing is remembered).
inline constexpr int COLLECTION_WIDTH = 1100;
inline constexpr int COLLECTION_HEIGHT = 800;
// The grid's text when it shows nothing.
inline constexpr const char* NO_MATCH_TEXT = "没有符合条件的图片";
inline constexpr const char* EMPTY_LIBRARY_TEXT = "图库中还没有图片";

// A window of its own (never modal), deleted when closed; closing it ends its export
// after the picture being written and never touches a run. GUI thread only; its widgets
// are its children. The library is read and searched off the GUI thread.
//
// Its rows wrap on a narrow window, so that it fits a small screen and can stand beside
// the main window on one of 1280 pixels.
//
// Widgets by object name: `txt_search`, `date_since`, `date_until` (DayField),
// `cmb_shape`, `spin_min_side`, `cmb_sort`, `cmb_computer` (a shared library only),
// `btn_refresh`,
// `lbl_count`, `collection_grid`, `lbl_empty` (on the grid when it shows nothing),
// `btn_select_all`, `cmb_layout`, `chk_strip_provenance`, `btn_export`, `export_progress`,
// `btn_cancel_export`, `lbl_export_report`.
class CollectionWindow final : public QWidget {
  Q_OBJECT

 public:
  // Opens over the library of `output_dir`, or the shared one of `library_url` when it
  // is not empty, and starts reading it. `desktop` (which must outlive the window) opens
  // pictures and folders, asks for the export's folder and shows errors. The window's
  // size, and the filters of each library, are remembered in `settings_file` (an INI
  // file; empty: nothing is remembered).
  CollectionWindow(QWidget* parent, std::filesystem::path output_dir, std::string library_url,
                   Desktop& desktop, QString settings_file = {});
  ~CollectionWindow() override;

  // True when the window shows the library of `output_dir` and `library_url`.
  bool shows(const std::filesystem::path& output_dir, const std::string& library_url) const;
  // A picture was saved into the library: the catalog is read again shortly, keeping what
  // the person looks at and has selected.
  void picture_saved();
  // Reads the catalog again at once (刷新, F5): new pictures appear, removed files are
  // marked, each file is looked at again.
  void refresh();
  // For tests and the bench: true once the catalog is read and the latest filters applied.
  bool settled() const { return catalog_ != nullptr && pending_searches_ == 0; }
  // For tests: `hook` is called on the library's thread after each picture an export
  // has done, with how many are done (a test holds the export there).
  void set_export_step_hook_for_test(std::function<void(size_t done)> hook) {
    export_step_hook_for_test_ = std::move(hook);
  }

 signals:
  // An export ended (done, cancelled or failed); the report line says how.
  void export_ended();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* build_filters_row();
  QWidget* build_export_row();
  void build_grid();
  // Asks for the thumbnails of the tiles in view and the lines ahead, top left first.
  void load_tiles_in_view();
  // Opens at the size remembered, else at one that fits the screen's free area.
  void size_to_screen();
  void load_filters();
  void save_settings() const;
  void read_catalog();
  void take_catalog(Catalog catalog);
  // Applies the filters: at once without a prompt, after the library's search with one.
  void apply_filters();
  PictureFilter filter_from_fields() const;
  void show_matches(const std::vector<int64_t>& prompt_ids, const PictureFilter& filter);
  // Selects the tiles of the pictures `ids` that are shown.
  void select_again(const std::vector<int64_t>& ids);
  void update_count_line();
  void open_picture(const QModelIndex& index);
  // The tiles selected, in the grid's order.
  QModelIndexList selected_tiles() const;
  // The menu of the tile at `at`, acting on the selection it is part of: open its folder,
  // copy the paths or prompts, export, move to the trash.
  void show_context_menu(const QPoint& at);
  // 移到回收站 (Delete): moves the selected pictures' files to the desktop's trash, after
  // a question, and marks their tiles; the library's rows stay, as for any file removed.
  void trash_selected();
  void start_export();
  void show_export_report(const ExportReport& report, const QString& dest);
  void show_export_failure(const QString& reason);
  void show_exporting(bool exporting);

  std::filesystem::path output_dir_;
  std::string library_url_;
  Desktop& desktop_;
  QString settings_file_;
  CollectionLibrary library_;
  Catalog catalog_;
  int64_t shown_bytes_ = 0;
  uint64_t searches_ = 0;     // searches begun; only the last one's result is shown
  int pending_searches_ = 0;  // searches asked and not yet answered
  std::shared_ptr<std::atomic<bool>> export_cancel_;  // of the export under way
  std::function<void(size_t)> export_step_hook_for_test_;

  QLineEdit* txt_search_ = nullptr;
  DayField* date_since_ = nullptr;
  DayField* date_until_ = nullptr;
  QComboBox* cmb_shape_ = nullptr;
  QComboBox* cmb_sort_ = nullptr;
  QSpinBox* spin_min_side_ = nullptr;
  QComboBox* cmb_computer_ = nullptr;
  QPushButton* btn_refresh_ = nullptr;
  QLabel* lbl_count_ = nullptr;
  QListView* grid_ = nullptr;
  QLabel* lbl_empty_ = nullptr;
  CollectionModel* model_ = nullptr;
  QPushButton* btn_select_all_ = nullptr;
  QComboBox* cmb_layout_ = nullptr;
  QCheckBox* chk_strip_provenance_ = nullptr;
  QPushButton* btn_export_ = nullptr;
  QProgressBar* export_progress_ = nullptr;
  QPushButton* btn_cancel_export_ = nullptr;
  QLabel* lbl_export_report_ = nullptr;
  QTimer search_delay_;
  QTimer saved_pictures_delay_;
  QTimer view_settle_delay_;
};

}  // namespace marlowen
