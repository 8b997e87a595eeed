/*
 * Builds the ordered start and finish events for the buffers of one pipeline stage. DMA stages get
 * a fixed default order, a program with stored event lists has those names resolved to the stage's
 * buffers, and other programs are walked instruction by instruction. The walk records only start
 * events, at the first access of each kind, and the finish events are appended after it.
 */
#include "ipu/compiler/analysis/buffer_access_utils.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/translation/io_instruction_util.h"

namespace analysis {
namespace {

bool IsImageBuffer(const PipelineBuffer* buffer) {
  return buffer->kind() == PipelineBuffer::INPUT_OUTPUT || buffer->kind() == PipelineBuffer::ACCUMULATOR;
}

void AddOnce(BufferAccessList* list, PipelineBuffer* buffer, BufferAccessType type) {
  const BufferAccessPair pair{buffer, type};
  if (list->count(pair) == 0) list->push_back(pair);
}

}  // namespace

// Other buffer kinds, such as lookup tables, are skipped, so the result can be empty.
BufferAccessList GetDefaultBufferAccessList(const PipelineStage* stage) {
  BufferAccessList list;
  for (PipelineBuffer* buffer : stage->output_buffers()) {
    if (!IsImageBuffer(buffer)) continue;
    list.push_back({buffer, BUFFER_WRITE_START});
    list.push_back({buffer, BUFFER_WRITE_FINISH});
  }
  for (PipelineBuffer* buffer : stage->input_buffers()) {
    if (!IsImageBuffer(buffer)) continue;
    list.push_back({buffer, BUFFER_READ_START});
    list.push_back({buffer, BUFFER_READ_FINISH});
  }
  return list;
}

void AddInstructionBufferAccess(const PipelineStage* stage, const Instruction* inst, BufferAccessList* list) {
  if (!IsHighLevelLineBufferAccess(inst) && !IsLowLevelLineBufferAccess(inst)) return;
  // A startio adds no event, even if it passes the test above.
  if (inst->Opcode() == OPCODE_startio) return;
  const bool reads = inst->IsLoad();
  const bool writes = inst->IsStore();
  for (const InputOutputBuffer* record : GetAccessedBufferRecords(inst)) {
    if (reads) AddOnce(list, stage->FindInputBufferByName(record->name_), BUFFER_READ_START);
    if (writes) {
      // An instruction that both loads and stores has its write start looked up among the stage's
      // inputs, like its read start.
      AddOnce(list, (reads ? stage->FindInputBufferByName(record->name_) : stage->FindOutputBufferByName(record->name_)),
              BUFFER_WRITE_START);
    }
  }
}

BufferAccessList GetBufferAccessList(const PipelineStage* stage, bool flag) {
  if (stage->IsDmaStage()) return GetDefaultBufferAccessList(stage);
  CHECK(stage->IsComputeStage());
  Program* program = stage->program();
  if (program->has_buffer_access_lists()) {
    BufferAccessList list;
    for (const auto& [name, type] : flag ? program->buffer_access_list_1() : program->buffer_access_list_2()) {
      const bool read = type == BUFFER_READ_START || type == BUFFER_READ_FINISH;
      PipelineBuffer* buffer = read ? stage->FindInputBufferByName(name) : stage->FindOutputBufferByName(name);
      // The event type picks the side to search, so a write event naming a buffer the stage only
      // reads stops the program here.
      CHECK(buffer != nullptr);
      list.push_back({buffer, static_cast<BufferAccessType>(type)});
    }
    return list;
  }
  // Only the walk has these limits; a program with stored lists has already returned.
  CHECK(!program->IsOptionSet(representation::kOptionConsumeAndCommit));
  CHECK(!program->IsOptionSet(representation::kOptionTraversalLoops));
  BufferAccessList list;
  for (const Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_VLIW) {
      for (const Instruction* slot : inst->Slots()) AddInstructionBufferAccess(stage, slot, &list);
    } else {
      AddInstructionBufferAccess(stage, inst, &list);
    }
  }
  // This test must precede the finish loops, which add events for declared buffers even if no
  // instruction accessed them and would hide an empty walk.
  if (list.empty()) return GetDefaultBufferAccessList(stage);
  for (const InputOutputBuffer& record : program->io_buffers()) {
    if (record.type_ == IO_INPUT || record.type_ == IO_ACCUMULATOR) {
      list.push_back({stage->FindInputBufferByName(record.name_), BUFFER_READ_FINISH});
    }
  }
  // An accumulator is in both loops, so its read finish precedes its write finish.
  for (const InputOutputBuffer& record : program->io_buffers()) {
    if (record.type_ == IO_ACCUMULATOR || record.type_ == IO_OUTPUT) {
      list.push_back({stage->FindOutputBufferByName(record.name_), BUFFER_WRITE_FINISH});
    }
  }
  return list;
}

}  // namespace analysis
