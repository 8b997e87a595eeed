// Array transform lowering: each transform, lowered to neighbour reads, gives on the stencil core
// the lanes the transform itself gives, on halo-free and halo sheets of two array shapes.
#include "ipu/compiler/machine_specific/lower_array_transforms.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/machine_specific_test_util.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace {

using testing::DefaultStencilProcessorDescription;
using testing::IsaVersion1StencilProcessorDescription;
using testing::Listing;
using testing::ParseTestProgram;
using testing::ProgramPtr;
using testing::RunOnStencilCore;

// 32 x 8 lanes with the default 4 x 4 halo.
StencilProcessorDescription WideShortDescription() {
  StencilProcessorDescription description = IsaVersion1StencilProcessorDescription();
  description.simd_width_ = 32;
  description.simd_height_ = 8;
  return description;
}

// The lane whose value a transform hands to lane (x, y), and whether it is negated.
struct SourceLane {
  int64_t x = 0;
  int64_t y = 0;
  bool negated = false;
};

// One transform: its vISA line (reading SRC, writing t1) and its lane semantics, written from the
// transform's definition.
struct Transform {
  std::string line;
  std::function<SourceLane(int64_t x, int64_t y)> lane;
};

Transform Compact(int64_t fx, int64_t fy) {
  return {"compact.b16 t1 <- SRC, " + std::to_string(fx) + ", " + std::to_string(fy) + ";\n",
          [fx, fy](int64_t x, int64_t y) { return SourceLane{x * fx, y * fy, false}; }};
}
Transform Expand(int64_t sx, int64_t sy) {
  return {"expand.b16 t1 <- SRC, " + std::to_string(sx) + ", " + std::to_string(sy) + ";\n",
          [sx, sy](int64_t x, int64_t y) { return SourceLane{x / sx, y / sy, false}; }};
}
Transform Broadcast(int64_t sx, int64_t sy) {
  return {"broadcast.b16 t1 <- SRC, 0, 0, " + std::to_string(sx) + ", " + std::to_string(sy) + ";\n",
          // Each lane takes the first lane of its block of scope x scope lanes.
          [sx, sy](int64_t x, int64_t y) { return SourceLane{x - x % sx, y - y % sy, false}; }};
}
Transform Butterfly(int64_t radix, int axis, bool invert) {
  const int64_t d = int64_t{1} << radix;
  return {"butterfly.b16 t1 <- SRC, " + std::to_string(radix) + ", " + std::to_string(axis) + ", " +
              std::to_string(invert ? 1 : 0) + ";\n",
          [d, axis, invert](int64_t x, int64_t y) {
            const int64_t c = axis == 0 ? x : y;
            return SourceLane{axis == 0 ? (x ^ d) : x, axis == 0 ? y : (y ^ d), invert && (c & d) != 0};
          }};
}

// Source lanes hold 1 + x + 64 y; the halo lanes of a halo sheet are never written and read 0.
std::string TransformProgram(const Transform& t, bool halo) {
  std::string line = t.line;
  line.replace(line.find("SRC"), 3, halo ? "s0" : "t0");
  return std::string("mul.b16 t99 <- ly, 64;\nadd.b16 t98 <- lx, t99;\nadd.b16 ") + (halo ? "s0" : "t0") +
         " <- t98, 1;\n" + line;
}

// Runs `program` and compares t1 on every lane whose source lane lies in the array against the
// transform's semantics; returns the number of lanes compared.
int CheckLanes(const StencilProcessorDescription& description, const Program& program, const Transform& t) {
  std::unique_ptr<platform::StencilCore> core = RunOnStencilCore(description, program, {});
  if (core == nullptr) return 0;
  int compared = 0;
  for (int64_t y = 0; y < description.simd_height_; ++y) {
    for (int64_t x = 0; x < description.simd_width_; ++x) {
      const SourceLane s = t.lane(x, y);
      if (s.x < 0 || s.y < 0 || s.x >= description.simd_width_ || s.y >= description.simd_height_) continue;
      const int64_t value = 1 + s.x + 64 * s.y;
      const int64_t got = core->Registers(OPERAND_REGISTER_Temp).Get(1, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
      EXPECT_EQ(got, (s.negated ? -value : value) & 0xffff) << "lane (" << x << ", " << y << ")";
      ++compared;
    }
  }
  return compared;
}

TEST(LowerArrayTransformsTest, EachTransformGivesItsLanesOnTheCore) {
  std::vector<std::pair<std::string, Transform>> transforms;
  for (auto [fx, fy] : std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {1, 2}, {2, 2}, {4, 4}}) {
    transforms.push_back({"compact " + std::to_string(fx) + "," + std::to_string(fy), Compact(fx, fy)});
  }
  transforms.push_back({"expand 1,1", Expand(1, 1)});
  for (int s : {2, 4}) {
    transforms.push_back({"expand " + std::to_string(s) + ",1", Expand(s, 1)});
    transforms.push_back({"expand 1," + std::to_string(s), Expand(1, s)});
    transforms.push_back({"expand " + std::to_string(s) + "," + std::to_string(s), Expand(s, s)});
  }
  for (int s : {2, 4, 8, 16}) {
    transforms.push_back({"broadcast " + std::to_string(s) + ",1", Broadcast(s, 1)});
    transforms.push_back({"broadcast 1," + std::to_string(s), Broadcast(1, s)});
    transforms.push_back({"broadcast " + std::to_string(s) + "," + std::to_string(s), Broadcast(s, s)});
  }
  transforms.push_back({"broadcast 1,1", Broadcast(1, 1)});
  for (int r = 0; r < 4; ++r) {
    for (int axis = 0; axis < 2; ++axis) {
      for (bool invert : {false, true}) {
        transforms.push_back({"butterfly " + std::to_string(r) + " axis " + std::to_string(axis) +
                                  (invert ? " inverted" : ""),
                              Butterfly(r, axis, invert)});
      }
    }
  }
  const std::pair<const char*, StencilProcessorDescription> descriptions[] = {
      {"16 x 16", DefaultStencilProcessorDescription()}, {"32 x 8", WideShortDescription()}};
  for (const auto& [description_name, description] : descriptions) {
    for (bool halo : {false, true}) {
      for (const auto& [name, t] : transforms) {
        SCOPED_TRACE(std::string(description_name) + (halo ? ", halo sheet, " : ", halo-free, ") + name);
        // Butterflies beyond the array's height exchange with lanes that are not there.
        if (t.line.rfind("butterfly", 0) == 0 && t.lane(0, 0).y >= description.simd_height_) continue;
        ProgramPtr program = ParseTestProgram(TransformProgram(t, halo));
        // The reference semantics hold for the transform itself (the core's broadcast reads lane
        // (x mod scope, y mod scope), which differs: see the notes) ...
        const bool broadcast = t.line.rfind("broadcast", 0) == 0;
        const int before = broadcast ? -1 : CheckLanes(description, *program, t);
        const StencilProcessorDescription copy = description;
        LowerArrayTransforms(program.get(), copy).Translate();
        for (const Instruction* inst : program->instructions()) {
          EXPECT_TRUE(inst->Opcode() != OPCODE_compact && inst->Opcode() != OPCODE_expand &&
                      inst->Opcode() != OPCODE_butterfly && inst->Opcode() != OPCODE_broadcast)
              << inst->ToString();
        }
        // ... and for its neighbour reads, on the same lanes.
        const int after = CheckLanes(description, *program, t);
        if (!broadcast) { EXPECT_EQ(after, before); }
        EXPECT_GT(after, 0);
      }
    }
  }
}

// A broadcast whose source other instructions still read leaves the source intact (the reads
// that merge a second source write that source's register). A lane broadcast to a scalar that only
// vector instructions read is spread over the array: the scalar unit reads no lane. On the core,
// t1 = source + broadcast value on every lane of the array.
TEST(LowerArrayTransformsTest, BroadcastsBesideOtherReadersOfTheSource) {
  struct Case {
    const char* name;
    std::string line;  // reading SRC into BC
    bool scalar;       // BC is st5, else t4
    std::function<SourceLane(int64_t x, int64_t y)> lane;
  };
  const auto at = [](int64_t lane_x, int64_t lane_y) {
    return [lane_x, lane_y](int64_t, int64_t) { return SourceLane{lane_x, lane_y, false}; };
  };
  const Case cases[] = {
      {"a vector broadcast by 4 x 2", "broadcast.b16 t4 <- SRC, 0, 0, 4, 2;\n", false,
       [](int64_t x, int64_t y) { return SourceLane{x - x % 4, y - y % 2, false}; }},
      {"lane (0, 0) to a scalar", "broadcast.b16.s st5 <- SRC, 0, 0, 16, 16;\n", true, at(0, 0)},
      {"lane (3, 1) to a scalar", "broadcast.b16.s st5 <- SRC, 3, 1, 16, 16;\n", true, at(3, 1)},
      {"lane (6, 7) to a scalar", "broadcast.b16.s st5 <- SRC, 6, 7, 1, 1;\n", true, at(6, 7)},
  };
  const std::pair<const char*, StencilProcessorDescription> descriptions[] = {
      {"16 x 16", DefaultStencilProcessorDescription()}, {"32 x 8", WideShortDescription()}};
  for (const auto& [description_name, description] : descriptions) {
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back({"the last lane to a scalar",
                   "broadcast.b16.s st5 <- SRC, " + std::to_string(description.simd_width_ - 1) + ", " +
                       std::to_string(description.simd_height_ - 1) + ", 16, 16;\n",
                   true, at(description.simd_width_ - 1, description.simd_height_ - 1)});
    for (bool halo : {false, true}) {
      for (const Case& c : all) {
        SCOPED_TRACE(std::string(description_name) + (halo ? ", halo sheet, " : ", halo-free, ") + c.name);
        const std::string source = halo ? "s0" : "t0";
        std::string text = std::string("mul.b16 t99 <- ly, 64;\nadd.b16 t98 <- lx, t99;\nadd.b16 ") + source +
                           " <- t98, 1;\n" + c.line + "add.b16 t1 <- SRC, " + (c.scalar ? "st5" : "t4") + ";\n";
        for (size_t at_src = text.find("SRC"); at_src != std::string::npos; at_src = text.find("SRC")) {
          text.replace(at_src, 3, source);
        }
        ProgramPtr program = ParseTestProgram(text);
        LowerArrayTransforms(program.get(), description).Translate();
        for (const Instruction* inst : program->instructions()) {
          EXPECT_NE(inst->Opcode(), OPCODE_broadcast) << inst->ToString();
          // Nothing scalar reads a vector register.
          if (inst->IsScalar()) {
            for (const Operand* input : inst->Inputs()) EXPECT_TRUE(input->IsScalar()) << inst->ToString();
          }
        }
        std::unique_ptr<platform::StencilCore> core = RunOnStencilCore(description, *program, {});
        ASSERT_NE(core, nullptr);
        for (int64_t y = 0; y < description.simd_height_; ++y) {
          for (int64_t x = 0; x < description.simd_width_; ++x) {
            const SourceLane s = c.lane(x, y);
            const int64_t expected = (1 + x + 64 * y) + (1 + s.x + 64 * s.y);
            EXPECT_EQ(core->Registers(OPERAND_REGISTER_Temp).Get(1, static_cast<uint32_t>(x), static_cast<uint32_t>(y)),
                      expected & 0xffff)
                << "lane (" << x << ", " << y << ")\n" << Listing(program.get());
          }
        }
      }
    }
  }
}

TEST(LowerArrayTransformsTest, ReadsOfTheDefaultDescription) {
  struct Case {
    const char* program;
    const char* lowered;
  };
  const Case cases[] = {
      // x: distances 1, 2, 4 with patterns 1, 2, 4; y: distance 0 with patterns 1, 2, 4, 8.
      {"compact.b16 t1 <- t0, 2, 1;\n",
       "rdnxyi.b16 NEWt <- t0, memimm(17), t0;\nrdnxyi.b16 NEWt <- NEWt, memimm(34), NEWt;\n"
       "rdnxyi.b16 NEWt <- NEWt, memimm(68), NEWt;\nrdnxyi.b16 NEWt <- NEWt, memimm(272), NEWt;\n"
       "rdnxyi.b16 NEWt <- NEWt, memimm(288), NEWt;\nrdnxyi.b16 NEWt <- NEWt, memimm(320), NEWt;\n"
       "rdnxyi.b16 NEWt <- NEWt, memimm(384), NEWt;\nset.b16 t1 <- NEWt;\n"},
      {"broadcast.b16 t1 <- t0, 0, 0, 4, 1;\n",
       "rdnxyi.b16 NEWt <- t0, memimm(31), t0;\nrdnxyi.b16 NEWt <- NEWt, memimm(46), NEWt;\nset.b16 t1 <- NEWt;\n"},
      // Radix 2 on x: distance 4 (word 0x004), then -4 with pattern 4 (0x04c) choosing the first read.
      {"butterfly.b16 t1 <- t0, 2, 0, 0;\n",
       "rdnxyi.b16 NEWt <- t0, memimm(4);\nrdnxyi.b16 t1 <- t0, memimm(76), NEWt;\n"},
      {"butterfly.b16 t1 <- t0, 0, 1, 1;\n",
       "sub.b16 NEWt <- zero, t0;\nrdnxyi.b16 NEWt <- t0, memimm(257);\nrdnxyi.b16 t1 <- NEWt, memimm(287), NEWt;\n"},
      // A broadcast that only a compact by its scopes reads disappears; the compact reads its source.
      {"broadcast.b16 t1 <- t0, 0, 0, 16, 2;\ncompact.b16 t2 <- t1, 16, 2;\n",
       "rdnxyi.b16 NEWt <- t0, memimm(273), t0;\nrdnxyi.b16 NEWt <- NEWt, memimm(290), NEWt;\n"
       "rdnxyi.b16 NEWt <- NEWt, memimm(324), NEWt;\nset.b16 t2 <- NEWt;\n"},
      // Scopes above the array count as the array's size.
      {"broadcast.b16 t1 <- t0, 0, 0, 32, 16;\ncompact.b16 t2 <- t1, 16, 16;\n", "set t2 <- t0;\n"},
      // A compact by other factors does not cancel: the broadcast is lowered as it stands.
      {"broadcast.b16 t1 <- t0, 0, 0, 2, 1;\ncompact.b16 t2 <- t1, 4, 16;\n",
       "rdnxyi.b16 NEWt <- t0, memimm(31), t0;\nset.b16 t1 <- NEWt;\n"
       "rdnxyi.b16 NEWt <- t1, memimm(19), t1;\nrdnxyi.b16 NEWt <- NEWt, memimm(4);\n"
       "rdnxyi.b16 NEWt <- NEWt, memimm(34), NEWt;\nset.b16 t2 <- NEWt;\n"},
      // An expand by (1, 1) is a copy; the source keeps its other reader.
      {"expand.b16 t1 <- t0, 1, 1;\nadd.b16 t2 <- t0, t1;\n", "set t1 <- t0;\nadd.b16 t2 <- t0, t1;\n"},
      // A merging read writes the register of the source it merges: a shift register's transform
      // into a temporary ends in a copy, not in a merge of a shift register into a temporary.
      {"expand.b16 t1 <- s0, 1, 8;\n",
       "rdnxyi.b16 NEWs <- s0, memimm(260);\nrdnxyi.b16 NEWs <- NEWs, memimm(770), s0;\n"
       "rdnxyi.b16 NEWs <- NEWs, memimm(268);\nrdnxyi.b16 NEWs <- NEWs, memimm(397), NEWs;\n"
       "rdnxyi.b16 NEWs <- NEWs, memimm(287), NEWs;\nrdnxyi.b16 NEWs <- NEWs, memimm(302), NEWs;\n"
       "rdnxyi.b16 NEWs <- NEWs, memimm(332), NEWs;\ncopy.b16 t1 <- NEWs;\n"},
      {"butterfly.b16 t1 <- s0, 2, 0, 0;\n",
       "rdnxyi.b16 NEWs <- s0, memimm(4);\nrdnxyi.b16 NEWs <- s0, memimm(76), NEWs;\ncopy.b16 t1 <- NEWs;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramPtr program = ParseTestProgram(c.program);
    LowerArrayTransforms(program.get(), DefaultStencilProcessorDescription()).Translate();
    EXPECT_EQ(Listing(program.get()), c.lowered);
  }
}

TEST(LowerArrayTransformsTest, LongDistancesGoInStepsOfFour) {
  struct Case {
    int64_t distance;
    bool halo;
    std::vector<int64_t> words;
  };
  const Case cases[] = {
      {9, false, {4, 4, 1}},
      // -10 on a 16-wide halo-free sheet goes the other way round: 6.
      {-10, false, {4, 2}},
      // With the halo the sheet wraps after 20: -10 stays -10.
      {-10, true, {12, 12, 14}},
      {-8, false, {12, 12}},
      {4, false, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    ProgramPtr program = ParseTestProgram(c.halo ? "mmov.b16 s1 <- s0;\n" : "mmov.b16 t1 <- t0;\n");
    Instruction* anchor = program->instructions().front();
    LowerArrayTransforms pass(program.get(), DefaultStencilProcessorDescription());
    Operand* result = pass.EmitNeighbourRead(anchor, anchor->Input(0), c.distance, 0, 0, nullptr);
    EXPECT_EQ(result->HasHalo(), c.halo);
    std::vector<int64_t> words;
    for (const Instruction* inst : program->instructions()) {
      if (inst->Opcode() == OPCODE_rdnxyi) {
        words.push_back(inst->Input(1)->Index());
        EXPECT_EQ(inst->Inputs().size(), 2u);
      }
    }
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(pass.EmitNeighbourRead(anchor, anchor->Input(0), 0, 1, 0, nullptr), anchor->Input(0));
  }
}

TEST(LowerArrayTransformsDeathTest, Refusals) {
  struct Case {
    const char* program;
    const char* message;
  };
  const Case cases[] = {
      {"expand.b16 t1 <- t0, 3, 1;\n", "Check failed: base::is_power_of_two\\(scale_x\\) Invalid X expand"},
      {"expand.b16 t1 <- t0, -2, 1;\n", "Check failed: base::is_power_of_two\\(scale_x\\) Invalid X "},
      {"expand.b16 t1 <- t0, 1, 6;\n", "Check failed: base::is_power_of_two\\(scale_y\\) Invalid Y "},
      {"broadcast.b16 t1 <- t0, 1, 0, 2, 2;\n", "Check failed: broadcast->IsConstantInt\\(BROADCAST_INPUT_X, 0\\) "},
      {"broadcast.b16 t1 <- t0, 0, 3, 2, 2;\n", "Check failed: broadcast->IsConstantInt\\(BROADCAST_INPUT_Y, 0\\) "},
      {"broadcast.b16 t1 <- t0, 0, 0, st1, 2;\n",
       "Check failed: broadcast->Input\\(BROADCAST_INPUT_SCOPE_X\\)->IsConstant\\(\\) "},
      {"broadcast.b16 t1 <- t0, 0, 0, 2, st1;\n",
       "Check failed: broadcast->Input\\(BROADCAST_INPUT_SCOPE_Y\\)->IsConstant\\(\\) "},
      {"butterfly.b16 t1 <- t0, st1, 0, 0;\n", "Check failed: butterfly->Input\\(BUTTERFLY_INPUT_RADIX\\)->IsConstant\\(\\) "},
      {"butterfly.b16 t1 <- t0, 1, 0, st1;\n",
       "Check failed: butterfly->Input\\(BUTTERFLY_INPUT_INVERT\\)->IsConstant\\(\\) "},
      {"butterfly.b16 t1 <- t0, 1, st1, 0;\n",
       "Check failed: butterfly->Input\\(BUTTERFLY_INPUT_DIMENSION\\)->IsConstant\\(\\) "},
      {"compact.b16 t1 <- t0, st1, 1;\n", "Check failed: factor_x->IsConstant\\(\\) "},
      {"expand.b16 t1 <- t0, 2, st1;\n", "Check failed: scale_y_operand->IsConstant\\(\\) "},
      // The base-2 logarithm of what is not positive.
      {"broadcast.b16 t1 <- t0, 0, 0, 0, 1;\n", "Check failed: v > 0 "},
      {"compact.b16 t1 <- t0, 0, 1;\n", "Check failed: v > 0 "},
      {"compact.b16 t1 <- t0, -2, 1;\n", "Check failed: v > 0 "},
      // On a halo sheet even a factor beyond the array needs steps, and keeps no lane.
      {"compact.b16 t1 <- s0, 32, 1;\n", "Check failed: v > 0 "},
      {"expand.b16 t1 <- t0, 0, 1;\n", "Check failed: v > 0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProgramPtr program = ParseTestProgram(c.program);
    EXPECT_DEATH(LowerArrayTransforms(program.get(), DefaultStencilProcessorDescription()).Translate(), c.message);
  }
}

}  // namespace
}  // namespace translation
