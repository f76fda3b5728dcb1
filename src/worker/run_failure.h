// Failures that no restart of the run can cure, and the checks that find them before a
// browser is started.
#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>

namespace marlowen {

// A failure of an attempt that every later attempt would meet again (the browser is
// missing, the output folder or the log file cannot be used): the supervisor reports it
// and does not restart.
class PermanentFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when `error` holds a PermanentFailure.
bool is_permanent_failure(const std::exception_ptr& error);

// Creates the output folder `output_dir` (and its parents) when missing. Returns on
// success; throws PermanentFailure naming the folder and the reason when it is a file or
// cannot be created.
void check_output_folder(const std::filesystem::path& output_dir);

// Looks the browser up as the driver will at launch (`requested` when given, else the
// usual folders). Returns on success; throws PermanentFailure with the names and folders
// tried when there is none.
void check_browser_found(const std::filesystem::path& requested);

}  // namespace marlowen
