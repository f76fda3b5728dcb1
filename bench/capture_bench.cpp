// Measures the capture work per picture: size probe, fingerprint and PNG conversion, as
// the capture path runs them on one response body, and compares deflate back ends on the
// filtered rows of the same pictures.
//
//   capture_bench [--repeat N] FILE...
//   capture_bench --compare-deflate FILE...
//   capture_bench --provenance FILE...
//
// The first form prints one JSON object per input file on stdout:
//   {"file":..., "seconds":least processor time of N runs, "png_bytes":..., "fingerprint":...}
// The second prints a table of deflate time and size per back end and level, on the
// filtered PNG rows of the pictures. The third prints the time that adding the provenance
// text chunks takes per picture beside the time of the PNG conversion.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture/decoded_picture.h"
#include "capture/picture.h"
#include "capture/png_encoder.h"
#include "common/fs.h"
#include "library/png_text.h"

namespace {

// Processor time of the calling thread: the machines that run this are shared, and wall
// time would count the other processes' turns.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Least processor time in seconds of `repeat` runs of `work`.
double best_time(int repeat, const std::function<void()>& work) {
  double best = 1e30;
  for (int i = 0; i < repeat; ++i) {
    double start = thread_seconds();
    work();
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

struct Compressed {
  double seconds = 0;
  size_t bytes = 0;
};

// zlib at level 9 set up as Pillow's PNG writer does: memory level 9, filtered strategy.
Compressed zlib_level9(const std::vector<uint8_t>& data) {
  Compressed result;
  result.seconds = best_time(1, [&] {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 15, 9, Z_FILTERED);
    std::vector<uint8_t> out(deflateBound(&stream, data.size()));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    result.bytes = stream.total_out;
    deflateEnd(&stream);
  });
  return result;
}

Compressed libdeflate_level(const std::vector<uint8_t>& data, int level) {
  Compressed result;
  result.seconds = best_time(1, [&] {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    std::vector<uint8_t> out(libdeflate_zlib_compress_bound(compressor, data.size()));
    result.bytes =
        libdeflate_zlib_compress(compressor, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(compressor);
  });
  return result;
}

// Filtered PNG rows of the picture in `bytes`, as the encoder compresses them, and how
// they were filtered.
std::pair<std::vector<uint8_t>, marlowen::PngFiltering> filtered_rows(const std::string& bytes) {
  marlowen::DecodedPicture picture = marlowen::decode_picture(bytes);
  const int channels = marlowen::channels_of(picture.layout);
  const marlowen::PngFiltering filtering = marlowen::choose_png_filtering(
      picture.pixels.data(), picture.width, picture.height, channels);
  return {marlowen::filter_png_rows(picture.pixels.data(), picture.width, picture.height, channels,
                                    filtering),
          filtering};
}

// Times the three capture steps on each file and prints one JSON line per file.
void time_capture(const std::vector<std::string>& files, int repeat) {
  for (const std::string& file : files) {
    std::string bytes = marlowen::read_file(file);
    std::string png;
    std::string fingerprint;
    double seconds = best_time(repeat, [&] {
      marlowen::probe_picture(bytes);
      fingerprint = marlowen::image_dhash_from_bytes(bytes).hex();
      png = marlowen::image_to_png_bytes(bytes);
    });
    std::cout << boost::json::serialize(boost::json::object{{"file", file},
                                                            {"seconds", seconds},
                                                            {"png_bytes", png.size()},
                                                            {"fingerprint", fingerprint}})
              << std::endl;
  }
}

// Prints the mean time and size of zlib level 9 (as Pillow sets it up) and libdeflate
// levels 6 to 12 on the filtered rows of each file, and how many were filtered which way.
void compare_deflate(const std::vector<std::string>& files) {
  const std::vector<int> deflate_levels = {6, 8, 9, 10, 11, 12};
  Compressed zlib_total;
  std::vector<Compressed> deflate_total(deflate_levels.size());
  std::map<marlowen::PngFiltering, int> filterings;
  for (const std::string& file : files) {
    auto [rows, filtering] = filtered_rows(marlowen::read_file(file));
    ++filterings[filtering];
    Compressed z = zlib_level9(rows);
    zlib_total.seconds += z.seconds;
    zlib_total.bytes += z.bytes;
    for (size_t i = 0; i < deflate_levels.size(); ++i) {
      Compressed d = libdeflate_level(rows, deflate_levels[i]);
      deflate_total[i].seconds += d.seconds;
      deflate_total[i].bytes += d.bytes;
    }
  }

  double count = static_cast<double>(files.size());
  std::printf("deflate of the filtered PNG rows, mean per picture over %zu pictures:\n",
              files.size());
  std::printf("  %-14s %9s %12s\n", "back end", "ms", "bytes");
  std::printf("  %-14s %9.1f %12.0f\n", "zlib 9", zlib_total.seconds * 1000 / count,
              zlib_total.bytes / count);
  for (size_t i = 0; i < deflate_levels.size(); ++i) {
    std::printf("  libdeflate %-3d %9.1f %12.0f%s\n", deflate_levels[i],
                deflate_total[i].seconds * 1000 / count, deflate_total[i].bytes / count,
                deflate_levels[i] == marlowen::PNG_DEFLATE_LEVEL ? "  (used)" : "");
  }
  std::printf("row filtering chosen: per row %d, up everywhere %d, average everywhere %d\n",
              filterings[marlowen::PngFiltering::kPerRow],
              filterings[marlowen::PngFiltering::kUpEverywhere],
              filterings[marlowen::PngFiltering::kAverageEverywhere]);
}

// Times with_png_text with a saved picture's four chunks on the PNG of each file, against
// the PNG conversion of the same file, and prints the means.
void time_provenance(const std::vector<std::string>& files, int repeat) {
  // A prompt of a usual length, in Chinese as the users write them.
  const std::string prompt =
      "一只橘猫坐在雨后的窗台上，窗外是霓虹灯闪烁的城市夜景，电影感，柔和的光线，竖构图";
  double convert_total = 0;
  double text_total = 0;
  for (const std::string& file : files) {
    const std::string bytes = marlowen::read_file(file);
    std::string png;
    convert_total += best_time(repeat, [&] { png = marlowen::image_to_png_bytes(bytes); });
    const auto texts =
        marlowen::provenance_text(prompt, "https://www.doubao.com/chat/", std::time(nullptr));
    text_total += best_time(repeat, [&] { marlowen::with_png_text(png, texts); });
  }
  const double count = static_cast<double>(files.size());
  std::printf(
      "provenance text chunks, mean per picture over %zu pictures: %.3f ms "
      "(PNG conversion %.1f ms; %.2f %% of it)\n",
      files.size(), text_total * 1000 / count, convert_total * 1000 / count,
      100 * text_total / convert_total);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  bool deflate_table = false;
  bool provenance = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--compare-deflate") {
      deflate_table = true;
    } else if (arg == "--provenance") {
      provenance = true;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    std::cerr << "usage: capture_bench [--repeat N] FILE...\n"
                 "       capture_bench --compare-deflate FILE...\n"
                 "       capture_bench --provenance FILE...\n";
    return 2;
  }
  if (deflate_table) {
    compare_deflate(files);
  } else if (provenance) {
    time_provenance(files, repeat);
  } else {
    time_capture(files, repeat);
  }
  return 0;
}
