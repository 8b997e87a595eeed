// Image files named by a user or an installed model are outside input: any bytes as a ".png",
// ".tmp" or ".txt" file, loaded as the test front end loads them. Input: one byte choosing the
// format (and, for text files, the numeric type and width asked for), then the file's bytes. A loaded
// ".tmp" or integer ".txt" image saved as ".tmp" and loaded again must hold the same values.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ipu/simulator/utils/component_conversion.h"
#include "ipu/simulator/utils/image_file.h"

namespace {

const std::string& Folder() {
  static const std::string* folder = new std::string(fuzz_support::MakeTempFolder("image-file-fuzz"));
  return *folder;
}

struct TextFormat {
  BufferNumericType type;
  int64_t bits;
};
constexpr TextFormat kTextFormats[] = {
    {BUFFER_NUMERIC_TYPE_UINT, 8},   {BUFFER_NUMERIC_TYPE_SINT, 16},  {BUFFER_NUMERIC_TYPE_UNORM, 32},
    {BUFFER_NUMERIC_TYPE_SNORM, 8},  {BUFFER_NUMERIC_TYPE_FLOAT, 16}, {BUFFER_NUMERIC_TYPE_FLOAT, 32},
    {BUFFER_NUMERIC_TYPE_FLOAT, 8},  {BUFFER_NUMERIC_TYPE_UINT, 64},
};

void Free(BufferDescription* d) {
  if (d->memory_space_ == BUFFER_MEMORY_SPACE_HOST) d->FreeHostMemory();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kEndings[] = {".png", ".tmp", ".txt"};
  const int format = data[0] % 3;
  const std::string path = Folder() + "/input" + kEndings[format];
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 1 && fwrite(data + 1, 1, size - 1, file) != size - 1) abort();
  fclose(file);

  BufferDescription image(DmaBufferLayout::Create(1, 1, 1, 8));
  if (format == 2) {
    const TextFormat& text = kTextFormats[(data[0] / 3) % 8];
    image.numeric_type_ = text.type;
    image.bits_per_component_ = text.bits;
  }
  if (!LoadImage(path, &image)) {
    if (image.memory_space_ == BUFFER_MEMORY_SPACE_HOST) abort();  // a failed load holds no memory
    return 0;
  }
  const bool integers = image.numeric_type_ != BUFFER_NUMERIC_TYPE_FLOAT;
  if (format != 0 && integers && image.bits_per_component_ % 8 == 0) {
    const std::string copy = Folder() + "/copy.tmp";
    if (!SaveTmpImage(copy, image)) abort();
    BufferDescription back(DmaBufferLayout::Create(1, 1, 1, 8));
    if (!LoadTmpImage(copy, &back)) abort();
    const BufferAccessor a(&image), b(&back);
    if (back.width_ != image.width_ || back.height_ != image.height_ || back.planes_ != image.planes_) abort();
    for (int64_t c = 0; c < image.planes_; ++c) {
      for (int64_t y = 0; y < image.height_; ++y) {
        for (int64_t x = 0; x < image.width_; ++x) {
          if (a.Read(x, y, c) != b.Read(x, y, c)) abort();
        }
      }
    }
    Free(&back);
  }
  Free(&image);
  return 0;
}
