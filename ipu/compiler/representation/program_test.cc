/*
 * Exercises the program container in memory, from its instruction list and block nesting to
 * symbols, buffer records, line buffer mappings, operand registries and bounds. A test typically
 * builds a small program, changes it through one group of calls and reads the result back through
 * the accessors. Small helpers supply records, unlinked instructions and snapshots of the list, so
 * that a complete order can be compared at once. Much of the state is linked: appended code
 * decides label values, and a buffer's place in the record list is also its symbol value. Broken
 * preconditions are checked by the source file and message text of the fatal failure, so rewording
 * such a check means changing its test too.
 */
#include "ipu/compiler/representation/program.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"

namespace {

using ProgramTest = ir_testing::FatalTextTest;

// Only the name and the type vary between records. The remaining arguments are fixed filler that
// the tests here never look at.
InputOutputBuffer MakeBuffer(const std::string& name, int32_t type) {
  InstructionModifiers modifiers;
  modifiers.Set(INSTRUCTION_MODIFIER_b16);
  modifiers.Update();
  return InputOutputBuffer(name, type, modifiers, 0, 1, 1, 1, 1, 0, 0, 0, 0);
}

// Copies the pointers in list order, so one comparison covers both order and membership. The
// instructions themselves are not copied.
std::vector<Instruction*> ListOf(const Program& program) {
  return std::vector<Instruction*>(program.instructions().begin(), program.instructions().end());
}

// Gives the numbers in list order, not sorted, so repeated or out-of-order numbers show up in the
// comparison.
std::vector<int32_t> PositionsOf(const Program& program) {
  std::vector<int32_t> positions;
  for (const Instruction* inst : program.instructions()) positions.push_back(inst->position_);
  return positions;
}

// A nop of `program` that is not linked yet.
Instruction* Nop(Program* program) {
  Instruction* inst = new nopInstruction();
  // Setting the program before linking matters: an instruction that already belongs to the program
  // keeps its block head when inserted. Tests that want the head worked out on insertion create
  // the instruction without this helper.
  inst->set_program(program);
  return inst;
}

// A block start with its handle, and the block end that closes it; neither is in a program.
std::pair<Instruction*, Instruction*> MakeBlock(int64_t handle) {
  Instruction* start = new block_startInstruction();
  start->AddOutput(new HandleOperand(handle));
  Instruction* end = new block_endInstruction();
  // The end takes the very operand object that the start puts out, so the pair is tied together by
  // one shared handle.
  end->AddInput(start->Output(0));
  return {start, end};
}

// The constructor used decides the type: without a name the program is PROGRAM_VISA, with a name
// it is PROGRAM_PRECOMPILED. Code that builds a named program and wants to print it must therefore
// set another type first.
TEST_F(ProgramTest, Construction) {
  Program plain;
  EXPECT_EQ(plain.Type(), PROGRAM_VISA);
  EXPECT_EQ(plain.name(), "");
  EXPECT_EQ(plain.GetTraversalStride(), std::make_pair(16, 16));
  EXPECT_FALSE(plain.is_cloned());
  EXPECT_EQ(plain.pipeline(), nullptr);
  EXPECT_EQ(plain.GetInstructionCount(), 0);
  Program named("kernel");
  EXPECT_EQ(named.Type(), PROGRAM_PRECOMPILED);
  EXPECT_EQ(named.name(), "kernel");
  named.set_clone_number(2);
  EXPECT_TRUE(named.is_cloned());
  named.set_has_block_gates();
  EXPECT_TRUE(named.has_block_gates());
  // The list is still empty here, and both end accessors check for that instead of returning null.
  EXPECT_FATAL(plain.front(), "program.cc", "Check failed: !instructions_.empty() ");
  EXPECT_FATAL(plain.back(), "program.cc", "Check failed: !instructions_.empty() ");
  // The stride exists only for FIXED_RASTER_SCAN, whose value is 0. Changing the type to 1 makes
  // the same call that returned 16 by 16 above end in a fatal check, which prints both values.
  plain.traversal_method().type = 1;
  EXPECT_FATAL(plain.GetTraversalStride(), "program.cc",
               "Check failed: TraversalMethod::FIXED_RASTER_SCAN == traversal_method_.type (0 vs. 1) ");
}

// Follows one list through each kind of edit and compares the whole order after most steps. In the
// insert and move calls the first argument is the anchor that stays put, and the second is what
// gets linked next to it.
TEST_F(ProgramTest, ListEditsAndOrderNumbers) {
  Program program("p");
  Instruction* a = Nop(&program);
  Instruction* b = Nop(&program);
  Instruction* c = Nop(&program);
  program.Append(a);
  EXPECT_EQ(a->position_, 0);
  program.Append(b);
  // Here c goes between a and b but gets no number of its own from the insertion. With a at 0 and
  // b at 1, c stays at 0, and d, appended later, takes 2 from b. Position numbers are therefore
  // not unique after an insertion.
  program.InsertAfter(a, c);
  EXPECT_EQ(ListOf(program), (std::vector<Instruction*>{a, c, b}));
  EXPECT_EQ(program.GetInstructionCount(), 3);
  Instruction* d = Nop(&program);
  program.Append(d);
  // Insertions keep their numbers; appending continues from the last instruction.
  EXPECT_EQ(PositionsOf(program), (std::vector<int32_t>{0, 0, 1, 2}));
  EXPECT_EQ(program.front(), a);
  EXPECT_EQ(program.back(), d);
  EXPECT_EQ(program.Next(a), c);
  EXPECT_EQ(program.Previous(c), a);
  EXPECT_EQ(program.Next(d), nullptr);
  EXPECT_EQ(program.Previous(a), nullptr);
  EXPECT_TRUE(program.Contains(c));

  Instruction* e = Nop(&program);
  // Inserting before the first instruction must also update front(). The list is now e, a, c, b,
  // d.
  program.InsertBefore(a, e);
  EXPECT_EQ(program.front(), e);
  program.MoveAfter(b, e);
  EXPECT_EQ(ListOf(program), (std::vector<Instruction*>{a, c, b, e, d}));
  program.MoveBefore(a, d);
  EXPECT_EQ(ListOf(program), (std::vector<Instruction*>{d, a, c, b, e}));
  // The moved instructions land in the order of the given list, not in their old order: d stood
  // before e, yet the result has e before d.
  program.MoveBefore(c, Instruction::InstructionList{e, d});
  EXPECT_EQ(ListOf(program), (std::vector<Instruction*>{a, e, d, c, b}));

  Instruction* f = Nop(&program);
  // The new instruction takes over both the place and the position number of the old one. The old
  // one is only unlinked: its iterator is reset to end() and the caller has to delete it.
  program.Replace(d, f);
  EXPECT_EQ(ListOf(program), (std::vector<Instruction*>{a, e, f, c, b}));
  EXPECT_EQ(f->position_, d->position_);
  EXPECT_FALSE(program.Contains(d));
  EXPECT_EQ(d->program_iterator_, program.instructions().end());
  delete d;

  // Remove returns the instruction that followed the removed one, which lets a loop go on from
  // there. For the last instruction that is null. As with Replace, the removed instruction is left
  // to the caller to delete.
  EXPECT_EQ(program.Remove(f), c);
  EXPECT_EQ(f->program_iterator_, program.instructions().end());
  EXPECT_EQ(program.Remove(b), nullptr);
  EXPECT_EQ(program.GetInstructionCount(), 3);
  delete f;
  delete b;

  // Installs a given order and renumbers it from 0, which clears up repeated numbers left by
  // insertions. The list passed in keeps its three entries, and the stored iterators fit the new
  // list, since Next() works right afterwards.
  Instruction::InstructionList fresh = {c, a, e};
  program.SetInstructions(fresh);
  EXPECT_EQ(ListOf(program), (std::vector<Instruction*>{c, a, e}));
  EXPECT_EQ(PositionsOf(program), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(fresh.size(), 3u);
  EXPECT_EQ(program.Next(c), a);
}

// An instruction without a program gets both its program and its block head when it is linked, the
// head being derived from the neighbour it is linked to. The test grows an inner block inside an
// outer one and checks the head at each kind of boundary.
TEST_F(ProgramTest, BlockHeads) {
  ir_testing::TestProgram program("p");
  Instruction* first = Nop(&program);
  program.Append(first);
  const auto outer = MakeBlock(1);
  const auto inner = MakeBlock(2);
  // The neighbour is at the top level, so the block start has no head. A start does not count as
  // being inside its own block.
  program.InsertAfter(first, outer.first);
  EXPECT_EQ(outer.first->program(), &program);
  EXPECT_EQ(outer.first->block_head(), nullptr);
  // Anything linked right after a block start is inside that block, and this includes the end that
  // closes it.
  program.InsertAfter(outer.first, outer.second);
  EXPECT_EQ(outer.second->block_head(), outer.first);
  // Linking before an instruction takes over that instruction's head. As an end has its own start
  // as head, a place just before the end is still inside the block.
  program.InsertBefore(outer.second, inner.first);
  EXPECT_EQ(inner.first->block_head(), outer.first);
  program.InsertAfter(inner.first, inner.second);
  EXPECT_EQ(inner.second->block_head(), inner.first);

  Instruction* inside = new nopInstruction();
  program.InsertAfter(inner.first, inside);
  EXPECT_EQ(inside->block_head(), inner.first);
  Instruction* after_inner = new nopInstruction();
  // Linking after a block end steps out by one level: the end's head is inner.first, and the new
  // instruction gets the head of that start, outer.first. The same step after the outer end gives
  // null.
  program.InsertAfter(inner.second, after_inner);
  EXPECT_EQ(after_inner->block_head(), outer.first);
  Instruction* after_outer = new nopInstruction();
  program.InsertAfter(outer.second, after_outer);
  EXPECT_EQ(after_outer->block_head(), nullptr);

  // The list forms judge each instruction against its neighbour at the time it is linked.
  const auto listed = MakeBlock(3);
  Instruction* in_listed = new nopInstruction();
  // The order within the list matters: in_listed comes right after the start that has just been
  // linked, so it lands inside block 3 although the anchor is at the top level.
  program.InsertAfter(first, Instruction::InstructionList{listed.first, in_listed, listed.second});
  EXPECT_EQ(in_listed->block_head(), listed.first);
  EXPECT_EQ(listed.second->block_head(), listed.first);
  Instruction* p1 = new nopInstruction();
  Instruction* p2 = new nopInstruction();
  // Both instructions take the head of the anchor and keep their given order in front of it.
  program.InsertBefore(inside, Instruction::InstructionList{p1, p2});
  EXPECT_EQ(p1->block_head(), inner.first);
  EXPECT_EQ(p2->block_head(), inner.first);
  EXPECT_EQ(program.Next(p1), p2);
  EXPECT_EQ(program.Next(p2), inside);

  // An instruction that already belongs to the program keeps its head; so do moves.
  Instruction* known = Nop(&program);
  // The head is set by hand to a block that the instruction will not be in, so a recomputed head
  // would differ from it.
  known->set_block_head(inner.first);
  program.InsertAfter(first, known);
  EXPECT_EQ(known->block_head(), inner.first);
  program.MoveAfter(after_outer, known);
  EXPECT_EQ(known->block_head(), inner.first);

  // From a block start the search skips the complete block: outer.first leads to after_outer, past
  // its own end. From a block end it gives null, because the end's level is the inside of its
  // block and nothing follows there. From a plain instruction it is the next one if the heads
  // agree.
  EXPECT_EQ(program.NextAtSameLevel(outer.first), after_outer);
  EXPECT_EQ(program.NextAtSameLevel(inner.first), after_inner);
  EXPECT_EQ(program.NextAtSameLevel(inner.second), nullptr);
  EXPECT_EQ(program.NextAtSameLevel(first), program.Next(first));
  EXPECT_EQ(program.NextAtSameLevel(known), nullptr);
}

// A label gets the position that the next appended instruction would have. That is 0 for an empty
// program and 2 after two instructions.
TEST_F(ProgramTest, LabelsOverlaysAndOptions) {
  Program program("p");
  program.AddLabel("start");
  program.Append(Nop(&program));
  program.Append(Nop(&program));
  program.AddLabel("two");
  // Moves the numbering on to 100 for the code that follows. The next instruction gets 100, so the
  // label after it is 101, although the program holds just three instructions.
  program.SetPositionalProperty(representation::kStartCodeOverlay, 100);
  program.Append(Nop(&program));
  program.AddLabel("in_overlay");
  EXPECT_EQ(program.LookupSymbol("start"), 0);
  EXPECT_EQ(program.LookupSymbol("two"), 2);
  EXPECT_EQ(program.LookupSymbol("in_overlay"), 101);
  EXPECT_EQ(program.overlay_starts(), std::vector<int32_t>{100});
  EXPECT_FATAL(program.SetPositionalProperty("__other", 1), "program.cc", "unsupported positional_property: __other");

  EXPECT_FALSE(program.IsOptionSet(representation::kOptionTraversalLoops));
  // Having the property is not enough: with the value 0 the option still counts as not set, while
  // 2 turns it on.
  program.SetIntegerProperty(representation::kOptionTraversalLoops, 0);
  EXPECT_FALSE(program.IsOptionSet(representation::kOptionTraversalLoops));
  program.SetIntegerProperty(representation::kOptionTraversalLoops, 2);
  EXPECT_TRUE(program.IsOptionSet(representation::kOptionTraversalLoops));
  EXPECT_FALSE(program.IsPhaseDone(representation::kPhaseParameterBufferAllocation));
  program.MarkPhaseDone(representation::kPhaseParameterBufferAllocation);
  EXPECT_TRUE(program.IsPhaseDone(representation::kPhaseParameterBufferAllocation));
}

// The alignment is kept as four integer properties. Without them the result is the neutral {1, 1,
// 0, 0}, and the setter writes a complete set that reads back unchanged.
TEST_F(ProgramTest, StartAddressAlignment) {
  Program program("p");
  EXPECT_FALSE(program.HasStartAddressAlignment());
  EXPECT_EQ(program.GetStartAddressAlignment(), (StartAddressAlignment{1, 1, 0, 0}));
  program.SetStartAddressAlignment(StartAddressAlignment{4, 2, 1, 0});
  EXPECT_TRUE(program.HasStartAddressAlignment());
  EXPECT_EQ(program.GetStartAddressAlignment(), (StartAddressAlignment{4, 2, 1, 0}));

  struct Case {
    std::vector<const char*> present;
    const char* text;
  };
  // The X alignment decides which checks apply. If it is present, Y has to be present too. If it
  // is absent, Y, the X offset and the Y offset must be absent as well, checked in that order.
  // This is why the case with both offsets fails on the X offset, though the Y offset is listed
  // first.
  const std::vector<Case> cases = {
      {{representation::kStartAddressAlignmentX},
       "Check failed: properties().HasIntegerProperty( representation::kStartAddressAlignmentY) "},
      {{representation::kStartAddressAlignmentY},
       "Check failed: !properties().HasIntegerProperty( representation::kStartAddressAlignmentY) "},
      {{representation::kStartAddressAlignmentXOffset},
       "Check failed: !properties().HasIntegerProperty( representation::kStartAddressAlignmentXOffset) "},
      {{representation::kStartAddressAlignmentYOffset, representation::kStartAddressAlignmentXOffset},
       "Check failed: !properties().HasIntegerProperty( representation::kStartAddressAlignmentXOffset) "},
      {{representation::kStartAddressAlignmentYOffset},
       "Check failed: !properties().HasIntegerProperty( representation::kStartAddressAlignmentYOffset) "},
  };
  for (const Case& c : cases) {
    // A new program for each case, so that no property carries over from the one before.
    Program partial("q");
    for (const char* name : c.present) partial.SetIntegerProperty(name, 2);
    EXPECT_FATAL(partial.HasStartAddressAlignment(), "program.cc", c.text);
  }
  // The getter does not demand a complete set as HasStartAddressAlignment() does. It fills in
  // defaults for what is missing, so a lone X offset of 3 gives {1, 1, 3, 0}.
  Program offsets_only("r");
  offsets_only.SetIntegerProperty(representation::kStartAddressAlignmentXOffset, 3);
  EXPECT_EQ(offsets_only.GetStartAddressAlignment(), (StartAddressAlignment{1, 1, 3, 0}));
}

// Each record also has a symbol whose value is the record's index in the list. Adding, removing
// and clearing records must keep the two in step.
TEST_F(ProgramTest, BufferRecordsAndSymbols) {
  Program program("p");
  program.AddIOBuffer(MakeBuffer("a", IO_INPUT));
  program.AddIOBuffer(MakeBuffer("b", IO_OUTPUT));
  program.AddIOBuffer(MakeBuffer("c", IO_LOCAL));
  EXPECT_EQ(program.LookupSymbol("c"), 2);
  EXPECT_EQ(program.symbol_table().GetSymbolInfo("b").kind, SYMBOL_BUFFER);
  EXPECT_EQ(program.GetIOBufferIndex(*program.GetIOBufferWithName("b")), 1);
  EXPECT_TRUE(program.HasIOBufferWithName("a"));
  EXPECT_EQ(program.GetIOBufferWithName("z"), nullptr);
  // Same name and type as a record of the program, but a separate object. The index lookup wants
  // the program's own record, such as the pointer GetIOBufferWithName() returns.
  const InputOutputBuffer foreign = MakeBuffer("a", IO_INPUT);
  EXPECT_FATAL(program.GetIOBufferIndex(foreign), "program.cc", "Unreachable code ");
  // A fourth record would have index 3, but the symbol "a" already stands for 0. The duplicate
  // name is thus caught by the symbol table and not by a search through the records.
  EXPECT_FATAL(program.AddIOBuffer(MakeBuffer("a", IO_INPUT)), "program_symbol_table.cc",
               "Check failed: old_symbol.value == new_symbol.value (0 vs. 3) Conflicting symbol value for a");

  // Removal closes the gap, so the later records move down and their symbols are renumbered: b
  // goes from 1 to 0 and c from 2 to 1. Indexes read before a removal are stale after it.
  program.RemoveIOBuffer("a");
  EXPECT_FALSE(program.HasSymbol("a"));
  EXPECT_EQ(program.LookupSymbol("b"), 0);
  EXPECT_EQ(program.LookupSymbol("c"), 1);
  EXPECT_EQ(program.io_buffers().size(), 2u);
  // The name is free again after the removal. The new record goes to the end and gets 2, not its
  // former 0.
  program.AddIOBuffer(MakeBuffer("a", IO_INPUT));
  EXPECT_EQ(program.LookupSymbol("a"), 2);
  program.ClearIOBuffers();
  EXPECT_TRUE(program.io_buffers().empty());
  EXPECT_FALSE(program.HasSymbol("b"));
  EXPECT_FALSE(program.HasSymbol("a"));
}

TEST_F(ProgramTest, SpecialBuffers) {
  Program program("p");
  EXPECT_EQ(program.GetParameterBuffer(), nullptr);
  // Having .ipu_params in the middle of the name does not make this the parameter buffer. Both
  // names accepted below end with it.
  program.AddIOBuffer(MakeBuffer("x.ipu_params.y", IO_CONSTANTS));
  EXPECT_EQ(program.GetParameterBuffer(), nullptr);
  program.AddIOBuffer(MakeBuffer("__p.ipu_params", IO_CONSTANTS));
  EXPECT_EQ(program.GetParameterBuffer()->name_, "__p.ipu_params");
  Program bare("q");
  bare.AddIOBuffer(MakeBuffer(".ipu_params", IO_CONSTANTS));
  EXPECT_EQ(bare.GetParameterBuffer()->name_, ".ipu_params");

  // A block constants buffer is paired with its shifted form by name alone, by adding ".shifted".
  // The second pair gets a partner of the wrong type on purpose, for the last check.
  program.AddIOBuffer(MakeBuffer("blk", IO_BLOCK_CONSTANTS));
  program.AddIOBuffer(MakeBuffer("blk2", IO_BLOCK_CONSTANTS));
  program.AddIOBuffer(MakeBuffer("blk.shifted", IO_LOCAL));
  program.AddIOBuffer(MakeBuffer("blk2.shifted", IO_CONSTANTS));
  const InputOutputBuffer blk = *program.GetIOBufferWithName("blk");
  EXPECT_EQ(program.GetShiftedBuffer(blk)->name_, "blk.shifted");
  // This record is not in the program, and the lookup still works on its name and type. Having no
  // partner is a normal result and gives null.
  const InputOutputBuffer unshifted = MakeBuffer("other", IO_BLOCK_CONSTANTS);
  EXPECT_EQ(program.GetShiftedBuffer(unshifted), nullptr);
  EXPECT_FATAL(program.GetShiftedBuffer(MakeBuffer("in", IO_INPUT)), "program.cc",
               "Check failed: original_buffer.type_ == IO_BLOCK_CONSTANTS (0 vs. 6) ");
  // The partner is found by name, but it is IO_CONSTANTS (3) where IO_LOCAL (5) is required, so
  // this is fatal and does not return null.
  EXPECT_FATAL(program.GetShiftedBuffer(*program.GetIOBufferWithName("blk2")), "program.cc",
               "Check failed: b.type_ == IO_LOCAL (3 vs. 5) ");
}

// A mapping is stored in the program under the buffer name and also in the buffer's record. Either
// may be added first.
TEST_F(ProgramTest, LineBufferMappings) {
  Program program("p");
  program.AddIOBuffer(MakeBuffer("img", IO_INPUT));
  LineBufferMapping mapping;
  mapping.line_buffer_name = "img";
  mapping.address.pool_id = 1;
  mapping.address.lb_id = 4;
  mapping.mapping = BufferMapping::FullWidth(8, 2);
  program.AddLineBufferMapping(mapping);
  EXPECT_TRUE(program.IsLineBufferMapped("img"));
  EXPECT_TRUE(program.GetIOBufferWithName("img")->HasLineBufferAddress());
  EXPECT_EQ(program.GetLineBufferMapping("img").address.lb_id, 4);
  // A name can be mapped only once, even when the second mapping is the same as the first. Asking
  // for a mapping that does not exist is fatal too, so callers need IsLineBufferMapped() first.
  EXPECT_FATAL(program.AddLineBufferMapping(mapping), "program.cc",
               "Check failed: !IsLineBufferMapped(line_buffer_mapping.line_buffer_name) ");
  EXPECT_FATAL(program.GetLineBufferMapping("other"), "program.cc", "Check failed: IsLineBufferMapped(buffer_name) ");

  // A record added after its mapping takes it over.
  LineBufferMapping later;
  later.line_buffer_name = "out";
  later.mapping = BufferMapping::Constant(16);
  program.AddLineBufferMapping(later);
  program.AddIOBuffer(MakeBuffer("out", IO_OUTPUT));
  InputOutputBuffer* out = program.GetIOBufferWithName("out");
  EXPECT_EQ(out->line_buffer_mapping_.mapping, BufferMapping::Constant(16));
  // Changes the record alone, after which the record and the program's table disagree about "out".
  program.SetBufferMapping(out, BufferMapping::Sliding(4, 2, 8, 0, 1));
  EXPECT_EQ(out->line_buffer_mapping_.mapping.type, MAPPING_SLIDING);
  // The program's own mapping table is not changed by the record's update.
  EXPECT_EQ(program.GetLineBufferMapping("out").mapping, BufferMapping::Constant(16));
}

// Setting an address always updates the record, but the symbols for it are written only if the
// option is on at the time of the call.
TEST_F(ProgramTest, LineBufferAddressSymbols) {
  Program program("p");
  program.AddIOBuffer(MakeBuffer("img", IO_INPUT));
  LinebufferAccess address;
  address.pool_id = 2;
  address.lb_id = 3;
  address.ptr_id = 1;
  address.slice_id_width = 1;
  address.slice_id_lsb = 4;
  // Chosen to lie below the 16-bit range. The symbol expected below is 0x8000, the bit pattern of
  // -32768, so the value is clamped. Merely cutting off the upper bits would give 0x7960.
  address.x_abstract_min = -100000;
  address.x_abstract_max = 100;
  address.y_abstract_min = 0;
  address.y_abstract_max = 50;
  InputOutputBuffer* img = program.GetIOBufferWithName("img");
  program.SetLineBufferAddress(img, address);
  EXPECT_EQ(img->GetLineBufferAddress().lb_id, 3);
  EXPECT_FALSE(program.HasSymbol("__p.img.lb_addr"));

  program.SetIntegerProperty(representation::kOptionUseShgIo, 1);
  // The address is set again because turning on the option does not create symbols for addresses
  // set earlier.
  program.SetLineBufferAddress(img, address);
  struct Case {
    const char* name;
    int64_t value;
  };
  // The symbols pack several fields into one number. For lb_addr, pool_id 2 fills the low bits and
  // lb_id 3 starts at bit 5, giving 2 + 96 + 512 = 610. For lb_span, slice_id_lsb 4 is lowest,
  // giving 4 + 16 = 20.
  for (const Case& c : std::vector<Case>{{"__p.img.lb_addr", 2 | 3 << 5 | 1 << 9},
                                         {"__p.img.lb_span", 4 | 1 << 4},
                                         {"__p.img.lb_x_abstract_min", 0x8000},
                                         {"__p.img.lb_x_abstract_max", 100},
                                         {"__p.img.lb_y_abstract_min", 0},
                                         {"__p.img.lb_y_abstract_max", 50}}) {
    EXPECT_EQ(program.LookupSymbol(c.name), c.value) << c.name;
    EXPECT_EQ(program.symbol_table().GetSymbolInfo(c.name).kind, SYMBOL_EXTERNAL) << c.name;
  }
}

// Without any records, the kind of a buffer is inferred from the instructions that use its symbol.
TEST_F(ProgramTest, BufferKindsFromCode) {
  ir_testing::TestProgram program("p");
  const auto add = [&program](Instruction* inst, const std::string& buffer) {
    inst->set_program(&program);
    inst->AddInput(program.GetSymbolOperand(buffer));
    program.Append(inst);
  };
  // The same load gives two kinds. __loc is also stored to, so it is local, while __blk is only
  // loaded and counts as block constants. The whole program has to be looked at before a loaded
  // buffer can be classified.
  add(new loadInstruction(), "__loc");
  add(new storeInstruction(), "__loc");
  add(new loadInstruction(), "__blk");
  add(new ldcInstruction(), "__c");
  add(new lutInstruction(), "__t");
  add(new daaddInstruction(), "__g");
  add(new inputInstruction(), "__in");
  add(new outputInstruction(), "__out");
  add(new aaddInstruction(), "__acc");
  // A plain add is no buffer access, so __x appears in none of the sets and is missing from the
  // collected names.
  add(new addInstruction(), "__x");
  const Program::BufferNamesByType kinds = program.FindIOBuffersByType();
  EXPECT_EQ(kinds[IO_LOCAL], std::set<std::string>{"__loc"});
  EXPECT_EQ(kinds[IO_BLOCK_CONSTANTS], std::set<std::string>{"__blk"});
  EXPECT_EQ(kinds[IO_CONSTANTS], std::set<std::string>{"__c"});
  EXPECT_EQ(kinds[IO_LUT], std::set<std::string>{"__t"});
  EXPECT_EQ(kinds[IO_GROUP_LOCAL], std::set<std::string>{"__g"});
  EXPECT_EQ(kinds[IO_INPUT], std::set<std::string>{"__in"});
  EXPECT_EQ(kinds[IO_OUTPUT], std::set<std::string>{"__out"});
  EXPECT_EQ(kinds[IO_ACCUMULATOR], std::set<std::string>{"__acc"});
  EXPECT_EQ(program.GetIOBufferNames(),
            (std::set<std::string>{"__loc", "__blk", "__c", "__t", "__g", "__in", "__out", "__acc"}));

  // Once records exist they decide.
  program.AddIOBuffer(MakeBuffer("rec", IO_LUT));
  const Program::BufferNamesByType recorded = program.FindIOBuffersByType();
  EXPECT_EQ(recorded[IO_LUT], std::set<std::string>{"rec"});
  // The code still loads and stores __loc, but one record is enough to turn off the inference for
  // the whole program.
  EXPECT_TRUE(recorded[IO_LOCAL].empty());
}

// Access rights follow from the buffer type until the access lists are marked as computed. From
// then on the lists narrow them for streamed buffers.
TEST_F(ProgramTest, BufferAccessRights) {
  Program program("p");
  const std::vector<int32_t> types = {IO_INPUT, IO_OUTPUT,          IO_LUT,        IO_CONSTANTS,
                                      IO_ACCUMULATOR, IO_LOCAL, IO_BLOCK_CONSTANTS, IO_GROUP_LOCAL};
  const std::vector<std::string> names = {"in", "out", "lut", "const", "acc", "local", "blk", "group"};
  // The two lists are paired by index, so an entry added to one needs its counterpart in the
  // other.
  for (size_t i = 0; i < types.size(); ++i) program.AddIOBuffer(MakeBuffer(names[i], types[i]));
  struct Case {
    const char* name;
    bool writable, readable;
  };
  // An unknown name such as "none" is neither writable nor readable, and asking about it is not an
  // error.
  const std::vector<Case> unanalysed = {
      {"in", false, true},  {"out", true, false},   {"lut", false, true},  {"const", false, true},
      {"acc", true, true},  {"local", true, true},  {"blk", false, true},  {"group", true, true},
      {"none", false, false},
  };
  for (const Case& c : unanalysed) {
    EXPECT_EQ(program.IsBufferWritable(c.name), c.writable) << c.name;
    EXPECT_EQ(program.IsBufferReadable(c.name), c.readable) << c.name;
  }
  // With the access lists computed, streamed buffers need an entry of the access kind.
  program.set_has_buffer_access_lists(true);
  // The entry with 2 in the second list makes acc writable but not readable. The same number does
  // not make in readable, which takes the entry with 0 added later. The entry for out in the first
  // list does not make it writable. The local buffer has no entry and keeps both rights.
  program.buffer_access_list_2().push_back({"acc", 2});
  program.buffer_access_list_2().push_back({"in", 2});
  program.buffer_access_list_1().push_back({"out", 2});
  const std::vector<Case> analysed = {
      {"in", false, false}, {"out", false, false}, {"acc", true, false}, {"local", true, true},
  };
  for (const Case& c : analysed) {
    EXPECT_EQ(program.IsBufferWritable(c.name), c.writable) << c.name;
    EXPECT_EQ(program.IsBufferReadable(c.name), c.readable) << c.name;
  }
  program.buffer_access_list_2().push_back({"in", 0});
  EXPECT_TRUE(program.IsBufferReadable("in"));

  // A default-made record has a type that neither query handles. Unlike an unknown name, this is
  // fatal.
  InputOutputBuffer untyped;
  untyped.name_ = "untyped";
  program.AddIOBuffer(untyped);
  EXPECT_FATAL(program.IsBufferWritable("untyped"), "program.cc", "Unreachable code ");
  EXPECT_FATAL(program.IsBufferReadable("untyped"), "program.cc", "Unreachable code ");
}

TEST_F(ProgramTest, ManualImageRegions) {
  Program program("p");
  EXPECT_FALSE(program.HasManualBufferImageRegionOverrides());
  program.SetManualBufferImageRegion("img", base::ImageRegion(0, 9, 0, 4));
  // The first region set for a name wins, and a second one is ignored without an error, as the
  // value read below shows.
  program.SetManualBufferImageRegion("img", base::ImageRegion(1, 2, 3, 4));
  EXPECT_TRUE(program.HasManualBufferImageRegionOverrides());
  EXPECT_TRUE(program.HasManualBufferImageRegion("img"));
  EXPECT_EQ(program.GetManualBufferImageRegion("img"), base::ImageRegion(0, 9, 0, 4));
  EXPECT_FATAL(program.GetManualBufferImageRegion("x"), "program.cc",
               "Check failed: HasManualBufferImageRegion(buffer_name) Cannot find x's manual image region override");
}

// Operands asked for by symbol, constant or position are made once and then shared, so equal
// requests give the same pointer and code may compare them by address.
TEST_F(ProgramTest, SharedOperands) {
  ir_testing::TestProgram program("p");
  SymbolOperand* symbol = program.GetSymbolOperand("__s");
  EXPECT_EQ(program.GetSymbolOperand("__s"), symbol);
  EXPECT_EQ(symbol->hold_count(), 1);
  // The flag picks the input or output form of the name. The program's own name is part of it, so
  // such symbols differ between programs.
  EXPECT_EQ(program.GetSymbolOperand("buf", "x", true)->ToString(), "__p.buf.input.x");
  EXPECT_EQ(program.GetSymbolOperand("buf", "x", false)->ToString(), "__p.buf.output.x");
  EXPECT_EQ(program.GetPaddingSymbolOperand("buf", "x")->ToString(), "__p.buf.padding.x");

  // The constant context reads symbols from the program's table.
  program.AddSymbol("__s", 42, false);
  // The operand was made before the symbol had a value. It looks the symbol up when it is read, so
  // the later 42 is seen.
  EXPECT_EQ(symbol->Read(program.ConstantContext()), 42);
  const ExecutionContext context = program.ConstantContext();
  EXPECT_EQ(context.processor_->GetProgram(), &program);
  // The constant context has no pixel position, and -1 stands in both coordinates.
  EXPECT_EQ(context.x, -1);
  EXPECT_EQ(context.y, -1);

  // The shared scalar positions are kept outside the registry, which is why Find(0) gives null
  // although the operand exists. Only indexes 0 and 1 are valid.
  ScalarPositionOperand* x = program.GetScalarPositionOperand(0);
  EXPECT_EQ(program.GetScalarPositionOperand(0), x);
  EXPECT_NE(program.GetScalarPositionOperand(1), x);
  EXPECT_EQ(program.Registry<ScalarPositionOperand>().Find(0), nullptr);
  EXPECT_FATAL(program.GetScalarPositionOperand(2), "program.cc", "Check failed: index >= 0 && index <= 1 No scalar position 2");

  // At the end of a text the registry's scalar positions become the shared ones; the registries
  // are emptied but their operands live on.
  ScalarPositionOperand* registered_y = program.GetIndexedScalarPositionOperand(1);
  ConstantOperand* five = program.GetConstantOperand(5);
  program.ReleaseOperandRegistries();
  // Only index 1 was registered, so only that shared operand is replaced. Index 0 had none and
  // keeps x.
  EXPECT_EQ(program.GetScalarPositionOperand(1), registered_y);
  EXPECT_EQ(program.GetScalarPositionOperand(0), x);
  EXPECT_EQ(program.Registry<ConstantOperand>().Find(5), nullptr);
  // The emptied registry makes a new operand for 5, while the old one is still alive and readable.
  // After a release, equal constants may thus have different addresses.
  EXPECT_NE(program.GetConstantOperand(5), five);
  EXPECT_EQ(five->Index(), 5);
  delete five;  // out of the registry: the test's to free
}

TEST_F(ProgramTest, BoundsTables) {
  Program program("p");
  program.bounds()[3] = Bounds(0, 255);
  program.symbol_bounds()["__n"] = Bounds(1, 8);
  program.buffer_bounds()["__out"] = Bounds(-5, 10);
  // This table holds several entries under one key, so the second emplace adds a range and does
  // not replace the first.
  program.bounds_map().emplace("__k", Bounds(0, 3));
  program.bounds_map().emplace("__k", Bounds(4, 7));
  EXPECT_EQ(program.bounds_map().count("__k"), 2u);
  // Clears the numbered bounds and the multi-entry table only. Bounds given for symbols and for
  // buffers stay, so a caller that wants them gone has to clear them separately.
  program.ClearBounds();
  EXPECT_TRUE(program.bounds().empty());
  EXPECT_TRUE(program.bounds_map().empty());
  EXPECT_EQ(program.symbol_bounds().at("__n"), Bounds(1, 8));
  EXPECT_EQ(program.buffer_bounds().at("__out"), Bounds(-5, 10));
}

}  // namespace
