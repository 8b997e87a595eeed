/*
 * Turns a program written for one position into a raster scan by editing its instruction list in
 * place. Translate wraps the body twice, x first and then y, so the second call encloses what the
 * first one built and y becomes the outer loop. The preamble is rewritten after that, because both
 * wraps find it through its condition, which is then replaced by a constant. First-position tests
 * come last, since their replacements read the start of a loop that must already exist.
 */
#include "ipu/compiler/translation/traversal_code_insertion.h"

#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/symbol_names.h"

namespace translation {

namespace {

constexpr char kOptionTraversalLoops[] = "__option_traversal_loops";
constexpr char kPreambleCondition[] = "__preamble";
// Selectors for MakeRangeSymbolName: for a program named k and dimension 0 they yield __k.start.0,
// __k.end.0 and __k.step.0.
constexpr int kRangeStart = 0;
constexpr int kRangeEnd = 1;
constexpr int kRangeStep = 2;

void AddSigned16(Instruction* inst) {
  inst->AddModifier(INSTRUCTION_MODIFIER_b16);
  inst->AddModifier(INSTRUCTION_MODIFIER_s);
}

}  // namespace

TraversalCodeInsertion::TraversalCodeInsertion(Program* program) : BaseTranslation(program) {}

TraversalCodeInsertion::~TraversalCodeInsertion() = default;

void TraversalCodeInsertion::InsertTraversalLoop(int dimension, int32_t stride) {
  Instruction* preamble_if = FindIfByCondition(program_, kPreambleCondition);
  Instruction* body_start = program_->front();
  if (preamble_if != nullptr) {
    // The loop goes in behind the preamble, so an instruction ahead of the preamble would end up
    // in neither of them.
    CHECK(preamble_if == program_->front()) << "Instructions before preamble block aren't expected/supported";
    body_start = program_->Next(GetBlockEnd(preamble_if));
  }
  CHECK(body_start != nullptr) << "The traversal loops need a body";
  Instruction* last_inst = program_->back();
  // The endloop is placed after the last instruction, so a terminate there would become part of
  // the loop body.
  CHECK(OPCODE_terminate != last_inst->Opcode());
  Instruction* loop_body_end = last_inst;

  Operand* start = program_->GetSymbolOperand(MakeRangeSymbolName(program_->name(), kRangeStart, dimension));
  Operand* end = program_->GetSymbolOperand(MakeRangeSymbolName(program_->name(), kRangeEnd, dimension));
  const std::string step_name = MakeRangeSymbolName(program_->name(), kRangeStep, dimension);
  // The stride is known here, so the step symbol gets a value. Start and end are merely referenced
  // and need their values before the program runs.
  program_->AddSymbol(step_name, stride, false);
  Operand* step = program_->GetSymbolOperand(step_name);

  Operand* loop_counter_var = new ScalarPositionOperand(dimension);
  CHECK(loop_counter_var->IsPosition() || (loop_counter_var->IsRegister() && loop_counter_var->IsScalar()));
  Operand* counter = nullptr;
  if (loop_counter_var->IsPosition()) {
    CHECK(loop_counter_var->IsScalar());
    // The loop writes the program's own position operand, so a body that reads sx or sy follows
    // the loop without being rewritten.
    counter = program_->GetScalarPositionOperand(static_cast<int>(loop_counter_var->Index()));
  } else {
    counter = CreateRegisterOperand(loop_counter_var->RegisterType(), loop_counter_var->Index());
  }

  Instruction* mov = CreateInstruction(OPCODE_mov, body_start);
  AddSigned16(mov);
  mov->AddOutput(loop_counter_var);
  mov->AddInput(start);

  Instruction* loop = CreateInstruction(OPCODE_loop, body_start);
  AddSigned16(loop);
  loop->AddOutput(counter);
  loop->AddInput(loop_counter_var)->AddInput(end)->AddInput(step);

  // The extent of the current step: min(end - counter, step).
  Instruction* sub = CreateInstruction(OPCODE_sub, body_start);
  sub->AddModifier(INSTRUCTION_MODIFIER_b16);
  sub->AddOutput(CreateScalarTempOperand(-1));
  // With end 40 and step 16 the counter takes 0, 16 and 32. At 0 this gives 40 and the min keeps
  // 16; at 32 it gives 8 and the min keeps 8.
  sub->AddInput(end)->AddInput(counter);
  sub->set_block_head(loop);
  Instruction* min = CreateInstruction(OPCODE_min, body_start);
  min->AddModifier(INSTRUCTION_MODIFIER_b16);
  min->AddOutput(CreateScalarTempOperand(-1));
  min->AddInput(sub->Output(0))->AddInput(step);
  min->set_block_head(loop);

  Instruction* endloop = CreateInstruction(OPCODE_endloop, body_start);
  AddSigned16(endloop);
  endloop->set_block_head(loop);

  // The body moves into the loop; instructions of nested blocks keep their block.
  Instruction* outer = body_start->block_head();
  for (Instruction* inst = body_start;; inst = program_->Next(inst)) {
    // On the second call this moves the x loop and its mov into the y loop, while the kernel body,
    // whose head is the x loop, stays where it is.
    if (inst->block_head() == outer) inst->set_block_head(loop);
    if (inst == loop_body_end) break;
  }

  // Inserting before the same instruction keeps the call order: mov, loop, sub, min, body. The mov
  // stays outside the loop, so the counter is set once per entry.
  program_->InsertBefore(body_start, mov);
  program_->InsertBefore(body_start, loop);
  program_->InsertBefore(body_start, sub);
  program_->InsertBefore(body_start, min);
  CHECK(OPCODE_terminate != loop_body_end->Opcode());
  program_->InsertAfter(loop_body_end, endloop);
  UpdateInstructionPositions(program_);
  AttachEndloop(loop, endloop);
}

void TraversalCodeInsertion::Translate() {
  program_->SetIntegerProperty(kOptionTraversalLoops, 1);

  if (program_->traversal_method().type == TraversalMethod::FIXED_RASTER_SCAN) {
    const std::pair<int32_t, int32_t> stride = program_->GetTraversalStride();
    InsertTraversalLoop(0, stride.first);
    InsertTraversalLoop(1, stride.second);
  }

  Instruction* preamble_if = FindIfByCondition(program_, kPreambleCondition);
  if (preamble_if != nullptr) {
    Instruction* preamble_end = GetBlockEnd(preamble_if);
    // The block always runs.
    Operand* always = program_->GetScalarPredicateConstantOperand(1);
    // Input 1 holds the condition on the if and on its end alike, and both must carry the same
    // one.
    ReplaceInput(preamble_if, 1, always);
    ReplaceInput(preamble_end, 1, always);
    // What the block hands out through dependencies no longer orders the code after it.
    const std::vector<Operand*> outputs = preamble_end->Outputs();
    for (size_t i = 2; i < outputs.size(); ++i) {
      Operand* output = outputs[i];
      if (output->Type() != OPERAND_TYPE_DEPENDENCY) continue;
      // Copied because replacing the input removes the consumer from the set being walked. The
      // null dependency takes over the input's place, so the consumer keeps its number of inputs.
      const std::vector<Instruction*> consumers(output->consumers().begin(), output->consumers().end());
      for (Instruction* consumer : consumers) {
        ReplaceInputOperand(consumer, output, CreateDependency(OPERAND_DEPENDENCY_Null));
      }
    }
    Instruction* y_loop = FindTraversalLoop(program_, 1);
    if (y_loop != nullptr) {
      Operand* y_start = GetLoopStart(y_loop);
      // Added after the cutting above, which would otherwise null this edge too. It makes whatever
      // computes the y start wait for the end of the preamble.
      if (y_start->producer() != nullptr) InsertGenericDependency(preamble_end, y_start->producer());
    }
  }

  // Collected first, because the rewrite below inserts and removes instructions in the list walked
  // here.
  std::vector<Instruction*> first_tests;
  for (Instruction* inst : program_->instructions()) {
    if (inst->Opcode() == OPCODE_is_first_xy) first_tests.push_back(inst);
  }
  for (Instruction* is_first : first_tests) {
    const int dimension = static_cast<int>(ReadConstant(is_first->Input(0)));
    Instruction* loop = FindTraversalLoop(program_, dimension);
    // Under a traversal method that gets no loops, a program with a first-position test stops
    // here.
    CHECK(loop != nullptr) << "No traversal loop for " << is_first->ToString();
    Instruction* seq = CreateInstruction(OPCODE_seq, is_first);
    AddSigned16(seq);
    seq->AddOutput(CreatePredicateOrScalarPredicate(true));
    // With start 0 and step 8 this holds at y = 0 and fails at 8, 16 and so on.
    seq->AddInput(new ScalarPositionOperand(dimension))->AddInput(GetLoopStart(loop));
    // The seq takes over the operand that consumers already read, so they need no edit. The
    // removed test is left with the fresh predicate, which is deleted below.
    Operand* placeholder = SwapOutputs(seq, 0, is_first, 0);
    program_->InsertBefore(is_first, seq);
    const std::vector<Operand*> inputs = is_first->Inputs();
    RemoveInstruction(is_first);
    // What the removed test alone used goes with it.
    placeholder->DeleteIfUnused(program_);
    for (Operand* input : inputs) input->DeleteIfUnused(program_);
  }
}

}  // namespace translation
