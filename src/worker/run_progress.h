// What the attempts of one run hand on to each other: the rounds the run has begun. A
// round limit counts every attempt's rounds with it, the round numbers go on after an
// automatic restart (so a round's folder never holds two attempts' pictures), and the
// prompts taken in turn go on with the next one.
#pragma once

#include <cstdint>

namespace marlowen {

// Owned by whoever runs the attempts (the supervisor), and outlives them. Attempts run one
// after another: the one under way alone uses it, on its own event loop.
struct RunProgress {
  // Every round begun by an attempt of the run so far, those a failure cut short
  // included; the next round is number rounds_begun + 1.
  int64_t rounds_begun = 0;
};

}  // namespace marlowen
