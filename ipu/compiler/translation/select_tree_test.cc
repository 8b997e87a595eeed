// Select trees: building, the refusals, the rewrite into one load with scalar selections, and the
// buffers a dynamically selected access may touch.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/vlog_is_on.h"
#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/scalar_run_test_util.h"
#include "ipu/compiler/translation/select_tree_optimization.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ParsedProgram;

// Buffers 0 and 1 alike; buffer 2 with another footprint; buffer 3 the output.
constexpr char kBuffers[] =
    ".buffer __a IN[0].b16 1/1:1/1 [-1..1][-2..2][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __b IN[1].b16 1/1:1/1 [-1..1][-2..2][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __c IN[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
    ".buffer __o OUT[3].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";

// Operand positions matter to the checks below: index 0 is the buffer, 3 the x offset `dx`, 5 is y
// and 7 the y offset. Two calls that differ in buffer and dx therefore give leaves that differ
// only at indices 0 and 3.
std::string Load(const std::string& result, const std::string& buffer, int dx) {
  return "input.b16 " + result + " <- " + buffer + ", x, 1, " + std::to_string(dx) + ", 1, y, 1, 0, 1, 0;\n";
}

// sel(sp1, load a (x + 0), load b (x + 1)) written to __o.
std::string TwoLeafTree(const std::string& predicate_setup, const std::string& predicate,
                        const std::string& second_leaf) {
  // st1 is set to 2 ahead of the predicate setup so that a comparison there can read it. The text
  // in `second_leaf` is expected to define t2, the value the sel yields when the predicate is
  // false.
  return std::string(kBuffers) + "mov.b16 st1 <- 2;\n" + predicate_setup + Load("t1", "__a", 0) + second_leaf +
         "sel.b16 t3 <- " + predicate + ", t1, t2;\n" + "output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\nterminate;\n";
}

// With st1 at 2 this asks whether 2 < 3, so sp1 is true and a sel on it yields its input 1.
const std::string kScalarPredicate = "slt.b16 sp1 <- st1, 3;\n";

// Runs each test with the pass's level 2 log switched on, because the refusal reasons and the
// rewrite steps are checked through their log text.
class SelectTreeTest : public ir_testing::FatalTextTest {
 protected:
  void SetUp() override { base_logging::SetVerboseModuleLevel("select_tree_optimization", 2); }
  // The level outlives the fixture object, so it is lowered again to keep later tests from logging
  // at level 2.
  void TearDown() override { base_logging::SetVerboseModuleLevel("select_tree_optimization", -1); }

  // The verbose log text written since the last call.
  static std::string TakeLog() {
    std::string text;
    // Taking the entries also consumes them, so a call whose result is ignored discards whatever
    // was logged before it.
    for (const auto& entry : base_testing::TakeAndroidLog()) text += entry.text + "\n";
    return text;
  }
};

// The pixels `program` writes to buffer 3, with the inputs of RunWithInputPixels.
std::vector<int64_t> RunOnCore(Program* program) {
  std::unique_ptr<platform::StencilCore> core = pass_testing::RunWithInputPixels(program, 3);
  std::vector<int64_t> values;
  for (uint32_t x = 0; x < 8; ++x) {
    for (uint32_t y = 0; y < 4; ++y) {
      // Only pixels that were written are collected, with x as the outer loop. The front element
      // is pixel (0, 0) when that one was written, and an empty result means nothing was stored in
      // this 8 by 4 area.
      if (core->output_memory().Has(3 * 1024, x, y)) values.push_back(core->output_memory().Get(3 * 1024, x, y));
    }
  }
  return values;
}

// Runs the same program unchanged and rewritten and compares the pixels, once for each value of
// the predicate, so that a swap of the two leaves cannot go unnoticed. The shape of the new load
// and the log lines are checked as well.
TEST_F(SelectTreeTest, TwoLoadsBecomeOneLoadOfScalarSelections) {
  // The predicate true (pixel (0, 0) of __a), then false (pixel (1, 0) of __b).
  for (const auto& bound_and_pixel : {std::make_pair("3", 0), std::make_pair("1", 1010)}) {
    SCOPED_TRACE(bound_and_pixel.first);
    // st1 is 2, so bound 3 gives 2 < 3, true, and bound 1 gives 2 < 1, false.
    std::string setup = std::string("slt.b16 sp1 <- st1, ") + bound_and_pixel.first + ";\n";
    // The pass changes its program in place, so the reference run needs a parse of its own.
    ParsedProgram before(TwoLeafTree(setup, "sp1", Load("t2", "__b", 1)));
    ParsedProgram p(TwoLeafTree(setup, "sp1", Load("t2", "__b", 1)));
    const std::vector<int64_t> expected = RunOnCore(before.get());
    // front() on an empty vector is undefined, hence the assert. Comparing it with a known pixel
    // then ties the reference itself to the right leaf: with the predicate false, dx = 1 makes
    // output (0, 0) read pixel (1, 0) of __b.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected.front(), bound_and_pixel.second);

    SelectTreeOptimization pass(p.get());
    pass.Translate();
    int loads = 0;
    Instruction* load = nullptr;
    for (Instruction* inst : p->instructions()) {
      if (inst->Opcode() == OPCODE_input) {
        ++loads;
        load = inst;
      }
    }
    // An assert, because `load` is dereferenced below and would stay null if the rewrite had
    // removed both loads without adding one.
    ASSERT_EQ(loads, 1) << p->ToString();
    // The buffer and the x offset are chosen by scalar sels of the leaves' operands.
    for (int index : {0, 3}) {
      Instruction* select = load->Input(index)->producer();
      ASSERT_NE(select, nullptr) << index;
      EXPECT_EQ(select->Opcode(), OPCODE_sel);
      EXPECT_TRUE(load->Input(index)->IsScalar());
      EXPECT_EQ(select->Input(0)->ToString(), "sp1");
    }
    // The leaves must keep their sides: input 1 is taken when sp1 is true, so __a has to stay
    // there and __b at input 2.
    EXPECT_EQ(load->Input(0)->producer()->Input(1)->ToString(), "__a");
    EXPECT_EQ(load->Input(0)->producer()->Input(2)->ToString(), "__b");
    EXPECT_EQ(load->Input(5)->ToString(), "y");  // shared operands kept
    // Input 10 of an output is the stored value, after the buffer and nine coordinate operands.
    // The load feeds it directly, so the old sel no longer stands between them.
    EXPECT_EQ(p.Find("output")->Input(10)->producer(), load);
    // Links and program structure are checked before the run, so a broken rewrite is reported
    // there and not only as wrong pixels.
    toolkit_testing::ExpectLinksConsistent(p.get());
    VerifyProgram(p.get(), false);
    EXPECT_EQ(RunOnCore(p.get()), expected) << p->ToString();
    const std::string log = TakeLog();
    EXPECT_NE(log.find("Creating select tree: ## Select Tree: root sel.b16 t3 <- sp1, t1, t2"), std::string::npos)
        << log;
    EXPECT_NE(log.find("  Creating a new select tree for input at 0"), std::string::npos);
    EXPECT_NE(log.find("  Creating a new select tree for input at 3"), std::string::npos);
    // Both leaves have y offset 0, so index 7 is shared and needs no selection.
    EXPECT_EQ(log.find("input at 7"), std::string::npos);
    // The new load takes over the name t3, the value that left the tree.
    EXPECT_NE(log.find("  New input instruction: input.b16 t3 <- "), std::string::npos);
  }
}

// Each row breaks one condition of the rewrite and expects the matching reason in the log, with
// the program text unchanged.
TEST_F(SelectTreeTest, RefusalsLeaveTheProgramAndSayWhy) {
  struct Case {
    const char* name;
    // For one row this text is replaced in the loop below.
    std::string text;
    std::string reason;
  };
  // In the shared operand row the leaves differ at index 8, 2 against 1, which is neither the
  // buffer nor an offset. In the last row t4 also reads t2, so the load of t2 would still be
  // needed after a merge.
  const Case cases[] = {
      {"vector predicate", TwoLeafTree("slt.b16 p1 <- t9, 3;\n", "p1", Load("t2", "__b", 1)),
       "  Not optimizing: predicate is not scalar."},
      {"leaf not an input", TwoLeafTree(kScalarPredicate, "sp1", "add.b16 t2 <- st1, 1;\n"),
       "  Not optimizing: has non 'input' instruction: add.b16 t2 <- st1, 1"},
      {"leaf without producer", TwoLeafTree(kScalarPredicate, "sp1", "") , "  Not optimizing: live-in has no producer."},
      {"different footprints", TwoLeafTree(kScalarPredicate, "sp1", Load("t2", "__c", 1)),
       "  Not optimizing: buffers have different access pattern: "},
      {"different shared operand",
       TwoLeafTree(kScalarPredicate, "sp1", "input.b16 t2 <- __b, x, 1, 0, 1, y, 1, 1, 2, 0;\n"),
       "  Not optimizing: 'input' instructions have different operands: input.b16 t2 <- __b, "},
      {"different modifiers",
       TwoLeafTree(kScalarPredicate, "sp1", "input.b32 t2 <- __b, x, 1, 0, 1, y, 1, 0, 1, 0;\n"),
       "  Not optimizing: 'input' instructions have different modifiers: "},
      {"leaf read twice", TwoLeafTree(kScalarPredicate, "sp1", Load("t2", "__b", 1) + "add.b16 t4 <- t2, 1;\n"),
       "  Not optimizing: 'input' instruction has multiple consumers: input.b16 t2 <- __b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // This program is built here because it needs another sel: its input 2 is the constant 7,
    // which no instruction produces, so the tree has a live-in without a producer.
    if (std::string(c.name) == "leaf without producer") {
      text = std::string(kBuffers) + kScalarPredicate + "mov.b16 st1 <- 2;\n" + Load("t1", "__a", 0) +
             "sel.b16 t3 <- sp1, t1, 7;\noutput.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\n";
    }
    ParsedProgram p(text);
    const std::string program_before = p->ToString();
    // Drops the entries logged so far, so that the reason found below can only come from this
    // case.
    TakeLog();
    SelectTreeOptimization pass(p.get());
    // The tree is built and queried directly, without Translate(), so the comparison of the
    // program text covers the query alone.
    std::unique_ptr<SelectTree> tree = SelectTree::Create(p.Find("sel.b16 t3"));
    EXPECT_FALSE(pass.CanOptimize(*tree));
    EXPECT_EQ(p->ToString(), program_before);
    const std::string log = TakeLog();
    EXPECT_NE(log.find("Can optimize select tree? ## Select Tree: root sel.b16 t3 <- "), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
  }
}

// Covers which sels join a tree: a chain of three, a sel whose result is read twice, and sels on
// either side of a loop boundary.
TEST_F(SelectTreeTest, ChainsNestingAndTheOption) {
  ParsedProgram p(std::string(kBuffers) + kScalarPredicate + "mov.b16 st1 <- 2;\nslt.b16 sp2 <- st1, 5;\n" +
                  Load("t1", "__a", 0) + Load("t2", "__b", 1) + Load("t4", "__a", 2) + Load("t6", "__b", 3) +
                  "sel.b16 t3 <- sp1, t1, t2;\n"
                  "sel.b16 t5 <- sp2, t3, t4;\n"
                  "sel.b16 t7 <- sp1, t6, t5;\n"
                  "output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- t7;\n"
                  "add.b16 t11 <- st1, 1;\nadd.b16 t12 <- st1, 2;\n"
                  "sel.b16 t9 <- sp2, t11, t12;\n"
                  "add.b16 t10 <- t9, t9;\n"
                  "output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 1 <- t10;\n");
  // The last sel of the chain is the root; t9, read twice, is never one.
  std::unique_ptr<SelectTree> tree = SelectTree::Create(p.Find("sel.b16 t7"));
  // From t7 the walk goes through t5 to t3. t6, t4, t1 and t2 come from loads and end it, which
  // leaves three sels.
  EXPECT_EQ(tree->instructions().size(), 3u);
  EXPECT_EQ(tree->instructions().front(), p.Find("sel.b16 t3"));  // sorted by id
  EXPECT_EQ(tree->GetLiveOut()->ToString(), "t7");
  std::vector<std::string> data_inputs;
  for (const OperandUse& input : tree->GetDataInputs()) data_inputs.push_back(input.first->ToString());
  // t3 and t5 are made inside the tree and so are no live-ins. The rest follow the member order:
  // t1 and t2 from t3, t4 from t5, t6 from t7.
  EXPECT_EQ(data_inputs, (std::vector<std::string>{"t1", "t2", "t4", "t6"}));
  const std::string dump = tree->ToString();
  // Keeps the first two lines of the dump: the inner find locates the first newline, the outer one
  // the second.
  EXPECT_EQ(dump.substr(0, dump.find("\n", dump.find("\n") + 1)),
            "## Select Tree: root sel.b16 t7 <- sp1, t6, t5\n## Instruction Cluster for top-level");
  // Predicates are listed once per member sel and not merged, so sp1 appears for t3 and again for
  // t7.
  EXPECT_NE(dump.find("\nPredicate inputs: sp1 sp2 sp1 \nNon predicate inputs: \n  t1: input.b16 t1 <- __a"),
            std::string::npos)
      << dump;

  // Without the translator option the pass is not run (the pipeline asks for it); run, it takes
  // only t7's tree and rewrites it.
  EXPECT_FALSE(TranslatorOptions().optimize_select_tree_);
  SelectTreeOptimization pass(p.get());
  pass.Translate();
  ASSERT_EQ(pass.trees().size(), 1u);
  EXPECT_EQ(p.Find("output")->Input(10)->producer()->Opcode(), OPCODE_input);
  int loads = 0;
  for (Instruction* inst : p->instructions()) loads += inst->Opcode() == OPCODE_input ? 1 : 0;
  EXPECT_EQ(loads, 1);  // the four leaves
  // t9's tree was refused (t9 is read twice): with its scalar inputs it moved to the scalar unit.
  EXPECT_TRUE(p.Find("output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 1")->Input(10)->IsScalar());

  // A sel inside a loop is not taken into the tree of a sel after it.
  ParsedProgram nested(std::string(kBuffers) + kScalarPredicate + "mov.b16 st1 <- 2;\n" + Load("t1", "__a", 0) +
                       Load("t2", "__b", 1) +
                       "loop.b16 handle2, st2, null, null, t9, t10, sp3 <- null, st1, 10, 1, t1, t2, sp1;\n"
                       "  sel.b16 t3 <- sp3, t9, t10;\n"
                       "endloop.b16 null, st3, null, null, t11, null, null <- handle2, st2, 10, 1, t3, t10, sp3;\n"
                       "sel.b16 t5 <- sp1, t11, t1;\n"
                       "output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- t5;\n");
  std::unique_ptr<SelectTree> outer = SelectTree::Create(nested.Find("sel.b16 t5"));
  // t5 reads t11, which the endloop produces, so the walk stops there and t3 stays out.
  EXPECT_EQ(outer->instructions().size(), 1u);
  std::unique_ptr<SelectTree> inner = SelectTree::Create(nested.Find("sel.b16 t3"));
  EXPECT_EQ(inner->loop(), nested.Find("loop"));
  EXPECT_EQ(inner->ToString().find("## Select Tree: root sel.b16 t3 <- sp3, t9, t10\n## Instruction Cluster for loop: loop.b16 handle2"), 0u);
}

// The buffer operand is followed back through the mov st6 and the sels st5 and st4 to the declared
// names, which gives buffers 0, 1 and 2. The output names __o directly and touches buffer 3 alone.
TEST_F(SelectTreeTest, AccessedBuffersOfASelectedBufferId) {
  ParsedProgram p(std::string(kBuffers) + kScalarPredicate + "mov.b16 st1 <- 2;\nslt.b16 sp2 <- st1, 5;\n" +
                  "sel.b16 st4 <- sp1, __a, __b;\n"
                  "sel.b16 st5 <- sp2, st4, __c;\n"
                  "mov.b16 st6 <- st5;\n" +
                  "input.b16 t1 <- st6, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                  "output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n");
  Instruction* load = p.Find("input");
  EXPECT_TRUE(HasDynamicBufferId(load));
  EXPECT_EQ(GetAccessedBuffers(load), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(GetAccessedBuffers(p.Find("output")), (std::vector<int64_t>{3}));
  // __c is configured unlike __a: the verifier stops.
  EXPECT_FATAL(VerifyProgram(p.get(), false), "translator_util.cc",
               "Check failed: buffer->HasSameConfigurations(*first_buffer) ");
  // Input 2 of st4 is __b, so this swaps __c for __b in st5. The remaining choices, __a and __b,
  // are configured alike and the verifier accepts the program.
  ReplaceInputOperand(p.Find("sel.b16 st5"), p.Find("sel.b16 st5")->Input(2), p.Find("sel.b16 st4")->Input(2));
  VerifyProgram(p.get(), false);
}

// An access whose buffer operand is no buffer's name (a computed value, or one among the leaves of
// its select) is refused with the operand; a select among declared names is not.
TEST_F(SelectTreeTest, AccessesByOperandsThatNameNoBufferAreRefused) {
  struct Case {
    const char* name;
    std::string choice;  // ends with st6, the load's buffer operand
    std::string refused_operand;  // empty: not refused
  };
  const Case cases[] = {
      {"a select among names", "sel.b16 st6 <- sp1, __a, __b;\n", ""},
      {"a computed leaf", "add.b16 st7 <- st1, 1;\nsel.b16 st6 <- sp1, __a, st7;\n", "st7"},
      {"a computed operand", "add.b16 st6 <- st1, 1;\n", "st6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedProgram p(std::string(kBuffers) + "mov.b16 st1 <- 2;\n" + kScalarPredicate + c.choice +
                    "input.b16 t1 <- st6, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                    "output.b16 __o, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n");
    const std::string refusal = UnnamedBufferAccessRefusal(p.get());
    if (c.refused_operand.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      // The message names the operand that is at fault, not the one the load reads: for the
      // computed leaf that is st7, although the load's buffer operand is st6.
      EXPECT_NE(refusal.find("names no buffer of the program (" + c.refused_operand + " in input.b16 t1 <- st6"),
                std::string::npos)
          << refusal;
    }
  }
}

}  // namespace
}  // namespace translation
