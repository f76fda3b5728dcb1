/*
 * Folds a run's status events into a few fields and renders them as one line of JSON. take and end
 * change memory only; flush compares the rendered text with the text last written and touches the
 * disk when they differ.
 */
#include "worker/run_status_file.h"

#include <algorithm>
#include <boost/json.hpp>
#include <exception>
#include <utility>
#include <variant>

#include "common/fs.h"
#include "common/timestamps.h"

namespace marlowen {

namespace json = boost::json;

RunStatusFile::RunStatusFile(std::filesystem::path path, RunLog log)
    : path_(std::move(path)), log_(std::move(log)) {}

void RunStatusFile::take(const StatusEvent& event) {
  if (const auto* started = std::get_if<AttemptStarted>(&event)) {
    start_attempt(started->attempt);
  } else if (const Totals* totals = totals_of(event)) {
    // Replaces rather than adds: an event carries the attempt's totals so far.
    attempt_totals_ = *totals;
  } else if (const auto* activity = std::get_if<TabActivity>(&event)) {
    tabs_[activity->label].activity = activity->kind;
  } else if (const auto* warning = std::get_if<PictureWarning>(&event)) {
    tabs_[warning->label].warning = warning->text;
  } else if (std::holds_alternative<PictureSaved>(event)) {
    last_saved_at_ = iso8601_local_time();
  }
}

void RunStatusFile::start_attempt(int64_t attempt) {
  attempt_ = attempt;
  // Must come before the reset below. If attempt 1 ended at 3 rounds and attempt 2 reports 1, text
  // gives 4.
  earlier_attempts_.first += attempt_totals_.first;
  earlier_attempts_.second += attempt_totals_.second;
  attempt_totals_ = {0, 0};
  tabs_.clear();  // the new attempt opens tabs of its own
}

void RunStatusFile::end(const std::optional<std::string>& failure) {
  ended_ = true;
  failure_ = failure;
}

const char* RunStatusFile::state() const {
  if (ended_) return failure_ ? "failed" : "stopped";
  auto any_tab = [&](TabActivity::Kind kind) {
    return std::any_of(tabs_.begin(), tabs_.end(),
                       [&](const auto& tab) { return tab.second.activity == kind; });
  };
  // The order decides when tabs differ: one listening tab makes the run "running" even while the
  // others rest.
  if (any_tab(TabActivity::Kind::kRestartWait)) return "restarting";
  if (any_tab(TabActivity::Kind::kListening)) return "running";
  if (any_tab(TabActivity::Kind::kResting)) return "resting";
  return "starting";
}

std::string RunStatusFile::text() const {
  json::object status;
  status["state"] = state();
  if (ended_ && failure_) status["reason"] = *failure_;
  status["attempt"] = attempt_;
  status["rounds"] = earlier_attempts_.first + attempt_totals_.first;
  status["saved"] = earlier_attempts_.second + attempt_totals_.second;
  status["last_saved_at"] = last_saved_at_.empty() ? json::value() : json::value(last_saved_at_);
  json::object& tabs = status["tabs"].emplace_object();
  for (const auto& [label, tab] : tabs_) {
    tabs[label] =
        json::object{{"warning", tab.warning.empty() ? json::value() : json::value(tab.warning)}};
  }
  return json::serialize(status);
}

void RunStatusFile::flush() {
  if (path_.empty()) return;
  std::string now = text();
  if (now == written_) return;
  try {
    ensure_dir(path_.parent_path());
    write_file_atomically(path_, now + '\n');
  } catch (const std::exception& e) {
    // written_ keeps its old text after a failure, so a later flush whose text differs from it
    // tries again, while failing_ keeps the warning from repeating.
    if (!failing_) log_.write("[WARN] 状态文件无法写入：" + std::string(e.what()));
    failing_ = true;
    return;
  }
  // Set only after the write succeeded, for otherwise a lost status would count as written.
  written_ = std::move(now);
  failing_ = false;
}

}  // namespace marlowen
