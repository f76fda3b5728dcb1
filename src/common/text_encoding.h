// Reading text files that people made with other programs: UTF-8 with or without a
// byte-order mark, and GB18030 (which contains GBK and GB2312), the encoding that many
// Chinese editors on Windows still save in.
//
// Stateless; any thread may call these functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marlowen {

// True when `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, nothing
// beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The text of a file's `bytes` as UTF-8: the bytes themselves, without a leading UTF-8
// byte-order mark, when they are UTF-8; else their conversion from GB18030 when they are
// that. Nothing when they are neither, or hold a NUL byte (no text file does).
std::optional<std::string> text_file_as_utf8(std::string_view bytes);

}  // namespace marlowen
