/*
 * Turns a run's status events and its end into notices, and hands each to the user's command as
 * JSON. take() and end() build the notice and pass it to send(), which starts a detached thread
 * for it. The shared Running block counts those threads, and wait() watches that count.
 */
#include "worker/supervision/run_notices.h"

#include <boost/json.hpp>
#include <thread>

#include "common/notify_command.h"
#include "common/timestamps.h"
#include "worker/supervision/run_status_file.h"

namespace marlowen {

namespace json = boost::json;

RunNotices::RunNotices(std::vector<std::string> command, std::shared_ptr<LogQueue> log_q,
                       std::filesystem::path log_file, std::filesystem::path folder)
    : command_(std::move(command)),
      log_q_(std::move(log_q)),
      log_file_(std::move(log_file)),
      folder_(std::filesystem::absolute(folder).lexically_normal()),
      host_(host_name()) {}

std::optional<RunNotice> RunNotices::take(const StatusEvent& event) {
  // Counted before the filtering below, so events that raise no notice still reach the totals.
  totals_.take(event);
  const auto* hold = std::get_if<PageHold>(&event);
  if (hold == nullptr) return std::nullopt;
  RunNotice notice;
  if (hold->kind == PageHold::Kind::kNeedsPerson) {
    notice = {"needs_person", "needs_person", hold->reason, hold->text};
  } else if (hold->kind == PageHold::Kind::kBackingOff && hold->quota) {
    // Backing off for a reason other than quota raises no notice.
    notice = {"quota", "backing_off", hold->reason, hold->text};
  } else {
    return std::nullopt;
  }
  send(notice);
  return notice;
}

RunNotice RunNotices::end(const std::optional<std::string>& failure, bool needs_person) {
  RunNotice notice{"ended", "stopped", "运行已结束", ""};
  // Tested before `failure`: when both are given the event is "ended", with the failure as its
  // text.
  if (needs_person) {
    notice = {"ended", "needs_person", "运行已结束：页面要求登录或验证", failure.value_or("")};
  } else if (failure) {
    notice = {"failed", "failed", "运行失败，已停止", *failure};
  }
  send(notice);
  return notice;
}

std::string RunNotices::json_of(const RunNotice& notice, const Totals& totals,
                                std::time_t at) const {
  return json::serialize(json::object{{"event", notice.event},
                                      {"state", notice.state},
                                      {"reason", notice.reason},
                                      {"text", notice.text},
                                      {"host", host_},
                                      {"folder", folder_.string()},
                                      {"rounds", totals.rounds},
                                      {"saved", totals.saved},
                                      {"at", iso8601_local_time(at)}}) +
         "\n";
}

void RunNotices::send(const RunNotice& notice) {
  if (command_.empty()) return;
  {
    std::lock_guard lock(running_->mutex);
    // Counted before the thread starts, so a wait() right after send() cannot see 0 and return
    // early.
    ++running_->commands;
  }
  // The captures are evaluated on the calling thread, so totals_ is never read from the new one.
  // They are copies or shared pointers, not `this`, which lets the command outlive this object.
  std::thread([command = command_, input = json_of(notice, totals_.sum(), std::time(nullptr)),
               log_q = log_q_, log_file = log_file_, running = running_] {
    if (const auto why = run_notify_command(command, input, NOTIFY_COMMAND_TIMEOUT)) {
      RunLog(*log_q, log_file).write("[WARN] 通知命令失败（" + command.front() + "）：" + *why);
    }
    std::lock_guard lock(running->mutex);
    --running->commands;
    running->changed.notify_all();
  }).detach();
}

bool RunNotices::wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(running_->mutex);
  // Returns true at once when the count is already 0. On a timeout the commands are not stopped,
  // only no longer waited for.
  return running_->changed.wait_for(lock, bound, [this] { return running_->commands == 0; });
}

}  // namespace marlowen
