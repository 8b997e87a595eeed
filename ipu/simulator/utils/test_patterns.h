// Synthetic input images for tests whose input has no file: each fill writes every component of a
// host image through its buffer accessor, so every layout and encoding is filled correctly.
#ifndef IPU_SIMULATOR_UTILS_TEST_PATTERNS_H_
#define IPU_SIMULATOR_UTILS_TEST_PATTERNS_H_

#include <cstdint>

#include "ipu/hal/buffer_description.h"

// Gives an image without memory host memory (AllocateHostMemory); a host image stays as it is; an
// image in IPU memory stops the program.
void EnsureHostMemory(BufferDescription* image);

// max (2^bits - 1) on tiles whose row and column parities agree, else 0 (a tile size of 0: all max).
void FillCheckerboard(BufferDescription* image, int64_t tile_size);
// Even components max x x / W, odd ones max x y / H.
void FillGradient(BufferDescription* image);
// Gradients on the checkerboard's tiles, mirrored by the component's bits.
void FillShadedCheckerboard(BufferDescription* image, int64_t tile_size);
// The 16-bit code (x & 0xFF) | (y & 0x3F) << 8 | (c & 3) << 14, at most max.
void FillXyz(BufferDescription* image);
// Even components x, odd ones y, unclamped: a coordinate above max stops the program.
void FillXy(BufferDescription* image);
// `value` clamped to 0..max.
void FillConstant(BufferDescription* image, int64_t value);
// One raw value (BufferDescription::WriteComponent).
void WriteImageValue(BufferDescription* image, int32_t x, int32_t y, int32_t component, int64_t value);

#endif  // IPU_SIMULATOR_UTILS_TEST_PATTERNS_H_
