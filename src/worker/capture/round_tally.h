// The tally of a tab's round: what became of each picture response the round received,
// for the line that sums the round up and for the watch of rounds without pictures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/picture_error.h"
#include "common/event_loop.h"
#include "worker/capture/picture_drought.h"

namespace marlowen {

// What became of one picture response: the step of the capture path that decided it.
enum class PictureFate {
  kSaved,       // saved as a new file
  kUpgraded,    // a larger copy that replaced a saved file
  kTooSmall,    // a body shorter than MIN_BYTES
  kWrongShape,  // refused by the aspect filter
  // A copy of a saved picture (this run's or the library's) that is not better, or a
  // response at an address that brought a saved picture, or such a copy, earlier in the
  // round.
  kDuplicate,
  kOverCap,     // a new picture when the round had saved max_save_per_round already
  kUnreadable,  // its body could not be read or decoded, or its handler was given up
  kLost,        // it passed every check, then could not be converted to PNG
  kNotWritten,  // it passed every check and was converted, then its file could not be written
};

class TalliedResponse;

// The fates of one round's picture responses. The round's record (PageState::tally) and
// the handlers of its responses share it, so that a response still being handled when the
// round ends counts in its own round; the tally closes once the round has ended and the
// last of those responses has ended too. A response is counted only through a
// TalliedResponse, which gives it exactly one fate. Used on the run's event-loop thread
// only.
class RoundTally {
 public:
  using ClosedFn = std::function<void(const RoundTally&)>;

  // The round has ended: `closed` runs once with the full tally, at once when no response
  // of the round is being handled, else when the last of them ends, which may be in a
  // TalliedResponse's destructor: `closed` must not throw. A second call does nothing.
  void end_round(ClosedFn closed);

  // True once the tally has closed: the round has ended and every response of it has its
  // fate. Never fails.
  bool closed() const { return closed_event_.is_set(); }
  // True when the tally closed within `timeout`, false on time-out. Throws on
  // cancellation.
  Task<bool> wait_closed_for(Millis timeout) { return closed_event_.wait_for(timeout); }

  // The round's picture responses: each one counted as it passed its gates. Never fails.
  int64_t responses() const { return responses_; }
  // Those of them that came to `fate`. Never fails.
  int64_t count(PictureFate fate) const { return fates_.at(static_cast<size_t>(fate)); }
  // What the round brought in pictures, as the drought watch weighs it; meaningful once
  // the tally has closed. Never fails.
  RoundPictures pictures() const;

 private:
  friend class TalliedResponse;
  static constexpr size_t FATE_COUNT = static_cast<size_t>(PictureFate::kNotWritten) + 1;

  void begin_response();
  // `size`, when known, is kept as the round's latest refused size for a refusal.
  void end_response(PictureFate fate, std::optional<PictureSize> size);
  void close_if_done();

  int64_t responses_ = 0;
  int64_t handling_ = 0;  // begun, not yet ended
  std::array<int64_t, FATE_COUNT> fates_{};
  std::optional<PictureSize> refused_size_;  // of the latest refusal whose size was known
  bool round_ended_ = false;
  ClosedFn closed_;  // until it has run
  AsyncEvent closed_event_;
};

// One picture response past its gates, counted in the tally of the round it began in.
// Settled with its fate once; one that ends unsettled (its handler was cancelled, as when
// the run gives up waiting for it before closing the browser, or failed) counts as
// kUnreadable. Lives in its handler's frame: neither copied nor moved.
class TalliedResponse {
 public:
  explicit TalliedResponse(std::shared_ptr<RoundTally> tally);
  TalliedResponse(const TalliedResponse&) = delete;
  TalliedResponse& operator=(const TalliedResponse&) = delete;
  ~TalliedResponse();

  // Counts the response under `fate`; `size` is its picture's width x height when known.
  // A second call does nothing. Never fails, as the round's closed function must not.
  void settle(PictureFate fate, std::optional<PictureSize> size = std::nullopt);

 private:
  std::shared_ptr<RoundTally> tally_;  // null once settled
};

// "本轮图片响应 {n} 个：新存 {a}，更新 {b}，…": the round's responses by fate, the fates
// that no response came to left out; kUnreadable and kLost both count as 读取失败,
// kNotWritten as 写入失败. Empty
// when the round had no picture response. Never fails.
std::string tally_text(const RoundTally& tally);

}  // namespace marlowen
