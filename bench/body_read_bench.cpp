// How long the driver takes to hand over the body of a 5 MB picture, from the moment its
// response event reaches the handler to the bytes in hand: the wait for the load to
// finish, then Network.getResponseBody (the browser's base64 text over the pipe, its
// parsing and decoding). A second read of the same, already loaded, body shows the
// transfer alone.
//
//   cmake --build build --target body_read_bench && xvfb-run -a build/bench/body_read_bench
//
// Prints the minimum, median and maximum over ROUNDS pictures.
#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "browser/browser.h"
#include "common/event_loop.h"
#include "fixtures/chat_server.h"

namespace {

using namespace marlowen;
using namespace marlowen::browser;

// Enough rounds for a stable median while the whole run stays within seconds.
constexpr int ROUNDS = 10;
constexpr int64_t PICTURE_BYTES = 5 << 20;
constexpr Millis LOAD_TIMEOUT{10'000};

struct Timings {
  std::vector<double> first_read;   // response event to bytes in hand
  std::vector<double> second_read;  // bytes of a loaded body
};

Task<void> read_twice(std::shared_ptr<Response> response, double event_at, Timings& timings,
                      AsyncEvent& done) {
  std::string body = co_await response->body();
  timings.first_read.push_back(monotonic_seconds() - event_at);
  if (body.size() != static_cast<size_t>(PICTURE_BYTES)) {
    throw BrowserError("the picture's body has " + std::to_string(body.size()) + " bytes");
  }
  const double again_at = monotonic_seconds();
  body = co_await response->body();
  timings.second_read.push_back(monotonic_seconds() - again_at);
  done.set();
}

Task<void> measure(TaskScope& scope, const testing::ChatServer& server,
                   const std::filesystem::path& profile, Timings& timings) {
  LaunchOptions options;
  options.user_data_dir = profile;
  auto browser = co_await Browser::launch(scope, options);
  auto page = co_await browser->new_page();
  for (int round = 0; round < ROUNDS; ++round) {
    // A new address each round, so that no round is served from the browser's cache.
    const std::string url = server.url("/img/big.png?round=" + std::to_string(round));
    AsyncEvent done;
    page->on_response([&](std::shared_ptr<Response> response) {
      if (response->url() != url) return;
      scope.spawn(read_twice(response, monotonic_seconds(), timings, done));
    });
    co_await page->goto_url(url, LOAD_TIMEOUT);
    if (!co_await done.wait_for(LOAD_TIMEOUT)) throw BrowserError("the body reads did not end");
  }
  co_await browser->close();
}

void print(const char* what, std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf("  %s: min %.1f ms, median %.1f ms, max %.1f ms (%.0f MB/s at the median)\n", what,
              seconds.front() * 1e3, median * 1e3, seconds.back() * 1e3,
              PICTURE_BYTES / median / 1e6);
}

}  // namespace

int main() {
  const auto config = boost::json::parse(R"({"rounds": [[{"name": "big",
      "generate": {"width": 1024, "height": 1024, "format": "PNG"},
      "pad_to": )" + std::to_string(PICTURE_BYTES) +
                                         "}]]}");
  testing::ChatServer server(config.as_object());
  Timings timings;
  EventLoop loop;
  loop.run(measure(loop.scope(), server, server.dir() / "bench-profile", timings));
  std::printf("body read of a %lld-byte picture, %zu rounds:\n",
              static_cast<long long>(PICTURE_BYTES), timings.first_read.size());
  print("response event to bytes in hand", timings.first_read);
  print("second read of the loaded body", timings.second_read);
  return 0;
}
