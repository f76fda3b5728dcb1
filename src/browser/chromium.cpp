// The browser behind the driver's Browser: Chromium started with its debugging pipe on a
// persistent profile, its one context, its tabs and their targets (Browser::launch).
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cstdlib>
#include <deque>
#include <set>

#include "browser/browser.h"
#include "browser/connection.h"
#include "browser/page.h"
#include "browser/process.h"

namespace marlowen::browser {

namespace json = boost::json;

namespace {

// A cold start with a large profile on a slow disk takes several seconds; a browser that
// has not answered its first command by then is stuck.
constexpr Millis STARTUP_TIMEOUT{30'000};
// How often a new tab is tried: a second try gets a fresh renderer when the first tab was
// handed one that died as it started (a renderer killed by the system, or crashed).
constexpr int TAB_START_TRIES = 2;
// After a failed start, how long the browser's last output may take to reach us.
constexpr Millis OUTPUT_DRAIN_WAIT{500};
// How long to keep looking for the exit of a browser whose pipe has closed, and how
// often to look (for an exit, or for the last output of a failed start): a browser
// normally ends within milliseconds of closing its end.
constexpr Millis EXIT_WATCH_TIME{5'000};
constexpr Millis EXIT_POLL_INTERVAL{50};

// Keeps an automated browser quiet (no prompts, no background traffic) and awake (no
// throttling of timers or renderers in hidden tabs and covered windows).
const std::vector<std::string> DRIVER_SWITCHES = {
    "--remote-debugging-pipe",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-breakpad",
    "--disable-client-side-phishing-detection",
    "--disable-hang-monitor",
    "--disable-prompt-on-repost",
    "--disable-ipc-flooding-protection",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-renderer-backgrounding",
    // One switch, its list split for width.
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    "--disable-features=Translate,MediaRouter,OptimizationHints,IntensiveWakeUpThrottling,"
    "CalculateNativeWinOcclusion,BackForwardCache",
    "--metrics-recording-only",
    "--password-store=basic",
};

void prepare_profile(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (dir.empty()) throw BrowserError("starting the browser: no profile folder given");
  if (fs::is_directory(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    throw BrowserError("creating the browser profile folder " + dir.string() + ": " + ec.message());
  }
}

std::vector<std::string> browser_arguments(const std::filesystem::path& executable,
                                           const LaunchOptions& options) {
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), DRIVER_SWITCHES.begin(), DRIVER_SWITCHES.end());
  // Absolute, so the browser's own notion of its working folder cannot move the profile.
  argv.push_back("--user-data-dir=" + std::filesystem::absolute(options.user_data_dir).string());
  // The sandbox cannot start as root; a root run has no other choice.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  if (options.headless) argv.push_back("--headless=new");
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  // One blank tab instead of the profile's start pages; the first new_page() takes it.
  argv.push_back("about:blank");
  return argv;
}

// Calls `done` every EXIT_POLL_INTERVAL until it returns true or `limit` has passed.
// Returns its last answer.
template <typename Condition>
Task<bool> poll_until(Condition done, Millis limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (time_left(give_up) <= Millis(0)) co_return false;
    co_await sleep_for(EXIT_POLL_INTERVAL);
  }
  co_return true;
}

Task<void> watch_exit(std::shared_ptr<ChildProcess> process) {
  co_await poll_until([&process] { return process->try_reap(); }, EXIT_WATCH_TIME);
}

class BrowserImpl : public Browser, public SessionListener {
 public:
  BrowserImpl(TaskScope& scope, std::shared_ptr<ChildProcess> process,
              std::shared_ptr<Connection> connection, std::shared_ptr<OutputTail> output)
      : scope_(scope),
        process_(std::move(process)),
        connection_(std::move(connection)),
        output_(std::move(output)) {
    connection_->add_listener(Connection::ROOT_SESSION, this);
  }

  ~BrowserImpl() override {
    connection_->remove_listener(Connection::ROOT_SESSION);
    stop();
  }

  // Waits for the browser's first answer. Throws BrowserError with the browser's own
  // last output when it does not come.
  Task<void> connect(const std::filesystem::path& executable, TaskHandle output_reader) {
    std::string failure;
    try {
      co_await connection_->call_within(STARTUP_TIMEOUT, "Browser.getVersion");
      json::object params{{"discover", true}};
      co_await connection_->call("Target.setDiscoverTargets", std::move(params));
    } catch (const BrowserError& e) {
      failure = e.what();
    }
    if (failure.empty()) co_return;
    stop();
    co_await poll_until([&output_reader] { return output_reader.done(); }, OUTPUT_DRAIN_WAIT);
    throw BrowserError("starting the browser " + executable.string() + " failed: " + failure +
                       " (" + process_->exit_description() + "); its last output:\n" +
                       output_->text());
  }

  Task<std::shared_ptr<Page>> new_page() override { co_return co_await open_page(nullptr); }

  Task<std::shared_ptr<Page>> replace_page(std::shared_ptr<Page> old) override {
    co_return co_await open_page(std::move(old));
  }

  Task<void> close() override {
    if (!connection_->is_open()) co_return;
    std::string failure;
    try {
      co_await connection_->call_within(CLOSE_TIMEOUT, "Browser.close");
    } catch (const BrowserError& e) {
      // The browser may end, and close the pipe, before it answers.
      if (connection_->is_open()) failure = e.what();
    }
    if (!failure.empty()) throw BrowserError("closing the browser: " + failure);
    co_await poll_until([this] { return process_->try_reap(); }, CLOSE_TIMEOUT);
    connection_->close("the browser was closed");
    if (process_->running()) {
      throw BrowserError("closing the browser: it did not end within " +
                         std::to_string(CLOSE_TIMEOUT.count()) + " ms");
    }
  }

  void stop() override {
    // Reaped below; no exit watch needed (nor possible once the event loop has gone).
    connection_->remove_listener(Connection::ROOT_SESSION);
    connection_->close("the driver stopped");
    process_->stop(STOP_GRACE);
  }

  bool is_connected() const override { return connection_->is_open(); }
  int pid() const override { return process_->pid(); }

  void on_event(const std::string& method, const json::object& params) override {
    if (method == "Target.targetCreated") {
      const auto* info = params.if_contains("targetInfo");
      if (info && info->is_object() && string_field(info->as_object(), "type") == "page") {
        tab_created(info->as_object());
      }
    } else if (method == "Target.targetDestroyed") {
      tab_removed(string_field(params, "targetId"));
    } else if (method == "Target.detachedFromTarget") {
      tab_closed(string_field(params, "targetId"),
                 BrowserError(ErrorKind::kClosed, "the tab has closed"));
    } else if (method == "Target.targetCrashed") {
      tab_closed(string_field(params, "targetId"),
                 BrowserError(ErrorKind::kCrashed, "the tab crashed"));
    }
  }

  void on_disconnected() override {
    // A browser that closed the pipe is ending: reap it as soon as it has.
    if (connection_->closed_by_browser()) scope_.spawn(watch_exit(process_));
  }

 private:
  // A new tab in place of `replaced` (none: of nothing), with one more try when it fails
  // to start. Throws BrowserError naming what failed.
  Task<std::shared_ptr<Page>> open_page(std::shared_ptr<Page> replaced) {
    for (int tries = 1;; ++tries) {
      std::shared_ptr<PageImpl> page;
      std::exception_ptr failure;
      try {
        page = co_await attach_new_tab(replaced);
        co_await page->start();
        co_return page;
      } catch (const BrowserError& e) {
        failure = std::make_exception_ptr(BrowserError(std::string("opening a tab: ") + e.what()));
      }
      // The next try's tab replaces this one: closing it first could end the browser.
      if (!page || tries >= TAB_START_TRIES || !connection_->is_open()) {
        std::rethrow_exception(failure);
      }
      replaced = std::move(page);
    }
  }

  // Attaches to a tab the browser opened at its start, or to a new one; `replaced` is
  // closed once the new tab exists (closing a window's last tab would end the browser),
  // and the new one is attached only once the browser has removed it: until then the
  // new tab's renderer may be the replaced one's, still ending.
  Task<std::shared_ptr<PageImpl>> attach_new_tab(std::shared_ptr<Page> replaced) {
    if (!connection_->is_open()) throw BrowserError(connection_->close_reason());
    std::string target_id, session_id;
    opened_any_ = true;
    while (!replaced && session_id.empty() && !initial_tabs_.empty()) {
      target_id = initial_tabs_.front();
      initial_tabs_.pop_front();
      session_id = co_await try_attach(target_id);
    }
    if (session_id.empty()) {
      json::object params{{"url", "about:blank"}};
      auto created = co_await connection_->call("Target.createTarget", std::move(params));
      target_id = string_field(created, "targetId");
      if (replaced) co_await close_replaced(*replaced);
      session_id = co_await attach(target_id);
    }
    auto page = std::make_shared<PageImpl>(connection_, target_id, session_id);
    std::erase_if(pages_, [](const auto& entry) { return entry.second.expired(); });
    pages_[target_id] = page;
    if (crashed_unclaimed_.erase(target_id))
      page->mark_closed(BrowserError(ErrorKind::kCrashed, "the tab crashed as it opened"));
    co_return page;
  }

  // A tab the browser will not close stays open; the new one is used all the same.
  static Task<void> close_replaced(Page& replaced) {
    try {
      co_await replaced.close();
    } catch (const BrowserError&) {
    }
  }

  // Attaches a flattened session to the tab and returns its id. Throws BrowserError.
  Task<std::string> attach(const std::string& target_id) {
    json::object params{{"targetId", target_id}, {"flatten", true}};
    auto attached = co_await connection_->call("Target.attachToTarget", std::move(params));
    co_return string_field(attached, "sessionId");
  }

  // The session of a tab the browser opened by itself, or "" when it has gone meanwhile.
  Task<std::string> try_attach(const std::string& target_id) {
    try {
      co_return co_await attach(target_id);
    } catch (const BrowserError&) {
      if (!connection_->is_open()) throw;
    }
    co_return std::string();
  }

  // The browser has made the tab `info` describes: one it opened at its start, or one that a
  // tab of ours opened.
  void tab_created(const json::object& info) {
    const std::string target_id = string_field(info, "targetId");
    if (!opened_any_) initial_tabs_.push_back(target_id);
    const auto opener = pages_.find(string_field(info, "openerId"));
    if (opener == pages_.end()) return;
    if (auto page = opener->second.lock()) page->opened_tab(target_id);
  }

  // The tab's target is gone from the browser.
  void tab_removed(const std::string& target_id) {
    std::erase(initial_tabs_, target_id);
    crashed_unclaimed_.erase(target_id);
    auto it = pages_.find(target_id);
    if (it == pages_.end()) return;
    if (auto page = it->second.lock())
      page->mark_removed(BrowserError(ErrorKind::kClosed, "the tab has closed"));
    pages_.erase(it);
  }

  // The tab can no longer be used, though its target may stay until it is closed. A tab
  // that crashes while it is being opened is told so once it is made.
  void tab_closed(const std::string& target_id, const BrowserError& cause) {
    std::erase(initial_tabs_, target_id);
    auto it = pages_.find(target_id);
    auto page = it == pages_.end() ? nullptr : it->second.lock();
    if (page) {
      page->mark_closed(cause);
    } else if (!target_id.empty()) {
      crashed_unclaimed_.insert(target_id);
    }
  }

  TaskScope& scope_;
  std::shared_ptr<ChildProcess> process_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<OutputTail> output_;
  std::map<std::string, std::weak_ptr<PageImpl>> pages_;  // by target id
  std::deque<std::string> initial_tabs_;     // tabs the browser opened at start, not yet used
  std::set<std::string> crashed_unclaimed_;  // tabs that crashed or closed before being made
  bool opened_any_ = false;
};

}  // namespace

Task<std::shared_ptr<Browser>> Browser::launch(TaskScope& scope, LaunchOptions options) {
  const auto executable = find_browser(options.executable, browser_search_folders());
  prepare_profile(options.user_data_dir);
  ChildPipes pipes;
  auto process = std::make_shared<ChildProcess>(browser_arguments(executable, options), pipes);
  auto connection = std::make_shared<Connection>(
      scope.executor(), std::exchange(pipes.to_child, -1), std::exchange(pipes.from_child, -1));
  auto output = std::make_shared<OutputTail>();
  TaskHandle output_reader =
      scope.spawn(OutputTail::collect(output, std::exchange(pipes.child_output, -1)));
  scope.spawn(Connection::read_loop(connection));
  auto browser = std::make_shared<BrowserImpl>(scope, std::move(process), connection, output);
  co_await browser->connect(executable, output_reader);
  co_return browser;
}

}  // namespace marlowen::browser
