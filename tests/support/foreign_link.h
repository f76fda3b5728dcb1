// Symbolic links of another account, as one that can write a shared folder plants them.
// Only root can give a link away: tests that need one skip with a message otherwise.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace marlowen::testing {

// The account that owns the links made here: neither this user nor root.
inline constexpr uid_t OTHER_ACCOUNT = 65534;
// Why a test is skipped when it cannot make one.
inline constexpr const char* NEEDS_ROOT = "giving a link to another account needs root";

// True when this process may make links of another account.
inline bool can_make_foreign_links() {
  return ::geteuid() == 0;
}

// Makes the symbolic link `link` to `target`, owned by OTHER_ACCOUNT. Needs
// can_make_foreign_links().
inline void make_foreign_link(const std::filesystem::path& target,
                              const std::filesystem::path& link) {
  std::filesystem::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), OTHER_ACCOUNT, OTHER_ACCOUNT), 0) << link;
}

}  // namespace marlowen::testing
