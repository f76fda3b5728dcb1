// The display a browser is shown on: the runner's own virtual display lets in only a
// client with its cookie, and a display the environment names is checked before it is
// trusted.
#include "common/virtual_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "support/displays.h"
#include "support/scratch_folder.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

// What check_given_display says of an X server that is not there or refuses the client.
constexpr const char* X_REFUSED = "X 服务器没有运行，或不接受本程序的连接";

// The environment variables that name a display, put back after each test.
constexpr const char* DISPLAY_VARIABLES[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"};

// Sets the variable `name` to `value`; unsets it for nothing.
void set_variable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// The exit status of xdpyinfo, a client of X's own, asking the display `name` with the
// cookies of `authority`.
int xdpyinfo(const std::string& name, const fs::path& authority) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("XAUTHORITY", authority.c_str(), 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    ::execlp("xdpyinfo", "xdpyinfo", "-display", name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A socket listening at `address` (an abstract one when it begins with '\0') that never
// accepts: a server that takes connections and never answers. Closed at its end.
class SilentServer {
 public:
  explicit SilentServer(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    address.copy(where.sun_path, address.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    listening_ =
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&where), size) == 0 && ::listen(fd_, 8) == 0;
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

class VirtualDisplayTest : public testing::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    for (const char* name : DISPLAY_VARIABLES) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set_variable(name, value);
    ScratchFolderTest::TearDown();
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The display takes a fresh cookie readable by its user alone, in place of whatever file
// had the name, and points the environment at it; a client without the cookie is refused,
// one with it let in, as X's own client and the runner's check both find; the cookie's
// file goes with the display.
TEST_F(VirtualDisplayTest, OnlyAClientWithTheCookieGetsIn) {
  const fs::path cookie = dir_ / VIRTUAL_DISPLAY_COOKIE_FILE;
  const std::string stale = "an earlier display's cookie";
  std::ofstream(cookie) << stale;
  fs::permissions(cookie, fs::perms(0644));
  const fs::path no_cookie = dir_ / "empty-authority";
  std::ofstream{no_cookie};
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  {
    VirtualDisplay display(dir_);
    EXPECT_EQ(display.cookie_file(), cookie);
    EXPECT_EQ(std::getenv("DISPLAY"), display.name());
    EXPECT_EQ(std::getenv("XAUTHORITY"), cookie.string());
    EXPECT_EQ(std::getenv("WAYLAND_DISPLAY"), nullptr);
    struct stat facts {};
    ASSERT_EQ(::lstat(cookie.c_str(), &facts), 0);
    EXPECT_TRUE(S_ISREG(facts.st_mode));
    EXPECT_EQ(facts.st_uid, ::getuid());
    EXPECT_EQ(facts.st_mode & 07777, 0600u);
    EXPECT_NE(read_file(cookie), stale);

    EXPECT_EQ(xdpyinfo(display.name(), cookie), 0);
    EXPECT_NE(xdpyinfo(display.name(), no_cookie), 0);
    EXPECT_EQ(check_given_display().refusal, "");
    ::setenv("XAUTHORITY", no_cookie.c_str(), 1);
    EXPECT_EQ(check_given_display().refusal, X_REFUSED);
  }
  EXPECT_FALSE(fs::exists(cookie));
}

// The output of `command`, run by the shell with the display's environment.
std::string output_of(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[256];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  ::pclose(pipe);
  return output;
}

// The display outlives its last client: what one client left on the root window is still
// there for the next, as a browser started after the last one closed finds its server.
TEST_F(VirtualDisplayTest, TheDisplayOutlivesItsLastClient) {
  VirtualDisplay display(dir_);
  const std::string xprop = "xprop -display " + display.name() + " -root ";
  output_of(xprop + "-f MARLOWEN_MARK 8s -set MARLOWEN_MARK kept");
  EXPECT_NE(output_of(xprop + "MARLOWEN_MARK").find("\"kept\""), std::string::npos);
}

// A display is trusted only once a client could connect to it: an X server that is not
// there, or takes the connection and never answers (within the check's bound), and a
// Wayland socket that nothing serves are refused, saying why.
TEST_F(VirtualDisplayTest, AGivenDisplayIsCheckedBeforeItIsTrusted) {
  const int gone = testing::unused_display_number(4000 + ::getpid() % 1000);
  const int silent = testing::unused_display_number(gone + 1);
  const SilentServer silent_x(testing::x_server_socket(silent));
  ASSERT_TRUE(silent_x.listening());
  const fs::path compositor = dir_ / "wayland-test";
  const SilentServer wayland(compositor.string());
  ASSERT_TRUE(wayland.listening());
  const std::string timeout_refusal =
      std::to_string(DISPLAY_CHECK_TIMEOUT.count() / 1000) + " 秒内没有应答";
  const struct {
    const char* what;
    std::optional<std::string> x, wayland;
    std::string name, refusal;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, "", ""},
      {"an X server that is not there", ":" + std::to_string(gone), std::nullopt,
       ":" + std::to_string(gone), X_REFUSED},
      {"an X server that never answers", ":" + std::to_string(silent), std::nullopt,
       ":" + std::to_string(silent), timeout_refusal},
      {"a Wayland compositor", std::nullopt, compositor.string(), compositor.string(), ""},
      {"a Wayland socket that nothing serves", std::nullopt, (dir_ / "wayland-gone").string(),
       (dir_ / "wayland-gone").string(), "Wayland 合成器没有运行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_variable("DISPLAY", c.x);
    set_variable("WAYLAND_DISPLAY", c.wayland);
    const GivenDisplay given = check_given_display();
    EXPECT_EQ(given.name, c.name);
    EXPECT_EQ(given.refusal, c.refusal);
  }
}

}  // namespace
}  // namespace marlowen
