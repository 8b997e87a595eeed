// The pass test support: the default description, the pass runner and the equivalence check, which
// must accept a rewrite that changes nothing and catch rewrites that change results.
#include "ipu/compiler/translation/testing/pass_test_util.h"

#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {
namespace testing {
namespace {

// Pins the default numbers that other tests may build on, so a changed default shows up here
// first. The last two checks are relations between fields rather than fixed values.
TEST(DefaultStencilProcessorDescriptionTest, HasTheDefaultValues) {
  const StencilProcessorDescription d = DefaultStencilProcessorDescription();
  EXPECT_EQ(d.simd_width_, 16);
  EXPECT_EQ(d.simd_height_, 16);
  EXPECT_EQ(d.halo_width_, 4);
  EXPECT_EQ(d.halo_height_, 4);
  EXPECT_EQ(d.lane_group_width_, 4);
  EXPECT_EQ(d.lane_group_height_, 2);
  EXPECT_EQ(d.lanes_per_sram_bank_, 8);
  EXPECT_EQ(d.number_of_register_[OPERAND_REGISTER_Interlock], 8);
  EXPECT_EQ(d.number_of_register_[OPERAND_REGISTER_Temp], 6);
  EXPECT_EQ(d.number_of_register_[OPERAND_REGISTER_Shift], 4);
  EXPECT_EQ(d.number_of_register_[OPERAND_REGISTER_ScalarTemp], 14);
  EXPECT_EQ(d.vote_delay_cycles_, 6);
  EXPECT_EQ(d.isa_version_, 0);
  EXPECT_EQ(d.transaction_register_base_, 2048);
  EXPECT_GT(d.scalar_memory_entries_, 0);
  EXPECT_FALSE(d.lbp_spanning_supported_);
  EXPECT_FALSE(d.padding_supported_);
  EXPECT_TRUE(d.check_unimplemented_fields_);
  // The per-lane RAM holds the sheets and the spill slots.
  EXPECT_EQ(d.number_of_register_[OPERAND_REGISTER_Spill] + d.number_of_register_[OPERAND_REGISTER_Sheet],
            d.private_memory_entries_);
  // With the 6 temp and 4 shift registers checked above, at least 10 predicate registers are
  // required. More would pass too.
  EXPECT_GE(d.number_of_register_[OPERAND_REGISTER_Predicate],
            d.number_of_register_[OPERAND_REGISTER_Temp] + d.number_of_register_[OPERAND_REGISTER_Shift]);
}

// Each variant is checked both for the field it changes and for a field it must leave at the
// default.
TEST(DefaultStencilProcessorDescriptionTest, VariantsChangeOnlyWhatTheyName) {
  EXPECT_EQ(IsaVersion1StencilProcessorDescription().isa_version_, 1);
  EXPECT_EQ(IsaVersion1StencilProcessorDescription().simd_width_, 16);
  // Counts through all eight combinations of the three flags, one bit per flag: bits = 5 gives a =
  // true, b = false, c = true. Two flags passed on in swapped order would fail wherever they
  // differ.
  for (int bits = 0; bits < 8; ++bits) {
    const bool a = (bits & 1) != 0;
    const bool b = (bits & 2) != 0;
    const bool c = (bits & 4) != 0;
    const StencilProcessorDescription d = SheetGeneratorFlagsStencilProcessorDescription(a, b, c);
    EXPECT_EQ(d.lbp_spanning_supported_, a);
    EXPECT_EQ(d.padding_supported_, b);
    EXPECT_EQ(d.check_unimplemented_fields_, c);
    EXPECT_EQ(d.isa_version_, 0);
  }
  // Called without an argument, so the declared default of 2 interlocks applies. The temp count
  // must stay at 6.
  const StencilProcessorDescription small = SmallInterlockStencilProcessorDescription();
  EXPECT_EQ(small.number_of_register_[OPERAND_REGISTER_Interlock], 2);
  EXPECT_EQ(small.number_of_register_[OPERAND_REGISTER_Temp], 6);
}

// A pass that changes nothing, and one that doubles every scalar move's constant: the runner builds
// each with the arguments its constructor takes.
class DoNothing : public BaseTranslation {
 public:
  // Taking only the program makes RunPass fall through its constructor checks to the last branch.
  explicit DoNothing(Program* program) : BaseTranslation(program) {}
  void Translate() override {}
};

class CountingPass : public BaseTranslation {
 public:
  // Taking all three arguments selects the first branch of RunPass. The two values are copied into
  // fields because Translate gets no arguments.
  CountingPass(Program* program, const StencilProcessorDescription& d, const TranslatorOptions& options)
      : BaseTranslation(program), width_(d.simd_width_), insert_traversal_code_(options.insert_traversal_code_) {}
  // Leaves what the constructor received as properties of the program, because the pass is a local
  // of RunPass and is gone by the time the test can look.
  void Translate() override {
    program_->SetIntegerProperty("__test_width", width_);
    program_->SetIntegerProperty("__test_traversal", insert_traversal_code_ ? 1 : 0);
  }

 private:
  int32_t width_;
  bool insert_traversal_code_;
};

TEST(RunPassTest, BuildsThePassWithWhatItTakesAndVerifies) {
  ProgramPtr program = ParseTestProgram("mov.b16 t0 <- 3;\nadd.b16 t1 <- t0, 1;\n");
  RunPass<DoNothing>(program.get());
  TranslatorOptions options;
  // Set explicitly so that the expected 1 below proves this object reached the pass.
  options.insert_traversal_code_ = true;
  RunPass<CountingPass>(program.get(), IsaVersion1StencilProcessorDescription(), options);
  EXPECT_EQ(program->properties().GetIntegerProperty("__test_width"), 16);
  EXPECT_EQ(program->properties().GetIntegerProperty("__test_traversal"), 1);
}

// t0, t1, st0 and st1 are read but never written, so their values come from the input rows. The
// results go to t2, t3 and st2, which leaves the inputs intact for every statement.
constexpr char kArithmetic[] = R"(sub.b16.s t2 <- t0, t1;
shl.b16 t3 <- t0, 2;
add.b16 st2 <- st0, st1;
)";

// Edge values of 16-bit arithmetic, one per lane.
std::vector<CoreInputRow> EdgeRows() {
  // The second value varies fastest, giving 6 x 5 = 30 rows: row 1 is (0, 1) and row 5 is (1, 0).
  // On a 16-lane-wide array, row 16 starts the second line of lanes with (32767, 1). The failure
  // text expected for the swapped operands depends on this order.
  std::vector<CoreInputRow> rows;
  for (int64_t a : {0, 1, -1, 32767, -32768, 255}) {
    for (int64_t b : {0, 1, -1, 32767, -32768}) {
      CoreInputRow row;
      row.registers = {{"t0", a}, {"t1", b}};
      rows.push_back(row);
    }
  }
  return rows;
}

// Returns the first match in program order, or null when there is none. The rewrites below use the
// result unchecked, so their program must contain the opcode.
Instruction* FindOpcode(Program* program, int opcode) {
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == opcode) return inst;
  }
  return nullptr;
}

// Both layouts are tried on the same program object, which works because the rewrite leaves it as
// it was.
TEST(ExpectSameResultsTest, AcceptsARewriteThatChangesNothing) {
  ProgramPtr program = ParseTestProgram(kArithmetic);
  EquivalenceOptions per_lane;
  per_lane.layout = RowLayout::kOneRowPerLane;
  per_lane.result_registers = {"t2", "t3"};
  EXPECT_TRUE(ExpectSameResults(
      DefaultStencilProcessorDescription(), program.get(), [](Program* p) { DoNothing(p).Translate(); }, EdgeRows(),
      per_lane));

  // Uses the default layout of one row per run, since a scalar register such as st2 has no value
  // per lane and needs a run for each input. The sums cover 1 + 2 = 3, -1 + 32767 = 32766 and
  // -32768 - 1, which leaves the signed 16-bit range.
  EquivalenceOptions per_run;
  per_run.result_registers = {"st2", "t2"};
  std::vector<CoreInputRow> runs(3);
  runs[0].registers = {{"st0", 1}, {"st1", 2}, {"t0", 5}};
  runs[1].registers = {{"st0", -1}, {"st1", 32767}};
  runs[2].registers = {{"st0", -32768}, {"st1", -1}, {"t1", 9}};
  EXPECT_TRUE(ExpectSameResults(
      DefaultStencilProcessorDescription(), program.get(), [](Program* p) { DoNothing(p).Translate(); }, runs, per_run));
}

// Row 0 is (0, 0), where swapping the operands changes nothing, so the first difference can only
// appear at row 1.
TEST(ExpectSameResultsTest, CatchesSwappedSubOperandsWithLaneAndRow) {
  ProgramPtr program = ParseTestProgram(kArithmetic);
  EquivalenceOptions options;
  options.layout = RowLayout::kOneRowPerLane;
  options.result_registers = {"t2"};
  // Row 1 is (0, 1): lane (1, 0); 0 - 1 = -1, swapped 1 - 0 = 1.
  EXPECT_NONFATAL_FAILURE(
      {
        ExpectSameResults(
            DefaultStencilProcessorDescription(), program.get(),
            [](Program* p) {
              Instruction* sub = FindOpcode(p, OPCODE_sub);
              // Both operands are fetched before either slot is set. Reading slot 0 after the
              // first SetInput would give b again, and the sub would compute b - b.
              Operand* a = sub->Input(0);
              Operand* b = sub->Input(1);
              SetInput(sub, 0, b, true);
              SetInput(sub, 1, a, true);
            },
            EdgeRows(), options);
      },
      "register t2 differs at lane (1, 0), input row 1: reference -1, rewritten 1");
}

TEST(ExpectSameResultsTest, CatchesAnOffByOneShift) {
  ProgramPtr program = ParseTestProgram(kArithmetic);
  EquivalenceOptions options;
  options.result_registers = {"t3"};
  std::vector<CoreInputRow> runs(2);
  runs[0].registers = {{"t0", 0}};  // 0 shifted by anything is 0: no difference
  runs[1].registers = {{"t0", 3}};
  EXPECT_NONFATAL_FAILURE(
      {
        ExpectSameResults(
            DefaultStencilProcessorDescription(), program.get(),
            [](Program* p) {
              // Input 1 is the shift amount. Replacing 2 by 3 turns 3 << 2 = 12 into 3 << 3 = 24
              // in the second run.
              Instruction* shl = FindOpcode(p, OPCODE_shl);
              ReplaceInput(shl, 1, CreateConstantOperand(OPERAND_CONSTANT_Constant, 3));
            },
            runs, options);
      },
      "register t3 differs at lane (0, 0), input row 1: reference 12, rewritten 24");
}

TEST(ExpectSameResultsTest, ComparesTheOutputMemory) {
  // The program stores t1 into the output buffer; the rewrite stores t2, which differs in run 1.
  ProgramPtr program = ParseTestProgram(
      "[p]\n!visa\n.buffer __o OUT[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
      "output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n");
  // No result registers are named, so the mismatch has to be found in what the program stored.
  EquivalenceOptions options;
  std::vector<CoreInputRow> rows(2);
  // Equal values hide the rewrite in the first run, so the failure must name input row 1. The
  // program text never mentions t2; it is seeded for the rewritten program.
  rows[0].registers = {{"t1", 5}, {"t2", 5}};
  rows[1].registers = {{"t1", 5}, {"t2", 6}};
  EXPECT_NONFATAL_FAILURE(
      {
        ExpectSameResults(
            DefaultStencilProcessorDescription(), program.get(),
            [](Program* p) {
              // The output is the only statement in the text, hence the front instruction. Its
              // stored value is the last input, behind the address operands, so the index is taken
              // from the input count.
              Instruction* output = p->front();
              Operand* t2 = CreateTempOperand(2);
              ReplaceInput(output, static_cast<int>(output->Inputs().size()) - 1, t2);
            },
            rows, options);
      },
      "input row 1: reference 5, rewritten 6");
}

}  // namespace
}  // namespace testing
}  // namespace translation
