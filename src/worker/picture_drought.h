// Noticing a run that has stopped producing: a tab that receives no picture at all,
// round after round (signed out of the chat service, or a changed page), says so.
#pragma once

#include <map>
#include <string>

namespace marlowen {

// Rounds in a row without a single picture response after which a tab warns: one or two
// such rounds happen when the service is slow, five rarely do unless something is wrong.
inline constexpr int NO_PICTURE_WARN_ROUNDS = 5;

// "[WARN {label}] 已连续 5 轮没有收到任何图片，…": the warning of a tab without pictures.
std::string no_picture_warning(const std::string& label);
// "[INFO {label}] 已重新收到图片。": the line that ends that warning.
std::string pictures_back_line(const std::string& label);

// Counts, per tab label, the rounds in a row in which the tab received no picture
// response. Used on the event loop's thread only.
class PictureDroughtWatch {
 public:
  // A picture response of `label` arrived during a round. True when it ends a drought
  // that was warned about.
  bool picture_received(const std::string& label);
  // A round of `label` has ended (whether it succeeded or not). True exactly when it is
  // the NO_PICTURE_WARN_ROUNDS-th round in a row without a picture response: the warning
  // is due once per drought.
  bool round_ended(const std::string& label);

 private:
  struct Tab {
    bool picture_this_round = false;
    int dry_rounds = 0;  // rounds in a row without a picture response
  };
  std::map<std::string, Tab> tabs_;
};

}  // namespace marlowen
