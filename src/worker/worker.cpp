#include "worker/worker.h"

#include "common/fs.h"
#include "common/timestamps.h"

namespace marlowen {

Worker::Worker(RunParams ui_params, LogQueue& log_q, StopFlag& stop_event, StatQueue& stat_q,
               std::filesystem::path log_file)
    : ui_params_(std::move(ui_params)),
      log_q_(log_q),
      stop_event_(stop_event),
      stat_q_(stat_q),
      log_file_(std::move(log_file)) {
  ensure_dir(log_file_.parent_path());
  fh_.open(log_file_, std::ios::app | std::ios::binary);
  if (!fh_) throw std::runtime_error("cannot open log file " + log_file_.string());
}

Worker::~Worker() = default;

void Worker::log(const std::string& msg) {
  log_q_.push(msg);
  _write_logfile(msg);
}

void Worker::_write_logfile(const std::string& line) {
  if (!fh_.is_open()) return;
  fh_ << log_line_stamp() << line << '\n';
  fh_.flush();
  fh_.clear();  // a failed write is ignored
}

void Worker::stat(int64_t rounds_inc, int64_t saved_inc) {
  total_rounds_ += rounds_inc;
  total_saved_ += saved_inc;
  stat_q_.push({total_rounds_, total_saved_});
}

void Worker::close() {
  fh_.close();
  fh_.clear();
}

Task<void> Worker::run_async() {
  // Placeholder until the browser run lands.
  log("[INFO] 启动浏览器（首次可能需要登录一次豆包）…");
  co_return;
}

bool Worker::aspect_ok_multi(int64_t, int64_t) const { return true; }

}  // namespace marlowen
