/*
 * Folds a run's status events into one JSON object and keeps a file on disk in step with it.
 * Construction seeds the last save time and the tab warnings from a file left at the same path.
 * After that take() and end() change the members, and state(), status() and summary() derive their
 * answers from them and the clock on request. A change reaches the disk at the next flush(), which
 * compares the fresh text with the last one written; beat() merely marks a rewrite as due. The
 * members carry no lock, so calls must not overlap.
 */
#include "worker/supervision/run_status_file.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "common/fs.h"
#include "common/timestamps.h"

namespace marlowen {

namespace json = boost::json;

namespace {

// A status file is small: a larger one is not this program's.
constexpr uintmax_t MAX_STATUS_FILE_BYTES = uintmax_t{1024} * 1024;
// Beyond any run's tabs: more is not this program's file.
constexpr size_t MAX_KNOWN_TABS = 1000;
// A tab's no-picture warning is a line of the log; more is not this program's.
constexpr size_t MAX_WARNING_BYTES = 4096;

// True when `text` has the shape of iso8601_local_time: "2025-03-09T14:05:09+08:00".
bool is_local_time_stamp(std::string_view text) {
  constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd+dd:dd";
  // Equal sizes keep text[i] in bounds for the whole loop below.
  if (text.size() != SHAPE.size()) return false;
  for (size_t i = 0; i < SHAPE.size(); ++i) {
    const char c = text[i];
    // A 'd' takes any digit and '+' takes either sign, so zones west of Greenwich fit too; other
    // characters must match exactly.
    const bool fits = SHAPE[i] == 'd'   ? c >= '0' && c <= '9'
                      : SHAPE[i] == '+' ? c == '+' || c == '-'
                                        : c == SHAPE[i];
    if (!fits) return false;
  }
  return true;
}

// True when `label` is a tab's label: "p" and its number.
bool is_tab_label(std::string_view label) {
  // Accepts "p0" to "p9999": "p" alone is refused by the size check, since all_of is true for an
  // empty range.
  return label.size() >= 2 && label.size() <= 5 && label[0] == 'p' &&
         std::all_of(label.begin() + 1, label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string host_name() {
  // The buffer is zeroed and its last byte withheld from gethostname, so a name cut to fit still
  // ends in a null.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Members are initialised in the order the class declares them: now_ must stay declared before
// started_at_, whose initialiser calls it.
RunStatusFile::RunStatusFile(std::filesystem::path path, RunLog log, WallClock now)
    : path_(std::move(path)),
      log_(std::move(log)),
      now_(std::move(now)),
      pid_(::getpid()),
      host_(host_name()),
      started_at_(iso8601_local_time(now_())) {
  take_last_known();
}

void RunStatusFile::take_last_known() {
  std::error_code error;
  // The checks run left to right, so the size is asked of regular files alone. When file_size
  // fails it returns the largest uintmax_t, which is over the limit as well.
  if (path_.empty() || !std::filesystem::is_regular_file(path_, error) ||
      std::filesystem::file_size(path_, error) > MAX_STATUS_FILE_BYTES || error) {
    return;
  }
  json::value file;
  try {
    file = json::parse(read_file_no_follow(path_));
  } catch (const std::exception&) {
    return;  // cut short by a crash, or not this program's: nothing known
  }
  const json::object* known = file.if_object();
  if (known == nullptr) return;
  // Each part is judged by itself: a malformed time is left out while the tabs may still be taken,
  // and the other way round.
  if (const json::value* saved = known->if_contains("last_saved_at")) {
    if (saved->is_string() && is_local_time_stamp(std::string_view(saved->get_string()))) {
      last_saved_at_ = std::string(saved->get_string());
    }
  }
  const json::value* tabs = known->if_contains("tabs");
  if (tabs == nullptr || !tabs->is_object() || tabs->get_object().size() > MAX_KNOWN_TABS) return;
  for (const auto& [label, tab] : tabs->get_object()) {
    const json::value* warning =
        tab.is_object() ? tab.get_object().if_contains("warning") : nullptr;
    if (!is_tab_label(std::string_view(label)) || warning == nullptr) continue;
    if (warning->is_string() && warning->get_string().size() <= MAX_WARNING_BYTES) {
      tabs_[std::string(label)].warning = std::string(warning->get_string());
    } else if (warning->is_null()) {
      // Indexing creates the entry, so a tab whose warning was null keeps its label in the next
      // file. It has no activity, so state() passes over it.
      tabs_[std::string(label)];
    }
  }
}

void RunStatusFile::take(const StatusEvent& event) {
  // The totals see every event, also those that no branch below handles.
  totals_.take(event);
  if (const auto* started = std::get_if<AttemptStarted>(&event)) {
    start_attempt(started->attempt);
  } else if (const auto* activity = std::get_if<TabActivity>(&event)) {
    tabs_[activity->label].activity = activity->kind;
  } else if (const auto* warning = std::get_if<PictureWarning>(&event)) {
    tabs_[warning->label].warning = warning->text;
  } else if (std::holds_alternative<PictureSaved>(event)) {
    // The time is when the event is taken here, read from the same clock as the file's other
    // times.
    last_saved_at_ = iso8601_local_time(now_());
  } else if (const auto* off = std::get_if<LibraryOff>(&event)) {
    library_off_ = off->reason;
  } else if (std::holds_alternative<LibraryBack>(event)) {
    library_off_.clear();
  } else if (const auto* plan = std::get_if<PlanProgress>(&event)) {
    plan_ = *plan;
  } else if (const auto* hold = std::get_if<PageHold>(&event)) {
    hold_ = *hold;
  }
}

// The totals, the plan and the last save time belong to the whole run and stay. Tabs seeded from
// an earlier file go here too.
void RunStatusFile::start_attempt(int64_t attempt) {
  attempt_ = attempt;
  tabs_.clear();         // the new attempt opens tabs of its own
  library_off_.clear();  // and its library
  hold_ = {};            // and looks at its pages afresh
}

bool RunStatusFile::needs_person() const {
  // A run that a failure ended needs a person when the page's wall ended it.
  return hold_.kind == PageHold::Kind::kNeedsPerson && (!ended_ || failure_);
}

// The hold runs out by the clock, without an event: with until at 100 this is true at 99 and false
// at 100.
bool RunStatusFile::backing_off() const {
  return !ended_ && hold_.kind == PageHold::Kind::kBackingOff && hold_.until > now_();
}

void RunStatusFile::end(const std::optional<std::string>& failure) {
  ended_ = true;
  failure_ = failure;
}

// The order of the checks is the precedence. What the page asks comes before the tabs, and one
// listening tab outweighs resting ones: p1 resting and p2 listening give "running".
const char* RunStatusFile::state() const {
  if (needs_person()) return "needs_person";
  if (ended_) return failure_ ? "failed" : "stopped";
  if (backing_off()) return "backing_off";
  auto any_tab = [&](TabActivity::Kind kind) {
    return std::any_of(tabs_.begin(), tabs_.end(),
                       [&](const auto& tab) { return tab.second.activity == kind; });
  };
  if (any_tab(TabActivity::Kind::kRestartWait)) return "restarting";
  if (any_tab(TabActivity::Kind::kListening)) return "running";
  if (any_tab(TabActivity::Kind::kResting)) return "resting";
  return "starting";
}

json::object RunStatusFile::status() const {
  json::object status;
  status["pid"] = pid_;
  status["host"] = host_;
  status["started_at"] = started_at_;
  status["state"] = state();
  // The page's hold goes first, so a run that its wall ended gives the page's reason, not the
  // failure's text.
  if (needs_person() || backing_off()) {
    status["reason"] = hold_.reason;
    status["text"] = hold_.text;
  } else if (ended_ && failure_) {
    status["reason"] = *failure_;
  }
  if (backing_off()) status["until"] = iso8601_local_time(hold_.until);
  status["attempt"] = attempt_;
  const Totals totals = totals_.sum();
  status["rounds"] = totals.rounds;
  status["saved"] = totals.saved;
  status["last_saved_at"] = last_saved_at_.empty() ? json::value() : json::value(last_saved_at_);
  // Makes "tabs" an object even when there are none. The reference points into status, where a
  // later insertion may move the values, so the tabs are filled in before further keys are added.
  json::object& tabs = status["tabs"].emplace_object();
  for (const auto& [label, tab] : tabs_) {
    tabs[label] =
        json::object{{"warning", tab.warning.empty() ? json::value() : json::value(tab.warning)}};
  }
  status["library"] = library_off_.empty() ? "on" : "off";
  if (!library_off_.empty()) status["library_reason"] = library_off_;
  if (plan_) {
    status["plan"] = json::object{{"prompts_done", plan_->done},
                                  {"prompts", plan_->total},
                                  {"pictures", plan_->saved},
                                  {"pictures_wanted", plan_->wanted}};
  }
  return status;
}

std::string RunStatusFile::summary() const {
  const Totals totals = totals_.sum();
  std::string line = std::string(state()) + "：" + std::to_string(totals.rounds) + " 轮，已保存 " +
                     std::to_string(totals.saved) + " 张";
  if (needs_person() || backing_off()) line += "，" + hold_.reason + "：“" + hold_.text + "”";
  return line;
}

void RunStatusFile::beat() {
  const std::time_t at = now_();
  // A clock set back counts as time passed: the heartbeat never waits on it.
  if (at - written_at_ >= STATUS_HEARTBEAT_PERIOD.count() || at < written_at_) {
    heartbeat_due_ = true;
  }
}

void RunStatusFile::flush() {
  if (path_.empty()) return;
  json::object file = status();
  // Serialized before "updated_at" is added: with that time inside, the text would differ each
  // second and the comparison would never spare a write. The first flush always writes, as
  // written_ starts empty.
  std::string now = json::serialize(file);
  if (now == written_ && !heartbeat_due_) return;
  const std::time_t at = now_();
  file["updated_at"] = iso8601_local_time(at);
  try {
    ensure_dir(path_.parent_path());
    write_file_atomically(path_, json::serialize(file) + '\n');
  } catch (const std::exception& e) {
    if (!failing_) log_.write("[WARN] 状态文件无法写入：" + std::string(e.what()));
    failing_ = true;
    return;
  }
  // Reached after a successful write only. A failed one leaves these members alone, so later
  // flushes still compare with what was last written and a due heartbeat stays due.
  written_ = std::move(now);
  written_at_ = at;
  heartbeat_due_ = false;
  failing_ = false;
}

}  // namespace marlowen
