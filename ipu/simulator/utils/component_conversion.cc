/*
 * Converts raw component bits between numeric types and widths, and copies whole images through
 * that conversion. The conversion first refuses unknown or disallowed type pairs, then takes one
 * branch per kind of source, with the helpers handling masks, sign extension and float bit
 * patterns. The image copy either moves the bytes in one go or reads, converts and writes each
 * component through a pair of accessors. No state is kept between calls.
 */
#include "ipu/simulator/utils/component_conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/fp.h"
#include "base/logging.h"

namespace {

using Type = BufferNumericType;

bool IsInteger(Type t) { return t == BUFFER_NUMERIC_TYPE_UINT || t == BUFFER_NUMERIC_TYPE_SINT; }

// memcpy reinterprets the bits without breaking the aliasing rules, as a pointer cast would.
float SingleOf(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

uint32_t BitsOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// Shifting a 64-bit value by 64 is undefined in C++, so full-width values take their own path here
// and in the next helpers.
uint64_t Mask(uint64_t raw, int64_t bits) { return bits >= 64 ? raw : raw & ((uint64_t{1} << bits) - 1); }

// Flipping the sign bit and then subtracting it spreads it upward: 0xFE at 8 bits becomes 0x7E,
// and 0x7E - 0x80 is -2. The width must be at least 1.
int64_t SignExtend(uint64_t raw, int64_t bits) {
  if (bits >= 64) return static_cast<int64_t>(raw);
  const uint64_t masked = Mask(raw, bits);
  const uint64_t sign = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((masked ^ sign) - sign);
}

uint64_t MaxOf(int64_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// Returns false so that a caller can log and fail in a single return statement.
bool Unreachable() {
  LOG(ERROR) << "Unreachable code";
  return false;
}

// A single to a signed 64-bit integer, truncated toward zero; NaN gives 0, out-of-range values
// saturate.
int64_t TruncateSingle(float value) {
  // NaN has to go first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  // The literal rounds to 2^63 as a single, the first value that no longer fits. Every smaller
  // single that passes both tests can be cast.
  if (value >= 9223372036854775807.0f) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

bool ConvertComponentValue(const BufferDescription& source, const BufferDescription& destination, uint64_t raw,
                           uint64_t* converted) {
  const Type from = source.numeric_type_;
  const Type to = destination.numeric_type_;
  const int64_t s = source.bits_per_component_;
  const int64_t d = destination.bits_per_component_;
  // Tested ahead of the table so that an unknown source gets its own message rather than the one
  // about an invalid pair.
  if (from == BUFFER_NUMERIC_TYPE_VOID) {
    LOG(ERROR) << "Buffer numeric type should be known here";
    return false;
  }
  // Integers go to integers or FLOAT, UNORM and SNORM to their own kind or FLOAT, and FLOAT to
  // everything but VOID.
  const bool allowed = (IsInteger(from) && (IsInteger(to) || to == BUFFER_NUMERIC_TYPE_FLOAT)) ||
                       (from == BUFFER_NUMERIC_TYPE_UNORM && (to == BUFFER_NUMERIC_TYPE_UNORM || to == BUFFER_NUMERIC_TYPE_FLOAT)) ||
                       (from == BUFFER_NUMERIC_TYPE_SNORM && (to == BUFFER_NUMERIC_TYPE_SNORM || to == BUFFER_NUMERIC_TYPE_FLOAT)) ||
                       (from == BUFFER_NUMERIC_TYPE_FLOAT && to != BUFFER_NUMERIC_TYPE_VOID);
  if (!allowed) {
    LOG(ERROR) << "Invalid conversion from " << static_cast<int>(from) << " to " << static_cast<int>(to);
    return false;
  }
  // The bits pass through with no sign extension: a 16-bit SINT 0xFFFF headed for 32 bits stays
  // 65535.
  if (IsInteger(from) && IsInteger(to)) {
    *converted = raw;
    return true;
  }
  if (IsInteger(from)) {  // to FLOAT
    const int64_t v = from == BUFFER_NUMERIC_TYPE_UINT ? static_cast<int64_t>(Mask(raw, s)) : SignExtend(raw, s);
    // For a single, the unsigned value is converted directly, because a 64-bit UINT with its top
    // bit set would turn negative in v.
    if (d == 32) {
      *converted = BitsOf(from == BUFFER_NUMERIC_TYPE_UINT ? static_cast<float>(Mask(raw, s)) : static_cast<float>(v));
    } else if (d == 16) {
      *converted = fp::IntToFloat16(v);
    } else {
      return Unreachable();
    }
    return true;
  }
  // This is a shift, not a rescale: 0x80 from 8 to 10 bits gives 0x200, and 0xFFFF from 16 to 8
  // gives 0xFF. An SNORM sign bit stays on top, so 0x81 becomes 0x8100 at 16 bits.
  if ((from == BUFFER_NUMERIC_TYPE_UNORM && to == BUFFER_NUMERIC_TYPE_UNORM) ||
      (from == BUFFER_NUMERIC_TYPE_SNORM && to == BUFFER_NUMERIC_TYPE_SNORM)) {
    *converted = s <= d ? raw << (d - s) : raw >> (s - d);
    return true;
  }
  if (from == BUFFER_NUMERIC_TYPE_UNORM) {  // to FLOAT
    // The largest code stands for 1.0. The half path counts in 1/1024ths, rounded down: 128 of 255
    // gives 514, packed as 0x3804.
    const uint64_t max = MaxOf(s);
    if (d == 32) {
      *converted = BitsOf(static_cast<float>(raw) / static_cast<float>(max));
    } else if (d == 16) {
      *converted = fp::PackFloat16(0, 0, static_cast<int64_t>(raw * 1024 / max));
    } else {
      return Unreachable();
    }
    return true;
  }
  if (from == BUFFER_NUMERIC_TYPE_SNORM) {  // to FLOAT
    const int64_t v = SignExtend(raw, s);
    // One bit holds the sign, so 8 bits scale by 127 and 0x81, which is -127, gives -1.0.
    const uint64_t max = MaxOf(s - 1);
    if (d == 32) {
      *converted = BitsOf(static_cast<float>(v) / static_cast<float>(max));
    } else if (d == 16) {
      // The half is built from the magnitude, and the sign bit 0x8000 is added afterwards: -127
      // gives 1024/1024, then 0xBC00.
      const uint64_t magnitude = static_cast<uint64_t>(v < 0 ? -v : v);
      *converted = fp::PackFloat16(0, 0, static_cast<int64_t>(magnitude * 1024 / max)) | (v < 0 ? 0x8000 : 0);
    } else {
      return Unreachable();
    }
    return true;
  }
  // From FLOAT.
  if (s != 16 && s != 32) return Unreachable();
  if (to == BUFFER_NUMERIC_TYPE_UNORM) {
    if (s == 32) {
      float f = SingleOf(static_cast<uint32_t>(raw));
      // Clamping keeps the scaled value within the destination's range, and NaN becomes 0. With
      // 0.5 and 8 bits, 127.5 plus 0.5 gives 128.
      f = std::isnan(f) ? 0.0f : f < 0.0f ? 0.0f : f > 1.0f ? 1.0f : f;
      const float scaled = f * static_cast<float>(MaxOf(d));
      *converted = static_cast<uint64_t>(static_cast<double>(scaled) + 0.5);
    } else {
      *converted = fp::Float16ToUnorm(static_cast<uint16_t>(raw), static_cast<int>(d));
    }
    return true;
  }
  if (to == BUFFER_NUMERIC_TYPE_SNORM) {
    // A negative result is stored sign-extended over all 64 bits, so -127 does not come out as
    // 0x81.
    int64_t value;
    if (s == 32) {
      float f = SingleOf(static_cast<uint32_t>(raw));
      // NaN maps to -1.0 here, not to 0 as for UNORM. The product is then truncated, so 0.5 at 8
      // bits gives 63.
      f = std::isnan(f) ? -1.0f : f < -1.0f ? -1.0f : f > 1.0f ? 1.0f : f;
      value = static_cast<int64_t>(f * static_cast<float>(MaxOf(d - 1)));
    } else {
      // The sign is removed first because the magnitude is converted as an unsigned value of d - 1
      // bits. This path rounds: -0.5 at 8 bits gives -64.
      value = fp::Float16ToUnorm(static_cast<uint16_t>(raw & 0x7FFF), static_cast<int>(d - 1));
      if ((raw & 0x8000) != 0) value = -value;
    }
    *converted = static_cast<uint64_t>(value);
    return true;
  }
  if (to == BUFFER_NUMERIC_TYPE_FLOAT) {
    // A half is widened to a single first, so both source widths share the code below.
    const uint32_t single =
        s == 16 ? BitsOf(fp::Float16ToFloat(static_cast<uint16_t>(raw))) : static_cast<uint32_t>(raw);
    if (d == 32) {
      *converted = single;
    } else if (d == 16) {
      *converted = fp::FloatToFloat16(single);
    } else {
      return Unreachable();
    }
    return true;
  }
  // To UINT or SINT.
  int64_t value;
  // The destination width plays no part in integer results; the whole 64-bit value is returned.
  if (s == 32) {
    value = TruncateSingle(SingleOf(static_cast<uint32_t>(raw)));
  } else {
    const bool negative = (raw & 0x8000) != 0;
    const int exponent = static_cast<int>((raw >> 10) & 0x1F);
    const int64_t significand = 1024 + static_cast<int64_t>(raw & 0x3FF);
    // Zero and the subnormals all lie below 1, so they truncate to 0.
    if (exponent == 0) {
      value = 0;
    } else if (exponent == 31) {
      // Exponent 31 covers infinity and NaN alike, so a half NaN saturates by its sign, while a
      // single NaN gives 0.
      value = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    } else {
      // The significand is scaled by 1024 and the exponent bias is 15, hence 25. For 0xC300 it is
      // 1792 >> 9 = 3; negating after the shift gives -3, where shifting a negative number would
      // round down to -4.
      value = exponent >= 25 ? significand << (exponent - 25) : significand >> (25 - exponent);
      if (negative) value = -value;
    }
  }
  *converted = static_cast<uint64_t>(value);
  return true;
}

uint64_t BufferAccessor::Read(int64_t x, int64_t y, int64_t component) const {
  return static_cast<uint64_t>(description_->ReadComponentBits(
      x, y, component, [](uint8_t* address, int32_t count, uint8_t* buffer) { std::memcpy(buffer, address, count); }));
}

void BufferAccessor::Write(int64_t x, int64_t y, int64_t component, uint64_t value) const {
  // Both callbacks take the memory address first and the buffer last, so only the direction of the
  // memcpy tells the read from the write.
  description_->WriteComponentBits(
      x, y, component, static_cast<int64_t>(value),
      [](uint8_t* address, int32_t count, uint8_t* buffer) { std::memcpy(buffer, address, count); },
      [](uint8_t* address, int32_t count, uint8_t* buffer) { std::memcpy(address, buffer, count); });
}

bool ReformatImage(const BufferDescription& source, const BufferDescription& destination) {
  VLOG(1) << "Reformatting " << source << " to " << destination;
  if (source.IsSameFormat(destination)) {
    // The byte count comes from the source alone, which is enough because this path requires equal
    // formats.
    std::memcpy(destination.GetBaseAddressAsPointer(), source.GetBaseAddressAsPointer(),
                static_cast<size_t>(source.ComputeSize()));
    return true;
  }
  const BufferAccessor from(&source);
  const BufferAccessor to(&destination);
  // With equal width and type, raw values are copied unconverted even if layout or encoding
  // differ.
  const bool convert =
      source.bits_per_component_ != destination.bits_per_component_ || source.numeric_type_ != destination.numeric_type_;
  const int64_t height = std::min(source.height_, destination.height_);
  const int64_t width = std::min(source.width_, destination.width_);
  // The component index runs across planes, so 2 planes of 2 components count as 4.
  const int64_t components = std::min(source.planes_ * source.components_per_plane_,
                                      destination.planes_ * destination.components_per_plane_);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      for (int64_t k = 0; k < components; ++k) {
        uint64_t value = from.Read(x, y, k);
        // Refusal depends on types and widths, not on the value, so a refused pair fails at the
        // first component. An empty common range never gets here and returns true.
        if (convert && !ConvertComponentValue(source, destination, value, &value)) return false;
        to.Write(x, y, k, value);
      }
    }
  }
  return true;
}
