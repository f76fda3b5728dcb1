#include "common/child_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace marlowen {
namespace {

// What the browser and the X server are started with: everything but the variables of
// the database server (PGPASSWORD above all).
TEST(ChildEnvironmentTest, LeavesOutTheDatabaseServersVariablesOnly) {
  ::setenv("PGPASSWORD", "s3cret", 1);
  ::setenv("PGSSLKEY", "/home/user/key.pem", 1);
  ::setenv("MARLOWEN_TEST_KEPT", "PGPASSWORD=in a value", 1);
  std::vector<std::string> entries;
  {
    const ChildEnvironment environment;
    for (char* const* entry = environment.envp(); *entry != nullptr; ++entry) {
      entries.emplace_back(*entry);
    }
  }
  ::unsetenv("PGPASSWORD");
  ::unsetenv("PGSSLKEY");
  ::unsetenv("MARLOWEN_TEST_KEPT");
  for (const std::string& entry : entries) EXPECT_FALSE(entry.starts_with("PG")) << entry;
  EXPECT_NE(std::find(entries.begin(), entries.end(), "MARLOWEN_TEST_KEPT=PGPASSWORD=in a value"),
            entries.end());
  EXPECT_NE(std::find_if(entries.begin(), entries.end(),
                         [](const std::string& e) { return e.starts_with("PATH="); }),
            entries.end());
}

}  // namespace
}  // namespace marlowen
