// VLIW packing: slots by memory slot configuration, nop padding, the port and immediate rules of a
// word, block instructions alone in their words, pseudo-instructions taken out, and packed programs
// that compute what the program computed before (on the stencil core).
#include "ipu/compiler/back_end/vliw_scheduler.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/back_end/backend_test_util.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

class VliwSchedulerTest : public ir_testing::FatalTextTest {};

constexpr char kBuffer[] =
    ".buffer __a IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
// The instruction reads buffer 0, the IN[0] that kBuffer declares, so each text using this line
// puts kBuffer in front. Its result t3 is what the shifts in SlotsByMemorySlotConfiguration read.
constexpr char kInput[] = "input.b16 t3 <- 0, x, 1, 0, 1, y, 1, 0, 1, 0;\n";

// The final pISA flag also decides the strictness of packing: without it VliwifyProgram ignores
// both the port and the shared-immediate rule, so only slots, dependences and the block rule keep
// instructions apart.
TranslatorOptions Options(int memory_slot_config, bool final_pisa) {
  TranslatorOptions options;
  options.memory_slot_config_ = memory_slot_config;
  options.generate_final_pisa_ = final_pisa;
  return options;
}

// Rewrites `program` in place, so a test that compares two settings has to parse its text anew for
// each.
void Pack(Program* program, const TranslatorOptions& options) {
  VliwifyProgram(testing::DefaultStencilProcessorDescription(), options, program);
  program->set_type(1);
}

// Seeds those of st20 (7), st21 (-3) and t20 (11) that `program` reads, and the input memory.
std::vector<testing::CoreInputRow> InputRows(const Program* program) {
  std::vector<testing::CoreInputRow> rows(1);
  const std::string text = program->ToString();
  for (const auto& seed : std::vector<std::pair<std::string, int64_t>>{{"st20", 7}, {"st21", -3}, {"t20", 11}}) {
    if (backend_testing::NamesRegister(text, seed.first)) rows[0].registers[seed.first] = seed.second;
  }
  // The pixel value is 10 * x + y, so a step in x changes it by 10 and a step in y by 1: (1, 0)
  // holds 10 and (0, 1) holds 1. A shift along the wrong axis therefore changes the result.
  for (int x = -4; x < 24; ++x) {
    for (int y = -4; y < 24; ++y) rows[0].input_memory.push_back({0, x, y, 10 * x + y});
  }
  return rows;
}

// The word and slot index of the first slot printed with `prefix`; {-1, -1} when there is none.
std::pair<int, int> WordAndSlot(const Program* program, const std::string& prefix) {
  int word = 0;
  for (const Instruction* inst : program->instructions()) {
    const std::vector<Instruction*>& slots = inst->Slots();
    for (size_t i = 0; i < slots.size(); ++i) {
      // The match is anchored at the start of the slot's text, so "add.b16" finds a vector add but
      // not "add.s.b16". A test with several vector adds must include the destination, as in
      // "add.b16 t6".
      if (slots[i]->ToString().compare(0, prefix.size(), prefix) == 0) return {word, static_cast<int>(i)};
    }
    ++word;
  }
  return {-1, -1};
}

bool ShareAWord(const Program* program, const std::string& a, const std::string& b) {
  const int word_a = WordAndSlot(program, a).first;
  // The test for word_a >= 0 matters when neither prefix is found: both lookups then give -1,
  // which would otherwise count as sharing a word.
  return word_a >= 0 && word_a == WordAndSlot(program, b).first;
}

TEST_F(VliwSchedulerTest, SlotsByMemorySlotConfiguration) {
  // An input (memory unit, no shift), an x-shift and a y-shift, a vector and a scalar ALU op.
  const std::string text = std::string(kBuffer) + kInput +
                           "rdnx.b16 s4 <- t3, 1;\n"
                           "rdny.b16 s5 <- t3, 1;\n"
                           "add.b16 t6 <- s4, s5;\n"
                           "add.s.b16 st7 <- st20, 3;\n"
                           "add.b16 t8 <- t6, st7;\n";
  struct Row {
    int config;
    size_t slots;
    int input_slot;
    int x_shift_slot;
    int y_shift_slot;
  };
  // Configuration 0 is the one with three-slot words, so all memory-unit instructions meet in slot
  // 2. The input is no shift and the x-shift no y-shift, so configurations 2 and 3 keep these two
  // together and move only the y-shift apart.
  for (const Row& row : std::vector<Row>{{0, 3, 2, 2, 2}, {1, 4, 2, 3, 3}, {2, 4, 2, 2, 3}, {3, 4, 3, 3, 2}}) {
    SCOPED_TRACE(row.config);
    ProgramPtr program = ParseTestProgram(text);
    testing::EquivalenceOptions eq;
    // t8 depends on the input, both shifts and both other adds, so an error in the order of any of
    // them can reach it.
    eq.result_registers = {"t8", "st7"};
    // The lambda packs `program` itself, which is why the checks below see words. InputRows is an
    // argument, so it reads the register names from the text before packing.
    EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(),
                                           [&](Program* p) { Pack(p, Options(row.config, false)); },
                                           InputRows(program.get()),
                                           eq));
    for (const Instruction* word : program->instructions()) {
      EXPECT_EQ(word->Opcode(), OPCODE_VLIW);
      EXPECT_EQ(word->Slots().size(), row.slots) << word->ToString();
    }
    EXPECT_EQ(WordAndSlot(program.get(), "input").second, row.input_slot) << program->ToString();
    EXPECT_EQ(WordAndSlot(program.get(), "rdnx").second, row.x_shift_slot) << program->ToString();
    EXPECT_EQ(WordAndSlot(program.get(), "rdny").second, row.y_shift_slot) << program->ToString();
    EXPECT_EQ(WordAndSlot(program.get(), "add.b16 t6").second, 1);
    EXPECT_EQ(WordAndSlot(program.get(), "add.s.b16 st7").second, 0);
  }
}

TEST_F(VliwSchedulerTest, VectorOnlyBlocksTakeOneWordPerInstruction) {
  for (const int config : {0, 1}) {
    ProgramPtr program = ParseTestProgram(
        "add.b16 t1 <- t20, 1;\nsub.b16 t2 <- t20, 2;\nmax.b16 t3 <- t1, t2;\nxor.b16 t4 <- t20, t3;\n");
    Pack(program.get(), Options(config, false));
    // t1 and t2 do not depend on each other, yet both need slot 1, so they cannot share a word.
    // Four vector instructions thus give four words, and the unread t4 is kept.
    ASSERT_EQ(program->GetInstructionCount(), 4) << program->ToString();
    for (const Instruction* word : program->instructions()) {
      for (size_t i = 0; i < word->Slots().size(); ++i) {
        // Slot 1 holds the instruction and the rest is padding: slots 0 and 2 in configuration 0,
        // slots 0, 2 and 3 in configuration 1.
        EXPECT_EQ(word->Slots()[i]->Opcode() == OPCODE_nop, i != 1) << word->ToString();
      }
      EXPECT_EQ(word->Slots()[0]->ToString(), "nop.b16");
    }
  }
}

TEST_F(VliwSchedulerTest, PortsAndImmediatesOfAWord) {
  struct Row {
    const char* name;
    std::string text;
    const char* a;
    const char* b;
    int config;
    bool share_final;  // with generate_final_pisa (ports and immediates enforced)
    bool share_free;   // without
  };
  // The two instructions of a row have no data dependence, so only the word rules can part them;
  // rdnx reads t20 rather than t3 for this reason. With immediates 7 and 5, slot 1 is filled first
  // and claims the field for 7, the scalar add with 5 is refused at slot 0, a nop closes the word,
  // and the add goes into another one.
  for (const Row& row : std::vector<Row>{
           // Memory slots 2 and 3 both use the memory port.
           {"overlapping ports", std::string(kBuffer) + kInput + "rdnx.b16 s4 <- t20, 1;\n", "input", "rdnx", 1,
            false, true},
           {"different immediates", "add.b16 t2 <- t20, 7;\nadd.s.b16 st3 <- st20, 5;\n", "add.b16", "add.s.b16",
            0, false, true},
           {"equal immediates", "add.b16 t2 <- t20, 5;\nadd.s.b16 st3 <- st20, 5;\n", "add.b16", "add.s.b16", 0,
            true, true},
           // An input does not use the shared immediate field.
           {"exempt opcode", std::string(kBuffer) + kInput + "add.b16 t2 <- t20, 7;\n", "input", "add.b16", 0, true,
            true}}) {
    SCOPED_TRACE(row.name);
    for (const bool final_pisa : {true, false}) {
      ProgramPtr program = ParseTestProgram(row.text);
      // The list covers the results of all rows together; no single row writes all four registers.
      const testing::EquivalenceOptions eq = backend_testing::ResultRegisters(program.get(), {"t2", "st3", "t3", "s4"});
      EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(),
                                             [&](Program* p) { Pack(p, Options(row.config, final_pisa)); },
                                             InputRows(program.get()), eq));
      EXPECT_EQ(ShareAWord(program.get(), row.a, row.b), final_pisa ? row.share_final : row.share_free)
          << final_pisa << "\n" << program->ToString();
    }
  }
}

TEST_F(VliwSchedulerTest, BlockInstructionsStandAloneAndPseudoInstructionsVanish) {
  const std::string text =
      "mov.b16 t0 <- 0;\n"
      "mov.b16 st1 <- 0;\n"
      "membar.b16 <- 0;\n"
      "loop.b16 handle2, st2, null, null, t1 <- null, st1, 3, 1, t0;\n"
      "  add.b16 t4 <- t1, t20;\n"
      "  add.s.b16 st5 <- st2, 1;\n"
      "  add.b16 t6 <- t4, st5;\n"
      "  undef.b16 <- t4;\n"
      "endloop.b16 null, st1, null, null, t5 <- handle2, st2, 3, 1, t6;\n"
      "add.b16 t7 <- t5, 1;\n"
      "slt.s.b16 sp9 <- st20, st21;\n"
      "if.b16 handle8, null <- null, sp9;\n"
      "  add.b16 t10 <- t20, 1;\n"
      "endif.b16 null, null <- handle8, sp9;\n";
  // One configuration with three slots and one with four, since block instructions must stand
  // alone at both widths.
  for (const int config : {0, 2}) {
    ProgramPtr program = ParseTestProgram(text);
    testing::EquivalenceOptions eq;
    // t10 is written only when the if is taken (it is not: 7 < -3 is false).
    eq.result_registers = {"t5", "t7", "t10"};
    EXPECT_TRUE(testing::ExpectSameResults(testing::DefaultStencilProcessorDescription(), program.get(),
                                           [&](Program* p) { Pack(p, Options(config, false)); },
                                           InputRows(program.get()), eq));
    int block_words = 0;
    for (const Instruction* word : program->instructions()) {
      bool block = false;
      int others = 0;
      for (const Instruction* slot : word->Slots()) {
        EXPECT_NE(slot->Opcode(), OPCODE_membar);
        EXPECT_NE(slot->Opcode(), OPCODE_undef);
        if (slot->IsBlockStart() || slot->IsBlockEnd()) {
          block = true;
        } else if (slot->Opcode() != OPCODE_nop) {
          // Counts real work beside a block instruction; nops are left out because they pad the
          // remaining slots of its word.
          ++others;
        }
      }
      if (!block) continue;
      ++block_words;
      EXPECT_EQ(others, 0) << word->ToString();
    }
    // loop, endloop, if and endif each take a word. Two of them in one word would pass the check
    // on `others` but bring this count down to 3.
    EXPECT_EQ(block_words, 4) << program->ToString();
    // The value the undef ended is still computed.
    EXPECT_GE(WordAndSlot(program.get(), "add.b16 t4").first, 0);
  }
}

// A resource dependence released when its consumer is placed lets the producer join the same word;
// released with the word, it waits for the next.
TEST_F(VliwSchedulerTest, EarlyReleaseOfResourceDependences) {
  // Packing runs backward, so the input is placed first, in slot 2. With early release rsdep5 is
  // resolved at once and the add can still take slot 1 of that word; otherwise it is resolved only
  // when slot 0 closes the word.
  const std::string text = std::string(kBuffer) +
                           "add.b16 t1, rsdep5 <- t20, 1;\n"
                           "input.b16 t3 <- 0, x, 1, 0, 1, y, 1, 0, 1, 0, rsdep5;\n";
  for (const bool early : {true, false}) {
    ProgramPtr program = ParseTestProgram(text);
    TranslatorOptions options = Options(0, false);
    options.vliw_early_release_ = early;
    Pack(program.get(), options);
    EXPECT_EQ(ShareAWord(program.get(), "add.b16", "input"), early) << program->ToString();
    EXPECT_EQ(program->GetInstructionCount(), early ? 1 : 2);
  }
}

TEST_F(VliwSchedulerTest, MisuseIsFatal) {
  // The bad configuration is noticed only when SlotOf places a memory-unit instruction, so the
  // program needs an input; an ALU instruction gets its slot before the configuration is looked
  // at.
  EXPECT_FATAL(
      {
        ProgramPtr program = ParseTestProgram(std::string(kBuffer) + kInput);
        Pack(program.get(), Options(7, false));
      },
      "vliw_scheduler.cc", "Unimplemented code Invalid memory slot configuration");
  // The `false` asks for a forward schedule, where VliwifyProgram passes true. Building the
  // prototype succeeds, as it has no parent yet; the check fails once scheduling starts.
  EXPECT_FATAL(
      {
        ProgramPtr program = ParseTestProgram("add.b16 t1 <- t20, 1;\n");
        VLIWBlockScheduler prototype(true, true, true, 0);
        VLIWScheduler scheduler(testing::DefaultStencilProcessorDescription(), TranslatorOptions(), program.get(),
                                false, &prototype);
        scheduler.Schedule();
      },
      "vliw_scheduler.cc", "Check failed: parent_ == nullptr || parent_->reverse() ");
}

}  // namespace
}  // namespace translation
