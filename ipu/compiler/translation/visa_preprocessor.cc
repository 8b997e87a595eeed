#include "ipu/compiler/translation/visa_preprocessor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program_symbol_table.h"
#include "ipu/compiler/translation/alignment_inference.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/constant_folding.h"
#include "ipu/compiler/translation/preload_buffer_selection.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// One I/O access as the buffer derivation reads it.
struct IOAccess {
  int32_t type = IO_UNSET;
  Bounds x_bounds = Bounds(0, 0);
  Bounds y_bounds = Bounds(0, 0);
  Bounds z_bounds = Bounds(0, 0);
  bool dynamic_z = false;
  // Memory accesses are as deep as their z extent; group-local ones share it among scalar-memory
  // entries.
  enum class Depth { kOne, kZExtent, kZExtentPerScalarEntry };
  Depth depth = Depth::kOne;
  int64_t scale_x = 1;
  int64_t scale_y = 1;
  int64_t divisor_x = 1;
  int64_t divisor_y = 1;
  bool commit = false;
};

// The operand's entry in the bounds table; an operand without one is unbounded. No entry is made.
Bounds BoundsOf(const Program* program, const Operand* operand) {
  auto it = program->bounds().find(operand->id());
  return it == program->bounds().end() ? Bounds::Unbounded() : it->second;
}

// The table access of `inst` through its index (input 1), which plays the part of z.
IOAccess IndexedAccess(const Program* program, const Instruction* inst, int32_t type, bool dynamic_z_possible,
                       IOAccess::Depth depth) {
  IOAccess access;
  access.type = type;
  access.z_bounds = BoundsOf(program, inst->Input(1));
  access.dynamic_z = dynamic_z_possible && !inst->Input(1)->IsConstant();
  access.depth = depth;
  return access;
}

IOAccess GridAccess(const Program* program, const Instruction* inst, int32_t type) {
  CHECK(inst->Input(GRID_X_COORD + GRID_COORD_SCALE)->IsScalar()) << inst;
  CHECK(inst->Input(GRID_X_COORD + GRID_COORD_DIVISOR)->IsConstant()) << inst;
  CHECK(inst->Input(GRID_Y_COORD + GRID_COORD_SCALE)->IsScalar()) << inst;
  CHECK(inst->Input(GRID_Y_COORD + GRID_COORD_DIVISOR)->IsConstant()) << inst;
  IOAccess access;
  access.type = type;
  access.x_bounds = BoundsOf(program, inst->Input(GRID_X_COORD + GRID_COORD_OFFSET));
  access.y_bounds = BoundsOf(program, inst->Input(GRID_Y_COORD + GRID_COORD_OFFSET));
  access.z_bounds = BoundsOf(program, inst->Input(GRID_Z_COORD));
  access.dynamic_z = !inst->Input(GRID_Z_COORD)->IsConstant();
  access.divisor_x = inst->ReadConstantInput(GRID_X_COORD + GRID_COORD_DIVISOR);
  access.divisor_y = inst->ReadConstantInput(GRID_Y_COORD + GRID_COORD_DIVISOR);
  // A scale known only at run time is taken equal to its divisor.
  const Operand* scale_x = inst->Input(GRID_X_COORD + GRID_COORD_SCALE);
  const Operand* scale_y = inst->Input(GRID_Y_COORD + GRID_COORD_SCALE);
  access.scale_x = scale_x->IsConstant() ? inst->ReadConstantInput(GRID_X_COORD + GRID_COORD_SCALE) : access.divisor_x;
  access.scale_y = scale_y->IsConstant() ? inst->ReadConstantInput(GRID_Y_COORD + GRID_COORD_SCALE) : access.divisor_y;
  return access;
}

// The access `inst` makes, or false for an instruction that is no I/O access.
bool Classify(const Program* program, const std::set<std::string>& written, const Instruction* inst,
              IOAccess* access) {
  const int32_t opcode = inst->Opcode();
  if (opcode == OPCODE_daadd || opcode == OPCODE_daaddfp) {
    *access = IndexedAccess(program, inst, IO_GROUP_LOCAL, true, IOAccess::Depth::kZExtentPerScalarEntry);
    return true;
  }
  if (opcode == OPCODE_commit) {
    *access = IOAccess();
    access->type = IO_OUTPUT;
    access->commit = true;
    return true;
  }
  if (opcode == OPCODE_input || opcode == OPCODE_output || (inst->Meta() & META_ACCUMULATE) != 0) {
    const int32_t type = (inst->Meta() & META_ACCUMULATE) != 0 ? IO_ACCUMULATOR
                         : opcode == OPCODE_input               ? IO_INPUT
                                                                : IO_OUTPUT;
    *access = GridAccess(program, inst, type);
    return true;
  }
  switch (opcode) {
    case OPCODE_lut:
      *access = IndexedAccess(program, inst, IO_LUT, true, IOAccess::Depth::kOne);
      return true;
    case OPCODE_ldc:
      *access = IndexedAccess(program, inst, IO_CONSTANTS, false, IOAccess::Depth::kOne);
      return true;
    case OPCODE_load: {
      const int32_t type = written.count(inst->Input(0)->ToString()) != 0 ? IO_LOCAL : IO_BLOCK_CONSTANTS;
      *access = IndexedAccess(program, inst, type, true, IOAccess::Depth::kZExtent);
      return true;
    }
    case OPCODE_store:
      *access = IndexedAccess(program, inst, IO_LOCAL, true, IOAccess::Depth::kZExtent);
      return true;
    default:
      return false;
  }
}

// The depth of an access whose ranges passed the range checks.
int64_t DepthOf(const IOAccess& access, const StencilProcessorDescription& description) {
  if (access.depth == IOAccess::Depth::kOne) return 1;
  const int32_t extent = static_cast<int32_t>(access.z_bounds.Range()) + 1;
  if (access.depth == IOAccess::Depth::kZExtent) return extent;
  const int32_t entries = description.scalar_memory_entries_;
  // A description without scalar memory has no place for group-local memory.
  CHECK_GT(entries, 0);
  if (extent > 0) return (extent + entries - 1) / entries;
  return extent / entries;
}

// The external type that names an element format, or none.
int32_t ExternalTypeOf(const InstructionModifiers& modifiers) {
  const int width = modifiers.width();
  if (modifiers.floating_point_) {
    if (width == 16) return SYMBOL_EXTERNAL_TYPE_FLOAT16;
    if (width == 32) return SYMBOL_EXTERNAL_TYPE_FLOAT32;
    return SYMBOL_EXTERNAL_TYPE_NONE;
  }
  switch (width) {
    case 8:
      return modifiers.is_signed() ? SYMBOL_EXTERNAL_TYPE_INT8 : SYMBOL_EXTERNAL_TYPE_UINT8;
    case 16:
      return modifiers.is_signed() ? SYMBOL_EXTERNAL_TYPE_INT16 : SYMBOL_EXTERNAL_TYPE_UINT16;
    case 32:
      return modifiers.is_signed() ? SYMBOL_EXTERNAL_TYPE_INT32 : SYMBOL_EXTERNAL_TYPE_UINT32;
    default:
      return SYMBOL_EXTERNAL_TYPE_NONE;
  }
}

// The reads (`input` instructions) that the vector `value` is computed from: through the
// instructions that compute it, from a block's value to what enters the block at the same place,
// and from a block end's value to everything the end takes. Scalars and other accesses end a path.
std::vector<const Instruction*> ReadsOf(const Operand* value) {
  std::vector<const Instruction*> reads;
  std::set<const Operand*> seen;
  std::vector<const Operand*> pending = {value};
  while (!pending.empty()) {
    const Operand* operand = pending.back();
    pending.pop_back();
    if (operand == nullptr || operand->IsScalar() || operand->IsConstant() || !seen.insert(operand).second) continue;
    const Instruction* producer = operand->producer();
    if (producer == nullptr) continue;
    if (producer->Opcode() == OPCODE_input) {
      reads.push_back(producer);
    } else if (producer->IsBlockStart()) {
      const std::vector<Operand*>& outputs = producer->Outputs();
      const size_t at = static_cast<size_t>(std::find(outputs.begin(), outputs.end(), operand) - outputs.begin());
      if (at < producer->Inputs().size()) pending.push_back(producer->Input(static_cast<int>(at)));
    } else if ((producer->Meta() & META_ACCESS) == 0) {
      pending.insert(pending.end(), producer->Inputs().begin(), producer->Inputs().end());
    }
  }
  return reads;
}

// Widens a buffer's offsets along one axis so that its region holds the positions a broadcast's
// block loads read: the sheet whose origin is p reads p + q for q in `position` (the lane plus the
// read's offset). A region of whole traversal steps of `stride` has its last sheet's origin
// stride - 1 before its end, so the offsets must reach from the least q to the greatest less
// stride - 1. A lane inside the array widens nothing.
void WidenForLanes(const Bounds& position, int64_t stride, int64_t* min_offset, int64_t* max_offset) {
  *min_offset = std::min(*min_offset, static_cast<int64_t>(position.min_));
  *max_offset = std::max(*max_offset, static_cast<int64_t>(position.max_) - (stride - 1));
}

// A lane whose bounds span this many values (those of a 16-bit register) is taken as unknown.
constexpr double kUnknownLaneRange = 65535.0;

// A broadcast of a lane of a value read from a buffer (or computed from reads) is served by block
// loads of the buffer at the lane's position, which may lie past the rows and columns the reads
// take (a lane beyond the array): the buffer's record must reach them too, or its transfer leaves
// them out. A lane whose bounds are not known (they span a 16-bit register's values, as a lane
// computed from data does) takes the buffer's declared offsets instead. Reads at a scale
// or divisor other than 1 are left alone: their broadcasts are refused or read single elements.
void WidenForBroadcasts(const Program* program, const std::map<std::string, InputOutputBuffer>& declared,
                        std::map<std::string, InputOutputBuffer>* records) {
  const std::pair<int32_t, int32_t> stride = program->GetTraversalStride();
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() != OPCODE_broadcast || inst->Inputs().size() <= BROADCAST_INPUT_Y) continue;
    const Bounds lane_x = BoundsOf(program, inst->Input(BROADCAST_INPUT_X));
    const Bounds lane_y = BoundsOf(program, inst->Input(BROADCAST_INPUT_Y));
    for (const Instruction* read : ReadsOf(inst->Input(0))) {
      auto record = records->find(read->Input(GRID_BUFFER_ID)->ToString());
      if (record == records->end()) continue;
      bool unit = true;
      for (int axis : {GRID_X_COORD, GRID_Y_COORD}) {
        unit = unit && read->IsConstantInt(axis + GRID_COORD_SCALE, 1) && read->IsConstantInt(axis + GRID_COORD_DIVISOR, 1);
      }
      if (!unit) continue;
      InputOutputBuffer& buffer = record->second;
      const auto found = declared.find(buffer.name_);
      const InputOutputBuffer* claim = found != declared.end() ? &found->second : nullptr;
      const auto widen = [&](const Bounds& lane, int axis, int64_t step, int64_t InputOutputBuffer::*min_offset,
                             int64_t InputOutputBuffer::*max_offset) {
        const Bounds position = lane + BoundsOf(program, read->Input(axis + GRID_COORD_OFFSET));
        if (position.Range() < kUnknownLaneRange) {
          WidenForLanes(position, step, &(buffer.*min_offset), &(buffer.*max_offset));
        } else if (claim != nullptr) {
          buffer.*min_offset = std::min(buffer.*min_offset, claim->*min_offset);
          buffer.*max_offset = std::max(buffer.*max_offset, claim->*max_offset);
        }
      };
      widen(lane_x, GRID_X_COORD, stride.first, &InputOutputBuffer::min_offset_x_, &InputOutputBuffer::max_offset_x_);
      widen(lane_y, GRID_Y_COORD, stride.second, &InputOutputBuffer::min_offset_y_, &InputOutputBuffer::max_offset_y_);
    }
  }
}

}  // namespace

void PreprocessVisaProgram(Program* program) {
  StencilProcessorDescription description;
  // The preprocessor's own description has one scalar-memory entry (the hardware's default is 0,
  // "not filled").
  description.scalar_memory_entries_ = 1;
  const TranslatorOptions options;
  SetDebugOutput(false);
  ProcessLoops(program);
  AnnotateConversionSources(program);
  {
    ConstantFolding folding(program);
    folding.Translate();
  }
  {
    BoundsInference bounds(program);
    bounds.Translate();
  }
  {
    AlignmentInference alignments(program);
    alignments.Translate();
  }
  DeriveIOBuffers(program, description, options);
  UpdateInstructionPositions(program);
}

void ProcessLoops(Program* program) {
  UpdateInstructionPositions(program);
  // The bottom entry (null) stands for the top level.
  std::vector<Instruction*> block_stack = {nullptr};
  const std::vector<Instruction*> instructions(program->instructions().begin(), program->instructions().end());
  for (Instruction* inst : instructions) {
    inst->set_block_head(block_stack.empty() ? nullptr : block_stack.back());
    if (inst->IsBlockEnd()) {
      CHECK(!block_stack.empty());
      Instruction* block_start = block_stack.back();
      if (block_start != nullptr && inst->Inputs().empty()) {
        if (inst->Opcode() == OPCODE_endloop) {
          AttachEndloop(block_start, inst);
        } else if (inst->Opcode() == OPCODE_endif) {
          AttachEndif(block_start, inst);
        }
      }
      block_stack.pop_back();
    }
    if (inst->IsBlockStart()) block_stack.push_back(inst);
  }
}

void AnnotateConversionSources(Program* program) {
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() != OPCODE_f2i && inst->Opcode() != OPCODE_i2f) continue;
    if (inst->Inputs().size() != 1) continue;
    // The conversion itself reads the input, so there is always a first consumer.
    const Instruction* source = inst->Input(0)->DefiningOrFirstUse();
    inst->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Constant, source->modifiers().width()));
    if (inst->Opcode() != OPCODE_i2f) continue;
    if (source->is_signed()) {
      inst->AddModifier(INSTRUCTION_MODIFIER_s);
    } else {
      inst->RemoveModifier(INSTRUCTION_MODIFIER_s);
    }
  }
}

void DeriveIOBuffers(Program* program, const StencilProcessorDescription& description,
                     const TranslatorOptions& options) {
  // The buffers as the program declares them (the derived records below replace them).
  std::map<std::string, InputOutputBuffer> declared_buffers;
  for (const InputOutputBuffer& buffer : program->io_buffers()) declared_buffers[buffer.name_] = buffer;
  program->ClearIOBuffers();
  // Records of one type are numbered in order of first access; group-local memory counts with local.
  std::array<int64_t, kNumInputOutputBufferTypes> counters{};
  CHECK(!program->bounds().empty());

  std::set<std::string> written;
  for (const Instruction* inst : program->instructions()) {
    const int32_t opcode = inst->Opcode();
    if (opcode == OPCODE_store || opcode == OPCODE_daadd || opcode == OPCODE_daaddfp) {
      written.insert(inst->Input(0)->ToString());
    }
  }

  const double max_range = kMaxIORange;
  // Ordered by name: the records enter the program in that order.
  std::map<std::string, InputOutputBuffer> records;
  for (const Instruction* inst : program->instructions()) {
    IOAccess access;
    if (!Classify(program, written, inst, &access)) continue;
    const std::string name = inst->Input(0)->ToString();
    CHECK(!name.empty()) << inst;
    const Bounds& x_bounds = access.x_bounds;
    const Bounds& y_bounds = access.y_bounds;
    const Bounds& z_bounds = access.z_bounds;
    CHECK_LT(x_bounds.Range(), max_range) << "Unable to determine tight bounds for x offset in " << inst;
    CHECK_LT(y_bounds.Range(), max_range) << "Unable to determine tight bounds for y offset in " << inst;
    CHECK_LT(z_bounds.Range(), max_range) << "Unable to determine tight bounds for z in " << inst << " ("
                                          << z_bounds.ToString() << ")";
    const int64_t min_x = static_cast<int64_t>(x_bounds.min_);
    const int64_t max_x = static_cast<int64_t>(x_bounds.max_);
    const int64_t min_y = static_cast<int64_t>(y_bounds.min_);
    const int64_t max_y = static_cast<int64_t>(y_bounds.max_);
    const int64_t min_z = static_cast<int64_t>(z_bounds.min_);
    const int64_t max_z = static_cast<int64_t>(z_bounds.max_);
    const int64_t depth = DepthOf(access, description);
    const PartitionParameters partitions = program->GetSymbolPartition(name);

    auto found = records.find(name);
    if (found == records.end()) {
      InstructionModifiers modifiers = inst->modifiers();
      if (inst->IsFloatingPoint()) {
        modifiers.Set(INSTRUCTION_MODIFIER_fp);
        modifiers.Update();
      }
      const int32_t counter = access.type == IO_GROUP_LOCAL ? IO_LOCAL : access.type;
      const int64_t index = counters[counter]++;
      InputOutputBuffer record(name, access.type, modifiers, index, access.scale_x, access.scale_y,
                               access.divisor_x, access.divisor_y, min_x, max_x, min_y, max_y, min_z, max_z,
                               /*write_offset_x_low=*/0, /*write_offset_x_high=*/-1, /*write_offset_y_low=*/0,
                               /*write_offset_y_high=*/-1, /*base_address=*/-1, depth, modifiers.width());
      if (partitions.partition_bits_ != 0) record.partition_parameters_ = partitions;
      found = records.emplace(name, record).first;
    } else if (!access.commit) {
      InputOutputBuffer& record = found->second;
      record.Merge(access.type, access.scale_x, access.scale_y, access.divisor_x, access.divisor_y, min_x, max_x,
                   min_y, max_y, min_z, max_z, depth);
      if (partitions.partition_bits_ != 0) record.partition_parameters_ = partitions;
    }
    InputOutputBuffer& record = found->second;
    const int32_t opcode = inst->Opcode();
    if (opcode == OPCODE_output || (inst->Meta() & META_ACCUMULATE) != 0) {
      record.ExtendWriteOffsets(static_cast<int32_t>(min_x), static_cast<int32_t>(max_x),
                                static_cast<int32_t>(min_y), static_cast<int32_t>(max_y));
    }
    record.dynamic_indexing_ = record.dynamic_indexing_ || access.dynamic_z;
    record.commit_ = record.commit_ || access.commit;
    record.scale_factor_x_.Set(static_cast<int32_t>(access.scale_x));
    record.scale_factor_y_.Set(static_cast<int32_t>(access.scale_y));
  }

  WidenForBroadcasts(program, declared_buffers, &records);
  for (auto& [name, record] : records) {
    // A table's declared entries are all it has: an index whose bounds reach past them (any 16-bit
    // value read from an input) must not make the table that long.
    const auto declared = declared_buffers.find(name);
    if (record.type_ == IO_LUT && declared != declared_buffers.end() && declared->second.type_ == IO_LUT &&
        declared->second.max_z_ >= declared->second.min_z_) {
      record.min_z_ = std::max(record.min_z_, declared->second.min_z_);
      record.max_z_ = std::min(record.max_z_, declared->second.max_z_);
    }
    program->AddIOBuffer(record);
  }
  SelectPreloadBuffers(program, options);

  for (const InputOutputBuffer& buffer : program->io_buffers()) {
    if (program->GetSymbolExternalType(buffer.name_) != SYMBOL_EXTERNAL_TYPE_NONE) continue;
    const int32_t type = ExternalTypeOf(buffer.modifiers_);
    if (type != SYMBOL_EXTERNAL_TYPE_NONE) program->SetSymbolExternalType(buffer.name_, type);
  }
}

void SelectPreloadBuffers(Program* program, const TranslatorOptions& options) {
  if (ApplyPreloadBufferList(program)) return;
  SelectPreloadBuffersByThreshold(program, options.use_line_buffer_io_, options.preload_table_threshold_);
}

}  // namespace translation
