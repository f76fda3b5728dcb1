/*
 * Puts an error code into Chinese words by looking its number up in a fixed errno table, then adds
 * the error's own message in brackets.
 */
#include "common/system_error_words.h"

#include <array>
#include <cerrno>

namespace marlowen {
namespace {

struct ErrnoWords {
  int code;
  const char* words;
};

// The causes a user meets with folders and files, in the user's words.
constexpr std::array<ErrnoWords, 14> ERRNO_WORDS = {{
    {ENOENT, "不存在"},
    {EACCES, "没有权限"},
    {EPERM, "没有权限"},
    {EROFS, "所在的磁盘只读"},
    {ENOSPC, "磁盘已满"},
    {EDQUOT, "超出了磁盘配额"},
    {ENOTDIR, "路径中有一段不是文件夹"},
    {EISDIR, "这是一个文件夹"},
    {EEXIST, "已有同名的文件"},
    {ELOOP, "路径中的符号链接不被接受"},
    {ENAMETOOLONG, "名称太长"},
    {EIO, "读写出错（磁盘或网络故障）"},
    {ESTALE, "网络文件夹已断开"},
    {ENOTCONN, "网络文件夹已断开"},
}};

}  // namespace

std::string system_reason_words(const std::error_code& error) {
  std::string words = "出错";
  // Only these categories hold errno numbers; the same number in another category means something
  // else, so it keeps the general "出错", as does an errno absent from the table.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    for (const ErrnoWords& known : ERRNO_WORDS) {
      if (error.value() == known.code) words = known.words;
    }
  }
  return words + "（" + error.message() + "）";
}

}  // namespace marlowen
