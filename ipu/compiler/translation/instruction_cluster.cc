#include "ipu/compiler/translation/instruction_cluster.h"

#include <algorithm>
#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

InstructionCluster::InstructionCluster(Instruction* loop, Program* program, Instruction* copy_block)
    : loop_(loop), program_(program), copy_block_(copy_block) {
  CHECK(loop_ == nullptr || loop_->IsBlockStart());
}

InstructionCluster::~InstructionCluster() = default;

void InstructionCluster::Add(Instruction* inst) {
  if (!Contains(inst)) instructions_.push_back(inst);
}

std::string InstructionCluster::ToString() const {
  std::ostringstream os;
  if (loop_ != nullptr) {
    os << "## Instruction Cluster for loop: " << loop_ << "\n";
  } else {
    os << "## Instruction Cluster for top-level\n";
  }
  for (Instruction* inst : instructions_) os << "  " << inst << "\n";
  return os.str();
}

bool InstructionCluster::Contains(const Instruction* inst) const {
  return instructions_.count(const_cast<Instruction*>(inst)) != 0;
}

void InstructionCluster::AddWithProducers(Instruction* loop, Instruction* inst) {
  CHECK(inst->block_head() == loop);
  for (Operand* input : inst->Inputs()) {
    Instruction* producer = input->producer();
    if (producer == nullptr || producer == loop) continue;
    if (loop != nullptr && loop->HasInput(input)) continue;  // an import of the loop
    if (input->IsPosition()) continue;
    AddWithProducers(loop, producer);
  }
  Add(inst);
}

void InstructionCluster::SortBy(bool by_position) {
  std::vector<Instruction*> members(instructions_.begin(), instructions_.end());
  std::stable_sort(members.begin(), members.end(), [by_position](const Instruction* a, const Instruction* b) {
    return by_position ? a->position() < b->position() : a->id() < b->id();
  });
  instructions_.clear();
  for (Instruction* inst : members) instructions_.push_back(inst);
}

void InstructionCluster::SortByPosition() { SortBy(true); }
void InstructionCluster::SortById() { SortBy(false); }

std::vector<OperandUse> InstructionCluster::LiveIns() const {
  std::vector<OperandUse> live_ins;
  for (Instruction* inst : instructions_) {
    for (Operand* input : inst->Inputs()) {
      if (input->producer() == nullptr || !Contains(input->producer())) live_ins.emplace_back(input, inst);
    }
  }
  return live_ins;
}

std::vector<OperandUse> InstructionCluster::LiveOuts() const {
  std::vector<OperandUse> live_outs;
  for (Instruction* inst : instructions_) {
    for (Operand* output : inst->Outputs()) {
      if (output->producer() != inst) continue;
      for (Instruction* consumer : output->consumers()) {
        if (!Contains(consumer)) live_outs.emplace_back(output, consumer);
      }
    }
  }
  return live_outs;
}

ClusterCloner::ClusterCloner(const InstructionCluster& cluster, const std::map<Operand*, Operand*>& map)
    : cluster_(cluster), map_(map) {}

std::vector<Instruction*> ClusterCloner::Clone() {
  std::vector<Instruction*> copies;
  for (Instruction* member : cluster_.instructions()) {
    Instruction* copy = CreateInstruction(member->Opcode());
    copy->set_program(cluster_.program());
    copy->set_block_head(cluster_.copy_block());
    copy->set_group_id(member->group_id());
    copy->set_modifiers(member->modifiers());
    for (Operand* input : member->Inputs()) {
      if (input->IsData()) copy->AddInput(MapOperand(input, false));
    }
    for (Operand* output : member->Outputs()) {
      if (!output->IsData()) continue;
      Operand* new_output = MapOperand(output, true);
      CHECK(!new_output->producer_);
      copy->AddOutput(new_output);
    }
    copies.push_back(copy);
  }
  return copies;
}

Operand* ClusterCloner::MapOperand(Operand* operand, bool is_output) {
  auto it = map_.find(operand);
  if (!is_output && it != map_.end()) return it->second;
  if (!operand->IsRegister()) {
    if (operand->IsSymbol() || !operand->IsConstant()) return operand;
    const int64_t value = operand->Read(cluster_.program()->ConstantContext());
    return CreateConstantOperand(operand->ConstantType(), value);
  }
  if (it != map_.end() && it->second->producer() == nullptr) return it->second;
  Operand* fresh = CreateSimilarRegisterOperand(operand);
  map_[operand] = fresh;
  return fresh;
}

bool IsPureLoopImport(const Instruction* block, int index) {
  if (index < GetBlockImportIndex(block) || index >= static_cast<int>(block->Outputs().size())) return false;
  return IsBlockPlaceholder(block->Output(index));
}

void SeedPureImports(std::map<Operand*, Operand*>* map, Instruction* block) {
  for (int i = 0; i < static_cast<int>(block->Inputs().size()); ++i) {
    if (IsPureLoopImport(block, i)) map->emplace(block->Input(i), block->Input(i));
  }
}

}  // namespace translation
