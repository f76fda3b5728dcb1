/*
 * Rebuilds a library row from a single read of the file's bytes, which feed both the pixel
 * analysis and the search for text chunks. The file's name supplies the round and tab, and its
 * modification time is consulted only when the chunks give no creation time. Failures leave as
 * exceptions, so no half-filled row is returned.
 */
#include "library/picture_file_row.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "capture/picture.h"
#include "common/folder_walk.h"
#include "common/fs.h"
#include "common/timestamps.h"
#include "library/picture_names.h"
#include "library/png_text.h"

namespace marlowen {
namespace fs = std::filesystem;

namespace {

// Text of the chunk `keyword` among `texts`; empty when there is none.
std::string text_of(const std::vector<PngText>& texts, std::string_view keyword) {
  // The first chunk wins when a keyword occurs twice.
  for (const PngText& text : texts) {
    if (text.keyword == keyword) return text.text;
  }
  return {};
}

// The modification time of `file`, as the row's saved_at when the file carries none.
std::string modification_stamp(const fs::path& file) {
  struct stat facts {};
  if (::stat(file.c_str(), &facts) != 0) {
    throw fs::filesystem_error("cannot read file", file,
                               std::error_code(errno, std::generic_category()));
  }
  return iso8601_local_time(facts.st_mtime);
}

}  // namespace

StoredPicture picture_file_row(const fs::path& dir, const std::string& path) {
  const fs::path file = dir / path;
  const std::string bytes = read_file_below(dir, path);
  StoredPicture stored;
  PictureRecord& record = stored.record;
  record.path = path;
  const PictureAnalysis analysis = analyse_picture(bytes);
  record.width = analysis.picture.width;
  record.height = analysis.picture.height;
  record.fingerprint = analysis.fingerprint;
  record.confirmation = analysis.thumbnail.bytes();
  record.png_bytes = static_cast<int64_t>(bytes.size());
  // A name of another form, such as "cat.png", leaves round and tab at the record's defaults.
  if (const auto name = parse_picture_file_name(file.filename().string())) {
    record.round = name->round_no;
    record.tab = name->label;
  }
  const std::vector<PngText> texts = read_png_text(bytes);
  // read_png_text passes over compressed chunks, so a prompt held in one comes back empty here.
  record.prompt = text_of(texts, "Description");
  record.source_url = text_of(texts, "Source");
  stored.saved_at = text_of(texts, "Creation Time");
  if (stored.saved_at.empty()) stored.saved_at = modification_stamp(file);
  return stored;
}

}  // namespace marlowen
