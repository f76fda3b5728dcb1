// The environment of the programs this one starts (the browser, the X server): this
// process's own, without the variables that may carry what the shared library's database
// server is reached with (every "PG…" variable: PGPASSWORD, PGPASSFILE, PGSERVICEFILE,
// PGSSLKEY and the rest). Those serve this process's own connection alone; a child has
// no use for them, and a browser shows its environment to every page's crash report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marlowen {

// True for the name of a variable a child is started without.
bool kept_from_children(std::string_view name);

// A copy of this process's environment, filtered for a child, held as an exec call takes
// it. Build it before fork (it allocates); its envp() may then be used in the forked
// child, where only async-signal-safe calls are allowed.
//
// Thread: constructed while no other thread changes the environment (setenv), as any
// read of `environ` must be.
class ChildEnvironment {
 public:
  ChildEnvironment();
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // The entries, "NAME=value", ended by a null pointer; valid while the object lives.
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace marlowen
