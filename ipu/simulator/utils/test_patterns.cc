/*
 * Fills images with computed patterns, so that a test can work out the expected component at a
 * coordinate. A pattern usually takes the largest component value from the bit depth and hands a
 * formula in x, y and c to one shared loop, which provides host memory and writes through an
 * accessor. FillXy and WriteImageValue go through WriteComponent instead and pass their values on
 * unclamped. Memory allocated here stays with the image, and nothing here frees it.
 */
#include "ipu/simulator/utils/test_patterns.h"

#include <algorithm>

#include "base/logging.h"
#include "ipu/simulator/utils/component_conversion.h"

namespace {

// Truncates, and a zero divisor gives 0, so a tile size of 0 puts every pixel on tile 0.
int64_t Divide(int64_t a, int64_t b) { return b == 0 ? 0 : a / b; }

int64_t MaxOf(const BufferDescription& image) {
  // Shifting a 64-bit one by 64 is undefined, hence the separate case; 12 bits give 4095.
  return image.bits_per_component_ >= 64 ? INT64_MAX : static_cast<int64_t>((uint64_t{1} << image.bits_per_component_) - 1);
}

// Visits component c, row y, pixel x (x fastest) and writes value(x, y, c).
template <typename Value>
void Fill(BufferDescription* image, Value value) {
  EnsureHostMemory(image);
  const BufferAccessor accessor(image);
  const int64_t components = image->planes_ * image->components_per_plane_;
  for (int64_t c = 0; c < components; ++c) {
    for (int64_t y = 0; y < image->height_; ++y) {
      // The cast would turn a negative result into a huge one, so the formulas have to stay within
      // 0..max themselves.
      for (int64_t x = 0; x < image->width_; ++x) accessor.Write(x, y, c, static_cast<uint64_t>(value(x, y, c)));
    }
  }
}

}  // namespace

void EnsureHostMemory(BufferDescription* buffer) {
  BufferDescription& image = *buffer;
  CHECK(image.memory_space_ != BUFFER_MEMORY_SPACE_IPU);
  if (image.memory_space_ == BUFFER_MEMORY_SPACE_NONE) image.AllocateHostMemory();
}

void FillCheckerboard(BufferDescription* image, int64_t tile_size) {
  const int64_t max = MaxOf(*image);
  Fill(image, [&](int64_t x, int64_t y, int64_t) {
    return Divide(y, tile_size) % 2 == Divide(x, tile_size) % 2 ? max : 0;
  });
}

void FillGradient(BufferDescription* image) {
  const int64_t max = MaxOf(*image);
  const int64_t w = image->width_;
  const int64_t h = image->height_;
  // x stays below w, so the ramp ends short of max: 4 pixels at 8 bits give 0, 63, 127, 191.
  Fill(image, [&](int64_t x, int64_t y, int64_t c) { return c % 2 == 0 ? Divide(max * x, w) : Divide(max * y, h); });
}

void FillShadedCheckerboard(BufferDescription* image, int64_t tile_size) {
  const int64_t max = MaxOf(*image);
  const int64_t w = image->width_;
  const int64_t h = image->height_;
  Fill(image, [&](int64_t x, int64_t y, int64_t c) {
    int64_t r;
    if (Divide(y, tile_size) % 2 == Divide(x, tile_size) % 2) {
      r = Divide(max * x, w);
      if (c % 2 != 0) r = max - r;
    } else {
      // Falls from max at row 0. Bit 1 of c mirrors this ramp, bit 0 the horizontal one: with 32
      // rows, 8 bits and 16-pixel tiles, (16, 0) holds 255 for c = 0 and 0 for c = 2.
      r = Divide(max * (h - y), h);
      if ((c & 2) != 0) r = max - r;
    }
    return std::clamp<int64_t>(r, 0, max);
  });
}

void FillXyz(BufferDescription* image) {
  const int64_t max = MaxOf(*image);
  Fill(image, [&](int64_t x, int64_t y, int64_t c) {
    // At 8 bits a nonzero y or c field makes the code at least 256, which is cut to 255, so x can
    // be read back only where both fields are 0.
    return std::min<int64_t>((x & 0xFF) | (y & 0x3F) << 8 | (c & 3) << 14, max);
  });
}

void FillXy(BufferDescription* image) {
  EnsureHostMemory(image);
  const int64_t components = image->planes_ * image->components_per_plane_;
  for (int64_t c = 0; c < components; ++c) {
    for (int64_t y = 0; y < image->height_; ++y) {
      for (int64_t x = 0; x < image->width_; ++x) image->WriteComponent(x, y, c, c % 2 == 0 ? x : y);
    }
  }
}

void FillConstant(BufferDescription* image, int64_t value) {
  const int64_t clamped = std::clamp<int64_t>(value, 0, MaxOf(*image));
  Fill(image, [&](int64_t, int64_t, int64_t) { return clamped; });
}

void WriteImageValue(BufferDescription* image, int32_t x, int32_t y, int32_t component, int64_t value) {
  image->WriteComponent(x, y, component, value);
}
