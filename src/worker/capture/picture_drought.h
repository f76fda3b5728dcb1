// Noticing a run that has stopped producing: a tab that receives no usable picture, round
// after round (signed out of the chat service, a changed page, or aspect settings that
// refuse every picture the service makes), says so.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "capture/picture_error.h"

namespace marlowen {

// Rounds in a row without a picture that passed the size and shape filters after which a
// tab warns: one or two such rounds happen when the service is slow, five rarely do unless
// something is wrong.
inline constexpr int NO_PICTURE_WARN_ROUNDS = 5;

// "[WARN {label}] 已连续 5 轮没有收到任何图片，…": the warning of a tab without pictures.
std::string no_picture_warning(const std::string& label);
// "[WARN {label}] 已连续 5 轮收到的图片都不符合尺寸或比例要求（最近一张 {w}x{h}），…": the
// warning of a tab whose pictures were all refused for their size or shape, `latest` the
// latest refused picture's size.
std::string refused_pictures_warning(const std::string& label, PictureSize latest);
// "[INFO {label}] 已重新收到图片。": the line that ends either warning.
std::string pictures_back_line(const std::string& label);

// What one round of a tab brought in pictures.
struct RoundPictures {
  enum class Kind {
    kNone,     // no picture response passed the size and shape filters, nor was every one
               // refused by them
    kRefused,  // picture responses arrived, and each was refused for its size or shape
    kPassed,   // at least one passed the size and shape filters (saved, a larger copy, a
               // duplicate of a saved picture, or turned away by the round's cap)
  };
  Kind kind = Kind::kNone;
  // With kRefused: the latest refused picture's size, when one was known (a body refused
  // for its length is refused before its size is read).
  std::optional<PictureSize> refused_size;
  bool operator==(const RoundPictures&) const = default;
};

// Counts, per tab label, the rounds in a row without a picture that passed the size and
// shape filters. Used on the event loop's thread only.
class PictureDroughtWatch {
 public:
  // A round of `label` has ended (whether it succeeded or not) with `pictures`. Returns
  // the tab's warning when one is due, each at most once per drought:
  // refused_pictures_warning once NO_PICTURE_WARN_ROUNDS rounds in a row were kRefused and
  // a refused size is known (the latest of them), or else no_picture_warning at the
  // drought's NO_PICTURE_WARN_ROUNDS-th round; the refused one may follow the other, when
  // the refusals reach their count later in the drought. Returns an empty text when the
  // round passed pictures after a warned drought, and nothing otherwise. Never fails.
  std::optional<std::string> round_ended(const std::string& label, const RoundPictures& pictures);

 private:
  enum class Warning { kNone, kNoPicture, kRefused };
  struct Tab {
    int dry_rounds = 0;                       // rounds in a row without a picture that passed
    int refused_rounds = 0;                   // of them, the last ones in a row that were kRefused
    std::optional<PictureSize> refused_size;  // the latest known in those refused rounds
    Warning shown = Warning::kNone;           // the warning raised in this drought
  };
  // Counts a round of `tab` without a picture that passed.
  static void count_dry_round(Tab& tab, const RoundPictures& pictures);

  std::map<std::string, Tab> tabs_;
};

}  // namespace marlowen
