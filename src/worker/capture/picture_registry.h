// The registry of the pictures saved in one run, and the "better copy" rule that decides
// when a new copy replaces a saved picture. No library, no files: a plain value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "capture/fingerprint.h"
#include "capture/picture_error.h"
#include "capture/thumbnail.h"

namespace marlowen {

// One saved file of the registry.
struct SavedMeta {
  std::filesystem::path path;  // where the file was first written; never changes
  int64_t area = 0;            // width x height of the picture the file now holds
  int64_t received_bytes = 0;  // length of the response body it was made from
  PictureSize size;
  Thumbnail thumbnail;     // of the picture the file now holds
  int64_t library_id = 0;  // the file's row in the picture library; 0: none
};

// True when `copy` should replace `saved`: a larger area, or an equal area from more
// received bytes. The PNG sizes play no part.
bool better_copy(const SavedMeta& copy, const SavedMeta& saved);

// The closest of the saved pictures offered that a copy's thumbnail confirms.
template <typename Key>
class ClosestConfirmed {
 public:
  explicit ClosestConfirmed(const Thumbnail& copy) : copy_(copy) {}
  // Takes `key` when `saved` confirms the copy and is closer than every earlier one (the
  // earliest offered on a tie).
  void offer(const Key& key, const Thumbnail& saved) {
    if (!saved.same_picture(copy_)) return;
    const double mean = saved.difference(copy_).mean;
    if (!closest_ || mean < closest_mean_) {
      closest_ = key;
      closest_mean_ = mean;
    }
  }
  const std::optional<Key>& closest() const { return closest_; }

 private:
  const Thumbnail& copy_;
  std::optional<Key> closest_;
  double closest_mean_ = 0;
};

// The files saved in one run with the fingerprint of their first copy, in the order in
// which they were first saved. Two near but different pictures may share a fingerprint:
// an entry's position, not its fingerprint, names it. Not thread-safe; its owner orders
// the calls.
class PictureRegistry {
 public:
  using Entry = std::pair<Fingerprint, SavedMeta>;

  // The position of the saved picture that a copy with `fingerprint` and `thumbnail`
  // shows: among the entries whose key is within DUP_HAMMING_THRESH of `fingerprint`,
  // those whose thumbnail confirms the copy, and of them the closest (the earliest saved
  // on a tie). Nothing when no candidate is confirmed.
  std::optional<size_t> find_near(Fingerprint fingerprint, const Thumbnail& thumbnail) const;
  // Adds a new picture; returns its position.
  size_t add(Fingerprint fingerprint, SavedMeta meta);
  // The picture at `position`, as a better copy replaces it.
  SavedMeta& at(size_t position) { return entries_.at(position).second; }
  const SavedMeta& at(size_t position) const { return entries_.at(position).second; }
  const std::vector<Entry>& entries() const { return entries_; }

  // True when a saved file has the library row `library_id`.
  bool holds_library_row(int64_t library_id) const;
  // The library rows of the saved files, in the order saved.
  std::vector<int64_t> library_rows() const;
  // Gives each file the row that `renumbered` maps its row to (0 when it maps it nowhere),
  // as when the library is made anew.
  void renumber_library_rows(const std::map<int64_t, int64_t>& renumbered);

 private:
  std::vector<Entry> entries_;
};

}  // namespace marlowen
