// The 32-bit I/O emulation: every 32-bit access becomes two 16-bit accesses of the words 2i and
// 2i + 1, and a kernel gives the same memory on the stencil core after this pass and the
// arithmetic emulation as the 32-bit kernel before them.
#include "ipu/compiler/machine_specific/emulate_32bit_io.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/emulate_32bit_arithmetic.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::CoreInputRow;
using testing::DefaultStencilProcessorDescription;
using testing::MemoryValue;
using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::RunOnStencilCore;

// Each test program is parsed with these three buffers in front: index 0 and 1 are the inputs,
// index 2 the output, all declared with 32-bit elements. Loads and stores name a buffer by its
// index, input and output instructions by its name.
constexpr char kBuffers[] =
    ".buffer __a IN[0].b32 1/1:1/1 [0..0][0..0][0..3][0..4294967295][0..4294967295] -1 -1 32\n"
    ".buffer __b IN[1].b32 1/1:1/1 [0..0][0..0][0..3][0..4294967295][0..4294967295] -1 -1 32\n"
    ".buffer __o OUT[2].b32 1/1:1/1 [0..0][0..0][0..3][0..4294967295][0..4294967295] -1 -1 32\n";

// Runs the I/O pass alone, so the packs and unpacks it makes are still in the program and can be
// inspected. The pass object is gone when the program is returned, so the tests see only what the
// program itself holds.
ProgramPtr EmulatedIo(const std::string& body) {
  ProgramPtr program = ParseTestProgram(std::string(kBuffers) + body);
  Emulate32bitIO pass(program.get());
  pass.Translate();
  return program;
}

// Matches come back in program order. The tests rely on it: of two halves, index 0 is the access
// of the low word 2i and index 1 that of the high word 2i + 1.
std::vector<Instruction*> WithOpcode(Program* program, int opcode) {
  std::vector<Instruction*> found;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == opcode) found.push_back(inst);
  }
  return found;
}

// The address an access reads: a constant, or the operand times 2 plus an offset.
std::string Address(const Operand* address) {
  // A constant address has no producer to look at: the pass is expected to have folded the
  // scaling, so element 5 shows up directly as "10" and "11".
  if (address->IsConstant()) return address->ToString();
  const Instruction* producer = address->producer();
  // An address register that nothing computes gives "?", which matches no expected text, so the
  // test fails with a readable message instead of following a null pointer.
  if (producer == nullptr) return "?";
  std::string text = producer->Input(0)->ToString() + "*" + producer->Input(1)->ToString();
  // The producer's opcode is not checked, only its inputs: two read as a product, three as a
  // product plus offset. The low half must therefore have no third input, since an added offset of
  // 0 would read "t0*2+0".
  if (producer->Inputs().size() > 2) text += "+" + producer->Input(2)->ToString();
  return text;
}

// The constant type is compared as well as the text, so a register that happened to print as "spf"
// would not pass for the false flag.
bool IsFlagFalse(const Operand* x) {
  return x->ConstantType() == OPERAND_CONSTANT_ScalarPredicateConstant && x->ToString() == "spf";
}

// Covers a register address, a constant address and the plane index of an input instruction, which
// sits at input 9 behind the x and y terms. Plane 2 must become the planes 4 and 5.
TEST(Emulate32bitIoTest, LoadsBecomeTwoHalfLoadsJoinedByAPack) {
  struct Case {
    const char* body;
    int opcode;
    int address;
    const char* low;
    const char* high;
  } const cases[] = {
      {"load.b32.s t1 <- 0, t0;\n", OPCODE_load, 1, "t0*2", "t0*2+1"},
      {"ldc.b32 t1 <- 1, 5;\n", OPCODE_ldc, 1, "10", "11"},
      {"input.b32 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 2;\n", OPCODE_input, 9, "4", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The add gives t1 a reader, so the test can also check that the consumer is still connected
    // once the load that produced t1 is gone.
    ProgramPtr program = EmulatedIo(std::string(c.body) + "add.b32 t2 <- t1, 1;\n");
    const std::vector<Instruction*> halves = WithOpcode(program.get(), c.opcode);
    const std::vector<Instruction*> packs = WithOpcode(program.get(), OPCODE_pack);
    ASSERT_EQ(halves.size(), 2u) << program->ToString();
    ASSERT_EQ(packs.size(), 1u);
    Instruction* pack = packs[0];
    EXPECT_EQ(pack->Output(0)->ToString(), "t1");
    EXPECT_EQ(pack->modifiers().width(), 32);
    // The order of the pack's inputs matters: low half first, then high half. Swapping them would
    // turn 0x00012345 into 0x23450001.
    EXPECT_EQ(pack->Input(0), halves[0]->Output(0));
    EXPECT_EQ(pack->Input(1), halves[1]->Output(0));
    EXPECT_EQ(Address(halves[0]->Input(c.address)), c.low);
    EXPECT_EQ(Address(halves[1]->Input(c.address)), c.high);
    for (Instruction* half : halves) {
      EXPECT_EQ(half->modifiers().width(), 16);
      // This compares operand pointers: both halves must use the very same buffer operand, not
      // just one that prints alike.
      EXPECT_EQ(half->Input(0), halves[0]->Input(0));
    }
    // The consumer still reads the 32-bit value, now made by the pack.
    EXPECT_EQ(WithOpcode(program.get(), OPCODE_add)[0]->Input(0), pack->Output(0));
    // The ldc case reads buffer 1 and the other two cases buffer 0, so the narrowed record has to
    // be looked up by case.
    EXPECT_EQ(program->GetIOBuffer(c.opcode == OPCODE_ldc ? 1 : 0).element_width_, 16);
  }
}

// The constant 70000 does not fit into one word: it is 1 * 65536 + 4464, so word 6 has to receive
// 4464 and word 7 has to receive 1. It goes through an unpack like a register value does.
TEST(Emulate32bitIoTest, StoresSplitTheValueByAnUnpack) {
  struct Case {
    const char* body;
    int opcode;
    int address;
    int value;
    bool is_signed;
    bool raw;
    const char* low;
    const char* high;
  } const cases[] = {
      {"store.b32 0, t0 <- t5;\n", OPCODE_store, 1, 2, false, false, "t0*2", "t0*2+1"},
      {"store.b32.s.raw 0, 3 <- t5;\n", OPCODE_store, 1, 2, true, true, "6", "7"},
      {"store.b32.s 0, 3 <- 70000;\n", OPCODE_store, 1, 2, true, false, "6", "7"},
      {"output.b32 __o, x, 1, 0, 1, y, 1, 0, 1, 1 <- t5;\n", OPCODE_output, 9, 10, false, false, "2", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ProgramPtr program = EmulatedIo(c.body);
    const std::vector<Instruction*> halves = WithOpcode(program.get(), c.opcode);
    const std::vector<Instruction*> unpacks = WithOpcode(program.get(), OPCODE_unpack);
    ASSERT_EQ(halves.size(), 2u) << program->ToString();
    ASSERT_EQ(unpacks.size(), 1u);
    Instruction* unpack = unpacks[0];
    // The unpack takes its signedness from the store it serves, while its own width is that of the
    // halves it produces.
    EXPECT_EQ(unpack->is_signed(), c.is_signed);
    EXPECT_EQ(unpack->modifiers().width(), 16);
    ASSERT_EQ(unpack->Outputs().size(), 2u);
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(halves[j]->Input(c.value), unpack->Output(j));
      // The raw modifier has to reach both halves, and must not appear on the halves of a store
      // that lacked it.
      EXPECT_EQ(halves[j]->modifiers().Has(INSTRUCTION_MODIFIER_raw), c.raw);
      EXPECT_EQ(halves[j]->modifiers().width(), 16);
      // A constant is split into Temps; a register into registers of its kind.
      EXPECT_EQ(unpack->Output(j)->RegisterType(), OPERAND_REGISTER_Temp);
    }
    EXPECT_EQ(Address(halves[0]->Input(c.address)), c.low);
    EXPECT_EQ(Address(halves[1]->Input(c.address)), c.high);
  }
}

// Losing a dependency here would let later passes reorder memory accesses, so the test follows
// both the dependency outputs and the dependency inputs of a split access.
TEST(Emulate32bitIoTest, DependencyOutputsFollowTheSplit) {
  // A load's dependency outputs go to its pack; a store's to a memdep that waits for both halves;
  // its dependency inputs reach both halves.
  ProgramPtr load = EmulatedIo("load.b32 t1, dep1 <- 0, t0, dep7;\n");
  Instruction* pack = WithOpcode(load.get(), OPCODE_pack)[0];
  ASSERT_EQ(pack->Outputs().size(), 2u) << load->ToString();
  EXPECT_EQ(pack->Output(1)->ToString(), "dep1");
  // The dependency input is the last input of the original load and has to stay last in each copy.
  for (Instruction* half : WithOpcode(load.get(), OPCODE_load)) EXPECT_EQ(half->Inputs().back()->ToString(), "dep7");

  // The 16-bit load waits for dep1, so dep1 needs a producer even after the 32-bit store that
  // defined it has been removed. The load itself is narrow and is left whole.
  ProgramPtr store = EmulatedIo("store.b32 0, t0, dep1 <- t5, dep7;\nload.b16 t9 <- 0, 0, dep1;\n");
  const std::vector<Instruction*> memdeps = WithOpcode(store.get(), OPCODE_memdep);
  ASSERT_EQ(memdeps.size(), 1u) << store->ToString();
  EXPECT_EQ(memdeps[0]->Output(0)->ToString(), "dep1");
  const std::vector<Instruction*> halves = WithOpcode(store.get(), OPCODE_store);
  ASSERT_EQ(memdeps[0]->Inputs().size(), 2u);
  for (int j = 0; j < 2; ++j) {
    // Each half store gets a dependency output of its own, and the memdep waits for both. Waiting
    // for one half only would let the reader of dep1 run between the two writes.
    EXPECT_EQ(memdeps[0]->Input(j), halves[j]->Outputs().back());
    EXPECT_EQ(halves[j]->Inputs().back()->ToString(), "dep7");
  }
}

// In all three access kinds the flags are the inputs 5 to 7, although the address is input 3 of
// the sheet accesses and input 1 of ldvec. The copies together stand for one access, so the flags
// may be raised once, by the copy that comes last.
TEST(Emulate32bitIoTest, SheetAccessesRaiseTheirFlagsOnlyOnTheSecondCopy) {
  for (const char* body : {"ldsheet.b32 interlock1, t3 <- 0, 0, 0, t0, 0, spt, spt, spt;\n",
                           "ldvec.b32 interlock1, t3, t4 <- 0, t0, 0, 0, 0, spt, spt, spt, 0, 0, 0, 2;\n",
                           "stsheet.b32 interlock1 <- 0, 0, 0, t0, 0, spt, spt, spt, 0, 0, 0, 0, 0, 0, t5;\n"}) {
    SCOPED_TRACE(body);
    ProgramPtr program = EmulatedIo(body);
    // The opcode is taken from a second, untransformed parse of the same text, which lets one loop
    // body serve all three kinds. The temporary program lives until the end of this statement,
    // long enough to read it.
    const int opcode = ParseTestProgram(std::string(kBuffers) + body)->front()->Opcode();
    const std::vector<Instruction*> copies = WithOpcode(program.get(), opcode);
    ASSERT_EQ(copies.size(), 2u) << program->ToString();
    for (int i = 5; i <= 7; ++i) {
      EXPECT_TRUE(IsFlagFalse(copies[0]->Input(i))) << copies[0]->ToString();
      EXPECT_EQ(copies[1]->Input(i)->ToString(), "spt");
    }
    EXPECT_EQ(program->GetIOBuffer(0).element_width_, 16);
  }
}

// Sixteen 32-bit values are 32 words, split into two loads of 16. The first copy covers values 0
// to 7 at the words from 2 * t0 on, the second covers values 8 to 15 and so starts 8 * 2 = 16
// words later.
TEST(Emulate32bitIoTest, VectorLoadOfSixteenValuesBecomesTwoLoadsOfSixteenWords) {
  std::string outputs = "interlock1";
  // The names run from st101 to st116 and follow the interlock, which is output 0.
  for (int i = 1; i <= 16; ++i) outputs += ", st" + std::to_string(100 + i);
  ProgramPtr program = EmulatedIo("ldvec.b32 " + outputs + " <- 0, t0, 0, 0, 0, spt, spt, spt, 0, 0, 0, 16;\n");
  const std::vector<Instruction*> copies = WithOpcode(program.get(), OPCODE_ldvec);
  ASSERT_EQ(copies.size(), 2u) << program->ToString();
  EXPECT_EQ(Address(copies[0]->Input(1)), "t0*2");
  EXPECT_EQ(Address(copies[1]->Input(1)), "t0*2+16");
  // Each copy: its interlock, then the low and high halves of eight values.
  for (Instruction* copy : copies) {
    ASSERT_EQ(copy->Outputs().size(), 17u) << copy->ToString();
    EXPECT_EQ(copy->Output(0)->RegisterType(), OPERAND_REGISTER_Interlock);
    for (int k = 1; k < 17; ++k) EXPECT_EQ(copy->Output(k)->RegisterType(), OPERAND_REGISTER_ScalarTemp);
  }
}

// The two load kinds distribute halves differently, and the stalls must follow them. A split
// ldsheet has the low words in copy 0 and the high words in copy 1, so a pack takes one input from
// each stall. A split ldvec has both words of a value in the same copy, so a pack takes both
// inputs from one stall.
TEST(Emulate32bitIoTest, StallsJoinTheHalvesOfEachValue) {
  // A vector stall: pack m joins the m-th outputs of the two copies.
  ProgramPtr vector = EmulatedIo(
      "ldsheet.b32 interlock1, t3 <- 0, 0, 0, t0, 0, spt, spt, spt;\nstall.b32 t5 <- interlock1, t3;\n"
      "add.b32 t6 <- t5, 1;\n");
  const std::vector<Instruction*> loads = WithOpcode(vector.get(), OPCODE_ldsheet);
  const std::vector<Instruction*> stalls = WithOpcode(vector.get(), OPCODE_stall);
  const std::vector<Instruction*> packs = WithOpcode(vector.get(), OPCODE_pack);
  ASSERT_EQ(stalls.size(), 2u) << vector->ToString();
  ASSERT_EQ(packs.size(), 1u);
  for (int j = 0; j < 2; ++j) {
    // Each stall waits on the interlock of its own load copy. Mixing them up would release data
    // that the other load has not delivered yet.
    EXPECT_EQ(stalls[j]->Input(0), loads[j]->Output(0));
    EXPECT_EQ(stalls[j]->Input(1), loads[j]->Output(1));
    EXPECT_EQ(packs[0]->Input(j), stalls[j]->Output(0));
  }
  EXPECT_EQ(packs[0]->Output(0)->ToString(), "t5");

  // A scalar stall of two values: the first copy delivers both halves of the first value.
  ProgramPtr scalar = EmulatedIo(
      "ldvec.b32 interlock1, st3, st4 <- 0, t0, 0, 0, 0, spt, spt, spt, 0, 0, 0, 2;\n"
      "stall.b32 st5, st6 <- interlock1, st3, st4;\nadd.b32 st7 <- st5, st6;\n");
  const std::vector<Instruction*> vector_loads = WithOpcode(scalar.get(), OPCODE_ldvec);
  const std::vector<Instruction*> scalar_stalls = WithOpcode(scalar.get(), OPCODE_stall);
  const std::vector<Instruction*> scalar_packs = WithOpcode(scalar.get(), OPCODE_pack);
  ASSERT_EQ(scalar_stalls.size(), 2u) << scalar->ToString();
  ASSERT_EQ(scalar_packs.size(), 2u);
  for (int j = 0; j < 2; ++j) {
    // Three inputs are the interlock and the two halves of the one value this copy carries.
    ASSERT_EQ(scalar_stalls[j]->Inputs().size(), 3u) << scalar_stalls[j]->ToString();
    EXPECT_EQ(scalar_stalls[j]->Input(0), vector_loads[j]->Output(0));
    EXPECT_EQ(scalar_packs[j]->Output(0)->ToString(), j == 0 ? "st5" : "st6");
    // Pack j reads only stall j: st5 is joined from the two outputs of the first stall, st6 from
    // those of the second.
    for (int h = 0; h < 2; ++h) EXPECT_EQ(scalar_packs[j]->Input(h), scalar_stalls[j]->Output(h));
  }
  EXPECT_EQ(scalar_stalls[0]->Input(1), vector_loads[0]->Output(1));
  EXPECT_EQ(scalar_stalls[0]->Input(2), vector_loads[0]->Output(2));
}

TEST(Emulate32bitIoTest, FloatingPointAndNarrowAccessesStayAndThePropertyIsAlwaysSet) {
  for (const char* body : {"load.b32.fp t1 <- 0, t0;\n", "load.b16 t1 <- 0, t0;\n", "add.b16 t1 <- t0, 1;\n"}) {
    SCOPED_TRACE(body);
    ProgramPtr program = EmulatedIo(body);
    ASSERT_EQ(program->instructions().size(), 1u) << program->ToString();
    // The printed instruction lacks the semicolon and newline of the source text, so they are
    // appended before comparing. The equality shows that modifiers, operands and addresses are all
    // unchanged.
    EXPECT_EQ(program->front()->ToString() + ";\n", body);
    EXPECT_EQ(program->GetIOBuffer(0).element_width_, 32);
    // The property is set even though no access in these programs was split, so its presence does
    // not tell whether the pass changed anything.
    EXPECT_TRUE(program->IsOptionSet(representation::kOptionEmulate32BitIo));
    EXPECT_NE(program->ToString().find(".property __option_emulate_32bit_io=1\n"), std::string::npos);
  }
}

using Emulate32bitIoDeathTest = ::testing::Test;

// The stall has inputs but no outputs, so there is no value whose halves could be joined. The
// CHECK aborts the process, which is why the pass runs inside EXPECT_DEATH, in a child process.
TEST_F(Emulate32bitIoDeathTest, AStallWithoutValuesOfAVectorStoreIsRefused) {
  EXPECT_DEATH(EmulatedIo("ldvec.b32 interlock1, st3 <- 0, t0, 0, 0, 0, spt, spt, spt, 0, 0, 0, 1;\n"
                          "stall.b32 <- interlock1, st3;\n"),
               "Check failed: num_data > 0 stvec is not currently supported");
}

TEST(Emulate32bitIoTest, KernelOfTwoLoadsAndAnAddStoresTheSameWords) {
  // The 32-bit kernel reads plane 1 of both inputs and writes plane 1 of the output; the emulated
  // one reads and writes the planes 2 and 3 (low and high halves). One run per pair of values.
  const std::string text = std::string(kBuffers) +
                           "input.b32 t1 <- __a, x, 1, 0, 1, y, 1, 0, 1, 1;\n"
                           "input.b32 t2 <- __b, x, 1, 0, 1, y, 1, 0, 1, 1;\n"
                           "add.b32.s t3 <- t1, t2;\n"
                           "output.b32 __o, x, 1, 0, 1, y, 1, 0, 1, 1 <- t3;\n";
  // Sums that carry across bit 16 and overflow 32 bits.
  const std::vector<uint32_t> values = {0, 1, 0xFFFFFFFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0x0001FFFF};
  constexpr int64_t kPlane = 1024;  // elements per buffer in the core's I/O memories
  const StencilProcessorDescription description = DefaultStencilProcessorDescription();
  ProgramPtr program = ParseTestProgram(text);
  std::vector<uint32_t> reference;
  for (uint32_t a : values) {
    for (uint32_t b : values) {
      CoreInputRow row;
      // The buffers lie kPlane elements apart in one address space, so plane 1 of the inputs is at
      // 1 and 1025, and plane 1 of the output at 2 * 1024 + 1 = 2049.
      row.input_memory = {MemoryValue{1, 0, 0, a}, MemoryValue{kPlane + 1, 0, 0, b}};
      std::unique_ptr<platform::StencilCore> core = RunOnStencilCore(description, *program, {row});
      ASSERT_NE(core, nullptr);
      ASSERT_EQ(core->output_memory().values().size(), 1u);
      reference.push_back(static_cast<uint32_t>(core->output_memory().Get(2 * kPlane + 1)));
      // Checking against C++ unsigned addition, which wraps modulo 2^32, anchors the reference:
      // 0xFFFFFFFF + 1 must give 0. Otherwise an error common to both kernels would go unnoticed.
      EXPECT_EQ(reference.back(), a + b);
    }
  }
  {
    // The passes rewrite the program in place, so the reference results had to be collected before
    // this block. The I/O pass goes first because the arithmetic emulation has to turn its packs
    // and unpacks into register pairs.
    Emulate32bitIO io(program.get());
    io.Translate();
    Emulate32bitArithmetic arithmetic(program.get(), false);
    arithmetic.Translate();
  }
  for (Instruction* inst : program->instructions()) EXPECT_NE(inst->modifiers().width(), 32) << inst->ToString();
  // The loops below visit the pairs in the same order as those that filled the reference, so a
  // running index is enough to match them.
  size_t k = 0;
  for (uint32_t a : values) {
    for (uint32_t b : values) {
      CoreInputRow row;
      // Element 1 is now held in the words 2 and 3. For a = 0x0001FFFF, word 2 gets 0xFFFF and
      // word 3 gets 1.
      row.input_memory = {MemoryValue{2, 0, 0, a & 0xFFFF}, MemoryValue{3, 0, 0, a >> 16},
                          MemoryValue{kPlane + 2, 0, 0, b & 0xFFFF}, MemoryValue{kPlane + 3, 0, 0, b >> 16}};
      std::unique_ptr<platform::StencilCore> core = RunOnStencilCore(description, *program, {row});
      ASSERT_NE(core, nullptr);
      EXPECT_EQ(core->output_memory().values().size(), 2u);
      // The masks drop whatever the memory model keeps above bit 15, so the comparison does not
      // depend on how a 16-bit value was extended when stored.
      const uint32_t lo = static_cast<uint32_t>(core->output_memory().Get(2 * kPlane + 2)) & 0xFFFF;
      const uint32_t hi = static_cast<uint32_t>(core->output_memory().Get(2 * kPlane + 3)) & 0xFFFF;
      // A carry between the halves shows up here: 0x0001FFFF + 1 must give the low word 0 and the
      // high word 2, which join to 0x00020000.
      EXPECT_EQ(lo | (hi << 16), reference[k++]) << std::hex << a << " + " << b;
    }
  }
}

}  // namespace
}  // namespace translation
