// Reading text files that people made with other programs: UTF-8 with or without a
// byte-order mark, and GB18030 (which contains GBK and GB2312), the encoding that many
// Chinese editors on Windows still save in.
//
// Stateless; any thread may call these functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marlowen {

// True when `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, nothing
// beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The text of a file's `bytes` as UTF-8: the bytes themselves, without a leading UTF-8
// byte-order mark, when they are UTF-8; else their conversion from GB18030 when they are
// that and read as Chinese text (few characters beyond GB2312's, no private-use ones in
// numbers). Nothing when they are neither, are another encoding's text that is GB18030
// only by chance (Big5), or hold a NUL byte (no text file does).
std::optional<std::string> text_file_as_utf8(std::string_view bytes);

// A text file that cannot be read as text.
class TextFileError : public std::runtime_error {
 public:
  enum class Kind {
    kMissing,     // no regular file there
    kTooLarge,    // more bytes than the caller allows
    kUnreadable,  // the system refused; what() holds its reason
    kNotText,     // neither UTF-8 nor GB18030
  };
  TextFileError(Kind kind, const std::string& reason) : std::runtime_error(reason), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The text of `file` as text_file_as_utf8 reads its bytes. Throws TextFileError when
// there is no regular file, it holds more than `max_bytes`, it cannot be read, or its
// bytes are no text.
std::string read_text_file(const std::filesystem::path& file, uintmax_t max_bytes);

// The sentence that says why `error` happened to the file the user knows as `shown`, of
// the kind `file_kind` ("词表文件"): "找不到词表文件 wildcards/x.txt" and the like.
std::string text_file_error_sentence(const TextFileError& error, std::string_view file_kind,
                                     std::string_view shown);

}  // namespace marlowen
