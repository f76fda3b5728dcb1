/*
 * Checks a tab's response against its round, reading the state without changing it.
 */
#include "worker/capture/page_state.h"

namespace marlowen {

ResponseGate response_gate(const PageState& state, double now, const std::string& url,
                           bool picture_response) {
  if (!state.active) return ResponseGate::kCaptureClosed;
  // After a reset at 10.0, a response at 10.1 is too early; one at 10.2 goes on.
  if (now - state.submit_t0 < EARLY_RESPONSE_GATE_SEC) return ResponseGate::kTooEarly;
  if (!picture_response) return ResponseGate::kNotAPicture;
  if (state.seen_urls_round->contains(url)) return ResponseGate::kAddressSeen;
  return ResponseGate::kOpen;
}

}  // namespace marlowen
