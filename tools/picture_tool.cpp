// Diagnostic tool for the picture operations of the capture path.
//
//   picture-tool FILE [OUT.png]   prints {"width":W,"height":H,"fingerprint":"...","png_bytes":N}
//                                 and writes the PNG to OUT.png when given
//   picture-tool --hamming A B    prints the distance between two fingerprints
//
// On a failure it prints {"error":"..."} and exits with status 1.
#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "capture/picture.h"
#include "common/fs.h"

namespace {

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

boost::json::object describe_picture(const std::string& path, const char* png_out) {
  std::string bytes = marlowen::read_file(path);
  auto [width, height] = marlowen::probe_picture(bytes);
  std::string fingerprint = marlowen::image_dhash_from_bytes(bytes).hex();
  std::string png = marlowen::image_to_png_bytes(bytes);
  if (png_out != nullptr) write_file(png_out, png);
  return {{"width", width},
          {"height", height},
          {"fingerprint", fingerprint},
          {"png_bytes", png.size()}};
}

int usage() {
  std::cerr << "usage: picture-tool FILE [OUT.png]\n       picture-tool --hamming A B\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string first = argv[1];
  try {
    if (first == "--hamming") {
      if (argc != 4) return usage();
      const auto a = marlowen::Fingerprint::parse(argv[2]);
      const auto b = marlowen::Fingerprint::parse(argv[3]);
      if (!a || !b) throw std::invalid_argument("a fingerprint is 16 hex digits");
      std::cout << a->distance(*b) << "\n";
      return 0;
    }
    if (argc > 3) return usage();
    std::cout << boost::json::serialize(describe_picture(first, argc == 3 ? argv[2] : nullptr))
              << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cout << boost::json::serialize(boost::json::object{{"error", error.what()}}) << "\n";
    return 1;
  }
}
