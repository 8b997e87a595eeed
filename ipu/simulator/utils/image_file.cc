/*
 * Moves image samples between disk files and host-memory buffers, for PNG, ".tmp" and ".txt"
 * files. LoadImage picks a loader by the path's ending; the loader checks the file's header or
 * numbers first, then replaces the caller's description and fills its new memory. The incoming
 * description is also input: its plane count steers PNG loading, and its numeric type and bit
 * width steer text loading, so these must be set before the call. PNG files go from LoadPngImage,
 * which checks the signature, to ReadPng, and through UnpackPlaneMosaic when more than four planes
 * are wanted. The two savers accept only descriptions in host memory and stop on a CHECK
 * otherwise.
 */
#include "ipu/simulator/utils/image_file.h"

#include <errno.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <vector>

#include "base/file_helpers.h"
#include "base/fp.h"
#include "base/logging.h"
#include "ipu/simulator/utils/component_conversion.h"

namespace {

// Five 32-bit fields of 4 bytes each: width, height, frames, channels and type code, in that
// order.
constexpr size_t kTmpHeaderBytes = 20;
// Every ".tmp" and PNG image is refused above this many samples: no test image comes near it, and
// a header cannot make the loader allocate without bound.
constexpr uint64_t kMaxSamples = uint64_t{1} << 31;

// Rounds up to whole bytes: 8 bits give 1 and 10 bits give 2. A width of 17 to 24 bits gives 3, a
// size SaveTmpImage refuses.
int64_t BytesPerComponent(const BufferDescription& d) { return (d.bits_per_component_ + 7) / 8; }

// SNORM counts as signed because the savers write raw sample values, not scaled ones; a ".tmp"
// file therefore cannot tell SNORM from SINT.
bool IsNumericTypeSigned(BufferNumericType type) {
  return type == BUFFER_NUMERIC_TYPE_SINT || type == BUFFER_NUMERIC_TYPE_SNORM;
}

// Shifting the value, rather than copying its memory, puts the low byte first on a host of either
// byte order. `bytes` must not exceed 8, or the shift would leave the 64-bit range.
void WriteLittleEndian(uint8_t* out, uint64_t value, int64_t bytes) {
  for (int64_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Walks from the last byte down, so the most significant byte enters first: the bytes 02 01 give
// 0x0102. At most 8 bytes fit the result.
uint64_t ReadLittleEndian(const uint8_t* in, int64_t bytes) {
  uint64_t value = 0;
  for (int64_t i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// A fresh host image of the given geometry (memory space NONE, then host memory).
void MakeHostImage(BufferDescription* description, int64_t width, int64_t height, int64_t planes, int64_t bits,
                   BufferNumericType type) {
  *description = BufferDescription(DmaBufferLayout::Create(width, height, planes, bits));
  description->numeric_type_ = type;
  description->memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  description->AllocateHostMemory();
}

// The libpng part of LoadPngImage: no object with a destructor lives between setjmp and a libpng
// call, so libpng's error jump leaks nothing. Closes `file`.
bool ReadPng(FILE* file, BufferDescription* description) {
  // With null error callbacks libpng falls back on its default handler, which prints the message
  // and jumps to the setjmp point below.
  png_structp png = png_create_read_struct("1.6.29", nullptr, nullptr, nullptr);
  if (png == nullptr) {
    fclose(file);
    LOG(ERROR) << "png_create_read_struct failed";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // The jump target is not set yet, so this failure has to release the read struct and the file by
  // hand.
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    fclose(file);
    LOG(ERROR) << "png_create_info_struct failed";
    return false;
  }
  // These four change after setjmp and are read after the jump back; without volatile their values
  // would then be indeterminate. `png` and `info` keep the values they had at setjmp and need no
  // such care.
  png_bytep* volatile rows = nullptr;
  volatile png_uint_32 row_count = 0;
  volatile bool reading = false;
  volatile bool allocated = false;
  // Every libpng error below lands here. The flags tell how far the read got: `rows` and
  // `row_count` which rows to free, `allocated` whether the description owns memory, and `reading`
  // which message fits.
  if (setjmp(png_jmpbuf(png))) {
    for (png_uint_32 y = 0; rows != nullptr && y < row_count; ++y) free(rows[y]);
    free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    if (allocated) description->FreeHostMemory();
    LOG(ERROR) << (reading ? "Error during read_image" : "Error during init_io");
    return false;
  }
  png_init_io(png, file);
  // LoadPngImage has already consumed the 8 signature bytes, so libpng must be told before
  // png_read_info or it would look for them again.
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  const int depth = png_get_bit_depth(png, info);
  // PNG sides are below 2^31 and there are at most 4 channels, so the 64-bit product stays below
  // 2^64 and cannot wrap.
  const bool too_large = static_cast<uint64_t>(width) * height * static_cast<uint64_t>(channels) > kMaxSamples;
  // Refusing before MakeHostImage leaves the caller's description as it was, with no memory to
  // give back.
  if (depth < 8 || too_large || width == 0 || height == 0 || channels == 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    if (depth < 8) {
      LOG(ERROR) << "PNG bit depth " << depth << " is below the 8 bits a buffer can hold";
    } else {
      LOG(ERROR) << "PNG of " << width << " x " << height << " x " << channels << " samples refused";
    }
    return false;
  }
  MakeHostImage(description, width, height, channels, depth, BUFFER_NUMERIC_TYPE_UNORM);
  // Set only after the allocation, so the error branch frees host memory exactly when there is
  // some.
  allocated = true;
  reading = true;
  // PNG stores 16-bit samples high byte first, while ReadLittleEndian expects the low byte first.
  // The sample 0x0102 arrives as 01 02, is swapped to 02 01 and reads back as 0x0102.
  if (depth == 16) png_set_swap(png);
  // Lets png_read_image run all passes of an interlaced file. Like the swap, it has to be
  // requested before png_read_update_info.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Asked for after the update, so that the size matches the rows libpng will deliver with the
  // transformations applied.
  const size_t row_bytes = png_get_rowbytes(png, info);
  // Zeroed pointers mean that a later failure finds either a valid row or null. All rows are held
  // at once because the passes of an interlaced image return to the same rows.
  rows = static_cast<png_bytep*>(calloc(height, sizeof(png_bytep)));
  if (rows == nullptr) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < height; ++y) {
    rows[y] = static_cast<png_bytep>(malloc(row_bytes));
    if (rows[y] == nullptr) png_error(png, "out of memory");
    // Raised only after the row's malloc succeeded, so cleanup covers just the rows that exist.
    row_count = y + 1;
  }
  png_read_image(png, rows);
  const int bytes = (depth + 7) / 8;
  bool ok = bytes == 1 || bytes == 2 || bytes == 4;
  if (ok) {
    for (png_uint_32 y = 0; y < height; ++y) {
      for (png_uint_32 x = 0; x < width; ++x) {
        for (int k = 0; k < channels; ++k) {
          // Samples are interleaved by pixel in the row: with 3 channels of 1 byte, channel 2 of
          // pixel 1 lies at offset (1 * 3 + 2) * 1 = 5. The buffer takes them apart into planes.
          const size_t offset = (static_cast<size_t>(x) * channels + k) * bytes;
          if (offset + bytes > row_bytes) continue;
          description->WriteComponent(x, y, k, static_cast<int64_t>(ReadLittleEndian(rows[y] + offset, bytes)));
        }
      }
    }
  }
  for (png_uint_32 y = 0; y < row_count; ++y) free(rows[y]);
  free(rows);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(file);
  if (!ok) {
    description->FreeHostMemory();
    LOG(ERROR) << "Unimplemented code";
  }
  return ok;
}

}  // namespace

// Checks the signature with plain file reads before any libpng state exists, so a file of another
// kind is refused with its own message and the description stays untouched.
bool LoadPngImage(const std::string& path, BufferDescription* description) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    LOG(ERROR) << "File " << path << " could not be opened for reading";
    return false;
  }
  unsigned char header[8];
  if (fread(header, 1, 8, file) != 8) {
    fclose(file);
    LOG(ERROR) << "File ended before end of header";
    return false;
  }
  if (png_sig_cmp(header, 0, 8) != 0) {
    fclose(file);
    LOG(ERROR) << "File " << path << " is not recognized as a PNG file";
    return false;
  }
  // Ownership of the open file passes to ReadPng, which closes it on each of its return paths; it
  // must not be closed again here.
  return ReadPng(file, description);
}

// Takes the tile size and plane count from the destination, then overwrites it with a new buffer
// that keeps its numeric type but has the source's bit width. A refusal comes before the overwrite
// and leaves the destination unchanged.
bool UnpackPlaneMosaic(const BufferDescription& source, BufferDescription* destination) {
  const int64_t planes = destination->planes_;
  const int64_t n = static_cast<int64_t>(std::sqrt(static_cast<double>(planes)));
  const int64_t width = destination->width_;
  const int64_t height = destination->height_;
  // The tiles must lie inside the mosaic (outside input: refused here, not stopped on).
  if (planes > 4) {
    // Rounds planes / n up, as the last tile row may be partly filled: 5 planes give n = 2 and (5
    // - 1) / 2 + 1 = 3 rows. More than 4 planes also means n is at least 2, so there is no
    // division by zero.
    const int64_t rows = (planes - 1) / n + 1;
    if (width * std::min(n, planes) > source.width_ || height * rows > source.height_) {
      LOG(ERROR) << "A mosaic of " << source.width_ << " x " << source.height_ << " holds no " << planes
                 << " tiles of " << width << " x " << height;
      return false;
    }
  } else if (width > source.width_ || height > source.height_ || planes > source.planes_ * source.components_per_plane_) {
    LOG(ERROR) << "The image of " << source.width_ << " x " << source.height_ << " does not cover " << width << " x "
               << height << " x " << planes;
    return false;
  }
  const BufferNumericType type = destination->numeric_type_;
  *destination = BufferDescription(DmaBufferLayout::Create(width, height, planes, source.bits_per_component_));
  // The type was saved above because the new description has replaced the old fields.
  destination->numeric_type_ = type;
  destination->memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  destination->AllocateHostMemory();
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      for (int64_t k = 0; k < planes; ++k) {
        // With n = 3, plane 5 comes from tile column 5 % 3 = 2 and tile row 5 / 3 = 1, so for 4 x
        // 4 tiles its origin is (8, 4). Only component 0 of the mosaic is read.
        const int64_t value = planes <= 4 ? source.ReadComponent(x, y, k)
                                          : source.ReadComponent(x + width * (k % n), y + height * (k / n), 0);
        destination->WriteComponent(x, y, k, value);
      }
    }
  }
  return true;
}

// Validates type code, geometry and file length in turn before it allocates, so these refusals
// leave the description alone. A read failure after that frees the new memory before returning.
bool LoadTmpImage(const std::string& path, BufferDescription* description) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LOG(ERROR) << "Failed to open file " << path;
    return false;
  }
  uint8_t header[kTmpHeaderBytes];
  if (!in.read(reinterpret_cast<char*>(header), sizeof(header))) {
    LOG(ERROR) << "Failed to read TMP header";
    return false;
  }
  int32_t fields[5];
  // The cast to int32_t restores the sign: the bytes FF FF FF FF become -1, which the size check
  // below refuses.
  for (int i = 0; i < 5; ++i) fields[i] = static_cast<int32_t>(ReadLittleEndian(header + 4 * i, 4));
  const int32_t width = fields[0], height = fields[1], frames = fields[2], channels = fields[3], type = fields[4];
  if (type < 0 || type > 7) {
    LOG(ERROR) << "Invalid type code " << type;
    return false;
  }
  // Both tables are indexed by the type code and must stay in step. Codes 0 and 1 are both FLOAT
  // and differ only in size, 4 or 8 bytes.
  static constexpr int kSampleBytes[8] = {4, 8, 1, 1, 2, 2, 4, 4};
  static constexpr BufferNumericType kTypes[8] = {
      BUFFER_NUMERIC_TYPE_FLOAT, BUFFER_NUMERIC_TYPE_FLOAT, BUFFER_NUMERIC_TYPE_UINT, BUFFER_NUMERIC_TYPE_SINT,
      BUFFER_NUMERIC_TYPE_UINT,  BUFFER_NUMERIC_TYPE_SINT,  BUFFER_NUMERIC_TYPE_UINT, BUFFER_NUMERIC_TYPE_SINT};
  const int bytes = kSampleBytes[type];
  // The header's geometry against the file's size, before anything is allocated.
  in.seekg(0, std::ios::end);
  // The header was read in full, so the size is at least 20 and the subtraction further down
  // cannot wrap.
  const uint64_t file_size = static_cast<uint64_t>(in.tellg());
  in.seekg(kTmpHeaderBytes);
  const bool positive = width > 0 && height > 0 && frames > 0 && channels > 0;
  // Each factor is below 2^31, so the product is formed in two steps that cannot wrap: the plane
  // count is bounded first, then the pixels of one plane, then their product.
  const uint64_t planes = positive ? static_cast<uint64_t>(frames) * static_cast<uint64_t>(channels) : 0;
  const uint64_t pixels = positive ? static_cast<uint64_t>(width) * static_cast<uint64_t>(height) : 0;
  // The && order matters: once planes is at most 2^20 and pixels at most 2^31, their product is at
  // most 2^51 and can be compared without wrapping.
  const bool fits = positive && planes <= (1u << 20) && pixels <= kMaxSamples && pixels * planes <= kMaxSamples;
  const uint64_t samples = fits ? pixels * planes : 0;
  if (!fits) {
    LOG(ERROR) << "TMP file " << path << " has an unusable size " << width << " x " << height << " x " << frames
               << " x " << channels;
    return false;
  }
  // Only too few bytes are refused; anything after the last sample is ignored.
  if (samples * bytes > file_size - kTmpHeaderBytes) {
    LOG(ERROR) << "Read from TMP file failed";
    return false;
  }
  MakeHostImage(description, width, height, static_cast<int64_t>(frames) * channels, 8 * bytes, kTypes[type]);
  std::vector<char> row(static_cast<size_t>(width) * bytes);
  // The file nests channel, then frame, then row, while the buffer keeps the channels of one frame
  // together. With 3 channels, channel 1 of frame 1 goes to plane 1 + 3 * 1 = 4.
  for (int32_t c = 0; c < channels; ++c) {
    for (int32_t f = 0; f < frames; ++f) {
      for (int32_t y = 0; y < height; ++y) {
        if (!in.read(row.data(), static_cast<std::streamsize>(row.size()))) {
          description->FreeHostMemory();
          LOG(ERROR) << "Read from TMP file failed";
          return false;
        }
        uint8_t* target = description->GetComponentAddress(0, y, c + static_cast<int64_t>(channels) * f);
        std::memcpy(target, row.data(), row.size());
      }
    }
  }
  return true;
}

// Collects and checks all numbers first, since the buffer's width is their count and is unknown
// until the end of the file. Type and bit width are copied out because the description is replaced
// later.
bool LoadTxtImage(const std::string& path, BufferDescription* description) {
  const BufferNumericType type = description->numeric_type_;
  const int64_t bits = description->bits_per_component_;
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    LOG(ERROR) << "Filename " << path << " was not opened properly";
    return false;
  }
  std::vector<uint64_t> values;
  bool ok = true;
  if (type == BUFFER_NUMERIC_TYPE_FLOAT) {
    if (bits != 16 && bits != 32) {
      fclose(file);
      LOG(ERROR) << "Unreachable code";
      return false;
    }
    double value;
    // The conversion skips leading white space, and the separator run after it is optional, so a
    // last number with no comma still counts. The loop ends at the end of the file or at the first
    // text that is no number.
    while (fscanf(file, "%lf%*[ ,\n\t]", &value) == 1) {
      const float single = static_cast<float>(value);
      uint32_t pattern;
      std::memcpy(&pattern, &single, sizeof(pattern));
      // Goes through single precision in both cases; for 16 bits the conversion works on the
      // single's bit pattern.
      values.push_back(bits == 32 ? pattern : fp::FloatToFloat16(pattern));
    }
  } else {
    if (!(bits <= 32)) {
      fclose(file);
      LOG(ERROR) << "num_bits <= 32";
      return false;
    }
    const bool is_signed = IsNumericTypeSigned(type);
    // For 8 bits the signed range is -128 to 127 and the unsigned one 0 to 255. The 32-bit cap
    // above keeps these shifts well inside int64_t.
    const int64_t low = is_signed ? -(int64_t{1} << (bits - 1)) : 0;
    const int64_t high = is_signed ? (int64_t{1} << (bits - 1)) - 1 : (int64_t{1} << bits) - 1;
    long value;
    while (ok && fscanf(file, "%ld%*[ ,\n\t]", &value) == 1) {
      if (value < low || value > high) {
        LOG(ERROR) << "Value out of range: " << value << ", filename=" << path
                   << ", type=" << (is_signed ? "signed" : "unsigned") << bits;
        ok = false;
        break;
      }
      values.push_back(static_cast<uint64_t>(value));
    }
  }
  // Tells the two ways out of the loops apart: in "1;2" reading stops at the semicolon, which is
  // still there to be fetched, while a fully read file yields EOF.
  if (ok && fgetc(file) != EOF) {
    LOG(ERROR) << "Invalid contents in text file " << path;
    ok = false;
  }
  fclose(file);
  if (!ok) return false;
  if (values.empty()) {
    LOG(ERROR) << "Invalid contents in text file " << path << ": no values";
    return false;
  }
  *description = BufferDescription(DmaBufferLayout::Create1D(static_cast<int64_t>(values.size()), bits));
  description->numeric_type_ = type;
  description->memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  description->AllocateHostMemory();
  const BufferAccessor accessor(description);
  for (size_t i = 0; i < values.size(); ++i) accessor.Write(static_cast<int64_t>(i), 0, 0, values[i]);
  return true;
}

// For a PNG the description's plane count selects the route: up to four planes take the file as it
// is, more make it a mosaic whose tile size is the description's width and height.
bool LoadImage(const std::string& path, BufferDescription* description) {
  VLOG(1) << "Loading from file " << path;
  // A path shorter than four characters gives an empty ending, which matches no format. The
  // comparison is case-sensitive, so ".PNG" is refused.
  const std::string ending = path.size() >= 4 ? path.substr(path.size() - 4) : std::string();
  if (ending == ".png") {
    if (description->planes_ <= 4) return LoadPngImage(path, description);
    // Its geometry is a placeholder that LoadPngImage replaces with the file's own.
    BufferDescription mosaic(DmaBufferLayout::Create(1, 1, 1, 16));
    mosaic.numeric_type_ = BUFFER_NUMERIC_TYPE_UNORM;
    if (!LoadPngImage(path, &mosaic)) return false;
    const bool ok = UnpackPlaneMosaic(mosaic, description);
    // The mosaic's memory is needed only for the unpacking and is freed whether or not that
    // succeeded.
    mosaic.FreeHostMemory();
    return ok;
  }
  if (ending == ".tmp") return LoadTmpImage(path, description);
  if (ending == ".txt") return LoadTxtImage(path, description);
  std::cerr << "Unknown file type (not .txt or .tmp)" << path << "\n";
  return false;
}

// Checks the type before it touches the disk, so an unsupported buffer creates neither folder nor
// file. The buffer is written as one frame with all its components as channels, so loading it back
// gives the same plane order.
bool SaveTmpImage(const std::string& path, const BufferDescription& desc) {
  CHECK(desc.memory_space_ == BUFFER_MEMORY_SPACE_HOST);
  const int64_t bytes = BytesPerComponent(desc);
  const int64_t channels = desc.planes_ * desc.components_per_plane_;
  int32_t type;
  if (desc.numeric_type_ == BUFFER_NUMERIC_TYPE_FLOAT) {
    // Only 32-bit floats are saved; this refuses 64-bit ones too, although the loader reads them.
    if (bytes != 4) {
      LOG(ERROR) << "Tmp doesn't support fp16 when saving " << path;
      return false;
    }
    type = 0;
  } else {
    const bool is_signed = IsNumericTypeSigned(desc.numeric_type_);
    // The codes mirror the loader's tables. A 10-bit UNORM buffer takes 2 bytes and gets code 4,
    // so it comes back as 16-bit UINT.
    switch (bytes) {
      case 1: type = is_signed ? 3 : 2; break;
      case 2: type = is_signed ? 5 : 4; break;
      case 4: type = is_signed ? 7 : 6; break;
      default:
        LOG(ERROR) << "Unsupport bytes per component " << bytes;
        return false;
    }
  }
  const size_t slash = path.rfind('/');
  CreateDirectoryRecursive(slash == std::string::npos ? "." : path.substr(0, slash));
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    LOG(ERROR) << "Failed to open " << path << " for writing." << " err=" << strerror(errno);
    return false;
  }
  uint8_t header[kTmpHeaderBytes];
  const int32_t fields[5] = {static_cast<int32_t>(desc.width_), static_cast<int32_t>(desc.height_), 1,
                             static_cast<int32_t>(channels), type};
  for (int i = 0; i < 5; ++i) WriteLittleEndian(header + 4 * i, static_cast<uint32_t>(fields[i]), 4);
  bool ok = fwrite(header, 1, sizeof(header), file) == sizeof(header);
  const BufferAccessor accessor(&desc);
  std::vector<uint8_t> row(static_cast<size_t>(desc.width_ * bytes));
  // Once a write fails, `ok` ends both outer loops, and the file is still closed below.
  for (int64_t c = 0; ok && c < channels; ++c) {
    for (int64_t y = 0; ok && y < desc.height_; ++y) {
      for (int64_t x = 0; x < desc.width_; ++x) WriteLittleEndian(&row[x * bytes], accessor.Read(x, y, c), bytes);
      ok = fwrite(row.data(), 1, row.size(), file) == row.size();
    }
  }
  // Buffered data may reach the disk only at fclose, so its result counts as part of the write.
  if (fclose(file) != 0) ok = false;
  if (!ok) LOG(ERROR) << "Write to TMP file failed.";
  return ok;
}

// Writes plane after plane, row by row, with nothing to mark where a row or plane ends; a reader
// has to know the geometry.
bool SaveTxtImage(const std::string& path, const BufferDescription& desc) {
  CHECK(desc.memory_space_ == BUFFER_MEMORY_SPACE_HOST);
  std::ofstream f(path);
  if (!f.is_open()) {
    LOG(ERROR) << "f.is_open()";
    return false;
  }
  const int64_t bytes = BytesPerComponent(desc);
  const BufferNumericType type = desc.numeric_type_;
  if (IsNumericTypeSigned(type) && bytes != 1 && bytes != 2 && bytes != 4) {
    LOG(ERROR) << "Unsupported bytes_per_component in buffer: " << bytes;
    return false;
  }
  if (type == BUFFER_NUMERIC_TYPE_FLOAT && desc.bits_per_component_ != 16 && desc.bits_per_component_ != 32) {
    LOG(ERROR) << "Unreachable code";
    return false;
  }
  if (type != BUFFER_NUMERIC_TYPE_UINT && type != BUFFER_NUMERIC_TYPE_UNORM && !IsNumericTypeSigned(type) &&
      type != BUFFER_NUMERIC_TYPE_FLOAT) {
    LOG(ERROR) << "Unsupported numeric_type in buffer: " << static_cast<int>(type);
    return false;
  }
  for (int64_t c = 0; c < desc.planes_; ++c) {
    for (int64_t y = 0; y < desc.height_; ++y) {
      for (int64_t x = 0; x < desc.width_; ++x) {
        const uint64_t raw = static_cast<uint64_t>(desc.ReadComponent(x, y, c));
        if (type == BUFFER_NUMERIC_TYPE_FLOAT) {
          f << fp::FloatFromBits(raw, static_cast<int>(desc.bits_per_component_));
        } else if (IsNumericTypeSigned(type)) {
          // Moves the sample's top bit to bit 63 and shifts back arithmetically to extend the
          // sign: for 1 byte the shift is 56, and 0xFF comes out as -1.
          const int shift = 64 - 8 * static_cast<int>(bytes);
          f << (static_cast<int64_t>(raw << shift) >> shift);
        } else {
          f << raw;
        }
        f << ", ";
      }
    }
  }
  f.flush();
  return true;
}
