// What the window shows of an output folder's picture library: the line of its totals
// under the counters, and its latest pictures for the gallery.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "panel/gallery.h"

namespace marlowen {

// One look at a folder's library. A plain value: any thread may make it and hand it on.
struct LibrarySummary {
  enum class State {
    kAbsent,      // the folder has no library file (or no folder at all)
    kRead,        // the counts and pictures below are the library's
    kUnreadable,  // not a library, written by a newer version, or not readable
  };
  State state = State::kAbsent;
  int64_t pictures = 0;
  int64_t bytes = 0;
  QString error;                       // why the library could not be read (kUnreadable)
  std::vector<GalleryPicture> latest;  // newest first; rows whose file is gone are left out
};

// Opens the library of `output_dir` if it has one (with a `library_url`, the shared
// library on that database, for a folder that exists), reads its totals and up to
// `latest_limit` of its latest pictures (absolute paths, prompts, sizes), and closes it
// again. Creates neither the folder nor the file; an open may repair what a crash left
// pending when no other program has the library open. Never throws: a library that
// cannot be read gives kUnreadable with the reason. Takes a scan of an index (up to a
// second or more at 1,000,000 pictures, see PictureLibrary::totals) and a look at each
// listed file: call it off the GUI thread.
LibrarySummary read_library_summary(const std::filesystem::path& output_dir,
                                    const std::string& library_url, size_t latest_limit);

// `bytes` as the window shows a size (byte_size_text): "567.8 MB", "1.23 GB".
QString size_text(int64_t bytes);

// The line under the counters: "图库：1234 张，567.8 MB", "图库：暂无" or "图库：无法打开".
QString library_line_text(const LibrarySummary& summary);

}  // namespace marlowen
