// File-system helpers shared by the worker, the capture store, the panel and the driver.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace marlowen {

// Creates the folder `dir` with every missing parent.
// Returns `dir` unchanged (neither made absolute nor normalised) so calls can be nested.
// Succeeds without change when the folder exists. Throws std::filesystem::filesystem_error
// with the reason when the path exists as something other than a folder or cannot be
// created. An empty path names the working folder and always succeeds.
const std::filesystem::path& ensure_dir(const std::filesystem::path& dir);

// Replaces the content of `target` with `bytes` so that no reader ever sees a partial
// file: the bytes go to a temporary file in the same folder, are flushed to disk, and the
// temporary file is renamed over `target`. On any failure the temporary file is removed,
// `target` keeps its earlier content (or stays absent), and
// std::filesystem::filesystem_error is thrown with the reason.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Writes all of `bytes` to the open descriptor `fd`, going on after short writes and
// interrupted ones. Returns no error on success, otherwise the system's reason for the
// write that failed (some of the bytes may have been written then). Any thread may call it.
std::error_code write_all(int fd, std::string_view bytes);

// The whole content of the file at `path`. Throws std::filesystem::filesystem_error when
// it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Prefix of the temporary files write_file_atomically leaves for the moment of a write.
inline constexpr const char* TEMP_FILE_PREFIX = ".tmp-";

}  // namespace marlowen
