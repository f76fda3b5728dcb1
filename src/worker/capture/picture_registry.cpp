/*
 * Keeps the run's saved pictures in a vector that only grows, so a position handed out by add
 * stays valid as the name of its entry. Lookup is a linear scan that compares fingerprints first
 * and thumbnails second. Library ids can be rewritten in bulk without moving an entry.
 */
#include "worker/capture/picture_registry.h"

#include <algorithm>

namespace marlowen {

bool better_copy(const SavedMeta& copy, const SavedMeta& saved) {
  // Both comparisons are strict: at equal areas 900000 bytes replace 800000, but an identical copy
  // replaces nothing.
  return copy.area > saved.area ||
         (copy.area == saved.area && copy.received_bytes > saved.received_bytes);
}

std::optional<size_t> PictureRegistry::find_near(Fingerprint fingerprint,
                                                 const Thumbnail& thumbnail) const {
  ClosestConfirmed<size_t> closest(thumbnail);
  for (size_t position = 0; position < entries_.size(); ++position) {
    const auto& [key, meta] = entries_[position];
    if (key.distance(fingerprint) <= DUP_HAMMING_THRESH) closest.offer(position, meta.thumbnail);
  }
  return closest.closest();
}

size_t PictureRegistry::add(Fingerprint fingerprint, SavedMeta meta) {
  entries_.emplace_back(fingerprint, std::move(meta));
  return entries_.size() - 1;
}

bool PictureRegistry::holds_library_row(int64_t library_id) const {
  return std::any_of(entries_.begin(), entries_.end(), [library_id](const Entry& entry) {
    return entry.second.library_id == library_id;
  });
}

std::vector<int64_t> PictureRegistry::library_rows() const {
  std::vector<int64_t> rows;
  for (const auto& [fingerprint, meta] : entries_) {
    if (meta.library_id != 0) rows.push_back(meta.library_id);
  }
  return rows;
}

void PictureRegistry::renumber_library_rows(const std::map<int64_t, int64_t>& renumbered) {
  for (auto& [fingerprint, meta] : entries_) {
    // With a map of 7 to 1, a file of row 7 gets row 1 and one of row 8 gets 0.
    const auto row = renumbered.find(meta.library_id);
    meta.library_id = row == renumbered.end() ? 0 : row->second;
  }
}

}  // namespace marlowen
