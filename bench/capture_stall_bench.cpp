// How long the event loop stands still while the capture path takes a burst of pictures.
//
//   build/bench/capture_stall_bench [pictures=20]
//
// Feeds a burst of 1080 x 1920 pictures to one tab's capture path at once, while a
// ticker task on the same loop wakes every millisecond; prints the longest gap between
// two ticks (the worst stall of scrolling, timers and protocol traffic) and the time the
// whole burst took. The picture work runs on the capture store's thread pool, so the stall
// should stay far below the 50 ms a smooth page needs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "browser/browser.h"
#include "capture/picture.h"
#include "common/event_loop.h"
#include "common/fs.h"
#include "support/test_pictures.h"
#include "worker/capture/capture_store.h"

namespace {

using namespace marlowen;
namespace fs = std::filesystem;

constexpr Millis TICK{1};

// A response whose body has arrived: handed over once, without a copy, as the driver
// hands over the bytes it has just decoded.
class ArrivedResponse : public browser::Response {
 public:
  ArrivedResponse(std::string url, std::string body)
      : url_(std::move(url)), body_(std::move(body)) {
    headers_["content-type"] = "image/png";
  }
  const std::string& url() const override { return url_; }
  const browser::Headers& headers() const override { return headers_; }
  int status() const override { return 200; }
  Task<std::string> body() override {
    co_await sleep_for(Millis(0));
    co_return std::move(body_);
  }

 private:
  std::string url_;
  browser::Headers headers_;
  std::string body_;
};

// Processor time the calling thread has used.
double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
// Grain of the generated pictures, in brightness levels.
constexpr int GRAIN = 6;

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::stoi(argv[1]) : 20;
  const fs::path root = fs::temp_directory_path() / ("capture_stall_" + std::to_string(::getpid()));
  fs::remove_all(root);

  // Compressed pictures with the grain of a photograph: about the size the chat page
  // serves (a few MB), unlike the raw test pictures.
  std::vector<std::string> bodies;
  for (int i = 0; i < pictures; ++i) {
    bodies.push_back(image_to_png_bytes(
        testing::make_png(1080, 1920, 0x9E3779B97F4A7C15ULL * (i + 1), 0, GRAIN)));
  }
  size_t total_bytes = 0;
  std::vector<std::shared_ptr<browser::Response>> responses;
  for (int i = 0; i < pictures; ++i) {
    total_bytes += bodies[i].size();
    responses.push_back(std::make_shared<ArrivedResponse>(
        "http://127.0.0.1/p" + std::to_string(i) + ".png", std::move(bodies[i])));
  }

  RunParams params;
  params.output_dir = (root / "out").string();
  CaptureStore store(
      params, [](const std::string&) {}, [](const StatusEvent&) {});
  EventLoop opening;
  opening.run(store.open());
  PageState state;
  state.active = true;
  state.round_no = 1;
  state.round_out = ensure_dir(root / "out" / "r001");
  state.submit_t0 = monotonic_seconds() - 1;
  state.max_save_per_round = 1000;

  double longest_gap = 0;
  double burst_seconds = 0;
  double loop_cpu_seconds = 0;
  EventLoop loop;
  bool burst_done = false;
  auto ticker = [&]() -> Task<void> {
    double last = monotonic_seconds();
    while (!burst_done) {
      co_await sleep_for(TICK);
      const double now = monotonic_seconds();
      longest_gap = std::max(longest_gap, now - last);
      last = now;
    }
  };
  loop.run([&]() -> Task<void> {
    loop.scope().spawn(ticker());
    const double t0 = monotonic_seconds();
    const double cpu0 = thread_cpu_seconds();
    std::vector<TaskHandle> handlers;
    for (auto& resp : responses) {
      handlers.push_back(loop.scope().spawn(store.on_response(state, "p1", resp)));
    }
    for (auto& h : handlers) co_await h.wait();
    burst_seconds = monotonic_seconds() - t0;
    loop_cpu_seconds = thread_cpu_seconds() - cpu0;
    burst_done = true;
  }());

  std::printf("pictures: %d of 1080x1920 (%.1f MB each on average), saved: %zu\n", pictures,
              total_bytes / 1e6 / pictures, store.test_registry().entries().size());
  std::printf("burst took: %.0f ms\n", burst_seconds * 1000);
  std::printf("event-loop thread busy: %.0f ms of processor time\n", loop_cpu_seconds * 1000);
  std::printf("longest event-loop stall: %.1f ms (tick %lld ms)\n", longest_gap * 1000,
              static_cast<long long>(TICK.count()));
  fs::remove_all(root);
  return 0;
}
