// Helpers of the library tests: a folder of its own for each test, and a save.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "library/library.h"
#include "support/scratch_folder.h"

namespace marlowen::testing {

// The row of a new 90 × 160 picture of `prompt` saved at `path`, with the fingerprint `bits`
// and the size of `png`.
inline PictureRecord picture_of(const std::string& prompt, const std::string& path, uint64_t bits,
                                const std::string& png) {
  PictureRecord record;
  record.path = path;
  record.fingerprint = Fingerprint(bits);
  record.confirmation = path;
  record.width = 90;
  record.height = 160;
  record.png_bytes = static_cast<int64_t>(png.size());
  record.prompt = prompt;
  record.tab = "p1";
  record.round = 1;
  return record;
}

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
