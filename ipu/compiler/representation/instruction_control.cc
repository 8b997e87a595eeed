// Execution of the memory, control, status and transfer opcodes: loads and stores of the constant,
// table, lane, scalar, input and output memories; terminate, assert, interrupt, blocks, ifs, loops
// and stalls; status reads; neighbour reads and line-buffer transfers; dumps.
#include <algorithm>
#include <sstream>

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

using execution::Tail;
using lane_math::Extend;
using lane_math::FloorDiv;
using lane_math::FloorMod;

namespace {

// The first ISA version of the hardware description.
constexpr int32_t kIsaVersionOskel = 0;

// Every lane takes part in an access without a mask.
constexpr int64_t kAllLanesMask = 0xFFFFFFFF;

// Entries of one buffer in the constant and table memories.
constexpr int64_t kTableEntries = int64_t{1} << 20;

// Wraps modulo 2^32, so -1 becomes 4294967295 and a single upper-bound comparison covers negative
// addresses as well.
uint32_t U32(int64_t value) { return static_cast<uint32_t>(value); }

// The entry of a constant or table buffer: the record's index of (0, 0, z) plus id * 2^20.
int64_t TableAddress(const Instruction* instruction, const ExecutionContext& context, const int64_t* addresses) {
  // The first value is the buffer index and the second is z. The checks keep the entry within the
  // buffer's own 2^20 entries, so it can't run into the next buffer: entry 5 of the buffer with id
  // 2 is 2 * 1048576 + 5 = 2097157.
  const InputOutputBuffer& record = execution::BufferRecord(context, instruction, addresses[0]);
  const int64_t table_index = record.LinearIndex(0, 0, addresses[1]);
  CHECK_GE(table_index, 0);
  CHECK_LT(table_index, (1 << 20));
  return table_index + record.buffer_id_ * kTableEntries;
}

// The lane memory element of a divergent lane access: the lane id and the element come from the
// address divided and reduced by the number of lanes (array and halo).
struct LaneElement {
  uint32_t element;
  uint32_t x;
  uint32_t y;
};

// Consecutive addresses go to consecutive lanes before the element advances: with 400 lanes,
// address 805 is element 2 of lane number 5. The address must not be negative, since / and % would
// then give negative parts; both callers check this first.
LaneElement DivergentLane(const ExecutionContext& context, int64_t address) {
  Processor* processor = context.processor_;
  const int64_t lanes = static_cast<int64_t>(processor->GetWidth() + processor->GetHaloWidth()) *
                        (processor->GetHeight() + processor->GetHaloHeight());
  const std::pair<int32_t, int32_t> lane = processor->GetLaneCoordinates(address % lanes);
  return {U32(address / lanes), U32(lane.first), U32(lane.second)};
}

// The value of a memory element when the memory reports it readable.
std::pair<bool, int64_t> ReadIfReadable(Memory& memory, int64_t address, const ExecutionContext& context,
                                        const char* caller) {
  // An unreadable element gives {false, 0}; the 0 is a filler and not a loaded value.
  int64_t value = 0;
  if (!memory.LoadIfReadable(U32(address), U32(context.x), U32(context.y), caller, &value)) return {false, 0};
  return {true, value};
}

// The matching closing instruction of a block start, if or loop: the first consumer of output 0.
Instruction* ClosingInstruction(const Instruction* opening) {
  // Only the first consumer is looked at, so the closing instruction must be attached to output 0
  // before anything else that uses it. An opening instruction without a consumer fails the check.
  const Operand* link = opening->Output(0);
  CHECK(!link->consumers().empty());
  return link->consumers().front();
}

// The matching opening instruction of a block end, endif or endloop: the producer of input 0.
Instruction* OpeningInstruction(const Instruction* closing) {
  Instruction* opening = closing->Input(0)->producer();
  CHECK(opening != nullptr);
  return opening;
}

// Reads the low four bits as a signed number and limits it to -4..4: 3 stays 3, 7 becomes 4, and 9
// means -7 and becomes -4. Higher bits are ignored, so a whole rdnxyi control word can be passed
// in.
int64_t ClampedOffset(int64_t bits) {
  int64_t offset = lane_math::SignExtend(bits & 0xF, 4);
  if (offset > 4) offset = 4;
  if (offset < -4) offset = -4;
  return offset;
}

// The line-buffer request fields that every transfer carries.
LineBufferRequest TransferRequest(const Instruction* instruction, const ExecutionContext& context) {
  LineBufferRequest request;
  request.buffer_index = instruction->Input(0)->Read(context);
  // The request keeps a pointer to the buffer record, not a copy, so the record has to outlive the
  // request.
  request.buffer = &execution::BufferRecord(context, instruction, request.buffer_index);
  request.physical = instruction->HasModifier(INSTRUCTION_MODIFIER_phys);
  request.check = instruction->HasModifier(INSTRUCTION_MODIFIER_chk);
  request.non_blocking = instruction->HasModifier(INSTRUCTION_MODIFIER_nb);
  request.raw = instruction->HasModifier(INSTRUCTION_MODIFIER_raw);
  return request;
}

// Inputs 5 to 7 are the switches, and any nonzero value turns one on.
void TransferSwitches(const Instruction* instruction, const ExecutionContext& context, LineBufferRequest* request) {
  for (int i = 0; i < 3; ++i) request->switches[static_cast<size_t>(i)] = instruction->Input(5 + i)->Read(context) != 0;
}

// ldvec and stvec: one vector block of `operands` starting at the lane column of input 1.
LineBufferRequest VectorRequest(const Instruction* instruction, const ExecutionContext& context, size_t operands) {
  // Input 1 counts lanes from the processor's origin and must lie on a whole block of lanes. With
  // a block of 4 by 4, a distance of 32 lanes gives column 32 / 16 * 4 = 8, and input 2 equal to 3
  // gives row 12. The operand count is rounded up to whole blocks: 20 operands need 2 blocks, so 8
  // columns.
  LineBufferRequest request = TransferRequest(instruction, context);
  const int64_t index_x = instruction->Input(1)->Read(context) - context.processor_->GetOrigin(0);
  CHECK(index_x % (NOC_DATA_BLOCK_WIDTH * NOC_DATA_BLOCK_HEIGHT) == 0);
  const int64_t block = NOC_DATA_BLOCK_WIDTH * NOC_DATA_BLOCK_HEIGHT;
  request.coordinates[0] = (index_x / block) * NOC_DATA_BLOCK_WIDTH;
  request.coordinates[1] = NOC_DATA_BLOCK_HEIGHT * instruction->Input(2)->Read(context);
  request.columns = NOC_DATA_BLOCK_WIDTH * ((static_cast<int64_t>(operands) + block - 1) / block);
  request.rows = NOC_DATA_BLOCK_HEIGHT;
  return request;
}

// The values of a dump: every lane (the halo included for shift-class operands), cut to the
// width with the instruction's signedness.
Array2d<int64_t> DumpValues(const Instruction* instruction, const ExecutionContext& context, const Operand* op) {
  Array2d<int64_t> values = execution::ReadAllLanes(context, op);
  const InstructionModifiers& modifiers = instruction->modifiers();
  for (int32_t y = 0; y < values.height(); ++y) {
    for (int32_t x = 0; x < values.width(); ++x) values(x, y) = Extend(values(x, y), modifiers.width_, modifiers.signed_);
  }
  return values;
}

// Text and data inputs come out in input order, and inputs of other kinds are passed over. The
// start index lets dumpc leave out its condition; a null mask means that no per-lane condition
// applies.
void DumpInputs(const Instruction* instruction, const ExecutionContext& context, size_t first, const DumpMask* mask) {
  Processor* processor = context.processor_;
  const std::vector<Operand*>& inputs = instruction->Inputs();
  for (size_t i = first; i < inputs.size(); ++i) {
    const Operand* input = inputs[i];
    if (input->Type() == OPERAND_TYPE_STRING) {
      processor->Print(static_cast<const StringOperand*>(input)->text());
    } else if (input->IsData()) {
      processor->Dump(instruction->modifiers(), DumpValues(instruction, context, input), mask);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loads and stores

std::pair<bool, int64_t> ldcInstruction::ComputeLane(const ExecutionContext& context,
                                                     const int64_t* values) {
  // The constant memory is loaded without a readability test, so the lane reports a value whenever
  // the load returns.
  const int64_t address = TableAddress(this, context, values);
  return {true, context.processor_->ConstantMemory().Load(U32(address), U32(context.x), U32(context.y),
                                                          "ldcInstruction::ReadMemory")};
}

std::pair<bool, int64_t> lutInstruction::ComputeLane(const ExecutionContext& context,
                                                     const int64_t* values) {
  const int64_t address = TableAddress(this, context, values);
  Memory& memory = context.processor_->TableMemory();
  // Counts data outputs, so outputs of other kinds use up no table entry. The first data output is
  // left to the caller through the return value; with three data outputs, entries address + 1 and
  // address + 2 are written here and the entry at address is returned.
  int k = 0;
  for (Operand* output : output_operands_) {
    if (output->IsData() && k > 0) {
      output->Write(context, FitToWidth(memory.Load(U32(address + k), U32(context.x), U32(context.y),
                                                    "lutInstruction::ReadMemory"),
                                        modifiers_.width_));
    }
    if (output->IsData()) ++k;
  }
  return {true, memory.Load(U32(address), U32(context.x), U32(context.y), "lutInstruction::ReadMemory")};
}

std::pair<bool, int64_t> ldpInstruction::ComputeLane(const ExecutionContext& context,
                                                     const int64_t* values) {
  // The check covers all lanes because ldp has no mask input.
  context.CheckUniformAddress(Input(0), kAllLanesMask);
  return ReadIfReadable(context.processor_->DataMemory(), values[0], context, "ldpInstruction::ReadMemory");
}

std::pair<bool, int64_t> ldpmInstruction::ComputeLane(const ExecutionContext& context,
                                                      const int64_t* values) {
  // The values are the fallback, the mask and the address, in that order. The uniformity check
  // gets the mask and comes before the lane test, so it is also reached from lanes that are
  // switched off; such a lane takes the fallback value and does not touch the memory.
  context.CheckUniformAddress(Input(2), values[1]);
  if (!context.IsLaneEnabled(values[1])) return {true, values[0]};
  return ReadIfReadable(context.processor_->DataMemory(), values[2], context, "ldpmInstruction::ReadMemory");
}

std::pair<bool, int64_t> lddInstruction::ComputeLane(const ExecutionContext& context,
                                                     const int64_t* values) {
  context.CheckUniformAddress(Input(0), kAllLanesMask);
  const int64_t* address = values;
  // DivergentLane needs an address that is not negative.
  CHECK(address[0] >= 0);
  const LaneElement lane = DivergentLane(context, address[0]);
  Memory& memory = context.processor_->DataMemory();
  // The test uses the lane found from the address, which can differ from the lane that is
  // executing.
  if (!memory.IsReadable(lane.element, lane.x, lane.y)) return {false, 0};
  return {true, memory.Load(lane.element, lane.x, lane.y, "MemoryInstruction::ReadDivergent")};
}

std::pair<bool, int64_t> vldpmInstruction::ComputeLane(const ExecutionContext& context,
                                                       const int64_t* values) {
  if (!context.IsLaneEnabled(values[1])) return {true, values[0]};
  // The quotient picks one of the data values that start at index 4: an offset of 8 with a size of
  // 4 gives k = 2 and so values[6].
  const int64_t k = base::DivideExactly(values[2], values[3]);
  int64_t data_inputs = 0;
  for (const Operand* input : input_operands_) data_inputs += input->IsData() ? 1 : 0;
  // An element outside the vector yields a fixed marker instead of a failure, and the lane still
  // reports a value.
  if (k < 0 || k >= data_inputs - 4) return {true, 0xdeadbeef};
  return {true, values[static_cast<size_t>(k + 4)]};
}

std::pair<bool, int64_t> inputInstruction::ComputeLane(const ExecutionContext& context,
                                                       const int64_t* values) {
  CheckGridCoordinates();
  // The lane reads the element at its resolved grid position, which need not be its own position.
  // The buffer id and z choose the element, x and y the place in it.
  const int64_t x = ResolveGridCoordinate(0, context, &values[GRID_X_COORD]);
  const int64_t y = ResolveGridCoordinate(1, context, &values[GRID_Y_COORD]);
  const int64_t element = ComponentIndex(values[GRID_BUFFER_ID], values[GRID_Z_COORD]);
  Memory& memory = context.processor_->InputMemory();
  if (!memory.IsReadable(U32(element), U32(x), U32(y))) return {false, 0};
  return {true, memory.Load(U32(element), U32(x), U32(y), "inputInstruction::ReadMemory")};
}

void stpInstruction::ComputeLane(const ExecutionContext& context, const int64_t* addresses, int, int64_t value) {
  context.CheckUniformAddress(Input(0), kAllLanesMask);
  context.processor_->DataMemory().Store(U32(addresses[0]), U32(context.x), U32(context.y), value,
                                         "stpInstruction::WriteMemory");
}

// The mask is value 0 and the address value 1. The uniformity check precedes the lane test, as in
// ldpm, and a lane that is switched off stores nothing.
void stpmInstruction::ComputeLane(const ExecutionContext& context, const int64_t* addresses, int, int64_t value) {
  context.CheckUniformAddress(Input(1), addresses[0]);
  if (!context.IsLaneEnabled(addresses[0])) return;
  context.processor_->DataMemory().Store(U32(addresses[1]), U32(context.x), U32(context.y), value,
                                         "stpmInstruction::WriteMemory");
}

void stdmInstruction::ComputeLane(const ExecutionContext& context, const int64_t* addresses, int, int64_t value) {
  context.CheckUniformAddress(Input(1), addresses[0]);
  if (!context.IsLaneEnabled(addresses[0])) return;
  // The mask comes first, so the address starts one value later. The store goes to the lane
  // computed from the address, so one lane may write the memory of another.
  const int64_t* address = addresses + 1;
  CHECK(address[0] >= 0);
  const LaneElement lane = DivergentLane(context, address[0]);
  context.processor_->DataMemory().Store(lane.element, lane.x, lane.y, value, "MemoryInstruction::WriteDivergent");
}

// Works like stp and differs just in the caller name handed to the memory.
void stiaInstruction::ComputeLane(const ExecutionContext& context, const int64_t* addresses, int, int64_t value) {
  context.CheckUniformAddress(Input(0), kAllLanesMask);
  context.processor_->DataMemory().Store(U32(addresses[0]), U32(context.x), U32(context.y), value,
                                         "stiaInstruction::WriteMemory");
}

namespace {

// The elements of memory element `address` at lanes x < columns, y < rows, when every one of them
// lies inside the memory's view and, for a store, writes are not held back: lane (x, y)'s element
// at *first + x * *x_stride + y * *y_stride. False otherwise (some lane may fault, or the memory has
// no view): the lanes then reach the memory one by one.
bool ElementsOfAllLanes(const Memory& memory, int64_t address, int32_t columns, int32_t rows, bool store,
                        int64_t** first, ptrdiff_t* x_stride, ptrdiff_t* y_stride) {
  const MemoryView* view = memory.view();
  // A refusal leaves the three results unset, so callers may read them only after true.
  if (view == nullptr || (store && view->holding) || columns <= 0 || rows <= 0) return false;
  const uint32_t index = U32(address);
  if (index >= view->elements) return false;
  // A memory shared by the lanes has one value per element, so both strides are 0 and all lanes
  // meet at the same place; after a store the last lane's value remains.
  if (view->shared_by_lanes) {
    *first = view->values + index;
    *x_stride = 0;
    *y_stride = 0;
    return true;
  }
  // The view holds element after element, each as rows of lanes. In a view of 20 by 20 lanes,
  // element 3 starts at 3 * 400 = 1200 and its lane (2, 1) is at 1200 + 20 + 2 = 1222.
  if (static_cast<uint32_t>(columns) > view->columns || static_cast<uint32_t>(rows) > view->rows) return false;
  *first = view->values + static_cast<size_t>(index) * view->rows * view->columns;
  *x_stride = 1;
  *y_stride = view->columns;
  return true;
}

// Whether every lane of a lane loop reads the same element of a source.
bool SharedByLanes(const LaneSource& source) { return source.x_stride == 0 && source.y_stride == 0; }

// Whether `element` is one that lanes x < columns, y < rows write at first + x * x_stride +
// y * y_stride (strides not negative).
bool WrittenByLanes(const int64_t* element, const int64_t* first, ptrdiff_t x_stride, ptrdiff_t y_stride,
                    int32_t columns, int32_t rows) {
  // A target without a base has no known place in memory, so nothing is reported as written.
  if (first == nullptr) return false;
  // The addresses are compared as integers because the pointers may belong to different arrays,
  // for which C++ gives no portable order with <.
  const auto at = [](const int64_t* p) { return reinterpret_cast<uintptr_t>(p); };
  // The test covers the whole span from the first to the last lane's element. An element in a gap
  // between rows counts as written too, which costs the caller its quick path but does not change
  // results.
  const int64_t* last = first + (columns - 1) * x_stride + (rows - 1) * y_stride;
  return at(element) >= at(first) && at(element) <= at(last);
}

// Runs `lane(x, y)` at every lane as ForEachLane does, the uniform-address check made at lane
// (0, 0) first, when `lane` is the body of a lane loop whose lanes cannot stall the processor,
// refuse the program or change what the others read. After a check that refuses the program,
// lane (0, 0) still executes, as it does in the lane-by-lane loop.
template <typename Lane>
void RunUncheckedLanes(Processor* processor, int32_t columns, int32_t rows, const Operand* address_operand,
                       Lane lane) {
  if (processor->stalled() || processor->invalid_program() || columns <= 0 || rows <= 0) return;
  // Made once before any lane runs, since the lane body does not look at the address again. It may
  // stall the processor or refuse the program, so both are tested again afterwards.
  ExecutionContext{processor, 0, 0}.CheckUniformAddressOverLanes(address_operand, kAllLanesMask);
  if (processor->stalled() || processor->invalid_program()) {
    lane(0, 0);
    return;
  }
  // Columns are the outer loop, and this order decides which value stays when several lanes write
  // the same element.
  for (int32_t x = 0; x < columns; ++x) {
    for (int32_t y = 0; y < rows; ++y) lane(x, y);
  }
}

}  // namespace

// Returns false when it can't handle the instruction, and each such return comes before the first
// write, so the lanes can still be executed one by one. True means the lanes are done. Of the
// loads, ldp alone is handled.
bool LoadInstruction::ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) {
  if (opcode_ != OPCODE_ldp || output_operands_.empty()) return false;
  // Every data input is read at every lane, so each must resolve; the address is input 0.
  LaneSource address;
  for (size_t i = 0; i < input_operands_.size(); ++i) {
    LaneSource source;
    if (input_operands_[i]->IsDataOperand() && !input_operands_[i]->ResolveSource(processor, columns, rows, &source)) {
      return false;
    }
    if (i == 0) address = source;
  }
  // Without a data operand as input 0 the loop above resolved no address.
  if (!input_operands_[0]->IsDataOperand()) return false;
  LaneTarget result;
  // The target is resolved ahead of any memory access, so that a failure here still leaves nothing
  // changed.
  if (!output_operands_[0]->ResolveTarget(processor, columns, rows, &result)) return false;
  Memory& memory = processor->DataMemory();
  Operand* address_operand = input_operands_[0];
  const int w = modifiers_.width_;
  // Copies that the stores to the lanes' elements cannot change (the resolved ones escaped).
  const LaneSource lane_address = address;
  const LaneTarget lane_result = result;
  // One address for all lanes, every lane's element inside the memory: the elements are read
  // without a test at each lane, the results written as they are where the target allows it.
  int64_t* first = nullptr;
  ptrdiff_t x_stride = 0;
  ptrdiff_t y_stride = 0;
  // A result that a lane writes where the address lies changes the later lanes' address.
  if (SharedByLanes(lane_address) &&
      ElementsOfAllLanes(memory, lane_address.Read(0, 0), columns, rows, false, &first, &x_stride, &y_stride) &&
      (lane_result.held != nullptr || !WrittenByLanes(lane_address.base, lane_result.base, lane_result.x_stride,
                                                      lane_result.y_stride, columns, rows))) {
    // Copies that the stores to the lanes' elements cannot change (the found ones escaped).
    const int64_t* const elements = first;
    const ptrdiff_t element_x_stride = x_stride;
    const ptrdiff_t element_y_stride = y_stride;
    // The direct loop calls Extend, which cuts to the width but does not saturate. Saturating
    // instructions, and targets that are not plain, go through FitToWidth and Write instead.
    if (execution::IsPlain(lane_result) && !modifiers_.saturate_) {
      const bool is_signed = modifiers_.signed_;
      RunUncheckedLanes(processor, columns, rows, address_operand, [&](int32_t x, int32_t y) {
        execution::WritePlain(lane_result, x, y, lane_math::Extend(elements[x * element_x_stride + y * element_y_stride], w, is_signed));
      });
    } else {
      RunUncheckedLanes(processor, columns, rows, address_operand, [&](int32_t x, int32_t y) {
        lane_result.Write(x, y, FitToWidth(elements[x * element_x_stride + y * element_y_stride], w));
      });
    }
    return true;
  }
  // Reached when the address differs between lanes, when some element lies outside the view, or
  // when writing the result could change the address. The address is then read afresh at each
  // lane, after the earlier lanes have written.
  execution::ForEachLane(processor, columns, rows, [&](int32_t x, int32_t y) {
    // The loads take their inputs as read (Instruction::ExtendToWidth).
    const int64_t a = lane_address.Read(x, y);
    if (x == 0 && y == 0) ExecutionContext{processor, 0, 0}.CheckUniformAddressOverLanes(address_operand, kAllLanesMask);
    int64_t value = 0;
    // A lane whose element is not readable keeps its old result; the other lanes go on.
    if (!memory.LoadIfReadable(U32(a), U32(x), U32(y), "ldpInstruction::ReadMemory", &value)) return;
    lane_result.Write(x, y, FitToWidth(value, w));
  });
  return true;
}

// Takes over stp and stia and follows the same contract as the load: false is returned before
// anything is written, and true means that the lanes are done.
bool StoreInstruction::ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) {
  const char* caller = nullptr;
  if (opcode_ == OPCODE_stp) {
    // These names equal the ones the ComputeLane versions pass, so the memory is given the same
    // caller whichever way the store runs.
    caller = "stpInstruction::WriteMemory";
  } else if (opcode_ == OPCODE_stia) {
    caller = "stiaInstruction::WriteMemory";
  } else {
    return false;
  }
  // The last leading data input is the value and those before it are addresses: with n = 3, inputs
  // 0 and 1 are addresses and input 2 is stored. Below 2 there is no address to go with the value.
  const size_t n = CountLeadingDataInputs();
  if (n < 2) return false;
  // Inputs before the stored value are addresses: each is read at every lane; the first is used.
  LaneSource address;
  for (size_t j = 0; j + 1 < n; ++j) {
    LaneSource source;
    if (!input_operands_[j]->ResolveSource(processor, columns, rows, &source)) return false;
    if (j == 0) address = source;
  }
  LaneSource stored;
  if (!input_operands_[n - 1]->ResolveSource(processor, columns, rows, &stored)) return false;
  Memory& memory = processor->DataMemory();
  Operand* address_operand = input_operands_[0];
  const int w = modifiers_.width_;
  // Copies that the stores to the lanes' elements cannot change (the resolved ones escaped).
  const LaneSource lane_address = address;
  const LaneSource lane_stored = stored;
  // One address for all lanes, every lane's element inside the memory and no write held back: the
  // elements are written without a test at each lane.
  int64_t* first = nullptr;
  ptrdiff_t x_stride = 0;
  ptrdiff_t y_stride = 0;
  // If the address itself sat among the elements being written, a store from one lane would change
  // it for the lanes after, so that case goes through the loop at the end.
  if (SharedByLanes(lane_address) &&
      ElementsOfAllLanes(memory, lane_address.Read(0, 0), columns, rows, true, &first, &x_stride, &y_stride) &&
      !WrittenByLanes(lane_address.base, first, x_stride, y_stride, columns, rows)) {
    // Copies that the stores to the lanes' elements cannot change (the found ones escaped).
    int64_t* const elements = first;
    const ptrdiff_t element_x_stride = x_stride;
    const ptrdiff_t element_y_stride = y_stride;
    // Values go straight into the memory's elements, so no target has to be plain here, unlike in
    // the load; saturation alone decides between the two loops.
    if (!modifiers_.saturate_) {
      const bool is_signed = modifiers_.signed_;
      RunUncheckedLanes(processor, columns, rows, address_operand, [&](int32_t x, int32_t y) {
        elements[x * element_x_stride + y * element_y_stride] = lane_math::Extend(lane_stored.Read(x, y), w, is_signed);
      });
    } else {
      RunUncheckedLanes(processor, columns, rows, address_operand, [&](int32_t x, int32_t y) {
        elements[x * element_x_stride + y * element_y_stride] = FitToWidth(lane_stored.Read(x, y), w);
      });
    }
    return true;
  }
  // Leaves the range test and any held-back write to memory.Store at each lane. The address check
  // still happens once, at lane (0, 0), ahead of the first store.
  execution::ForEachLane(processor, columns, rows, [&](int32_t x, int32_t y) {
    // The stores take their addresses as read (Instruction::ExtendToWidth).
    const int64_t a = lane_address.Read(x, y);
    const int64_t value = FitToWidth(lane_stored.Read(x, y), w);
    if (x == 0 && y == 0) ExecutionContext{processor, 0, 0}.CheckUniformAddressOverLanes(address_operand, kAllLanesMask);
    memory.Store(U32(a), U32(x), U32(y), value, caller);
  });
  return true;
}

// The scalar memory is written without a uniform-address check.
void stuInstruction::ComputeLane(const ExecutionContext& context, const int64_t* addresses, int, int64_t value) {
  context.processor_->ScalarMemory().Store(U32(addresses[0]), U32(context.x), U32(context.y), value,
                                           "stuInstruction::WriteMemory");
}

void stwInstruction::ComputeLane(const ExecutionContext& context, const int64_t* addresses, int count, int64_t value) {
  // The first word of the pair arrives as addresses[1] and the second as value, so two leading
  // values are needed.
  CHECK_GE(count, 2);
  // Rounds down to an even element, so addresses 6 and 7 both mean the pair 6 and 7. Flooring
  // keeps this true below zero, where -1 gives -2.
  const int64_t base = 2 * FloorDiv(addresses[0], 2);
  Memory& memory = context.processor_->ScalarMemory();
  memory.Store(U32(base), U32(context.x), U32(context.y), Extend(addresses[1], modifiers_.width_, modifiers_.signed_),
               "stwInstruction::WriteMemory");
  memory.Store(U32(base + 1), U32(context.x), U32(context.y), Extend(value, modifiers_.width_, modifiers_.signed_),
               "stwInstruction::WriteMemory");
}

void outputInstruction::ComputeLane(const ExecutionContext& context, const int64_t* addresses, int, int64_t value) {
  const int64_t step_x = addresses[GRID_X_COORD + GRID_COORD_DIVISOR];
  const int64_t step_y = addresses[GRID_Y_COORD + GRID_COORD_DIVISOR];
  // With a step of 4 the lanes at 0, 4, 8 and so on write; a step of 0 leaves just coordinate 0.
  // Both axes must agree, so that one lane writes for each step-sized cell. Lanes that don't write
  // return before their grid coordinates are resolved.
  const bool x_writes = step_x == 0 ? context.x == 0 : FloorMod(context.x, step_x) == 0;
  const bool y_writes = step_y == 0 ? context.y == 0 : FloorMod(context.y, step_y) == 0;
  if (!x_writes || !y_writes) return;
  CheckGridCoordinates();
  const int64_t x = ResolveGridCoordinate(0, context, &addresses[GRID_X_COORD]);
  const int64_t y = ResolveGridCoordinate(1, context, &addresses[GRID_Y_COORD]);
  const int64_t element = ComponentIndex(addresses[GRID_BUFFER_ID], addresses[GRID_Z_COORD]);
  context.processor_->OutputMemory().Store(U32(element), U32(x), U32(y), value, "outputInstruction::WriteMemory");
}

void lduInstruction::Execute(const ExecutionContext& context) {
  const int64_t base = Input(0)->Read(context);
  Memory& memory = context.processor_->ScalarMemory();
  // Counts data outputs only, so they receive consecutive elements from the base even with outputs
  // of other kinds between them.
  int64_t k = 0;
  for (Operand* output : output_operands_) {
    if (!output->IsData()) continue;
    output->Write(context, FitToWidth(memory.Load(U32(base + k), U32(context.x), U32(context.y),
                                                  "lduInstruction::Execute"),
                                      modifiers_.width_));
    ++k;
  }
}

void ldwInstruction::Execute(const ExecutionContext& context) {
  // Uses the same even rounding as stw, so a pair stored there at address 7 is read back here from
  // elements 6 and 7, the lower one into output 0.
  const int64_t base = 2 * FloorDiv(Input(0)->Read(context), 2);
  Memory& memory = context.processor_->ScalarMemory();
  Output(0)->Write(context, FitToWidth(memory.Load(U32(base), U32(context.x), U32(context.y), "ldwInstruction::Execute"),
                                       modifiers_.width_));
  Output(1)->Write(context, FitToWidth(memory.Load(U32(base + 1), U32(context.x), U32(context.y),
                                                   "ldwInstruction::Execute"),
                                       modifiers_.width_));
}

// Copies a vector of inputs to the outputs with one element exchanged. A lane that is switched off
// returns early and leaves its outputs as they were.
void vstpmInstruction::Execute(const ExecutionContext& context) {
  if (!context.IsLaneEnabled(Input(0)->Read(context))) return;
  // An offset of 8 with a size of 4 gives k = 2: output 2 takes input 2, the new value, while
  // outputs 0 and 1 take inputs 4 and 5. A k outside the vector makes a plain copy.
  const int64_t k = base::DivideExactly(Input(1)->Read(context), Input(3)->Read(context));
  for (size_t i = 0; i + 4 < input_operands_.size() && i < output_operands_.size(); ++i) {
    Operand* source = input_operands_[i + 4];
    if (!source->IsData()) continue;
    const int64_t value = static_cast<int64_t>(i) == k ? Input(2)->Read(context) : source->Read(context);
    output_operands_[i]->Write(context, value);
  }
}

void vlduInstruction::Execute(const ExecutionContext& context) {
  const int64_t base = Input(0)->Read(context);
  int64_t i = 0;
  for (Operand* output : output_operands_) {
    if (!output->IsData()) continue;
    // The vector starts at input 2 and the base shifts the window: with base 1 the first data
    // output reads input 3 and the second input 4. The base must keep base + 2 + i within the
    // inputs.
    output->Write(context, Extend(Input(static_cast<int>(base + 2 + i))->Read(context), modifiers_.width_,
                                  modifiers_.signed_));
    ++i;
  }
}

// ---------------------------------------------------------------------------------------------
// Control

void terminateInstruction::Execute(const ExecutionContext& context) { context.processor_->Halt(); }

// The instruction's own text goes along with the result, so that a failed assertion can be told
// from others.
void assertInstruction::Execute(const ExecutionContext& context) {
  context.processor_->Assert(Input(0)->Read(context) != 0, ToString());
}

void interruptInstruction::Execute(const ExecutionContext& context) {
  // A callback is needed only when the interrupt fires; with a zero condition a processor without
  // one is accepted.
  if (Input(0)->Read(context) == 0) return;
  const Processor::InterruptCallback& interrupt_callback_ = context.processor_->interrupt_callback();
  CHECK(interrupt_callback_) << "Unhandled interrupt";
  interrupt_callback_(Input(1)->Read(context));
}

// These four opcodes change no state when they are executed.
void snopInstruction::Execute(const ExecutionContext&) {}
void membarInstruction::Execute(const ExecutionContext&) {}
void membarallInstruction::Execute(const ExecutionContext&) {}
void memdepInstruction::Execute(const ExecutionContext&) {}

// A nonzero condition skips the block: the next position is the one after the matching block end,
// so the block end does not run either.
void block_startInstruction::Execute(const ExecutionContext& context) {
  if (Input(1)->Read(context) == 0) return;
  context.processor_->SetPc(ClosingInstruction(this)->position() + 1);
}

void block_endInstruction::Execute(const ExecutionContext& context) {
  if (Input(1)->Read(context) == 0) return;
  // The jump goes to the block start itself and not behind it, so its own condition is read again
  // before the body repeats.
  context.processor_->SetPc(OpeningInstruction(this)->position());
}

// Input 1 is the condition and the carried values start at input 2. A true condition hands them to
// this instruction's outputs and enters the body.
void ifInstruction::Execute(const ExecutionContext& context) {
  if (Input(1)->Read(context) != 0) {
    CopyInputsToOutputs(context, Tail(input_operands_, 2), Tail(output_operands_, 2));
    return;
  }
  Instruction* endif = ClosingInstruction(this);
  context.processor_->SetPc(endif->position() + 1);
  // The jump passes over the endif, so the values for its outputs are written from here.
  CopyInputsToOutputs(context, Tail(input_operands_, 2), Tail(endif->Outputs(), 2));
}

void endifInstruction::Execute(const ExecutionContext& context) {
  CopyInputsToOutputs(context, Tail(input_operands_, 2), Tail(OpeningInstruction(this)->Inputs(), 2));
}

// Inputs 1 and 2 are the counter and the limit, and carried values start at index 4 on both sides.
// The test comes before the body, so a loop whose counter starts at or above the limit never
// enters it.
void loopInstruction::Execute(const ExecutionContext& context) {
  // Both sides are extended alike before they are compared, and the signedness matters: at width
  // 16, 0xFFFF is -1 when signed and 65535 when not.
  const int64_t counter = Extend(Input(1)->Read(context), modifiers_.width_, modifiers_.signed_);
  const int64_t limit = Extend(Input(2)->Read(context), modifiers_.width_, modifiers_.signed_);
  if (counter < limit) {
    Output(1)->Write(context, counter);
    CopyInputsToOutputs(context, Tail(input_operands_, 4), Tail(output_operands_, 4));
    return;
  }
  Instruction* endloop = ClosingInstruction(this);
  // Leaving the loop skips the endloop, so its counter output and carried outputs are filled here
  // with the final values.
  context.processor_->SetPc(endloop->position() + 1);
  endloop->Output(1)->Write(context, counter);
  CopyInputsToOutputs(context, Tail(input_operands_, 4), Tail(endloop->Outputs(), 4));
}

void endloopInstruction::Execute(const ExecutionContext& context) {
  const int64_t counter = Extend(Input(1)->Read(context), modifiers_.width_, modifiers_.signed_);
  const int64_t step = Extend(Input(3)->Read(context), modifiers_.width_, modifiers_.signed_);
  Output(1)->Write(context, lane_math::Add(counter, step));
  Instruction* loop = OpeningInstruction(this);
  // Returns to the loop instruction itself, so that its limit test runs again. The carried values
  // go into that instruction's input operands, from which it passes them on.
  context.processor_->SetPc(loop->position());
  CopyInputsToOutputs(context, Tail(input_operands_, 4), Tail(loop->Inputs(), 4));
}

// The operand's index is the argument here, so the register's content is not read; stalli passes
// the value read from its input instead.
void stallInstruction::Execute(const ExecutionContext& context) { StallCheck(context, Input(0)->Index()); }
void stalliInstruction::Execute(const ExecutionContext& context) { StallCheck(context, Input(0)->Read(context)); }

void vbranchInstruction::Execute(const ExecutionContext& context) { Output(0)->Write(context, Input(0)->Read(context)); }

// ---------------------------------------------------------------------------------------------
// Status

namespace {

// The status value of rdstat and srdstat for a scalar destination.
int64_t ScalarStatus(const ExecutionContext& context, int64_t selector) {
  return context.ReadStatusInput(selector);
}

}  // namespace

void rdstatInstruction::Execute(const ExecutionContext& context) {
  const int64_t selector = Extend(Input(0)->Read(context), modifiers_.width_, modifiers_.signed_);
  Operand* output = Output(0);
  int64_t value = 0;
  if (output->IsScalar()) {
    value = ScalarStatus(context, selector);
    // ReadStatusInput may refuse the program, and then the output must stay unwritten.
    if (context.processor_->invalid_program()) return;
  } else {
    const int64_t x = execution::LaneCoordinate(context.x);
    const int64_t y = execution::LaneCoordinate(context.y);
    // A vector destination knows three selectors: the lane's x, its y, and both packed, where lane
    // (3, 5) gives 3 * 256 + 5 = 773. Other selectors refuse the program and write nothing.
    switch (selector) {
      case 0: value = x; break;
      case 1: value = y; break;
      case 2: value = (x << 8) | y; break;
      default: context.processor_->FailCheck("Unimplemented code Invalid input for rdstat"); return;
    }
  }
  output->Write(context, FitToWidth(value, modifiers_.width_));
}

void srdstatInstruction::Execute(const ExecutionContext& context) {
  const int64_t selector = Extend(Input(0)->Read(context), modifiers_.width_, modifiers_.signed_);
  Operand* output = Output(0);
  // A vector destination refuses the program, and the return keeps the output unwritten; rdstat
  // accepts such destinations.
  if (!output->IsScalar()) {
    context.processor_->FailCheck("Check failed: output->IsScalar() srdstat must have scalar dest reg");
    return;
  }
  const int64_t value = ScalarStatus(context, selector);
  if (context.processor_->invalid_program()) return;
  output->Write(context, FitToWidth(value, modifiers_.width_));
}

void quadrantInstruction::Execute(const ExecutionContext& context) {
  const int64_t q = Input(0)->Read(context);
  const int64_t x = execution::LaneCoordinate(context.x);
  const int64_t y = execution::LaneCoordinate(context.y);
  // Bits 0 to 4 of q split the lanes along x and bits 5 to 9 along y. With q = 200 the splits are
  // x = 8 and y = 6: lane (10, 3) adds 1, lane (2, 7) adds 2 and lane (10, 7) adds 3 to input 1.
  const int64_t value = Input(1)->Read(context) + (x >= (q & 31) ? 1 : 0) + (y >= ((q >> 5) & 31) ? 2 : 0);
  Output(0)->Write(context, value);
}

void is_first_xyInstruction::Execute(const ExecutionContext& context) {
  const int64_t dim = Input(0)->Read(context);
  constexpr int64_t MAX_DIMENSIONS = Processor::MAX_DIMENSIONS;
  // The dimension must lie in 0 to MAX_DIMENSIONS - 1 before it is narrowed to int.
  CHECK_LT(dim, MAX_DIMENSIONS);
  CHECK_GE(dim, 0);
  Output(0)->Write(context, context.processor_->IsFirst(static_cast<int>(dim)) ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Transfers between lanes

void shiftInstruction::Execute(const ExecutionContext& context) {
  // Leaving the halo out is accepted just for ISA versions after the first one.
  if (!modifiers_.execute_in_halo_) CHECK(context.processor_->GetIsaVersion() > kIsaVersionOskel);
  Output(0)->Write(context, context.ReadNeighbour(modifiers_.execute_in_halo_, Input(0), Input(1)->Read(context),
                                                  Input(2)->Read(context)));
}

// Reads along x only, at most 4 lanes away in either direction; rdny does the same along y.
void rdnxInstruction::Execute(const ExecutionContext& context) {
  Output(0)->Write(context, context.ReadNeighbour(true, Input(0), ClampedOffset(Input(1)->Read(context)), 0));
}

void rdnyInstruction::Execute(const ExecutionContext& context) {
  Output(0)->Write(context, context.ReadNeighbour(true, Input(0), 0, ClampedOffset(Input(1)->Read(context))));
}

// The control word holds the offset in bits 0 to 3, the mask in bits 4 to 7 with its fifth bit in
// bit 9, and the axis in bit 8. For 0x112 the offset is 2, the mask 1 and the axis y, so the odd
// rows read from two rows further on. NeighbourLanes decodes the same layout twice more, and the
// three must stay alike.
void rdnxyiInstruction::Execute(const ExecutionContext& context) {
  const int64_t control = Input(1)->Read(context);
  const bool along_y = (control & 0x100) != 0;
  const int64_t offset = ClampedOffset(control);
  const int64_t mask = ((control >> 4) & 0xF) | (((control >> 9) & 1) << 4);
  const int64_t coordinate = execution::LaneCoordinate(along_y ? context.y : context.x);
  // A lane takes part when its coordinate has all the mask bits set, so mask 0 selects all lanes.
  // A lane left out takes input 2, or keeps its old output when there is no such data input.
  if ((coordinate & mask) != mask) {
    if (input_operands_.size() > 2 && input_operands_[2]->IsData()) Output(0)->Write(context, Input(2)->Read(context));
    return;
  }
  Output(0)->Write(context,
                   context.ReadNeighbour(true, Input(0), along_y ? 0 : offset, along_y ? offset : 0));
}

namespace {

// `value` modulo `wrap` (positive), without a division for values below twice the wrap.
inline int64_t Wrap(int64_t value, int64_t wrap) {
  // With a wrap of 20, 23 becomes 3 by one subtraction, while -1 goes through FloorMod and becomes
  // 19.
  if (value >= 0 && value < wrap) return value;
  if (value >= wrap && value < 2 * wrap) return value - wrap;
  return FloorMod(value, wrap);
}

// rdnxyi at every lane: the control word, the neighbour source and the value of the lanes the mask
// leaves out resolved once.
bool NeighbourLanes(Instruction* instruction, Processor* processor, int32_t columns, int32_t rows) {
  const std::vector<Operand*>& inputs = instruction->Inputs();
  if (inputs.size() < 2 || instruction->Outputs().empty()) return false;
  const Operand* neighbour = inputs[0];
  const int64_t lane_columns = processor->GetWidth();
  const int64_t lane_rows = processor->GetHeight();
  const bool shift_class = neighbour->IsShiftClass();
  // Shift-class operands hold the halo lanes too, so their neighbours wrap around the array plus
  // halo; others wrap at the array's edge. With 16 columns and a halo of 4, lane 17 at offset 4
  // reads lane 1 of a shift-class operand.
  const int64_t wrap_x = lane_columns + (shift_class ? processor->GetHaloWidth() : 0);
  const int64_t wrap_y = lane_rows + (shift_class ? processor->GetHaloHeight() : 0);
  if (wrap_x <= 0 || wrap_y <= 0) return false;
  const int64_t readable_x = lane_columns + (shift_class ? processor->GetHaloWidth() : 0);
  const int64_t readable_y = lane_rows + (shift_class ? processor->GetHaloHeight() : 0);
  LaneSource resolved_source;
  LaneSource resolved_control;
  LaneSource resolved_kept;
  const bool has_kept = inputs.size() > 2 && inputs[2]->IsData();
  // The source is resolved over all lanes that can be read, not just columns by rows, because a
  // neighbour may lie outside the lanes that execute.
  if (!neighbour->ResolveSource(processor, static_cast<int32_t>(readable_x), static_cast<int32_t>(readable_y),
                                &resolved_source) ||
      !inputs[1]->ResolveSource(processor, columns, rows, &resolved_control) ||
      (has_kept && !inputs[2]->ResolveSource(processor, columns, rows, &resolved_kept))) {
    return false;
  }
  LaneTarget resolved;
  if (!instruction->Output(0)->ResolveTarget(processor, columns, rows, &resolved)) return false;
  // Copies that the stores to the lanes' elements cannot change (the resolved ones escaped).
  const LaneSource source = resolved_source;
  const LaneSource control = resolved_control;
  const LaneSource kept = resolved_kept;
  const LaneTarget result = resolved;
  // One control word for all lanes, whose element no lane writes (a write held back is not seen):
  // it is decoded once, and each column's neighbour found once. The lanes cannot stall the
  // processor or refuse the program.
  if (control.x_stride == 0 && control.y_stride == 0 && columns > 0 && rows > 0 &&
      (result.held != nullptr || result.base == nullptr ||
       !WrittenByLanes(control.base, result.base, result.x_stride, result.y_stride, columns, rows))) {
    // The lanes would do nothing on a stalled processor or a refused program, so they count as
    // handled.
    if (processor->stalled() || processor->invalid_program()) return true;
    const int64_t word = control.Read(0, 0);
    const bool along_y = (word & 0x100) != 0;
    const int64_t offset = ClampedOffset(word);
    const int64_t mask = ((word >> 4) & 0xF) | (((word >> 9) & 1) << 4);
    const int64_t dx = along_y ? 0 : offset;
    const int64_t dy = along_y ? offset : 0;
    const auto lane = [&](int32_t x, int32_t y) {
      // Lanes outside the mask return before any neighbour is looked up, as in the single-lane
      // version.
      if (!(along_y ? (y & mask) == mask : (x & mask) == mask)) {
        if (has_kept) result.Write(x, y, kept.Read(x, y));
        return;
      }
      // Adding the wrap first keeps small negative offsets on the short path: lane 0 at offset -4
      // with a wrap of 20 asks for 16 directly.
      const int64_t nx = Wrap(x + dx + wrap_x, wrap_x);
      const int64_t ny = Wrap(y + dy + wrap_y, wrap_y);
      int64_t value = 0;
      if (nx < readable_x && ny < readable_y) value = source.Read(static_cast<int32_t>(nx), static_cast<int32_t>(ny));
      result.Write(x, y, value);
    };
    // A result apart from the source (or held back) lets the lanes go row after row, along the
    // storage; one that overlaps it keeps the lanes' order, in which later lanes read what earlier
    // ones wrote.
    const auto at = [](const int64_t* p) { return reinterpret_cast<uintptr_t>(p); };
    // Finds the last element of each side; together with the bases they bound the spans that are
    // compared below.
    const int64_t* source_last = source.base + (readable_x - 1) * source.x_stride + (readable_y - 1) * source.y_stride;
    const int64_t* result_last =
        result.base == nullptr ? nullptr : result.base + (columns - 1) * result.x_stride + (rows - 1) * result.y_stride;
    // Only the outer spans are compared, so interleaved storage counts as overlapping and takes
    // the slower, ordered loop. Writes that are held back don't show up in the source, so such a
    // target counts as apart.
    const bool apart = result.base == nullptr || result.held != nullptr || at(result_last) < at(source.base) ||
                       at(result.base) > at(source_last);
    // Sets the size of the two stack tables below; larger grids go through the lane-by-lane loop
    // instead.
    constexpr int32_t kMaxLanes = 256;
    if (!apart || columns > kMaxLanes || rows > kMaxLanes) {
      // Keeps columns as the outer loop, because with overlapping storage the order decides which
      // values later lanes read.
      for (int32_t x = 0; x < columns; ++x) {
        for (int32_t y = 0; y < rows; ++y) lane(x, y);
      }
      return true;
    }
    // The source element of each lane column and row, found once (-1: outside what the source
    // holds, the lane reads 0).
    ptrdiff_t source_column[kMaxLanes];
    ptrdiff_t source_row[kMaxLanes];
    // Entries are offsets already multiplied by the stride, so a lane's source element is at base
    // + row + column. Usable offsets are not negative, which leaves -1 free as the mark.
    for (int32_t x = 0; x < columns; ++x) {
      const int64_t nx = Wrap(x + dx + wrap_x, wrap_x);
      source_column[x] = nx < readable_x ? nx * source.x_stride : -1;
    }
    for (int32_t y = 0; y < rows; ++y) {
      const int64_t ny = Wrap(y + dy + wrap_y, wrap_y);
      source_row[y] = ny < readable_y ? ny * source.y_stride : -1;
    }
    // The writer is a parameter, so the plain and the general targets share the same choice of
    // lanes and differ just in how a value is put down.
    const auto rows_of_lanes = [&](auto write) {
      for (int32_t y = 0; y < rows; ++y) {
        // When the mask works along y, one test settles the whole row; along x the rows stay open
        // and the lanes are tested one by one.
        const bool row_reads = !along_y || (y & mask) == mask;
        // A row that neither reads nor has a kept value has nothing to write.
        if (!row_reads && !has_kept) continue;
        const ptrdiff_t row = source_row[y];
        for (int32_t x = 0; x < columns; ++x) {
          if (!row_reads || (!along_y && (x & mask) != mask)) {
            if (has_kept) write(x, y, kept.Read(x, y));
            continue;
          }
          const ptrdiff_t column = source_column[x];
          write(x, y, row < 0 || column < 0 ? 0 : source.base[row + column]);
        }
      }
    };
    // Needs results that lie side by side in a row, and rows that are wholly in or wholly out. The
    // second holds when the mask works along y or is 0; a mask along x mixes both kinds of lane in
    // one row.
    if (execution::IsPlain(result) && result.x_stride == 1 && (along_y || mask == 0)) {
      // The rows whose every lane reads its neighbour (all when the mask selects along y) go as
      // one loop over the row's elements; the others as above.
      for (int32_t y = 0; y < rows; ++y) {
        int64_t* const target = result.base + y * result.y_stride;
        if (along_y && (y & mask) != mask) {
          for (int32_t x = 0; x < columns; ++x) {
            // Without a kept value the row's old results stay as they are.
            if (has_kept) target[x] = kept.Read(x, y);
          }
          continue;
        }
        const ptrdiff_t row = source_row[y];
        // No lane of this row has a source element, so the whole row becomes 0.
        if (row < 0) {
          std::fill_n(target, columns, int64_t{0});
          continue;
        }
        const int64_t* const source_elements = source.base + row;
        for (int32_t x = 0; x < columns; ++x) {
          const ptrdiff_t column = source_column[x];
          target[x] = column < 0 ? 0 : source_elements[column];
        }
      }
    } else if (execution::IsPlain(result)) {
      rows_of_lanes([&](int32_t x, int32_t y, int64_t value) { execution::WritePlain(result, x, y, value); });
    } else {
      rows_of_lanes([&](int32_t x, int32_t y, int64_t value) { result.Write(x, y, value); });
    }
    return true;
  }
  // Used when the control word differs between lanes or when a result may overwrite it. The word
  // is read and decoded again at each lane, so a change made by an earlier lane is seen.
  execution::ForEachLane(processor, columns, rows, [&](int32_t x, int32_t y) {
    const int64_t word = control.Read(x, y);
    const bool along_y = (word & 0x100) != 0;
    const int64_t offset = ClampedOffset(word);
    const int64_t mask = ((word >> 4) & 0xF) | (((word >> 9) & 1) << 4);
    const int64_t coordinate = along_y ? y : x;
    if ((coordinate & mask) != mask) {
      if (has_kept) result.Write(x, y, kept.Read(x, y));
      return;
    }
    const int64_t nx = Wrap(x + (along_y ? 0 : offset) + wrap_x, wrap_x);
    const int64_t ny = Wrap(y + (along_y ? offset : 0) + wrap_y, wrap_y);
    int64_t value = 0;
    if (nx < readable_x && ny < readable_y) value = source.Read(static_cast<int32_t>(nx), static_cast<int32_t>(ny));
    result.Write(x, y, value);
  });
  return true;
}

}  // namespace

// Handles rdnxyi alone; false tells the caller that nothing was done and the lanes have to be
// executed singly.
bool Instruction::ExecuteLanes(Processor* processor, int32_t columns, int32_t rows) {
  if (opcode_ == OPCODE_rdnxyi) return NeighbourLanes(this, processor, columns, rows);
  return false;
}

void share_groupInstruction::Execute(const ExecutionContext& context) {
  Processor* processor = context.processor_;
  const int64_t group_x = Input(1)->Read(context);
  const int64_t group_y = Input(2)->Read(context);
  const int64_t group_width = processor->GetGroupWidth();
  const int64_t group_height = processor->GetGroupHeight();
  CHECK_LT(group_x, group_width);
  CHECK_LT(group_y, group_height);
  CHECK_GE(group_x, 0);
  CHECK_GE(group_y, 0);
  // Finds the lane at the given position within the executing lane's own group. With groups 4 wide
  // and group_x = 1, lane 6 is in the group that starts at 4 and reads lane 5. The checks above
  // keep the position inside the group.
  const ExecutionContext source{processor,
                                static_cast<int32_t>(group_x + group_width * FloorDiv(context.x, group_width)),
                                static_cast<int32_t>(group_y + group_height * FloorDiv(context.y, group_height))};
  Output(0)->Write(context, Input(0)->Read(source));
}

void broadcastInstruction::Execute(const ExecutionContext& context) {
  Operand* output = Output(0);
  // A scalar output has one value for all lanes, so lane (0, 0) alone writes it.
  if (output->IsScalar() && (context.x != 0 || context.y != 0)) return;
  const int64_t x = execution::LaneCoordinate(context.x);
  const int64_t y = execution::LaneCoordinate(context.y);
  // Repeats a tile over the lanes: inputs 1 and 2 give its origin, inputs 3 and 4 its size. With
  // origin 8 and size 4, lane 6 reads lane 8 + 2 = 10.
  const ExecutionContext source{context.processor_,
                                static_cast<int32_t>(Input(1)->Read(context) + FloorMod(x, Input(3)->Read(context))),
                                static_cast<int32_t>(Input(2)->Read(context) + FloorMod(y, Input(4)->Read(context)))};
  output->Write(context, FitToWidth(Input(0)->Read(source), modifiers_.width_));
}

void butterflyInstruction::Execute(const ExecutionContext& context) {
  // The mask keeps the shift count in 0 to 63, where the shift is defined.
  const int64_t m = int64_t{1} << (Input(1)->Read(context) & 63);
  const bool along_y = Input(2)->Read(context) != 0;
  const int64_t x = execution::LaneCoordinate(context.x);
  const int64_t y = execution::LaneCoordinate(context.y);
  const int64_t coordinate = along_y ? y : x;
  // Flipping one bit pairs the lanes: with m = 4, lane 1 reads lane 5 and lane 5 reads lane 1.
  const ExecutionContext source{context.processor_, static_cast<int32_t>(along_y ? x : (x ^ m)),
                                static_cast<int32_t>(along_y ? (y ^ m) : y)};
  int64_t value = Input(0)->Read(source);
  // Only the upper lane of a pair, the one with the bit set, is negated; with m = 4, lane 5 gets
  // the negated value of lane 1 and lane 1 gets lane 5's value unchanged.
  if (Input(3)->Read(context) != 0 && (coordinate & m) != 0) value = lane_math::Neg(value);
  Output(0)->Write(context, FitToWidth(value, modifiers_.width_));
}

void compactInstruction::Execute(const ExecutionContext& context) {
  Processor* processor = context.processor_;
  const Operand* source_operand = Input(0);
  const bool shift_class = source_operand->IsShiftClass();
  const int64_t columns = processor->GetWidth() + (shift_class ? processor->GetHaloWidth() : 0);
  const int64_t rows = processor->GetHeight() + (shift_class ? processor->GetHaloHeight() : 0);
  const int64_t x = execution::LaneCoordinate(context.x);
  const int64_t y = execution::LaneCoordinate(context.y);
  // Gathers every n-th lane towards the origin, wrapping at the edge: with factor 2 and 16
  // columns, lane 3 reads lane 6, and lane 9 reads 18 mod 16 = 2. The edge includes the halo for
  // shift-class sources.
  const ExecutionContext source{processor, static_cast<int32_t>(FloorMod(x * Input(1)->Read(context), columns)),
                                static_cast<int32_t>(FloorMod(y * Input(2)->Read(context), rows))};
  Output(0)->Write(context, FitToWidth(source_operand->Read(source), modifiers_.width_));
}

void expandInstruction::Execute(const ExecutionContext& context) {
  const int64_t x = execution::LaneCoordinate(context.x);
  const int64_t y = execution::LaneCoordinate(context.y);
  // Spreads each source lane over a run of lanes: with factor 2, lanes 4 and 5 both read lane 2.
  const ExecutionContext source{context.processor_, static_cast<int32_t>(FloorDiv(x, Input(1)->Read(context))),
                                static_cast<int32_t>(FloorDiv(y, Input(2)->Read(context)))};
  Output(0)->Write(context, FitToWidth(Input(0)->Read(source), modifiers_.width_));
}

void assembleInstruction::Execute(const ExecutionContext& context) {
  const int64_t a = Input(0)->Read(context);
  const int64_t b = Input(1)->Read(context);
  const int64_t c = Input(2)->Read(context);
  const int64_t d = Input(3)->Read(context);
  // A flag is set while the shifted coordinate stays inside the tile size. With a = 3 and b = 16,
  // lane 10 gives 13 and stays inside, while lane 14 gives 17 and crosses into the next tile.
  const bool flag_x = a + execution::LaneCoordinate(context.x) < b;
  const bool flag_y = c + execution::LaneCoordinate(context.y) < d;
  // Both flags choose input 4, y alone input 5, x alone input 6 and neither input 7.
  const int source = 7 - (flag_x ? 1 : 0) - 2 * (flag_y ? 1 : 0);
  // Past the edge the tile size is taken off the offset: lane 14 reads at 3 - 16 = -13, which is
  // lane 1 of the chosen tile.
  Output(0)->Write(context, context.ReadNeighbour(true, Input(source), a - (flag_x ? 0 : b), c - (flag_y ? 0 : d)));
}

void makehaloInstruction::Execute(const ExecutionContext& context) {
  Processor* processor = context.processor_;
  // Lanes of the array take input 0 and halo lanes take input 1; just the chosen input is read.
  const bool inside = context.x < processor->GetWidth() && context.y < processor->GetHeight();
  Output(0)->Write(context, (inside ? Input(0) : Input(1))->Read(context));
}

// ---------------------------------------------------------------------------------------------
// Line-buffer transfers

void ldvecInstruction::Execute(const ExecutionContext& context) {
  // Input 4 switches the transfer; when it is 0 the request is not even built.
  if (Input(4)->Read(context) == 0) return;
  // Output 0 is handed to the model separately, so the loaded values start at output 1, and their
  // number sets the width of the request.
  const std::vector<Operand*> destinations = Tail(output_operands_, 1);
  const LineBufferRequest request = VectorRequest(this, context, destinations.size());
  LineBufferModel* model = context.processor_->line_buffer_model();
  // Without a line-buffer model no output is written, though the alignment check in VectorRequest
  // has already run.
  if (model != nullptr) model->Read(context, output_operands_.empty() ? nullptr : Output(0), destinations, request);
}

void stvecInstruction::Execute(const ExecutionContext& context) {
  if (Input(4)->Read(context) == 0) return;
  // The values to store begin at input 14; their number decides how many blocks the request
  // covers.
  const std::vector<Operand*> sources = Tail(input_operands_, 14);
  const LineBufferRequest request = VectorRequest(this, context, sources.size());
  LineBufferModel* model = context.processor_->line_buffer_model();
  if (model != nullptr) model->Write(context, output_operands_.empty() ? nullptr : Output(0), sources, request);
}

void ldsheetInstruction::Execute(const ExecutionContext& context) {
  if (Input(4)->Read(context) == 0) return;
  LineBufferRequest request = TransferRequest(this, context);
  // The inputs are laid out in fixed groups: coordinates at 1 to 3, the condition at 4, switches
  // at 5 to 7, four values at 8 to 11 and the two halves of the offset at 12 and 13.
  for (int i = 0; i < 3; ++i) request.coordinates[static_cast<size_t>(i)] = Input(1 + i)->Read(context);
  TransferSwitches(this, context, &request);
  for (int i = 0; i < 4; ++i) {
    request.values[static_cast<size_t>(i)] = static_cast<int32_t>(Input(8 + i)->Read(context));
  }
  // The offset comes as a low and a high part and is negated: parts 4 and 0 give -4, and parts 0
  // and 1 give -4294967296.
  request.offset = lane_math::Neg(lane_math::Add(Input(12)->Read(context), lane_math::Shl(Input(13)->Read(context), 32)));
  request.flip_x = HasModifier(INSTRUCTION_MODIFIER_flip_x);
  request.flip_y = HasModifier(INSTRUCTION_MODIFIER_flip_y);
  LineBufferModel* model = context.processor_->line_buffer_model();
  if (model != nullptr) {
    model->Read(context, output_operands_.empty() ? nullptr : Output(0), Tail(output_operands_, 1), request);
  }
}

void consumeInstruction::Execute(const ExecutionContext& context) {
  if (Input(4)->Read(context) == 0) return;
  LineBufferRequest request = TransferRequest(this, context);
  // Just two coordinates are filled in here, unlike the three of ldsheet.
  request.coordinates[0] = Input(1)->Read(context);
  request.coordinates[1] = Input(2)->Read(context);
  TransferSwitches(this, context, &request);
  LineBufferModel* model = context.processor_->line_buffer_model();
  if (model == nullptr) return;
  // The model is called even when no output takes the result, because consuming changes the
  // model's state and not just the output.
  const int64_t result = model->Consume(context, request);
  if (GetNumDataOutputs() == 0) return;
  CHECK(GetNumDataOutputs() == 1);
  // The one data output may stand at any place among the outputs, so it is searched for.
  for (Operand* output : output_operands_) {
    if (output->IsData()) output->Write(context, result);
  }
}

// ---------------------------------------------------------------------------------------------
// Dumps

void dumpInstruction::Execute(const ExecutionContext& context) { DumpInputs(this, context, 0, nullptr); }

void dumpcInstruction::Execute(const ExecutionContext& context) {
  const Operand* condition = Input(0);
  // A scalar condition decides about the dump as a whole, and no mask is needed. The inputs to
  // print start at 1, since input 0 is the condition itself.
  if (condition->IsScalar()) {
    if (condition->Read(context) != 0) DumpInputs(this, context, 1, nullptr);
    return;
  }
  const Array2d<int64_t> values = execution::ReadAllLanes(context, condition);
  // A vector condition becomes one bit per lane, in the order in which the array stores its values
  // and with the array's own size, so bits and dimensions belong together.
  DumpMask mask;
  mask.width = values.width();
  mask.height = values.height();
  bool any = false;
  for (int64_t value : values.values()) {
    mask.bits.push_back(value != 0);
    any = any || value != 0;
  }
  // When no lane is selected nothing is printed, not even the text inputs.
  if (any) DumpInputs(this, context, 1, &mask);
}
