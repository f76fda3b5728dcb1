/*
 * Builds the warning texts and keeps two running counts per tab: rounds without a passed picture,
 * and the refused ones at their end. A passed picture clears both. The warning already shown is
 * remembered, so a long drought does not repeat it.
 */
#include "worker/capture/picture_drought.h"

namespace marlowen {

std::string no_picture_warning(const std::string& label) {
  return "[WARN " + label + "] 已连续 " + std::to_string(NO_PICTURE_WARN_ROUNDS) +
         " 轮没有收到任何图片，请检查登录状态或页面是否改版。";
}

std::string refused_pictures_warning(const std::string& label, PictureSize latest) {
  return "[WARN " + label + "] 已连续 " + std::to_string(NO_PICTURE_WARN_ROUNDS) +
         " 轮收到的图片都不符合尺寸或比例要求（最近一张 " + std::to_string(latest.width) + "x" +
         std::to_string(latest.height) + "），请检查比例设置。";
}

std::string pictures_back_line(const std::string& label) {
  return "[INFO " + label + "] 已重新收到图片。";
}

std::optional<std::string> PictureDroughtWatch::round_ended(const std::string& label,
                                                            const RoundPictures& pictures) {
  Tab& tab = tabs_[label];
  if (pictures.kind == RoundPictures::Kind::kPassed) {
    // Read before the reset below clears it.
    const bool warned = tab.shown != Warning::kNone;
    tab = Tab{};
    return warned ? std::optional<std::string>("") : std::nullopt;
  }
  count_dry_round(tab, pictures);
  // Tested first because it is more specific, and it may replace the general warning: after two
  // empty rounds and then refused ones with a known size, round 5 gives the general warning and
  // round 7 this one.
  if (tab.shown != Warning::kRefused && tab.refused_rounds >= NO_PICTURE_WARN_ROUNDS &&
      tab.refused_size) {
    tab.shown = Warning::kRefused;
    return refused_pictures_warning(label, *tab.refused_size);
  }
  if (tab.shown == Warning::kNone && tab.dry_rounds >= NO_PICTURE_WARN_ROUNDS) {
    tab.shown = Warning::kNoPicture;
    return no_picture_warning(label);
  }
  return std::nullopt;
}

void PictureDroughtWatch::count_dry_round(Tab& tab, const RoundPictures& pictures) {
  ++tab.dry_rounds;
  if (pictures.kind == RoundPictures::Kind::kRefused) {
    ++tab.refused_rounds;
    // A refusal without a size keeps the last known one.
    if (pictures.refused_size) tab.refused_size = pictures.refused_size;
  } else {
    tab.refused_rounds = 0;
    tab.refused_size.reset();
  }
}

}  // namespace marlowen
