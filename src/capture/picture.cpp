#include "capture/picture.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "capture/decoded_picture.h"
#include "capture/png_encoder.h"

namespace marlowen {
namespace {

// Side lengths of the fingerprint's reduction: 9 columns give 8 neighbour pairs per row.
constexpr int HASH_COLUMNS = 9;
constexpr int HASH_ROWS = 8;

// Lobes of the Lanczos kernel.
constexpr double LANCZOS_LOBES = 3.0;

// Fixed-point fraction bits of the resampling weights, as in Pillow, so that the
// fingerprints agree with those of Pillow's Lanczos resize.
constexpr int WEIGHT_BITS = 22;

// An 8-bit single-channel picture, rows top to bottom.
struct GreyPicture {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> pixels;
  uint8_t at(int64_t x, int64_t y) const { return pixels[y * width + x]; }
};

// ITU-R 601-2 luma, rounded, in Pillow's fixed-point form.
uint8_t luma(uint32_t red, uint32_t green, uint32_t blue) {
  return static_cast<uint8_t>((red * 19595 + green * 38470 + blue * 7471 + 0x8000) >> 16);
}

GreyPicture to_grey(const DecodedPicture& picture) {
  GreyPicture grey{picture.width, picture.height, {}};
  size_t count = static_cast<size_t>(picture.width * picture.height);
  int channels = channels_of(picture.layout);
  grey.pixels.resize(count);
  const uint8_t* in = picture.pixels.data();
  for (size_t i = 0; i < count; ++i, in += channels) {
    grey.pixels[i] = channels >= 3 ? luma(in[0], in[1], in[2]) : in[0];
  }
  return grey;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos(double x) {
  if (-LANCZOS_LOBES <= x && x < LANCZOS_LOBES) return sinc(x) * sinc(x / LANCZOS_LOBES);
  return 0.0;
}

// The source span and fixed-point weights of one output sample.
struct Tap {
  int64_t first = 0;
  std::vector<int32_t> weights;
};

// Weights for resampling `in_size` samples to `out_size`, with the kernel widened by the
// reduction factor so that every source sample contributes, normalised to sum to one.
std::vector<Tap> lanczos_taps(int64_t in_size, int64_t out_size) {
  double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
  double filter_scale = std::max(scale, 1.0);
  double support = LANCZOS_LOBES * filter_scale;
  std::vector<Tap> taps(out_size);
  for (int64_t out = 0; out < out_size; ++out) {
    double center = (static_cast<double>(out) + 0.5) * scale;
    auto first = std::max<int64_t>(static_cast<int64_t>(std::floor(center - support + 0.5)), 0);
    auto last =
        std::min<int64_t>(static_cast<int64_t>(std::floor(center + support + 0.5)), in_size);
    std::vector<double> raw;
    double total = 0.0;
    for (int64_t in = first; in < last; ++in) {
      raw.push_back(lanczos((static_cast<double>(in) - center + 0.5) / filter_scale));
      total += raw.back();
    }
    taps[out].first = first;
    for (double weight : raw) {
      if (total != 0.0) weight /= total;
      double fixed = weight * (1 << WEIGHT_BITS);
      taps[out].weights.push_back(static_cast<int32_t>(weight < 0 ? fixed - 0.5 : fixed + 0.5));
    }
  }
  return taps;
}

uint8_t clamp_fixed(int64_t sum) {
  if (sum <= 0) return 0;
  if (sum >= (int64_t{256} << WEIGHT_BITS)) return 255;
  return static_cast<uint8_t>(sum >> WEIGHT_BITS);
}

// One sample: the weighted sum of `tap`'s span read through `sample(i)`, rounded to 8 bits.
template <typename Sample>
uint8_t convolve(const Tap& tap, Sample sample) {
  int64_t sum = int64_t{1} << (WEIGHT_BITS - 1);
  for (size_t i = 0; i < tap.weights.size(); ++i) {
    sum += int64_t{sample(tap.first + static_cast<int64_t>(i))} * tap.weights[i];
  }
  return clamp_fixed(sum);
}

// Lanczos resampling to `width` x `height`: a horizontal pass, then a vertical one, each
// rounded to 8 bits; a pass whose size does not change is skipped.
GreyPicture resize_lanczos(GreyPicture in, int64_t width, int64_t height) {
  if (in.width != width) {
    std::vector<Tap> taps = lanczos_taps(in.width, width);
    GreyPicture out{width, in.height, std::vector<uint8_t>(width * in.height)};
    for (int64_t y = 0; y < in.height; ++y) {
      for (int64_t x = 0; x < width; ++x) {
        out.pixels[y * width + x] = convolve(taps[x], [&](int64_t sx) { return in.at(sx, y); });
      }
    }
    in = std::move(out);
  }
  if (in.height != height) {
    std::vector<Tap> taps = lanczos_taps(in.height, height);
    GreyPicture out{width, height, std::vector<uint8_t>(width * height)};
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; ++x) {
        out.pixels[y * width + x] = convolve(taps[y], [&](int64_t sy) { return in.at(x, sy); });
      }
    }
    in = std::move(out);
  }
  return in;
}

// The picture as 8-bit RGBA (from RGBA or grey with alpha) or RGB (every other layout).
DecodedPicture to_png_layout(DecodedPicture picture) {
  bool alpha = picture.layout == PixelLayout::kRgba || picture.layout == PixelLayout::kGreyAlpha;
  if (picture.layout == PixelLayout::kRgb || picture.layout == PixelLayout::kRgba) return picture;
  DecodedPicture out;
  out.width = picture.width;
  out.height = picture.height;
  out.layout = alpha ? PixelLayout::kRgba : PixelLayout::kRgb;
  int in_channels = channels_of(picture.layout);
  int out_channels = channels_of(out.layout);
  size_t count = static_cast<size_t>(picture.width * picture.height);
  out.pixels.resize(count * out_channels);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* in = &picture.pixels[i * in_channels];
    uint8_t* px = &out.pixels[i * out_channels];
    px[0] = px[1] = px[2] = in[0];
    if (alpha) px[3] = in[1];
  }
  return out;
}

}  // namespace

bool aspect_ok_multi(int64_t width, int64_t height, bool enable_916, bool require_916_portrait,
                     bool enable_43, double tol) {
  if (!enable_916 && !enable_43) return true;
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  auto near = [tol](double ratio, double target) {
    return std::abs(ratio - target) <= target * tol;
  };
  if (enable_916) {
    constexpr double NINE_SIXTEEN = 0.5625;
    if (require_916_portrait) {
      if (width < height && near(w / h, NINE_SIXTEEN)) return true;
    } else if (near(w / h, NINE_SIXTEEN) || near(h / w, NINE_SIXTEEN)) {
      return true;
    }
  }
  if (enable_43) {
    constexpr double FOUR_THREE = 1.3333333333333333;
    if (near(w / h, FOUR_THREE) || near(h / w, FOUR_THREE)) return true;
  }
  return false;
}

Fingerprint image_dhash_from_bytes(std::string_view bytes) {
  return fingerprint_of(decode_picture(bytes));
}

Fingerprint fingerprint_of(const DecodedPicture& picture) {
  GreyPicture small = resize_lanczos(to_grey(picture), HASH_COLUMNS, HASH_ROWS);
  uint64_t hash = 0;
  for (int y = 0; y < HASH_ROWS; ++y) {
    for (int x = 0; x + 1 < HASH_COLUMNS; ++x) {
      hash = hash << 1 | (small.at(x, y) > small.at(x + 1, y) ? 1 : 0);
    }
  }
  return Fingerprint(hash);
}

std::string image_to_png_bytes(std::string_view bytes) {
  return png_of(decode_picture(bytes));
}

std::string png_of(DecodedPicture picture) {
  picture = to_png_layout(std::move(picture));
  return encode_png(picture.pixels.data(), picture.width, picture.height,
                    channels_of(picture.layout));
}

PictureAnalysis analyse_picture(std::string_view bytes) {
  PictureAnalysis analysis;
  analysis.picture = decode_picture(bytes);
  analysis.fingerprint = fingerprint_of(analysis.picture);
  analysis.thumbnail = Thumbnail::of(analysis.picture);
  return analysis;
}

}  // namespace marlowen
