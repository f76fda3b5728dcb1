// The values a picture library reads and writes (a picture's row and the reports made of
// the rows) and the error it throws. Plain values; no library, no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture/fingerprint.h"

namespace marlowen {

// A library that cannot be opened, read or written; what() says what and why, in the
// words shown to the user.
class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the library records of one picture.
struct PictureRecord {
  std::string path;  // relative to the output folder, with '/' separators
  Fingerprint fingerprint;
  std::string confirmation;  // the finer comparison's data; opaque bytes here
  int64_t width = 0;
  int64_t height = 0;
  int64_t png_bytes = 0;  // length of the file
  std::string prompt;
  std::string tab;  // the tab's label, e.g. "p2"
  int64_t round = 0;
  std::string source_url;  // the picture's own address
  // Where the file lives when it is not in this library's folder (a row of a shared
  // library that another folder saved): that computer's name and its folder, absolute.
  // Both empty for a file of this folder.
  std::string elsewhere_computer;
  std::string elsewhere_folder;
};

// The findings of check().
struct CheckReport {
  std::vector<std::pair<int64_t, std::string>> missing;  // id and path of rows without file
  // Id and path of rows whose path leads outside the folder: never used, fit to forget.
  std::vector<std::pair<int64_t, std::string>> outside;
  std::vector<std::string> changed;     // rows whose file differs from the row's sizes
  std::vector<std::string> unrecorded;  // PNG files of the folder without a row
  // PNG files of the folder whose row a larger copy saved in another folder has taken
  // over (a shared library only): older copies the user may delete.
  std::vector<std::string> taken_over;
  // Id and path of rows whose file cannot be checked now (no access, a network folder
  // away, a loop of links): never fit to forget.
  std::vector<std::pair<int64_t, std::string>> unchecked;
  // Id and path of rows whose path passes through another account's link, never followed:
  // never fit to forget either, as the file may well be there.
  std::vector<std::pair<int64_t, std::string>> foreign_link;
  // Paths of rows recorded in this folder's place before computers had ids whose file is
  // not here: left to the computer of the same host name that holds it (a shared library).
  std::vector<std::string> not_taken_in;
  bool ok() const {
    return missing.empty() && outside.empty() && changed.empty() && unrecorded.empty() &&
           taken_over.empty() && unchecked.empty() && foreign_link.empty() && not_taken_in.empty();
  }
};

// totals(): how many pictures the library holds and the length of their files.
struct LibraryTotals {
  int64_t pictures = 0;
  int64_t bytes = 0;
};

// A row as latest() lists it.
struct StoredPicture {
  int64_t id = 0;
  PictureRecord record;
  std::string saved_at;  // ISO 8601 local time with offset
};

// A written picture as the collection view and export choose it (catalog()).
struct CatalogRow {
  int64_t id = 0;
  std::string path;  // relative to its folder, as the row has it (unchecked)
  std::string prompt;
  int64_t width = 0;
  int64_t height = 0;
  int64_t png_bytes = 0;
  std::string saved_at;  // ISO 8601 local time with offset
  // Of a shared library: the computer's name and the folder, absolute, that hold the
  // file; `own` when they are this store's. Empty (and `own`) in a folder's own file.
  std::string computer;
  std::string folder;
  bool own = true;
};

// stats(): totals, per day of saving and per prompt (the most pictures first).
struct LibraryStats {
  struct Group {
    std::string key;
    int64_t pictures = 0;
    int64_t bytes = 0;
  };
  int64_t pictures = 0;
  int64_t bytes = 0;
  std::vector<Group> per_day;
  std::vector<Group> per_prompt;
};

// A collection plan as the library records it: its prompts, in order, and how many
// pictures of each it wants. `id` names the plan (the worker derives it from the prompts
// and the target), so that programs running the same plan find it again.
struct PlanRecord {
  std::string id;
  std::vector<std::string> prompts;
  int64_t target = 0;
};

// Of one prompt of a plan: the pictures of every place that were saved as new with it
// (an upgrade adds none) and when the latest of them was saved (ISO 8601 local time with
// offset; empty when none).
struct PromptCount {
  int64_t pictures = 0;
  std::string last_saved;
};

// Of one prompt of a plan, as a shared library's claims see it when a round chooses: its
// count and how many rounds of other programs work on it now.
struct PromptStanding {
  int64_t pictures = 0;
  int64_t workers = 0;
};

// Chooses the prompt a round takes from the standing of every prompt of a plan (by
// position); nothing when none is left to take.
using PromptChooser = std::function<std::optional<size_t>(const std::vector<PromptStanding>&)>;

// A prompt of a plan claimed for one round: its position and the claim's row, which the
// round releases when it ends.
struct PromptClaim {
  size_t position = 0;
  int64_t claim_id = 0;
};

// What `marlowen-library plan` shows of one plan.
struct PlanReport {
  struct Prompt {
    std::string text;
    PromptCount count;
    // The computers (host names) whose rounds work on it now, from a shared library's
    // claims; empty in a folder's own file.
    std::vector<std::string> working;
  };
  std::string id;
  int64_t target = 0;
  std::string last_used;  // ISO 8601 local time with offset
  std::vector<Prompt> prompts;
};

}  // namespace marlowen
