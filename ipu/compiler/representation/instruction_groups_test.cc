/*
 * Tests the instructions that group others: long words with several slots, bundles of two members,
 * and fused pairs that pass a value through a bypass. The common thread is ownership of operands:
 * once an instruction joins a group, the group becomes the producer and consumer of its registers,
 * while the member still lists what it reads and writes. Bundles are open at first and route
 * incoming inputs to their members until they are finalized or fused, after which changes fail a
 * check. The fixture tracks instructions and operands separately, because groups delete members
 * and operands can be shared.
 */
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/bundled_instruction.h"
#include "ipu/compiler/representation/fused_instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/very_large_instruction_word.h"
#include "ipu/compiler/translation/translator_util.h"

namespace {

// Instructions built here are deleted by the test, and every operand they ever held with them.
class InstructionGroupsTest : public ir_testing::FatalTextTest {
 protected:
  // The order matters: operands are gathered while the instructions can still be asked for them,
  // then held, then the instructions go, and the operands last.
  void TearDown() override {
    for (Instruction* inst : owned_) Collect(inst);
    // Held, the operands outlive the instructions, which would otherwise release the unused ones.
    for (Operand* op : operands_) op->Hold();
    for (Instruction* inst : owned_) delete inst;
    for (Operand* op : operands_) delete op;
  }

  template <typename T>
  T* Own(T* inst) {
    // Only outermost instructions are registered. Members handed to a word or bundle are left to
    // that group and must not be registered as well.
    owned_.push_back(inst);
    return inst;
  }
  template <typename T>
  T* Op(T* op) {
    operands_.insert(op);
    return op;
  }
  Operand* Temp(int64_t index) { return Op(new TempOperand(index)); }
  // Remembers every operand an instruction (and its members) holds, before it goes.
  void Collect(const Instruction* inst) {
    for (Operand* op : inst->Inputs()) operands_.insert(op);
    for (Operand* op : inst->Outputs()) operands_.insert(op);
    for (const Instruction* slot : inst->Slots()) Collect(slot);
    // A member may be reached both through Slots and here; the set drops the repeated operands.
    if (const auto* bundle = dynamic_cast<const BundledInstruction*>(inst)) {
      Collect(bundle->inst_a());
      Collect(bundle->inst_b());
    }
  }
  // A free-standing instruction with registered inputs and one output.
  Instruction* Make(Instruction* inst, Operand* output, std::vector<Operand*> inputs) {
    // Adding the operands also registers the instruction as consumer and producer, which the
    // fusion tests depend on. A null output leaves the instruction without one.
    for (Operand* input : inputs) inst->AddInput(input);
    if (output != nullptr) inst->AddOutput(output);
    return inst;
  }

  std::vector<Instruction*> owned_;
  // A set, since one operand is often held by several instructions but must be deleted once.
  std::set<Operand*> operands_;
};

// Mirrors the field of a printed slot: a text of 10 characters gets 15 blanks, one of 25 or more
// is left whole. The size test also keeps the unsigned subtraction from wrapping.
std::string Padded(const std::string& text) { return text.size() >= 25 ? text : text + std::string(25 - text.size(), ' '); }

TEST_F(InstructionGroupsTest, WordTakesOverItsSlotsOperandsAndPrintsThem) {
  VeryLargeInstructionWord* word = Own(new VeryLargeInstructionWord());
  Operand* t1 = Temp(1);
  Operand* t2 = Temp(2);
  Operand* t3 = Temp(3);
  Instruction* add = Make(new addInstruction(), t3, {t1, t2});
  Instruction* mov = Make(new movInstruction(), Temp(4), {Temp(5)});
  // Set before the slots are added, so that the check further down can show an added slot taking
  // over the word's position.
  word->position_ = 7;
  word->AddSlot(add);
  word->AddSlotFront(mov);
  EXPECT_EQ(word->Slots(), (std::vector<Instruction*>{mov, add}));
  // The slots follow their place in the word, but the inputs follow the order of adding: add came
  // first, so t1 and t2 precede mov's input although mov stands in front.
  EXPECT_EQ(word->Inputs(), (std::vector<Operand*>{t1, t2, mov->Input(0)}));
  EXPECT_EQ(t3->producer(), word);
  EXPECT_EQ(t1->consumers().count(word), 1u);
  // The register's consumer is now the word alone; the slot no longer counts as one.
  EXPECT_EQ(t1->consumers().count(add), 0u);
  EXPECT_EQ(add->position_, 7);
  EXPECT_TRUE(word->IsScalar());
  EXPECT_EQ(word->Opcode(), OPCODE_VLIW);

  // A slot text longer than the field is not cut; the stream's flags are kept.
  EXPECT_GT(add->ToString().size(), 0u);
  std::ostringstream os;
  // Padding on the right needs left alignment, so a different flag is set beforehand to show that
  // Print puts it back.
  os << std::right;
  word->Print(os);
  EXPECT_EQ(os.str(), Padded(mov->ToString()) + " | " + Padded(add->ToString()));
  EXPECT_TRUE(os.flags() & std::ios_base::right);
  // The large register numbers and two modifiers make the text longer than the 25-character field.
  Instruction* long_slot = Make(new addInstruction(), Temp(1000006), {Temp(1000007), Temp(1000008)});
  long_slot->AddModifier(INSTRUCTION_MODIFIER_sat);
  long_slot->AddModifier(INSTRUCTION_MODIFIER_s);
  // Stops the test if the text ever becomes short enough to fit, since the check below would then
  // prove nothing about long slots.
  ASSERT_GT(long_slot->ToString().size(), 25u);
  word->AddSlot(long_slot);
  EXPECT_EQ(word->ToString(), Padded(mov->ToString()) + " | " + Padded(add->ToString()) + " | " + long_slot->ToString());
}

TEST_F(InstructionGroupsTest, WordEquivalenceAndSlotEditing) {
  // Each call creates new operand objects with the same numbers, so a match shows that equivalence
  // does not rest on operand identity.
  auto make_word = [this](bool swapped) {
    VeryLargeInstructionWord* word = Own(new VeryLargeInstructionWord());
    Instruction* add = Make(new addInstruction(), Temp(3), {Temp(1), Temp(2)});
    Instruction* mov = Make(new movInstruction(), Temp(4), {Temp(5)});
    word->AddSlot(swapped ? mov : add);
    word->AddSlot(swapped ? add : mov);
    return word;
  };
  VeryLargeInstructionWord* a = make_word(false);
  EXPECT_TRUE(a->IsEquivalent(make_word(false)));
  // The same two slots in the other order do not make an equivalent word.
  EXPECT_FALSE(a->IsEquivalent(make_word(true)));
  // An instruction equal to the word's first slot is still not equivalent to the word.
  Instruction* plain = Own(Make(new addInstruction(), Temp(3), {Temp(1), Temp(2)}));
  EXPECT_FALSE(a->IsEquivalent(plain));

  Instruction* replaced = a->Slots()[1];
  // The operands have to be recorded now, because the replacement deletes this slot and the
  // fixture could not reach them through it at teardown.
  Collect(replaced);
  Instruction* nop = new nopInstruction();
  a->ReplaceSlot(replaced, nop);  // deletes the old slot
  EXPECT_EQ(a->Slots()[1], nop);
  Instruction* front = new nopInstruction();
  // nop was at position 1 and moves to 2, with the new slot taking its place.
  a->InsertSlotBefore(nop, front);
  EXPECT_EQ(a->Slots().size(), 3u);
  EXPECT_EQ(a->Slots()[1], front);
  // Lives on the stack, which works because the checks below fail before a word could take it
  // over.
  nopInstruction stranger;
  EXPECT_FATAL(a->InsertSlotBefore(&stranger, &stranger), "very_large_instruction_word.cc",
               "Check failed: it != slots_.end() ");
  EXPECT_FATAL(a->ReplaceSlot(&stranger, &stranger), "very_large_instruction_word.cc",
               "Check failed: it != slots_.end() ");
}

TEST_F(InstructionGroupsTest, OpenBundleRoutesOperandsToItsMembers) {
  struct Case {
    int opcode;
    bool carry_in;
    // The number of inputs the first member takes before the rest go to the second. For a plain
    // add it is 2, so of five inputs three reach the shr.
    size_t first_capacity;
  } cases[] = {
      {OPCODE_add, false, 2}, {OPCODE_add, true, 3}, {OPCODE_sel, false, 3},
      {OPCODE_satu, false, 3}, {OPCODE_dsel, false, 4},
  };
  for (const Case& c : cases) {
    Instruction* a = translation::CreateInstruction(c.opcode);
    // The carry-in raises the add's share from 2 to 3, so the modifier is in place before the
    // first input is routed.
    if (c.carry_in) a->AddModifier(INSTRUCTION_MODIFIER_ci);
    BundledInstruction* bundle = Own(new BundledInstruction(a, new shrInstruction()));
    for (int i = 0; i < 5; ++i) bundle->AddInput(Temp(i));
    EXPECT_EQ(a->Inputs().size(), c.first_capacity) << OpcodeName(c.opcode);
    EXPECT_EQ(bundle->inst_b()->Inputs().size(), 5 - c.first_capacity) << OpcodeName(c.opcode);
    // The bundle lists the inputs of both members, however they were divided.
    EXPECT_EQ(bundle->Inputs().size(), 5u);
  }
}

TEST_F(InstructionGroupsTest, BundleNameAndModifiers) {
  BundledInstruction* bundle = Own(new BundledInstruction(new addInstruction(), new shrInstruction()));
  EXPECT_EQ(bundle->Name(), "add&shr");
  EXPECT_EQ(bundle->Opcode(), OPCODE_BUNDLED);
  // Added to the bundle, the modifier reaches both members, as the printed opcode shows.
  bundle->AddModifier(INSTRUCTION_MODIFIER_s);
  std::ostringstream os;
  bundle->PrintOpcode(os);
  EXPECT_EQ(os.str(), "add.s&shr.s");
  EXPECT_TRUE(bundle->inst_b()->HasModifier(INSTRUCTION_MODIFIER_s));
  // Members without inputs leave the bundle open.
  bundle->Finalize();
  EXPECT_FALSE(bundle->finalized());
  EXPECT_EQ(bundle->Slots(), (std::vector<Instruction*>{bundle->inst_a(), bundle->inst_b()}));
  EXPECT_EQ(bundle->modifiers().width_, 16);
}

// Adding a bypass as input says that the second member reads the first one's result directly, so
// the bundle also has to rewrite the first member's output.
TEST_F(InstructionGroupsTest, BypassInputTurnsAnOpenBundleIntoAFusedOne) {
  // A Temp output of the first member is replaced by the bypass.
  Instruction* add = Make(new addInstruction(), Temp(9), {Temp(1), Temp(2)});
  BundledInstruction* bundle = Own(new BundledInstruction(add, new subInstruction()));
  Operand* bypass = Op(new BypassOperand(0));
  // The add already has both its inputs, so this one is routed to the sub.
  bundle->AddInput(bypass);
  EXPECT_EQ(bundle->Opcode(), OPCODE_FUSED);
  EXPECT_EQ(add->Output(0), bypass);
  EXPECT_EQ(bundle->inst_b()->Input(0), bypass);

  // Another register stays written, through a tee.
  Operand* scalar = Op(new ScalarTempOperand(3));
  Instruction* other = Make(new addInstruction(), scalar, {Temp(1), Temp(2)});
  BundledInstruction* teed = Own(new BundledInstruction(other, new subInstruction()));
  // Here the first member writes a scalar register, not a Temp, so its value must still reach that
  // register as well as the bypass.
  teed->AddInput(Op(new BypassOperand(1)));
  auto* tee = dynamic_cast<TeeOperand*>(other->Output(0));
  ASSERT_NE(tee, nullptr);
  operands_.insert(tee);
  // The bypass is the tee's first target and the register its second.
  EXPECT_EQ(tee->second(), scalar);
  EXPECT_EQ(tee->first()->ToString(), "bypass1");

  // A predicate bypass needs a predicate output.
  Instruction* no_predicate = Make(new addInstruction(), Temp(7), {Temp(1), Temp(2)});
  BundledInstruction* bad = Own(new BundledInstruction(no_predicate, new subInstruction()));
  // The add has only a Temp output, so the search for a predicate one ends with index -1 and the
  // check fails.
  EXPECT_FATAL(bad->AddInput(Op(new PredicateBypassOperand(0))), "bundled_instruction.cc",
               "Check failed: idx >= 0 (-1 vs. 0) No output to bypass");
}

// Fusing asks more than bundling: the producer's value must have a single consumer, and the
// consumer must be able to take it as input 0.
TEST_F(InstructionGroupsTest, FusionRules) {
  Operand* value = Temp(3);
  Instruction* producer = Make(new addInstruction(), value, {Temp(1), Temp(2)});
  Instruction* sub_second = Make(new subInstruction(), Temp(4), {Temp(5), value});
  // Bundling does not care which input the value arrives at.
  EXPECT_TRUE(CanBeBundled(producer, sub_second));
  // sub is not commutative: fusable only when the value is its input 0.
  EXPECT_FALSE(CanBeFused(producer, sub_second));
  Own(producer);
  Own(sub_second);
  Operand* value2 = Temp(13);
  Instruction* producer2 = Own(Make(new addInstruction(), value2, {Temp(1), Temp(2)}));
  Instruction* sub_first = Own(Make(new subInstruction(), Temp(14), {value2, Temp(5)}));
  EXPECT_TRUE(CanBeFused(producer2, sub_first));
  // A second consumer forbids it.
  Instruction* again = Own(Make(new addInstruction(), Temp(15), {value2, Temp(5)}));
  EXPECT_FALSE(CanBeFused(producer2, sub_first));
  (void)again;
  // The one consumer must be the one named.
  Operand* value3 = Temp(23);
  Instruction* producer3 = Own(Make(new addInstruction(), value3, {Temp(1), Temp(2)}));
  Own(Make(new addInstruction(), Temp(24), {value3, Temp(5)}));
  Instruction* unrelated = Own(Make(new addInstruction(), Temp(25), {Temp(6), Temp(5)}));
  // value3 has exactly one consumer, but a different one. Naming the wrong instruction is a
  // caller's error and fails a check instead of returning false.
  EXPECT_FATAL(CanBeFused(producer3, unrelated), "fused_instruction.cc",
               "Check failed: consumer == *producer->Output(0)->consumers_.begin() ");
  // Side effects, or no data output, are no bundle candidates.
  EXPECT_FALSE(IsBundleCandidate(Own(new nopInstruction())));
  // A null instruction is accepted and answered with false.
  EXPECT_FALSE(IsBundleCandidate(nullptr));
}

TEST_F(InstructionGroupsTest, FusedLayout) {
  Operand* t1 = Temp(1);
  Operand* t2 = Temp(2);
  Operand* value = Temp(3);
  Operand* t5 = Temp(5);
  Operand* result = Temp(4);
  Instruction* producer = Make(new addInstruction(), value, {t1, t2});
  // The value arrives as input 1 of a commutative consumer: the inputs are swapped.
  Instruction* consumer = Make(new addInstruction(), result, {t5, value});
  // Unlike a plain bundle, a fused instruction is finalized by its constructor.
  FusedInstruction* fused = Own(new FusedInstruction(producer, consumer));
  EXPECT_TRUE(fused->finalized());
  EXPECT_EQ(fused->Opcode(), OPCODE_FUSED);
  Operand* bypass = fused->bypass();
  ASSERT_NE(bypass, nullptr);
  EXPECT_EQ(bypass->RegisterType(), OPERAND_REGISTER_Bypass);
  // The producer's inputs come first, then the consumer's after the swap, which puts the bypass
  // ahead of t5.
  EXPECT_EQ(fused->Inputs(), (std::vector<Operand*>{t1, t2, bypass, t5}));
  ASSERT_EQ(fused->Outputs().size(), 2u);
  // The first output stands for the producer's result. It is null because the value now travels
  // only through the bypass.
  EXPECT_EQ(fused->Output(0)->ToString(), NullOperand().ToString());
  EXPECT_EQ(fused->Output(1), result);
  EXPECT_EQ(result->producer(), fused);
  // The consumer reads the bypass instead, so the former register has no reader left.
  EXPECT_TRUE(value->consumers().empty());
  EXPECT_EQ(t1->consumers().count(fused), 1u);
  // The outer instruction is registered as the reader in place of the member, although the member
  // still lists t1 as an input.
  EXPECT_EQ(t1->consumers().count(producer), 0u);
  EXPECT_EQ(t5->consumers().count(consumer), 0u);
  EXPECT_EQ(producer->Outputs(), std::vector<Operand*>{bypass});
  EXPECT_EQ(producer->Inputs(), (std::vector<Operand*>{t1, t2}));
  EXPECT_EQ(consumer->Inputs(), (std::vector<Operand*>{bypass, t5}));
  EXPECT_EQ(consumer->Outputs(), std::vector<Operand*>{result});
  EXPECT_FATAL(fused->Finalize(), "fused_instruction.cc", "Check failed: !finalized_ ");
  EXPECT_FATAL(fused->AddModifier(INSTRUCTION_MODIFIER_s), "bundled_instruction.cc", "Check failed: !finalized_ ");
  Collect(producer);
  Collect(consumer);
}

// The members of a fused instruction read copies of its inputs: an input replaced on the fused
// instruction reaches the member that reads it, so no member keeps an operand released meanwhile.
TEST_F(InstructionGroupsTest, ReplacingAFusedInputReachesItsMembers) {
  Operand* t1 = Temp(1);
  Operand* t2 = Temp(2);
  Operand* value = Temp(3);
  Operand* t5 = Temp(5);
  Instruction* producer = Make(new addInstruction(), value, {t1, t2});
  Instruction* consumer = Make(new addInstruction(), Temp(4), {value, t5});
  FusedInstruction* fused = Own(new FusedInstruction(producer, consumer));
  // Held, the replaced operands stay for the fixture to delete.
  t1->Hold();
  t2->Hold();
  t5->Hold();
  Operand* n1 = Temp(11);
  Operand* n5 = Temp(15);
  translation::ReplaceInput(fused, 0, n1);
  // With the inputs laid out as t1, t2, bypass, t5, index 3 is the consumer's second input and
  // index 0 the producer's first.
  translation::ReplaceInput(fused, 3, n5);
  EXPECT_EQ(fused->Inputs(), (std::vector<Operand*>{n1, t2, fused->bypass(), n5}));
  EXPECT_EQ(producer->Inputs(), (std::vector<Operand*>{n1, t2}));
  EXPECT_EQ(consumer->Inputs(), (std::vector<Operand*>{fused->bypass(), n5}));
  // Each input by its own place, also with one operand at two of them.
  translation::ReplaceInput(fused, 1, n1);
  // After the line above, n1 stands at both places of the producer. Replacing by operand instead
  // of by position would change both, where {t2, n1} is expected.
  translation::ReplaceInput(fused, 0, t2);
  EXPECT_EQ(producer->Inputs(), (std::vector<Operand*>{t2, n1}));
  EXPECT_EQ(consumer->Inputs(), (std::vector<Operand*>{fused->bypass(), n5}));
  Collect(producer);
  Collect(consumer);
}

TEST_F(InstructionGroupsTest, FinalizedBundleLayout) {
  Operand* a_out = Temp(3);
  Operand* b_out = Temp(6);
  Instruction* add = Make(new addInstruction(), a_out, {Temp(1), Temp(2)});
  Instruction* shr = Make(new shrInstruction(), b_out, {Temp(4), Temp(5)});
  // Taken from the members before finalizing, to compare the bundle's list with what they held on
  // their own.
  const std::vector<Operand*> expected_inputs{add->Input(0), add->Input(1), shr->Input(0), shr->Input(1)};
  BundledInstruction* bundle = Own(new BundledInstruction(add, shr));
  bundle->Finalize();
  EXPECT_TRUE(bundle->finalized());
  EXPECT_EQ(bundle->Inputs(), expected_inputs);
  // Both results stay real outputs, since no value passes between the members of a plain bundle.
  EXPECT_EQ(bundle->Outputs(), (std::vector<Operand*>{a_out, b_out}));
  EXPECT_EQ(a_out->producer(), bundle);
  EXPECT_EQ(expected_inputs[2]->consumers().count(bundle), 1u);
  // As in a word, the bundle replaces the member as the registered consumer.
  EXPECT_EQ(expected_inputs[2]->consumers().count(shr), 0u);
  EXPECT_FATAL(bundle->Finalize(), "bundled_instruction.cc", "Check failed: !finalized_ ");
  // A pair that cannot be bundled.
  Instruction* nop = new nopInstruction();
  // A nop is no bundle candidate, so the pair is refused when it is finalized, not when the bundle
  // is built.
  BundledInstruction* bad = Own(new BundledInstruction(Make(new addInstruction(), Temp(7), {Temp(8), Temp(9)}), nop));
  EXPECT_FATAL(bad->Finalize(), "bundled_instruction.cc", "Check failed: CanBeBundled(inst_a_, inst_b_) ");
}

}  // namespace
