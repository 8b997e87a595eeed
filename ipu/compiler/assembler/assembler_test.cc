// The assembler over whole programs: word checks, the slot rewrites, the implicit broadcast, the
// sharing of the immediate fields, the output options and code overlays.
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"

namespace assembler {
namespace {

using assembler_testing::AssembleToBits;
using assembler_testing::AssembleWordText;
using assembler_testing::Field;
using assembler_testing::Literal;
using assembler_testing::PisaProgram;
using parser_testing::ParsedPipeline;

// Each test starts with an empty log. The capture is installed once for the suite, and SetUp
// discards whatever the previous test left, so a count of warnings covers the running test alone.
class AssemblerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { base_testing::InstallAndroidLogCapture(); }
  void SetUp() override { base_testing::TakeAndroidLog(); }

  // The texts of the warnings logged since the last call.
  static std::vector<std::string> Warnings() {
    std::vector<std::string> texts;
    for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
      // Either sign is enough: the priority 5, which is Android's level for warnings, or the "W "
      // of a formatted log line.
      if (entry.text.find("W ") != std::string::npos || entry.priority == 5) texts.push_back(entry.text);
    }
    return texts;
  }
};

using AssemblerDeathTest = AssemblerTest;

// The i-th 128-character word of a program's bit string.
std::string Word(const std::string& bits, size_t i) { return bits.substr(i * 128, 128); }

TEST_F(AssemblerTest, ProgramsGiveSixteenBytesPerWord) {
  // A program without words is valid input and gives an empty byte vector, not a padded word.
  ParsedPipeline empty(PisaProgram(""));
  ASSERT_TRUE(empty.ok()) << empty.error();
  Assembler assembler(0);
  assembler.Initialize();
  EXPECT_TRUE(assembler.Assemble(empty.program()).bytes.empty());

  ParsedPipeline three(PisaProgram("nop | nop | nop | nop;\nnop | add.b16 st1 <- st2, st3 | nop | nop;\n"
                                   "nop | nop | add.b16 t1 <- t2, t3 | nop;\n"));
  ASSERT_TRUE(three.ok()) << three.error();
  three.program()->set_name("kernel");
  three.program()->set_clone_number(2);
  // Three words of 16 bytes make the 48 bytes checked below. The name and the clone number are
  // taken over from the program.
  const ProgramBinary binary = assembler.Assemble(three.program());
  EXPECT_EQ(binary.name, "kernel");
  EXPECT_EQ(binary.clone_number, 2);
  ASSERT_EQ(binary.bytes.size(), 48u);
  const std::string bits = BytesToBitString(binary.bytes);
  // The scalar opcode field reads 63 for a nop and 16 for add.b16. Word 1 has its add in the
  // scalar slot. Word 2 has it in the math slot, so there Vop0 is 16 and the scalar field is back
  // at 63.
  EXPECT_EQ(Field(Word(bits, 0), "Sop0"), 63);
  EXPECT_EQ(Field(Word(bits, 1), "Sop0"), 16);
  EXPECT_EQ(Field(Word(bits, 2), "Vop0"), 16);
  EXPECT_EQ(Field(Word(bits, 2), "Sop0"), 63);
  // Assembling again gives the same bytes: nothing of one program stays in the encoders.
  EXPECT_EQ(assembler.Assemble(three.program()).bytes, binary.bytes);
}

TEST_F(AssemblerTest, PseudoSlotsAssembleAsNopsAndStayNops) {
  // The second word is made of plain nops and serves as the reference: the word with block_end has
  // to come out bit for bit the same.
  ParsedPipeline pipeline(PisaProgram("nop | nop | nop | block_end.b16;\nnop | nop | nop | nop;\n"));
  ASSERT_TRUE(pipeline.ok()) << pipeline.error();
  Program* program = pipeline.program();
  const std::string bits = AssembleToBits(program, 0);
  EXPECT_EQ(Word(bits, 0), Word(bits, 1));
  // Assembling changes the program that is passed in. The memory slot is read after the call and
  // is then a nop, so the pseudo instruction cannot be recovered from it.
  const Instruction* memory_slot = program->front()->Slots().at(3);
  EXPECT_EQ(memory_slot->Opcode(), OPCODE_nop);
  // Each name is searched for in the opcode table. The `found` flag makes a name that is missing
  // from the table fail, where otherwise the loop would end without having checked anything.
  for (const char* opcode : {"terminate", "assert", "block_start", "block_end", "dump", "dumpc"}) {
    bool found = false;
    for (int i = 0; i < kNumOpcodes; ++i) {
      // OpcodeName can return null for a number, so this is tested before a std::string is built
      // from the result.
      if (OpcodeName(i) != nullptr && std::string(OpcodeName(i)) == opcode) {
        found = true;
        nopInstruction probe;
        // The probe stays a nopInstruction and only its opcode number changes. As the unchanged
        // nop at the end is refused, the answer has to come from opcode_ and not from the class.
        probe.opcode_ = i;
        EXPECT_TRUE(IsPseudoInstruction(&probe)) << opcode;
      }
    }
    EXPECT_TRUE(found) << opcode;
  }
  nopInstruction nop;
  EXPECT_FALSE(IsPseudoInstruction(&nop));
}

TEST_F(AssemblerTest, MovBecomesXorInSlotsAndInsideBundles) {
  // Word 0 has a mov alone in the scalar slot and a mov bundled with an independent add in the
  // math slot. In word 1 the mov writes null and the add reads bypass0, which makes the two a
  // fused pair.
  ParsedPipeline pipeline(PisaProgram(
      "nop | mov.b16 st1 <- st2 | mov.b16&add.b16 t1, t2 <- t3, null, t4, t5 | nop;\n"
      "nop | nop | mov.b16&add.b16 null, t2 <- t3, null, bypass0, t5 | nop;\n"));
  ASSERT_TRUE(pipeline.ok()) << pipeline.error();
  Program* program = pipeline.program();
  AssemblerOptions options;
  options.replace_mov_with_xor = true;
  const std::string bits = AssembleToBits(program, 0, options);
  // The string holds both words. Field applied to all of it reads word 0, because the field
  // offsets lie below 128; word 1 has to be cut out with Word first.
  ASSERT_EQ(bits.size(), 256u);
  // xor is 58 in "Math"; its second source is the new zero.
  EXPECT_EQ(Field(bits, "Sop0"), 58);
  // The xor keeps the source of the mov, st2, in Ss0. Code 15 in Ss1 stands for the added zero
  // operand.
  EXPECT_EQ(Field(bits, "Ss0"), 2);
  EXPECT_EQ(Field(bits, "Ss1"), 15);
  EXPECT_EQ(Field(bits, "Vop0"), 58);
  EXPECT_EQ(Field(bits, "Vop1"), 16);
  // The rewrite is made in the program and not just in the bits, so the slots are inspected after
  // assembling.
  const std::vector<Instruction*>& slots = program->front()->Slots();
  EXPECT_EQ(slots[1]->Opcode(), OPCODE_xor);
  EXPECT_EQ(slots[1]->ToString(), "xor.b16 st1 <- st2, zero");
  EXPECT_EQ(slots[2]->Slots().at(0)->Opcode(), OPCODE_xor);
  // The name of a bundle follows its members, so it changes along with the rewritten one.
  EXPECT_EQ(slots[2]->Name(), "xor&add");
  // The fused pair: xor feeds the add through the bypass.
  const Instruction* fused = program->back()->Slots().at(2);
  EXPECT_EQ(fused->Opcode(), OPCODE_FUSED);
  EXPECT_EQ(fused->Slots().at(0)->Opcode(), OPCODE_xor);
  // Rewriting the first member leaves the add with its two inputs.
  EXPECT_EQ(fused->Slots().at(1)->Inputs().size(), 2u);
  const std::string fused_word = Word(bits, 1);
  // Both mode bits of the math lane are set for the fused pair, while the two opcode fields hold
  // the same 58 and 16 as the independent bundle in word 0.
  EXPECT_EQ(Field(fused_word, "Vm"), 1);
  EXPECT_EQ(Field(fused_word, "V32"), 1);
  EXPECT_EQ(Field(fused_word, "Vop0"), 58);
  EXPECT_EQ(Field(fused_word, "Vop1"), 16);
  // The same program without the option keeps its movs.
  ParsedPipeline plain(PisaProgram("nop | mov.b16 st1 <- st2 | nop | nop;\n"));
  ASSERT_TRUE(plain.ok());
  // Without the option the scalar opcode is 62, that of mov, and the program still holds the mov
  // afterwards.
  EXPECT_EQ(Field(AssembleToBits(plain.program(), 0), "Sop0"), 62);
  EXPECT_EQ(plain.program()->front()->Slots()[1]->Opcode(), OPCODE_mov);
}

TEST_F(AssemblerTest, ImplicitBroadcastIsGeneratedWithAWarning) {
  // Slot 0 is a nop although the math lane uses the immediate 7, so the assembler has to supply
  // the broadcast itself.
  const std::string implicit = AssembleWordText("nop | nop | add.b16 t1 <- t2, 7 | nop", 0);
  // The warnings are taken before the next word is assembled, since taking them empties the log.
  // The later check for no warnings then speaks of the explicit form alone.
  const std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Generating broadcast for implicit immediate in instruction. Use explicit broadcast. "
                             "Instruction: #"),
            std::string::npos);
  // Ss4 is the source field of the broadcast, and 14 there selects the immediate, whose value 7 is
  // in Imm. The explicit form has to give the very same word, so the two differ in the warning
  // only.
  EXPECT_EQ(Field(implicit, "Ss4"), 14);
  EXPECT_EQ(Field(implicit, "Imm"), 7);
  const std::string explicit_word = AssembleWordText("set.b16 bcast0 <- 7 | nop | add.b16 t1 <- t2, 7 | nop", 0);
  EXPECT_TRUE(Warnings().empty());
  EXPECT_EQ(explicit_word, implicit);
}

TEST_F(AssemblerTest, LanesShareTheImmediateFields) {
  // Scalar and math immediates agree.
  const std::string same = AssembleWordText("set.b16 bcast0 <- st1 | add.b16 st2 <- st3, 3 | add.b16 t1 <- t2, 3 | nop", 0);
  // The broadcast reads the register st1 here, which leaves the Imm field to the scalar and the
  // math instruction. Both want 3, so one field serves them.
  EXPECT_EQ(Field(same, "Imm"), 3);
  // The memory lane's immediate only has to agree in the low 10 bits: 1029 and 5.
  const std::string memory =
      AssembleWordText("set.b16 bcast0 <- 1029 | nop | add.b16 t1 <- t2, 1029 | stp.b16 t3 <- 5", 0);
  // 1029 is 1024 + 5, so its low 10 bits are 5 and the store agrees. The field keeps the full 1029
  // and is not cut down to the store's 5.
  EXPECT_EQ(Field(memory, "Imm"), 1029);
  // The immediate of the store is marked in Vs2, a source field of the math lane, with the code 15
  // for an immediate.
  EXPECT_EQ(Field(memory, "Vs2"), 15);
  // A memory-lane immediate alone fills the field.
  EXPECT_EQ(Field(AssembleWordText("set.b16 bcast0 <- 5 | nop | nop | stp.b16 t3 <- 5", 0), "Imm"), 5);
  // A memory immediate of the math lane fills the memory-immediate field unless the memory lane has
  // one; both must agree.
  const std::string math_memimm = AssembleWordText("nop | nop | add.b16 t1 <- t2, memimm(5) | nop", 0);
  // In a math source field 14 selects the memory immediate, as opposed to 15 for the ordinary one.
  // The value itself is in the separate MemImm field.
  EXPECT_EQ(Field(math_memimm, "Vs1"), 14);
  EXPECT_EQ(Field(math_memimm, "MemImm"), 5);
  EXPECT_EQ(Field(AssembleWordText("nop | nop | add.b16 t1 <- t2, memimm(5) | ldp.b16 t3 <- 5", 0), "MemImm"), 5);
}

TEST_F(AssemblerTest, AMemoryLaneImmediateAloneIsBroadcastToo) {
  // No other slot has an immediate, so the store alone brings about the generated broadcast and
  // its warning. Ss4 gets 14 and Imm gets 5, as they would for an immediate of the math lane.
  const std::string word = AssembleWordText("nop | nop | nop | stp.b16 t3 <- 5", 0);
  EXPECT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(Field(word, "Ss4"), 14);
  EXPECT_EQ(Field(word, "Vs2"), 15);
  EXPECT_EQ(Field(word, "Imm"), 5);
}

TEST_F(AssemblerTest, SymbolsAreValuesOrStopUnlessUndefinedOnesAreAllowed) {
  // The header line gives __k the value 5. The broadcast and the add both use the symbol and agree
  // on that value in the shared field.
  ParsedPipeline pipeline(PisaProgram("set.b16 bcast0 <- __k | nop | add.b16 t1 <- t2, __k | nop;\n", ".set __k=5\n"));
  ASSERT_TRUE(pipeline.ok()) << pipeline.error();
  EXPECT_EQ(Field(AssembleToBits(pipeline.program(), 0), "Imm"), 5);

  AssemblerOptions options;
  options.allow_undefined_symbols = true;
  // Slot 0 broadcasts 0 because the undefined symbol is encoded as 0, too. The two users of the
  // Imm field therefore agree.
  const std::string undefined = AssembleWordText("set.b16 bcast0 <- 0 | nop | add.b16 t1 <- t2, __undefined | nop", 0, options);
  EXPECT_EQ(Field(undefined, "Vs1"), 15);
  EXPECT_EQ(Field(undefined, "Imm"), 0);
  // The same word without the option ends the program, and the message names the symbol.
  EXPECT_DEATH(AssembleWordText("set.b16 bcast0 <- 0 | nop | add.b16 t1 <- t2, __undefined | nop", 0),
               Literal("Check failed: false Undefined symbol: __undefined"));
}

TEST_F(AssemblerTest, OutputOptionsChangeOnlyTheWordStrings) {
  const std::string text = "nop | add.b16 st1 <- st2, st3 | nop | nop;\nnop | nop | add.b16 t1 <- t2, t3 | nop;\n";
  ParsedPipeline pipeline(PisaProgram(text));
  ASSERT_TRUE(pipeline.ok()) << pipeline.error();
  Program* program = pipeline.program();
  const std::string plain = AssembleToBits(program, 0);
  ASSERT_EQ(plain.size(), 256u);
  std::vector<std::string> texts;
  // These texts are what add_comments puts behind the words, one text for each VLIW instruction.
  for (const Instruction* vliw : program->instructions()) texts.push_back(vliw->ToString());

  struct Case {
    const char* what;
    bool comments;
    bool newlines;
  };
  for (const Case& c : {Case{"comments", true, false}, Case{"newlines", false, true}, Case{"both", true, true}}) {
    AssemblerOptions options;
    options.add_comments = c.comments;
    options.add_newlines = c.newlines;
    std::string expected;
    // The parts have a fixed order: the word, then the comment, then the line end. With both
    // options the line end therefore closes the comment.
    for (size_t i = 0; i < 2; ++i) {
      expected += Word(plain, i);
      if (c.comments) expected += " // " + texts[i];
      if (c.newlines) expected += "\n";
    }
    Assembler assembler(0);
    options.isa_version = 0;
    assembler.SetOptions(options);
    assembler.Initialize();
    // The expected string goes through the same packing as the assembler's output, in which every
    // character other than '1' counts as a zero bit. With line ends alone, 2 * 129 = 258
    // characters give 33 bytes, so words no longer start at multiples of 16.
    EXPECT_EQ(assembler.Assemble(program).bytes, BitStringToBytes(expected)) << c.what;
  }

  AssemblerOptions reverse;
  reverse.reverse_bytes = true;
  const std::string reversed = AssembleToBits(program, 0, reverse);
  // The bytes are reversed inside each word, while the words keep their order in the program.
  EXPECT_EQ(reversed, ReverseBytes(Word(plain, 0)) + ReverseBytes(Word(plain, 1)));
}

TEST_F(AssemblerTest, CodeOverlaysAreLeftOutWithAWarning) {
  // The directive stands before the third of five words. The first two are assembled, and the
  // three from the directive on are left out.
  ParsedPipeline pipeline(PisaProgram("nop | nop | nop | nop;\nnop | nop | nop | nop;\n"
                                      ".positional_directive __start_code_overlay=10\n"
                                      "nop | add.b16 st1 <- st2, st3 | nop | nop;\nnop | nop | nop | nop;\n"
                                      "nop | nop | nop | nop;\n"));
  ASSERT_TRUE(pipeline.ok()) << pipeline.error();
  pipeline.program()->set_name("overlaid");
  // Drops what reading the text may have logged, so that the single warning below is the
  // assembler's.
  Warnings();
  EXPECT_EQ(AssembleToBits(pipeline.program(), 0).size(), 2u * 128u);
  const std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Program overlaid: 3 instructions in code overlays are not assembled"), std::string::npos)
      << warnings[0];
}

// The back end writes a branch as (null, predicate, target) without outputs; it encodes as the
// machine form with the null destination, and both its predicate and its target reach the word.
TEST_F(AssemblerTest, BranchesOfTheBackEndFormAssembleAsTheMachineForm) {
  for (int isa = kIsaVersionOskel; isa <= kIsaVersionBellcourt; ++isa) {
    SCOPED_TRACE(isa);
    const std::string back_end = AssembleWordText("nop | branch.b16 <- null, sp4, 7 | nop | nop", isa);
    // The size is checked first because AssembleWordText returns an empty string for text that
    // does not read, and two empty strings would pass the comparison below.
    ASSERT_EQ(back_end.size(), 128u);
    EXPECT_EQ(back_end, AssembleWordText("nop | branch.b16 null <- sp4, 7 | nop | nop", isa));
    // Changing the target from 7 to 8, or the predicate from sp4 to sp5 in the next check, has to
    // change the word. This would catch an encoder that drops either operand.
    EXPECT_NE(back_end, AssembleWordText("nop | branch.b16 <- null, sp4, 8 | nop | nop", isa));
    EXPECT_NE(back_end, AssembleWordText("nop | branch.b16 <- null, sp5, 7 | nop | nop", isa));
  }
}

TEST_F(AssemblerDeathTest, WordsItCannotEncodeStop) {
  // The word has three slots where four are expected: one per lane and the leading one for the
  // broadcast. The instruction number is matched by a pattern, so the test does not depend on its
  // value.
  EXPECT_DEATH(AssembleWordText("nop | nop | nop", 0), Literal("Check failed: format_.num_slots_ + 1 == "
                                                               "static_cast<int>(slots.size()) Unexpected number of "
                                                               "slots in VLIW ") +
                                                           "[0-9]+\n" + Literal("nop"));
  // A !visa program holds plain instructions and not VLIW words, so the assembler stops at the
  // first instruction.
  EXPECT_DEATH(
      {
        ParsedPipeline visa("[k]\n!visa\nadd.b16 t1 <- t2, t3;\n");
        AssembleToBits(visa.program(), 0);
      },
      Literal("Check failed: vliw != nullptr "));
  // A scalar register broadcast leaves the scalar immediate to the scalar instruction.
  EXPECT_DEATH(AssembleWordText("set.b16 bcast0 <- st1 | add.b16 st2 <- st3, 3 | add.b16 t1 <- t2, 4 | nop", 0),
               Literal("Check failed: a == b Immediates don't match in VLIW ") + "[0-9]+\n");
  // With slot 0 a nop, the generated broadcast of the math immediate already clashes in the scalar lane.
  EXPECT_DEATH(AssembleWordText("nop | add.b16 st2 <- st3, 3 | add.b16 t1 <- t2, 4 | nop", 0),
               Literal("Immediate bits not equivalent") + ".*" + Literal("Problem assembling Scalar lane in VLIW"));
  // 1030 is 1024 + 6, so its low 10 bits are 6 and differ from the store's 5. With 1029 the same
  // word assembles.
  EXPECT_DEATH(AssembleWordText("set.b16 bcast0 <- 1030 | nop | add.b16 t1 <- t2, 1030 | stp.b16 t3 <- 5", 0),
               Literal("Memory immediates don't match in VLIW ") + "[0-9]+\n");
  // The math and the memory lane share the one MemImm field, which cannot hold both 5 and 6.
  EXPECT_DEATH(AssembleWordText("nop | nop | add.b16 t1 <- t2, memimm(5) | ldp.b16 t3 <- 6", 0),
               Literal("Memory immediates don't match in VLIW") + "[0-9]+\n");
  // 4 is the first number after the known versions, 0 to 3.
  EXPECT_DEATH(AssembleWordText("nop | nop | nop | nop", 4), Literal("Check failed: false Unknown isa_version 4"));
}

}  // namespace
}  // namespace assembler
