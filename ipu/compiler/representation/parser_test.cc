/*
 * Checks the text reader and the printer against each other. Most tests hand a text to
 * ParsedPipeline, which parses it in its constructor and frees the programs in its destructor, and
 * then compare the printed text, the error text or the built instructions with fixed expectations.
 * The last error is process-wide state, so a check of GetPipelineParseError has to follow the
 * parse it means with no other parse in between. One test parses from several threads, and the
 * last covers ParseProgramFromString, whose failures end the process.
 */
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/bundled_instruction.h"
#include "ipu/compiler/representation/fused_instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/isa_reader.h"
#include "ipu/compiler/representation/parser_test_corpus.h"
#include "ipu/compiler/representation/parser_test_util.h"
#include "ipu/compiler/representation/very_large_instruction_word.h"

namespace {

using parser_testing::kPipelineCorpus;
using parser_testing::kPisaCorpus;
using parser_testing::kVisaCorpus;
using parser_testing::ParsedPipeline;

class ParserTest : public ir_testing::FatalTextTest {};

// Two comparisons are made per corpus: the first print must equal the corpus itself, which pins
// the printer's exact layout, and a second read of that print must give the same text again. A
// change to the printed form therefore needs the corpus changed with it.
TEST_F(ParserTest, CorpusPrintsReadsBackAndPrintsAgainIdentically) {
  for (const char* corpus : {kVisaCorpus, kPisaCorpus, kPipelineCorpus}) {
    ParsedPipeline first(corpus);
    // ASSERT leaves the test here, so a failed read is reported with its error text and not as a
    // long text difference.
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.Text(), corpus);
    ParsedPipeline second(first.Text());
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second.Text(), first.Text());
  }
  ParsedPipeline pipeline(kPipelineCorpus);
  // The size is asserted first because program(index) looks the stage up with at(), which throws
  // when the stage is missing.
  ASSERT_EQ(pipeline.size(), 3u);
  EXPECT_EQ(pipeline.program(0)->name(), "first");
  // A header with no statements still becomes a stage of its own, with an instruction count of 0.
  EXPECT_EQ(pipeline.program(1)->GetInstructionCount(), 0);
  EXPECT_EQ(pipeline.program(2)->Type(), PROGRAM_PISA);
  // The post-parse step indexed the outputs of every program.
  EXPECT_EQ(pipeline.pipeline().operand_table().size(), 1u);
}

TEST_F(ParserTest, ReadingNormalizesToThePrintedForm) {
  // Both members are whole texts: the printed one includes the "!visa" line even where the input
  // leaves it out.
  struct Case {
    const char* text;
    const char* printed;
  };
  // Float literals become the bits of their format: 1.0 without a suffix is a half, 0x3c00 or
  // 15360, while 1.0f is 0x3f800000 or 1065353216. In the buffer accesses the x and y indices take
  // four operands each, so [(y+3)/2] gives y, 1, 3, 2, but a third index such as [t5] and the
  // single index in __b[t2] stay one operand.
  const Case cases[] = {
      // A header alone is a vISA program; comments are dropped.
      {"// note\n[p]\n", "[p]\n!visa\n"},
      // Every instruction gets a width; indentation and blanks are free.
      {"[p]\n!visa\n   add    t0<-t1,t2 ;\n", "[p]\n!visa\nadd.b16 t0 <- t1, t2;\n"},
      // Literals: half and single floats, hexadecimal, signs.
      {"[p]\n!visa\nmov t1 <- 1.0, 1.0f, -2.0h, 0x10, +7, - 3;\n",
       "[p]\n!visa\nmov.b16 t1 <- 15360, 1065353216, 49152, 16, 7, -3;\n"},
      // The address shorthand expands to base, multiplier, addend and divisor.
      {"[p]\n!visa\nmov t1 <- [t2], [t2*t3], [t2*t3+t4], [t2+t4], [t2/t5], [(t2+t4)/t5], [(t2*t3+t4)/t5];\n",
       "[p]\n!visa\nmov.b16 t1 <- t2, 1, 0, 1, t2, t3, 0, 1, t2, t3, t4, 1, t2, 1, t4, 1, t2, 1, 0, t5, t2, 1, t4, t5, "
       "t2, t3, t4, t5;\n"},
      {"[p]\n!visa\nload t1 <- __b[x*2+1][(y+3)/2][t5], 0[x][y][0], __b[t2];\n",
       "[p]\n!visa\nload.b16 t1 <- __b, x, 2, 1, 1, y, 1, 3, 2, t5, 0, x, 1, 0, 1, y, 1, 0, 1, 0, __b, t2;\n"},
      // The fused form prints as a pair joined by "&", the first member with the second's modifiers.
      {"[p]\n!visa\nmad.add.sat t6 <- t1, t2, t3, t4;\n", "[p]\n!visa\nmad.sat.b16&add.sat.b16 t6 <- t1, t2, t3, t4;\n"},
      // Width 1 of UINT is UINT 8; a LUT of one partition prints in the general form.
      {"[p]\n!visa\n.external_type __a UINT 1\n", "[p]\n!visa\n.external_type __a UINT 8\n"},
      {"[p]\n!visa\n.buffer __t LUT[0].b16 [0..3] /1,1 0 4 16\n",
       "[p]\n!visa\n.buffer __t LUT[0].b16 1/1:1/1 [0..0][0..0][0..3][0..4294967295][0..4294967295] 0 4 16\n"},
      // An unknown mapping's missing base address reads as -1 and prints as 4294967295.
      {"[p]\n!visa\n.buffer __b IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
       ".buffer_mapping __b [0:0:0] buffer_type: MAPPING_UNKNOWN base_address: -1\n",
       "[p]\n!visa\n.buffer __b IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
       ".buffer_mapping __b [0:0:0] buffer_type: MAPPING_UNKNOWN base_address: 4294967295\n"},
      // Positional directives and image regions are kept but not printed; strings are trimmed and
      // empty ones dropped.
      {"[p]\n!visa\n.positional_directive __start_code_overlay=10\n.buffer_image_region __b 0 7 0 3\n"
       ".property __l=\" a \",\"  \",\"b\\tc\"\n.symbol_bound __s 2.5 3\n.set __f=0.5f\n",
       "[p]\n!visa\n.set __f=1056964608\n.property __l=\"a\",\"b\\\\tc\"\n.symbol_bound __s 2.5e+00 3\n"},
  };
  for (const Case& c : cases) {
    ParsedPipeline pipeline(c.text);
    ASSERT_TRUE(pipeline.ok()) << c.text << "\n" << pipeline.error();
    // The input is streamed into the message because all rows fail at the same source line.
    EXPECT_EQ(pipeline.Text(), c.printed) << c.text;
    // The expected text is itself read back, so a row passes only if its printed form is stable
    // and not just a one-way rewrite.
    ParsedPipeline again(pipeline.Text());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.Text(), c.printed);
  }
}

// Literals are read through a .set directive, whose value can be looked up by name. The later
// loops then go through the opcode and modifier enums, so a newly added name is covered without a
// new row.
TEST_F(ParserTest, LiteralConversions) {
  struct Case {
    const char* literal;
    // Float bits are held zero-extended in 64 bits: -1.0f is the positive number 0xbf800000,
    // whereas the integer literal "- 12" is a true negative.
    int64_t value;
  };
  // Example for a half: 1.5e2 is 150, or 1.171875 times 2^7. The exponent field is 7 + 15 = 22,
  // giving 0x5800, and the mantissa is 0.171875 * 1024 = 176 or 0xb0, together 0x58b0. Integers
  // outside the 64-bit range are clamped and not wrapped: 18446744073709551616 is 2^64 and reads
  // as INT64_MAX.
  const Case cases[] = {
      {"1.0", 0x3c00},
      {"1.0h", 0x3c00},
      {"1.0f", 0x3f800000},
      {"-1.0f", 0xbf800000},
      {"-2.0", 0xc000},
      {"0.5", 0x3800},
      {"1.5e2", 0x58b0},
      {"1.0009765625", 0x3c01},
      {"1.00048828125", 0x3c00},  // the low mantissa bits are cut, not rounded
      {"65504.0", 0x7bff},
      {"65536.0", 0x7c00},        // too large for a half: infinite
      {"-1.0e9999", 0xfc00},      // infinite single
      {"1.0e-10", 0},             // too small: signed zero
      {"-1.0e-10", 0x8000},
      {"1.0e9999f", 0x7f800000},
      {"0", 0},
      {"0x1F", 31},
      {"0xffffffffffffffff", INT64_MAX},
      {"18446744073709551616", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999", INT64_MIN},
      {"- 12", -12},
      {"+12", 12},
  };
  for (const Case& c : cases) {
    ParsedPipeline pipeline(std::string("[p]\n!visa\n.set __v=") + c.literal + "\n");
    ASSERT_TRUE(pipeline.ok()) << c.literal << ": " << pipeline.error();
    // LookupSymbol returns the stored number, so this compares the converted bits without going
    // through the printer.
    EXPECT_EQ(pipeline.program()->LookupSymbol("__v"), c.value) << c.literal;
  }
  EXPECT_EQ(isa_reader::OpcodeOfMnemonic("makehalo"), OPCODE_makehalo);
  EXPECT_EQ(isa_reader::ModifierOfName("flip_y"), INSTRUCTION_MODIFIER_flip_y);
  // Every mnemonic and modifier name reads as its own token.
  for (int opcode = OPCODE_nop; opcode < OPCODE_LAST; ++opcode) {
    // The statement has no operands, which the reader accepts for each opcode in the range. The
    // .shared suffix shows that the mnemonic ends at the dot and is not merged with the modifier.
    ParsedPipeline pipeline(std::string("[p]\n!visa\n") + OpcodeName(opcode) + ".shared;\n");
    ASSERT_TRUE(pipeline.ok()) << OpcodeName(opcode) << ": " << pipeline.error();
    EXPECT_EQ(pipeline.program()->front()->Opcode(), opcode);
    EXPECT_TRUE(pipeline.program()->front()->HasModifier(INSTRUCTION_MODIFIER_shared));
  }
  for (int modifier = 0; modifier < INSTRUCTION_MODIFIER_LAST; ++modifier) {
    // Widths are left out of this loop; b16 and b32 are checked on built instructions in
    // StatementsBuildTheirInstructions. The test takes b8 to b64 as one unbroken range of the
    // enum, so a modifier placed between them would be skipped as well.
    if (modifier >= INSTRUCTION_MODIFIER_b8 && modifier <= INSTRUCTION_MODIFIER_b64) continue;
    ParsedPipeline pipeline(std::string("[p]\n!visa\nnop.") + InstructionModifierName(modifier) + ";\n");
    ASSERT_TRUE(pipeline.ok()) << InstructionModifierName(modifier) << ": " << pipeline.error();
    EXPECT_TRUE(pipeline.program()->front()->HasModifier(modifier));
  }
}

TEST_F(ParserTest, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A valid directive that ends its own line, so rows can put it in front of the line under test
  // and move that line from 3 to 4.
  const std::string buffer = ".buffer __b IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  const std::string header = "[p]\n!visa\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Line 1: syntax error"},
      // A directive or header must start its line.
      {header + " .set __a=1\n", "Line 3: syntax error"},
      {header + "nop;\n [q]\n", "Line 4: syntax error"},
      {"[p]\r\n!visa\r\n", "Line 1: Unknown characterLine 2: Unknown character"},
      {header + "mov t1 <- 1e5;\n", "Line 3: Unknown characterLine 3: syntax error"},
      {header + "mov t1 <- 1.0E5;\n", "Line 3: Unknown characterLine 3: syntax error"},
      {header + "add t1 <- t2\n", "Line 4: syntax error"},
      {header + ".external_type __a INT 12\n", "Line 3: Unknown bit width: 12"},
      {header + ".external_type __a FLOAT 8\n", "Line 3: Unknown bit width: 8"},
      {header + ".partition __a /3,1\n", "Line 3: number of partitions must be 1, 2, 4, or 8"},
      {header + ".partition __a /2,16\n", "Line 3: granularity must be 1, 2, 4, or 8"},
      {header + ".partition __a /2,2\n.partition __a /2,2\n", "Line 4: Second partition for __a"},
      {header + ".external_type __a INT 8\n.external_type __a INT 8\n", "Line 4: Second external type for __a"},
      {header + "nop;\n__l:\n.external_type __l INT 8\n", "Line 5: A label cannot have an external type: __l"},
      {header + ".symbol_bound __a 0 1\n.symbol_bound __a 0 1\n", "Line 4: symbol_bounds_.count(symbol_name) == 0"},
      {header + ".symbol_bound __a 2 1\n", "Line 3: Symbol bound of __a has its low end above its high end"},
      {header + ".buffer_image_region __b 5 1 0 2\n",
       "Line 3: Check failed: image_region.IsValid() Found invalid manual image region override specified for __b 5, "
       "1, 0, 2"},
      {header + ".positional_directive __other=1\n", "Line 3: unsupported positional_property: __other"},
      {header + buffer + ".buffer_mapping __b [0:0:0] buffer_type: MAPPING_UNKNOWN base_address: 5\n",
       "Line 4: A MAPPING_UNKNOWN mapping has no base address: __b"},
      {header + buffer + ".buffer_mapping __b [0:0:0] buffer_type: MAPPING_CONSTANT cb_num_entries: 1 base_address: 0\n"
                         ".buffer_mapping __b [0:0:0] buffer_type: MAPPING_CONSTANT cb_num_entries: 1 base_address: 0\n",
       "Line 5: !IsLineBufferMapped(line_buffer_mapping.line_buffer_name)"},
      {header + ".buffer_mapping __b [0:0:0:32:0] buffer_type: MAPPING_CONSTANT cb_num_entries: 1 base_address: 0\n",
       "Line 3: Invalid slice_id_width of the mapping of __b"},
      {header + ".buffer_mapping __b [0:0:4294967296] buffer_type: MAPPING_CONSTANT cb_num_entries: 1 base_address: 0\n",
       "Line 3: Value out of range: 4294967296"},
      {header + ".buffer __t CONST[0].b16 [0..3] /2,1 0 4 16\n", "Line 3: Check failed: type_ == IO_LUT "},
      {header + ".buffer __t LUT[0].b16 [0..3] /5,1 0 4 16\n", "Line 3: number of partitions must be 1, 2, 4, or 8"},
      {header + ".buffer __b IN[0].b16.b32 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n",
       "Line 3: Multiple size modifiers specified for .b16.b32"},
      {header + ".buffer __b IN[0].b16 1/1:1/1 [1..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n",
       "Line 3: min_offset_x <= max_offset_x"},
      {header + ".buffer __b IN[0].b16 1/1:1/1 [0..0][1..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n",
       "Line 3: min_offset_y <= max_offset_y"},
      {header + ".buffer __b IN[0].b16 1/1:1/1 [0..0][0..0][2..0][0..4294967295][0..4294967295] -1 -1 16\n",
       "Line 3: max_z - min_z + 1 >= 0"},
      {header + ".buffer __b IN[0].b16 1/0:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n",
       "Line 3: Invalid scale or divisor of buffer __b"},
      {header + ".buffer __b IN[0].b16 4294967296/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n",
       "Line 3: Invalid scale or divisor of buffer __b"},
      {header + ".buffer __b IN[0].b16 1/1:1/1 [0..9999999999][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n",
       "Line 3: Range out of bounds in buffer __b"},
      {header + ".buffer __b IN[0].b16 1/1:1/1 [0..0][0..0][0..0][5..2][0..4294967295] -1 -1 16\n",
       "Line 3: Invalid write offset range in buffer __b"},
      {header + buffer + buffer, "Line 4: Conflicting symbol value for __b"},
      {header + ".set __b=1\n" + buffer, "Line 4: Conflicting symbol kind for __b"},
      // The plain ".set" form is complete only when the next token shows it.
      {header + ".set __a=1\n.set __a=2\n", "Line 5: Conflicting symbol value for __a"},
      {header + ".set __a=1\n.set __a=1 null[-1]\n", "Line 4: Conflicting symbol property(store_in_buffer) for __a"},
      {header + ".set __a=1\n__a:\n", "Line 4: Conflicting symbol kind for __a"},
      {header + "__a:\nnop;\n__a:\n", "Line 5: Conflicting symbol value for __a"},
      {header + ".set __a=1 __nobuf[0]\n", "Line 3: Unknown buffer __nobuf for symbol __a"},
      {header + ".set __a=1 null[3]\n", "Line 3: SymbolInfo::kInvalidBufferIndex == buffer_index"},
      {header + ".property __phase_parameter_buffer_allocation=1\n.set __a=1 null[-1]\n",
       "Line 4: Cannot add a symbol in buffer after parameter buffer allocation"},
      {header + "nop <- dep1, dep1;\n", "Line 3: Operand dep1 is an input twice"},
      {header + "mov __s <- t1;\n", "Line 3: Symbol __s cannot be an output"},
      {header + "store __b, x <- dep1, t1;\n", "Line 3: Data input t1 after a non-data input"},
      {header + "add&mul <- t1, t2, bypass0;\n", "Line 3: No output to bypass"},
      {header + "add&mul t1 <- t2, t3, pbypass0;\n", "Line 3: No output to bypass"},
      {header + "mad.add t1, t2 <- t3, t4, bypass0;\n", "Line 3: No output to bypass"},
      {header + "add.b8.b16 t1 <- t2;\n", "Line 3: Multiple size modifiers specified for .b8.b16"},
      {header + "mul.f1.f2 t1 <- t2;\n", "Line 3: Multiple precision modifiers specified for .f1.f2"},
      {header + "add.b32&mul t1, t2 <- t3, t4, t5, t6;\n", ""},
      {header + "mad.b32.add t1 <- t3;\n", "Line 3: syntax error"},
  };
  for (const auto& c : cases) {
    ParsedPipeline pipeline(c.first);
    // An empty expected error means that the text must parse, as in the row where only the first
    // member of add.b32&mul has a width.
    EXPECT_EQ(pipeline.ok(), c.second.empty()) << c.first;
    EXPECT_EQ(pipeline.error(), c.second) << c.first;
    // The process-wide error text must match the one returned for this parse. This holds because
    // no other parse runs between the constructor and this line.
    EXPECT_EQ(GetPipelineParseError(), c.second) << c.first;
    // Nothing of a program that failed is left in the pipeline.
    if (!c.second.empty()) {
      // Zero is the right size for each failing row because none of them completes a program
      // before its error.
      EXPECT_EQ(pipeline.size(), 0u) << c.first;
    }
  }
}

TEST_F(ParserTest, EachErrorMessageIsCutTo1024Characters) {
  const std::string name = "__" + std::string(2000, 'n');
  ParsedPipeline pipeline("[p]\n!visa\n.positional_directive " + name + "=1\n");
  EXPECT_FALSE(pipeline.ok());
  EXPECT_EQ(pipeline.error(), ("Line 3: unsupported positional_property: " + name).substr(0, 1023));
}

// A program counts as completed only once the reader has got past its end without an error.
// Programs before that point stay in the pipeline, while the one being read and those after it do
// not.
TEST_F(ParserTest, AFailedParseKeepsOnlyTheProgramsCompletedBeforeTheError) {
  // The second program fails in its actions; the first was complete.
  ParsedPipeline semantic("[a]\n!visa\nnop;\n[b]\n!visa\nnop;\n.partition __x /3,1\nnop;\n[c]\n!visa\nnop;\n");
  EXPECT_FALSE(semantic.ok());
  EXPECT_EQ(semantic.error(), "Line 7: number of partitions must be 1, 2, 4, or 8");
  // This must stop the test on a mismatch, since program() below reads stage 0.
  ASSERT_EQ(semantic.size(), 1u);
  EXPECT_EQ(semantic.program()->name(), "a");
  // An unknown character does not end the parse, but what is completed after it is not kept.
  ParsedPipeline scanned("[a]\n!visa\nnop;\n[b]\n!visa\nnop $;\n[c]\n!visa\nnop; nop\n");
  EXPECT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error(), "Line 6: Unknown characterLine 10: syntax error");
  // [b] and its closing neighbour [c] are both absent, although [b] has no error besides the
  // unknown character.
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned.program()->name(), "a");
  // A failure in the middle of a statement: its instructions and operands go too.
  ParsedPipeline statement("[a]\n!pisa\nadd t1 <- null, \"s\", patch1 | add&mul null, t5 <- t1, t2, zero, bypass0 | nop <- dep1, dep1;\n");
  // The bad nop is the third slot of the word, so the first two slots, one of them a bundled pair,
  // have already been read when the error is raised.
  EXPECT_EQ(statement.error(), "Line 3: Operand dep1 is an input twice");
  EXPECT_EQ(statement.size(), 0u);
  // The next parse starts clean.
  ParsedPipeline next("[d]\n!visa\nnop;\n");
  EXPECT_TRUE(next.ok());
  EXPECT_EQ(next.error(), "");
  // A successful parse clears the process-wide error text left by the failed one above.
  EXPECT_EQ(GetPipelineParseError(), "");
}

// One text with three programs is read once, and the blocks below look at its instructions in
// order. The positions in code follow the statements of [p], so adding a statement there shifts
// the indices that come after it.
TEST_F(ParserTest, StatementsBuildTheirInstructions) {
  ParsedPipeline pipeline(
      "[p]\n!visa\n"
      "add t0 <- t1, t2;\n"
      "add t3 <- t3, t1;\n"
      "x:\n"
      "mov t4 <- [(t1*t2+t3)/t0];\n"
      "mad.add.sat t5 <- t1, t2, t3;\n"
      "add&mul t6, t7 <- t1, t2, t3, t4;\n"
      "add&mul null, t8 <- t1, t2, bypass0, t4;\n"
      "[q]\n!pisa\n"
      "add t1 <- t2, t3 | mov.b32 st1 <- 5;\n"
      "[r]\n!visa\n"
      ".partition __lut /4,2\n");
  ASSERT_TRUE(pipeline.ok()) << pipeline.error();
  // The vector only gives access by position. The instructions still belong to the program and go
  // away with pipeline, so the pointers must not outlive it.
  const std::vector<Instruction*> code(pipeline.program(0)->instructions().begin(),
                                       pipeline.program(0)->instructions().end());
  // Six statements give six instructions: the label adds none, and a fused or bundled pair counts
  // as one.
  ASSERT_EQ(code.size(), 6u);
  // A plain statement with the default width.
  EXPECT_EQ(code[0]->Opcode(), OPCODE_add);
  EXPECT_TRUE(code[0]->HasModifier(INSTRUCTION_MODIFIER_b16));
  EXPECT_EQ(code[0]->Output(0)->ToString(), "t0");
  EXPECT_EQ(code[0]->Output(0)->producer(), code[0]);
  EXPECT_EQ(code[0]->group_id(), 3);
  // An output that is also an input is accepted.
  EXPECT_EQ(code[1]->Input(0), code[1]->Output(0));
  // The pointer comparison above shows that t3 is one shared operand in both roles, so the add
  // must also be registered among its consumers.
  EXPECT_EQ(code[1]->Input(0)->consumers().count(code[1]), 1u);
  // A position letter followed by ":" is a label.
  EXPECT_EQ(pipeline.program(0)->symbol_table().GetSymbolInfo("x").kind, SYMBOL_LABEL);
  // A label holds the index of the instruction that follows it: two adds come before x, so its
  // value is 2.
  EXPECT_EQ(pipeline.program(0)->symbol_table().GetSymbolInfo("x").value, 2);
  // The bracket form gives base, multiplier, addend and divisor.
  ASSERT_EQ(code[2]->Inputs().size(), 4u);
  // From [(t1*t2+t3)/t0] the operands come out as t1, t2, t3, t0, in the same order as in the
  // printed form.
  EXPECT_EQ(code[2]->Input(0)->ToString(), "t1");
  EXPECT_EQ(code[2]->Input(1)->ToString(), "t2");
  EXPECT_EQ(code[2]->Input(2)->ToString(), "t3");
  EXPECT_EQ(code[2]->Input(3)->ToString(), "t0");
  // The fused form: a fused pair whose second member has the modifier.
  auto* fused = dynamic_cast<FusedInstruction*>(code[3]);
  // dynamic_cast gives null for another type, so the test has to stop here before fused is used.
  ASSERT_NE(fused, nullptr);
  EXPECT_EQ(fused->Opcode(), OPCODE_FUSED);
  EXPECT_EQ(fused->inst_a()->Opcode(), OPCODE_mad);
  EXPECT_EQ(fused->inst_b()->Opcode(), OPCODE_add);
  // The suffix in mad.add.sat is stored on the add, the member it is written after.
  EXPECT_TRUE(fused->inst_b()->HasModifier(INSTRUCTION_MODIFIER_sat));
  EXPECT_EQ(fused->Slots().size(), 2u);
  // "&" makes a bundled pair; a bypass input past the first member makes it fused.
  auto* bundle = dynamic_cast<BundledInstruction*>(code[4]);
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->Opcode(), OPCODE_BUNDLED);
  // The flat input list is divided between the members: t1 and t2 go to the add, t3 and t4 to the
  // mul.
  EXPECT_EQ(bundle->inst_a()->Inputs().size(), 2u);
  EXPECT_EQ(bundle->inst_b()->Inputs().size(), 2u);
  // Here bypass0 is the third input, so it is the first one of the mul and takes the result of the
  // add, which turns the pair into a fused one.
  EXPECT_EQ(code[5]->Opcode(), OPCODE_FUSED);
  // The output was written as null; the operand made for it in an output position names itself
  // "tee".
  EXPECT_EQ(static_cast<BundledInstruction*>(code[5])->inst_a()->Output(0)->ToString(), "tee");
  // A pISA statement of two instructions is one word of two slots.
  const Program* pisa = pipeline.program(1);
  // The two parts joined by "|" count as one instruction of the program, because the word is the
  // unit and not the slot.
  ASSERT_EQ(pisa->GetInstructionCount(), 1);
  auto* word = dynamic_cast<VeryLargeInstructionWord*>(pisa->front());
  ASSERT_NE(word, nullptr);
  ASSERT_EQ(word->Slots().size(), 2u);
  // Slots keep the order of the text, so the mov written second is slot 1, with its own width of
  // 32 bits.
  EXPECT_EQ(word->Slots()[1]->Opcode(), OPCODE_mov);
  EXPECT_TRUE(word->Slots()[1]->HasModifier(INSTRUCTION_MODIFIER_b32));
  // The add in slot 0 writes t1, yet the operand names the whole word as its producer.
  EXPECT_EQ(word->Output(0)->producer(), word);
  // Partitions are kept as powers of two.
  EXPECT_EQ(pipeline.program(2)->GetSymbolPartition("__lut").partitions(), 4);
  EXPECT_EQ(pipeline.program(2)->GetSymbolPartition("__lut").granularity(), 2);
  // The program has no statements, so its header text is the name, the type and the one directive,
  // and it equals the input.
  EXPECT_EQ(pipeline.program(2)->HeaderToString(), "[r]\n!visa\n.partition __lut /4,2\n");
}

// The codes are written as plain numbers, so renumbering them makes this test fail. UINT 1 and
// UINT 8 share code 4, which is why UINT 1 prints as UINT 8.
TEST_F(ParserTest, ExternalTypeCodes) {
  const std::pair<const char*, int32_t> cases[] = {
      {"INT 8", 1}, {"INT 16", 2}, {"INT 32", 3}, {"UINT 1", 4}, {"UINT 8", 4},
      {"UINT 16", 5}, {"UINT 32", 6}, {"FLOAT 16", 7}, {"FLOAT 32", 8},
  };
  for (const auto& c : cases) {
    ParsedPipeline pipeline(std::string("[p]\n!visa\n.external_type __a ") + c.first + "\n");
    ASSERT_TRUE(pipeline.ok()) << pipeline.error();
    EXPECT_EQ(pipeline.program()->GetSymbolExternalType("__a"), c.second) << c.first;
  }
}

// Eight threads make 20 parses each, half of them failing, so that an error or a half-read program
// leaking from one parse into another would show up as a wrong result.
TEST_F(ParserTest, ParsesFromManyThreadsOneAtATime) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 20; ++i) {
        // Thread number plus round decides the kind: thread 0 starts with a valid text and thread
        // 1 with a failing one, and both alternate from there.
        const bool valid = (t + i) % 2 == 0;
        ParsedPipeline pipeline(valid ? std::string(kPisaCorpus) : "[p]\n!visa\nnop\n");
        // The check uses the error text returned with this parse. GetPipelineParseError could
        // already hold the text of another thread's parse.
        const bool expected = valid ? pipeline.ok() && pipeline.Text() == kPisaCorpus
                                    : !pipeline.ok() && pipeline.error() == "Line 4: syntax error";
        if (!expected) ++failures[t];
      }
    });
  }
  // Joining must come before failures is read, and before the vector is destroyed, because
  // destroying a thread that is still joinable ends the process.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// The first half covers success and ownership. The rest are fatal paths, where the checks look at
// how the process ends and what it writes.
TEST_F(ParserTest, ParseProgramFromString) {
  Program* program = ParseProgramFromString(kVisaCorpus);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->name(), "corpus.visa");
  EXPECT_EQ(program->ToString(), kVisaCorpus);
  // The returned program belongs to the caller, and no ParsedPipeline is there to free it.
  DeleteProgramAndOperands(program);

  // This text parses without error but holds three programs, so the check on the number of stages
  // is the one that fails.
  EXPECT_FATAL(ParseProgramFromString(kPipelineCorpus), "parser_util.cc",
               "Check failed: pipeline.stages().size() == 1 ");
  // The text and the error go to standard error before the abort. The blank line in the pattern
  // comes from the newline that ends the text plus the one written after it, and Escaped is needed
  // because brackets have a meaning in a regular expression.
  EXPECT_EXIT(ParseProgramFromString("[p]\n!visa\nnop\n"), ::testing::KilledBySignal(SIGABRT),
              ::testing::ContainsRegex(ir_testing::Escaped("[p]\n!visa\nnop\n\nLine 4: syntax error\n")));
  EXPECT_FATAL(ParseProgramFromString("[p]\n!visa\nnop\n"), "parser_util.cc", "Check failed: false ");
  // The null pipeline is reported by the reader itself, even though the text is empty and would
  // also be a syntax error.
  EXPECT_FATAL(ParsePipelineFromString("", nullptr), "isa_reader.cc", "Check failed: pipeline ");
}

}  // namespace
