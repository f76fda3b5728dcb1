/*
 * Keeps a count of dry rounds per label: a picture clears it, a round's end without one raises it,
 * and both calls tell the caller when a line is due.
 */
#include "worker/picture_drought.h"

namespace marlowen {

std::string no_picture_warning(const std::string& label) {
  return "[WARN " + label + "] 已连续 " + std::to_string(NO_PICTURE_WARN_ROUNDS) +
         " 轮没有收到任何图片，请检查登录状态或页面是否改版。";
}

std::string pictures_back_line(const std::string& label) {
  return "[INFO " + label + "] 已重新收到图片。";
}

bool PictureDroughtWatch::picture_received(const std::string& label) {
  Tab& tab = tabs_[label];
  tab.picture_this_round = true;
  // Has to be read before the reset below.
  const bool warned = tab.dry_rounds >= NO_PICTURE_WARN_ROUNDS;
  tab.dry_rounds = 0;
  return warned;
}

bool PictureDroughtWatch::round_ended(const std::string& label) {
  Tab& tab = tabs_[label];
  if (tab.picture_this_round) {
    tab.picture_this_round = false;
    return false;
  }
  // Equality, not >=: the fifth dry round returns true, the sixth false.
  return ++tab.dry_rounds == NO_PICTURE_WARN_ROUNDS;
}

}  // namespace marlowen
