/*
 * Checks how instructions are built, wired to operands, printed, compared and queried, plus the
 * modifier record and the reduction of alignments. Most tests put operands and instructions on the
 * stack, connect them with AddInput and AddOutput, and compare printed text or the producer and
 * consumer links. Since operands and instructions point at each other, tests detach instructions
 * with DisconnectOperands before the locals go away. Where the registry of operands matters, a
 * TestProgram supplies them. The fatal tests compare the source file and text of a failed check,
 * so rewording a check breaks them.
 */
#include "ipu/compiler/representation/instruction.h"

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/alignment.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/memory.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/compiler/representation/program.h"

namespace {

using ir_testing::FatalTextTest;
using ir_testing::TestProgram;

// ---------------------------------------------------------------------------------------------
// Modifiers.

struct ModifierCase {
  // Added in this order, which need not be the order in which they print.
  std::vector<int> added;
  std::vector<int> removed;  // after `added`
  std::string text;
  // Expected derived values once both lists have been applied.
  int width, precision, rounding;
  bool is_signed, pack, saturate, carry_in, carry_out, overflow, floating_point, halo;
};

TEST(ModifierTest, DerivedFieldsFollowTheBits) {
  // Without a size modifier the width is 16. With rtn the rounding term is half of two to the
  // precision: 8 for f4, 1 for f1, 32768 for f16, and 0 when there is no precision. f0 may stand
  // beside f8, which then sets the precision. The last row adds shared first, yet it prints last,
  // because text follows bit order.
  const ModifierCase cases[] = {
      {{}, {}, "", 16, 0, 0, false, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_s, INSTRUCTION_MODIFIER_b32}, {}, ".s.b32", 32, 0, 0, true, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_b8}, {}, ".b8", 8, 0, 0, false, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_b64}, {}, ".b64", 64, 0, 0, false, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_b16}, {INSTRUCTION_MODIFIER_b16}, "", 16, 0, 0, false, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_f0, INSTRUCTION_MODIFIER_f8}, {}, ".f0.f8", 16, 8, 0, false, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_f4, INSTRUCTION_MODIFIER_rtn}, {}, ".f4.rtn", 16, 4, 8, false, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_f1, INSTRUCTION_MODIFIER_rtn}, {}, ".f1.rtn", 16, 1, 1, false, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_f16, INSTRUCTION_MODIFIER_rtn}, {}, ".f16.rtn", 16, 16, 32768, false, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_f2}, {}, ".f2", 16, 2, 0, false, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_f12}, {}, ".f12", 16, 12, 0, false, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_rtn}, {}, ".rtn", 16, 0, 0, false, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_nh}, {}, ".nh", 16, 0, 0, false, false, false, false, false, false, false, false},
      {{INSTRUCTION_MODIFIER_nh}, {INSTRUCTION_MODIFIER_nh}, "", 16, 0, 0, false, false, false, false, false, false, false, true},
      {{INSTRUCTION_MODIFIER_sat, INSTRUCTION_MODIFIER_pk, INSTRUCTION_MODIFIER_ci, INSTRUCTION_MODIFIER_co, INSTRUCTION_MODIFIER_ov, INSTRUCTION_MODIFIER_fp},
       {}, ".sat.pk.ci.co.ov.fp", 16, 0, 0, false, true, true, true, true, true, true, true},
      {{INSTRUCTION_MODIFIER_shared, INSTRUCTION_MODIFIER_phys, INSTRUCTION_MODIFIER_chk, INSTRUCTION_MODIFIER_nb, INSTRUCTION_MODIFIER_raw, INSTRUCTION_MODIFIER_flip_y, INSTRUCTION_MODIFIER_flip_x},
       {}, ".phys.chk.nb.raw.flip_x.flip_y.shared", 16, 0, 0, false, false, false, false, false, false, false, true},
  };
  for (const ModifierCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh instruction per case keeps modifiers of one row from leaking into the next.
    addInstruction add;
    for (int bit : c.added) add.AddModifier(bit);
    for (int bit : c.removed) add.RemoveModifier(bit);
    const InstructionModifiers& m = add.modifiers();
    EXPECT_EQ(add.ModifiersToString(), c.text);
    // The instruction and its record must print alike, since both texts are used elsewhere in
    // these tests.
    EXPECT_EQ(m.ToString(), c.text);
    EXPECT_EQ(m.width_, c.width);
    EXPECT_EQ(m.precision_, c.precision);
    EXPECT_EQ(m.rounding_, c.rounding);
    EXPECT_EQ(m.signed_, c.is_signed);
    EXPECT_EQ(m.pack_, c.pack);
    EXPECT_EQ(m.saturate_, c.saturate);
    EXPECT_EQ(m.carry_in_, c.carry_in);
    EXPECT_EQ(m.carry_out_, c.carry_out);
    EXPECT_EQ(m.overflow_, c.overflow);
    EXPECT_EQ(m.floating_point_, c.floating_point);
    EXPECT_EQ(m.execute_in_halo_, c.halo);
    for (int bit : c.added) {
      // A modifier that was added and then removed must read as absent, so the expectation depends
      // on both lists.
      const bool removed = std::find(c.removed.begin(), c.removed.end(), bit) != c.removed.end();
      EXPECT_EQ(add.HasModifier(bit), !removed) << InstructionModifierName(bit);
    }
    std::ostringstream printed;
    PrintModifiers(printed, m);
    EXPECT_EQ(printed.str(), c.text);
  }
  // b16 removed first, b32 added next: no conflict.
  addInstruction add;
  add.AddModifier(INSTRUCTION_MODIFIER_b16);
  add.RemoveModifier(INSTRUCTION_MODIFIER_b16);
  add.AddModifier(INSTRUCTION_MODIFIER_b32);
  EXPECT_EQ(add.modifiers().width_, 32);
  EXPECT_EQ(add.ModifiersToString(), ".b32");
}

TEST(ModifierTest, NamesAndDefaultWidth) {
  const char* const names[] = {"sat", "s",   "pk",  "ci", "co",  "ov", "b8",   "b16", "b32", "b64",    "f0",     "f1",    "f2", "f4",
                               "f8",  "f12", "f16", "fp", "rtn", "nh", "phys", "chk", "nb",  "raw", "flip_x", "flip_y", "shared"};
  // The array is in bit order, so a name's position is its modifier number. Inserting a modifier
  // shifts the names after it.
  for (int bit = 0; bit < INSTRUCTION_MODIFIER_LAST; ++bit) EXPECT_STREQ(InstructionModifierName(bit), names[bit]);
  // 27 is one past the last modifier, 26. Asking for its name yields null, while adding it is
  // fatal.
  EXPECT_EQ(InstructionModifierName(27), nullptr);

  InstructionModifiers record;
  // Makes the implied width explicit: an empty record prints nothing before this call and .b16
  // after it.
  record.UpdateWithDefaultWidth();
  EXPECT_EQ(record.ToString(), ".b16");
  InstructionModifiers wide;
  wide.Set(INSTRUCTION_MODIFIER_b64);
  // A size that is already present is left alone.
  wide.UpdateWithDefaultWidth();
  EXPECT_EQ(wide.ToString(), ".b64");
  EXPECT_EQ(wide.width_, 64);

  // set_modifiers copies bits and derived fields.
  addInstruction a, b;
  a.AddModifier(INSTRUCTION_MODIFIER_b32);
  b.set_modifiers(a.modifiers());
  EXPECT_EQ(b.modifiers().width_, 32);
  EXPECT_EQ(b.ModifiersToString(), ".b32");
}

class ModifierFatalTest : public FatalTextTest {};

TEST_F(ModifierFatalTest, ConflictsStopAtTheChangeThatMakesThem) {
  addInstruction add;
  add.AddModifier(INSTRUCTION_MODIFIER_b16);
  // The message lists both sizes, so the check runs after the new bit is set. The next conflict
  // below prints .b16.f4.f16 without .b32, which shows that the stopped change left no mark on
  // this object.
  EXPECT_FATAL(add.AddModifier(INSTRUCTION_MODIFIER_b32), "isa_enums.cc",
               "Check failed: ((Has(INSTRUCTION_MODIFIER_b8) ? 1 : 0) + (Has(INSTRUCTION_MODIFIER_b16) ? 1 : 0) + "
               "(Has(INSTRUCTION_MODIFIER_b32) ? 1 : 0) + (Has(INSTRUCTION_MODIFIER_b64) ? 1 : 0)) <= 1 "
               "Multiple size modifiers specified for .b16.b32");
  // Size and precision are separate groups, so f4 is accepted beside b16.
  add.AddModifier(INSTRUCTION_MODIFIER_f4);
  EXPECT_FATAL(add.AddModifier(INSTRUCTION_MODIFIER_f16), "isa_enums.cc",
               "Check failed: ((Has(INSTRUCTION_MODIFIER_f1) ? 1 : 0) + (Has(INSTRUCTION_MODIFIER_f2) ? 1 : 0) + "
               "(Has(INSTRUCTION_MODIFIER_f4) ? 1 : 0) + (Has(INSTRUCTION_MODIFIER_f8) ? 1 : 0) + "
               "(Has(INSTRUCTION_MODIFIER_f12) ? 1 : 0) + (Has(INSTRUCTION_MODIFIER_f16) ? 1 : 0)) <= 1 "
               "Multiple precision modifiers specified for .b16.f4.f16");
  EXPECT_FATAL(add.AddModifier(27), "isa_enums.cc",
               "Check failed: modifier >= 0 && modifier < INSTRUCTION_MODIFIER_LAST Invalid modifier 27");
  // Queries check the range too, not just changes.
  EXPECT_FATAL(add.HasModifier(-1), "isa_enums.cc",
               "Check failed: modifier >= 0 && modifier < INSTRUCTION_MODIFIER_LAST Invalid modifier -1");
}

// ---------------------------------------------------------------------------------------------
// Construction, inputs and outputs.

TEST(InstructionTest, NewInstructionIsBare) {
  Program program;
  loopInstruction head;
  addInstruction context;
  context.set_program(&program);
  context.set_block_head(&head);
  context.set_group_id(4);
  // An instruction built from another takes over its program, block head and group id, but no
  // operands and no modifiers.
  subInstruction sub(&context);
  EXPECT_EQ(sub.ToString(), "sub");
  EXPECT_EQ(sub.modifiers().width_, 16);
  EXPECT_TRUE(sub.modifiers().execute_in_halo_);
  EXPECT_EQ(sub.program(), &program);
  EXPECT_EQ(sub.block_head(), &head);
  EXPECT_EQ(sub.group_id(), 4);
  EXPECT_EQ(sub.position_, 0);
  EXPECT_EQ(sub.pin_count_, 0);
  EXPECT_FALSE(sub.IsPinned());
  EXPECT_TRUE(sub.annotations().empty());
  EXPECT_TRUE(sub.Slots().empty());
  // Without a context the links are null and the group id is -1, so 0 is left free as a real
  // group.
  addInstruction plain;
  EXPECT_EQ(plain.program(), nullptr);
  EXPECT_EQ(plain.block_head(), nullptr);
  EXPECT_EQ(plain.group_id(), -1);
}

TEST(InstructionTest, InputsMayRepeatDataButNotDependencies) {
  TempOperand t(1);
  GenericDependency d(1);
  addInstruction add;
  // AddInput returns the instruction, which is what makes the chained calls possible.
  EXPECT_EQ(add.AddInput(&t)->AddInput(&t), &add);
  EXPECT_EQ(add.Inputs(), (std::vector<Operand*>{&t, &t}));
  // Consumers are counted once per use, so an operand read twice by one instruction counts 2 and
  // both uses must be released.
  EXPECT_EQ(t.consumers().count(&add), 2u);
  add.AddInput(&d);
  // Block starts and ends are exempt from the rule on repeated dependencies and take the same one
  // twice.
  for (int opcode : {OPCODE_block_start, OPCODE_loop, OPCODE_if, OPCODE_block_end, OPCODE_endloop, OPCODE_endif}) {
    SCOPED_TRACE(OpcodeName(opcode));
    std::unique_ptr<Instruction> block;
    switch (opcode) {
      case OPCODE_block_start: block.reset(new block_startInstruction()); break;
      case OPCODE_loop: block.reset(new loopInstruction()); break;
      case OPCODE_if: block.reset(new ifInstruction()); break;
      case OPCODE_block_end: block.reset(new block_endInstruction()); break;
      case OPCODE_endloop: block.reset(new endloopInstruction()); break;
      default: block.reset(new endifInstruction()); break;
    }
    block->AddInput(&d)->AddInput(&d);
    EXPECT_EQ(block->Inputs().size(), 2u);
    // The block is destroyed at the end of the iteration, so it must leave the consumers of d
    // first.
    block->DisconnectOperands();
  }
  add.DisconnectOperands();
  // Empty sets show that all uses were released, the double one included.
  EXPECT_TRUE(t.consumers().empty());
  EXPECT_TRUE(d.consumers().empty());
}

class InstructionFatalTest : public FatalTextTest {};

TEST_F(InstructionFatalTest, InputRulesAndCheckedAccessors) {
  GenericDependency d(1);
  TempOperand t(2);
  addInstruction add;
  add.AddInput(&d);
  // The same call that a block start accepts is refused for an ordinary instruction.
  EXPECT_FATAL(add.AddInput(&d), "instruction.cc", "Check failed: !HasInput(op) ");
  add.AddOutput(&t);
  // An instruction cannot read what it produces itself.
  EXPECT_FATAL(add.AddInput(&t), "instruction.cc", "Check failed: op->producer_ != this ");
  EXPECT_FATAL(add.Input(1), "instruction.cc", "Check failed: static_cast<size_t>(index) < input_operands_.size() ");
  EXPECT_FATAL(add.Output(1), "instruction.cc", "Check failed: static_cast<size_t>(index) < output_operands_.size() ");
  // The cast to size_t turns -1 into a huge number, so one comparison catches negative and too
  // large indices alike.
  EXPECT_FATAL(add.Input(-1), "instruction.cc", "Check failed: static_cast<size_t>(index) < input_operands_.size() ");
  // An add has no slots to edit, so both slot operations stop unconditionally.
  EXPECT_FATAL(add.ReplaceSlot(&add, &add), "instruction.cc", "Check failed: false ");
  EXPECT_FATAL(add.InsertSlotBefore(&add, &add), "instruction.cc", "Check failed: false ");
  // Input 0 is a dependency here, and reading a constant needs an operand that is both constant
  // and data.
  EXPECT_FATAL(add.ReadConstantInput(0), "instruction.cc", "Check failed: input->IsConstant() && input->IsData() ");
  add.DisconnectOperands();
}

TEST_F(InstructionFatalTest, DestroyingTwiceIsFatal) {
#if defined(IR_TESTING_SANITIZED)
  // The second destruction works on an object whose lifetime has ended: the sanitizers report that
  // and stop the process before the destructor's own check can print its text.
  GTEST_SKIP() << "a destroyed object cannot be destroyed again under the sanitizers";
#endif
  // Raw storage is used so that the destructor runs just where the test calls it; a normal local
  // would be destroyed once more at the end of the scope.
  alignas(addInstruction) unsigned char storage[sizeof(addInstruction)];
  // The first destruction leaves id_ at -1, the number seen in the expected text, and the second
  // one trips over it.
  EXPECT_FATAL(
      {
        addInstruction* add = new (storage) addInstruction();
        add->~addInstruction();
        add->Instruction::~Instruction();  // a second, non-virtual destruction
      },
      "instruction.cc", "Check failed: id_ >= 0 (-1 vs. 0) ");
}

TEST(InstructionTest, OutputsTakeAProducerOrAFreshCopy) {
  TestProgram program;
  addInstruction first, second;
  first.set_program(&program);
  second.set_program(&program);
  TempOperand* t7 = program.GetTempOperand(7);
  first.AddOutput(t7);
  EXPECT_EQ(t7->producer(), &first);
  // t7 already has a producer, so the second writer gets a new operand of the same name instead of
  // taking it over.
  EXPECT_EQ(second.AddOutput(t7), &second);
  Operand* copy = second.Output(0);
  EXPECT_NE(copy, t7);
  EXPECT_EQ(copy->ToString(), "t7");
  EXPECT_EQ(copy->producer(), &second);
  EXPECT_EQ(t7->producer(), &first);
  // The registry now answers with the copy, so later lookups of t7 find the newest writer's
  // operand.
  EXPECT_EQ(program.GetTempOperand(7), copy);

  // Constants are appended without a producer; dependencies take one.
  ConstantOperand* c = program.GetConstantOperand(3);
  GenericDependency* d = program.GetGenericDependency(1);
  first.AddOutput(c)->AddOutput(d);
  EXPECT_EQ(c->producer(), nullptr);
  EXPECT_EQ(d->producer(), &first);
  // Positions count all outputs: t7 is 0, the constant 1 and the dependency 2.
  EXPECT_EQ(first.GetOutputIndex(d), 2);
  // The copy belongs to the second instruction. It shares its name with an output of the first but
  // is a different object, so it is not found.
  EXPECT_EQ(first.GetOutputIndex(copy), -1);
  first.RemoveOutput(d);  // unused now: destroyed and erased from the registry
  EXPECT_EQ(first.Outputs().size(), 2u);
  // The lookup creates the dependency anew, so it must not return null after the old one was
  // erased.
  EXPECT_NE(program.GetGenericDependency(1), nullptr);
  first.DisconnectOperands();
  second.DisconnectOperands();
  t7->DeleteIfUnused(&program);  // out of the registry since the copy replaced it
}

TEST(InstructionTest, StoresTurnDataOutputsIntoInputs) {
  TempOperand a(1), b(2), v(3), r(4);
  GenericDependency d(5), e(6);
  storeInstruction store;
  // The addresses are given as outputs, but a store reads them. They join the inputs in call
  // order, ahead of v, while the dependency stays an output.
  store.AddOutput(&a)->AddOutput(&b)->AddInput(&v)->AddOutput(&d);
  EXPECT_EQ(store.Inputs(), (std::vector<Operand*>{&a, &b, &v}));
  EXPECT_EQ(store.Outputs(), (std::vector<Operand*>{&d}));
  // Turned into an input, a has no producer, unlike d.
  EXPECT_EQ(a.producer(), nullptr);
  EXPECT_EQ(d.producer(), &store);
  // The text puts the addresses back on the left of the arrow, although they are stored as inputs.
  EXPECT_EQ(store.ToString(), "store t1, t2, dep5 <- t3");
  store.AddInput(&e);
  // An input dependency prints on the right, after the stored value.
  EXPECT_EQ(store.ToString(), "store t1, t2, dep5 <- t3, dep6");

  // The first output of the accumulating add is its result.
  daaddInstruction daadd;
  // r is kept as an output and a becomes an input, so the order of the AddOutput calls decides
  // which operand is the result.
  daadd.AddOutput(&r)->AddOutput(&a)->AddInput(&v);
  EXPECT_EQ(daadd.Outputs(), (std::vector<Operand*>{&r}));
  EXPECT_EQ(daadd.Inputs(), (std::vector<Operand*>{&a, &v}));
  EXPECT_EQ(daadd.ToString(), "daadd t4, t1 <- t3");
  daaddfpInstruction daaddfp;
  // The sole data output is taken as the result, even though the text looks like that of a store
  // with one address.
  daaddfp.AddOutput(&b)->AddInput(&v);
  EXPECT_EQ(daaddfp.ToString(), "daaddfp t2 <- t3");
  aaddInstruction aadd;  // not an exception: every data output is an input
  aadd.AddOutput(&b)->AddInput(&v);
  EXPECT_TRUE(aadd.Outputs().empty());
  EXPECT_EQ(aadd.ToString(), "aadd t2 <- t3");

  // Only the stored value: no address part.
  outputInstruction out;
  out.AddInput(&v);
  EXPECT_EQ(out.ToString(), "output <- t3");
  storeInstruction empty;
  // With no operands the arrow is left out as well.
  EXPECT_EQ(empty.ToString(), "store");
  for (Instruction* inst : std::vector<Instruction*>{&store, &daadd, &daaddfp, &aadd, &out}) inst->DisconnectOperands();
}

TEST_F(InstructionFatalTest, StoresRefuseMisplacedDataOperands) {
  TempOperand a(1), v(3);
  GenericDependency d(5);
  storeInstruction store;
  // Adding the operands in this order is accepted; the misplaced value after the dependency is
  // noticed when the store is printed.
  store.AddInput(&a)->AddInput(&d)->AddInput(&v);
  EXPECT_FATAL(store.ToString(), "instruction.cc", "Check failed: !saw_non_data_operand ");
  daaddInstruction daadd;
  daadd.AddOutput(&d)->AddInput(&v);
  // Pushed directly into the list, because AddOutput would sort the operand into a legal place and
  // the check could not be reached.
  daadd.output_operands_.push_back(&a);  // a data operand past the result
  EXPECT_FATAL(daadd.ToString(), "instruction.cc", "Check failed: !out->IsData() ");
  store.DisconnectOperands();
  daadd.DisconnectOperands();
}

TEST(InstructionTest, PrintedFormsOfEachFamily) {
  TestProgram program;
  TempOperand t1(1), t2(2), t3(3), t4(4);
  HandleOperand h(1);
  GenericDependency dep(9);
  addInstruction add;
  add.AddModifier(INSTRUCTION_MODIFIER_s);
  add.AddModifier(INSTRUCTION_MODIFIER_b32);
  // Constants print as their value, negative ones with a sign.
  add.AddOutput(&t3)->AddInput(&t1)->AddInput(program.GetConstantOperand(-5));
  EXPECT_EQ(add.ToString(), "add.s.b32 t3 <- t1, -5");
  daddInstruction dadd;
  dadd.AddOutput(&t4)->AddInput(&t1)->AddInput(&t2);
  EXPECT_EQ(dadd.ToString(), "dadd t4 <- t1, t2");
  addwInstruction addw;
  // Several outputs print separated by commas to the left of the arrow.
  addw.AddOutput(&t1)->AddOutput(&t2)->AddInput(&t3)->AddInput(&t4);
  EXPECT_EQ(addw.ToString(), "addw t1, t2 <- t3, t4");
  dmadnwInstruction dmadnw;
  dmadnw.AddOutput(program.GetTempOperand(5))->AddInput(&t1)->AddInput(&t2)->AddInput(&t3);
  EXPECT_EQ(dmadnw.ToString(), "dmadnw t5 <- t1, t2, t3");
  loadInstruction load;
  load.AddModifier(INSTRUCTION_MODIFIER_b8);
  load.AddOutput(program.GetTempOperand(6))->AddInput(program.GetConstantOperand(0))->AddInput(program.GetPositionOperand(0));
  EXPECT_EQ(load.ToString(), "load.b8 t6 <- 0, x");
  block_startInstruction block;
  block.AddOutput(&h)->AddInput(program.GetNullOperand(0));
  EXPECT_EQ(block.ToString(), "block_start handle1 <- null");
  terminateInstruction terminate;
  // With neither inputs nor outputs the mnemonic stands alone.
  EXPECT_EQ(terminate.ToString(), "terminate");
  membarInstruction membar;
  // An instruction with outputs alone prints no arrow.
  membar.AddOutput(&dep);
  EXPECT_EQ(membar.ToString(), "membar dep9");
  dumpInstruction dump;
  // String operands print in quotes.
  StringOperand label("x =");
  dump.AddInput(&label)->AddInput(&t1);
  EXPECT_EQ(dump.ToString(), "dump <- \"x =\", t1");
  std::ostringstream streamed;
  // Streaming takes a pointer and prints a null one as a word instead of following it.
  streamed << &add << "|" << static_cast<const Instruction*>(nullptr);
  EXPECT_EQ(streamed.str(), "add.s.b32 t3 <- t1, -5|nullptr");
  for (Instruction* inst : std::vector<Instruction*>{&add, &dadd, &addw, &dmadnw, &load, &block, &membar, &dump}) {
    inst->DisconnectOperands();
  }
}

TEST(InstructionTest, EquivalenceComparesTextsNotIdentities) {
  // Each instruction writes an output of its own (a second writer would get a fresh copy).
  TempOperand a1(1), a2(1), b1(2), b2(2), out1(3), out2(3), out3(3), out4(3), out5(3);
  addInstruction x, y;
  x.AddOutput(&out1)->AddInput(&a1)->AddInput(&b1);
  y.AddOutput(&out2)->AddInput(&a2)->AddInput(&b2);
  // The operands are different objects with equal names, and that is enough.
  EXPECT_TRUE(x.IsEquivalent(&y));
  y.set_group_id(5);
  // The group id is not part of the printed text and does not count.
  EXPECT_TRUE(x.IsEquivalent(&y));
  // Modifiers are part of the comparison, and removing the extra one restores equality.
  y.AddModifier(INSTRUCTION_MODIFIER_s);
  EXPECT_FALSE(x.IsEquivalent(&y));
  y.RemoveModifier(INSTRUCTION_MODIFIER_s);
  EXPECT_TRUE(x.IsEquivalent(&y));
  // Same operand names, different opcode.
  subInstruction z;
  z.AddOutput(&out3)->AddInput(&a2)->AddInput(&b2);
  EXPECT_FALSE(x.IsEquivalent(&z));
  // Input order counts even for an addition, where swapping would not change the sum.
  addInstruction swapped;
  swapped.AddOutput(&out4)->AddInput(&b2)->AddInput(&a2);
  EXPECT_FALSE(x.IsEquivalent(&swapped));
  // A missing input makes the difference; the shorter list must not pass as a match of its first
  // part.
  addInstruction fewer;
  fewer.AddOutput(&out5)->AddInput(&a2);
  EXPECT_FALSE(x.IsEquivalent(&fewer));
  for (Instruction* inst : std::vector<Instruction*>{&x, &y, &z, &swapped, &fewer}) inst->DisconnectOperands();
}

TEST(InstructionTest, RemoveDependenciesDetachesAndReleasesOnlyDependencies) {
  TestProgram program;
  block_startInstruction block;
  block.set_program(&program);
  TempOperand* data_in = program.GetTempOperand(1);
  TempOperand* data_out = program.GetTempOperand(2);
  GenericDependency* shared_in = program.GetGenericDependency(1);
  GenericDependency* only_in = program.GetGenericDependency(2);
  LocalMemoryDependency* out = program.GetLocalMemoryDependency(3);
  movInstruction other;
  // A second reader keeps this dependency in use after the block lets go of it.
  other.AddInput(shared_in);
  // The repeated dependency is legal on a block start, and both uses must be dropped.
  block.AddInput(data_in)->AddInput(shared_in)->AddInput(only_in)->AddInput(shared_in);
  block.AddOutput(data_out)->AddOutput(out);
  // The ids are noted beforehand because both dependencies are released below and their pointers
  // can no longer be used.
  const int32_t only_in_id = only_in->id();
  const int32_t out_id = out->id();
  block.RemoveDependencies();
  // The width now prints as .b16, although no size was ever added: removing dependencies also
  // makes the default width explicit.
  EXPECT_EQ(block.ToString(), "block_start.b16 t2 <- t1");
  EXPECT_EQ(shared_in->consumers().count(&block), 0u);
  EXPECT_EQ(shared_in->consumers().count(&other), 1u);
  EXPECT_EQ(program.GetGenericDependency(1), shared_in);      // still used: kept
  // The lookup makes a new dependency of the same number. Its larger id tells it apart from the
  // old one, which a comparison of addresses could not do if the memory were reused.
  EXPECT_GT(program.GetGenericDependency(2)->id(), only_in_id);  // released
  EXPECT_GT(program.GetLocalMemoryDependency(3)->id(), out_id);
  // Data operands keep their links in both directions.
  EXPECT_EQ(data_out->producer(), &block);
  EXPECT_EQ(data_in->consumers().count(&block), 1u);

  // Modifiers of its own are kept.
  addInstruction wide;
  wide.AddModifier(INSTRUCTION_MODIFIER_b32);
  wide.RemoveDependencies();
  EXPECT_EQ(wide.ModifiersToString(), ".b32");
  block.DisconnectOperands();
  other.DisconnectOperands();
}

TEST(InstructionTest, DisconnectLeavesTheOutputList) {
  TempOperand a(1), out(2);
  addInstruction add;
  add.AddInput(&a)->AddInput(&a)->AddOutput(&out);
  add.DisconnectOperands();
  EXPECT_TRUE(add.Inputs().empty());
  // Inputs are cleared from the list, but outputs stay in it with their producer link cut. Code
  // that walks the outputs after a disconnect still finds them.
  EXPECT_EQ(add.Outputs().size(), 1u);
  EXPECT_EQ(out.producer(), nullptr);
  EXPECT_TRUE(a.consumers().empty());
}

TEST(InstructionTest, TraitQueries) {
  // Every data output has one writer (a second writer would get a fresh copy).
  TempOperand vector_out(1), vector_in(2), dead_out(1);
  ScalarTempOperand scalar_out(3), scalar_in(4), load_out(3);
  ShiftOperand shift(5);
  GenericDependency dep(6);

  addInstruction add_vector;
  // A vector output decides the answer, although the input is scalar.
  add_vector.AddOutput(&vector_out)->AddInput(&scalar_in);
  EXPECT_FALSE(add_vector.IsScalar());
  addInstruction add_scalar;
  add_scalar.AddOutput(&scalar_out)->AddInput(&vector_in);
  EXPECT_TRUE(add_scalar.IsScalar());  // only outputs count when there is a data output
  addInstruction no_outputs;
  no_outputs.AddInput(&vector_in);
  // With no data output the inputs decide.
  EXPECT_FALSE(no_outputs.IsScalar());
  addInstruction nothing;
  // With neither, the answer is true for an add, while a load or store without operands answers
  // false and ldu answers true.
  EXPECT_TRUE(nothing.IsScalar());
  loadInstruction load_none;
  EXPECT_FALSE(load_none.IsScalar());
  loadInstruction load_scalar;
  // The dependency among the outputs does not disturb the answer.
  load_scalar.AddOutput(&load_out)->AddOutput(&dep);
  EXPECT_TRUE(load_scalar.IsScalar());
  storeInstruction store;
  EXPECT_FALSE(store.IsScalar());
  lduInstruction ldu;
  EXPECT_TRUE(ldu.IsScalar());

  // addfp is floating by its opcode, while a plain add becomes so through the fp modifier.
  EXPECT_TRUE(addfpInstruction().IsFloatingPoint());
  addInstruction fp;
  EXPECT_FALSE(fp.IsFloatingPoint());
  fp.AddModifier(INSTRUCTION_MODIFIER_fp);
  EXPECT_TRUE(fp.IsFloatingPoint());
  EXPECT_TRUE(storeInstruction().HasSideEffects());
  EXPECT_FALSE(addInstruction().HasSideEffects());
  EXPECT_TRUE(loadInstruction().HasAccessTrait());
  EXPECT_TRUE(loopInstruction().IsBlockStart());
  EXPECT_TRUE(endifInstruction().IsBlockEnd());
  EXPECT_TRUE(ldsheetInstruction().IsLineBufferAccess());
  EXPECT_TRUE(addInstruction().IsArithmetic());
  EXPECT_FALSE(terminateInstruction().IsArithmetic());

  // Shift outputs.
  movwInstruction movw;
  // Shift and scalar inputs both allow a shift output; one vector input is enough to rule it out.
  movw.AddInput(&shift)->AddInput(&scalar_in);
  EXPECT_TRUE(movw.InputsAllowShiftOutput());
  movw.AddInput(&vector_in);
  EXPECT_FALSE(movw.InputsAllowShiftOutput());
  // The dependency is ignored here as well, so the shift operand alone decides.
  movw.AddOutput(&shift)->AddOutput(&dep);
  EXPECT_TRUE(movw.OutputsAllowShiftOutput());
  // nh switches off execution in the halo, and with it the right to a shift output.
  movw.AddModifier(INSTRUCTION_MODIFIER_nh);
  EXPECT_FALSE(movw.OutputsAllowShiftOutput());
  assembleInstruction assemble;  // inputs are not looked at
  assemble.AddInput(&vector_in);
  EXPECT_TRUE(assemble.InputsAllowShiftOutput());
  // Even a shift input does not help an opcode that lacks the trait.
  addInstruction no_trait;
  no_trait.AddInput(&shift);
  EXPECT_FALSE(no_trait.InputsAllowShiftOutput());
  EXPECT_FALSE(no_trait.OutputsAllowShiftOutput());

  // Dead code.
  addInstruction dead;
  dead.AddOutput(&dead_out)->AddOutput(&dep);
  // Dead means that nothing reads the outputs.
  EXPECT_TRUE(dead.IsDeadCode(false));
  movInstruction dep_reader;
  dep_reader.AddInput(&dep);
  // A reader of the dependency keeps the instruction alive, unless the argument asks for
  // dependencies to be ignored, as in the next check.
  EXPECT_FALSE(dead.IsDeadCode(false));
  EXPECT_TRUE(dead.IsDeadCode(true));
  // Neither a store nor a block end counts as dead, even with no outputs that anyone could read.
  EXPECT_FALSE(storeInstruction().IsDeadCode(false));
  EXPECT_FALSE(block_endInstruction().IsDeadCode(false));
  for (Instruction* inst : std::vector<Instruction*>{&add_vector, &add_scalar, &no_outputs, &load_scalar, &movw,
                                                     &assemble, &no_trait, &dead, &dep_reader}) {
    inst->DisconnectOperands();
  }
}

TEST(InstructionTest, ConstantInputs) {
  TestProgram program;
  // A symbol with a known value is read as a constant below.
  program.AddSymbol("N", 300, false);
  addInstruction add;
  add.set_program(&program);
  add.AddInput(program.GetConstantOperand(-1))
      ->AddInput(program.GetConstantOperand(0x1ffff))
      ->AddInput(program.GetTempOperand(1))
      ->AddInput(program.GetSymbolOperand("N"));
  // The raw value comes back, not cut to the instruction's width.
  EXPECT_EQ(add.ReadConstantInput(0), -1);
  EXPECT_EQ(add.ReadConstantInput(3), 300);
  // A temp is not constant, so the fallback is returned where ReadConstantInput would stop.
  EXPECT_EQ(add.ReadConstantInputOr(2, 77), 77);
  EXPECT_EQ(add.ReadConstantInputOr(1, 77), 0x1ffff);
  // 16-bit unsigned by default: -1 is 0xffff, 0x1ffff is 0xffff.
  EXPECT_TRUE(add.IsConstantInt(0, 0xffff));
  // Both sides are reduced to the width before they are compared, so 0x1ffff and -1 meet at
  // 0xffff.
  EXPECT_TRUE(add.IsConstantInt(1, -1));
  // 0x1fffe reduces to 0xfffe, which differs from 0xffff.
  EXPECT_FALSE(add.IsConstantInt(0, 0x1fffe));
  // An input that is not constant gives false for whatever number is asked.
  EXPECT_FALSE(add.IsConstantInt(2, 0));
  add.AddModifier(INSTRUCTION_MODIFIER_s);
  add.AddModifier(INSTRUCTION_MODIFIER_b32);
  // At 32 bits 0xffff is 65535 and no longer equal to -1, while 0xffffffff is -1 when read as
  // signed.
  EXPECT_FALSE(add.IsConstantInt(0, 0xffff));
  EXPECT_TRUE(add.IsConstantInt(0, 0xffffffff));
  // Removed before b64 is added, since two size modifiers at once are fatal.
  add.RemoveModifier(INSTRUCTION_MODIFIER_b32);
  add.AddModifier(INSTRUCTION_MODIFIER_b64);
  EXPECT_TRUE(add.IsConstantInt(0, -1));
  // At 64 bits 0xffffffff is 4294967295, so just a true -1 matches.
  EXPECT_FALSE(add.IsConstantInt(0, 0xffffffff));
  add.DisconnectOperands();
}

// A processor whose Temp register file records writes.
class TempWritingProcessor : public Processor {
 public:
  class Recorder : public Memory {
   public:
    // Reads give 0 and every cell counts as readable, so a test using this memory needs no setup.
    int64_t Read(uint32_t, uint32_t, uint32_t, const char*) override { return 0; }
    void Write(uint32_t index, uint32_t, uint32_t, int64_t value, const char*) override {
      // Register number and value are kept in order of writing; the lane coordinates are dropped.
      writes.push_back({index, value});
    }
    bool IsReadable(uint32_t, uint32_t, uint32_t) override { return true; }
    std::vector<std::pair<uint32_t, int64_t>> writes;
  };
  TempWritingProcessor() : Processor(0, 1, 1, 0, 0) {}
  // Routes temp registers to the recorder, so writes made through an operand end up in its list.
  Memory& TempMemory() override { return recorder; }
  Recorder recorder;
};

TEST(InstructionTest, ClearOutputsZeroesDataRegistersOnly) {
  TempOperand t(4);
  ConstantOperand c(5);
  GenericDependency d(1);
  // Being writable, the constant could take a write, so its unchanged value below shows that
  // clearing skips it.
  c.set_writable(true);
  loadInstruction load;
  load.AddOutput(&t)->AddOutput(&c)->AddOutput(&d);
  TempWritingProcessor processor;
  load.ClearOutputs(ExecutionContext{&processor, 0, 0});
  // Exactly one write is expected, 0 to register 4. A write for the constant or the dependency
  // would lengthen the list.
  EXPECT_EQ(processor.recorder.writes, (std::vector<std::pair<uint32_t, int64_t>>{{4, 0}}));
  EXPECT_EQ(c.Index(), 5);
  load.DisconnectOperands();
}

TEST(InstructionTest, ExtendToWidthInArithmeticOnly) {
  addInstruction add;
  // Unsigned by default: bits above the 16th are dropped and 0x1ff80 becomes 0xff80.
  EXPECT_EQ(add.ExtendToWidth(0x1ff80, 16), 0xff80);
  add.AddModifier(INSTRUCTION_MODIFIER_s);
  // With the s modifier bit 15 is the sign, so the same 0xff80 reads as -128.
  EXPECT_EQ(add.ExtendToWidth(0x1ff80, 16), -128);
  EXPECT_EQ(add.ExtendToWidth(-5, 64), -5);
  // terminate is not arithmetic, so the value passes through uncut.
  EXPECT_EQ(terminateInstruction().ExtendToWidth(0x1ff80, 16), 0x1ff80);
}

// ---------------------------------------------------------------------------------------------
// Alignment.

TEST(AlignmentTest, OffsetsAreReducedWithFloorSemantics) {
  struct Case {
    // The offset is what the constructor is given; reduced is what it must keep.
    int64_t factor, offset, reduced;
    std::string text;
  };
  // Offset -1 with factor 4 becomes 3, not -1, so equal alignments have equal offsets. Factor 0
  // has no remainder to take and keeps the offset as given, and factor 1 reduces any offset to 0.
  const Case cases[] = {
      {4, -1, 3, "*4+3"}, {4, 9, 1, "*4+1"}, {4, -8, 0, "*4+0"}, {0, -1, -1, "*0+-1"}, {1, 12345, 0, "*1+0"},
  };
  for (const Case& c : cases) {
    Alignment a(c.factor, c.offset);
    EXPECT_EQ(a.factor(), c.factor);
    EXPECT_EQ(a.offset(), c.reduced);
    EXPECT_EQ(a.ToString(), c.text);
  }
  // The default is factor 1 with offset 0, which every integer satisfies.
  EXPECT_EQ(Alignment(), Alignment(1, 0));
}

class AlignmentFatalTest : public FatalTextTest {};

TEST_F(AlignmentFatalTest, NegativeFactorIsFatal) {
  // The text shows the offset still as 5, so the factor is checked before the offset is reduced.
  EXPECT_FATAL(Alignment(-2, 5), "alignment.cc", "Check failed: factor >= 0 (-2 vs. 0) *-2+5");
}

}  // namespace
