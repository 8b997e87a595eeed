// Test support: PNG files written with libpng.
#ifndef IPU_SIMULATOR_UTILS_PNG_TEST_UTIL_H_
#define IPU_SIMULATOR_UTILS_PNG_TEST_UTIL_H_

#include <png.h>
#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace png_testing {

// A PNG written with libpng: `samples` row by row, big-endian for 16 bits as the format stores them.
inline void WritePng(const std::string& path, int width, int height, int color_type, int depth,
              const std::vector<uint16_t>& samples, int channels) {
  FILE* file = fopen(path.c_str(), "wb");
  // A failed open ends only this helper, since the assertion just returns from it; the calling
  // test runs on unless it checks for a fatal failure.
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    // png_write_info emits the palette, so it is set before that call. Samples are then indices 0
    // to 3: a sample of 2 shows as (40, 50, 60).
    png_color palette[4] = {{0, 0, 0}, {10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    png_set_PLTE(png, info, palette, 4);
  }
  png_write_info(png, info);
  const int bytes = depth / 8;
  // libpng takes as many bytes per row as the header implies, so `channels` must agree with
  // `color_type`, and `depth` must be 8 or 16: 3 pixels of 3 channels at 16 bits take 18 bytes.
  std::vector<uint8_t> row(static_cast<size_t>(width * channels * bytes));
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < width * channels; ++i) {
      const uint16_t v = samples[static_cast<size_t>(y * width * channels + i)];
      if (bytes == 2) {
        row[2 * i] = static_cast<uint8_t>(v >> 8);
        row[2 * i + 1] = static_cast<uint8_t>(v);
      } else {
        row[i] = static_cast<uint8_t>(v);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Destroying the write struct does not close a file handed over by png_init_io.
  fclose(file);
}

}  // namespace png_testing

#endif  // IPU_SIMULATOR_UTILS_PNG_TEST_UTIL_H_
