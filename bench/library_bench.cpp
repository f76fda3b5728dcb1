// Measures the picture library at scale: a library of many pictures (1,000,000 by
// default) is made in a scratch folder, then opened and loaded as a run starts, and one
// near-duplicate lookup is made over the loaded fingerprints.
//
//   library_bench [PICTURES] [DIR]
//
// Prints the time to open and load (wall and processor time; the goal is checked on the
// processor time, as the machines that run this are shared), the time of one lookup (the
// first and the best of a few), and the resident memory that the loaded library adds.
// With DIR, the library is made there (and reused when it already holds PICTURES rows);
// otherwise in a temporary folder that is removed at the end. Exits with 1 when a goal
// is missed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/timestamps.h"
#include "library/library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t DEFAULT_PICTURES = 1'000'000;
// Rows written per transaction while the library is made.
constexpr size_t MAKE_BATCH = 20'000;
// Lookups timed after the first one; the best shows the scan without cold caches.
constexpr int LOOKUP_REPEATS = 20;
// Length of the stand-in confirmation data of each row.
constexpr size_t CONFIRMATION_BYTES = 64;
// The goals the library must meet at 1,000,000 pictures.
constexpr double LOAD_GOAL_SEC = 2.0;
constexpr double LOOKUP_GOAL_MS = 5.0;
constexpr double MEMORY_GOAL_MB = 64.0;

// Processor time of this process: the machines that run this are shared, and wall time
// counts the other processes' turns too.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident memory of this process in megabytes (VmRSS of /proc/self/status).
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

void make_library(const fs::path& dir, int64_t pictures) {
  auto library = marlowen::PictureLibrary::open(dir);
  std::mt19937_64 random(20261215);
  std::vector<marlowen::StoredPicture> batch;
  const std::time_t start = std::time(nullptr) - pictures;
  for (int64_t i = 0; i < pictures; ++i) {
    marlowen::PictureRecord record;
    const int64_t round = i / 40 + 1;
    record.path = "2026-12-" + std::to_string(10 + i % 7) + "/r" + std::to_string(round) +
                  "/20261215_101010_r" + std::to_string(round) + "_p" + std::to_string(i % 3 + 1) +
                  "_" + std::to_string(i) + ".png";
    record.fingerprint = marlowen::Fingerprint(random());
    record.confirmation = std::string(CONFIRMATION_BYTES, static_cast<char>(i));
    record.width = 1080;
    record.height = 1920;
    record.png_bytes = 3'000'000 + static_cast<int64_t>(random() % 1'000'000);
    record.prompt = "一只橘猫坐在雨后的窗台上，电影感，竖构图 " + std::to_string(i % 500);
    record.tab = "p" + std::to_string(i % 3 + 1);
    record.round = round;
    record.source_url = "https://example.invalid/pictures/" + std::to_string(i) + ".webp";
    batch.push_back({0, std::move(record), marlowen::iso8601_local_time(start + i)});
    if (batch.size() == MAKE_BATCH) {
      library->add_existing(batch);
      batch.clear();
    }
  }
  library->add_existing(batch);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t pictures = argc > 1 ? std::stoll(argv[1]) : DEFAULT_PICTURES;
  const bool scratch = argc <= 2;
  const fs::path dir =
      scratch ? fs::temp_directory_path() / ("library_bench_" + std::to_string(::getpid()))
              : fs::path(argv[2]);
  if (!fs::exists(dir / marlowen::LIBRARY_FILE_NAME) ||
      marlowen::PictureLibrary::open(dir)->stats().pictures != pictures) {
    const auto start = Clock::now();
    fs::remove(dir / marlowen::LIBRARY_FILE_NAME);
    make_library(dir, pictures);
    std::printf("made a library of %lld pictures in %.1f s (%.0f MB on disk)\n",
                static_cast<long long>(pictures), seconds_since(start),
                static_cast<double>(fs::file_size(dir / marlowen::LIBRARY_FILE_NAME)) / 1e6);
  }

  const double rss_before = resident_mb();
  const auto open_start = Clock::now();
  const double open_cpu_start = cpu_seconds();
  auto library = marlowen::PictureLibrary::open(dir);
  const double open_sec = seconds_since(open_start);
  marlowen::LibraryIndex index;
  uint64_t middle_bits = 0;
  double read_sec = 0;
  {
    const auto read_start = Clock::now();
    const std::vector<marlowen::LibraryEntry> entries = library->load_entries();
    read_sec = seconds_since(read_start);
    index.reserve(entries.size());
    for (const marlowen::LibraryEntry& entry : entries) index.put(entry);
    middle_bits = entries[entries.size() / 2].fingerprint.bits();
  }
  const double load_sec = seconds_since(open_start);
  const double load_cpu_sec = cpu_seconds() - open_cpu_start;
  const double memory_mb = resident_mb() - rss_before;

  // A near copy of a picture in the middle of the library: its fingerprint with 3 bits
  // flipped, then its row read for the confirmation, as a capture does.
  const marlowen::Fingerprint probe(middle_bits ^ 0b10101);
  double first_ms = 0;
  double best_ms = 1e9;
  size_t found = 0;
  for (int i = 0; i <= LOOKUP_REPEATS; ++i) {
    const auto start = Clock::now();
    for (const auto& entry : index.near(probe, marlowen::DUP_HAMMING_THRESH)) {
      found += library->record(entry.id) ? 1 : 0;
    }
    const double ms = seconds_since(start) * 1000;
    if (i == 0) first_ms = ms;
    best_ms = std::min(best_ms, ms);
  }

  std::printf("pictures: %zu\n", index.size());
  std::printf(
      "open and load: %.2f s, processor time %.2f s (goal %.1f s): open %.2f s, rows "
      "read %.2f s\n",
      load_sec, load_cpu_sec, LOAD_GOAL_SEC, open_sec, read_sec);
  std::printf(
      "near-duplicate lookup and its row: first %.2f ms, best of %d %.2f ms (goal %.0f ms), "
      "%zu found\n",
      first_ms, LOOKUP_REPEATS, best_ms, LOOKUP_GOAL_MS, found / (LOOKUP_REPEATS + 1));
  std::printf("resident memory of the loaded library: %.1f MB (goal %.0f MB)\n", memory_mb,
              MEMORY_GOAL_MB);
  library.reset();
  if (scratch) fs::remove_all(dir);
  const bool met =
      load_cpu_sec <= LOAD_GOAL_SEC && best_ms <= LOOKUP_GOAL_MS && memory_mb <= MEMORY_GOAL_MB;
  std::printf("%s\n", met ? "all goals met" : "GOALS MISSED");
  return met ? 0 : 1;
}
