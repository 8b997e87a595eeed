/*
 * Converts regions from abstract image coordinates into the buffer coordinates that one slice
 * stores, and prints the types involved. A region is split into an x and a y range, and each range
 * is walked run by run: the start is remapped through the padding mode, the run is cut at slice
 * boundaries, and runs of the wanted slice become buffer positions that are joined into one range.
 * The addressing methods are const and work from the struct's fields alone, so those must be
 * filled in before the first call.
 */
#include "ipu/hal/ipu_types.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/logging.h"

namespace {

// Arithmetic shifts on 32-bit coordinates; the left shift is done on the unsigned pattern so that
// negative coordinates shift as two's-complement values.
int32_t ShiftLeft(int64_t value, int32_t bits) {
  // Cutting to 32 bits before the shift makes a field number one past the largest int32_t wrap
  // instead of overflowing.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) << bits);
}

int32_t ShiftRight(int32_t value, int32_t bits) { return value >> bits; }

// Built from a 64-bit one so that wide masks work too: 4 bits give 0xF, 0 bits give 0 and 32 bits
// give -1, all bits set.
int32_t LowMask(int32_t bits) { return static_cast<int32_t>((int64_t{1} << bits) - 1); }

// Keeps the low 32 bits. Sums such as 2 * hi - coordinate are done in 64 bits and narrowed at the
// end, so the intermediate value does not overflow.
int32_t Narrow(int64_t value) { return static_cast<int32_t>(value); }

}  // namespace

int32_t OffsetValidId(int32_t id, int32_t offset) { return id == -1 ? -1 : id + offset; }

std::ostream& operator<<(std::ostream& os, PaddingMode mode) {
  switch (mode) {
    case PADDING_NO_PAD:
      return os << "no_pad";
    case PADDING_CONSTANT:
      return os << "constant";
    case PADDING_PERIODIC:
      return os << "periodic";
    case PADDING_SYMMETRIC:
      return os << "symmetric";
    case PADDING_MIRROR_IMAGE:
      return os << "mirror_image";
    case PADDING_MIRROR_INTERIOR:
      return os << "mirror_interior";
    case PADDING_REPEAT_IMAGE:
      return os << "repeat_image";
  }
  // Reached for a value without an enumerator. No return follows, so the function relies on the
  // fatal log not coming back.
  LOG(FATAL) << "Unreachable code ";
}

std::ostream& operator<<(std::ostream& os, const PaddingParameter& padding) {
  const base::ImageRegion& r = padding.padding_region;
  return os << padding.method << "(" << padding.value_or_period << ") padding_region "
            << "(" << r.left << "," << r.right << ":" << r.top << "," << r.bottom << ")";
}

std::ostream& operator<<(std::ostream& os, const CoordinateRun& run) {
  return os << "{" << run.coordinate << (run.reversed ? " down" : " up") << " run " << run.run
            << " x" << run.repeat << "}";
}

// Periodic padding is solved in one step with a remainder; the mirror and repeat modes loop,
// reflecting or shifting the coordinate until it is inside. Each reflection flips the direction,
// so the returned flag tells which way the following positions are read.
CoordinateRun AbstractAddressing::MapPaddedCoordinate(AddressingAxis axis, int32_t c,
                                                      bool reversed, int32_t n) const {
  // Nothing is remapped in these modes, so the run keeps its full length even past the end of the
  // range.
  if (padding_mode == PADDING_NO_PAD || padding_mode == PADDING_CONSTANT) {
    return {c, reversed, n, 1};
  }
  const bool is_x = axis == AddressingAxis::kX;
  const int32_t a_abstract_min = is_x ? x_abstract_min : y_abstract_min;
  const int32_t a_abstract_max = is_x ? x_abstract_max : y_abstract_max;
  const int64_t lo = a_abstract_min;
  const int64_t hi = a_abstract_max;
  const int64_t p = value_or_period;
  // The mirror and repeat modes remap until the coordinate lands inside the range; each step
  // brings it closer only while the range holds a position (two for the interior mirror).
  switch (padding_mode) {
    case PADDING_PERIODIC:
      // Only coordinates outside the range are divided by the period, so inside it a period of 0
      // is accepted.
      if (c < lo || c > hi) CHECK_GT(value_or_period, 0);
      break;
    case PADDING_MIRROR_IMAGE:
    case PADDING_REPEAT_IMAGE:
      if (c < lo || c > hi) CHECK_GE(a_abstract_max, a_abstract_min);
      break;
    case PADDING_MIRROR_INTERIOR:
      if (c < lo || c > hi) CHECK_GT(a_abstract_max, a_abstract_min);
      break;
    default:
      break;
  }
  int64_t coordinate = c;
  // Each continue starts again at the lower test, since a reflection at one end can land beyond
  // the other: in [0, 99], -250 becomes 249, then -50, then 49.
  while (true) {
    if (coordinate < lo) {
      switch (padding_mode) {
        case PADDING_PERIODIC: {
          // Distance below lo modulo the period. With lo 0 and p 4, -8 gives r 0 and two whole
          // periods from 0, while -6 gives r 2 and starts at 2 with 2 positions left in its
          // period.
          const int64_t r = (lo - coordinate) % p;
          if (r == 0) return {Narrow(lo), reversed, Narrow(p), Narrow((lo - coordinate) / p)};
          return {Narrow(lo + p - r), reversed, Narrow(r), 1};
        }
        case PADDING_MIRROR_IMAGE:
          // The edge position is repeated: with lo 0, -1 maps to 0 and -2 to 1.
          coordinate = 2 * lo - coordinate - 1;
          reversed = !reversed;
          continue;
        case PADDING_MIRROR_INTERIOR:
          // The edge position is not repeated: with lo 0, -1 maps to 1.
          coordinate = 2 * lo - coordinate;
          reversed = !reversed;
          continue;
        case PADDING_REPEAT_IMAGE:
          coordinate = coordinate + (hi - lo + 1);
          continue;
        default:
          LOG(FATAL) << "Unimplemented code ";
      }
    }
    if (coordinate > hi) {
      switch (padding_mode) {
        case PADDING_PERIODIC: {
          // Counted from the first position above hi. With hi 99 and p 4, 100 gives r 0 and starts
          // at 96, the last period of the image; 101 gives r 1 and starts at 97 with 3 positions
          // left.
          const int64_t r = (coordinate - hi - 1) % p;
          if (r == 0 && n / p > 0) return {Narrow(hi + 1 - p), reversed, Narrow(p), Narrow(n / p)};
          if (r == 0 && n < p) return {Narrow(hi + 1 - p), reversed, n, 1};
          return {Narrow(hi + 1 - p + r), reversed, Narrow(p - r), 1};
        }
        case PADDING_MIRROR_IMAGE:
          coordinate = 2 * hi - coordinate + 1;
          reversed = !reversed;
          continue;
        case PADDING_MIRROR_INTERIOR:
          coordinate = 2 * hi - coordinate;
          reversed = !reversed;
          continue;
        case PADDING_REPEAT_IMAGE:
          coordinate = coordinate - (hi - lo + 1);
          continue;
        default:
          LOG(FATAL) << "Unimplemented code ";
      }
    }
    // The run ends at the bound it moves towards: in [0, 99], 98 going up leaves 2 positions and
    // 10 going down leaves 11.
    const int64_t available = (reversed ? coordinate - lo : hi - coordinate) + 1;
    return {Narrow(coordinate), reversed, Narrow(std::min<int64_t>(n, available)), 1};
  }
}

// Shortens n to the distance to the next slice boundary in the direction of travel. A start in the
// padding before the range asks for the run at the range's end and adds the distance to it: with a
// one-bit field at bit 4 and lo 0x10, going up from 0x0C gives 4 + 16 = 20.
int32_t AbstractAddressing::LimitRunToSlice(AddressingAxis axis, int32_t c, bool reversed,
                                            int32_t n) const {
  const bool is_x = axis == AddressingAxis::kX;
  const int32_t lo = is_x ? x_abstract_min : y_abstract_min;
  const int32_t hi = is_x ? x_abstract_max : y_abstract_max;
  const int32_t width = is_x ? slice_id_width : 0;
  const int32_t lsb = is_x ? slice_id_lsb : 0;
  constexpr int32_t kUnlimited = std::numeric_limits<int32_t>::max();
  if (!reversed) {
    if (c < lo) {
      const int32_t inside = LimitRunToSlice(axis, lo, reversed, n);
      if (inside == kUnlimited) return n;
      return Narrow(std::min<int64_t>(n, int64_t{lo} - c + inside));
    }
    if (width == 0) return n;
    // Start of the next slice field value.
    const int64_t next = ShiftLeft(int64_t{ShiftRight(c, lsb)} + 1, lsb);
    // No further slice starts inside the range, and GetSliceId clamps what lies beyond hi to the
    // same slice, so the run may go on into the padding.
    if (next > hi) return n;
    return Narrow(std::min<int64_t>(n, next - c));
  }
  if (c > hi) {
    const int32_t inside = LimitRunToSlice(axis, hi, reversed, n);
    if (inside == kUnlimited) return n;
    return Narrow(std::min<int64_t>(n, int64_t{c} - hi + inside));
  }
  // First coordinate with the current field value. With lsb 4, 0x21 gives 0x20, which leaves 2
  // positions going down.
  const int32_t start = ShiftLeft(ShiftRight(c, lsb), lsb);
  if (width == 0 || start < lo) return n;
  return Narrow(std::min<int64_t>(n, int64_t{c} - start + 1));
}

CoordinateRun AbstractAddressing::MapCoordinateRun(AddressingAxis axis, int32_t c,
                                                   int32_t n) const {
  CoordinateRun mapped = MapPaddedCoordinate(axis, c, /*reversed=*/false, n);
  const int32_t limited = LimitRunToSlice(axis, mapped.coordinate, mapped.reversed, mapped.run);
  // A shortened run stops inside a period, so repeating it would name the wrong positions; the
  // range conversion asks again for the rest.
  if (limited != mapped.run) mapped.repeat = 1;
  mapped.run = limited;
  return mapped;
}

// Clamping gives padding the slice of the nearest image edge. With a one-bit field at bit 4, 0x35
// >> 4 is 3, which masks to slice 1.
int32_t AbstractAddressing::GetSliceId(int32_t x) const {
  CHECK_GE(x_abstract_max, x_abstract_min);
  const int32_t clamped = std::min(std::max(x, x_abstract_min), x_abstract_max);
  return ShiftRight(clamped, slice_id_lsb) & LowMask(slice_id_width);
}

// Bits below the slice field stay and bits above it move down by its width: with width 1 and lsb
// 4, 0x35 keeps 5 and its upper part 1 becomes 0x10, giving 0x15. With width 0 the coordinate is
// unchanged. The recursive calls pass an end of the range, so they go one level deep.
int32_t AbstractAddressing::ToBufferCoordinate(AddressingAxis axis, int32_t c) const {
  const bool is_x = axis == AddressingAxis::kX;
  const int32_t a_abstract_min = is_x ? x_abstract_min : y_abstract_min;
  const int32_t a_abstract_max = is_x ? x_abstract_max : y_abstract_max;
  CHECK_GE(a_abstract_max, a_abstract_min);
  const int32_t width = is_x ? slice_id_width : 0;
  const int32_t lsb = is_x ? slice_id_lsb : 0;
  if (c < a_abstract_min) {
    return Narrow(int64_t{c} - a_abstract_min + ToBufferCoordinate(axis, a_abstract_min));
  }
  if (c > a_abstract_max) {
    return Narrow(int64_t{c} - a_abstract_max + ToBufferCoordinate(axis, a_abstract_max));
  }
  // The slice field removed.
  return (c & LowMask(lsb)) | ShiftLeft(ShiftRight(c, width + lsb), lsb);
}

// The slice is compared before the range, so padding beside an edge of this slice keeps its
// offset, while padding beside another slice is first moved to that edge. With a one-bit field at
// bit 4, 0x15 is in slice 1, so slice 0 continues at 0x20, which is buffer position 16.
int32_t AbstractAddressing::ToSliceBufferCoordinate(AddressingAxis axis, int32_t c,
                                                    int32_t slice) const {
  const bool is_x = axis == AddressingAxis::kX;
  const int32_t a_abstract_min = is_x ? x_abstract_min : y_abstract_min;
  const int32_t a_abstract_max = is_x ? x_abstract_max : y_abstract_max;
  CHECK_GE(a_abstract_max, a_abstract_min);
  if (!is_x) return ToBufferCoordinate(axis, c);
  const int32_t slice_of_c = GetSliceId(c);
  if (slice_of_c == slice) return ToBufferCoordinate(axis, c);
  if (c < a_abstract_min) return ToSliceBufferCoordinate(axis, a_abstract_min, slice);
  if (c > a_abstract_max) return ToSliceBufferCoordinate(axis, a_abstract_max, slice);
  // The first buffer position at or after c that belongs to the slice.
  return ShiftLeft(int64_t{ShiftRight(c, slice_id_width + slice_id_lsb)} +
                       (slice_of_c > slice ? 1 : 0),
                   slice_id_lsb);
}

base::Range AbstractAddressing::ConvertAbstractRangeToBufferRange(AddressingAxis axis,
                                                                  int32_t first, int32_t last,
                                                                  int32_t slice) const {
  const int32_t buffer_coordinate_min = first;
  const int32_t buffer_coordinate_max = last;
  CHECK_GE(buffer_coordinate_max, buffer_coordinate_min);
  base::Range result;
  // One run at a time: each run is read from one place of the image (and one slice); what it does
  // not cover continues after it.
  int64_t start = first;
  while (true) {
    const CoordinateRun run =
        MapCoordinateRun(axis, Narrow(start), Narrow(int64_t{last} - start + 1));
    if (axis == AddressingAxis::kY || GetSliceId(run.coordinate) == slice) {
      // A downward run occupies the same positions as an upward one, so it is converted from its
      // lowest coordinate.
      const int32_t lowest = run.reversed ? run.coordinate - run.run + 1 : run.coordinate;
      const int32_t b = ToSliceBufferCoordinate(axis, lowest, slice);
      result.Union(base::Range(b, Narrow(int64_t{b} + run.run - 1)));
    }
    const int64_t covered = int64_t{run.run} * run.repeat;
    // last - start is one less than the number of positions left, so the walk ends once the run
    // covers them all.
    if (covered > last - start) break;
    start += covered;
  }
  return result;
}

base::ImageRegion ConvertAbstractRegionToBufferRegion(const AbstractAddressing& addressing,
                                                      const base::ImageRegion& region,
                                                      int32_t slice) {
  // Tested first because the range conversion has a fatal check that its first coordinate is not
  // above its last.
  if (region.right < region.left || region.bottom < region.top) return region;
  const base::Range x = addressing.ConvertAbstractRangeToBufferRange(
      AddressingAxis::kX, Narrow(region.left), Narrow(region.right), slice);
  const base::Range y = addressing.ConvertAbstractRangeToBufferRange(
      AddressingAxis::kY, Narrow(region.top), Narrow(region.bottom), slice);
  return base::ImageRegion(x.first, x.last, y.first, y.last);
}

int32_t GetMemoryEntrySizeBytes(int32_t memory_kind) {
  // Kind 0 is the instruction memory; kinds 1 to 10 hold 16-bit entries (10: line-buffer pool).
  static const std::array<int32_t, 11> kEntrySizes = {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  // Guards the table index below.
  CHECK((memory_kind >= 0) && (memory_kind <= 10));
  return kEntrySizes[memory_kind];
}
