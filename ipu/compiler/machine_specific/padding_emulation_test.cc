// Repeat and mirror padding of sheet loads. The region coordinates of the emitted part loads are
// folded to constants and composed into the padded sheet the way a sheet load places a region
// (region pixel j at lane j - shift, read backwards with a flip); every lane of that sheet must
// hold the padded image's pixel at its position, taken from the padding method's definition.
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/machine_specific/emulate_mirror_padding.h"
#include "ipu/compiler/machine_specific/emulate_repeat_image_padding.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/translation/constant_folding.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/ipu_types.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

constexpr int kSheet = 16;

// The image: x in [left, right), y in [top, bottom).
struct Image {
  int64_t left, top, right, bottom;
};

int64_t FloorMod(int64_t a, int64_t b) { return ((a % b) + b) % b; }

// The image coordinate the padded image shows at `v` along one axis, by the method's definition.
int64_t PaddedCoordinate(PaddingMode method, int64_t v, int64_t low, int64_t high) {
  if (v >= low && v < high) return v;
  switch (method) {
    case PADDING_PERIODIC:  // the image repeats with its own size as period
      return low + FloorMod(v - low, high - low);
    case PADDING_MIRROR_IMAGE:  // reflection that repeats the edge pixel
      return v < low ? 2 * low - 1 - v : 2 * high - 1 - v;
    case PADDING_MIRROR_INTERIOR:  // reflection about the edge pixel
      return v < low ? 2 * low - v : 2 * high - 2 - v;
    default:
      ADD_FAILURE() << "no reference for method " << method;
      return v;
  }
}

std::string LoadProgram(const std::string& x, const std::string& y, const std::string& skip_and_shift = "0, 0, 16, 16, 0, 0") {
  return "[k]\n!visa\n"
         ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
         "ldsheet.b16 interlock1, sheet1 <- __in, " + x + ", " + y + ", 0, spt, spf, spf, spf, " + skip_and_shift + ";\n"
         "stall.b16 sheet2 <- interlock1, sheet1;\n"
         "add.b16 t3 <- sheet2, 1;\n";
}

// A program with its pipeline: buffer __in padded by `method` (value or period `period`) over
// `image`.
struct PaddedProgram {
  PaddedProgram(const std::string& text, PaddingMode method, int32_t period, const Image& image)
      : program(ParseTestProgram(text)) {
    PipelineStage* stage = pipeline.CreateComputeStage(program.get());
    program->set_pipeline(&pipeline);
    PipelineBuffer* buffer = pipeline.CreateBuffer("__in", PipelineBuffer::INPUT_OUTPUT);
    buffer->AddReader(stage);
    PaddingParameter padding;
    padding.method = method;
    padding.value_or_period = period;
    buffer->SetPadding(padding);
    program->AddSymbol("__k.__in.input.left", image.left, false);
    program->AddSymbol("__k.__in.input.top", image.top, false);
    program->AddSymbol("__k.__in.input.right", image.right, false);
    program->AddSymbol("__k.__in.input.bottom", image.bottom, false);
  }
  ~PaddedProgram() { program->set_pipeline(nullptr); }

  void Run(PaddingMode method) {
    if (method == PADDING_PERIODIC) {
      EmulateRepeatImagePadding pass(program.get(), testing::DefaultStencilProcessorDescription());
      pass.Translate();
    } else {
      EmulateMirrorPadding pass(program.get(), testing::DefaultStencilProcessorDescription());
      pass.Translate();
    }
    VerifyProgram(program.get(), false);
  }

  std::vector<Instruction*> Loads() const {
    std::vector<Instruction*> loads;
    for (Instruction* inst : program->instructions()) {
      if (inst->Opcode() == OPCODE_ldsheet) loads.push_back(inst);
    }
    return loads;
  }

  Pipeline pipeline;
  ProgramPtr program;
};

// One emitted part after folding.
struct Part {
  bool enabled;
  int64_t start[2], extent[2], shift[2];
  bool flip[2];
};

Part ReadPart(const Instruction* load) {
  Part part{};
  part.enabled = load->ReadConstantInput(4) != 0;
  for (int d = 0; d < 2; ++d) {
    part.start[d] = load->ReadConstantInput(1 + d);
    part.extent[d] = load->ReadConstantInput(10 + d);
    part.shift[d] = load->ReadConstantInput(12 + d);
  }
  part.flip[0] = load->HasModifier(INSTRUCTION_MODIFIER_flip_x);
  part.flip[1] = load->HasModifier(INSTRUCTION_MODIFIER_flip_y);
  return part;
}

TEST(PaddingEmulationTest, EveryLaneOfTheCombinedSheetHoldsThePaddedImage) {
  const Image image{2, 3, 26, 23};  // 24 x 20
  struct Start {
    const char* name;
    int64_t x, y;
  };
  const Start starts[] = {
      {"inside", 6, 5},          {"touching left", 2, 5},    {"touching right", 10, 5},
      {"touching top", 6, 3},    {"touching bottom", 6, 7},  {"crossing left", -3, 5},
      {"crossing right", 16, 5}, {"crossing top", 6, -4},    {"crossing bottom", 6, 15},
      {"top left", -3, -4},      {"top right", 16, -4},      {"bottom left", -3, 15},
      {"bottom right", 16, 15},  {"far left", -12, 5},       {"far bottom", 6, 21},
  };
  for (const PaddingMode method : {PADDING_PERIODIC, PADDING_MIRROR_IMAGE, PADDING_MIRROR_INTERIOR}) {
    for (const Start& s : starts) {
      SCOPED_TRACE(::testing::Message() << method << " " << s.name);
      PaddedProgram p(LoadProgram(std::to_string(s.x), std::to_string(s.y)), method, 0, image);
      p.Run(method);
      ConstantFolding(p.program.get()).Translate();
      const std::vector<Instruction*> loads = p.Loads();
      ASSERT_EQ(loads.size(), 4u) << p.program->ToString();
      // The sheet each lane shows, part after part.
      std::map<std::pair<int64_t, int64_t>, std::pair<int64_t, int64_t>> sheet;
      for (size_t k = 0; k < loads.size(); ++k) {
        const Part part = ReadPart(loads[k]);
        // The corner part comes first and runs only when both second parts have pixels.
        if (k == 0) {
          const Part next = ReadPart(loads[1]);
          const Part below = ReadPart(loads[2]);
          EXPECT_EQ(part.enabled, next.extent[0] > 0 && below.extent[1] > 0);
        }
        if (!part.enabled) continue;
        for (int64_t j = 0; j < part.extent[1]; ++j) {
          for (int64_t i = 0; i < part.extent[0]; ++i) {
            const int64_t px = part.start[0] + (part.flip[0] ? part.extent[0] - 1 - i : i);
            const int64_t py = part.start[1] + (part.flip[1] ? part.extent[1] - 1 - j : j);
            sheet[{i - part.shift[0], j - part.shift[1]}] = {px, py};
          }
        }
      }
      for (int64_t ly = 0; ly < kSheet; ++ly) {
        for (int64_t lx = 0; lx < kSheet; ++lx) {
          const auto found = sheet.find({lx, ly});
          ASSERT_NE(found, sheet.end()) << "lane " << lx << ", " << ly << " not loaded";
          const int64_t ex = PaddedCoordinate(method, s.x + lx, image.left, image.right);
          const int64_t ey = PaddedCoordinate(method, s.y + ly, image.top, image.bottom);
          ASSERT_EQ(found->second, std::make_pair(ex, ey)) << "lane " << lx << ", " << ly;
        }
      }
      EXPECT_EQ(sheet.size(), static_cast<size_t>(kSheet * kSheet));  // nothing outside the sheet
    }
  }
}

// The parts of the worked examples over an image [0, 100) along x, inside along y.
TEST(PaddingEmulationTest, PartsOfTheWorkedExamples) {
  struct Case {
    PaddingMode method;
    int64_t x;
    Part inside, outside;  // first and second part along x (y: first part only)
  };
  const Case cases[] = {
      {PADDING_PERIODIC, 90, {true, {90}, {10}, {0}, {}}, {true, {0}, {6}, {-10}, {}}},
      {PADDING_PERIODIC, -4, {true, {96}, {4}, {0}, {}}, {true, {0}, {12}, {-4}, {}}},
      {PADDING_MIRROR_IMAGE, -4, {true, {0}, {12}, {-4}, {}}, {true, {0}, {4}, {0}, {true}}},
      {PADDING_MIRROR_INTERIOR, -4, {true, {0}, {12}, {-4}, {}}, {true, {1}, {4}, {0}, {true}}},
      {PADDING_MIRROR_IMAGE, 90, {true, {90}, {10}, {0}, {}}, {true, {94}, {6}, {-10}, {true}}},
      {PADDING_MIRROR_INTERIOR, 90, {true, {90}, {10}, {0}, {}}, {true, {93}, {6}, {-10}, {true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " x " << c.x);
    PaddedProgram p(LoadProgram(std::to_string(c.x), "20"), c.method, 0, Image{0, 0, 100, 100});
    p.Run(c.method);
    ConstantFolding(p.program.get()).Translate();
    const std::vector<Instruction*> loads = p.Loads();
    ASSERT_EQ(loads.size(), 4u);
    // Order: (second x, second y), (second x, first y), (first x, second y), (first x, first y).
    const Part second_y = ReadPart(loads[0]);
    EXPECT_FALSE(second_y.enabled);  // the region lies inside along y
    EXPECT_FALSE(ReadPart(loads[2]).enabled);
    for (const auto& [load, expected] : {std::make_pair(loads[1], c.outside), std::make_pair(loads[3], c.inside)}) {
      const Part part = ReadPart(load);
      EXPECT_EQ(part.enabled, expected.enabled);
      EXPECT_EQ(part.start[0], expected.start[0]);
      EXPECT_EQ(part.extent[0], expected.extent[0]);
      EXPECT_EQ(part.shift[0], expected.shift[0]);
      EXPECT_EQ(part.flip[0], expected.flip[0]);
      EXPECT_EQ(part.start[1], 20);
      EXPECT_EQ(part.extent[1], 16);
    }
    // The consumer of the padded load's result reads the last part's sheet.
    Instruction* add = p.program->back();
    ASSERT_EQ(add->Opcode(), OPCODE_add);
    EXPECT_EQ(add->Input(0)->producer()->Opcode(), OPCODE_stall);
    EXPECT_EQ(add->Input(0)->producer()->Input(0)->producer(), loads[3]);
    // Each part loads into the sheet the previous part filled.
    for (size_t k = 1; k < loads.size(); ++k) {
      EXPECT_EQ(loads[k]->Inputs().back()->producer()->Input(0)->producer(), loads[k - 1]);
    }
  }
}

TEST(PaddingEmulationTest, OtherPaddingIsLeftAlone) {
  struct Case {
    PaddingMode method;
    int32_t period;
  };
  const Case cases[] = {{PADDING_PERIODIC, 3}, {PADDING_REPEAT_IMAGE, 0}, {PADDING_CONSTANT, 0},
                        {PADDING_SYMMETRIC, 0}, {PADDING_NO_PAD, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << c.period);
    PaddedProgram p(LoadProgram("sx", "sy"), c.method, c.period, Image{0, 0, 100, 100});
    const std::string before = p.program->ToString();
    EmulateRepeatImagePadding(p.program.get(), testing::DefaultStencilProcessorDescription()).Translate();
    EmulateMirrorPadding(p.program.get(), testing::DefaultStencilProcessorDescription()).Translate();
    EXPECT_EQ(p.program->ToString(), before);
  }
}

TEST(PaddingEmulationTest, Refusals) {
  struct Case {
    const char* skip_and_shift;
    const char* message;
  };
  const Case cases[] = {
      {"1, 0, 16, 16, 0, 0", "Check failed: inst->IsConstantInt\\(LDSHEET_INPUT_SKIP_X, 0\\) "},
      {"0, 1, 16, 16, 0, 0", "Check failed: inst->IsConstantInt\\(LDSHEET_INPUT_SKIP_Y, 0\\) "},
      {"0, 0, 16, 16, 2, 0", "Check failed: inst->IsConstantInt\\(LDSHEET_INPUT_SHIFT_X, 0\\) "},
      {"0, 0, 16, 16, 0, 2", "Check failed: inst->IsConstantInt\\(LDSHEET_INPUT_SHIFT_Y, 0\\) "},
  };
  for (const PaddingMode method : {PADDING_PERIODIC, PADDING_MIRROR_IMAGE}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message);
      PaddedProgram p(LoadProgram("sx", "sy", c.skip_and_shift), method, 0, Image{0, 0, 100, 100});
      EXPECT_DEATH(p.Run(method), c.message);
    }
    PaddedProgram vector_start(LoadProgram("t9", "sy"), method, 0, Image{0, 0, 100, 100});
    EXPECT_DEATH(vector_start.Run(method), "Check failed: operand->IsScalar\\(\\) t9");
  }
  PaddedProgram variable_width(LoadProgram("sx", "sy", "0, 0, st4, 16, 0, 0"), PADDING_PERIODIC, 0,
                               Image{0, 0, 100, 100});
  EXPECT_DEATH(variable_width.Run(PADDING_PERIODIC), "Check failed: ");
  PaddedProgram no_stall("[k]\n!visa\n"
                         ".buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
                         "ldsheet.b16 interlock1, sheet1 <- __in, sx, sy, 0, spt, spf, spf, spf, 0, 0, 16, 16, 0, 0;\n"
                         "mov.b16 st2 <- interlock1;\n",
                         PADDING_MIRROR_INTERIOR, 0, Image{0, 0, 100, 100});
  EXPECT_DEATH(no_stall.Run(PADDING_MIRROR_INTERIOR), "Check failed: stall->Opcode\\(\\) == OPCODE_stall ldsheet");
}

}  // namespace
}  // namespace translation
