// Execution of the local-memory, divergent and accumulating memory instructions and of the special
// instructions with an execution of their own: commit, stsheet, startio, startioi, dump32,
// dumpswfp and the votes.
#include <sstream>

#include "base/fp.h"
#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/representation/execution_support.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/lane_math.h"
#include "ipu/compiler/representation/memory.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/compiler/representation/program.h"

using lane_math::FloorDiv;
using lane_math::FloorMod;

namespace {

// Output 0 of startio holds its interlock.
constexpr int STARTIO_OUTPUT_INTERLOCK = 0;

// Elements of one buffer in one lane's local memory.
constexpr int64_t kLocalBufferElements = 1 << 8;

// The lane that owns divergent address `address` of the context's lane group, and the element of
// that lane's memory: lane id (address mod G) + G * (own id div G), element address div G.
struct DivergentElement {
  // All three fields are UINT32_MAX when no lane owns the address.
  uint32_t element;
  uint32_t x;
  uint32_t y;
};

// With a group size of 4 and own lane id 6, address 9 belongs to lane 9 mod 4 + 4 * (6 div 4) = 5
// and to element 9 div 4 = 2. Consecutive addresses therefore walk across the lanes of the
// caller's own group before they reach the next element.
DivergentElement Divergent(const ExecutionContext& context, int64_t address) {
  Processor* processor = context.processor_;
  const int64_t group_size = processor->GetGroupSize();
  const int64_t own_id = processor->GetLaneId(context);
  // The floored division keeps a negative own id recognizable: own id -1 with group size 4 gives
  // group -1, so the owner id lies between -4 and -1 whatever the address. A division that
  // truncates toward zero would place it in group 0.
  const int64_t owner_id = FloorMod(address, group_size) + group_size * FloorDiv(own_id, group_size);
  if (owner_id < 0) {
    // A lane-less (scalar) execution has no own lane: no element is addressed.
    processor->FailCheck("Check failed: id >= 0 ");
    // Matters if FailCheck returns. The functions that use the result pass it to
    // IsReadableDivergent before they load, so the marker values go through that test first.
    return {UINT32_MAX, UINT32_MAX, UINT32_MAX};
  }
  const std::pair<int32_t, int32_t> owner = processor->GetLaneCoordinates(owner_id);
  return {static_cast<uint32_t>(FloorDiv(address, group_size)), static_cast<uint32_t>(owner.first),
          static_cast<uint32_t>(owner.second)};
}

// Uses the low 32 bits and drops the rest, so a sign-extended and a zero-extended pattern give the
// same float. The copy avoids reading an integer object through a float pointer.
float FloatOfBits(int64_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  float f;
  static_assert(sizeof(f) == sizeof(bits), "single precision is 32 bits");
  __builtin_memcpy(&f, &bits, sizeof(f));
  return f;
}

int64_t BitsOfFloat(float value) {
  uint32_t bits;
  __builtin_memcpy(&bits, &value, sizeof(bits));
  return static_cast<int64_t>(bits);
}

// The floating sum of an accumulating add at `width` bits; other widths are unreachable.
int64_t FloatingSum(int64_t a, int64_t b, int width) {
  // The 16-bit case hands raw half patterns to HalfAdd and gets a pattern back, while the 32-bit
  // case goes through a real float addition.
  switch (width) {
    case 32: return BitsOfFloat(FloatOfBits(a) + FloatOfBits(b));
    case 16: return fp::HalfAdd(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
    default: LOG(FATAL) << "Unreachable code ";
  }
  return 0;
}

// daadd and daaddfp: add `increment` to the group-shared element `index` of buffer `buffer`.
void DivergentAccumulate(StoreInstruction* instruction, const ExecutionContext& context, const int64_t* addresses,
                         int64_t increment, bool floating) {
  Processor* processor = context.processor_;
  const InputOutputBuffer& record = execution::BufferRecord(context, instruction, addresses[0]);
  const int64_t buffer_index = addresses[1];
  const int64_t group_size = processor->GetGroupSize();
  // The buffer's elements are pooled over the group: with 4 lanes of 256 elements each, indices 0
  // to 1023 are valid.
  const int64_t index_max = group_size * kLocalBufferElements;
  CHECK_GE(buffer_index, 0);
  CHECK_LT(buffer_index, index_max);
  const int64_t increment_value = increment;
  // A floating increment arrives as a bit pattern, so a negative float passes as long as its
  // pattern is zero-extended, as BitsOfFloat does it.
  CHECK_GE(increment_value, 0);
  // Buffer 2 in a group of 4 starts at address 2 * 1024 = 2048. Index 5 gives 2053, which is
  // element 513 of the group's lane 1. Every lane thus keeps its share of buffer 2 in elements 512
  // to 767, the same range a plain load or store uses for that buffer.
  const DivergentElement element = Divergent(context, record.buffer_id_ * index_max + buffer_index);
  Memory& memory = processor->LocalMemory();
  const std::pair<bool, int64_t> value(memory.IsReadableDivergent(element.element, element.x, element.y), 0);
  CHECK(value.first);
  // The read, the addition and the store happen within one lane's call, so lanes executed one
  // after another on the same element each see the sums of those before them.
  const int64_t old_value = memory.Load(element.element, element.x, element.y, "MemoryInstruction::ReadDivergent");
  const int64_t new_value = floating ? FloatingSum(old_value, increment_value, instruction->modifiers().width_)
                                     : lane_math::Add(old_value, increment_value);
  // The result operand receives the value after the addition, not the one found in memory.
  instruction->Output(0)->Write(context, new_value);
  memory.Store(element.element, element.x, element.y, new_value, "MemoryInstruction::WriteDivergent");
}

// One element of the accumulator memory at a buffer coordinate.
struct AccumulatorElement {
  uint32_t element;
  uint32_t x;
  uint32_t y;
};

// Borrows the memory by reference and owns nothing, so it must not outlive the memory it was built
// from.
struct AccumulatorView {
  bool IsReadable(const AccumulatorElement& coord) const { return memory.IsReadable(coord.element, coord.x, coord.y); }
  Memory& memory;
};

// aadd and aaddfp: the lanes at the grid points add the block of lanes they stand for into the
// accumulator element of their buffer coordinate.
void GridAccumulate(StoreInstruction* instruction, const ExecutionContext& context, const int64_t* values,
                    bool floating) {
  Processor* processor = context.processor_;
  // The divisor of a coordinate is stored in the same stretch of values as the coordinate itself,
  // at a fixed offset from its start.
  const int64_t dx = values[GRID_X_COORD + GRID_COORD_DIVISOR];
  const int64_t dy = values[GRID_Y_COORD + GRID_COORD_DIVISOR];
  const int64_t x = context.x;
  const int64_t y = context.y;
  // With dx = 4 the lanes at x = 0, 4, 8 and so on act. A zero divisor is handled apart because it
  // has no remainder; then the lane at 0 is the one that acts.
  const bool x_acts = dx == 0 ? x == 0 : FloorMod(x, dx) == 0;
  const bool y_acts = dy == 0 ? y == 0 : FloorMod(y, dy) == 0;
  // The other lanes leave without touching memory. Their contributions are not lost, since the
  // acting lane reads the operand on their behalf below.
  if (!x_acts || !y_acts) return;
  MemoryInstruction* memory_instruction = instruction;
  // The coordinates are checked before they are resolved to an accumulator position.
  memory_instruction->CheckGridCoordinates();
  const uint32_t bx = static_cast<uint32_t>(memory_instruction->ResolveGridCoordinate(0, context, &values[GRID_X_COORD]));
  const uint32_t by = static_cast<uint32_t>(memory_instruction->ResolveGridCoordinate(1, context, &values[GRID_Y_COORD]));
  // Buffer id and z coordinate together select the element; x and y select the position within it.
  const uint32_t element = static_cast<uint32_t>(memory_instruction->ComponentIndex(values[GRID_BUFFER_ID], values[GRID_Z_COORD]));
  const AccumulatorElement coord{element, bx, by};
  const AccumulatorView memory{processor->AccumulatorMemory()};
  // Accumulating needs an old value, so an element that cannot be read stops the execution here,
  // before the load.
  CHECK(memory.IsReadable(coord));
  int64_t sum = memory.memory.Load(element, bx, by, "unknown");
  const int width = instruction->modifiers().width_;
  // The block is cut to the lane array: a divisor of 64 on an array 16 lanes high sums 16 rows.
  const int64_t rows = processor->GetHeight() < dy ? processor->GetHeight() : dy;
  const int64_t columns = processor->GetWidth() < dx ? processor->GetWidth() : dx;
  // Input 10 is the accumulated operand. It is kept as an operand, not as a value, because it has
  // to be read once for every lane of the block.
  Operand* accumulated = instruction->Input(10);
  for (int64_t ly = y; ly < y + rows; ++ly) {
    for (int64_t lx = x; lx < x + columns; ++lx) {
      // Reading through another lane's context gives the operand's value in that lane, so the sum
      // covers the block and not one value repeated.
      const ExecutionContext lane{processor, static_cast<int32_t>(lx), static_cast<int32_t>(ly)};
      // Addends are fitted to the instruction's width before they are added, and the total is
      // fitted again before it is stored. Intermediate integer sums are not cut.
      const int64_t v = instruction->FitToWidth(accumulated->Read(lane), width);
      sum = floating ? FloatingSum(sum, v, width) : lane_math::Add(sum, v);
    }
  }
  memory.memory.Store(element, bx, by, instruction->FitToWidth(sum, width), "StoreInstruction::AccumulateAdd");
}

// The dump modifiers of dump32: the instruction's with the width doubled.
InstructionModifiers DoubledWidth(const InstructionModifiers& modifiers) {
  InstructionModifiers doubled = modifiers;
  const int width = 2 * modifiers.width_;
  // A width of 16 becomes 32 and 32 becomes 64. An instruction already at 64 would need 128 and
  // stops here.
  if (width != 8 && width != 16 && width != 32 && width != 64) LOG(FATAL) << "Invalid instruction width " << width;
  // Sets the derived field alone; a size modifier bit in the copy stays as it was.
  doubled.width_ = width;
  return doubled;
}

// The array a dump shows of one operand (or pair): one cell per lane, the halo included when every
// operand of the pair is of the shift class; a single cell for scalars.
template <typename CellValue>
Array2d<int64_t> DumpArray(const ExecutionContext& context, bool scalar, bool shift_class, CellValue cell_value) {
  Processor* processor = context.processor_;
  if (scalar) {
    Array2d<int64_t> values(1, 1);
    // A scalar is read once, in the context of the lane that executes the dump.
    values(0, 0) = cell_value(context);
    return values;
  }
  // Halo lanes follow the regular ones: with a width of 64 and a halo width of 2, the columns at x
  // = 64 and 65 are the halo. For operands outside the shift class the array ends at the regular
  // lanes.
  const int32_t columns = processor->GetWidth() + (shift_class ? processor->GetHaloWidth() : 0);
  const int32_t rows = processor->GetHeight() + (shift_class ? processor->GetHaloHeight() : 0);
  Array2d<int64_t> values(columns, rows);
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < columns; ++x) values(x, y) = cell_value(ExecutionContext{processor, x, y});
  }
  return values;
}

// The flag set of a line-buffer access: inputs 5 to 7, then chk, nb, raw and a false flag.
LineBufferFlags AccessFlags(const Instruction* instruction, const ExecutionContext& context) {
  LineBufferFlags flags{};
  for (int i = 0; i < 3; ++i) flags[static_cast<size_t>(i)] = instruction->Input(5 + i)->Read(context) != 0;
  flags[3] = instruction->HasModifier(INSTRUCTION_MODIFIER_chk);
  flags[4] = instruction->HasModifier(INSTRUCTION_MODIFIER_nb);
  flags[5] = instruction->HasModifier(INSTRUCTION_MODIFIER_raw);
  flags[6] = false;
  return flags;
}

// Collects the operands that commit and stsheet share: input 0 is the buffer, inputs 1 and 2 are
// coordinates. Input 3 is read just when the caller asks for a third coordinate, which otherwise
// is 0.
LineBufferAccess AccessRecord(const Instruction* instruction, const ExecutionContext& context, bool with_third) {
  LineBufferAccess access;
  access.buffer_index = instruction->Input(0)->Read(context);
  // The record is borrowed by address, not copied into the access.
  access.buffer = &execution::BufferRecord(context, instruction, access.buffer_index);
  access.coordinates[0] = instruction->Input(1)->Read(context);
  access.coordinates[1] = instruction->Input(2)->Read(context);
  access.coordinates[2] = with_third ? instruction->Input(3)->Read(context) : 0;
  access.physical = instruction->HasModifier(INSTRUCTION_MODIFIER_phys);
  return access;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Local memory

std::pair<bool, int64_t> loadInstruction::ComputeLane(const ExecutionContext& context,
                                                      const int64_t* values) {
  Processor* processor = context.processor_;
  const InputOutputBuffer& record = execution::BufferRecord(context, this, values[0]);
  const int64_t buffer_index = values[1];
  CHECK_GE(buffer_index, 0);
  Memory& memory = processor->LocalMemory();
  if (HasModifier(INSTRUCTION_MODIFIER_shared)) {
    // The buffer lies in the group's pooled memory as daadd places it.
    const int64_t group_size = processor->GetGroupSize();
    // Must use the same formula as DivergentAccumulate, or a shared load would miss what daadd
    // wrote. There 256 * group size appears as index_max.
    const DivergentElement element = Divergent(context, record.buffer_id_ * kLocalBufferElements * group_size + buffer_index);
    // An unreadable element is reported through the flag of the pair, whereas the accumulating add
    // stops on it.
    if (!memory.IsReadableDivergent(element.element, element.x, element.y)) return {false, 0};
    return {true, memory.Load(element.element, element.x, element.y, "MemoryInstruction::ReadDivergent")};
  }
  // Indices end at 255. Without the bound, index 256 of buffer 1 would silently read element 0 of
  // buffer 2.
  CHECK_LT(buffer_index, (1 << 8));
  // Buffer 3, index 10 gives address 3 * 256 + 10 = 778 in the executing lane's own memory.
  const uint32_t address = static_cast<uint32_t>(record.buffer_id_ * kLocalBufferElements + buffer_index);
  return {true, memory.Load(address, static_cast<uint32_t>(context.x), static_cast<uint32_t>(context.y),
                            "loadInstruction::ReadMemory")};
}

// Computes the address as the unshared load does, so the two must be changed together. The value
// is fitted to the instruction's width before it reaches memory.
void storeInstruction::ComputeLane(const ExecutionContext& context, const int64_t* addresses, int, int64_t value) {
  const InputOutputBuffer& record = execution::BufferRecord(context, this, addresses[0]);
  const int64_t buffer_index = addresses[1];
  CHECK_GE(buffer_index, 0);
  CHECK_LT(buffer_index, (1 << 8));
  const uint32_t address = static_cast<uint32_t>(record.buffer_id_ * kLocalBufferElements + buffer_index);
  context.processor_->LocalMemory().Store(address, static_cast<uint32_t>(context.x), static_cast<uint32_t>(context.y),
                                          FitToWidth(value, modifiers_.width_), "storeInstruction::WriteMemory");
}

// Integer form: old value and increment are added as integers, and the group's shared element
// receives the sum.
void daaddInstruction::ComputeLane(const ExecutionContext& context, const int64_t* addresses, int, int64_t value) {
  DivergentAccumulate(this, context, addresses, value, false);
}

// Floating form: the same path, but both values are taken as bit patterns of the instruction's
// width, 16 or 32.
void daaddfpInstruction::ComputeLane(const ExecutionContext& context, const int64_t* addresses, int, int64_t value) {
  DivergentAccumulate(this, context, addresses, value, true);
}

// The stored value passed in belongs to one lane and is ignored, because GridAccumulate reads
// input 10 itself for each lane of the block.
void aaddInstruction::ComputeLane(const ExecutionContext& context, const int64_t* addresses, int, int64_t) {
  GridAccumulate(this, context, addresses, false);
}

void aaddfpInstruction::ComputeLane(const ExecutionContext& context, const int64_t* addresses, int, int64_t) {
  GridAccumulate(this, context, addresses, true);
}

// ---------------------------------------------------------------------------------------------
// Divergent loads

std::pair<bool, int64_t> lddmInstruction::ComputeLane(const ExecutionContext& context,
                                                      const int64_t* values) {
  // Comes before the enable test, so disabled lanes go through the check as well.
  context.CheckUniformAddress(Input(2), values[1]);
  // A disabled lane keeps its fallback, value 0, and reads no memory.
  if (!context.IsLaneEnabled(values[1])) return {true, values[0]};
  // Addresses wrap at 16 bits: 0x10004 reads address 4 and -1 reads 65535. The mask also keeps the
  // address from being negative.
  const DivergentElement element = Divergent(context, values[2] & 0xFFFF);
  Memory& memory = context.processor_->DataMemory();
  if (!memory.IsReadableDivergent(element.element, element.x, element.y)) return {false, 0};
  return {true, memory.Load(element.element, element.x, element.y, "MemoryInstruction::ReadDivergent")};
}

std::pair<bool, int64_t> vlddmInstruction::ComputeLane(const ExecutionContext& context,
                                                       const int64_t* values) {
  // A disabled lane passes input 0 through, before the address is looked at.
  if (!context.IsLaneEnabled(values[1])) return {true, Input(0)->Read(context)};
  Processor* processor = context.processor_;
  // The address must be a multiple of the element size in value 3; the quotient counts elements.
  const int64_t word = base::DivideExactly(values[2], values[3]);
  const int64_t group_size = processor->GetGroupSize();
  const int64_t k = FloorDiv(word, group_size);
  // Counts data operands alone, so dependencies in the input list do not widen the range of
  // addressable registers. Four data inputs precede the registers: fallback, enable, address and
  // element size.
  int64_t data_inputs = 0;
  for (const Operand* input : input_operands_) data_inputs += input->IsData() ? 1 : 0;
  // An element outside the listed registers yields this fixed pattern and still reports success,
  // so execution goes on.
  if (k < 0 || k >= data_inputs - 4) return {true, 0xdeadbeef};
  const int64_t l = FloorMod(word, group_size);
  const int64_t group_width = processor->GetGroupWidth();
  const int64_t group_height = processor->GetGroupHeight();
  const int64_t x0 = group_width * FloorDiv(context.x, group_width);
  const int64_t y0 = group_height * FloorDiv(context.y, group_height);
  // Lanes within a group are numbered row by row. In a 4 by 4 group, word 21 gives k = 1 and l =
  // 5, the lane at column 1, row 1 of the group. For a reader at x = 6, y = 0 the group starts at
  // x0 = 4, y0 = 0, so the source lane is (5, 1).
  const ExecutionContext source{processor, static_cast<int32_t>(x0 + FloorMod(l, group_width)),
                                static_cast<int32_t>(y0 + FloorDiv(l, group_width))};
  // The register is read in the source lane's context; k = 1 selects input 5.
  return {true, Input(static_cast<int>(k + 4))->Read(source)};
}

// ---------------------------------------------------------------------------------------------
// Line-buffer accesses and I/O starts

void commitInstruction::Execute(const ExecutionContext& context) {
  // Input 4 enables the access. At zero nothing else is read and the output keeps its old value.
  if (Input(4)->Read(context) == 0) return;
  const LineBufferAccess access = AccessRecord(this, context, false);
  Operand* target = nullptr;
  if (GetNumDataOutputs() > 0) {
    CHECK(GetNumDataOutputs() == 1);
    // The outputs may hold dependencies too, so the data operand is searched for and not assumed
    // to come first.
    for (Operand* output : output_operands_) {
      if (output->IsData()) target = output;
    }
  }
  const LineBufferFlags flags = AccessFlags(this, context);
  LineBufferModel* model = context.processor_->line_buffer_model();
  // The model carries out the access. A processor without one still reads the operands above, but
  // nothing is written.
  if (model != nullptr) model->Commit(context, target, access, flags);
}

void stsheetInstruction::Execute(const ExecutionContext& context) {
  if (Input(4)->Read(context) == 0) return;
  // From input 14 on come the operands to store. The model gets the operands themselves and not
  // values read here.
  const std::vector<Operand*> stored = execution::Tail(input_operands_, 14);
  const LineBufferAccess access = AccessRecord(this, context, true);
  // The first sheet position is fixed at 0; the other two come from inputs 10 and 11.
  const std::array<int64_t, 3> sheet_position = {0, Input(10)->Read(context), Input(11)->Read(context)};
  const LineBufferFlags flags = AccessFlags(this, context);
  LineBufferModel* model = context.processor_->line_buffer_model();
  if (model != nullptr) {
    model->SheetStore(context, output_operands_.empty() ? nullptr : Output(0), stored, access, sheet_position, flags);
  }
}

void startioInstruction::Execute(const ExecutionContext& context) {
  if (Input(0)->Read(context) == 0) return;
  // Takes the register number of input 7, not its contents. That number must be a multiple of 16,
  // and the quotient names the interlock: register 48 means interlock 3, which must also be the
  // number of output 0.
  const int64_t n = Input(7)->Index();
  const int64_t index = base::DivideExactly(n, 16);
  CHECK(index == Output(STARTIO_OUTPUT_INTERLOCK)->Index());
  const int width = modifiers_.width_;
  // Operands are read as signed at the instruction's width: 0xFFFF at 16 bits is -1.
  auto value = [&](int i) { return lane_math::SignExtend(Input(i)->Read(context), width); };
  // The flags are handed over in descending input order, 6, 5, 4, and so are the values below, 3,
  // 2, 1.
  const std::array<bool, 3> flags = {Input(6)->Read(context) != 0, Input(5)->Read(context) != 0,
                                     Input(4)->Read(context) != 0};
  context.processor_->StartIo(index, value(3), value(2), value(1), flags);
}

void startioiInstruction::Execute(const ExecutionContext& context) {
  if (Input(0)->Read(context) == 0) return;
  // Here the index is the run-time value of input 1, so the remaining operands sit one place later
  // than in startio.
  const int64_t n = Input(1)->Read(context);
  const int width = modifiers_.width_;
  auto value = [&](int i) { return lane_math::SignExtend(Input(i)->Read(context), width); };
  const std::array<bool, 3> flags = {Input(7)->Read(context) != 0, Input(6)->Read(context) != 0,
                                     Input(5)->Read(context) != 0};
  context.processor_->StartIo(n, value(4), value(3), value(2), flags);
  // The index is passed on as the result. A start disabled by input 0 leaves the output unwritten.
  Output(0)->Write(context, n);
}

// ---------------------------------------------------------------------------------------------
// Dumps

void dump32Instruction::Execute(const ExecutionContext& context) {
  Processor* processor = context.processor_;
  size_t p = 0;
  // Strings are printed as they come and operands without data are skipped, so labels and values
  // appear in the order of the input list.
  while (p < input_operands_.size()) {
    Operand* input = input_operands_[p];
    if (input->Type() == OPERAND_TYPE_STRING) {
      processor->Print(input->ToString());
      p += 1;
      continue;
    }
    if (!input->IsData()) {
      p += 1;
      continue;
    }
    Operand* high = p + 1 < input_operands_.size() ? input_operands_[p + 1] : nullptr;
    // Two neighbouring data operands form a low and a high half if both are scalar or both are
    // not. A string or dependency between them breaks the pair, and an operand left alone is
    // dumped by itself, still at the doubled width.
    const bool pair = high != nullptr && high->IsData() && high->IsScalar() == input->IsScalar();
    const InstructionModifiers modifiers = DoubledWidth(modifiers_);
    const bool shift_class = input->IsShiftClass() && (!pair || high->IsShiftClass());
    const Array2d<int64_t> values =
        DumpArray(context, input->IsScalar(), shift_class, [&](const ExecutionContext& lane) {
          const int64_t low = input->Read(lane);
          if (!pair) return low;
          // High 1 and low 0x2345 give 0x12345. The mask is needed when the low half is negative:
          // -1 must contribute 0xFFFF and not borrow from the high half.
          return lane_math::Add(lane_math::Mul(high->Read(lane), 65536), low & 0xFFFF);
        });
    processor->Dump(modifiers, values, nullptr);
    p += pair ? 2 : 1;
  }
}

void dumpswfpInstruction::Execute(const ExecutionContext& context) {
  Processor* processor = context.processor_;
  size_t p = 0;
  while (p < input_operands_.size()) {
    Operand* exponent = input_operands_[p];
    if (exponent->Type() == OPERAND_TYPE_STRING) {
      processor->Print(exponent->ToString());
      p += 1;
      continue;
    }
    if (!exponent->IsData()) {
      p += 1;
      continue;
    }
    // The mantissa must directly follow its exponent. An exponent at the end of the list stops in
    // Input, whose index check fails.
    Operand* mantissa = Input(static_cast<int>(p + 1));
    CHECK(exponent->IsScalar() == mantissa->IsScalar());
    CHECK(mantissa->IsData());
    InstructionModifiers modifiers = modifiers_;
    // The cells hold single-precision bit patterns whatever the instruction's own modifiers say,
    // so the dump is told to show 32-bit floats.
    modifiers.floating_point_ = true;
    modifiers.width_ = 32;
    const bool shift_class = exponent->IsShiftClass() && mantissa->IsShiftClass();
    const Array2d<int64_t> values =
        DumpArray(context, exponent->IsScalar(), shift_class, [&](const ExecutionContext& lane) {
          fp::ExponentMantissa number;
          // Both parts are the low 16 bits taken as signed, so 0xFFFF is an exponent of -1.
          number.exponent = static_cast<int16_t>(exponent->Read(lane) & 0xFFFF);
          number.mantissa = static_cast<int16_t>(mantissa->Read(lane) & 0xFFFF);
          return BitsOfFloat(fp::ToFloat(number));
        });
    processor->Dump(modifiers, values, nullptr);
    p += 2;
  }
}

// ---------------------------------------------------------------------------------------------
// Votes

namespace {

// Reads the ballot of every lane in the array, whichever lane's context it is called with. That
// context serves just to write the data output.
void Vote(Instruction* vote, const ExecutionContext& context) {
  Processor* processor = context.processor_;
  Operand* ballot = vote->Input(0);
  const int32_t width = processor->GetWidth();
  const int32_t height = processor->GetHeight();
  const bool has_data_output = vote->GetNumDataOutputs() > 0;
  bool result = false;
  if (has_data_output || processor->GetIsaVersion() != 0) {
    const bool all = vote->Opcode() == OPCODE_voteand;
    // Starts from the neutral answer, true for voteand and false for voteor; one deviating lane
    // then flips it for good.
    result = all;
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        const bool yes = ballot->Read(ExecutionContext{processor, x, y}) != 0;
        if (all && !yes) result = false;
        if (!all && yes) result = true;
      }
    }
  } else {
    // Without a data output at ISA version 0, voteand is the sole vote accepted.
    CHECK(OPCODE_voteand == vote->Opcode());
    const int32_t group_width = processor->GetGroupWidth();
    const int32_t group_height = processor->GetGroupHeight();
    result = true;
    for (int32_t gy = 0; gy < height; gy += group_height) {
      for (int32_t gx = 0; gx < width; gx += group_width) {
        // A group says yes if at least one of its lanes does, and the vote holds if every group
        // says yes. One group whose ballots are all zero is enough to make the result false, while
        // one yes per group makes it true.
        bool group_vote = false;
        // The bounds on height and width cut the groups at the edge, so lanes outside the array
        // are not read.
        for (int32_t y = gy; y < gy + group_height && y < height; ++y) {
          for (int32_t x = gx; x < gx + group_width && x < width; ++x) {
            if (ballot->Read(ExecutionContext{processor, x, y}) != 0) group_vote = true;
          }
        }
        if (!group_vote) result = false;
      }
    }
  }
  // True is all bits set, which stays nonzero when cut to a narrower width.
  const int64_t value = result ? -1 : 0;
  if (has_data_output) {
    for (Operand* output : vote->Outputs()) {
      if (output->IsData()) {
        output->Write(context, value);
        // The first data output takes the result; dependencies before it are passed over.
        break;
      }
    }
  } else {
    // With no data output the result goes to a single fixed cell of the vote memory, not to a cell
    // per lane.
    processor->VoteMemory().Write(0, 0, 0, value, "unknown");
  }
}

}  // namespace

// Both votes share one body, which tells them apart by opcode.
void voteandInstruction::Execute(const ExecutionContext& context) { Vote(this, context); }
void voteorInstruction::Execute(const ExecutionContext& context) { Vote(this, context); }
