// Starting and losing the browser process: what a launch reports when it cannot start,
// and what pending calls do when the browser dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <fstream>

#include "browser/browser.h"
#include "browser/browser_test_util.h"
#include "browser/driver_loop.h"
#include "browser/process.h"
#include "fixtures/chat_server.h"

namespace marlowen::browser {
namespace {

namespace fs = std::filesystem;
using marlowen::testing::DriverLoop;
using marlowen::testing::HANG_LIMIT;
using marlowen::testing::Outcome;
using marlowen::testing::outcome_of;

class TempDir {
 public:
  TempDir() : path_(marlowen::testing::make_temp_dir()) {}
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(BrowserLaunchTest, NamesWhatItTriedWhenThereIsNoBrowser) {
  TempDir a, b;
  try {
    find_browser({}, {a.path(), b.path()});
    FAIL() << "found a browser in empty folders";
  } catch (const BrowserError& e) {
    const std::string message = e.what();
    for (const std::string& part : {std::string("chromium"), std::string("google-chrome"),
                                    a.path().string(), b.path().string()}) {
      EXPECT_NE(message.find(part), std::string::npos) << message;
    }
  }
  fs::path browser = b.path() / "chromium";
  std::ofstream(browser) << "#!/bin/sh\n";
  fs::permissions(browser, fs::perms::owner_all);
  EXPECT_EQ(find_browser({}, {a.path(), b.path()}), browser);
}

TEST(BrowserLaunchTest, AFailedStartShowsTheBrowsersOwnOutput) {
  TempDir dir;
  const fs::path fake = dir.path() / "chromium";
  std::ofstream(fake) << "#!/bin/sh\necho 'error while loading shared libraries: libfoo.so' >&2\n"
                         "exit 3\n";
  fs::permissions(fake, fs::perms::owner_all);
  auto options = marlowen::testing::test_launch_options(dir.path() / "profile");
  options.executable = fake;
  DriverLoop loop;
  Outcome launch;
  loop.run([&]() -> Task<void> {
    launch = co_await outcome_of([](TaskScope& scope, LaunchOptions o) -> Task<void> {
      co_await Browser::launch(scope, std::move(o));
    }(loop.scope(), options));
  }());
  EXPECT_TRUE(launch.failed);
  EXPECT_NE(launch.message.find("libfoo.so"), std::string::npos) << launch.message;
  EXPECT_NE(launch.message.find("exit status 3"), std::string::npos) << launch.message;
  // The profile folder is made for its owner only.
  EXPECT_EQ(fs::status(dir.path() / "profile").permissions(), fs::perms::owner_all);
}

// The database server's variables serve the shared library alone: the browser starts
// without any of them, and with the rest of the environment.
TEST(BrowserLaunchTest, TheBrowserStartsWithoutTheDatabaseServersVariables) {
  TempDir dir;
  const fs::path fake = dir.path() / "chromium";
  const fs::path seen = dir.path() / "environment";
  std::ofstream(fake) << "#!/bin/sh\nenv > '" << seen.string() << "'\nexit 3\n";
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("PGPASSWORD", "s3cret", 1);
  ::setenv("PGSERVICEFILE", "/home/user/.pg_service.conf", 1);
  ::setenv("MARLOWEN_TEST_KEPT", "yes", 1);
  auto options = marlowen::testing::test_launch_options(dir.path() / "profile");
  options.executable = fake;
  DriverLoop loop;
  Outcome launch;
  loop.run([&]() -> Task<void> {
    launch = co_await outcome_of([](TaskScope& scope, LaunchOptions o) -> Task<void> {
      co_await Browser::launch(scope, std::move(o));
    }(loop.scope(), options));
  }());
  ::unsetenv("PGPASSWORD");
  ::unsetenv("PGSERVICEFILE");
  ::unsetenv("MARLOWEN_TEST_KEPT");
  EXPECT_TRUE(launch.failed);
  std::ifstream in(seen);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.find('=')));
  EXPECT_NE(std::find(names.begin(), names.end(), "MARLOWEN_TEST_KEPT"), names.end());
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& name) { return name.starts_with("PG"); }),
            0);
}

// A browser on a fresh profile, launched inside the test's loop. Its process id stays
// known after the loop has ended, to look for what it left behind.
class LaunchedBrowserTest : public ::testing::Test {
 protected:
  Task<std::shared_ptr<Browser>> launch() {
    auto browser = co_await Browser::launch(
        loop_.scope(), marlowen::testing::test_launch_options(profile_.path()));
    pid_ = browser->pid();
    co_return browser;
  }

  TempDir profile_;
  DriverLoop loop_;
  pid_t pid_ = -1;
};
class BrowserDeathTest : public LaunchedBrowserTest {};
class BrowserCloseTest : public LaunchedBrowserTest {};

// Fails the test for each helper of the browser `group` that is still running.
void expect_no_helpers_left(pid_t group) {
  for (pid_t left : live_processes_in_group(group)) {
    std::ifstream cmdline("/proc/" + std::to_string(left) + "/cmdline");
    std::string text;
    std::getline(cmdline, text);
    ADD_FAILURE() << "still running: " << left << " " << text.substr(0, 200);
  }
}

// True once the server has recorded `count` requests for /slow, false after HANG_LIMIT. The
// record file is read on `pool`, so that the loop goes on talking to the browser meanwhile.
Task<bool> slow_requests_reach(asio::thread_pool& pool, const marlowen::testing::ChatServer& server,
                               size_t count) {
  const auto reached = [count](const marlowen::testing::ChatServer::Records& records) {
    return std::count_if(records.begin(), records.end(), [](const auto& r) {
             return r.at("event").as_string() == "slow";
           }) >= static_cast<std::ptrdiff_t>(count);
  };
  co_return co_await run_on(pool, [&] { return server.wait_for(reached, HANG_LIMIT); });
}

TEST_F(BrowserDeathTest, KillingTheBrowserFailsEveryPendingCallAndLeavesNoProcess) {
  marlowen::testing::ChatServer server;
  asio::thread_pool record_reader(1);
  loop_.run([&]() -> Task<void> {
    auto browser = co_await launch();
    auto page = co_await browser->new_page();
    co_await page->goto_url(server.url("/blank"), Millis(3'000));
    // Each call is under way before the kill. The wait sends no command: it waits from its
    // start, which the loop runs next. The script's request shows that the page runs the
    // script, the navigation's request that the browser has taken the navigation; the
    // navigation goes last, as the browser holds a tab's other commands while one is under way.
    // The two ask for different addresses: the browser holds a request for an address until
    // an earlier one for it has been answered.
    std::vector<TaskHandle> pending = {
        loop_.scope().spawn(page->wait_for_timeout(Millis(30'000))),
        loop_.scope().spawn([](std::shared_ptr<Page> p) -> Task<void> {
          co_await p->evaluate("() => { fetch('/slow?ms=20000'); return new Promise(() => {}); }");
        }(page)),
    };
    EXPECT_TRUE(co_await slow_requests_reach(record_reader, server, 1));
    pending.push_back(
        loop_.scope().spawn(page->goto_url(server.url("/slow?ms=10000"), Millis(30'000))));
    EXPECT_TRUE(co_await slow_requests_reach(record_reader, server, 2));
    EXPECT_EQ(::kill(pid_, SIGKILL), 0);
    const double killed_at = monotonic_seconds();
    for (auto& call : pending) {
      EXPECT_TRUE(co_await call.wait_for(HANG_LIMIT));
      EXPECT_TRUE(call.error() && !is_cancellation(call.error())) << &call - pending.data();
    }
    EXPECT_LT(monotonic_seconds() - killed_at, HANG_LIMIT.count() / 1000.0);
    EXPECT_FALSE(browser->is_connected());
    Outcome later = co_await outcome_of(
        [](std::shared_ptr<Browser> b) -> Task<void> { co_await b->new_page(); }(browser));
    EXPECT_TRUE(later.failed);
    EXPECT_NE(later.message.find("opening a tab"), std::string::npos) << later.message;
    browser->stop();
  }());
  EXPECT_EQ(::kill(pid_, 0), -1) << "the browser process is still there (or a zombie)";
  // stop() has also ended its helpers, which would otherwise linger after it.
  expect_no_helpers_left(pid_);
}

TEST_F(BrowserCloseTest, ClosingEndsTheBrowserAndItsTabs) {
  loop_.run([&]() -> Task<void> {
    auto browser = co_await launch();
    auto page = co_await browser->new_page();
    auto pending = loop_.scope().spawn(page->wait_for_timeout(Millis(30'000)));
    co_await browser->close();
    EXPECT_FALSE(browser->is_connected());
    EXPECT_TRUE(page->is_closed());
    EXPECT_TRUE(co_await pending.wait_for(HANG_LIMIT));
    EXPECT_TRUE(pending.error() && !is_cancellation(pending.error()));
    browser->stop();  // nothing left to stop but stray helpers
  }());
  EXPECT_EQ(::kill(pid_, 0), -1) << "the browser process is still there (or a zombie)";
  expect_no_helpers_left(pid_);
}

}  // namespace
}  // namespace marlowen::browser
