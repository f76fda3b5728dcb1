// GIF through giflib, first frame only, composed on the logical screen.
#include <gif_lib.h>

#include <cstring>
#include <memory>

#include "capture/decoded_picture.h"

namespace marlowen {
namespace {

// No transparent colour index in a graphics control block.
constexpr int NO_TRANSPARENT_INDEX = -1;

// The read cursor giflib hands back through UserData. position stays at or below size, so the
// subtraction in read_from_memory cannot wrap. It must outlive the GifHandle, so callers declare
// it first.
struct MemorySource {
  const uint8_t* data;
  size_t size;
  size_t position;
};

// Near the end of the input this returns fewer bytes than asked, then 0; giflib treats a short
// count as a read error.
int read_from_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<MemorySource*>(gif->UserData);
  size_t count = std::min(static_cast<size_t>(length), source->size - source->position);
  std::memcpy(out, source->data + source->position, count);
  source->position += count;
  return static_cast<int>(count);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    // The close error is dropped: the deleter may run while a PictureError is already propagating.
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

[[noreturn]] void fail(const char* step, int error) {
  // GifErrorString gives null for codes it does not know.
  const char* text = GifErrorString(error);
  throw PictureError(std::string("GIF ") + step + ": " + (text ? text : "unknown error"));
}

GifHandle open_gif(MemorySource& source) {
  int error = 0;
  GifHandle gif(DGifOpen(&source, read_from_memory, &error));
  // Without a handle there is no gif->Error to read, so the code comes through the local variable.
  if (!gif) fail("header", error);
  check_picture_size("GIF", gif->SWidth, gif->SHeight);
  return gif;
}

// Reads extension blocks; returns the transparent index of a graphics control block.
int read_extension(GifFileType* gif, int transparent_index) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) fail("extension", gif->Error);
  // An extension is a chain of sub-blocks ended by null. All of them are read, whatever the code,
  // so that the next record starts at the right place.
  while (block != nullptr) {
    if (code == GRAPHICS_EXT_FUNC_CODE) {
      GraphicsControlBlock control;
      // block[0] is the sub-block's length and its data starts at block + 1. A block of the wrong
      // length is ignored and the earlier index stays.
      if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
        transparent_index = control.TransparentColor;
      }
    }
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) fail("extension", gif->Error);
  }
  return transparent_index;
}

// The frame's index rows, de-interlaced, Width x Height.
PixelBytes read_frame_indices(GifFileType* gif) {
  const GifImageDesc& desc = gif->Image;
  // The frame states its own size, independent of the screen's, so it needs a check before the
  // buffer is sized from it.
  check_picture_size("GIF frame", desc.Width, desc.Height);
  PixelBytes indices(static_cast<size_t>(desc.Width) * desc.Height);
  auto read_row = [&](int y) {
    if (DGifGetLine(gif, &indices[static_cast<size_t>(y) * desc.Width], desc.Width) == GIF_ERROR) {
      fail("decoding", gif->Error);
    }
  };
  if (desc.Interlace) {
    // Rows arrive in four passes. With a height of 10 the order is 0 8, then 4, then 2 6, then 1 3
    // 5 7 9, so each row is read once.
    constexpr int START[] = {0, 4, 2, 1};
    constexpr int STEP[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = START[pass]; y < desc.Height; y += STEP[pass]) read_row(y);
    }
  } else {
    for (int y = 0; y < desc.Height; ++y) read_row(y);
  }
  return indices;
}

void put_colour(const ColorMapObject* map, int index, uint8_t* out) {
  if (map == nullptr) {
    std::memset(out, index, 3);  // no colour table: the index is a grey level
  } else if (index < map->ColorCount) {
    out[0] = map->Colors[index].Red;
    out[1] = map->Colors[index].Green;
    out[2] = map->Colors[index].Blue;
  } else {
    std::memset(out, 0, 3);
  }
}

// The first frame on the logical screen; the screen outside the frame shows the
// transparent index, or index 0 when there is none.
DecodedPicture compose_first_frame(GifFileType* gif, int transparent_index) {
  const GifImageDesc& desc = gif->Image;
  // The frame's own colour table takes precedence over the screen's.
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  PixelBytes indices = read_frame_indices(gif);

  DecodedPicture picture;
  picture.width = gif->SWidth;
  picture.height = gif->SHeight;
  picture.layout = PixelLayout::kRgb;
  picture.pixels.resize(static_cast<size_t>(picture.width * picture.height * 3));
  // The fill is an index, looked up in the same table as the frame's pixels; the output has no
  // alpha, so transparent pixels show their table colour.
  int fill = transparent_index == NO_TRANSPARENT_INDEX ? 0 : transparent_index;
  for (int64_t y = 0; y < picture.height; ++y) {
    for (int64_t x = 0; x < picture.width; ++x) {
      // With Left 10 and Width 5, x = 9 gives -1 and x = 15 gives 5, both outside, while x = 12
      // reads column 2. Parts of the frame beyond the screen are dropped.
      int64_t fx = x - desc.Left;
      int64_t fy = y - desc.Top;
      bool inside = fx >= 0 && fy >= 0 && fx < desc.Width && fy < desc.Height;
      int index = inside ? indices[fy * desc.Width + fx] : fill;
      put_colour(map, index, &picture.pixels[(y * picture.width + x) * 3]);
    }
  }
  return picture;
}

MemorySource source_of(std::string_view bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0};
}

}  // namespace

PictureSize probe_gif(std::string_view bytes) {
  MemorySource source = source_of(bytes);
  GifHandle gif = open_gif(source);
  return {gif->SWidth, gif->SHeight};
}

DecodedPicture decode_gif(std::string_view bytes) {
  MemorySource source = source_of(bytes);
  GifHandle gif = open_gif(source);
  int transparent_index = NO_TRANSPARENT_INDEX;
  while (true) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) fail("structure", gif->Error);
    if (record == EXTENSION_RECORD_TYPE) {
      transparent_index = read_extension(gif.get(), transparent_index);
    } else if (record == IMAGE_DESC_RECORD_TYPE) {
      // Fills gif->Image and the frame's colour table, which compose_first_frame relies on.
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) fail("frame header", gif->Error);
      return compose_first_frame(gif.get(), transparent_index);
    } else if (record == TERMINATE_RECORD_TYPE) {
      throw PictureError("GIF: no frame");
    }
  }
}

}  // namespace marlowen
