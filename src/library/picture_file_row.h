// The library row of a picture file already on disk, read back from the file itself: how
// `marlowen-library index` records the files it finds, and how a run records the files it
// saved while its library was out of reach. Stateless; any thread may call it.
#pragma once

#include <filesystem>
#include <string>

#include "library/library_types.h"

namespace marlowen {

// The row of the picture file `path` (relative to `dir`, with '/' separators) under `dir`:
// its sizes, fingerprint and confirmation from its pixels; the prompt, source address and
// saved_at from the provenance text a file this program saved carries (saved_at: the
// file's modification time when it carries none); the round and tab from its name when it
// has the form picture_file_name makes. The id is left 0. Throws
// std::filesystem::filesystem_error when the file cannot be read, PictureError when it
// holds no picture.
StoredPicture picture_file_row(const std::filesystem::path& dir, const std::string& path);

}  // namespace marlowen
