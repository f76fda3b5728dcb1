#include "support/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace marlowen::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where Debian installs the binaries of each PostgreSQL version: <this>/<major>/bin.
constexpr const char* DEBIAN_POSTGRESQL_DIR = "/usr/lib/postgresql";
// The folder of a server: right under /tmp rather than $TMPDIR, because the socket in it
// (<folder>/.s.PGSQL.<port>) must fit the 107 bytes of a Unix socket path.
constexpr const char* FOLDER_TEMPLATE = "/tmp/marlowen-pg-XXXXXX";
// The superuser the cluster is made with, whom connections log in as.
constexpr const char* SUPERUSER = "marlowen";
// The system user that Debian's postgresql package makes, whom the server runs as when this
// process is root.
constexpr const char* SERVER_USER = "postgres";
// The database every cluster starts with, to connect to when no other exists yet.
constexpr const char* MAINTENANCE_DATABASE = "postgres";
// The server's port, which opens nothing (there is no TCP listener) but names the socket
// file. Given to both ends so that PGPORT in the environment cannot part them.
constexpr const char* PORT = "5432";
// initdb takes under a second; a machine loaded many times over takes several.
constexpr int MAKE_CLUSTER_SECONDS = 60;
// pg_ctl's own wait for a starting server to accept connections, which takes under a
// second unless the machine is heavily loaded.
constexpr int START_WAIT_SECONDS = 60;
// An immediate stop ends the server within a fraction of a second.
constexpr int STOP_WAIT_SECONDS = 30;
// Time pg_ctl gets beyond its own wait to give up and say so, before it is killed.
constexpr int PG_CTL_SLACK_SECONDS = 10;
// A postmaster ends within milliseconds of SIGKILL; one still there by then did not get it.
constexpr std::chrono::milliseconds KILLED_END_BOUND{10'000};
// The lines of postmaster.pid holding the postmaster's pid, and the key and id of the
// System V shared memory segment (PostgreSQL's LOCK_FILE_LINE_PID and _SHMEM_KEY).
constexpr int PID_LINE = 1;
constexpr int SHARED_MEMORY_LINE = 7;

// Frees a libpq object with `Free` when its unique_ptr goes.
template <auto Free>
struct LibpqDeleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};
using Connection = std::unique_ptr<PGconn, LibpqDeleter<PQfinish>>;
using Result = std::unique_ptr<PGresult, LibpqDeleter<PQclear>>;
using LibpqText = std::unique_ptr<char, LibpqDeleter<PQfreemem>>;

fs::path data_dir(const fs::path& folder) {
  return folder / "data";
}

void remove_folder(const fs::path& folder) noexcept {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// libpq's message for `connection` without its final newline.
std::string libpq_message(const PGconn* connection) {
  std::string message = PQerrorMessage(connection);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

// The major version a folder of DEBIAN_POSTGRESQL_DIR is named after ("15"); -1 for a
// name that starts with no number.
int major_version(const std::string& name) {
  int version = -1;
  std::from_chars(name.data(), name.data() + name.size(), version);
  return version;
}

fs::path find_bin_dir() {
  fs::path found;
  int found_version = -1;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(DEBIAN_POSTGRESQL_DIR, missing)) {
    const fs::path bin = entry.path() / "bin";
    const int version = major_version(entry.path().filename().string());
    if (version > found_version && fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl")) {
      found = bin;
      found_version = version;
    }
  }
  if (found.empty()) {
    throw std::runtime_error(std::string("starting a PostgreSQL server: no initdb and pg_ctl in ") +
                             DEBIAN_POSTGRESQL_DIR + "/*/bin (run scripts/install-deps)");
  }
  return found;
}

// True when the process `pid` (a child of this process or not) ends or has ended within
// `bound`. Waits on a pidfd, which also becomes readable when a process that is not this
// one's child ends.
bool ends_within(pid_t pid, std::chrono::milliseconds bound) {
  // Through syscall(): Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  const auto deadline = Clock::now() + bound;
  int ready = 0;
  do {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd waiting{pidfd, POLLIN, 0};
    ready = ::poll(&waiting, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  return ready > 0;
}

// When the child process `pid` ends within `bound`, reaps it and returns its wait status;
// otherwise kills and reaps it and returns -1.
int reap_within(pid_t pid, std::chrono::milliseconds bound) {
  const bool ended = ends_within(pid, bound);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended ? status : -1;
}

// How a process with the wait status `status` ended, for a message.
std::string describe_end(int status) {
  return WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

// In a forked child: writes `what` to the output and ends. Async-signal-safe.
[[noreturn]] void child_failed(const char* what) {
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, what, std::strlen(what));
  ::_exit(127);
}

// `value` as a value of a libpq key=value connection string: in single quotes, with
// backslashes and quotes escaped.
std::string conninfo_value(const std::string& value) {
  std::string quoted = "'";
  for (const char c : value) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

Connection connect(const std::string& conninfo, const std::string& database) {
  Connection connection(PQconnectdb(conninfo.c_str()));
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error("connecting to database '" + database +
                             "': " + libpq_message(connection.get()));
  }
  return connection;
}

// Runs `sql` on `connection`; throws with the server's message, after `doing`, when it fails.
void run_sql(PGconn* connection, const std::string& sql, const std::string& doing) {
  const Result result(PQexec(connection, sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(doing + ": " + libpq_message(connection));
  }
}

}  // namespace

PostgresServer::PostgresServer() : bin_dir_(find_bin_dir()) {
  if (::geteuid() == 0) find_server_user();
  make_folder();
  try {
    make_cluster();
    start_server();
  } catch (...) {
    remove_folder(folder_);
    throw;
  }
  running_ = true;
}

PostgresServer::~PostgresServer() {
  if (running_) stop_server();
  release_killed_server();
  remove_folder(folder_);
}

std::string PostgresServer::connection_string(const std::string& database) const {
  return "host=" + conninfo_value(folder_.string()) + " port=" + conninfo_value(PORT) +
         " dbname=" + conninfo_value(database) + " user=" + conninfo_value(SUPERUSER);
}

void PostgresServer::create_database(const std::string& name) {
  const std::string doing = "creating database '" + name + "'";
  const Connection connection =
      connect(connection_string(MAINTENANCE_DATABASE), MAINTENANCE_DATABASE);
  const LibpqText quoted(PQescapeIdentifier(connection.get(), name.data(), name.size()));
  if (quoted == nullptr) throw std::runtime_error(doing + ": " + libpq_message(connection.get()));
  run_sql(connection.get(), std::string("CREATE DATABASE ") + quoted.get(), doing);
}

void PostgresServer::execute(const std::string& database, const std::string& sql) {
  const Connection connection = connect(connection_string(database), database);
  run_sql(connection.get(), sql, "running SQL in database '" + database + "'");
}

void PostgresServer::kill_server() {
  if (!running_) return;
  const fs::path pid_file = data_dir(folder_) / "postmaster.pid";
  std::istringstream lines(read_file(pid_file));
  std::string line;
  pid_t postmaster = 0;
  for (int number = 1; std::getline(lines, line); ++number) {
    unsigned long key = 0;
    if (number == PID_LINE) std::istringstream(line) >> postmaster;
    if (number == SHARED_MEMORY_LINE) std::istringstream(line) >> key >> leftover_segment_;
  }
  if (postmaster <= 0) {
    throw std::runtime_error("killing the PostgreSQL server: no postmaster pid in " +
                             pid_file.string());
  }
  if (::kill(postmaster, SIGKILL) != 0) {
    throw std::runtime_error("killing the PostgreSQL server's postmaster (pid " +
                             std::to_string(postmaster) + "): " + std::strerror(errno));
  }
  running_ = false;
  if (!ends_within(postmaster, KILLED_END_BOUND)) {
    throw std::runtime_error("killing the PostgreSQL server: its postmaster (pid " +
                             std::to_string(postmaster) + ") still runs " +
                             std::to_string(KILLED_END_BOUND.count()) + " ms after SIGKILL");
  }
}

void PostgresServer::restart() {
  if (running_) return;
  // The killed postmaster's lock files name a process that may linger as a zombie here,
  // which a new postmaster would take for a live one.
  std::error_code ec;
  fs::remove(data_dir(folder_) / "postmaster.pid", ec);
  fs::remove(folder_ / (std::string(".s.PGSQL.") + PORT + ".lock"), ec);
  fs::remove(folder_ / (std::string(".s.PGSQL.") + PORT), ec);
  start_server();
  running_ = true;
}

void PostgresServer::find_server_user() {
  const passwd* user = ::getpwnam(SERVER_USER);
  if (user == nullptr) {
    throw std::runtime_error(std::string("starting a PostgreSQL server as root: no user '") +
                             SERVER_USER + "' to run it as (run scripts/install-deps)");
  }
  account_.switch_user = true;
  account_.uid = user->pw_uid;
  account_.gid = user->pw_gid;
  int count = 16;
  account_.groups.resize(count);
  while (::getgrouplist(user->pw_name, user->pw_gid, account_.groups.data(), &count) < 0) {
    account_.groups.resize(count);
  }
  account_.groups.resize(count);
}

void PostgresServer::make_folder() {
  std::string path = FOLDER_TEMPLATE;
  if (::mkdtemp(path.data()) == nullptr) {
    throw std::runtime_error(std::string("making a folder for a PostgreSQL server from ") +
                             FOLDER_TEMPLATE + ": " + std::strerror(errno));
  }
  folder_ = path;
  if (account_.switch_user && ::chown(path.c_str(), account_.uid, account_.gid) != 0) {
    const int error = errno;
    remove_folder(folder_);
    throw std::runtime_error("giving " + path + " to user '" + SERVER_USER +
                             "': " + std::strerror(error));
  }
}

void PostgresServer::run_tool(const std::string& tool, const std::vector<std::string>& arguments,
                              int bound_seconds) const {
  std::vector<std::string> words{(bin_dir_ / tool).string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const fs::path output = folder_ / (tool + ".out");
  const int output_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output_fd < 0) {
    throw std::runtime_error("running " + tool + ": opening " + output.string() + ": " +
                             std::strerror(errno));
  }
  const pid_t pid = ::fork();
  if (pid == 0) exec_in_child(argv.data(), output_fd);
  const int fork_error = errno;
  ::close(output_fd);
  if (pid < 0) throw std::runtime_error("running " + tool + ": " + std::strerror(fork_error));

  const int status = reap_within(pid, std::chrono::seconds(bound_seconds));
  if (status == -1) {
    throw std::runtime_error(tool + " did not finish within " + std::to_string(bound_seconds) +
                             " s, and was killed: " + read_file(output));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(tool + " failed (" + describe_end(status) + "): " + read_file(output));
  }
}

void PostgresServer::exec_in_child(char* const argv[], int output_fd) const {
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(output_fd, STDOUT_FILENO) < 0 ||
      ::dup2(output_fd, STDERR_FILENO) < 0) {
    ::_exit(127);  // with no output to say why on
  }
  // Groups first and the user last: each step needs the privileges the next one drops.
  if (account_.switch_user && (::setgroups(account_.groups.size(), account_.groups.data()) != 0 ||
                               ::setgid(account_.gid) != 0 || ::setuid(account_.uid) != 0)) {
    child_failed("cannot switch to the server's user\n");
  }
  // The tools look up their working folder, which the server's user may not be able to.
  if (::chdir(folder_.c_str()) != 0) child_failed("cannot enter the server's folder\n");
  ::execv(argv[0], argv);
  child_failed("cannot run the tool\n");
}

void PostgresServer::make_cluster() const {
  const std::vector<std::string> options{
      "-D", data_dir(folder_).string(), "-U", SUPERUSER, "--auth=trust", "-E", "UTF8", "--no-sync"};
  auto with = [&options](const char* locale) {
    std::vector<std::string> all = options;
    all.emplace_back(locale);
    return all;
  };
  try {
    run_tool("initdb", with("--locale=C.UTF-8"), MAKE_CLUSTER_SECONDS);
  } catch (const std::runtime_error& with_locale) {
    try {
      run_tool("initdb", with("--no-locale"), MAKE_CLUSTER_SECONDS);
    } catch (const std::runtime_error& without_locale) {
      throw std::runtime_error(std::string("making a PostgreSQL cluster with locale C.UTF-8: ") +
                               with_locale.what() +
                               "; and without a locale: " + without_locale.what());
    }
  }
}

void PostgresServer::start_server() const {
  const std::string server_options = "-c listen_addresses='' -c unix_socket_directories='" +
                                     folder_.string() + "' -c port=" + PORT + " -c fsync=off";
  try {
    run_tool(
        "pg_ctl",
        {"start", "-w", "-t", std::to_string(START_WAIT_SECONDS), "-D", data_dir(folder_).string(),
         "-l", (folder_ / "server.log").string(), "-o", server_options},
        START_WAIT_SECONDS + PG_CTL_SLACK_SECONDS);
  } catch (...) {
    // A server that came up only after pg_ctl gave up must not outlive the folder.
    stop_server();
    throw;
  }
}

void PostgresServer::stop_server() const noexcept {
  try {
    run_tool("pg_ctl",
             {"stop", "-m", "immediate", "-w", "-t", std::to_string(STOP_WAIT_SECONDS), "-D",
              data_dir(folder_).string()},
             STOP_WAIT_SECONDS + PG_CTL_SLACK_SECONDS);
  } catch (...) {
    // Nothing more can be done: the folder goes all the same.
  }
}

void PostgresServer::release_killed_server() const noexcept {
  // Marked for removal, the segment goes once the last of the killed server's processes
  // has detached from it.
  if (leftover_segment_ >= 0) ::shmctl(leftover_segment_, IPC_RMID, nullptr);
}

}  // namespace marlowen::testing
