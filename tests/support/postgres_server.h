// A throwaway PostgreSQL server for tests: a cluster of its own in a fresh folder under
// /tmp, reachable only through a Unix socket in that folder (no TCP port), with the
// superuser `marlowen` trusted without a password.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace marlowen::testing {

// Makes and starts the cluster; stops it and removes its folder when it goes.
// Owned by one thread, which alone may call it; folder() and connection_string() may be
// called from any thread. The binaries are Debian's (the highest
// /usr/lib/postgresql/*/bin). When this process runs as root, initdb, pg_ctl and the
// server run as the `postgres` system user, since PostgreSQL refuses to run as root; the
// folder then belongs to that user. A test process killed outright leaves its server
// running: the folder's data/postmaster.pid names it.
class PostgresServer {
 public:
  // Makes the cluster and starts its server, waiting until it accepts connections.
  // Throws std::runtime_error saying what failed (with the tool's output) when no
  // PostgreSQL is installed, this process is root and there is no `postgres` user, or the
  // cluster cannot be made or started in time; nothing is left behind then.
  PostgresServer();
  // Stops the server if it runs (immediately, as a fast shutdown of tests needs), and
  // removes the folder. Never fails.
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // The folder holding the cluster (data/), the socket and the logs.
  const std::filesystem::path& folder() const { return folder_; }

  // The libpq key=value connection string for `database` as the superuser, such as
  // "host='/tmp/marlowen-pg-a1b2c3' port='5432' dbname='pictures' user='marlowen'".
  // Values are quoted, so any database name may be given. Never fails.
  std::string connection_string(const std::string& database) const;

  // Creates the empty database `name` (any text; it is quoted as an identifier). Throws
  // std::runtime_error with the server's message when it cannot.
  void create_database(const std::string& name);

  // Runs `sql` (one or more statements) in `database` on a connection of its own.
  // Throws std::runtime_error with the server's message when connecting or a statement
  // fails; statements before the failing one may have taken effect.
  void execute(const std::string& database, const std::string& sql);

  // Ends the server as a crash would: SIGKILL to the postmaster, returning once it has
  // gone, so new connections fail from then on. Its other processes end on their own as
  // they notice. The server stays down. Does nothing when it is down already. Throws
  // std::runtime_error when the postmaster cannot be found or does not end in time.
  void kill_server();
  // Starts the server again after kill_server, on the same data, and waits until it
  // accepts connections; as a server restarted after a crash, it recovers first. Does
  // nothing when it runs. Throws as the constructor does when it cannot be started.
  void restart();

 private:
  // The account the tools and the server run as.
  struct Account {
    // False: this process's own, kept as it is.
    bool switch_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
  };

  // Sets account_ to the server's system user. Throws std::runtime_error when there is none.
  void find_server_user();
  // Makes folder_, owned by account_. Throws std::runtime_error when it cannot.
  void make_folder();
  // Runs `tool` of the server's binaries with `arguments` as account_, in the folder, its
  // output going to <folder>/<tool>.out. Returns when it exits with 0; throws
  // std::runtime_error with its output otherwise, or when it runs longer than
  // `bound_seconds` (it is then killed).
  void run_tool(const std::string& tool, const std::vector<std::string>& arguments,
                int bound_seconds) const;
  // In the child forked by run_tool: switches to account_ and runs `argv`, its output going
  // to `output_fd`. Never returns. Makes only async-signal-safe calls, as the child of a
  // process that may have other threads must.
  [[noreturn]] void exec_in_child(char* const argv[], int output_fd) const;
  // Makes the cluster in <folder>/data. Throws as run_tool does.
  void make_cluster() const;
  // Starts the server and waits until it accepts connections; stops it again when that
  // fails. Throws as run_tool does.
  void start_server() const;
  // Stops a running server; gives up quietly after a bound. Never fails.
  void stop_server() const noexcept;
  // Frees the shared memory segment that a killed postmaster leaves behind. Never fails.
  void release_killed_server() const noexcept;

  std::filesystem::path bin_dir_;
  Account account_;
  std::filesystem::path folder_;
  bool running_ = false;
  // The System V shared memory segment of a killed server; -1 when there is none.
  int leftover_segment_ = -1;
};

}  // namespace marlowen::testing
