// How well the capture store tells copies of one picture from near but different ones.
//
//   build/bench/match_bench CORPUS_DIR [--each]
//
// CORPUS_DIR holds one folder per photograph, as bench/make_match_corpus.py makes them:
// original.png, same-* (the same picture resized and re-encoded) and different-* (shapes,
// swapped channels, bars, text). For every file the bench asks what the registry asks of
// a new copy against the saved original: is it a candidate (fingerprints within
// DUP_HAMMING_THRESH) and does the thumbnail confirm it. It prints the miss rate (a same-*
// file not taken as the original), the false-merge rate with the fingerprint alone and
// with the confirmation (a different-* file taken as the original), and the same for the
// originals of different photographs against each other. --each prints every comparison.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/picture.h"
#include "common/fs.h"

namespace {

using namespace marlowen;
namespace fs = std::filesystem;

struct Described {
  std::string name;
  Fingerprint fingerprint;
  Thumbnail thumbnail;
};

Described describe(const fs::path& path) {
  const PictureAnalysis analysis = analyse_picture(read_file(path));
  return {path.parent_path().filename().string() + "/" + path.filename().string(),
          analysis.fingerprint, analysis.thumbnail};
}

struct Tally {
  int compared = 0;
  int candidates = 0;  // within the fingerprint distance
  int confirmed = 0;   // and confirmed by the thumbnail
  double worst_mean = 0;
  int worst_cells = 0;
};

void compare(const Described& saved, const Described& copy, Tally& tally, bool each) {
  const int distance = saved.fingerprint.distance(copy.fingerprint);
  const ThumbnailDifference d = saved.thumbnail.difference(copy.thumbnail);
  const bool candidate = distance <= DUP_HAMMING_THRESH;
  const bool confirmed = candidate && saved.thumbnail.same_picture(copy.thumbnail);
  ++tally.compared;
  tally.candidates += candidate;
  tally.confirmed += confirmed;
  tally.worst_mean = std::max(tally.worst_mean, d.mean);
  tally.worst_cells = std::max(tally.worst_cells, d.differing_cells);
  if (each) {
    std::printf("%-48s distance %2d  mean %6.2f  cells %4d  %s\n", copy.name.c_str(), distance,
                d.mean, d.differing_cells,
                confirmed ? "same" : (candidate ? "candidate, refused" : "far"));
  }
}

double percent(int part, int whole) {
  return whole == 0 ? 0.0 : 100.0 * part / whole;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: match_bench CORPUS_DIR [--each]\n");
    return 2;
  }
  const bool each = argc > 2 && std::string(argv[2]) == "--each";
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(argv[1])) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());

  Tally same, different, other_photos;
  std::vector<Described> originals;
  for (const fs::path& folder : folders) {
    const Described original = describe(folder / "original.png");
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::string name = file.filename().string();
      if (name.starts_with("same-")) compare(original, describe(file), same, each);
      if (name.starts_with("different-")) compare(original, describe(file), different, each);
    }
    for (const Described& earlier : originals) compare(earlier, original, other_photos, false);
    originals.push_back(original);
  }

  std::printf("photographs: %zu\n", folders.size());
  std::printf("same picture: %d copies, missed %d (%.1f %%); worst thumbnail mean %.2f, cells %d\n",
              same.compared, same.compared - same.confirmed,
              percent(same.compared - same.confirmed, same.compared), same.worst_mean,
              same.worst_cells);
  std::printf(
      "near but different: %d pictures, false merges with the fingerprint alone %d"
      " (%.1f %%), with the confirmation %d (%.1f %%)\n",
      different.compared, different.candidates, percent(different.candidates, different.compared),
      different.confirmed, percent(different.confirmed, different.compared));
  std::printf("different photographs: %d pairs, false merges %d\n", other_photos.compared,
              other_photos.confirmed);
  return 0;
}
