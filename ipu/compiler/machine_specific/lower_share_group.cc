/*
 * Rewrites each share_group into a load with the shared modifier, built from the load that
 * produced the shared value. The new load takes over the share's output and the old load's
 * dependencies, and only then is the share removed, together with the old load if nothing else
 * reads it. A share of a value that no load produced ends the run with a fatal log.
 */
#include "ipu/compiler/machine_specific/lower_share_group.h"

#include <vector>

#include "base/logging.h"
#include "ipu/compiler/machine_specific/lowering_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

LowerShareGroup::LowerShareGroup(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), description_(description) {}

LowerShareGroup::~LowerShareGroup() = default;

void LowerShareGroup::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* share = *it;
    // Steps on before the body runs, because the body removes the share from the list.
    ++it;
    if (share->Opcode() != OPCODE_share_group) continue;
    Instruction* producer = share->Input(0)->producer();
    if (producer == nullptr || producer->Opcode() != OPCODE_load) {
      LOG(FATAL) << "Check failed: producer->Opcode() == OPCODE_load " << share->ToString() << " "
                 << (producer == nullptr ? std::string("null") : producer->ToString())
                 << "Currently share_group is only supported for data loaded from a local buffer. Ensure there's a "
           ".compute_at on the source function in Halide";
    }

    Instruction* load = CreateInstruction(producer, OPCODE_load);
    InstructionModifiers modifiers = producer->modifiers();
    load->set_modifiers(modifiers);
    load->AddModifier(INSTRUCTION_MODIFIER_shared);
    load->AddInput(producer->Input(0));

    // index * lanes per bank + (y * group width + x): the element of lane (x, y) of the group.
    const InstructionModifiers s16 = SignedB16Modifiers();
    // With 8 lanes per bank and groups 4 wide, index 15 at lane (3, 1) gives 15 * 8 + 1 * 4 + 3 =
    // 127.
    Instruction* scaled_index = CreateMul(s16, producer->Input(1),
                                          CreateConstantOperand(OPERAND_CONSTANT_Constant, description_.lanes_per_sram_bank_));
    Instruction* row = CreateMul(s16, share->Input(2), CreateConstantOperand(OPERAND_CONSTANT_Constant, description_.lane_group_width_));
    Instruction* lane = CreateAdd(s16, row->Output(0), share->Input(1));
    Instruction* address = CreateAdd(s16, scaled_index->Output(0), lane->Output(0));
    InsertBefore(producer, address);
    load->AddInput(address->Output(0));

    // The result operand itself moves to the load, so its readers need no change; this has to
    // happen before the share is removed.
    MoveOutput(share, 0, load, -1);
    program_->InsertBefore(share, load);
    CopyNonDataInputs(producer, load, false);
    // Later writes of the local buffer stay after the shared load.
    for (Operand* output : producer->Outputs()) {
      if (output->DependencyType() != OPERAND_DEPENDENCY_LocalMemory) continue;
      // Loops over a copy, so that adding dependencies cannot disturb the iteration.
      const std::vector<Instruction*> consumers(output->consumers().begin(), output->consumers().end());
      for (Instruction* consumer : consumers) InsertGenericDependency(load, consumer);
    }
    std::vector<Operand*> read = share->Inputs();
    read.insert(read.end(), producer->Inputs().begin(), producer->Inputs().end());
    // Counted while the share is still a consumer: 1 means that it is the sole reader and the old
    // load goes too. Otherwise the list is cut back to the share's own inputs, since the old load
    // still uses its operands.
    const bool producer_goes = share->Input(0)->consumers().size() == 1;
    if (!producer_goes) read.resize(share->Inputs().size());
    RemoveInstruction(share, true);
    ReleaseOperands(read, program_);
  }
}

}  // namespace translation
