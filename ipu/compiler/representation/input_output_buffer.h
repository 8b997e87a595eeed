// A program's record of one buffer its code reads or writes: what kind of buffer it is, how its
// coordinates relate to the stage's execution coordinates, which offsets around the executing pixel
// are touched, how it lies in a line buffer and where it lives.
//
// Execution coordinate x maps to buffer coordinate floor((x * scale_x_ + offset) / divisor_x_);
// y likewise. Quotients named floor round towards minus infinity, ceil towards plus infinity.
#ifndef IPU_COMPILER_REPRESENTATION_INPUT_OUTPUT_BUFFER_H_
#define IPU_COMPILER_REPRESENTATION_INPUT_OUTPUT_BUFFER_H_

#include <cstdint>
#include <string>
#include <utility>

#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/line_buffer_mapping.h"
#include "ipu/compiler/representation/partition_parameters.h"
#include "ipu/hal/common.h"

class Instruction;
class Operand;

enum InputOutputBufferType : int32_t {
  IO_INPUT = 0,            // "IN": streamed input
  IO_OUTPUT = 1,           // "OUT": streamed output
  IO_LUT = 2,              // "LUT": lookup table, may be partitioned
  IO_CONSTANTS = 3,        // "CONST": constants, the parameter buffer among them
  IO_ACCUMULATOR = 4,      // "ACCUM": read-modify-write image buffer
  IO_LOCAL = 5,            // "LOCAL": local memory of the stencil processor
  IO_BLOCK_CONSTANTS = 6,  // "BLOCK_CONST": block constants
  IO_GROUP_LOCAL = 7,      // "GROUP_LOCAL": memory shared by a lane group
  IO_UNSET = 8,            // a record not given a type yet
};

constexpr int kNumInputOutputBufferTypes = 8;

namespace representation {
// The name suffix of the local copy that holds a block-constant buffer's shifted values.
constexpr char kShiftedBlockConstantsSuffix[] = ".shifted";
}  // namespace representation

// The printed name of a buffer type ("IN" ... "GROUP_LOCAL"); null for any other value.
const char* InputOutputBufferTypeName(int32_t type);

// Input of a load from a buffer that holds the buffer's index.
constexpr int LB_INPUT_BUFFERID = 0;

namespace representation {
// Fractional buffer coordinates are fixed-point numbers with this denominator.
constexpr int64_t kFractionalCoordinateDenominator = 4096;
}  // namespace representation

// A scale as a value bounded at run time. A constant scale has min_ == max_; a late-bound one is
// read from a buffer, with the bounds that clamping instructions put on it (0 while unknown).
struct ScaleFactor {
  // A constant scale; the factor must not be late bound and the scale not 0.
  void Set(int32_t scale);
  // Marks the factor as read from `buffer_name`; a second call must name the same buffer.
  void SetLateBound(const std::string& buffer_name);
  // Follows the instructions that produce a run-time scale, starting at `instruction`: min and max
  // with a constant input 1 bound the scale from above and below, and an ldc of a buffer of the
  // program ends the chain and makes the factor late bound.
  void FromProducer(const Instruction* instruction);
  // The upper bound; it must be known and not below the lower one.
  int32_t GetMax() const;

  bool is_late_bound_ = false;
  int32_t min_ = 1;
  int32_t max_ = 1;
  Operand* buffer_operand_ = nullptr;
  std::string buffer_name_;
};

// The region read or written by the accesses to a buffer, and how many accesses there were.
struct BufferAccessRegion {
  int64_t x_low = 0;
  int64_t x_high = -1;
  int64_t y_low = 0;
  int64_t y_high = -1;
  int32_t count = 0;

  bool operator==(const BufferAccessRegion& o) const {
    return x_low == o.x_low && x_high == o.x_high && y_low == o.y_low && y_high == o.y_high && count == o.count;
  }
};

// A rectangle given as origin and size.
struct BufferRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool operator==(const BufferRect& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
};

// Where a region must start: left = x_offset (mod x_factor), top = y_offset (mod y_factor).
struct StartAddressAlignment {
  int32_t x_factor = 1;
  int32_t y_factor = 1;
  int32_t x_offset = 0;
  int32_t y_offset = 0;

  bool operator==(const StartAddressAlignment& o) const {
    return x_factor == o.x_factor && y_factor == o.y_factor && x_offset == o.x_offset && y_offset == o.y_offset;
  }
};

// The address of one element in local memory and the execution pixel that owns it.
struct LocalAddress {
  int64_t address = 0;
  int64_t execution_x = 0;
  int64_t execution_y = 0;
};

// One program buffer as the host API describes it when it rebuilds a program from a saved graph:
// the 32-bit values its messages carry. The read offsets are the record's offset ranges; a record
// that is only read leaves the write offsets empty.
struct HostApiBufferDescription {
  std::string name;
  int32_t type = IO_UNSET;
  InstructionModifiers modifiers;
  int32_t scale_x = 1;
  int32_t scale_y = 1;
  int32_t divisor_x = 1;
  int32_t divisor_y = 1;
  base::Range offset_x = base::Range(0, 0);
  base::Range offset_y = base::Range(0, 0);
  base::Range write_offset_x;
  base::Range write_offset_y;
  base::Range z = base::Range(0, 0);
};

class InputOutputBuffer {
 public:
  // The record the description names, its values widened and taken over as they stand; every other
  // member keeps its default (no buffer id, element width 16, no line-buffer mapping, constant scale
  // factors of 1). Init does not run: offsets are not rounded to whole divisors and a z range that
  // starts above plane 0 keeps its start, so that a rebuilt record agrees with the saved one.
  explicit InputOutputBuffer(const HostApiBufferDescription& description);
  // An untyped record; it is not initialised.
  InputOutputBuffer() = default;
  // Each offset is both the minimum and the maximum; the element width is the modifiers' width;
  // no base address and no entry count.
  InputOutputBuffer(const std::string& name, int32_t type, const InstructionModifiers& modifiers, int64_t buffer_id,
                    int64_t scale_x, int64_t scale_y, int64_t divisor_x, int64_t divisor_y, int64_t offset_x,
                    int64_t offset_y, int64_t min_z, int64_t max_z);
  // The full record; the offset ranges must not be inverted and the z range not shorter than empty.
  InputOutputBuffer(const std::string& name, int32_t type, const InstructionModifiers& modifiers, int64_t buffer_id,
                    int64_t scale_x, int64_t scale_y, int64_t divisor_x, int64_t divisor_y, int64_t min_offset_x,
                    int64_t max_offset_x, int64_t min_offset_y, int64_t max_offset_y, int64_t min_z, int64_t max_z,
                    int32_t write_offset_x_low, int32_t write_offset_x_high, int32_t write_offset_y_low,
                    int32_t write_offset_y_high, int64_t base_address, int64_t count, int32_t element_width);

  // Normalises the offsets to whole divisors (and min_z_ to at most 0), derives the preload flag from
  // the type, names the line-buffer mapping after the buffer, sets the constant scale factors and
  // clears the partitioning.
  void Init();

  // Folds a repeated declaration of the same buffer into this record: inputs, outputs and
  // accumulators become an accumulator, local and group-local become group-local, scales and
  // divisors must agree, ranges and the entry count widen.
  void Merge(int32_t type, int64_t scale_x, int64_t scale_y, int64_t divisor_x, int64_t divisor_y,
             int64_t min_offset_x, int64_t max_offset_x, int64_t min_offset_y, int64_t max_offset_y, int64_t min_z,
             int64_t max_z, int64_t count);

  // Partitions a lookup table.
  void SetLutPartition(int32_t partitions, int32_t granularity);
  // Widens the write-offset ranges by the given ranges rounded outwards to whole divisors.
  void ExtendWriteOffsets(int32_t x_low, int32_t x_high, int32_t y_low, int32_t y_high);

  bool HasLineBufferAddress() const { return line_buffer_mapping_.address.pool_id != -1; }
  LinebufferAccess& GetLineBufferAddress() { return line_buffer_mapping_.address; }
  const LinebufferAccess& GetLineBufferAddress() const { return line_buffer_mapping_.address; }
  // In x or in y, both the scale and the divisor differ from 1.
  bool IsFractional() const;
  bool IsOutputType() const { return type_ == IO_OUTPUT || type_ == IO_ACCUMULATOR; }
  bool HasSameSizingFactors(const InputOutputBuffer& other) const;
  bool HasSameFootprint(const InputOutputBuffer& other) const;
  bool HasSameConfigurations(const InputOutputBuffer& other) const;

  std::pair<int32_t, int32_t> MapExecutionToBufferCoord(int64_t x, int64_t y) const;
  std::pair<int64_t, int64_t> MapBufferToExecutionCoord(int64_t bx, int64_t by) const;
  // Streamed buffers map the region through their offsets; tables and constants give the single
  // element at 0, 0; local buffers have no region.
  base::ImageRegion MapExecutionToBufferRegion(const base::ImageRegion& region) const;
  base::ImageRegion MapExecutionSizeToBufferRegion(int64_t width, int64_t height) const;
  base::ImageRegion MapExecutionToBufferRegionByWriteOffsets(const base::ImageRegion& region) const;
  base::ImageRegion MapBufferToExecutionRegion(const base::ImageRegion& region) const;
  base::ImageRegion MapBufferToExecutionRegionByWriteOffsets(const base::ImageRegion& region) const;
  BufferRect MapExecutionToBufferSize(const BufferRect& rect) const;
  // Output types only.
  BufferRect MapBufferToExecutionSize(const BufferRect& rect) const;
  BufferRect RoundBufferSizeToExecution(const BufferRect& rect) const;
  // Fractional buffers only.
  BufferRect MaxBufferSizeForExecution(const BufferRect& rect) const;

  // The planes the record covers after element-width scaling: with plane scale a (the element
  // width) and plane divisor b (the element width the record was built with), first =
  // floor(min_z_ * a / b) and last = floor((a * (max_z_ + 1) - 1) / b).
  base::Range GetPlaneRange() const;
  // last - first + 1 of GetPlaneRange; a negative count is a fatal check ("length >= 0").
  int32_t GetNumPlanes() const;

  // The position of (x, y, z) in the record's offset box, x fastest.
  int64_t LinearIndex(int64_t x, int64_t y, int64_t z) const;
  // Each execution pixel owns a scale_x_ by scale_y_ tile stored row by row; the tiles of one plane
  // are contiguous.
  LocalAddress GetLocalAddress(int64_t x, int64_t y, int64_t z) const;

  // The body of a ".buffer" line.
  std::string ToString() const;
  // ToString with the line-buffer address, write offsets, access regions and the preload choice.
  std::string DebugString() const;

  std::string name_;
  int32_t type_ = IO_UNSET;
  InstructionModifiers modifiers_;
  int64_t buffer_id_ = -1;
  LineBufferMapping line_buffer_mapping_;
  int64_t base_address_ = -1;
  int64_t count_ = -1;
  int64_t scale_x_ = 1;
  int64_t scale_y_ = 1;
  int64_t divisor_x_ = 1;
  int64_t divisor_y_ = 1;
  int64_t min_offset_x_ = 0;
  int64_t max_offset_x_ = 0;
  int64_t min_offset_y_ = 0;
  int64_t max_offset_y_ = 0;
  int64_t min_z_ = 0;
  int64_t max_z_ = 0;
  int32_t element_width_ = 16;
  // The element width the record was built with (the plane divisor of GetPlaneRange).
  int32_t initial_element_width_ = 16;
  base::Range write_offset_x_;
  base::Range write_offset_y_;
  // Set and read by the passes that configure the buffer; compared by HasSameConfigurations.
  bool configured_ = false;
  ScaleFactor scale_factor_x_;
  ScaleFactor scale_factor_y_;
  BufferAccessRegion in_access_;
  BufferAccessRegion out_access_;
  // The base iteration of the first sheet access that reads (writes) the buffer; 0 until set.
  int32_t input_access_iteration_ = 0;
  int32_t output_access_iteration_ = 0;
  bool preload_ = false;
  // Indexed at run time: some access reads or writes a plane or table entry that is not constant.
  // Its sheets are never assembled from a grid.
  bool dynamic_indexing_ = false;
  // Some access of the program commits the buffer.
  bool commit_ = false;
  // Whole-number scales whose group of scale_x_ x scale_y_ sheets is too large to load at once: each
  // sheet load moves one sheet of the group (one sample of each cell), its plane operand naming the
  // plane and the sample as plane x scale_x_ x scale_y_ + sample, sample = phase x + scale_x_ x
  // phase y. Set by the I/O translation, read by the lowering of sheet accesses.
  bool single_sample_sheets_ = false;
  // The buffer's extent is known only at run time: it is never updated implicitly, and its
  // pointer updates are gated by its output-right and output-bottom symbols.
  // Open: read only; no step sets it and the text form does not carry it.
  bool late_bound_extent_ = false;
  PartitionParameters partition_parameters_;
  // Core-memory entries the core-memory mapping gave the buffer: 0 when it did not fit, -1 before
  // the mapping ran.
  int64_t core_memory_size_ = -1;
  // Kept in memory: local-memory register mapping leaves the buffer alone, and input alignment for
  // the sheet repository does not round its offsets.
  // Open: nothing sets this flag yet.
  bool excluded_ = false;
};

// left = x_offset (mod x_factor) and top = y_offset (mod y_factor), remainders towards minus
// infinity.
bool IsRegionStartAligned(const StartAddressAlignment& alignment, const base::ImageRegion& region);
// Moves left and top down to the nearest aligned values; right and bottom stay. The factors must be
// positive.
base::ImageRegion AlignRegionStart(const StartAddressAlignment& alignment, const base::ImageRegion& region);
// Grows right and bottom so that width and height become multiples of the factors, which must be
// positive.
base::ImageRegion RoundUpRegionSize(const StartAddressAlignment& alignment, const base::ImageRegion& region);

#endif  // IPU_COMPILER_REPRESENTATION_INPUT_OUTPUT_BUFFER_H_
