// Export of chosen pictures into a folder as a data set: the pictures alone, each with a
// caption file beside it, or with one metadata.jsonl. The job of the collection window's
// "导出…" and of `marlowen-library export`; it knows no window.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.h"

namespace marlowen {

enum class ExportLayout {
  kFiles,     // the pictures alone
  kCaptions,  // each picture with a .txt of the same name holding its prompt
  kJsonl,     // the pictures with one metadata.jsonl
};
// The layouts as the command line names them, in the enum's order.
inline constexpr const char* EXPORT_LAYOUT_NAMES[] = {"files", "captions", "jsonl"};
// The file of the kJsonl layout, one JSON object per line, as training tools read it.
inline constexpr const char* EXPORT_METADATA_FILE = "metadata.jsonl";

// The layout that EXPORT_LAYOUT_NAMES names `name`; nothing for another text. Never fails.
std::optional<ExportLayout> parse_export_layout(std::string_view name);

// One picture to export.
struct ExportPicture {
  // Its file, checked by its words to lie inside its folder; nothing when the row's path
  // leads out of it, or when the row is another computer's, whose folder is not this
  // computer's to read (then it counts as missing). It is read below `folder` by the
  // owner rule of common/folder_walk.h, never through another account's link.
  std::optional<std::filesystem::path> file;
  std::filesystem::path folder;
  std::string row_path;
  std::string shown_path;  // as the report names it: the file, or the row's place
  std::string prompt;
  int64_t width = 0;
  int64_t height = 0;
  std::string saved_at;
  std::string source_url;
  std::string computer;  // a shared library's computer; empty in a folder's own file
};

struct ExportOptions {
  ExportLayout layout = ExportLayout::kFiles;
  // Copies without their text chunks (without_png_text), and a metadata.jsonl with only
  // file_name, prompt, width and height.
  bool strip_provenance = false;
  bool with_computer = false;  // metadata.jsonl has a "computer" column (unless stripped)
  // Pictures named by their running number in the export ("000001.png"), not by the
  // capture's time, round and tab.
  bool neutral_names = false;
  bool include_broken = false;  // copies the files that are not a whole PNG too
};

// What an export did.
struct ExportReport {
  std::vector<std::string> written;  // the file names of the pictures written, in order
  int64_t bytes = 0;                 // their length
  std::vector<std::string> missing;  // shown_path of the pictures whose file is gone
  // shown_path of the pictures whose file is no whole PNG (cut short, or another kind of
  // file); copied only with include_broken.
  std::vector<std::string> broken;
  bool cancelled = false;
};

// A folder the export cannot write into; what() says which and why, in the user's words.
class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why an export of the library of `dir` may not write into `dest`: inside the output
// folder, its copies would look like pictures without a row to `check` and `index`.
// Empty when it may. Never fails.
std::string export_destination_problem(const std::filesystem::path& dir,
                                       const std::filesystem::path& dest);

// Called after each picture with how many are done of how many; from the export's thread.
using ExportProgress = std::function<void(size_t done, size_t total)>;

// The pictures of `rows` (as PictureLibrary::select chooses them) with what an export
// writes of them, read from `library`: each file where this folder holds it, checked by
// file_inside; another computer's rows of a shared library have none here.
// Throws LibraryError when the library cannot be read.
std::vector<ExportPicture> export_pictures_of(PictureLibrary& library,
                                              const std::vector<CatalogRow>& rows);

// Copies `pictures` into `dest` (created when missing) in `options`' layout, in order.
// Each picture keeps its file name (or, with neutral_names, takes its running number); a
// name taken (by a file already in `dest` or an
// earlier picture) gets "-2", "-3"… before its extension, so nothing in `dest` is ever
// replaced, and nothing is written outside it. A copy is byte for byte, or without its
// provenance. Each file is written whole under a temporary name and published only then.
// A picture whose file is gone or unreadable is listed in `missing` and passed over; one
// whose file is no whole PNG (no PNG head, or no end chunk) is listed in `broken` and
// passed over unless `options.include_broken`. `cancel` is looked at before each picture: once set,
// the export ends with the pictures written so far (and their metadata). The metadata.jsonl file
// keeps the lines an earlier export wrote into `dest` and adds one per picture written. Throws
// ExportError when `dest` cannot be made or written (the pictures written before stay,
// with their metadata written when it can be).
ExportReport export_pictures(const std::vector<ExportPicture>& pictures,
                             const std::filesystem::path& dest, const ExportOptions& options,
                             const ExportProgress& progress, const std::atomic<bool>& cancel);

}  // namespace marlowen
