/*
 * Tests the opcode table, the creators and the editing operations of translator_util by building
 * small detached instructions and looking at the links they leave. The opcode tests compare a
 * hand-written table with what the factory returns; the creator tests check types, indices and
 * context; the edit tests check input slots, consumer entries and producers after each change.
 * Consumer entries are counted per slot, so an operand read twice by one instruction counts twice.
 * Operands come from a program's registry, from a creator or from the stack, and the edit tests
 * disconnect them from their instructions before either side is destroyed. Fatal paths are checked
 * by the file and text they report.
 */
#include "ipu/compiler/translation/translator_util.h"

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"

namespace translation {
namespace {

using ir_testing::FatalTextTest;
using ir_testing::TestProgram;

// The opcode table: number, mnemonic, family (A, V, W, WV arithmetic families; L load; S store;
// I own execution; F, B, VL fused, bundled, word; - none) and trait word (-1: none).
struct OpcodeRow {
  // Equals the row's position in the table, which the test asserts before it uses the row.
  int opcode;
  const char* mnemonic;
  // Compared with the result of FamilyOf. For rows 0 to 3 it is not compared, because the factory
  // makes no instruction for them.
  std::string family;
  // The exact trait word, compared as a whole, so one extra or missing bit fails the row. The -1
  // of NONE is not compared: the test expects OpcodeMeta to give 0 for opcodes 0 to 3.
  int64_t meta;
};

// Rows must stay in opcode order without gaps, since row n has to describe opcode n. A new opcode
// needs its row here, a new row count in the test, and a new first invalid number in the checks
// that follow the loop.
const OpcodeRow kOpcodeTable[] = {
      {0, "NONE", "-", -1},
      {1, "Fused", "F", 0x0},
      {2, "Bundled", "B", 0x0},
      {3, "VLIW", "VL", 0x0},
      {4, "nop", "A", 0x100},
      {5, "abs", "A", 0x100},
      {6, "absadd", "A", 0x100},
      {7, "add", "A", 0x103},
      {8, "mov", "A", 0x100},
      {9, "mul", "A", 0x1},
      {10, "mad", "A", 0x0},
      {11, "msub", "A", 0x0},
      {12, "sel", "A", 0x100},
      {13, "satu", "A", 0x100},
      {14, "sub", "A", 0x200100},
      {15, "max", "A", 0x103},
      {16, "min", "A", 0x103},
      {17, "div", "A", 0x0},
      {18, "rem", "A", 0x0},
      {19, "rsqrt", "A", 0x0},
      {20, "shr", "A", 0x100},
      {21, "shl", "A", 0x100},
      {22, "clz", "A", 0x100},
      {23, "popc", "A", 0x100},
      {24, "seq", "A", 0x10101},
      {25, "sne", "A", 0x10101},
      {26, "slt", "A", 0x10100},
      {27, "sle", "A", 0x10100},
      {28, "and", "A", 0x101},
      {29, "or", "A", 0x101},
      {30, "xor", "A", 0x101},
      {31, "not", "A", 0x100},
      {32, "pand", "A", 0x10100},
      {33, "por", "A", 0x10100},
      {34, "pnot", "A", 0x10100},
      {35, "pcomb", "A", 0x0},
      {36, "absd", "A", 0x1},
      {37, "avg", "A", 0x101},
      {38, "divit", "W", 0x20000},
      {39, "dabs", "V", 0x0},
      {40, "dadd", "V", 0x3},
      {41, "dsub", "V", 0x0},
      {42, "dmax", "V", 0x3},
      {43, "dmin", "V", 0x3},
      {44, "davg", "V", 0x1},
      {45, "dshr", "V", 0x0},
      {46, "dshl", "V", 0x0},
      {47, "dseq", "V", 0x1},
      {48, "dsne", "V", 0x1},
      {49, "dslt", "V", 0x0},
      {50, "dsle", "V", 0x0},
      {51, "dsel", "I", 0x0},
      {52, "absw", "W", 0x20000},
      {53, "absaddw", "W", 0x20000},
      {54, "addw", "W", 0x20003},
      {55, "movw", "W", 0x20010},
      {56, "subw", "W", 0x220000},
      {57, "maxw", "W", 0x20003},
      {58, "minw", "W", 0x20003},
      {59, "avgw", "W", 0x20001},
      {60, "divw", "W", 0x20000},
      {61, "clzw", "W", 0x20000},
      {62, "satuw", "W", 0x20000},
      {63, "seqw", "W", 0x30001},
      {64, "snew", "W", 0x30001},
      {65, "sltw", "W", 0x30000},
      {66, "slew", "W", 0x30000},
      {67, "shrw", "W", 0x20000},
      {68, "shlw", "W", 0x20000},
      {69, "mulhi", "A", 0x1},
      {70, "madnn", "A", 0x8000},
      {71, "msubnn", "A", 0x8000},
      {72, "madnw", "W", 0x28000},
      {73, "msubnw", "W", 0x28000},
      {74, "madww", "W", 0x28000},
      {75, "msubww", "W", 0x28000},
      {76, "dmadnn", "V", 0x8000},
      {77, "dmsubnn", "V", 0x8000},
      {78, "dmadnw", "WV", 0x28000},
      {79, "dmsubnw", "WV", 0x28000},
      {80, "dmadww", "WV", 0x28000},
      {81, "dmsubww", "WV", 0x28000},
      {82, "absfp", "A", 0x20},
      {83, "addfp", "A", 0x21},
      {84, "mulfp", "A", 0x21},
      {85, "madfp", "A", 0x20},
      {86, "subfp", "A", 0x20},
      {87, "divfp", "A", 0x20},
      {88, "maxfp", "A", 0x20},
      {89, "minfp", "A", 0x20},
      {90, "roundfp", "A", 0x20},
      {91, "rcpfp", "A", 0x20},
      {92, "rsqrtfp", "A", 0x20},
      {93, "seqfp", "A", 0x21},
      {94, "snefp", "A", 0x21},
      {95, "sltfp", "A", 0x20},
      {96, "slefp", "A", 0x20},
      {97, "i2f", "I", 0x20},
      {98, "f2i", "I", 0x0},
      {99, "load", "L", 0x140008},
      {100, "store", "S", 0x18000c},
      {101, "ldc", "L", 0x140008},
      {102, "lut", "L", 0x140008},
      {103, "daadd", "S", 0x1c008c},
      {104, "daaddfp", "S", 0x1c00ac},
      {105, "ldpm", "L", 0x40058},
      {106, "ldp", "L", 0x40018},
      {107, "ldu", "I", 0x44008},
      {108, "stu", "S", 0x8400c},
      {109, "ldw", "I", 0x44008},
      {110, "stw", "S", 0x8400c},
      {111, "lddm", "L", 0x40058},
      {112, "ldd", "L", 0x40018},
      {113, "stpm", "S", 0x8001c},
      {114, "stp", "S", 0x8001c},
      {115, "stdm", "S", 0x8001c},
      {116, "stia", "S", 0x8001c},
      {117, "vlddm", "L", 0x100058},
      {118, "vldpm", "L", 0x58},
      {119, "vstpm", "I", 0x18},
      {120, "vldu", "I", 0x44000},
      {121, "aadd", "S", 0x1c008c},
      {122, "aaddfp", "S", 0x1c00ac},
      {123, "mmov", "A", 0x18},
      {124, "terminate", "I", 0x104004},
      {125, "assert", "I", 0x10000c},
      {126, "interrupt", "I", 0x4004},
      {127, "voteand", "I", 0x4008},
      {128, "voteor", "I", 0x4008},
      {129, "snop", "I", 0x4000},
      {130, "membar", "I", 0x4804},
      {131, "membarall", "I", 0x4804},
      {132, "memdep", "I", 0x4800},
      {133, "def", "A", 0x814},
      {134, "undef", "A", 0x810},
      {135, "declvec", "A", 0x800},
      {136, "set", "A", 0x10},
      {137, "copy", "A", 0x50},
      {138, "pack", "I", 0x10},
      {139, "unpack", "I", 0x20010},
      {140, "input", "L", 0x140018},
      {141, "output", "S", 0x18001c},
      {142, "quadrant", "I", 0x18},
      {143, "branch", "I", 0x4004},
      {144, "vbranch", "I", 0x104000},
      {145, "block_start", "I", 0x4200},
      {146, "block_end", "I", 0x4400},
      {147, "loop", "I", 0x104204},
      {148, "endloop", "I", 0x104404},
      {149, "is_first_xy", "I", 0x104004},
      {150, "if", "I", 0x104204},
      {151, "endif", "I", 0x104404},
      {152, "rdstat", "I", 0x18},
      {153, "srdstat", "I", 0x4004},
      {154, "stall", "I", 0x4044},
      {155, "stalli", "I", 0x4044},
      {156, "ldvec", "I", 0x145004},
      {157, "stvec", "I", 0x185004},
      {158, "ldsheet", "I", 0x145000},
      {159, "stsheet", "I", 0x185004},
      {160, "consume", "I", 0x145004},
      {161, "commit", "I", 0x185004},
      {162, "startio", "I", 0xc5004},
      {163, "startioi", "I", 0xc5004},
      {164, "dump", "I", 0x10400c},
      {165, "dumpc", "I", 0x10400c},
      {166, "dump32", "I", 0x10400c},
      {167, "dumpswfp", "I", 0x10400c},
      {168, "shift", "I", 0x100018},
      {169, "share_group", "I", 0x100018},
      {170, "rdnxyi", "I", 0x18},
      {171, "rdnx", "I", 0x18},
      {172, "rdny", "I", 0x18},
      {173, "broadcast", "I", 0x100010},
      {174, "butterfly", "I", 0x100010},
      {175, "compact", "I", 0x100010},
      {176, "expand", "I", 0x100010},
      {177, "assemble", "I", 0x102018},
      {178, "makehalo", "I", 0x2810},
};

// Returns the table's family code for the first class that matches. A dynamic_cast also succeeds
// for a base class, so the narrower classes are asked first; asking for a general class earlier
// would give its code to everything derived from it.
std::string FamilyOf(const Instruction* inst) {
  if (dynamic_cast<const WideVectorArithmeticInstruction*>(inst)) return "WV";
  if (dynamic_cast<const WideArithmeticInstruction*>(inst)) return "W";
  if (dynamic_cast<const VectorArithmeticInstruction*>(inst)) return "V";
  if (dynamic_cast<const ArithmeticInstruction*>(inst)) return "A";
  if (dynamic_cast<const LoadInstruction*>(inst)) return "L";
  if (dynamic_cast<const StoreInstruction*>(inst)) return "S";
  // Reached only by a memory instruction that is neither a load nor a store. No table row carries
  // "M", so such an instruction fails the family comparison and does not pass unnoticed as "I".
  if (dynamic_cast<const MemoryInstruction*>(inst)) return "M";
  return "I";
}

// Walks the table once and compares each row with the factory, OpcodeName and OpcodeMeta, then
// probes the numbers just outside the table.
TEST(OpcodeTableTest, FactoryMakesEveryOpcodeOfItsFamilyWithItsTraitWord) {
  // Opcodes 0 to 178 make 179 rows. This is an assertion that ends the test, as the checks per row
  // mean little when a row is missing.
  ASSERT_EQ(sizeof(kOpcodeTable) / sizeof(kOpcodeTable[0]), 179u);
  for (const OpcodeRow& row : kOpcodeTable) {
    SCOPED_TRACE(row.mnemonic);
    // The distance from the table's start is the row index, which works only because the loop
    // takes each row by reference; a copied row would have an unrelated address.
    ASSERT_EQ(&row - kOpcodeTable, row.opcode);
    EXPECT_STREQ(OpcodeName(row.opcode), row.mnemonic);
    // A null first argument cannot be an int, so this picks the overload that takes the context
    // first.
    std::unique_ptr<Instruction> inst(CreateInstruction(nullptr, row.opcode));
    // Opcodes 0 to 3 have no class of their own in the factory. The continue is needed because the
    // checks below dereference the instruction, which is null here.
    if (row.opcode <= OPCODE_VLIW) {
      EXPECT_EQ(inst, nullptr);
      EXPECT_EQ(OpcodeMeta(row.opcode), 0);
      continue;
    }
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->Opcode(), row.opcode);
    EXPECT_EQ(inst->Meta(), row.meta);
    EXPECT_EQ(OpcodeMeta(row.opcode), row.meta);
    EXPECT_EQ(FamilyOf(inst.get()), row.family);
    EXPECT_EQ(inst->Name(), row.mnemonic);
    // The four families A, V, W and WV are the arithmetic ones. mmov, def and copy are in family A
    // too, so they must also answer true although they compute nothing.
    EXPECT_EQ(inst->IsArithmetic(), row.family == "A" || row.family == "V" || row.family == "W" || row.family == "WV");
    // The class is named by the mnemonic.
    EXPECT_NE(std::string(typeid(*inst).name()).find(std::string(row.mnemonic) + "Instruction"), std::string::npos);
  }
  // 179 is the first number past makehalo (178) and -1 lies below NONE. Both must give null, and
  // OpcodeName(179) gives null where opcode 0 still has the name "NONE".
  EXPECT_EQ(CreateInstruction(nullptr, 179), nullptr);
  EXPECT_EQ(CreateInstruction(nullptr, -1), nullptr);
  EXPECT_EQ(OpcodeName(179), nullptr);
}

// Checks which fields a new instruction takes from its context, and what they hold without one.
TEST(FactoryTest, ContextGivesProgramBlockHeadAndGroup) {
  Program program;
  // The program and the head are declared before the instructions that point to them, so they are
  // destroyed after them.
  std::unique_ptr<Instruction> head(CreateInstruction(nullptr, OPCODE_block_start));
  std::unique_ptr<Instruction> context(CreateInstruction(OPCODE_add));
  context->set_program(&program);
  context->set_block_head(head.get());
  context->set_group_id(12);
  std::unique_ptr<Instruction> inst(CreateInstruction(context.get(), OPCODE_sub));
  EXPECT_EQ(inst->program(), &program);
  EXPECT_EQ(inst->block_head(), head.get());
  EXPECT_EQ(inst->group_id(), 12);
  // The position is not part of the context; a new instruction starts at 0 until the program's
  // instructions are numbered.
  EXPECT_EQ(inst->position_, 0);
  // This overload leaves the context null: no program, no block head, and group id -1 as the mark
  // for no group.
  std::unique_ptr<Instruction> bare(CreateInstruction(OPCODE_block_start));
  EXPECT_EQ(bare->program(), nullptr);
  EXPECT_EQ(bare->block_head(), nullptr);
  EXPECT_EQ(bare->group_id(), -1);
  EXPECT_EQ(bare->Meta(), 0x4200);
  EXPECT_NE(dynamic_cast<block_startInstruction*>(bare.get()), nullptr);
}

// Covers the creators by table where they share a signature, and by type number where the kind is
// a parameter.
TEST(FactoryTest, OperandCreators) {
  // Pairs a creator with the register type it must produce. A plain function pointer is enough
  // because the listed creators all take one index and return an Operand.
  struct Case {
    Operand* (*create)(int64_t);
    int register_type;
  };
  const Case cases[] = {
      {CreateTempOperand, OPERAND_REGISTER_Temp},
      {CreateShiftOperand, OPERAND_REGISTER_Shift},
      {CreatePredicateOperand, OPERAND_REGISTER_Predicate},
      {CreateScalarTempOperand, OPERAND_REGISTER_ScalarTemp},
      {CreateScalarPredicateOperand, OPERAND_REGISTER_ScalarPredicate},
      {CreateInterlockOperand, OPERAND_REGISTER_Interlock},
      {CreateSpillOperand, OPERAND_REGISTER_Spill},
      {CreateScalarSpillOperand, OPERAND_REGISTER_ScalarSpill},
      {CreateSheetOperand, OPERAND_REGISTER_Sheet},
      {CreateSheetGeneratorOperand, OPERAND_REGISTER_SheetGenerator},
      {CreateHandleOperand, OPERAND_REGISTER_Handle},
  };
  // The explicit index 33 must come back unchanged; only -1 would draw from the type's counter.
  for (const Case& c : cases) {
    std::unique_ptr<Operand> op(c.create(33));
    EXPECT_EQ(op->RegisterType(), c.register_type);
    EXPECT_EQ(op->Index(), 33);
    // The static_cast is unchecked, so a creator added to the table must return a SimpleOperand.
    EXPECT_FALSE(static_cast<SimpleOperand*>(op.get())->writable());
  }
  // 1 and 16 are the ends of the valid range; the fatal test tries 0 and 17.
  for (int type = 1; type <= 16; ++type) {
    std::unique_ptr<Operand> op(CreateRegisterOperand(type, 2));
    EXPECT_EQ(op->RegisterType(), type);
    EXPECT_EQ(op->Type(), OPERAND_TYPE_REGISTER);
  }
  // Two requests for the same value must give two objects that print alike. A creator that looked
  // constants up would return one pointer twice, and both unique_ptrs would then delete it.
  for (int type = 1; type <= 9; ++type) {
    std::unique_ptr<Operand> a(CreateConstantOperand(type, 7));
    std::unique_ptr<Operand> b(CreateConstantOperand(type, 7));
    EXPECT_EQ(a->ConstantType(), type);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->ToString(), b->ToString());
  }
  std::unique_ptr<Operand> seven(CreateConstantOperand(OPERAND_CONSTANT_Constant, 7));
  EXPECT_EQ(seven->ToString(), "7");
  EXPECT_STREQ(static_cast<SimpleOperand*>(seven.get())->kind_name(), "Constant");
  // No index is passed, because a dependency takes the next number of its kind; only the type can
  // be predicted here.
  for (int type = 1; type <= 5; ++type) {
    std::unique_ptr<Operand> dep(CreateDependency(type));
    EXPECT_EQ(dep->DependencyType(), type);
  }
  std::unique_ptr<Operand> scalar(CreateTempOrScalarTemp(true));
  std::unique_ptr<Operand> vector(CreateTempOrScalarTemp(false));
  std::unique_ptr<Operand> spred(CreatePredicateOrScalarPredicate(true));
  std::unique_ptr<Operand> pred(CreatePredicateOrScalarPredicate(false));
  EXPECT_EQ(scalar->RegisterType(), OPERAND_REGISTER_ScalarTemp);
  EXPECT_EQ(vector->RegisterType(), OPERAND_REGISTER_Temp);
  EXPECT_EQ(spred->RegisterType(), OPERAND_REGISTER_ScalarPredicate);
  EXPECT_EQ(pred->RegisterType(), OPERAND_REGISTER_Predicate);
}

// Checks the register chosen for each SRAM operand, and that a similar register copies the type
// but not the index.
TEST(FactoryTest, RegistersForMemoryOperands) {
  SpillOperand spill(1);
  ScalarSpillOperand scalar_spill(1);
  SheetOperand sheet(1);
  PredicateOperand predicate(4);
  std::unique_ptr<Operand> a(CreateRegisterForMemoryOperand(&spill));
  std::unique_ptr<Operand> b(CreateRegisterForMemoryOperand(&scalar_spill));
  std::unique_ptr<Operand> c(CreateRegisterForMemoryOperand(&sheet));
  // A Sheet is an SRAM operand, so asking for a similar register gives a Shift and not another
  // Sheet.
  std::unique_ptr<Operand> d(CreateSimilarRegisterOperand(&sheet));
  std::unique_ptr<Operand> e(CreateSimilarRegisterOperand(&predicate));
  EXPECT_EQ(a->RegisterType(), OPERAND_REGISTER_Temp);
  EXPECT_EQ(b->RegisterType(), OPERAND_REGISTER_ScalarTemp);
  EXPECT_EQ(c->RegisterType(), OPERAND_REGISTER_Shift);
  EXPECT_EQ(d->RegisterType(), OPERAND_REGISTER_Shift);
  EXPECT_EQ(e->RegisterType(), OPERAND_REGISTER_Predicate);
  // The index is drawn from the fresh-register counter, which starts at kFirstFreshRegisterIndex
  // (1000), so it cannot be the predicate's own 4.
  EXPECT_NE(e->Index(), 4);
  EXPECT_EQ(AtomicToArithmeticOpcode(OPCODE_aadd), OPCODE_add);
  EXPECT_EQ(AtomicToArithmeticOpcode(OPCODE_aaddfp), OPCODE_addfp);
  // add is already the plain form, so it has no mapping and gives NONE, not itself.
  EXPECT_EQ(AtomicToArithmeticOpcode(OPCODE_add), OPCODE_NONE);
}

// Gives the fatal tests a suite name of their own. GoogleTest does not allow one suite to mix TEST
// and TEST_F, so they cannot join FactoryTest.
class FactoryFatalTest : public FatalTextTest {};

TEST_F(FactoryFatalTest, UnknownKindsAreUnreachable) {
  TempOperand temp(1);
  ScalarConstOperand scalar_const(1);
  ConstantOperand constant(1);
  // Each number in this group lies just outside its valid range: 0 and 17 for registers (1 to 16),
  // 10 for constants (1 to 9), 6 for dependencies (1 to 5).
  EXPECT_FATAL(CreateRegisterOperand(0, 1), "translator_util.cc", "Unreachable code ");
  EXPECT_FATAL(CreateRegisterOperand(17, 1), "translator_util.cc", "Unreachable code ");
  EXPECT_FATAL(CreateConstantOperand(10, 1), "translator_util.cc", "Unreachable code ");
  EXPECT_FATAL(CreateDependency(6), "translator_util.cc", "Unreachable code ");
  // The two failures of this function differ. A Temp is not an SRAM operand and stops at the check
  // on the meta word, while the ScalarConst below passes that check and fails later, because no
  // register is assigned to its kind.
  EXPECT_FATAL(CreateRegisterForMemoryOperand(&temp), "translator_util.cc",
               "Check failed: operand->Meta() & OPERAND_SRAM ");
  EXPECT_FATAL(CreateRegisterForMemoryOperand(&scalar_const), "translator_util.cc", "Unreachable code ");
  // The ScalarConst is handled as a memory operand and the Constant is not a register at all, so
  // neither path finds a register type to create.
  EXPECT_FATAL(CreateSimilarRegisterOperand(&scalar_const), "translator_util.cc", "Unreachable code ");
  EXPECT_FATAL(CreateSimilarRegisterOperand(&constant), "translator_util.cc", "Unreachable code ");
}

// The source has a register output and a dependency output, so the test can tell the output that
// is reproduced from the one that is not.
TEST(FactoryTest, CloneInstructionCopiesInputsAndFreshRegisterOutputs) {
  TestProgram program;
  std::unique_ptr<Instruction> source(CreateInstruction(OPCODE_add));
  source->set_program(&program);
  source->set_group_id(3);
  source->AddModifier(INSTRUCTION_MODIFIER_s);
  TempOperand* a = program.GetTempOperand(1);
  ConstantOperand* b = program.GetConstantOperand(2);
  TempOperand* out = program.GetTempOperand(3);
  GenericDependency* dep = program.GetGenericDependency(1);
  source->AddInput(a)->AddInput(b)->AddOutput(out)->AddOutput(dep);
  std::unique_ptr<Instruction> copy(CloneInstruction(source.get()));
  EXPECT_EQ(copy->Opcode(), OPCODE_add);
  EXPECT_EQ(copy->program(), &program);
  EXPECT_EQ(copy->group_id(), 3);
  EXPECT_TRUE(copy->HasModifier(INSTRUCTION_MODIFIER_s));
  // The vectors hold pointers, so equality means that the copy reads the very same operands, not
  // equal ones.
  EXPECT_EQ(copy->Inputs(), source->Inputs());
  // Sharing an input must add an entry for the copy and leave the source's entry alone, which
  // gives one each.
  EXPECT_EQ(a->consumers().count(copy.get()), 1u);
  EXPECT_EQ(a->consumers().count(source.get()), 1u);
  // Of the two outputs only the Temp has a counterpart. Sharing the dependency would give one
  // operand two producers.
  ASSERT_EQ(copy->Outputs().size(), 1u);
  EXPECT_EQ(copy->Output(0)->RegisterType(), OPERAND_REGISTER_Temp);
  EXPECT_NE(copy->Output(0), out);
  EXPECT_EQ(copy->Output(0)->producer(), copy.get());
  // Runs while both instructions and the program still exist, since the operands link to all of
  // them.
  ir_testing::ReleaseOperands(&program, {copy.get(), source.get()});
}

// ---------------------------------------------------------------------------------------------
// Editing operations.

TEST(EditTest, ReplaceInputMovesOneUse) {
  TestProgram program;
  std::unique_ptr<Instruction> add(CreateInstruction(OPCODE_add));
  // Releasing an operand removes it from the registry of the instruction's program, so the program
  // must be set before the edits.
  add->set_program(&program);
  TempOperand* x = program.GetTempOperand(1);
  TempOperand* y = program.GetTempOperand(2);
  // Reading x in two slots gives it two consumer entries for add. Replacing slot 0 must take away
  // just one of them: 2 becomes 1.
  add->AddInput(x)->AddInput(x);
  ReplaceInput(add.get(), 0, y);
  EXPECT_EQ(add->Input(0), y);
  EXPECT_EQ(add->Input(1), x);
  EXPECT_EQ(x->consumers().count(add.get()), 1u);  // still read in slot 1
  EXPECT_EQ(y->consumers().count(add.get()), 1u);
  // Getting the same object back for index 1 shows that x was not released while slot 1 still
  // reads it.
  EXPECT_EQ(program.GetTempOperand(1), x);

  // The operand already in the slot: one entry stays.
  ReplaceInput(add.get(), 0, y);
  // The old use is dropped and the new one added for the same operand, so the count stays 1. y
  // must also survive the moment in between.
  EXPECT_EQ(y->consumers().count(add.get()), 1u);
  EXPECT_EQ(GetInputIndex(add.get(), x), 1);
  EXPECT_EQ(GetInputIndex(add.get(), program.GetTempOperand(9)), -1);

  // The last use gone, the old operand is released and leaves the registry.
  const int32_t x_id = x->id();
  // Destroys x, which is why its id was saved before; x must not be touched after this call.
  ReplaceInput(add.get(), 1, y);
  // The registry makes a new operand for index 1. Ids are compared and not addresses, because the
  // new operand may be placed in the memory that x has just left.
  EXPECT_GT(program.GetTempOperand(1)->id(), x_id);
  // The program outlives add, so y's consumer entries for add are removed before add is destroyed.
  add->DisconnectOperands();
}

// Covers an operand read twice by one instruction and once by another, so both the slots and the
// entries per consumer are checked.
TEST(EditTest, ReplaceOperandRetargetsEveryUse) {
  TestProgram program;
  std::unique_ptr<Instruction> add(CreateInstruction(OPCODE_add));
  std::unique_ptr<Instruction> mov(CreateInstruction(OPCODE_mov));
  add->set_program(&program);
  mov->set_program(&program);
  TempOperand* a = program.GetTempOperand(1);
  TempOperand* b = program.GetTempOperand(2);
  add->AddInput(a)->AddInput(a);
  mov->AddInput(a);
  const int32_t a_id = a->id();
  // Moves three entries, two of add and one of mov, and then releases a. The pointer a is dead
  // afterwards, so only the saved id is used.
  ReplaceOperand(a, b);
  EXPECT_EQ(add->Input(0), b);
  EXPECT_EQ(add->Input(1), b);
  EXPECT_EQ(mov->Input(0), b);
  EXPECT_EQ(b->consumers().count(add.get()), 2u);
  EXPECT_EQ(b->consumers().count(mov.get()), 1u);
  // a was released and left its registry.
  EXPECT_GT(program.GetTempOperand(1)->id(), a_id);
  // Replacing an operand by itself must change nothing: the 2 + 1 entries stay, and b is not
  // released.
  ReplaceOperand(b, b);
  EXPECT_EQ(b->consumers().size(), 3u);
  add->DisconnectOperands();
  mov->DisconnectOperands();
}

// Builds source to t1 by copy, t1 to t2 by mmov, and t3 by add, so a walk can cross two kinds of
// copy and must stop at arithmetic.
TEST(EditTest, FollowCopiesWalksCopyChains) {
  TempOperand source(1), t1(2), t2(3), t3(4), other(5);
  std::unique_ptr<Instruction> copy(CreateInstruction(OPCODE_copy));
  std::unique_ptr<Instruction> mmov(CreateInstruction(OPCODE_mmov));
  std::unique_ptr<Instruction> add(CreateInstruction(OPCODE_add));
  copy->AddInput(&source)->AddOutput(&t1);
  mmov->AddInput(&t1)->AddOutput(&t2);
  add->AddInput(&t2)->AddInput(&other)->AddOutput(&t3);
  // Goes from t2 through mmov to t1, then through copy to source, which has no producer and ends
  // the walk.
  EXPECT_EQ(FollowCopies(&t2), &source);
  EXPECT_EQ(FollowCopies(&t1), &source);
  // add is not a copy, so t3 is its own origin even though the input t2 could be followed further.
  EXPECT_EQ(FollowCopies(&t3), &t3);
  EXPECT_EQ(FollowCopies(&source), &source);
  // The operands live on the stack and are destroyed after the instructions, so the links are cut
  // while both sides exist.
  copy->DisconnectOperands();
  mmov->DisconnectOperands();
  add->DisconnectOperands();
}

// d2 is an input of both instructions at the start, which tests that a move does not add a
// dependency twice.
TEST(EditTest, MoveNonDataOperands) {
  GenericDependency d1(1), d2(2), d3(3);
  TempOperand t(1), out(2);
  std::unique_ptr<Instruction> src(CreateInstruction(OPCODE_store));
  std::unique_ptr<Instruction> dst(CreateInstruction(OPCODE_load));
  src->AddInput(&t)->AddInput(&d1)->AddInput(&d2);
  src->AddOutput(&d3);
  dst->AddInput(&d2);
  MoveNonDataInputs(src.get(), dst.get());
  // Only the dependencies leave the source; the data input t stays in its slot.
  EXPECT_EQ(src->Inputs(), (std::vector<Operand*>{&t}));
  // d2 was already there and keeps its place, and only d1 is appended.
  EXPECT_EQ(dst->Inputs(), (std::vector<Operand*>{&d2, &d1}));
  EXPECT_EQ(d1.consumers().count(src.get()), 0u);
  // The entry count confirms it: d2 lost the entry of src and has one for dst, not two.
  EXPECT_EQ(d2.consumers().count(dst.get()), 1u);
  MoveNonDataOutputs(src.get(), dst.get());
  EXPECT_TRUE(src->Outputs().empty());
  EXPECT_EQ(dst->Outputs(), (std::vector<Operand*>{&d3}));
  // Moving the slot alone is not enough; the producer link must follow, or d3 would still name
  // src.
  EXPECT_EQ(d3.producer(), dst.get());

  // A block instruction takes nothing.
  std::unique_ptr<Instruction> block(CreateInstruction(OPCODE_block_start));
  MoveNonDataInputs(dst.get(), block.get());
  MoveNonDataOutputs(dst.get(), block.get());
  // The refused move must leave the source whole: inputs d2 and d1 and the output d3 are still on
  // dst.
  EXPECT_EQ(dst->Inputs().size(), 2u);
  EXPECT_EQ(dst->Outputs().size(), 1u);
  EXPECT_TRUE(block->Inputs().empty());
  src->DisconnectOperands();
  dst->DisconnectOperands();
}

// The expected texts quote the checked expressions, so renaming a checked variable in the
// implementation changes them. GetInputIndex must stop on the null instruction before it looks at
// the operand.
TEST_F(FactoryFatalTest, MovesNeedBothInstructions) {
  std::unique_ptr<Instruction> inst(CreateInstruction(OPCODE_add));
  EXPECT_FATAL(MoveNonDataInputs(nullptr, inst.get()), "translator_util.cc", "Check failed: src != nullptr ");
  EXPECT_FATAL(MoveNonDataOutputs(inst.get(), nullptr), "translator_util.cc", "Check failed: dst != nullptr ");
  EXPECT_FATAL(GetInputIndex(nullptr, nullptr), "translator_util.cc", "Check failed: inst != nullptr ");
}

}  // namespace
}  // namespace translation
