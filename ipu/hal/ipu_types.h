// IPU types shared by the hardware abstraction, the host API and the compiler: valid-id offsets,
// padding modes, the abstract addressing of a line-buffer mapping and the conversion of abstract
// regions into the buffer coordinates that one slice of a line buffer holds.
#ifndef IPU_HAL_IPU_TYPES_H_
#define IPU_HAL_IPU_TYPES_H_

#include <cstdint>
#include <ostream>

#include "ipu/hal/common.h"

// -1 when id is -1 (no id), else id + offset.
int32_t OffsetValidId(int32_t id, int32_t offset);

// How coordinates outside an image are read. Prints as the compiler's dumps name it ("no_pad",
// "constant", ...); a value outside the table is a fatal error.
enum PaddingMode : int32_t {
  PADDING_NO_PAD = 0,
  PADDING_CONSTANT = 1,
  PADDING_PERIODIC = 2,
  PADDING_SYMMETRIC = 3,
  PADDING_MIRROR_IMAGE = 4,
  PADDING_MIRROR_INTERIOR = 5,
  PADDING_REPEAT_IMAGE = 6,
};

std::ostream& operator<<(std::ostream& os, PaddingMode mode);

// The padding of a buffer: the mode, its constant value or period, and the padded region.
struct PaddingParameter {
  PaddingMode method = PADDING_NO_PAD;
  int32_t value_or_period = 0;
  base::ImageRegion padding_region;  // empty by default

  // Methods from PADDING_PERIODIC on add padding pixels around the image; above
  // PADDING_SYMMETRIC their amount is given by symbols.
  bool has_padding_pixels() const { return method >= PADDING_PERIODIC; }
};

// Writes the mode text, "(" value_or_period ") padding_region " and
// "(" left "," right ":" top "," bottom ")".
std::ostream& operator<<(std::ostream& os, const PaddingParameter& padding);

enum class AddressingAxis { kX, kY };

// Where a run of consecutive abstract coordinates is read from (see
// AbstractAddressing::MapPaddedCoordinate).
struct CoordinateRun {
  int32_t coordinate = 0;  // in-image coordinate the run starts at
  bool reversed = false;   // the run continues downwards from `coordinate`
  int32_t run = 0;         // positions readable in one run
  int32_t repeat = 1;      // times the run repeats

  bool operator==(const CoordinateRun& o) const {
    return coordinate == o.coordinate && reversed == o.reversed && run == o.run &&
           repeat == o.repeat;
  }
};

std::ostream& operator<<(std::ostream& os, const CoordinateRun& run);

// The part of a line-buffer mapping that the region conversions read. Bits
// [slice_id_lsb, slice_id_lsb + slice_id_width) of an abstract x coordinate hold the slice id (a
// width of 0 means one slice). Coordinates inside [x_abstract_min, x_abstract_max] and
// [y_abstract_min, y_abstract_max] lie inside the image; those outside are padding.
struct AbstractAddressing {
  int32_t slice_id_width = 0;
  int32_t slice_id_lsb = 0;
  PaddingMode padding_mode = PADDING_NO_PAD;
  int32_t value_or_period = 0;
  int32_t x_abstract_min = 0;
  int32_t x_abstract_max = 0;
  int32_t y_abstract_min = 0;
  int32_t y_abstract_max = 0;

  // The in-image coordinate that coordinate c of the axis is read from, for a run of at most n
  // positions going up (or down when `reversed`).
  CoordinateRun MapPaddedCoordinate(AddressingAxis axis, int32_t c, bool reversed,
                                    int32_t n) const;
  // n shortened so that a run from c never crosses a slice boundary inside the range.
  int32_t LimitRunToSlice(AddressingAxis axis, int32_t c, bool reversed, int32_t n) const;
  // MapPaddedCoordinate of a forward run, limited to one slice.
  CoordinateRun MapCoordinateRun(AddressingAxis axis, int32_t c, int32_t n) const;
  // The slice id of x clamped into the image's x range.
  int32_t GetSliceId(int32_t x) const;
  // The coordinate with the slice field removed; outside the range, offset from the converted end.
  int32_t ToBufferCoordinate(AddressingAxis axis, int32_t c) const;
  // ToBufferCoordinate for coordinates of the slice; for x of another slice, the first buffer
  // position at or after c that belongs to the slice.
  int32_t ToSliceBufferCoordinate(AddressingAxis axis, int32_t c, int32_t slice) const;
  // The buffer coordinates that the slice holds for the abstract range [first, last]; empty when
  // none of it lies in the slice.
  base::Range ConvertAbstractRangeToBufferRange(AddressingAxis axis, int32_t first, int32_t last,
                                                int32_t slice) const;
};

// The region, given in abstract coordinates, converted into the buffer coordinates that the slice
// holds. An empty region comes back unchanged; an x range with nothing in the slice comes back as
// (0, -1).
base::ImageRegion ConvertAbstractRegionToBufferRegion(const AbstractAddressing& addressing,
                                                      const base::ImageRegion& region,
                                                      int32_t slice);

// Bytes of one entry of a stencil-processor or line-buffer-pool memory kind: 1 for the instruction
// memory (kind 0), 2 for kinds 1 to 10 (10 is the line-buffer-pool memory).
int32_t GetMemoryEntrySizeBytes(int32_t memory_kind);

#endif  // IPU_HAL_IPU_TYPES_H_
