// Promotion of a buffer between two merged stages on programs read from text: copies of the
// written values, local buffers for a dynamically indexed buffer, the kept stores and the refusals.
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/translation/global_to_local_promotion.h"
#include "ipu/compiler/translation/toolkit_test_util.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

using toolkit_testing::ExpectLinksConsistent;
using toolkit_testing::ParsedProgram;

// Declares three buffers of which only __mid varies. Its scale is written like "2/1:1/1" for x and
// y, its offset ranges like "[0..1][0..0]"; these feed the halo test of the pass.
std::string Buffers(const std::string& mid_scale, const std::string& mid_offsets) {
  return ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         ".buffer __mid OUT[1].b16 " + mid_scale + " " + mid_offsets +
         "[0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         ".buffer __out OUT[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
}

// Stage one writes __in + 1 to __mid; stage two reads __mid at (dx, dy) and writes it doubled.
std::string MergedStages(int dx, int dy) {
  // The barrier names both __mid and __out, so a test can tell whether one entry went or the whole
  // instruction. dx and dy move the read alone; the write stays at offset 0, 0.
  return Buffers("1/1:1/1", "[0..0][0..0]") +
         "input.b16 t1 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
         "add.b16 t2 <- t1, 1;\n"
         "output.b16 __mid, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\n"
         "membar.b16 <- __mid, __out;\n"
         "input.b16 t3 <- __mid, x, 1, " + std::to_string(dx) + ", 1, y, 1, " + std::to_string(dy) + ", 1, 0;\n"
         "add.b16 t4 <- t3, t3;\n"
         "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- t4;\n"
         "terminate.b16;\n";
}

class GlobalToLocalPromotionTest : public ir_testing::FatalTextTest {
 protected:
  void SetUp() override {
    // The pass explains its refusals at verbose level 2, so the level is raised for this module.
    // Taking the log here discards what earlier tests left in it.
    base_logging::SetVerboseModuleLevel("global_to_local_promotion", 2);
    base_testing::TakeAndroidLog();
  }
  void TearDown() override { base_logging::SetVerboseModuleLevel("global_to_local_promotion", -1); }

  static std::string TakeLog() {
    std::string text;
    for (const auto& entry : base_testing::TakeAndroidLog()) text += entry.text + "\n";
    return text;
  }

  // The two flags must be set before Translate, which reads them while it decides and rewrites.
  static void Promote(Program* program, bool keep, bool permission) {
    GlobalToLocalPromotion pass(program, "__mid");
    pass.keep_store_instructions_ = keep;
    pass.local_buffer_promotion_ = permission;
    pass.Translate();
  }
};

// At offsets 0, 0 the read finds t2 under the key (0, 0, 0), so t3 becomes a copy of t2 and the
// doubling that uses t3 is untouched.
TEST_F(GlobalToLocalPromotionTest, ReadsOfWrittenValuesBecomeCopies) {
  ParsedProgram p(MergedStages(0, 0));
  Promote(p.get(), false, false);
  ExpectLinksConsistent(p.get());
  const std::string text = p->ToString();
  EXPECT_EQ(text.find("__mid,"), std::string::npos) << text;  // no access and no barrier entry left
  EXPECT_NE(text.find("membar.b16 <- __out;"), std::string::npos) << text;
  Instruction* use = p.Find("add.b16 t4");
  Instruction* copy = use->Input(0)->producer();
  ASSERT_NE(copy, nullptr) << text;
  EXPECT_EQ(copy->Opcode(), OPCODE_copy);
  EXPECT_EQ(copy->Input(0)->ToString(), "t2");
  EXPECT_FALSE(p->HasSymbol("__mid"));
}

// With the stores kept, the read still turns into a copy, but the output and the barrier entry for
// __mid must survive word for word.
TEST_F(GlobalToLocalPromotionTest, KeptStoresKeepOutputsAndBarriers) {
  ParsedProgram p(MergedStages(0, 0));
  Promote(p.get(), true, false);
  ExpectLinksConsistent(p.get());
  const std::string text = p->ToString();
  EXPECT_NE(text.find("output.b16 __mid, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;"), std::string::npos) << text;
  EXPECT_NE(text.find("membar.b16 <- __mid, __out;"), std::string::npos) << text;
  EXPECT_EQ(text.find("input.b16 t3"), std::string::npos) << text;
  EXPECT_EQ(p.Find("add.b16 t4")->Input(0)->producer()->Opcode(), OPCODE_copy);
}

// A buffer that does not qualify is left byte-identical, with one verbose line saying why.
TEST_F(GlobalToLocalPromotionTest, RefusalsLeaveTheProgramUnchanged) {
  // The dynamic flag is set on the parsed buffer, keep and permission go to the pass, and line is
  // the text expected in the log.
  struct Case {
    const char* name;
    std::string text;
    bool dynamic, keep, permission;
    const char* line;
  };
  // The declared x range -1..1 spans 2, which is not below the scale of 1, so the pass stops
  // before it looks at a single access.
  const std::string halo = Buffers("1/1:1/1", "[-1..1][0..0]") +
                           "output.b16 __mid, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\n"
                           "input.b16 t3 <- __mid, x, 1, 1, 1, y, 1, 0, 1, 0;\n";
  // The x offset of the read is the operand st1. CheckOffsets must refuse it before it tries to
  // read a constant there.
  const std::string dynamic_read = Buffers("1/1:1/1", "[0..0][0..0]") +
                                   "output.b16 __mid, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;\n"
                                   "input.b16 t3 <- __mid, x, 1, st1, 1, y, 1, 0, 1, 0;\n";
  // The two dynamic cases fail for different reasons: the first lacks the permission, the second
  // has it but wants its stores kept. In the case with dy = 1 the written y range 0..0 does not
  // include the read at 1.
  const Case cases[] = {
      {"halo", halo, false, false, false, "Cannot promote buffer due to halo: __mid"},
      {"dynamic, no permission", MergedStages(0, 0), true, false, false,
       "Cannot promote buffer due to dynamic indexing: __mid"},
      {"dynamic, kept stores", MergedStages(0, 0), true, true, true,
       "Cannot promote buffer due to dynamic indexing: __mid"},
      {"read beside the write", MergedStages(0, 1), false, false, false,
       "Cannot promote buffer due to x/y coordinate mismatch: __mid"},
      {"non-constant offset", dynamic_read, false, false, false,
       "Cannot promote buffer due to x/y coordinate mismatch: __mid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedProgram p(c.text);
    p->GetIOBufferWithName("__mid")->dynamic_indexing_ = c.dynamic;
    const std::string before = p->ToString();
    // Empties the log, so that a line found below comes from this case and not from the one
    // before.
    TakeLog();
    Promote(p.get(), c.keep, c.permission);
    EXPECT_EQ(p->ToString(), before);
    EXPECT_NE(TakeLog().find(c.line), std::string::npos);
  }
}

// Scale 2 with offsets 0..1 passes both tests: the span 1 is below 2, and the written range has
// length 2. Offset 1 is written first and gets buffer 0, offset 0 gets buffer 1, and the third
// write goes back to buffer 0.
TEST_F(GlobalToLocalPromotionTest, DynamicallyIndexedBufferGetsOneLocalBufferPerWrittenOffset) {
  ParsedProgram p(Buffers("2/1:1/1", "[0..1][0..0]") +
                  "output.b16 __mid, x, 2, 1, 1, y, 1, 0, 1, 0 <- t1;\n"
                  "output.b16 __mid, x, 2, 0, 1, y, 1, 0, 1, 0 <- t2;\n"
                  "output.b16 __mid, x, 2, 1, 1, y, 1, 0, 1, 0 <- t5;\n"
                  "input.b16 t3 <- __mid, x, 2, 0, 1, y, 1, 0, 1, 0;\n"
                  "input.b16 t4 <- __mid, x, 2, 1, 1, y, 1, 0, 1, 0;\n"
                  "add.b16 t6 <- t3, t4;\n"
                  "terminate.b16;\n");
  p->GetIOBufferWithName("__mid")->dynamic_indexing_ = true;
  Promote(p.get(), false, true);
  ExpectLinksConsistent(p.get());
  const std::string text = p->ToString();
  EXPECT_NE(TakeLog().find("Promote global to local buffer access: p"), std::string::npos);
  // Matching the five lines as one string checks the order as well: each replacement must stand
  // where its access stood. The reads load from buffer 1 and then buffer 0, crosswise to their
  // offsets.
  EXPECT_NE(text.find("store.b16 __mid.localized.0, 0 <- t1;\n"
                      "store.b16 __mid.localized.1, 0 <- t2;\n"
                      "store.b16 __mid.localized.0, 0 <- t5;\n"
                      "load.b16 t3 <- __mid.localized.1, 0;\n"
                      "load.b16 t4 <- __mid.localized.0, 0;\n"),
            std::string::npos)
      << text;
  // The comma matters: names such as __mid.localized.0 still contain the buffer's name, but a
  // direct access would print it followed by a comma.
  EXPECT_EQ(text.find("__mid,"), std::string::npos) << text;
}

// Each block builds its own small program. A death test runs its statement in a child process, and
// its pattern is a regular expression, hence the escaped parentheses.
TEST_F(GlobalToLocalPromotionTest, FatalChecks) {
  {
    // A name the program does not declare is a caller's error and ends in a fatal check, not in a
    // logged refusal.
    ParsedProgram p(MergedStages(0, 0));
    GlobalToLocalPromotion pass(p.get(), "__missing");
    EXPECT_DEATH(pass.Translate(), "Check failed: buffer ");
  }
  {
    // Two written x offsets against an x scale of 1.
    ParsedProgram p(Buffers("1/1:1/1", "[0..0][0..0]") +
                    "output.b16 __mid, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n"
                    "output.b16 __mid, x, 1, 1, 1, y, 1, 0, 1, 0 <- t2;\n");
    // The declared range 0..0 lets the buffer past the halo test, so the mismatch is found from
    // the accesses themselves: length 2 against scale 1.
    EXPECT_DEATH(Promote(p.get(), false, false), "Check failed: write_offset_x.GetLength\\(\\) == scale_x ");
  }
  {
    // CheckOffsets looks at x and y only, so a plane held in st1 passes it. PromoteToValues
    // records the write and then fails on the read, since the plane is part of its key.
    ParsedProgram p(Buffers("1/1:1/1", "[0..0][0..0]") +
                    "output.b16 __mid, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n"
                    "input.b16 t3 <- __mid, x, 1, 0, 1, y, 1, 0, 1, st1;\n");
    EXPECT_DEATH(Promote(p.get(), false, false), "Check failed: inst->Input\\(GRID_Z_COORD\\)->IsConstant\\(\\) ");
  }
  {
    // The read comes before the write of its offset.
    ParsedProgram p(Buffers("1/1:1/1", "[0..0][0..0]") +
                    "input.b16 t3 <- __mid, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                    "output.b16 __mid, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n");
    // The offset ranges carry no order and match here, so the missing definition shows up only
    // when the list is walked.
    EXPECT_DEATH(Promote(p.get(), false, false), "Check failed: def_map.find\\(offset\\) != def_map.end\\(\\) ");
  }
  {
    // The same order of accesses on the dynamic path, which has its own map and its own check.
    ParsedProgram q(Buffers("1/1:1/1", "[0..0][0..0]") +
                    "input.b16 t3 <- __mid, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
                    "output.b16 __mid, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;\n");
    q->GetIOBufferWithName("__mid")->dynamic_indexing_ = true;
    EXPECT_DEATH(Promote(q.get(), false, true), "Check failed: buffer_name_map.count\\(offset\\) > 0 ");
  }
}

}  // namespace
}  // namespace translation
