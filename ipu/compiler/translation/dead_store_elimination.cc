/*
 * Records by buffer name which line buffers the program loads and stores, then gathers the
 * accumulators that are stored to and not loaded. A last walk starts from the stalls, follows each
 * one's first input back to its sheet instruction, and removes the pair when that is a store
 * touching a gathered buffer. The program is edited in that last walk alone, so the facts it
 * relies on are complete by then.
 */
#include "ipu/compiler/translation/dead_store_elimination.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/vlog_is_on.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

void DeadStoreElimination::Translate() {
  UpdateInstructionPositions(program_);
  VLOG(2) << "Dead store elimination";
  std::map<std::string, bool> written;
  std::map<std::string, bool> read;
  for (Instruction* inst : program_->instructions()) {
    const int32_t opcode = inst->Opcode();
    CHECK(opcode != OPCODE_input);
    CHECK(opcode != OPCODE_output);
    if (!inst->IsLineBufferAccess()) continue;
    const bool store = inst->IsStore();
    if (!store) CHECK(inst->IsLoad());
    for (const InputOutputBuffer* buffer : GetAccessedBufferRecords(inst)) {
      (store ? written : read)[buffer->name_] = true;
    }
  }

  std::set<const InputOutputBuffer*> dead;
  for (const InputOutputBuffer& buffer : program_->io_buffers()) {
    if (buffer.type_ != IO_ACCUMULATOR) continue;
    // Inside a pipeline the buffer must also pass HasSingleReader; a program without a pipeline
    // needs just its own accesses checked.
    const bool single_reader = program_->pipeline() == nullptr || program_->HasSingleReader(buffer.name_);
    if (single_reader && written[buffer.name_] && !read[buffer.name_]) {
      VLOG(2) << "  Dead store found in " << buffer.ToString();
      dead.insert(&buffer);
    }
  }
  if (dead.empty()) return;

  for (auto it = program_->instructions().begin(); it != program_->instructions().end();) {
    // The iterator steps past the stall before the stall is erased, which would otherwise
    // invalidate it.
    Instruction* stall = *it++;
    if (stall->Opcode() != OPCODE_stall || stall->Inputs().empty()) continue;
    Instruction* sheet_inst = stall->Input(0)->producer();
    if (sheet_inst == nullptr || sheet_inst->Opcode() == OPCODE_consume || sheet_inst->IsBlockStart() ||
        sheet_inst->IsBlockEnd()) {
      continue;
    }
    CHECK(sheet_inst->IsLineBufferAccess());
    if (!sheet_inst->IsStore()) continue;
    CHECK_LT(sheet_inst->position_, stall->position_);
    bool touches_dead = false;
    for (const InputOutputBuffer* buffer : GetAccessedBufferRecords(sheet_inst)) {
      touches_dead = touches_dead || dead.count(buffer) != 0;
    }
    if (!touches_dead) continue;
    // The stall consumes the store's output, so it goes first; the store then takes along
    // producers that fed nothing else.
    RemoveInstructionAndRelease(stall, false);
    RemoveInstructionAndRelease(sheet_inst, true);
  }
}

}  // namespace translation
