// What a PNG file on disk says about itself, read from its head and tail alone: the crash
// repair judges by it whether a pending save's file is whole, check() whether a file
// still matches its row, and an export whether a file is a whole picture. Stateless; any thread may
// call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marlowen {

// What the head and tail of a file on disk say about it.
struct PngFileFacts {
  int64_t bytes = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool whole = false;  // a PNG header and the IEND chunk at the end
};

// The facts of the file at `path`; nothing when it cannot be read or is no regular file
// (a symbolic link at the last component is not followed). A file too short for a
// PNG head and tail, or without the PNG signature and IHDR chunk, has only its length set.
std::optional<PngFileFacts> inspect_png_file(const std::filesystem::path& path);
// The facts of `content`, a PNG file's bytes held in memory, as inspect_png_file reads
// them from a file. Never fails.
PngFileFacts png_content_facts(std::string_view content);
// As inspect_png_file, for the file `name` of the open folder `folder`.
std::optional<PngFileFacts> inspect_png_file_at(int folder, const std::string& name);

}  // namespace marlowen
