/*
 * Counts a round's picture responses from arrival to fate and closes the tally once. A
 * TalliedResponse enters the count in its constructor and leaves it through settle, called by its
 * handler or its destructor. The end of the round and the end of a response both lead to
 * close_if_done, so whichever comes last runs the closed function.
 */
#include "worker/capture/round_tally.h"

#include <utility>

namespace marlowen {

namespace {

bool refused_for_size_or_shape(PictureFate fate) {
  return fate == PictureFate::kTooSmall || fate == PictureFate::kWrongShape;
}

}  // namespace

void RoundTally::begin_response() {
  ++responses_;
  ++handling_;
}

void RoundTally::end_response(PictureFate fate, std::optional<PictureSize> size) {
  ++fates_.at(static_cast<size_t>(fate));
  if (size && refused_for_size_or_shape(fate)) refused_size_ = size;
  // Comes after the fate is counted, since close_if_done may run the closed function at once and
  // that reads the full counts.
  --handling_;
  close_if_done();
}

void RoundTally::end_round(ClosedFn closed) {
  if (round_ended_) return;
  round_ended_ = true;
  closed_ = std::move(closed);
  close_if_done();
}

void RoundTally::close_if_done() {
  if (!round_ended_ || handling_ > 0 || closed_event_.is_set()) return;
  // Set before the function runs, so a call that leads back here stops at the check above.
  closed_event_.set();
  if (const ClosedFn closed = std::exchange(closed_, nullptr)) closed(*this);
}

RoundPictures RoundTally::pictures() const {
  const int64_t refused = count(PictureFate::kTooSmall) + count(PictureFate::kWrongShape);
  // Everything but a refusal or an unreadable body passed the size and shape filters.
  if (responses_ > refused + count(PictureFate::kUnreadable)) {
    return {RoundPictures::Kind::kPassed, std::nullopt};
  }
  if (responses_ > 0 && refused == responses_) {
    return {RoundPictures::Kind::kRefused, refused_size_};
  }
  // Reached without responses or when refusals mix with unreadable bodies: 2 refused and 1
  // unreadable of 3 are neither passed nor all refused.
  return {RoundPictures::Kind::kNone, std::nullopt};
}

TalliedResponse::TalliedResponse(std::shared_ptr<RoundTally> tally) : tally_(std::move(tally)) {
  tally_->begin_response();
}

TalliedResponse::~TalliedResponse() {
  settle(PictureFate::kUnreadable);
}

void TalliedResponse::settle(PictureFate fate, std::optional<PictureSize> size) {
  if (!tally_) return;
  // Emptying the member first makes a later settle, the destructor's included, a no-op; the local
  // pointer keeps the tally alive through the call.
  const std::shared_ptr<RoundTally> tally = std::exchange(tally_, nullptr);
  tally->end_response(fate, size);
}

std::string tally_text(const RoundTally& tally) {
  if (tally.responses() == 0) return "";
  const std::pair<const char*, int64_t> items[] = {
      {"新存", tally.count(PictureFate::kSaved)},
      {"更新", tally.count(PictureFate::kUpgraded)},
      {"过小", tally.count(PictureFate::kTooSmall)},
      {"比例不符", tally.count(PictureFate::kWrongShape)},
      {"重复", tally.count(PictureFate::kDuplicate)},
      {"超出上限", tally.count(PictureFate::kOverCap)},
      {"读取失败", tally.count(PictureFate::kUnreadable) + tally.count(PictureFate::kLost)},
      {"写入失败", tally.count(PictureFate::kNotWritten)},
  };
  std::string text = "本轮图片响应 " + std::to_string(tally.responses()) + " 个：";
  // Stays empty until an item is written, so skipped zero counts leave no stray comma.
  const char* separator = "";
  for (const auto& [name, count] : items) {
    if (count == 0) continue;
    text += separator + std::string(name) + " " + std::to_string(count);
    separator = "，";
  }
  return text;
}

}  // namespace marlowen
