#include "library/library_index.h"

#include <algorithm>
#include <bit>

namespace marlowen {
namespace {

// The positions in `fingerprints` within `max_distance` of `bits`. Built twice, with the
// processor's popcount instruction and without, the one that runs chosen at load time: the
// instruction makes the scan of a large library several times faster.
__attribute__((target_clones("popcnt", "default"))) std::vector<size_t> near_positions(
    const std::vector<uint64_t>& fingerprints, uint64_t bits, int max_distance) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < fingerprints.size(); ++i) {
    if (std::popcount(fingerprints[i] ^ bits) <= max_distance) positions.push_back(i);
  }
  return positions;
}

bool id_less(const LibraryEntry& entry, int64_t id) {
  return entry.id < id;
}

}  // namespace

void LibraryIndex::put(const LibraryEntry& entry) {
  if (entries_.empty() || entries_.back().id < entry.id) {
    entries_.push_back(entry);
    fingerprints_.push_back(entry.fingerprint.bits());
    return;
  }
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), entry.id, id_less);
  const auto position = at - entries_.begin();
  if (at != entries_.end() && at->id == entry.id) {
    *at = entry;
    fingerprints_[position] = entry.fingerprint.bits();
    return;
  }
  entries_.insert(at, entry);
  fingerprints_.insert(fingerprints_.begin() + position, entry.fingerprint.bits());
}

void LibraryIndex::reserve(size_t pictures) {
  entries_.reserve(pictures);
  fingerprints_.reserve(pictures);
}

std::vector<LibraryEntry> LibraryIndex::near(Fingerprint fingerprint, int max_distance) const {
  std::vector<LibraryEntry> found;
  for (const size_t i : near_positions(fingerprints_, fingerprint.bits(), max_distance)) {
    found.push_back(entries_[i]);
  }
  return found;
}

}  // namespace marlowen
