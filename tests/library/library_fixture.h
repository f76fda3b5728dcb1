// Helpers of the library tests: a folder of its own for each test, and a save.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "library/library.h"
#include "support/scratch_folder.h"

namespace marlowen::testing {

// The folder of the picture file `path` made, as a round's folder is before its saves.
inline void make_folder_of(const PictureLibrary& library, const std::string& path) {
  std::filesystem::create_directories((library.output_dir() / path).parent_path());
}

// Saves `png` as the new picture `record` the way a capture does: pending row, file,
// written row. Returns the row's id.
inline int64_t save_picture(PictureLibrary& library, const PictureRecord& record,
                            const std::string& png) {
  make_folder_of(library, record.path);
  auto transaction = library.begin_write();
  const int64_t id = transaction.add_pending(record);
  transaction.commit();
  library.write_picture(id, record.path, png, PictureLibrary::FileWrite::kNew);
  return id;
}

}  // namespace marlowen::testing
