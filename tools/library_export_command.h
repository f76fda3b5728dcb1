// `marlowen-library export`: the chosen pictures of a library copied into a folder as a
// data set (see library/export.h).
#pragma once

#include <string>
#include <vector>

namespace marlowen {

// Runs `export [--prompt TEXT] [--since DATE] [--until DATE] [--shape 9:16|4:3|other]
// [--layout files|captions|jsonl] [--strip-provenance] DIR DEST` with `args` (the words
// after "export") over the library of DIR, or the shared one of `library_url` when it is
// not empty. Prints each file written and a summary to standard output, the pictures
// whose file is missing and a search's note to standard error. Ctrl-C (SIGINT) or SIGTERM
// ends it after the picture being written. Returns the exit status: 0 done, 1 some files
// were missing, 2 bad arguments (after printing `usage`), 3 the library or DEST could
// not be used, 130 cancelled. Throws LibraryError when the library cannot be opened or
// read.
int export_command(const std::vector<std::string>& args, const std::string& library_url,
                   const std::string& usage);

}  // namespace marlowen
