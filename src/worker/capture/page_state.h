// What the capture knows of one tab's round, and the gates a response of the tab passes
// before its body is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "worker/capture/picture_registry.h"
#include "worker/capture/round_tally.h"

namespace marlowen {

// Least length in bytes of a response body worth handling; smaller bodies are icons,
// thumbnails and placeholders. A body of exactly MIN_BYTES passes.
inline constexpr std::size_t MIN_BYTES = 20480;
// Responses arriving this soon after a round's reset belong to the page, not the answer.
// One arriving exactly EARLY_RESPONSE_GATE_SEC after it passes.
inline constexpr double EARLY_RESPONSE_GATE_SEC = 0.15;

// The state of one tab. Reset as a whole at the start of each of its rounds.
struct PageState {
  bool active = false;  // the tab's capture is open
  int64_t round_no = 0;
  std::filesystem::path round_out;
  double submit_t0 = 0.0;  // the store's clock (CaptureStore::ClockFn) at the round's reset
  // The round's new files by their position in the registry (CaptureStore::global_saved);
  // its size is the round's saved count. Shared, like seen_urls_round, so that a capture
  // handler saves into the round its response arrived in.
  std::shared_ptr<std::map<size_t, SavedMeta>> saved_by_hash_round =
      std::make_shared<std::map<size_t, SavedMeta>>();
  // Shared so that a capture handler keeps adding to the set of the round it started in.
  std::shared_ptr<std::set<std::string>> seen_urls_round =
      std::make_shared<std::set<std::string>>();
  int64_t max_save_per_round = 0;
  std::string prompt;  // the round's prompt, recorded with its pictures
  // What became of the round's picture responses; shared, like seen_urls_round, so that a
  // capture handler counts in the round it started in.
  std::shared_ptr<RoundTally> tally = std::make_shared<RoundTally>();
};

// The gate that stops a response before its body is read, or kOpen when none does.
enum class ResponseGate {
  kOpen,
  kCaptureClosed,  // the tab's capture is not open
  kTooEarly,       // within EARLY_RESPONSE_GATE_SEC of the round's reset
  kNotAPicture,    // neither its Content-Type nor its address says picture
  kAddressSeen,    // its address was handled already this round
};

// The first gate that stops the response at `url`, arriving at `now` (the clock of
// PageState::submit_t0) for the tab whose record is `state`; `picture_response` says
// whether its Content-Type or address marks it as a picture. Never fails.
ResponseGate response_gate(const PageState& state, double now, const std::string& url,
                           bool picture_response);

}  // namespace marlowen
