// The library's pictures in memory: the one part of each row a capture needs to find near
// copies of a new picture without asking the file.
//
// Ownership: a LibraryIndex owns copies of its entries; it holds nothing of the library
// file and may outlive the PictureLibrary it was filled from.
//
// Thread: not thread-safe; its owner uses it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/fingerprint.h"

namespace marlowen {

// The part of a row that stays in memory for every picture of the library: enough to find
// near copies. The rest of the row, the sizes a larger copy is judged by among it, is
// read on demand with PictureLibrary::record.
struct LibraryEntry {
  int64_t id = 0;
  Fingerprint fingerprint;
};

// The library's pictures in memory, as a capture looks them up: by near fingerprint. The
// fingerprints are kept apart from the rest so that a scan reads 8 bytes per
// picture. Owned by its user; not thread-safe.
class LibraryIndex {
 public:
  // Adds `entry`, or replaces the entry with its id. Cheap when the ids come in rising
  // order, as load_entries gives them and new rows get them. Fails only for want of
  // memory (std::bad_alloc).
  void put(const LibraryEntry& entry);
  // Makes room for `pictures` entries at once. Fails only for want of memory.
  void reserve(size_t pictures);
  // The entries whose fingerprint lies within `max_distance` of `fingerprint`, by id.
  // Never fails but for want of memory.
  std::vector<LibraryEntry> near(Fingerprint fingerprint, int max_distance) const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<uint64_t> fingerprints_;  // of entries_, position by position
  std::vector<LibraryEntry> entries_;   // by id
};

}  // namespace marlowen
