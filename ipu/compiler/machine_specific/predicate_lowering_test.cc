// Position, vote, select and predicate lowering: the rewritten instructions, and the same results
// on the stencil core before and after.
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/lower_position.h"
#include "ipu/compiler/machine_specific/lower_predicates.h"
#include "ipu/compiler/machine_specific/lower_select.h"
#include "ipu/compiler/machine_specific/lower_shift.h"
#include "ipu/compiler/machine_specific/lower_vote.h"
#include "ipu/compiler/machine_specific/machine_specific_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_util.h"
#include "gtest/gtest-spi.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"

namespace translation {
namespace {

using testing::CoreInputRow;
using testing::DefaultStencilProcessorDescription;
using testing::EquivalenceOptions;
using testing::ExpectSameResults;
using testing::IsaVersion1StencilProcessorDescription;
using testing::Listing;
using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::RowsFor;

// Runs `rewrite` on `text` on the core before and after, comparing `results`, and returns the
// listing after.
std::string LowerAndCompare(const StencilProcessorDescription& description, const std::string& text,
                            const std::function<void(Program*)>& rewrite, const std::vector<CoreInputRow>& rows,
                            const std::vector<std::string>& results) {
  // The rewrite works on this same program in place, so the listing taken at the end shows the
  // lowered form. A mismatch on the core is recorded through EXPECT_TRUE and does not stop the
  // function, so the caller still gets a listing to compare.
  ProgramPtr program = ParseTestProgram(text);
  EquivalenceOptions options;
  options.result_registers = results;
  EXPECT_TRUE(ExpectSameResults(description, program.get(), rewrite, RowsFor(text, rows), options));
  return Listing(program.get());
}

// x is sx plus status 0 and y is sy plus status 1, while lx and ly are the bare statuses. Sharing
// goes by position operand and not by status: t2 reads lx through an rdstat 0 of its own although
// x has already read that status in the same block.
TEST(LowerPositionTest, OneStatusReadPerBlockAndPosition) {
  const std::string text =
      "add.b16 t1 <- x, ly;\n"
      "add.b16 t2 <- x, lx;\n"
      "add.b16 t5 <- y, id;\n"
      "slt.b16 sp9 <- st2, 2;\n"
      "if.b16 handle4, null <- null, sp9;\n"
      "  add.b16 t3 <- x, st2;\n"
      "endif.b16 null, null <- handle4, sp9;\n";
  // The non-zero origins make x differ from lx and y from ly, so a lowering that dropped sx or sy
  // would change t1, t3 or t5. With st2 at 1 the test st2 < 2 holds and the body writes t3.
  std::vector<CoreInputRow> rows(3);
  rows[0].registers = {{"st2", 1}};
  rows[1].registers = {{"st2", 1}};
  rows[2].registers = {{"st2", 5}};  // the block is skipped
  rows[1].origin_x = 32;
  rows[1].origin_y = 16;
  rows[2].origin_x = 1000;
  rows[2].origin_y = 7;
  const std::string listing = LowerAndCompare(
      DefaultStencilProcessorDescription(), text, [](Program* p) { LowerPosition(p).Translate(); }, rows,
      {"t1", "t2", "t3", "t5"});
  // Both readers of "x" in the outer block share one rdstat 0 and add; "ly" is only an rdstat 1;
  // "id" stays; the body of the if reads "x" again.
  EXPECT_EQ(listing,
            "rdstat.b16 NEWt <- src0;\n"
            "add.b16 NEWt <- sx, NEWt;\n"
            "rdstat.b16 NEWt <- src1;\n"
            "add.b16 t1 <- NEWt, NEWt;\n"
            "rdstat.b16 NEWt <- src0;\n"
            "add.b16 t2 <- NEWt, NEWt;\n"
            "rdstat.b16 NEWt <- src1;\n"
            "add.b16 NEWt <- sy, NEWt;\n"
            "add.b16 t5 <- NEWt, id;\n"
            "slt.b16 sp9 <- st2, 2;\n"
            "if.b16 handle4, null <- null, sp9;\n"
            "rdstat.b16 NEWt <- src0;\n"
            "add.b16 NEWt <- sx, NEWt;\n"
            "add.b16 t3 <- NEWt, st2;\n"
            "endif.b16 null, null <- handle4, sp9;\n");
}

// The reading made in an outer block is not reused in a loop nested inside it: y is read once
// before the loops, once in the outer body and once in the inner body, where the add and the sub
// share it. Only the rewritten form is checked here; nothing runs on the core.
TEST(LowerPositionTest, OneReadPerNestedLoop) {
  ProgramPtr program = ParseTestProgram(
      "add.b16 t1 <- y, 1;\n"
      "loop.b16 handle2, st2, null, null <- null, 0, 4, 1;\n"
      "  add.b16 t3 <- y, st2;\n"
      "  loop.b16 handle5, st5, null, null <- null, 0, 3, 1;\n"
      "    add.b16 t6 <- y, st5;\n"
      "    sub.b16 t7 <- y, st5;\n"
      "  endloop.b16 null, st6, null, null <- handle5, st5, 3, 1;\n"
      "endloop.b16 null, st4, null, null <- handle2, st2, 4, 1;\n");
  LowerPosition(program.get()).Translate();
  EXPECT_EQ(Listing(program.get()),
            "rdstat.b16 NEWt <- src1;\nadd.b16 NEWt <- sy, NEWt;\nadd.b16 t1 <- NEWt, 1;\n"
            "loop.b16 handle2, st2, null, null <- null, 0, 4, 1;\n"
            "rdstat.b16 NEWt <- src1;\nadd.b16 NEWt <- sy, NEWt;\nadd.b16 t3 <- NEWt, st2;\n"
            "loop.b16 handle5, st5, null, null <- null, 0, 3, 1;\n"
            "rdstat.b16 NEWt <- src1;\nadd.b16 NEWt <- sy, NEWt;\nadd.b16 t6 <- NEWt, st5;\n"
            "sub.b16 t7 <- NEWt, st5;\n"
            "endloop.b16 null, st6, null, null <- handle5, st5, 3, 1;\n"
            "endloop.b16 null, st4, null, null <- handle2, st2, 4, 1;\n");
  // Each block reads its own register, made inside it.
  for (Instruction* inst : program->instructions()) {
    // The adds that build the position have sy as input 0, which no instruction in the program
    // produces, so they are passed over. What remains are the readers t1, t3, t6 and t7, whose
    // input 0 must come from an instruction with the same block head.
    if (inst->Opcode() != OPCODE_add && inst->Opcode() != OPCODE_sub) continue;
    if (inst->Input(0)->producer() == nullptr || inst->Input(0)->IsPosition()) continue;
    EXPECT_EQ(inst->Input(0)->producer()->block_head(), inst->block_head()) << inst->ToString();
  }
}

// A listing prints each new vector register as NEWt and cannot tell two of them apart, so this
// test compares operand pointers. The expected order is rdstat, the add of sx, then the two
// readers; both must hold the very operand that the add at index 1 outputs.
TEST(LowerPositionTest, SharesTheOperandAcrossInstructions) {
  ProgramPtr program = ParseTestProgram("add.b16 t1 <- x, 1;\nsub.b16 t2 <- x, 1;\n");
  LowerPosition(program.get()).Translate();
  std::vector<Instruction*> insts(program->instructions().begin(), program->instructions().end());
  ASSERT_EQ(insts.size(), 4u);
  EXPECT_EQ(insts[2]->Input(0), insts[3]->Input(0));
  EXPECT_EQ(insts[2]->Input(0), insts[1]->Output(0));
}

// The description is taken by value, so the caller's own copy keeps its delay.
StencilProcessorDescription WithVoteDelay(StencilProcessorDescription description, int32_t delay) {
  description.vote_delay_cycles_ = delay;
  return description;
}

// The number of snop instructions is the delay less one, and never below zero: delay 3 gives two,
// delay 6 gives five, and delays 0 and 1 both give none, with the srdstat directly after the vote.
TEST(LowerVoteTest, WaitsTheVoteDelay) {
  struct Row {
    int32_t delay;
    int waits;
  };
  for (const Row& row : {Row{0, 0}, Row{1, 0}, Row{3, 2}, Row{6, 5}}) {
    SCOPED_TRACE(row.delay);
    ProgramPtr program = ParseTestProgram("voteand.b16 sp1 <- p0;\n");
    LowerVote(program.get(), WithVoteDelay(IsaVersion1StencilProcessorDescription(), row.delay)).Translate();
    std::string expected = "voteand.b16 dep0 <- p0;\n";
    for (int i = 0; i < row.waits; ++i) {
      expected += "snop depA <- depB;\n";
    }
    expected += "srdstat.b16 NEWst <- src0, depB;\nsne.b16 sp1 <- NEWst, 0;\n";
    // Both sides have their dependency names reduced to "dep", so this comparison proves the
    // sequence of instructions but not which dependency each one reads. The loop below proves
    // that.
    std::string listing = Listing(program.get());
    // Each wait hangs on the one before: number the dependencies as they appear.
    EXPECT_EQ(std::regex_replace(listing, std::regex("dep[0-9]+"), "dep"),
              std::regex_replace(expected, std::regex("dep[0-9AB]+"), "dep"));
    std::vector<Instruction*> insts(program->instructions().begin(), program->instructions().end());
    // From the second instruction to the srdstat, the last input must come from the instruction
    // just before; a broken link would let the status be read too early. The final sne is left out
    // because its last input is the constant 0.
    for (size_t i = 1; i + 1 < insts.size(); ++i) {
      EXPECT_EQ(insts[i]->Inputs().back()->producer(), insts[i - 1]) << insts[i]->ToString();
    }
  }
}

// Some lane is true exactly when not all lanes are false. The ballot is therefore negated before
// the voteand, and the verdict is negated by testing the status with seq against 0 where a plain
// voteand uses sne. Delay 1 keeps snop instructions out of the listing.
TEST(LowerVoteTest, VoteOrIsAVoteAndOfTheNegation) {
  ProgramPtr program = ParseTestProgram("voteor.b16 sp1 <- p0;\n");
  LowerVote(program.get(), WithVoteDelay(IsaVersion1StencilProcessorDescription(), 1)).Translate();
  EXPECT_EQ(std::regex_replace(Listing(program.get()), std::regex("dep[0-9]+"), "dep"),
            "pnot.b16 NEWp <- p0;\n"
            "voteand.b16 dep <- NEWp;\n"
            "srdstat.b16 NEWst <- src0, dep;\n"
            "seq.b16 sp1 <- NEWst, 0;\n");
}

// The ballot becomes 0/1 data because shift and and work on data here. The first and joins two
// lanes, the second four along x, and the y step brings in the other row, so all eight lanes
// count. The sne turns the result back into a predicate for the vote.
TEST(LowerVoteTest, FirstRevisionAndsTheBallotOverTheLaneGroup) {
  ProgramPtr program = ParseTestProgram("voteand.b16 sp1 <- p0;\n");
  LowerVote(program.get(), WithVoteDelay(DefaultStencilProcessorDescription(), 1)).Translate();
  const std::string listing = std::regex_replace(Listing(program.get()), std::regex("dep[0-9]+"), "dep");
  // Lane group 4 x 2: x steps 1 and 2, one y step, and the mask of the group's eight lanes.
  EXPECT_EQ(listing,
            "sel.b16 NEWt <- p0, 1, 0;\n"
            "shift.b16 NEWt <- NEWt, 1, 0;\n"
            "and.b16 NEWt <- NEWt, NEWt;\n"
            "shift.b16 NEWt <- NEWt, 2, 0;\n"
            "and.b16 NEWt <- NEWt, NEWt;\n"
            "shift.b16 NEWt <- NEWt, 0, 1;\n"
            "and.b16 NEWt <- NEWt, NEWt;\n"
            "mmov.b16 NEWspill <- NEWt;\n"
            "vlddm.b16 NEWt <- 0, 255, 0, 1, NEWspill;\n"
            "sne NEWp <- NEWt, 0;\n"
            "voteand.b16 dep <- NEWp;\n"
            "srdstat.b16 NEWst <- src0, dep;\n"
            "sne.b16 sp1 <- NEWst, 0;\n");
}

// Ballots from the lane coordinates: p0 = (lx >= st0) and not (ly == st1).
constexpr char kBallot[] =
    "sle.b16 p2 <- st0, lx;\n"
    "sne.b16 p3 <- ly, st1;\n"
    "pand.b16 p0 <- p2, p3;\n";

TEST(LowerVoteTest, SameVerdictOnTheCore) {
  // All lanes, no lane, one row missing, and every lane group with some but not all lanes: the
  // first revision's group vote alone would answer yes there.
  std::vector<CoreInputRow> rows(4);
  rows[0].registers = {{"st0", 0}, {"st1", 99}};
  rows[1].registers = {{"st0", 16}, {"st1", 99}};
  rows[2].registers = {{"st0", 0}, {"st1", 9}};
  // Lanes 0 to 2 of each row are false here, so the leftmost groups keep only lane 3, yet each
  // group still has a true lane. Over the four rows voteand must give st5 = 1, 2, 2, 2 and voteor
  // 1, 2, 1, 1.
  rows[3].registers = {{"st0", 3}, {"st1", 99}};
  struct Case {
    const char* name;
    StencilProcessorDescription description;
  };
  const Case cases[] = {
      {"first revision, default delay", DefaultStencilProcessorDescription()},
      {"first revision, delay 1", WithVoteDelay(DefaultStencilProcessorDescription(), 1)},
      {"second revision, default delay", IsaVersion1StencilProcessorDescription()},
      {"second revision, delay 0", WithVoteDelay(IsaVersion1StencilProcessorDescription(), 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* vote : {"voteand", "voteor"}) {
      SCOPED_TRACE(vote);
      // The verdict is a scalar predicate; the select turns it into data, 1 for true and 2 for
      // false, so that the comparison can read it from st5.
      const std::string text = std::string(kBallot) + vote + ".b16 sp1 <- p0;\nsel.b16 st5 <- sp1, 1, 2;\n";
      const StencilProcessorDescription description = c.description;
      LowerAndCompare(
          description, text,
          [&description](Program* p) {
            // The order matters: on the first revision LowerVote itself emits shifts between
            // lanes, and LowerShift can rewrite them only once they exist.
            LowerVote(p, description).Translate();
            LowerShift(p, description).Translate();
          },
          rows, {"st5"});
    }
  }
}

TEST(LowerVoteTest, TooShortAWaitReadsAStaleVerdict) {
  // The core delivers the vote after the description's delay: a lowering that waited one step less
  // would read the status before.
  const StencilProcessorDescription description = IsaVersion1StencilProcessorDescription();
  // All lanes vote true, so the correct st5 is 1. The check depends on the status from before the
  // vote giving another answer.
  ProgramPtr program = ParseTestProgram(std::string(kBallot) + "voteand.b16 sp1 <- p0;\nsel.b16 st5 <- sp1, 1, 2;\n");
  std::vector<CoreInputRow> rows(1);
  rows[0].registers = {{"st0", 0}, {"st1", 99}};
  EquivalenceOptions options;
  options.result_registers = {"st5"};
  // This passes only if the comparison reports a non-fatal failure that mentions st5. It needs a
  // description whose delay is at least 2, since a shorter one yields no snop to remove and the
  // results would agree.
  EXPECT_NONFATAL_FAILURE(
      ExpectSameResults(description, program.get(),
                        [&description](Program* p) {
                          LowerVote(p, description).Translate();
                          for (Instruction* inst : p->instructions()) {
                            if (inst->Opcode() == OPCODE_snop) {
                              RemoveInstruction(inst);
                              // Leaving at once removes exactly one wait and avoids stepping on
                              // from an instruction that is no longer in the program.
                              break;
                            }
                          }
                        },
                        RowsFor(kBallot, rows), options),
      "st5");
}

// Only input 1 is moved, and only when it is a constant or a scalar register in a vector select.
// The new register follows the select: NEWt for a vector one, NEWst for a scalar one. Input 2 may
// stay a constant or a scalar register, as the 7 and the last st0 show.
TEST(LowerSelectTest, MovesInputOneIntoARegisterOfTheSelectsKind) {
  struct Case {
    const char* program;
    const char* lowered;
    const char* result;
  };
  const Case cases[] = {
      {"sel.b16 t1 <- p0, st0, t2;\n", "mov.b16 NEWt <- st0;\nsel.b16 t1 <- p0, NEWt, t2;\n", "t1"},
      {"sel.b16 st1 <- sp0, st0, st2;\n", "sel.b16 st1 <- sp0, st0, st2;\n", "st1"},
      {"sel.b16 st1 <- sp0, -3, st2;\n", "mov.b16 NEWst <- -3;\nsel.b16 st1 <- sp0, NEWst, st2;\n", "st1"},
      {"sel.b16 t1 <- p0, 5, 7;\n", "mov.b16 NEWt <- 5;\nsel.b16 t1 <- p0, NEWt, 7;\n", "t1"},
      {"sel.b16 t1 <- p0, t2, st0;\n", "sel.b16 t1 <- p0, t2, st0;\n", "t1"},
  };
  // The guards are true in one row and false in the other, so both arms are compared. The first
  // case gives t1 = 4 from st0, then 9 from t2.
  std::vector<CoreInputRow> rows(2);
  rows[0].registers = {{"p0", 1}, {"sp0", 1}, {"st0", 4}, {"st2", -2}, {"t2", 9}};
  rows[1].registers = {{"p0", 0}, {"sp0", 0}, {"st0", 4}, {"st2", -2}, {"t2", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(LowerAndCompare(DefaultStencilProcessorDescription(), c.program,
                              [](Program* p) { LowerSelect(p).Translate(); }, rows, {c.result}),
              c.lowered);
  }
}

// Two rewrites are covered. A predicate being stored is first turned into data, so the first case
// loads back 1 or 0. A guard read by several selects is copied before each of them, the last
// included, while a guard with a single reader is used directly.
TEST(LowerPredicatesTest, StoredPredicatesAndPrivateGuards) {
  struct Case {
    const char* name;
    const char* program;
    const char* lowered;
    std::vector<std::string> results;
  };
  const Case cases[] = {
      {"a stored predicate becomes 1 or Zero",
       "stp.b16 5 <- p0;\nldp.b16 t2 <- 5;\n",
       "mov.b16 NEWt <- 1;\nsel.b16 NEWt <- p0, NEWt, zero;\nstp.b16 5 <- NEWt;\nldp.b16 t2 <- 5;\n",
       {"t2"}},
      {"a stored scalar predicate stays scalar",
       "mmov.b16 sspill1 <- sp0;\nmmov.b16 st2 <- sspill1;\n",
       "mov.b16 NEWst <- 1;\nsel.b16 NEWst <- sp0, NEWst, zero;\nmmov.b16 sspill1 <- NEWst;\n"
       "mmov.b16 st2 <- sspill1;\n",
       {"st2"}},
      {"one guard per select",
       "sel.b16 t1 <- p1, t2, t3;\nsel.b16 t4 <- p1, t3, t2;\n",
       "copy.b16 NEWp <- p1;\nsel.b16 t1 <- NEWp, t2, t3;\ncopy.b16 NEWp <- p1;\nsel.b16 t4 <- NEWp, t3, t2;\n",
       {"t1", "t4"}},
      {"a guard of its own stays, a constant guarded value moves",
       "sel.b16 t4 <- p1, 7, t3;\n",
       "mov.b16 NEWt <- 7;\nsel.b16 t4 <- p1, NEWt, t3;\n",
       {"t4"}},
      {"a constant guard is left alone",
       "sel.b16 t4 <- pt, 7, t3;\nsel.b16 t5 <- pt, t2, t3;\n",
       "sel.b16 t4 <- pt, 7, t3;\nsel.b16 t5 <- pt, t2, t3;\n",
       {"t4", "t5"}},
  };
  // Both values of each guard are tried. In the case with the constant 7, t4 is 7 in the first row
  // and -4 in the second; with the guard pt it is 7 in both.
  std::vector<CoreInputRow> rows(2);
  rows[0].registers = {{"p0", 1}, {"p1", 1}, {"sp0", 1}, {"t2", 3}, {"t3", -4}};
  rows[1].registers = {{"p0", 0}, {"p1", 0}, {"sp0", 0}, {"t2", 3}, {"t3", -4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LowerAndCompare(DefaultStencilProcessorDescription(), c.program,
                              [](Program* p) { LowerPredicates(p).Translate(); }, rows, c.results),
              c.lowered);
  }
}

// The add's second output is a dependency, which is neither a predicate to convert nor data to
// store, so the pass stops on its check when the mmov tries to spill it.
TEST(LowerPredicatesTest, RefusesAStoredDependency) {
  ProgramPtr program = ParseTestProgram("add.b16 t1, dep3 <- t0, 1;\nmmov sspill1 <- dep3;\n");
  EXPECT_DEATH(LowerPredicates(program.get()).Translate(), "Check failed: input->IsData\\(\\) ");
}

}  // namespace
}  // namespace translation
