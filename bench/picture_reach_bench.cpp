// How long a round takes to get every picture of a long answer requested: for an answer N
// windows tall (N = 1, 5, 15, 40), the time from the submit until the page asked for each
// of its pictures, the last one's being the figure that matters. The answer shows one
// picture at once and hides three below gaps of N/3 windows each: two lazy (loading="lazy")
// and, between them, one that a loader of the page's own gives its address only in view.
//
//   cmake --build build --target picture_reach_bench && xvfb-run -a build/bench/picture_reach_bench
//
// One round per N in a fresh working folder, against the local chat page; each figure is
// the local page's own clock, so the driver's time to notice a response is not in it.
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/event_loop.h"
#include "fixtures/chat_server.h"
#include "worker/page/page_profile.h"
#include "worker/run/worker.h"

namespace {

using namespace marlowen;
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr int SCREENS[] = {1, 5, 15, 40};
// Far beyond what reaching every picture takes; a picture not requested within it is
// counted as missing.
constexpr int WAIT_WINDOW_SEC = 15;
constexpr int HIDDEN_PICTURES = 3;

json::array answer(int screens) {
  json::array pictures;
  for (int k = 0; k <= HIDDEN_PICTURES; ++k) {
    json::object picture =
        testing::generated_picture("p" + std::to_string(k), k + 1, 540, 960, "JPEG");
    if (k > 0) {
      picture[k == 2 ? "on_view" : "lazy"] = true;
      picture["gap_screens"] = static_cast<double>(screens) / HIDDEN_PICTURES;
    }
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

// Runs one round against `server` in the working folder `dir`.
void run_one_round(const testing::ChatServer& server, const fs::path& dir) {
  RunParams params;
  params.start_url = server.url("/chat/");
  params.output_dir = (dir / "outputs").string();
  params.wait_after_submit = WAIT_WINDOW_SEC;
  params.max_rounds = 1;
  params.interval = 0;
  params.open_pictures = false;
  params.prompts = {"画一只在窗台上晒太阳的橘猫，竖版九比十六"};
  LogQueue log_q;
  StatQueue stat_q;
  StopFlag stop;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir);
  EventLoop loop;
  loop.run([&]() -> Task<void> {
    Worker worker(params, builtin_page_profile(), log_q, stop, stat_q, dir / "bench.log");
    co_await worker.run_async();
    worker.close();
  }());
  fs::current_path(old_cwd);
}

// Seconds from the submit to each picture's first request, by picture path.
std::map<std::string, double> request_times(const testing::ChatServer& server) {
  const auto submits = server.records("submit");
  if (submits.empty()) return {};
  const double submitted = submits.front().at("t").to_number<double>();
  std::map<std::string, double> times;
  for (const auto& r : server.records("image")) {
    const std::string path = json::value_to<std::string>(r.at("path"));
    if (!times.contains(path)) times[path] = r.at("t").to_number<double>() - submitted;
  }
  return times;
}

}  // namespace

int main() {
  std::printf("screens  pictures requested  last request after submit (s)  each (s)\n");
  for (const int screens : SCREENS) {
    const fs::path dir =
        fs::temp_directory_path() / ("picture_reach_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    testing::ChatServer server(json::object{{"rounds", json::array{answer(screens)}}});
    run_one_round(server, dir);
    const auto times = request_times(server);
    double last = 0;
    std::string each;
    for (const auto& [path, seconds] : times) {
      last = std::max(last, seconds);
      each += " " + path.substr(path.rfind('/') + 1) + "=" + std::to_string(seconds).substr(0, 5);
    }
    std::printf("%7d  %9zu of %d  %29.2f  %s\n", screens, times.size(), HIDDEN_PICTURES + 1, last,
                each.c_str());
    fs::remove_all(dir);
  }
  return 0;
}
