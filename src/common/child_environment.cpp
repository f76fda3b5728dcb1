/*
 * Copies `environ` entry by entry, leaving out names that start with "PG".
 */
#include "common/child_environment.h"

#include <unistd.h>

namespace marlowen {

bool kept_from_children(std::string_view name) {
  return name.starts_with("PG");
}

ChildEnvironment::ChildEnvironment() {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!kept_from_children(text.substr(0, text.find('=')))) entries_.emplace_back(text);
  }
  // Taken only once entries_ is complete, since a growing vector may move its strings.
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace marlowen
