// Measures the picture library at scale: a library of many pictures (1,000,000 by
// default) is made, then opened and loaded as a run starts, one near-duplicate lookup is
// made over the loaded fingerprints, and registry steps are timed, of one program and of
// two saving at once.
//
//   library_bench [PICTURES] [DIR]
//   library_bench --postgres [PICTURES]
//
// Prints the time to open and load (wall and processor time; the goal is checked on the
// processor time, as the machines that run this are shared), the time of one lookup (the
// first and the best of a few), the resident memory that the loaded library adds, and the
// time of a registry step (the write lock, the others' changes, a pending row) alone and
// with another program stepping at once. With DIR, the library file is made there (and
// reused when it already holds PICTURES rows); otherwise in a temporary folder that is
// removed at the end. With --postgres, the library is a shared one, on a throwaway
// PostgreSQL server (Debian's) in a temporary folder, and the two programs save into
// folders of their own. Exits with 1 when a goal is missed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/timestamps.h"
#include "library/library.h"
#include "support/postgres_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t DEFAULT_PICTURES = 1'000'000;
// Rows written per transaction while the library is made.
constexpr size_t MAKE_BATCH = 20'000;
// Lookups timed after the first one; the best shows the scan without cold caches.
constexpr int LOOKUP_REPEATS = 20;
// Registry steps timed per program, alone and two at once.
constexpr int REGISTRY_STEPS = 200;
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

// Where the library lives: the folder's own file, or a shared database.
struct Place {
  fs::path dir;
  std::string library_url;  // empty: the folder's file
};

std::unique_ptr<marlowen::PictureLibrary> open(const Place& place) {
  return marlowen::PictureLibrary::open(place.dir, place.library_url);
}

void make_library(const Place& place, int64_t pictures) {
  auto library = open(place);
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

// The milliseconds of `steps` registry steps of `library`, one new picture each: the
// write lock, the other programs' changes, the pending row, the commit.
std::vector<double> registry_steps(marlowen::PictureLibrary& library, const std::string& name,
                                   int steps) {
  std::mt19937_64 random(std::hash<std::string>()(name));
  std::vector<double> times;
  for (int i = 0; i < steps; ++i) {
    marlowen::PictureRecord record;
    record.path = "steps/" + name + "_" + std::to_string(i) + ".png";
    record.fingerprint = marlowen::Fingerprint(random());
    record.confirmation = std::string(CONFIRMATION_BYTES, 'c');
    const auto start = Clock::now();
    auto transaction = library.begin_write();
    transaction.changes();
    transaction.add_pending(record);
    transaction.commit();
    times.push_back(seconds_since(start) * 1000);
  }
  return times;
}

// "median M ms, slowest S ms" of `times`.
std::string step_figures(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  char text[96];
  std::snprintf(text, sizeof text, "median %.2f ms, slowest %.2f ms", times[times.size() / 2],
                times.back());
  return text;
}

// Times registry steps of one program, then of two at once: over one folder's file, two
// programs in that folder; over a database, two programs with folders of their own.
void measure_registry_steps(const Place& place) {
  Place other = place;
  if (!place.library_url.empty()) other.dir = place.dir / "other";
  auto first = open(place);
  auto second = open(other);
  first->load_entries();
  second->load_entries();
  std::printf("registry step, one program: %s\n",
              step_figures(registry_steps(*first, "alone", REGISTRY_STEPS)).c_str());
  std::vector<double> theirs;
  const auto start = Clock::now();
  std::thread beside([&] { theirs = registry_steps(*second, "beside", REGISTRY_STEPS); });
  std::vector<double> times = registry_steps(*first, "together", REGISTRY_STEPS);
  beside.join();
  const double both_sec = seconds_since(start);
  times.insert(times.end(), theirs.begin(), theirs.end());
  std::printf("registry step, two programs at once: %s (%.0f steps/s together)\n",
              step_figures(times).c_str(), 2 * REGISTRY_STEPS / both_sec);
}

}  // namespace

int main(int argc, char** argv) {
  const bool postgres = argc > 1 && std::string(argv[1]) == "--postgres";
  if (postgres) {
    --argc;
    ++argv;
  }
  const int64_t pictures = argc > 1 ? std::stoll(argv[1]) : DEFAULT_PICTURES;
  const bool scratch = argc <= 2 || postgres;
  Place place{scratch ? fs::temp_directory_path() / ("library_bench_" + std::to_string(::getpid()))
                      : fs::path(argv[2]),
              ""};
  std::unique_ptr<marlowen::testing::PostgresServer> server;
  if (postgres) {
    server = std::make_unique<marlowen::testing::PostgresServer>();
    server->create_database("bench");
    place.library_url = server->connection_string("bench");
  }
  const fs::path file = place.dir / marlowen::LIBRARY_FILE_NAME;
  if ((!postgres && !fs::exists(file)) || open(place)->totals().pictures != pictures) {
    const auto start = Clock::now();
    fs::remove(file);
    make_library(place, pictures);
    std::printf("made a library of %lld pictures in %.1f s", static_cast<long long>(pictures),
                seconds_since(start));
    if (!postgres)
      std::printf(" (%.0f MB on disk)", static_cast<double>(fs::file_size(file)) / 1e6);
    std::printf("\n");
  }

  const double rss_before = resident_mb();
  const auto open_start = Clock::now();
  const double open_cpu_start = cpu_seconds();
  auto library = open(place);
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
  measure_registry_steps(place);
  if (scratch) fs::remove_all(place.dir);
  const bool met =
      load_cpu_sec <= LOAD_GOAL_SEC && best_ms <= LOOKUP_GOAL_MS && memory_mb <= MEMORY_GOAL_MB;
  std::printf("%s\n", met ? "all goals met" : "GOALS MISSED");
  return met ? 0 : 1;
}
