#include "ipu/compiler/translation/loop_util.h"

#include <algorithm>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/symbol_names.h"

namespace translation {
namespace {

// Input `index` of `inst` as a constant, when it is one.
bool ReadConstantFactor(const Instruction* inst, int index, int64_t* value) {
  const Operand* input = inst->Input(index);
  if (!input->IsConstant() || !input->IsData()) return false;
  *value = inst->ReadConstantInput(index);
  return true;
}

int32_t Wrap32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace

bool ComputeValueBounds(LinearValueBounds* state, const Operand* operand) {
  if (operand == state->target) return true;
  if (operand->IsSymbol() && state->target->IsSymbol() && operand->ToString() == state->target->ToString()) {
    return true;
  }
  const Instruction* producer = operand->producer_;
  if (producer == nullptr) return false;
  Program* program = producer->program_;
  const auto entry = [&](int index) -> Bounds { return program->bounds()[producer->Input(index)->id()]; };
  int64_t factor = 0;
  switch (producer->Opcode()) {
    case OPCODE_mov:
    case OPCODE_copy:
      return ComputeValueBounds(state, producer->Input(0));
    case OPCODE_mul:
      if (!ReadConstantFactor(producer, 1, &factor) || !ComputeValueBounds(state, producer->Input(0))) return false;
      state->scale = Wrap32(static_cast<int64_t>(state->scale) * factor);
      state->offset = state->offset * Bounds(factor);
      return true;
    case OPCODE_shl: {
      if (!ReadConstantFactor(producer, 1, &factor) || !ComputeValueBounds(state, producer->Input(0))) return false;
      const int shift = static_cast<int>(factor & 31);
      state->scale = Wrap32(static_cast<int64_t>(static_cast<uint32_t>(state->scale) << shift));
      state->offset = state->offset * Bounds(int64_t{1} << shift);
      return true;
    }
    case OPCODE_add:
      if (ComputeValueBounds(state, producer->Input(0))) {
        state->offset = state->offset + entry(1);
        return true;
      }
      if (ComputeValueBounds(state, producer->Input(1))) {
        state->offset = state->offset + entry(0);
        return true;
      }
      return false;
    case OPCODE_sub:
      if (!ComputeValueBounds(state, producer->Input(0))) return false;
      state->offset = state->offset - entry(1);
      return true;
    case OPCODE_mad:
    case OPCODE_madnn:
      if (!ReadConstantFactor(producer, 1, &factor)) return false;
      if (ComputeValueBounds(state, producer->Input(0))) {
        state->scale = Wrap32(static_cast<int64_t>(state->scale) * factor);
        state->offset = state->offset * Bounds(factor) + entry(2);
        return true;
      }
      if (ComputeValueBounds(state, producer->Input(2))) {
        state->offset = state->offset + entry(0) * Bounds(factor);
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace translation

namespace translation {
namespace {

bool IsNullConstant(const Operand* op) {
  return op->Type() == OPERAND_TYPE_CONSTANT && op->ConstantType() == OPERAND_CONSTANT_Null;
}

Operand* NewNull() { return CreateConstantOperand(OPERAND_CONSTANT_Null, 0); }

// Whether `op` reaches an ldsheet through at most `depth` levels of data consumers.
bool ReachesSheetLoad(const Operand* op, int depth) {
  if (depth <= 0) return false;
  for (const Instruction* consumer : op->consumers_) {
    if (consumer->Opcode() == OPCODE_ldsheet) return true;
    for (const Operand* output : consumer->Outputs()) {
      if (output->IsData() && output->producer_ == consumer && ReachesSheetLoad(output, depth - 1)) return true;
    }
  }
  return false;
}

// Some consumer of `op` that `accept`s the consumer reads it at i with a non-placeholder output i.
template <typename Accept>
bool HasNonNullBlockUse(const Operand* op, Accept accept) {
  for (const Instruction* consumer : op->consumers_) {
    if (!accept(consumer)) continue;
    const std::vector<Operand*>& inputs = consumer->Inputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i] != op || i >= consumer->Outputs().size()) continue;
      if (!IsBlockPlaceholder(consumer->Output(static_cast<int>(i)))) return true;
    }
  }
  return false;
}

}  // namespace

Instruction* CreateLoop(Instruction* position, Operand* start, Operand* end, Operand* step,
                        const InstructionModifiers& modifiers) {
  CHECK(position != nullptr && position->program() != nullptr);
  Program* program = position->program();
  Instruction* mov = CreateInstruction(OPCODE_mov, position);
  mov->set_modifiers(modifiers);
  Operand* initial = CreateScalarTempOperand(-1);
  mov->AddInput(start)->AddOutput(initial);

  Instruction* loop = CreateInstruction(OPCODE_loop, position);
  loop->set_modifiers(modifiers);
  Operand* handle = CreateHandleOperand(-1);
  Operand* inside = CreateScalarTempOperand(initial->Index());
  loop->AddInput(NewNull())->AddInput(initial)->AddInput(end)->AddInput(step);
  loop->AddOutput(handle)->AddOutput(inside)->AddOutput(NewNull())->AddOutput(NewNull());

  Instruction* endloop = CreateInstruction(OPCODE_endloop, position);
  endloop->set_modifiers(modifiers);
  Operand* after = CreateScalarTempOperand(initial->Index());
  endloop->AddInput(handle)->AddInput(inside)->AddInput(end)->AddInput(step);
  endloop->AddOutput(NewNull())->AddOutput(after)->AddOutput(NewNull())->AddOutput(NewNull());

  program->InsertBefore(position, mov);
  program->InsertBefore(position, loop);
  program->InsertBefore(position, endloop);
  mov->set_block_head(position->block_head());
  loop->set_block_head(position->block_head());
  endloop->set_block_head(loop);
  return loop;
}

Instruction* InsertLoop(Instruction* position, Operand* start, Operand* end, Operand* step) {
  return CreateLoop(position, start, end, step, position->modifiers());
}

Operand* GetLoopStart(const Instruction* loop) {
  CHECK(loop->Opcode() == OPCODE_loop);
  return FollowCopies(loop->Input(1));
}

Operand* GetLoopEnd(const Instruction* loop) {
  CHECK(loop->Opcode() == OPCODE_loop);
  return FollowCopies(loop->Input(2));
}

bool HasConstantLoopBounds(const Instruction* loop) {
  if (loop == nullptr || loop->Opcode() != OPCODE_loop) return false;
  return GetLoopStart(loop)->IsConstant() && loop->Input(2)->IsConstant() && loop->Input(3)->IsConstant();
}

ConstantLoopBounds GetConstantLoopBounds(const Instruction* loop) {
  Program* program = loop->program();
  CHECK(program != nullptr);
  ConstantLoopBounds bounds;
  bounds.start = static_cast<int32_t>(GetLoopStart(loop)->Read(program->ConstantContext()));
  bounds.end = static_cast<int32_t>(loop->ReadConstantInput(2));
  bounds.step = static_cast<int32_t>(loop->ReadConstantInput(3));
  return bounds;
}

bool HasKnownLoopBounds(const Instruction* instruction) {
  if (instruction->Opcode() != OPCODE_loop) return false;
  const Program* program = instruction->program();
  CHECK(program != nullptr);
  const std::map<int32_t, Bounds>& table = program->bounds();
  for (int index : {1, 2}) {
    auto it = table.find(instruction->Input(index)->id());
    if (it == table.end() || it->second.Range() > 0) return false;
  }
  return true;
}

Instruction* FindTraversalLoop(const Program* program, int dimension) {
  const std::string step_name = MakeRangeSymbolName(program->name(), 2, dimension);
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() != OPCODE_loop) continue;
    const Operand* counter = inst->Output(1);
    if (counter->Type() == OPERAND_TYPE_POSITION && counter->IsScalar() && counter->Index() == dimension) return inst;
    const Operand* step = inst->Input(3);
    if (step->IsSymbol() && step->ToString() == step_name) return inst;
  }
  return nullptr;
}

std::vector<Instruction*> FindSheetAccessLoops(const Program* program) {
  std::vector<Instruction*> loops;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() != OPCODE_ldsheet && inst->Opcode() != OPCODE_stsheet) continue;
    if (inst->Inputs().size() <= 3) continue;
    Instruction* head = inst->block_head();
    if (head != nullptr && head->Opcode() == OPCODE_loop && inst->Input(3)->producer_ == head) loops.push_back(head);
  }
  return loops;
}

std::vector<Instruction*> FindSheetLoadLoops(const Program* program) {
  std::vector<Instruction*> loops;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() != OPCODE_loop) continue;
    const Operand* counter = inst->Output(1);
    if (!counter->IsPosition() && ReachesSheetLoad(counter, 5)) loops.push_back(inst);
  }
  return loops;
}

Operand* GetLoopOutput(const Instruction* loop, const Operand* input) {
  CHECK(input != nullptr);
  const int input_index = GetInputIndex(loop, input);
  CHECK(input_index >= 0);
  const int output_index = input_index;
  CHECK(output_index < static_cast<int>(loop->Outputs().size()));
  return loop->Output(output_index);
}

Operand* GetLoopInputForOutput(const Instruction* loop, const Operand* output) {
  CHECK(output != nullptr);
  const int output_index = loop->GetOutputIndex(output);
  CHECK(output_index >= 0);
  const int input_index = output_index;
  CHECK(input_index < static_cast<int>(loop->Inputs().size()));
  return loop->Input(input_index);
}

Operand* GetLoopOutputForEndloopInput(const Operand* op) {
  CHECK(op != nullptr);
  for (const Instruction* consumer : op->consumers_) {
    if (!consumer->IsBlockEnd()) continue;
    const int index = GetInputIndex(consumer, op);
    return GetBlockStart(consumer)->Output(index);
  }
  return nullptr;
}

Operand* GetEndloopInputForLoopOutput(const Operand* op) {
  CHECK(op != nullptr);
  const Instruction* loop = op->producer_;
  CHECK(loop);
  CHECK(loop->IsBlockStart());
  const Instruction* endloop = GetBlockEnd(loop);
  CHECK(endloop->IsBlockEnd());
  return endloop->Input(loop->GetOutputIndex(op));
}

Operand* GetEndloopOutputForLoopInput(const Instruction* loop, const Operand* op) {
  CHECK(op != nullptr);
  CHECK(loop->IsBlockStart());
  return GetBlockEnd(loop)->Output(GetInputIndex(loop, op));
}

Instruction* GetConsumerAcrossBlock(const Operand* op) {
  if (op->consumers_.empty()) return nullptr;
  Instruction* consumer = op->consumers_.front();
  const Operand* across = nullptr;
  if (consumer->IsBlockEnd()) {
    across = GetLoopOutputForEndloopInput(op);
  } else if (consumer->IsBlockStart()) {
    across = GetEndloopOutputForLoopInput(consumer, op);
  } else {
    return consumer;
  }
  return across->consumers_.empty() ? nullptr : across->consumers_.front();
}

std::pair<Operand*, Operand*> AddLoopCarriedRegister(Instruction* block_start, Operand* given) {
  Operand* after = CreateRegisterOperand(given->RegisterType(), given->Index());
  return AddLoopCarriedRegister(block_start, {given, after});
}

std::pair<Operand*, Operand*> AddLoopCarriedRegister(Instruction* block_start,
                                                     std::pair<Operand*, Operand*> given_after) {
  Operand* given = given_after.first;
  Operand* inside = CreateRegisterOperand(given->RegisterType(), given->Index());
  Operand* carried = CreateRegisterOperand(given->RegisterType(), given->Index());
  AddBlockOperandPair(block_start, given, inside);
  AddBlockOperandPair(GetBlockEnd(block_start), carried, given_after.second);
  return {inside, carried};
}

bool DependsOnInstruction(const Instruction* instruction, const Operand* op) {
  const Instruction* producer = op->producer_;
  if (producer == nullptr) return false;
  if (IsConsumedBy(instruction, op)) return false;
  if (producer == instruction) return true;
  if (op->IsPosition()) return false;
  if (producer->HasSideEffects()) return true;
  for (const Operand* input : producer->Inputs()) {
    if (DependsOnInstruction(instruction, input)) return true;
  }
  return false;
}

bool IsConsumedBy(const Instruction* instruction, const Operand* op) {
  return op->consumers_.count(const_cast<Instruction*>(instruction)) > 0;
}

bool IsLoopInvariant(const Instruction* instruction, bool recursive) {
  const Instruction* block = instruction->block_head();
  if (block == nullptr) return false;
  for (const Operand* input : instruction->Inputs()) {
    const Instruction* producer = input->producer_;
    if (producer == nullptr) continue;
    if (IsConsumedBy(block, input)) continue;
    if (input->IsPosition() && input != block->Output(1)) continue;
    if (!recursive) return false;
    if (producer == block || !IsLoopInvariant(producer, true)) return false;
  }
  for (const Operand* output : instruction->Outputs()) {
    if (IsConsumedBy(block, output)) return false;
  }
  return true;
}

void HoistOutOfBlock(Instruction* instruction) {
  Instruction* block = instruction->block_head();
  instruction->set_block_head(block->block_head());
  instruction->program()->MoveBefore(block, instruction);
  const std::vector<Operand*> outputs = instruction->Outputs();
  for (Operand* output : outputs) AddBlockImport(block, output);
  CopyNonDataInputs(block, instruction, false);
}

bool HasNullOutputsFor(const Instruction* instruction, const Operand* op) {
  const std::vector<Operand*>& inputs = instruction->Inputs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i] != op) continue;
    if (i >= instruction->Outputs().size() || !IsBlockPlaceholder(instruction->Output(static_cast<int>(i)))) return false;
  }
  return true;
}

Instruction* GetAncestorInBlock(Instruction* instruction, const Instruction* block_start) {
  for (Instruction* inst = instruction; inst != nullptr; inst = inst->block_head()) {
    if (inst->block_head() == block_start) return inst;
  }
  return nullptr;
}

bool IsUsedByBlockStart(const Operand* op) {
  return std::any_of(op->consumers_.begin(), op->consumers_.end(),
                     [](const Instruction* consumer) { return consumer->IsBlockStart(); });
}

bool IsUsedByBlockEnd(const Operand* op) {
  return std::any_of(op->consumers_.begin(), op->consumers_.end(),
                     [](const Instruction* consumer) { return consumer->IsBlockEnd(); });
}

bool IsUsedByBlockInstruction(const Operand* op) { return IsUsedByBlockStart(op) || IsUsedByBlockEnd(op); }

bool HasNonNullBlockStartUse(const Operand* op) {
  return HasNonNullBlockUse(op, [](const Instruction* consumer) { return consumer->IsBlockStart(); });
}

bool HasNonNullBlockEndUse(const Operand* op) {
  return HasNonNullBlockUse(op, [](const Instruction* consumer) { return consumer->IsBlockEnd(); });
}

bool ContainsNestedBlock(const Instruction* block_start) {
  const Program* program = block_start->program();
  const Instruction* block_end = GetBlockEnd(block_start);
  for (const Instruction* inst = program->Next(block_start); inst != nullptr && inst != block_end;
       inst = program->Next(inst)) {
    if (inst->IsBlockStart()) return true;
  }
  return false;
}

void RemoveUnusedCarriedValues(Instruction* block_start) {
  Instruction* block_end = GetBlockEnd(block_start);
  for (int n = static_cast<int>(block_start->Outputs().size()) - 1; n >= 0; --n) {
    if (n >= static_cast<int>(block_start->Inputs().size())) continue;
    Operand* input = block_start->Input(n);
    const Operand* inside = block_start->Output(n);
    const Operand* after = block_end->Output(n);
    if (!input->IsData() || IsNullConstant(inside) || IsNullConstant(after)) continue;
    if (!inside->consumers_.empty() || !after->consumers_.empty()) continue;
    Operand* inside_value = block_start->Output(n);
    Operand* after_value = block_end->Output(n);
    RemoveBlockImport(block_start, input);
    // Neither value is a shared placeholder: both go with their pair.
    inside_value->DeleteIfUnused(block_start->program());
    after_value->DeleteIfUnused(block_end->program());
  }
}

bool IsUsedAfterBlock(const Instruction* block_end, int index) {
  const Operand* output = block_end->Output(index);
  for (const Instruction* consumer : output->consumers_) {
    if (!consumer->IsBlockEnd()) return true;
    const int slot = GetInputIndex(consumer, output);
    if (slot < static_cast<int>(consumer->Outputs().size()) && IsUsedAfterBlock(consumer, slot)) return true;
  }
  return false;
}

}  // namespace translation
