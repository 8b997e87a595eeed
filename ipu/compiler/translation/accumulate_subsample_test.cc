// Grid accumulation lowering: kernels with traversal loops that accumulate into grid buffers give
// the same grid contents on the stencil core before and after the pass; the structure of what the
// pass emits; and the programs it refuses.
#include "ipu/compiler/translation/accumulate_subsample.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/memory.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/testing/pass_test_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/compiler/translation/traversal_code_insertion.h"
#include "platform/ipu_core/stencil_core.h"

namespace translation {
namespace {

using testing::ParseTestProgram;
using testing::ProgramPtr;

std::string Grid(int64_t dx, int64_t dy, const std::string& z, int64_t ox = 0, int64_t oy = 0) {
  return "x, 1, " + std::to_string(ox) + ", " + std::to_string(dx) + ", y, 1, " + std::to_string(oy) + ", " +
         std::to_string(dy) + ", " + z;
}

// A grid buffer record with components [0, z_high].
std::string GridRecord(const std::string& name, int id, const std::string& mods, int64_t dx, int64_t dy,
                       int64_t z_high) {
  return ".buffer " + name + " ACCUM[" + std::to_string(id) + "]" + mods + " 1/" + std::to_string(dx) + ":1/" +
         std::to_string(dy) + " [0..0][0..0][0.." + std::to_string(z_high) +
         "][0..4294967295][0..4294967295] -1 -1 16\n";
}

// The local arrays that a later phase makes records of, for the core to address.
void AddLocalArrays(Program* program) {
  int id = 8;
  std::vector<std::string> names;
  std::vector<InstructionModifiers> modifiers;
  for (const InputOutputBuffer& buffer : program->io_buffers()) {
    for (const char* suffix : {".row", ".diverged"}) {
      names.push_back(buffer.name_ + suffix);
      modifiers.push_back(buffer.modifiers_);
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    InputOutputBuffer record;
    record.name_ = name;
    record.type_ = IO_LOCAL;
    record.buffer_id_ = id++;
    record.max_z_ = 255;
    record.modifiers_ = modifiers[i];
    program->AddIOBuffer(record);
  }
}

struct Image {
  int64_t width;
  int64_t height;
};

// One write of the output memory and the sheet position at which it happened.
struct OutputWrite {
  uint32_t element;
  int64_t origin_x;
  int64_t origin_y;
  int64_t value;
};

// The output memory of a core, recording every write with the core's origin at that moment.
class RecordingMemory : public Memory {
 public:
  RecordingMemory(const Processor* core, Memory* inner) : core_(core), inner_(inner) {}
  int64_t Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) override {
    return inner_->Read(index, x, y, caller);
  }
  void Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) override {
    writes_.push_back({index, core_->GetOrigin(0), core_->GetOrigin(1), value});
    inner_->Write(index, x, y, value, caller);
  }
  bool IsReadable(uint32_t index, uint32_t x, uint32_t y) override { return inner_->IsReadable(index, x, y); }
  using Memory::IsReadable;
  using Memory::Read;
  using Memory::Write;
  const std::vector<OutputWrite>& writes() const { return writes_; }

 private:
  const Processor* core_;
  Memory* inner_;
  std::vector<OutputWrite> writes_;
};

class RecordingCore : public platform::StencilCore {
 public:
  explicit RecordingCore(const platform::StencilCoreConfig& config)
      : platform::StencilCore(config), recording_(this, &output_memory()) {
    set_line_buffer_model(&line_buffers());
  }
  Memory& OutputMemory() override { return recording_; }
  const std::vector<OutputWrite>& writes() const { return recording_.writes(); }

 private:
  RecordingMemory recording_;
};

// Adds the traversal loops and the image's range symbols, then runs the kernel once over the image.
std::unique_ptr<RecordingCore> RunOverImage(Program* program, const Image& image) {
  program->traversal_method().stride_x = 16;
  program->traversal_method().stride_y = 16;
  testing::RunPass<TraversalCodeInsertion>(program);
  for (const auto& [name, value] : {std::make_pair("__k.start.0", int64_t{0}), std::make_pair("__k.end.0", image.width),
                                    std::make_pair("__k.start.1", int64_t{0}),
                                    std::make_pair("__k.end.1", image.height)}) {
    program->AddSymbol(name, value, false);
  }
  ProgramPtr runnable = testing::MakeRunnableCopy(*program);
  if (runnable == nullptr) return nullptr;
  auto core = std::make_unique<RecordingCore>(testing::CoreConfig(testing::IsaVersion1StencilProcessorDescription()));
  if (!core->RunFor(runnable.get(), 5000000)) {
    ADD_FAILURE() << core->invalid_program_message() << "\n" << runnable->ToString();
    return nullptr;
  }
  return core;
}

// Grid buffers of the kernels below, by id: (divisors, components, accumulated values).
struct GridKernel {
  int64_t dx;
  int64_t dy;
  int width;  // bits of the accumulation
};

// The values the kernels add at image position (X, Y) on the sheet at (ox, oy), by element
// (1024 x buffer id + component): __a component 0 gets t2, component 2 gets t1, __b gets t22.
std::map<uint32_t, int64_t> KernelValues(int64_t X, int64_t Y, int64_t ox, int64_t oy) {
  const int64_t t22 = (3 * X + 5 * Y) & 0xFFFF;
  const int64_t t1 = (t22 + ox + 7 * oy) & 0xFFFF;
  return {{0, t1 & 255}, {1, 0}, {2, t1}, {1024, t22}};
}

// What the lowered kernel must output, sheet by sheet: each grid cell's sum over the pixels it
// covers, at the sheet that completes it. Keyed by (element, sheet x, sheet y), sorted values.
std::map<std::tuple<uint32_t, int64_t, int64_t>, std::vector<int64_t>> ExpectedOutputs(const GridKernel& k,
                                                                                       const Image& image,
                                                                                       std::map<uint32_t, int64_t>* totals) {
  constexpr int64_t kSimd = 16;
  const int64_t mask = k.width == 32 ? 0xFFFFFFFF : 0xFFFF;
  std::map<uint32_t, std::map<std::pair<int64_t, int64_t>, int64_t>> partial;  // element -> lane -> sum
  std::map<std::tuple<uint32_t, int64_t, int64_t>, std::vector<int64_t>> outputs;
  const int64_t bx = std::min(k.dx, kSimd);
  const int64_t by = std::min(k.dy, kSimd);
  for (int64_t oy = 0; oy < image.height; oy += kSimd) {
    for (int64_t ox = 0; ox < image.width; ox += kSimd) {
      for (int64_t ly = 0; ly < kSimd; ++ly) {
        for (int64_t lx = 0; lx < kSimd; ++lx) {
          for (const auto& [element, value] : KernelValues(ox + lx, oy + ly, ox, oy)) {
            partial[element][{lx, ly}] += value;
            (*totals)[element] = ((*totals)[element] + value) & mask;
          }
        }
      }
      const bool last_x = ox / k.dx != (ox + kSimd) / k.dx || image.width <= ox + kSimd;
      const bool last_y = oy / k.dy != (oy + kSimd) / k.dy || image.height <= oy + kSimd;
      const bool output = (k.dx <= kSimd && k.dy <= kSimd) || (last_x && last_y);
      if (!output) continue;
      for (auto& [element, lanes] : partial) {
        for (int64_t gy = 0; gy < kSimd; gy += by) {
          for (int64_t gx = 0; gx < kSimd; gx += bx) {
            int64_t sum = 0;
            for (int64_t y = gy; y < gy + by; ++y) {
              for (int64_t x = gx; x < gx + bx; ++x) sum += lanes[{x, y}];
            }
            outputs[{element, ox, oy}].push_back(sum & mask);
          }
        }
        lanes.clear();
      }
    }
  }
  for (auto& [key, values] : outputs) std::sort(values.begin(), values.end());
  return outputs;
}

// A value per lane and sheet that differs across lanes, sheets and components.
constexpr char kValue[] =
    "mul.b16 t20 <- x, 3;\nmul.b16 t21 <- y, 5;\nadd.b16 t22 <- t20, t21;\nadd.b16 t23 <- t22, sx;\n"
    "mul.b16 t24 <- sy, 7;\nadd.b16 t1 <- t23, t24;\nand.b16 t2 <- t1, 255;\n";

// End to end on the core: the kernel with its traversal loops, before the pass (the core's atomic
// grid adds; its accumulator resolves every cell of a buffer component to one element, so it holds
// the component's total) and after it (the outputs the pass emits, recorded with the sheet that
// wrote them, must be the cells' sums at the sheets that complete them).
TEST(AccumulateSubsampleTest, RowAccumulationKeepsTheGridOnTheCore) {
  struct Case {
    GridKernel kernel;
    Image image;
  };
  const Case cases[] = {
      {{1, 1, 16}, {16, 16}},  {{2, 2, 16}, {32, 16}},  {{4, 4, 16}, {32, 32}},  {{16, 16, 16}, {32, 32}},
      {{32, 32, 16}, {32, 48}}, {{32, 16, 16}, {40, 16}}, {{32, 4, 16}, {72, 32}}, {{4, 2, 32}, {20, 16}},
      {{2, 32, 32}, {16, 48}},  {{16, 32, 16}, {16, 40}},
  };
  for (const Case& c : cases) {
    const GridKernel& k = c.kernel;
    const std::string mods = k.width == 32 ? ".b32" : ".b16";
    SCOPED_TRACE(std::to_string(k.dx) + " x " + std::to_string(k.dy) + mods + " on " + std::to_string(c.image.width) +
                 " x " + std::to_string(c.image.height));
    // Two accumulates share the record of __a; __b has one of its own.
    const std::string text = std::string("[k]\n!visa\n") + GridRecord("__a", 0, mods, k.dx, k.dy, 2) +
                             GridRecord("__b", 1, mods, k.dx, k.dy, 0) + kValue + "aadd" + mods + " __a, " +
                             Grid(k.dx, k.dy, "0") + " <- t2;\n" + "aadd" + mods + " __a, " + Grid(k.dx, k.dy, "2") +
                             " <- t1;\n" + "aadd" + mods + " __b, " + Grid(k.dx, k.dy, "0") + " <- t22;\n";
    std::map<uint32_t, int64_t> totals;
    const auto expected = ExpectedOutputs(k, c.image, &totals);

    ProgramPtr before = ParseTestProgram(text);
    std::unique_ptr<RecordingCore> reference = RunOverImage(before.get(), c.image);
    ASSERT_NE(reference, nullptr);
    for (const auto& [element, total] : totals) {
      if (element == 1) continue;  // no accumulate adds to __a's component 1
      EXPECT_EQ(reference->accumulator_memory().Get(element, 0, 0), total) << "element " << element;
    }

    ProgramPtr after = ParseTestProgram(text);
    testing::RunPass<AccumulateSubsample>(after.get());
    AddLocalArrays(after.get());
    std::unique_ptr<RecordingCore> lowered = RunOverImage(after.get(), c.image);
    ASSERT_NE(lowered, nullptr);
    EXPECT_TRUE(lowered->accumulator_memory().values().empty());
    std::map<std::tuple<uint32_t, int64_t, int64_t>, std::vector<int64_t>> outputs;
    for (const OutputWrite& w : lowered->writes()) outputs[{w.element, w.origin_x, w.origin_y}].push_back(w.value);
    for (auto& [key, values] : outputs) std::sort(values.begin(), values.end());
    EXPECT_EQ(outputs, expected);
  }
}

// A histogram kernel: each lane adds an increment to the bin its own index picks.
struct HistogramCase {
  const char* what;
  int64_t dx;
  int64_t dy;
  Image image;
  int width;             // bits of the grid buffer
  int64_t bins;          // z range [0, bins - 1]
  int64_t index_offset;  // subtracted from the raw index: negative indexes
  int64_t index_mask;    // the raw index's spread
  int64_t increment_mask;
};

// The lane (x, y) whose row-array word holds bin `c` after the flush: lane group number k mod 32 in
// the walk of the mask (pairs of group rows, left to right, top row first), lane l = c mod 8 within
// the group (x fastest); the round is c / 256.
std::pair<int64_t, int64_t> BinLane(int64_t c) {
  const int64_t k = (c / 8) % 32;
  const int64_t l = c % 8;
  const int64_t pair = k / 8;
  const int64_t gx = (k % 8) / 2;
  const int64_t gy = 2 * pair + (k % 2);
  return {4 * gx + l % 4, 2 * gy + l / 4};
}

// The outputs the lowered histogram kernel must make, in the order the core writes them (rounds,
// then lanes with x outer), with the sheets that make them.
std::vector<OutputWrite> ExpectedHistogram(const HistogramCase& c, int64_t increment_max) {
  constexpr int64_t kSimd = 16;
  const int64_t wide = c.width == 32 ? 0xFFFFFFFF : 0xFFFF;
  const int64_t rounds = (c.bins + 255) / 256;
  std::map<std::pair<int64_t, int64_t>, std::map<int64_t, int64_t>> shared;  // group -> bin -> count
  std::map<int64_t, int64_t> row;                                            // bin -> flushed sum
  std::vector<OutputWrite> writes;
  const int64_t threshold = 65536 - increment_max * 8;
  for (int64_t oy = 0; oy < c.image.height; oy += kSimd) {
    for (int64_t ox = 0; ox < c.image.width; ox += kSimd) {
      bool vote = false;
      // The core runs the lanes with x outer; each lane's count is the entry's after its add.
      for (int64_t lx = 0; lx < kSimd; ++lx) {
        for (int64_t ly = 0; ly < kSimd; ++ly) {
          const int64_t X = ox + lx;
          const int64_t Y = oy + ly;
          const int64_t raw = (((3 * X + Y + oy) & c.index_mask) - c.index_offset) & 0xFFFF;
          const int64_t bin = std::min(std::max<int64_t>(raw, 0), c.bins - 1);
          const int64_t increment = (3 * X + Y) & c.increment_mask;
          int64_t& count = shared[{lx / 4, ly / 2}][bin];
          count = (count + increment) & 0xFFFF;
          vote = vote || count >= threshold;
        }
      }
      const bool last_x = ox / c.dx != (ox + kSimd) / c.dx || c.image.width <= ox + kSimd;
      const bool last_y = oy / c.dy != (oy + kSimd) / c.dy || c.image.height <= oy + kSimd;
      const bool last = last_x && last_y;
      if (!(last || (vote && c.increment_mask >= 0))) continue;
      for (auto& [group, bins] : shared) {
        for (auto& [bin, count] : bins) row[bin] = (row[bin] + count) & wide;
      }
      shared.clear();
      if (!last) continue;
      const int64_t step_x = c.dx / kSimd;
      const int64_t step_y = c.dy / kSimd;
      for (int64_t i = 0; i < rounds; ++i) {
        std::map<std::pair<int64_t, int64_t>, int64_t> lanes;
        for (int64_t b = 256 * i; b < std::min(c.bins, 256 * (i + 1)); ++b) lanes[BinLane(b)] = row[b];
        for (int64_t lx = 0; lx < kSimd; lx += step_x) {
          for (int64_t ly = 0; ly < kSimd; ly += step_y) {
            writes.push_back({static_cast<uint32_t>(i), ox, oy, lanes[{lx, ly}]});
          }
        }
      }
      row.clear();
    }
  }
  return writes;
}

TEST(AccumulateSubsampleTest, DivergedAccumulationCountsEveryLaneOnTheCore) {
  const HistogramCase cases[] = {
      {"bins inside the range", 16, 16, {32, 32}, 16, 64, 0, 63, 3},
      {"cells of 32 x 32", 32, 32, {64, 32}, 16, 40, 0, 31, 7},
      {"width not a multiple of the divisor", 32, 16, {48, 16}, 16, 24, 0, 31, 1},
      {"indexes above the range and negative ones", 16, 16, {16, 32}, 16, 20, 8, 31, 3},
      {"two rounds of 256 bins, 32-bit sums", 16, 16, {16, 16}, 32, 300, 0, 511, 15},
      // Every lane adds up to 1023 to bin 0: the shared counts pass 2^16 within the column of sheets.
      {"counts that overflow 16 bits on the next sheet", 16, 1024, {16, 1024}, 32, 8, 0, 0, 1023},
  };
  for (const HistogramCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mods = c.width == 32 ? ".b32" : ".b16";
    const std::string text =
        std::string("[k]\n!visa\n") + GridRecord("__h", 0, mods, c.dx, c.dy, c.bins - 1) +
        "mul.b16 t20 <- x, 3;\nadd.b16 t21 <- t20, y;\nadd.b16 t22 <- t21, sy;\nand.b16 t23 <- t22, " +
        std::to_string(c.index_mask) + ";\nsub.b16 t5 <- t23, " + std::to_string(c.index_offset) +
        ";\nand.b16 t6 <- t21, " + std::to_string(c.increment_mask) + ";\naadd" + mods + " __h, " +
        Grid(c.dx, c.dy, "t5") + " <- t6;\n";
    ProgramPtr after = ParseTestProgram(text);
    testing::RunPass<AccumulateSubsample>(after.get());
    EXPECT_EQ(after->grid_accumulation_buffers(), (std::set<std::string>{"__h"}));
    AddLocalArrays(after.get());
    std::unique_ptr<RecordingCore> lowered = RunOverImage(after.get(), c.image);
    ASSERT_NE(lowered, nullptr);
    const std::vector<OutputWrite> expected = ExpectedHistogram(c, c.increment_mask);
    ASSERT_EQ(lowered->writes().size(), expected.size());
    for (size_t w = 0; w < expected.size(); ++w) {
      const OutputWrite& got = lowered->writes()[w];
      EXPECT_EQ(std::make_tuple(got.element, got.origin_x, got.origin_y, got.value),
                std::make_tuple(expected[w].element, expected[w].origin_x, expected[w].origin_y, expected[w].value))
          << "write " << w;
    }
    // The commit runs on the last sheet of each cell, the sheets that output.
    std::set<std::pair<int64_t, int64_t>> last_sheets;
    for (const OutputWrite& w : expected) last_sheets.insert({w.origin_x, w.origin_y});
    EXPECT_EQ(lowered->line_buffers().commits(0), static_cast<int64_t>(last_sheets.size()));
  }
}

std::vector<const Instruction*> WithOpcode(const Program& program, int opcode) {
  std::vector<const Instruction*> found;
  for (const Instruction* inst : program.instructions()) {
    if (inst->Opcode() == opcode) found.push_back(inst);
  }
  return found;
}

TEST(AccumulateSubsampleTest, ProgramWithoutAccumulatesIsUnchanged) {
  const std::string text = std::string("[k]\n!visa\n") + kValue + "output.b16 __o, " + Grid(1, 1, "0") + " <- t1;\n";
  ProgramPtr program = ParseTestProgram(text);
  const std::string before = program->ToString();
  testing::RunPass<AccumulateSubsample>(program.get());
  EXPECT_EQ(program->ToString(), before);
  EXPECT_FALSE(program->bounds().empty());  // the bounds inference ran
  EXPECT_FALSE(program->HasStartAddressAlignment());
}

// The row outputs: their condition, the shifts of the reduction and the start-address alignment.
TEST(AccumulateSubsampleTest, RowOutputsReduceWithTheShiftsTheDivisorNeeds) {
  struct Case {
    int64_t dx, dy;
    std::vector<std::pair<int64_t, int64_t>> shifts;
    bool every_sheet;
    int32_t align_x, align_y;
  };
  const Case cases[] = {
      {1, 1, {}, true, 1, 1},
      {4, 1, {{1, 0}, {2, 0}}, true, 4, 1},
      {2, 4, {{1, 0}, {0, 1}, {0, 2}}, true, 2, 4},
      {32, 16, {{1, 0}, {2, 0}, {4, 0}, {8, 0}, {0, 1}, {0, 2}, {0, 4}, {0, 8}}, false, 16, 16},
      {1, 32, {{0, 1}, {0, 2}, {0, 4}, {0, 8}}, false, 1, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + " x " + std::to_string(c.dy));
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + GridRecord("__a", 0, ".b16", c.dx, c.dy, 0) +
                                          kValue + "aadd.b16 __a, " + Grid(c.dx, c.dy, "0") + " <- t1;\n");
    testing::RunPass<AccumulateSubsample>(program.get());
    EXPECT_TRUE(WithOpcode(*program, OPCODE_aadd).empty());
    std::vector<std::pair<int64_t, int64_t>> shifts;
    for (const Instruction* shift : WithOpcode(*program, OPCODE_shift)) {
      shifts.push_back({shift->ReadConstantInput(1), shift->ReadConstantInput(2)});
    }
    EXPECT_EQ(shifts, c.shifts);
    // One output inside the if the condition guards; constant true when the cells fit a sheet.
    const std::vector<const Instruction*> outputs = WithOpcode(*program, OPCODE_output);
    ASSERT_EQ(outputs.size(), 1u);
    const Instruction* guard = outputs[0]->block_head();
    ASSERT_NE(guard, nullptr);
    ASSERT_EQ(guard->Opcode(), OPCODE_if);
    Operand* condition = guard->Input(1);
    if (c.every_sheet) {
      EXPECT_EQ(condition->ConstantType(), OPERAND_CONSTANT_ScalarPredicateConstant);
    } else {
      ASSERT_NE(condition->producer(), nullptr);
      EXPECT_EQ(condition->producer()->Opcode(), OPCODE_pand);
      // Both halves: the next sheet starts a new cell or leaves the image.
      for (int d = 0; d < 2; ++d) {
        const Instruction* por = condition->producer()->Input(d)->producer();
        ASSERT_EQ(por->Opcode(), OPCODE_por);
        EXPECT_EQ(por->Input(0)->producer()->Opcode(), OPCODE_sne);
        EXPECT_EQ(por->Input(1)->producer()->Opcode(), OPCODE_sle);
      }
    }
    // The output reads the buffer at the lane position with the grid's divisors.
    EXPECT_EQ(outputs[0]->ReadConstantInput(GRID_X_COORD + GRID_COORD_DIVISOR), c.dx);
    EXPECT_EQ(outputs[0]->ReadConstantInput(GRID_Y_COORD + GRID_COORD_DIVISOR), c.dy);
    const StartAddressAlignment align = program->GetStartAddressAlignment();
    EXPECT_EQ(align.x_factor, c.align_x);
    EXPECT_EQ(align.y_factor, c.align_y);
    // The partial sums start at 0 in the preamble.
    const Instruction* preamble = program->front();
    ASSERT_EQ(preamble->Opcode(), OPCODE_if);
    EXPECT_EQ(preamble->Input(1)->ToString(), "__preamble");
  }
}

TEST(AccumulateSubsampleTest, DivergedFloatingAccumulationHasNoOverflowVote) {
  for (const auto& [opcode, votes] : {std::make_pair("aadd", 1u), std::make_pair("aaddfp", 0u)}) {
    SCOPED_TRACE(opcode);
    ProgramPtr program = ParseTestProgram(std::string("[k]\n!visa\n") + GridRecord("__h", 0, ".b16", 16, 16, 15) +
                                          "and.b16 t5 <- x, 15;\nand.b16 t6 <- y, 3;\n" + opcode + ".b16 __h, " +
                                          Grid(16, 16, "t5") + " <- t6;\n");
    testing::RunPass<AccumulateSubsample>(program.get());
    const std::vector<const Instruction*> vote = WithOpcode(*program, OPCODE_voteor);
    ASSERT_EQ(vote.size(), votes);
    const std::vector<const Instruction*> daadd =
        WithOpcode(*program, std::string(opcode) == "aadd" ? OPCODE_daadd : OPCODE_daaddfp);
    ASSERT_EQ(daadd.size(), 1u);
    if (votes == 1) {
      // 2^16 less the largest increment (3) of the 8 lanes that share an entry.
      const Instruction* sle = vote[0]->Input(0)->producer();
      EXPECT_EQ(sle->ReadConstantInput(0), 65536 - 24);
      EXPECT_EQ(sle->Input(1), daadd[0]->Output(0));
    }
    EXPECT_FALSE(program->HasStartAddressAlignment());
  }
}

class AccumulateSubsampleDeathTest : public ir_testing::FatalTextTest {};

TEST_F(AccumulateSubsampleDeathTest, Refusals) {
  const std::string a = GridRecord("__a", 0, ".b16", 4, 4, 3);
  const std::string h = GridRecord("__h", 0, ".b16", 16, 16, 15);
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {a + "aadd.b16 __a, " + Grid(4, 4, "0") + " <- t1;\naadd.b16 __a, " + Grid(4, 4, "1", 1) + " <- t1;\n",
       "Check failed: offset_x_ == aadd->ReadConstantInput(GRID_X_COORD + GRID_COORD_OFFSET) "},
      {a + "aadd.b16 __a, " + Grid(4, 4, "0") + " <- t1;\naaddfp.b16 __a, " + Grid(4, 4, "1") + " <- t1;\n",
       "Check failed: opcode_ == AtomicToArithmeticOpcode(aadd->Opcode()) "},
      {a + "aadd.b16 __a, " + Grid(4, 4, "0") + " <- t1;\naadd.b16 __a, " + Grid(4, 2, "1") + " <- t1;\n",
       "Check failed: divisor_y_ == aadd->ReadConstantInput(GRID_Y_COORD + GRID_COORD_DIVISOR) "},
      {a + "aadd.b16 __a, " + Grid(4, 4, "0") + " <- t1;\naadd.s.b16 __a, " + Grid(4, 4, "1") + " <- t1;\n",
       "Check failed: modifiers_bits == aadd->modifiers().bits() modifiers_ == aadd->modifiers() (.b16 vs. .s.b16)"},
      {a + "aadd.b16 __a, x, 2, 0, 4, y, 1, 0, 4, 0 <- t1;\n",
       "Check failed: 1 == aadd->ReadConstantInput(GRID_X_COORD + GRID_COORD_SCALE) "},
      {a + "aadd.b16 __a, x, 1, 0, 4, y, 1, 0, 6, 0 <- t1;\n",
       "Check failed: (divisor_y_ % stp_desc.simd_height_) == 0 || base::is_power_of_two(divisor_y_) "},
      {a + "aadd.b16 __a, x, 1, 0, 0, y, 1, 0, 4, 0 <- t1;\n",
       "Check failed: divisor_x_ >= 1 grid divisor must be at least 1"},
      {a + "aadd.b16 __a, " + Grid(4, 4, "0") + " <- t1;\n" + "aadd.b16 __a, " + Grid(4, 4, "1", 0, 2) + " <- t1;\n",
       "Check failed: offset_y_ == aadd->ReadConstantInput(GRID_Y_COORD + GRID_COORD_OFFSET) "},
      {h + "and.b16 t7 <- y, 3;\nsub.s.b16 t6 <- t7, 3;\naadd.s.b16 __h, " + Grid(16, 16, "t5") + " <- t6;\n",
       "Check failed: 0 <= increment_bound.min_ (-3 vs. 0)"},
      {GridRecord("__h", 0, ".b8", 16, 16, 15) + "and.b8 t6 <- y, 3;\naadd.b8 __h, " + Grid(16, 16, "t5") +
           " <- t6;\n",
       "Check failed: 16 == mods.width_ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FATAL(
        {
          ProgramPtr program = ParseTestProgram("[k]\n!visa\n" + c.text);
          AccumulateSubsample(program.get(), testing::DefaultStencilProcessorDescription()).Translate();
        },
        "accumulate_subsample.cc", c.message);
  }
  // Diverged accumulates of one buffer in two blocks.
  EXPECT_FATAL(
      {
        ProgramPtr program = ParseTestProgram("[k]\n!visa\n" + h + "and.b16 t6 <- y, 3;\naadd.b16 __h, " +
                                              Grid(16, 16, "t5") + " <- t6;\n");
        Instruction* aadd = program->back();
        Instruction* if_block = InsertIf(aadd, program->GetSymbolOperand("__c"));
        Instruction* clone = CloneInstruction(aadd);
        program->InsertBefore(GetBlockEnd(if_block), clone);
        clone->set_block_head(if_block);
        AccumulateSubsample(program.get(), testing::DefaultStencilProcessorDescription()).Translate();
      },
      "accumulate_subsample.cc", "Check failed: buffer_status.last_instruction_->block_head() == daadd->block_head() ");
  // A diverged flush needs whole sheets per cell (the math helpers' check).
  EXPECT_FATAL(
      {
        ProgramPtr program = ParseTestProgram("[k]\n!visa\n" + GridRecord("__h", 0, ".b16", 4, 16, 15) +
                                              "and.b16 t6 <- y, 3;\naadd.b16 __h, " + Grid(4, 16, "t5") + " <- t6;\n");
        AccumulateSubsample(program.get(), testing::DefaultStencilProcessorDescription()).Translate();
      },
      "math_helpers.h", "Check failed: 0 == a % b ");
  // A start-address alignment with an offset, and a lane group other than 4 x 2.
  EXPECT_FATAL(
      {
        ProgramPtr program = ParseTestProgram("[k]\n!visa\n" + a + "aadd.b16 __a, " + Grid(4, 4, "0") + " <- t1;\n");
        StartAddressAlignment align;
        align.x_factor = 2;
        align.x_offset = 1;
        program->SetStartAddressAlignment(align);
        AccumulateSubsample(program.get(), testing::DefaultStencilProcessorDescription()).Translate();
      },
      "accumulate_subsample.cc", "Check failed: align.offset.x == 0 ");
  EXPECT_FATAL(
      {
        ProgramPtr program = ParseTestProgram("[k]\n!visa\n" + h + "and.b16 t6 <- y, 3;\naadd.b16 __h, " +
                                              Grid(16, 16, "t5") + " <- t6;\n");
        StencilProcessorDescription description = testing::DefaultStencilProcessorDescription();
        description.lane_group_width_ = 2;
        description.lane_group_height_ = 4;
        AccumulateSubsample(program.get(), description).Translate();
      },
      "accumulate_subsample.cc", "Check failed: 2 == stp_desc_->lane_group_height_ ");
}

}  // namespace
}  // namespace translation
