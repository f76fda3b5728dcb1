// Failures that no restart of the run can cure, and the checks that find them before a
// browser is started.
#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>

namespace marlowen {

// A failure whose cause is known and said in its text, in the user's words (a chat page
// that cannot be opened, a folder that cannot be used): the supervisor reports it as what
// it is, never as a crash of the run, and restarts as after any failure.
class KnownFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of an attempt that every later attempt would meet again (the browser is
// missing, the log file cannot be used, another browser holds the profile): the
// supervisor reports it and does not restart.
class PermanentFailure : public KnownFailure {
 public:
  using KnownFailure::KnownFailure;
};

// A failure whose cause may pass by itself (an output folder on a network or USB drive
// that is coming back). At the first attempt of a run, or once Stop was pressed, it is
// permanent, since the user is there to see to it; at an automatic restart the supervisor
// tries again later.
class PassingFailure : public PermanentFailure {
 public:
  using PermanentFailure::PermanentFailure;
};

// True when `error` holds a KnownFailure (a PermanentFailure included).
bool is_known_failure(const std::exception_ptr& error);
// True when `error` holds a PermanentFailure (a PassingFailure included).
bool is_permanent_failure(const std::exception_ptr& error);
// True when `error` holds a PassingFailure.
bool is_passing_failure(const std::exception_ptr& error);

// Creates the output folder `output_dir` (and its parents) when missing. Returns on
// success; throws PassingFailure naming the folder and the reason (in Chinese, the
// system's words in brackets) when it is a file, cannot be created or cannot be written.
void check_output_folder(const std::filesystem::path& output_dir);

// The failure of a tab that could not open the chat page because of `error`, which
// goto_url threw: "无法打开聊天页面：连接被拒绝（net::ERR_CONNECTION_REFUSED）". A
// PermanentFailure for an address that the browser can never open (not a valid address,
// a port it refuses), a KnownFailure for a cause that may pass (a server that is down, a
// network away, a page that did not load in time). Any other error (a closed tab, a
// browser gone) is passed on as it is.
std::exception_ptr chat_page_failure(const std::exception_ptr& error);

// Looks the browser up as the driver will at launch (`requested` when given, else the
// usual folders). Returns its path; throws PermanentFailure with the names and folders
// tried when there is none.
std::filesystem::path check_browser_found(const std::filesystem::path& requested);

// The link a running Chromium keeps in its profile folder, naming "<host>-<pid>".
inline constexpr const char* PROFILE_SINGLETON_LOCK = "SingletonLock";

// Looks whether a live browser holds the profile under `profile_dir`, which a second
// browser must not use. Returns when none does: no link, a link that names no browser,
// or one that names a process of this host that ended or is no browser (a stale link
// whose number another program has since: the browser itself would take the lock).
// A process counts as a browser when it runs `browser` (the executable a run starts), or
// a program of its name or of BROWSER_EXECUTABLE_NAMES. Throws PermanentFailure naming
// the absolute folder and the holder when the named process of this host is a live
// browser, or when the holder is on another host, whose processes this one cannot see.
void check_profile_free(const std::filesystem::path& profile_dir,
                        const std::filesystem::path& browser);

}  // namespace marlowen
