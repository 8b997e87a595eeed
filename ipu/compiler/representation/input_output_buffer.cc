/*
 * Converts between a stage's execution coordinates and the coordinates, sizes, planes and
 * addresses of one buffer, and keeps the record those conversions read. Two constructors and Merge
 * end in Init, which rounds the read offsets to whole divisors; the constructor from a host API
 * description skips it. Regions have inclusive ends, and division rounds by floor or ceiling, so
 * negative coordinates follow the same rule as positive ones. Write offsets form a second pair of
 * ranges with mappings of their own. Once a scale factor of the record is late bound, Init and
 * Merge must not run again, because Set rejects it.
 */
#include "ipu/compiler/representation/input_output_buffer.h"

#include <algorithm>
#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"

namespace {

// C++ division truncates towards zero, so an inexact quotient of operands with different signs is
// one too high: -3 / 2 gives -1 and is corrected to -2. b must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Here the truncated quotient is too low when the signs agree: 3 / 2 gives 1 and becomes 2, while
// -3 / 2 is already the ceiling, -1.
int64_t CeilDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) == (b < 0))) ? q + 1 : q;
}

// The remainder of value / modulo with the quotient rounded towards minus infinity; it lies in
// [0, modulo) for a positive modulo. A modulo that is not positive has no such remainder.
int64_t FloorRemainder(int64_t value, int64_t modulo) {
  // For a modulo of 0 or less the remainder is set to 0, which is not below the modulo, so the
  // check that follows stops the program.
  const int64_t remainder = modulo > 0 ? value - FloorDiv(value, modulo) * modulo : 0;
  CHECK_LT(remainder, modulo);
  return remainder;
}

// The range, or 0 .. scale - 1 when it is empty.
std::pair<int64_t, int64_t> RangeOrScale(const base::Range& range, int64_t scale) {
  // With no write offsets recorded, a pixel counts as writing its whole tile: scale 2 gives 0..1.
  if (range.last < range.first) return {0, scale - 1};
  return {range.first, range.last};
}

void PrintRange(std::ostream& os, int64_t low, int64_t high) { os << "[" << low << ".." << high << "]"; }

// Leaves its second bracket open; DebugString closes it after each call.
void PrintAccess(std::ostream& os, const BufferAccessRegion& access) {
  os << "(" << access.x_low << "," << access.x_high << ":" << access.y_low << "," << access.y_high << ")"
     << "(" << access.count;
}

}  // namespace

const char* InputOutputBufferTypeName(int32_t type) {
  // Indexed by the enum's values, so the order must match InputOutputBufferType. IO_UNSET equals
  // the number of names and therefore gives null.
  static const char* const kNames[kNumInputOutputBufferTypes] = {
      "IN", "OUT", "LUT", "CONST", "ACCUM", "LOCAL", "BLOCK_CONST", "GROUP_LOCAL",
  };
  if (type < 0 || type >= kNumInputOutputBufferTypes) return nullptr;
  return kNames[type];
}

// ---------------------------------------------------------------------------------------------
// ScaleFactor

void ScaleFactor::Set(int32_t scale) {
  // Init calls Set on both factors, so running Init or Merge on a record with a late-bound factor
  // is fatal.
  CHECK(!is_late_bound_);
  CHECK_NE(scale, 0);
  min_ = scale;
  max_ = scale;
}

void ScaleFactor::SetLateBound(const std::string& buffer_name) {
  // The bounds stay as they are; only the name is compared and stored.
  if (is_late_bound_) CHECK_EQ(buffer_name_, buffer_name);
  is_late_bound_ = true;
  buffer_name_ = buffer_name;
}

// Walks backwards from the instruction through input 0 of each clamp until it meets the ldc. For a
// value loaded by ldc, raised by max with 1 and then limited by min with 4, the walk sets max_ to
// 4, then min_ to 1, then records the buffer. An operand without a producer, or another opcode on
// the way, is fatal.
void ScaleFactor::FromProducer(const Instruction* instruction) {
  // A first walk starts from unknown bounds (0); a later walk must agree with what is known.
  if (!is_late_bound_) {
    min_ = 0;
    max_ = 0;
  }
  const Instruction* producer = instruction;
  while (true) {
    CHECK(producer != nullptr);
    switch (producer->Opcode()) {
      case OPCODE_min: {
        CHECK(producer->Input(1)->IsConstant());
        const int32_t new_max = static_cast<int32_t>(producer->ReadConstantInput(1));
        // A second min in the chain must carry the same constant; two different limits are not
        // combined. A bound of 0 counts as unknown and is not compared.
        if (max_ != 0) CHECK_EQ(max_, new_max);
        max_ = new_max;
        producer = producer->Input(0)->producer();
        continue;
      }
      case OPCODE_max: {
        CHECK(producer->Input(1)->IsConstant());
        const int32_t new_min = static_cast<int32_t>(producer->ReadConstantInput(1));
        if (min_ != 0) CHECK_EQ(min_, new_min);
        min_ = new_min;
        producer = producer->Input(0)->producer();
        continue;
      }
      case OPCODE_ldc: {
        CHECK(producer->program() != nullptr);
        const InputOutputBuffer& buffer = producer->program()->GetIOBuffer(producer->ReadConstantInput(0));
        // A factor that is already late bound must lead back to the same buffer name and the same
        // index operand.
        if (is_late_bound_) {
          CHECK_EQ(buffer_name_, buffer.name_) << "Conflicting buffer names";
          CHECK_EQ(buffer_operand_, producer->Input(LB_INPUT_BUFFERID));
        }
        buffer_name_ = buffer.name_;
        buffer_operand_ = producer->Input(LB_INPUT_BUFFERID);
        is_late_bound_ = true;
        return;
      }
      default:
        CHECK(false) << "Invalid opcode in scale factor " << producer->ToString();
    }
  }
}

int32_t ScaleFactor::GetMax() const {
  // Fails when FromProducer met no min, because max_ is then still 0.
  CHECK_GT(max_, 0);
  CHECK_LE(min_, max_);
  return max_;
}

// ---------------------------------------------------------------------------------------------
// Construction and merging

InputOutputBuffer::InputOutputBuffer(const std::string& name, int32_t type, const InstructionModifiers& modifiers,
                                     int64_t buffer_id, int64_t scale_x, int64_t scale_y, int64_t divisor_x,
                                     int64_t divisor_y, int64_t offset_x, int64_t offset_y, int64_t min_z,
                                     int64_t max_z)
    : name_(name),
      type_(type),
      modifiers_(modifiers),
      buffer_id_(buffer_id),
      scale_x_(scale_x),
      scale_y_(scale_y),
      divisor_x_(divisor_x),
      divisor_y_(divisor_y),
      min_offset_x_(offset_x),
      max_offset_x_(offset_x),
      min_offset_y_(offset_y),
      max_offset_y_(offset_y),
      min_z_(min_z),
      max_z_(max_z),
      element_width_(modifiers.width()),
      initial_element_width_(modifiers.width()) {
  Init();
}

InputOutputBuffer::InputOutputBuffer(const std::string& name, int32_t type, const InstructionModifiers& modifiers,
                                     int64_t buffer_id, int64_t scale_x, int64_t scale_y, int64_t divisor_x,
                                     int64_t divisor_y, int64_t min_offset_x, int64_t max_offset_x,
                                     int64_t min_offset_y, int64_t max_offset_y, int64_t min_z, int64_t max_z,
                                     int32_t write_offset_x_low, int32_t write_offset_x_high,
                                     int32_t write_offset_y_low, int32_t write_offset_y_high, int64_t base_address,
                                     int64_t count, int32_t element_width)
    : name_(name),
      type_(type),
      modifiers_(modifiers),
      buffer_id_(buffer_id),
      base_address_(base_address),
      count_(count),
      scale_x_(scale_x),
      scale_y_(scale_y),
      divisor_x_(divisor_x),
      divisor_y_(divisor_y),
      min_offset_x_(min_offset_x),
      max_offset_x_(max_offset_x),
      min_offset_y_(min_offset_y),
      max_offset_y_(max_offset_y),
      min_z_(min_z),
      max_z_(max_z),
      element_width_(element_width),
      initial_element_width_(element_width),
      write_offset_x_(write_offset_x_low, write_offset_x_high),
      write_offset_y_(write_offset_y_low, write_offset_y_high) {
  // These checks look at the arguments as passed, before any rounding. An empty z range such as
  // 0..-1 is accepted.
  CHECK_LE(min_offset_x, max_offset_x);
  CHECK_LE(min_offset_y, max_offset_y);
  CHECK_GE(max_z - min_z + 1, 0);
  Init();
}

InputOutputBuffer::InputOutputBuffer(const HostApiBufferDescription& description)
    : name_(description.name),
      type_(description.type),
      modifiers_(description.modifiers),
      scale_x_(description.scale_x),
      scale_y_(description.scale_y),
      divisor_x_(description.divisor_x),
      divisor_y_(description.divisor_y),
      min_offset_x_(description.offset_x.first),
      max_offset_x_(description.offset_x.last),
      min_offset_y_(description.offset_y.first),
      max_offset_y_(description.offset_y.last),
      min_z_(description.z.first),
      max_z_(description.z.last),
      write_offset_x_(description.write_offset_x),
      write_offset_y_(description.write_offset_y) {}

void InputOutputBuffer::Init() {
  CHECK(!name_.empty());
  // Offsets are kept in whole divisors; a divisor of 0 would leave nothing to divide by.
  CHECK_NE(divisor_x_, 0);
  CHECK_NE(divisor_y_, 0);
  // Rounding goes outwards, so the range never loses an offset: with divisor 2, -1..1 becomes
  // -2..2. Offsets that are already whole divisors do not change, which lets Merge run Init again.
  min_offset_x_ = divisor_x_ * FloorDiv(min_offset_x_, divisor_x_);
  max_offset_x_ = divisor_x_ * CeilDiv(max_offset_x_, divisor_x_);
  min_offset_y_ = divisor_y_ * FloorDiv(min_offset_y_, divisor_y_);
  max_offset_y_ = divisor_y_ * CeilDiv(max_offset_y_, divisor_y_);
  // A range that starts above plane 0 is extended down to it, so 2..5 becomes 0..5; a negative
  // start stays.
  min_z_ = std::min<int64_t>(min_z_, 0);
  // Tables, constants and local memory are preloaded and image buffers are streamed. A record
  // whose type is still IO_UNSET ends in the fatal default.
  switch (type_) {
    case IO_LUT:
    case IO_CONSTANTS:
    case IO_LOCAL:
    case IO_BLOCK_CONSTANTS:
    case IO_GROUP_LOCAL:
      preload_ = true;
      break;
    case IO_INPUT:
    case IO_OUTPUT:
    case IO_ACCUMULATOR:
      preload_ = false;
      break;
    default:
      LOG(FATAL) << "Unreachable code ";
  }
  line_buffer_mapping_.line_buffer_name = name_;
  scale_factor_x_.Set(static_cast<int32_t>(scale_x_));
  scale_factor_y_.Set(static_cast<int32_t>(scale_y_));
  // Partitioning is cleared on each run, so SetLutPartition has to come after Init and after the
  // last Merge.
  partition_parameters_ = PartitionParameters();
}

void InputOutputBuffer::Merge(int32_t type, int64_t scale_x, int64_t scale_y, int64_t divisor_x, int64_t divisor_y,
                              int64_t min_offset_x, int64_t max_offset_x, int64_t min_offset_y,
                              int64_t max_offset_y, int64_t min_z, int64_t max_z, int64_t count) {
  // An input declared again as an output becomes an accumulator. Changes between the streamed,
  // local and table groups are fatal, and so is a change from one table type to another.
  if (type != type_) {
    const auto is_streamed = [](int32_t t) { return t == IO_INPUT || t == IO_OUTPUT || t == IO_ACCUMULATOR; };
    const auto is_local = [](int32_t t) { return t == IO_LOCAL || t == IO_GROUP_LOCAL; };
    if (is_streamed(type) && is_streamed(type_)) {
      type_ = IO_ACCUMULATOR;
    } else if (is_local(type) && is_local(type_)) {
      type_ = IO_GROUP_LOCAL;
    } else {
      CHECK(false) << "Invalid type change from " << type_ << " to " << type << ", " << ToString();
    }
  }
  CHECK_EQ(scale_x, scale_x_);
  CHECK_EQ(scale_y, scale_y_);
  CHECK_EQ(divisor_x, divisor_x_);
  CHECK_EQ(divisor_y, divisor_y_);
  min_offset_x_ = std::min(min_offset_x_, min_offset_x);
  max_offset_x_ = std::max(max_offset_x_, max_offset_x);
  min_offset_y_ = std::min(min_offset_y_, min_offset_y);
  max_offset_y_ = std::max(max_offset_y_, max_offset_y);
  min_z_ = std::min(min_z_, min_z);
  max_z_ = std::max(max_z_, max_z);
  // An unset count is -1, so a known count wins.
  count_ = std::max(count_, count);
  // Needed because the incoming offsets may not be whole divisors and type_ may have changed. The
  // write offsets, base address and element width are left alone.
  Init();
}

void InputOutputBuffer::SetLutPartition(int32_t partitions, int32_t granularity) {
  CHECK(type_ == IO_LUT);
  partition_parameters_ = PartitionParameters(partitions, granularity);
}

void InputOutputBuffer::ExtendWriteOffsets(int32_t x_low, int32_t x_high, int32_t y_low, int32_t y_high) {
  // Uses the same outward rounding as Init does for read offsets: with divisor 2, a write at
  // offset 1 is recorded as 0..2.
  const base::Range x(static_cast<int32_t>(divisor_x_ * FloorDiv(x_low, divisor_x_)),
                      static_cast<int32_t>(divisor_x_ * CeilDiv(x_high, divisor_x_)));
  const base::Range y(static_cast<int32_t>(divisor_y_ * FloorDiv(y_low, divisor_y_)),
                      static_cast<int32_t>(divisor_y_ * CeilDiv(y_high, divisor_y_)));
  write_offset_x_.Union(x);
  write_offset_y_.Union(y);
}

// ---------------------------------------------------------------------------------------------
// Queries

bool InputOutputBuffer::IsFractional() const {
  // Both conditions must hold on the same axis: scale 2 in x together with divisor 2 in y is not
  // fractional.
  return (scale_x_ != 1 && divisor_x_ != 1) || (scale_y_ != 1 && divisor_y_ != 1);
}

bool InputOutputBuffer::HasSameSizingFactors(const InputOutputBuffer& other) const {
  return scale_x_ == other.scale_x_ && scale_y_ == other.scale_y_ && divisor_x_ == other.divisor_x_ &&
         divisor_y_ == other.divisor_y_;
}

bool InputOutputBuffer::HasSameFootprint(const InputOutputBuffer& other) const {
  return HasSameSizingFactors(other) && min_offset_x_ == other.min_offset_x_ &&
         max_offset_x_ == other.max_offset_x_ && min_offset_y_ == other.min_offset_y_ &&
         max_offset_y_ == other.max_offset_y_ && min_z_ == other.min_z_ && max_z_ == other.max_z_;
}

bool InputOutputBuffer::HasSameConfigurations(const InputOutputBuffer& other) const {
  // Name, buffer id, base address, count and partitioning are not compared, so two different
  // buffers can have the same configuration.
  return HasSameFootprint(other) && modifiers_.bits() == other.modifiers_.bits() && type_ == other.type_ &&
         element_width_ == other.element_width_ && write_offset_x_ == other.write_offset_x_ &&
         write_offset_y_ == other.write_offset_y_ && configured_ == other.configured_ &&
         in_access_ == other.in_access_ && out_access_ == other.out_access_ && preload_ == other.preload_;
}

// ---------------------------------------------------------------------------------------------
// Coordinate mapping

std::pair<int32_t, int32_t> InputOutputBuffer::MapExecutionToBufferCoord(int64_t x, int64_t y) const {
  // Takes the low end of the offset range, so this is the first element the pixel touches. With
  // scale 1, divisor 2 and offset 0, x = 3 gives 1 and x = -1 gives -1.
  return {static_cast<int32_t>(FloorDiv(min_offset_x_ + x * scale_x_, divisor_x_)),
          static_cast<int32_t>(FloorDiv(min_offset_y_ + y * scale_y_, divisor_y_))};
}

std::pair<int64_t, int64_t> InputOutputBuffer::MapBufferToExecutionCoord(int64_t bx, int64_t by) const {
  // Inverts MapExecutionToBufferCoord up to rounding: with divisor 2, x = 3 maps to 1, and 1 maps
  // back to 2.
  return {FloorDiv(bx * divisor_x_ - min_offset_x_, scale_x_), FloorDiv(by * divisor_y_ - min_offset_y_, scale_y_)};
}

base::ImageRegion InputOutputBuffer::MapExecutionToBufferRegion(const base::ImageRegion& region) const {
  base::ImageRegion result(0, -1, 0, -1);
  switch (type_) {
    case IO_INPUT:
    case IO_OUTPUT:
    case IO_ACCUMULATOR:
      // The low ends use the smallest offset and the high ends the largest. Both are floored
      // because right and bottom are inclusive. With scale and divisor 1 and offsets -1..1,
      // execution 0..9 needs buffer 0 - 1 to 9 + 1, that is -1..10.
      result.left = FloorDiv(min_offset_x_ + region.left * scale_x_, divisor_x_);
      result.right = FloorDiv(max_offset_x_ + region.right * scale_x_, divisor_x_);
      result.top = FloorDiv(min_offset_y_ + region.top * scale_y_, divisor_y_);
      result.bottom = FloorDiv(max_offset_y_ + region.bottom * scale_y_, divisor_y_);
      break;
    case IO_LUT:
    case IO_CONSTANTS:
    case IO_BLOCK_CONSTANTS:
      // Tables and constants do not move with the executing pixel, so an offset other than 0 would
      // make the single-element answer wrong.
      CHECK_EQ(min_offset_x_, 0);
      CHECK_EQ(max_offset_x_, 0);
      CHECK_EQ(min_offset_y_, 0);
      CHECK_EQ(max_offset_y_, 0);
      result = base::ImageRegion(0, 0, 0, 0);
      break;
    default:
      // Reached by both local types and by a record without a type.
      LOG(FATAL) << "Unreachable code ";
  }
  return result;
}

base::ImageRegion InputOutputBuffer::MapExecutionSizeToBufferRegion(int64_t width, int64_t height) const {
  return MapExecutionToBufferRegion(base::ImageRegion(0, width - 1, 0, height - 1));
}

base::ImageRegion InputOutputBuffer::MapExecutionToBufferRegionByWriteOffsets(const base::ImageRegion& region) const {
  const auto x = RangeOrScale(write_offset_x_, scale_x_);
  const auto y = RangeOrScale(write_offset_y_, scale_y_);
  // With scale 2, divisor 1 and no recorded write offsets, execution 0..9 gives 0..19. Unlike the
  // mapping by read offsets, this one does not look at the buffer type.
  return base::ImageRegion(FloorDiv(x.first + region.left * scale_x_, divisor_x_),
                           FloorDiv(x.second + region.right * scale_x_, divisor_x_),
                           FloorDiv(y.first + region.top * scale_y_, divisor_y_),
                           FloorDiv(y.second + region.bottom * scale_y_, divisor_y_));
}

namespace {

// Undoes the execution-to-buffer mapping for inclusive regions. divisor * (right + 1) - 1 is the
// last undivided coordinate that still falls into element right; taking off the high offset and
// dividing by the scale gives the last pixel. With scale and divisor 1 and offsets -1..1, buffer
// -1..10 returns to 0..9. Low ends round down and high ends up, so a partly covered pixel is
// included: scale 2 with offsets 0..1 maps 0..18 to 0..9.
base::ImageRegion BufferToExecutionRegion(const base::ImageRegion& region, int64_t scale_x, int64_t divisor_x,
                                          int64_t x_low, int64_t x_high, int64_t scale_y, int64_t divisor_y,
                                          int64_t y_low, int64_t y_high) {
  return base::ImageRegion(FloorDiv(region.left * divisor_x - x_low, scale_x),
                           CeilDiv(divisor_x * (region.right + 1) - x_high - 1, scale_x),
                           FloorDiv(region.top * divisor_y - y_low, scale_y),
                           CeilDiv(divisor_y * (region.bottom + 1) - y_high - 1, scale_y));
}

}  // namespace

base::ImageRegion InputOutputBuffer::MapBufferToExecutionRegion(const base::ImageRegion& region) const {
  return BufferToExecutionRegion(region, scale_x_, divisor_x_, min_offset_x_, max_offset_x_, scale_y_, divisor_y_,
                                 min_offset_y_, max_offset_y_);
}

base::ImageRegion InputOutputBuffer::MapBufferToExecutionRegionByWriteOffsets(const base::ImageRegion& region) const {
  const auto x = RangeOrScale(write_offset_x_, scale_x_);
  const auto y = RangeOrScale(write_offset_y_, scale_y_);
  return BufferToExecutionRegion(region, scale_x_, divisor_x_, x.first, x.second, scale_y_, divisor_y_, y.first,
                                 y.second);
}

BufferRect InputOutputBuffer::MapExecutionToBufferSize(const BufferRect& rect) const {
  BufferRect result = rect;
  // Offsets play no part and the origin is copied unscaled. A width of 5 with scale 1 and divisor
  // 2 needs 3 elements.
  result.width = static_cast<int32_t>(CeilDiv(rect.width * scale_x_, divisor_x_));
  result.height = static_cast<int32_t>(CeilDiv(rect.height * scale_y_, divisor_y_));
  return result;
}

BufferRect InputOutputBuffer::MapBufferToExecutionSize(const BufferRect& rect) const {
  CHECK(IsOutputType());
  BufferRect result = rect;
  result.width = static_cast<int32_t>(CeilDiv(rect.width * divisor_x_, scale_x_));
  result.height = static_cast<int32_t>(CeilDiv(rect.height * divisor_y_, scale_y_));
  return result;
}

BufferRect InputOutputBuffer::RoundBufferSizeToExecution(const BufferRect& rect) const {
  BufferRect result = rect;
  // Divides before multiplying, so the result is a whole number of divisors. Width 5 with scale 2
  // and divisor 3 gives 3 * 3 = 9, where MapBufferToExecutionSize gives 8.
  result.width = static_cast<int32_t>(divisor_x_ * CeilDiv(rect.width, scale_x_));
  result.height = static_cast<int32_t>(divisor_y_ * CeilDiv(rect.height, scale_y_));
  return result;
}

BufferRect InputOutputBuffer::MaxBufferSizeForExecution(const BufferRect& rect) const {
  CHECK(IsFractional());
  BufferRect result = rect;
  // Sizes for the largest scale the factor can take at run time, so its upper bound must be known
  // on both axes. With a maximum of 3, divisor 2, offsets 0 and width 10 this is 15 - 0 + 2 = 17.
  // The 64-bit factor keeps the product from overflowing 32 bits.
  result.width = static_cast<int32_t>(CeilDiv(max_offset_x_ + rect.width * int64_t{scale_factor_x_.GetMax()}, divisor_x_) -
                                      FloorDiv(min_offset_x_, divisor_x_) + 2);
  result.height = static_cast<int32_t>(CeilDiv(max_offset_y_ + rect.height * int64_t{scale_factor_y_.GetMax()}, divisor_y_) -
                                       FloorDiv(min_offset_y_, divisor_y_) + 2);
  return result;
}

base::Range InputOutputBuffer::GetPlaneRange() const {
  const int64_t scale = element_width_;
  const int64_t divisor = initial_element_width_;
  CHECK_GT(divisor, 0);
  // Truncation would be wrong for an empty range: with max_z_ = -1 the last plane is floor(-1 /
  // divisor) = -1, which leaves no plane, while truncating would give plane 0.
  const auto floor_div = [](int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); };
  // A record built with width 16 and planes 0..2 covers 0..5 once the element width is 32, as
  // floor(95 / 16) = 5, and 0..1 at width 8, as floor(23 / 16) = 1.
  return base::Range(static_cast<int32_t>(floor_div(min_z_ * scale, divisor)),
                     static_cast<int32_t>(floor_div(scale * (max_z_ + 1) - 1, divisor)));
}

int32_t InputOutputBuffer::GetNumPlanes() const { return GetPlaneRange().GetLength(); }

int64_t InputOutputBuffer::LinearIndex(int64_t x, int64_t y, int64_t z) const {
  // Coordinates outside the box are fatal, since they would alias another element's index.
  CHECK_GE(x, min_offset_x_);
  CHECK_GE(y, min_offset_y_);
  CHECK_GE(z, min_z_);
  CHECK_LE(x, max_offset_x_);
  CHECK_LE(y, max_offset_y_);
  CHECK_LE(z, max_z_);
  const int64_t width = max_offset_x_ - min_offset_x_ + 1;
  const int64_t height = max_offset_y_ - min_offset_y_ + 1;
  // With offsets -1..1 in x and y, the element (1, 0) of the first plane has index 2 + 3 * 1 = 5,
  // and a plane further on adds 9.
  return (x - min_offset_x_) + width * ((y - min_offset_y_) + height * (z - min_z_));
}

LocalAddress InputOutputBuffer::GetLocalAddress(int64_t x, int64_t y, int64_t z) const {
  const int64_t xp = x - min_offset_x_;
  const int64_t yp = y - min_offset_y_;
  LocalAddress result;
  // Flooring keeps the position inside the tile within 0..scale - 1, even for coordinates below
  // the minimum offset.
  result.execution_x = FloorDiv(xp, scale_x_);
  result.execution_y = FloorDiv(yp, scale_y_);
  // With a 2 by 2 scale, base 100 and minimum offsets 0, element (3, 1, 1) belongs to execution
  // pixel (1, 0) and lies at 100 + 4 * 1 + 1 + 2 * 1 = 107. Pixels share the same addresses for
  // their own tiles, so the address identifies an element only together with the pixel.
  result.address = base_address_ + scale_x_ * scale_y_ * (z - min_z_) + (xp - scale_x_ * result.execution_x) +
                   scale_x_ * (yp - scale_y_ * result.execution_y);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Text

std::string InputOutputBuffer::ToString() const {
  std::ostringstream os;
  const char* type_name = InputOutputBufferTypeName(type_);
  // The type name is null for an untyped record, and a null character pointer must not be
  // streamed.
  os << name_ << " " << (type_name != nullptr ? type_name : "") << "[" << buffer_id_ << "]" << modifiers_.ToString();
  // A partitioned table prints its plane range and partitioning in place of scales and offsets.
  if (partition_parameters_.partition_bits_ != 0) {
    os << " ";
    PrintRange(os, min_z_, max_z_);
    os << " /" << partition_parameters_.partitions() << "," << partition_parameters_.granularity();
  } else {
    os << " " << scale_x_ << "/" << divisor_x_ << ":" << scale_y_ << "/" << divisor_y_ << " ";
    PrintRange(os, min_offset_x_, max_offset_x_);
    PrintRange(os, min_offset_y_, max_offset_y_);
    PrintRange(os, min_z_, max_z_);
    // Write offsets are printed as unsigned 32-bit numbers, so -1 appears as 4294967295.
    PrintRange(os, static_cast<uint32_t>(write_offset_x_.first), static_cast<uint32_t>(write_offset_x_.last));
    PrintRange(os, static_cast<uint32_t>(write_offset_y_.first), static_cast<uint32_t>(write_offset_y_.last));
  }
  os << " " << base_address_ << " " << count_ << " " << element_width_;
  return os.str();
}

std::string InputOutputBuffer::DebugString() const {
  std::ostringstream os;
  os << ToString() << ", lb_addr " << line_buffer_mapping_.address << ", wr_offsets: " << write_offset_x_
     << write_offset_y_ << ", in access: ";
  PrintAccess(os, in_access_);
  os << ")" << ", out access: ";
  PrintAccess(os, out_access_);
  os << "), " << (preload_ ? "preload" : "stream");
  return os.str();
}

// ---------------------------------------------------------------------------------------------
// Region alignment

bool IsRegionStartAligned(const StartAddressAlignment& alignment, const base::ImageRegion& region) {
  // Both sides are reduced, so the offset may lie outside 0..factor - 1. With factor 4 and offset
  // -1, left = 7 and left = -5 are both aligned, each leaving 3.
  return FloorRemainder(region.left, alignment.x_factor) == FloorRemainder(alignment.x_offset, alignment.x_factor) &&
         FloorRemainder(region.top, alignment.y_factor) == FloorRemainder(alignment.y_offset, alignment.y_factor);
}

base::ImageRegion AlignRegionStart(const StartAddressAlignment& alignment, const base::ImageRegion& region) {
  base::ImageRegion result = region;
  // With factor 4 and offset 1, left = 7 is 2 past an aligned start and moves to 5. The region can
  // only grow.
  result.left -= FloorRemainder(region.left - alignment.x_offset, alignment.x_factor);
  result.top -= FloorRemainder(region.top - alignment.y_offset, alignment.y_factor);
  return result;
}

base::ImageRegion RoundUpRegionSize(const StartAddressAlignment& alignment, const base::ImageRegion& region) {
  base::ImageRegion result = region;
  const int64_t x_remainder = FloorRemainder(region.right - region.left + 1, alignment.x_factor);
  // A width of 10 with factor 4 leaves 2, so right moves by 2 and the width becomes 12. The
  // alignment's offsets are not used. Call AlignRegionStart first when both are needed, because
  // moving left or top changes the size again.
  if (x_remainder != 0) result.right += alignment.x_factor - x_remainder;
  const int64_t y_remainder = FloorRemainder(region.bottom - region.top + 1, alignment.y_factor);
  if (y_remainder != 0) result.bottom += alignment.y_factor - y_remainder;
  return result;
}
