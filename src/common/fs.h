// File-system helpers shared by the worker, the capture store and the panel.
#pragma once

#include <filesystem>

namespace marlowen {

// Creates the folder `dir` with every missing parent.
// Returns `dir` unchanged (neither made absolute nor normalised) so calls can be nested.
// Succeeds without change when the folder exists. Throws std::filesystem::error with the
// file system's reason when the path exists as something other than a folder or cannot
// be created. An empty path names the working folder and always succeeds.
const std::filesystem::path& ensure_dir(const std::filesystem::path& dir);

}  // namespace marlowen
