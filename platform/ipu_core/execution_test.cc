// Memory, special, status and transfer instructions run on the stencil core.
#include <signal.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/log_capture.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/sheet_generator_registers.h"
#include "platform/ipu_core/core_test_util.h"

namespace platform {
namespace {

using namespace testing_support;  // NOLINT

int64_t LaneValue(int32_t x, int32_t y) { return x + 10 * y; }

// A line-buffer model that records what it is handed.
class RecordingModel : public LineBufferModel {
 public:
  void SheetStore(const ExecutionContext&, Operand* output, const std::vector<Operand*>& stored,
                  const LineBufferAccess& access, const std::array<int64_t, 3>& sheet_position,
                  const LineBufferFlags& flags) override {
    calls.push_back("stsheet");
    this->output = output;
    operands = stored;
    this->access = access;
    this->sheet_position = sheet_position;
    this->flags = flags;
  }
  void Commit(const ExecutionContext&, Operand* target, const LineBufferAccess& access,
              const LineBufferFlags& flags) override {
    calls.push_back("commit");
    output = target;
    this->access = access;
    this->flags = flags;
  }
  void Read(const ExecutionContext&, Operand* output, const std::vector<Operand*>& destinations,
            const LineBufferRequest& request) override {
    calls.push_back("read");
    this->output = output;
    operands = destinations;
    this->request = request;
  }
  void Write(const ExecutionContext&, Operand* output, const std::vector<Operand*>& sources,
             const LineBufferRequest& request) override {
    calls.push_back("write");
    this->output = output;
    operands = sources;
    this->request = request;
  }
  int64_t Consume(const ExecutionContext&, const LineBufferRequest& request) override {
    calls.push_back("consume");
    this->request = request;
    return 77;
  }

  std::vector<std::string> calls;
  Operand* output = nullptr;
  std::vector<Operand*> operands;
  LineBufferAccess access;
  std::array<int64_t, 3> sheet_position = {};
  LineBufferFlags flags = {};
  LineBufferRequest request;
};

class ExecutionTest : public CoreTest {
 protected:
  explicit ExecutionTest(const StencilCoreConfig& config = SmallConfig()) : CoreTest(config) {
    core_.SetProgram(program_.get());
  }
};

StencilCoreConfig PairGroups() {
  StencilCoreConfig config = SmallConfig();
  config.group_width = 2;
  return config;
}

class GroupedExecutionTest : public ExecutionTest {
 protected:
  GroupedExecutionTest() : ExecutionTest(PairGroups()) {}
};

// ---------------------------------------------------------------------------------------------
// Local memory

TEST_F(ExecutionTest, LoadAndStorePlaceABufferAt256ElementsPerId) {
  const int64_t local = AddBuffer("scratch", IO_LOCAL, 2);
  Execute(Make(OPCODE_store, {}, {}, {C(local), C(5), Pos(3)}));
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(core_.local_memory().Get(2 * 256 + 5, x, 1), x);
  Operand* loaded = T(1);
  Execute(Make(OPCODE_load, {}, {loaded}, {C(local), C(5)}));
  EXPECT_EQ(At(loaded, 3, 0), 3);
  core_.local_memory().Set(2 * 256 + 255, 1, 0, 99);
  Operand* last = T(2);
  Execute(Make(OPCODE_load, {}, {last}, {C(local), C(255)}));
  EXPECT_EQ(At(last, 1, 0), 99);
}

TEST_F(GroupedExecutionTest, DivergentAccumulateAndSharedLoadAgreeOnTheBufferPlace) {
  // Groups of 2 lanes: element i of buffer id 1 lives at pooled address 1 * 256 * 2 + i, that is in
  // the lane i mod 2 of the group, element (512 + i) / 2.
  const int64_t pooled = AddBuffer("pooled", IO_GROUP_LOCAL, 1);
  core_.local_memory().Set(257, 1, 0, 100);
  core_.local_memory().Set(257, 3, 0, 200);
  Operand* sums = T(1);
  Execute(Make(OPCODE_daadd, {}, {sums}, {C(pooled), C(3), C(5)}));
  // The two lanes of a group add in turn; each sees the sum so far.
  EXPECT_EQ(At(sums, 0, 0), 105);
  EXPECT_EQ(At(sums, 1, 0), 110);
  EXPECT_EQ(At(sums, 2, 0), 205);
  EXPECT_EQ(At(sums, 3, 0), 210);
  EXPECT_EQ(core_.local_memory().Get(257, 1, 0), 110);
  Operand* shared = T(2);
  Execute(Make(OPCODE_load, {kShared}, {shared}, {C(pooled), C(3)}));
  EXPECT_EQ(At(shared, 0, 0), 110);
  EXPECT_EQ(At(shared, 1, 0), 110);
  EXPECT_EQ(At(shared, 2, 0), 210);
  // An element beyond the lane's memory is not readable: the output keeps its value.
  SetLanes(OPERAND_REGISTER_Temp, 3, [](int32_t, int32_t) { return -7; });
  Operand* unreadable = T(3);
  Execute(Make(OPCODE_load, {kShared}, {unreadable}, {C(pooled), C(5000)}));
  EXPECT_EQ(At(unreadable, 0, 0), -7);
  EXPECT_FALSE(core_.invalid_program());
}

TEST_F(ExecutionTest, FloatingDivergentAccumulate) {
  const int64_t pooled = AddBuffer("pooled", IO_GROUP_LOCAL, 0);
  core_.local_memory().Set(4, 2, 1, 0x3C00);
  Operand* sum = T(1);
  Execute(Make(OPCODE_daaddfp, {}, {sum}, {C(pooled), C(4), C(0x3C00)}));
  EXPECT_EQ(At(sum, 2, 1), 0x4000);
  EXPECT_EQ(core_.local_memory().Get(4, 2, 1), 0x4000);
}

TEST_F(ExecutionTest, GridAccumulateAddsTheBlockOfEachGridLane) {
  const int64_t accumulator = AddBuffer("histogram", IO_ACCUMULATOR, 1);
  SetLanes(OPERAND_REGISTER_Temp, 9, LaneValue);
  // x: scale 1, offset 0, divisor 2; y: scale 1, offset 3, divisor 1; component 0 of buffer id 1.
  core_.accumulator_memory().Set(1024, 0, 3, 100);
  Execute(Make(OPCODE_aadd, {}, {},
               {C(accumulator), Pos(0), C(1), C(0), C(2), Pos(1), C(1), C(3), C(1), C(0), T(9)}));
  // Lanes with even x act and add their 2 by 1 block (dy = 1): 0 + 1, 10 + 11, 2 + 3 and 12 + 13.
  // Every one of them resolves to buffer coordinate (0, 3).
  EXPECT_EQ(core_.accumulator_memory().Get(1024, 0, 3), 152);
  EXPECT_EQ(core_.accumulator_memory().size(), 1u);

  const int64_t halves = AddBuffer("halves", IO_ACCUMULATOR, 2);
  core_.accumulator_memory().Set(2048, 0, 0, 0x3C00);
  SetLanes(OPERAND_REGISTER_Temp, 10, [](int32_t, int32_t) { return 0x3C00; });
  Execute(Make(OPCODE_aaddfp, {}, {},
               {C(halves), Pos(0), C(1), C(0), C(1), Pos(1), C(1), C(0), C(1), C(0), T(10)}));
  // Every lane maps to buffer coordinate (0, 0) and adds 1.0: 1 + 8 = 9.
  EXPECT_EQ(core_.accumulator_memory().Get(2048, 0, 0), 0x4880);
}

TEST_F(ExecutionTest, ResolveGridCoordinate) {
  aaddInstruction instruction;
  core_.SetOrigin(4, 0);
  const int64_t offset_and_divisor[] = {5, 1, 3, 2};
  EXPECT_EQ(instruction.ResolveGridCoordinate(0, Lane(0, 0), offset_and_divisor), 2);
  const int64_t scaled[] = {5, 2, 0, 1};
  EXPECT_EQ(instruction.ResolveGridCoordinate(0, Lane(0, 0), scaled), 2);
  // Rounding towards minus infinity.
  core_.SetOrigin(-3, 0);
  const int64_t halved[] = {-3, 1, -2, 2};
  EXPECT_EQ(instruction.ResolveGridCoordinate(0, Lane(0, 0), halved), -1);
}

// ---------------------------------------------------------------------------------------------
// Divergent loads

TEST_F(ExecutionTest, MaskedDivergentLoads) {
  core_.data_memory().Set(7, 2, 1, 55);
  Operand* enabled = T(1);
  Execute(Make(OPCODE_lddm, {}, {enabled}, {C(-1), C(1), C(0x10007)}));
  EXPECT_EQ(At(enabled, 2, 1), 55);
  Operand* disabled = T(2);
  Execute(Make(OPCODE_lddm, {}, {disabled}, {C(-1), C(0), C(7)}));
  EXPECT_EQ(At(disabled, 2, 1), 0xFFFF);
  SetLanes(OPERAND_REGISTER_Temp, 3, [](int32_t, int32_t) { return 12; });
  Operand* unreadable = T(3);
  Execute(Make(OPCODE_lddm, {}, {unreadable}, {C(-1), C(1), C(300)}));
  EXPECT_EQ(At(unreadable, 0, 0), 12);

  // vlddm: word address / word size selects input 4 + k; past the registers the sentinel.
  SetLanes(OPERAND_REGISTER_Temp, 20, [](int32_t x, int32_t) { return 100 + x; });
  SetLanes(OPERAND_REGISTER_Temp, 21, [](int32_t x, int32_t) { return 200 + x; });
  Operand* word = T(4);
  Execute(Make(OPCODE_vlddm, {}, {word}, {C(9), C(1), C(4), C(4), T(20), T(21)}));
  EXPECT_EQ(At(word, 3, 0), 203);
  Operand* past = T(5);
  Execute(Make(OPCODE_vlddm, {}, {past}, {C(9), C(1), C(8), C(4), T(20), T(21)}));
  EXPECT_EQ(At(past, 0, 0), 0xBEEF);
  Operand* masked = T(6);
  Execute(Make(OPCODE_vlddm, {}, {masked}, {C(9), C(0), C(4), C(4), T(20), T(21)}));
  EXPECT_EQ(At(masked, 0, 0), 9);
}

// ---------------------------------------------------------------------------------------------
// Constant, table, lane and scalar memories

TEST_F(ExecutionTest, ConstantAndTableLoads) {
  const int64_t constants = AddBuffer("constants", IO_CONSTANTS, 3, 0, 9);
  core_.constant_memory().Set(3 << 20, 0, 0, 11);
  core_.constant_memory().Set((3 << 20) + 4, 0, 0, 15);
  Operand* first = T(1);
  Execute(Make(OPCODE_ldc, {}, {first}, {C(constants), C(0)}));
  EXPECT_EQ(At(first, 3, 1), 11);
  Operand* fifth = T(2);
  Execute(Make(OPCODE_ldc, {}, {fifth}, {C(constants), C(4)}));
  EXPECT_EQ(At(fifth), 15);

  const int64_t table = AddBuffer("table", IO_LUT, 1, 0, 15);
  for (int i = 0; i < 4; ++i) core_.table_memory().Set((1 << 20) + 6 + i, 0, 0, 60 + i);
  Operand* a = T(3);
  Operand* b = T(4);
  Operand* c = T(5);
  Execute(Make(OPCODE_lut, {}, {a, b, c}, {C(table), C(6)}));
  EXPECT_EQ(At(a), 60);
  EXPECT_EQ(At(b), 61);
  EXPECT_EQ(At(c), 62);
}

TEST_F(ExecutionTest, LaneMemoryLoadsAndStores) {
  Execute(Make(OPCODE_stp, {}, {}, {C(3), Pos(3)}));
  EXPECT_EQ(core_.data_memory().Get(3, 2, 0), 2);
  Operand* loaded = T(1);
  Execute(Make(OPCODE_ldp, {}, {loaded}, {C(3)}));
  EXPECT_EQ(At(loaded, 3, 1), 3);
  // A masked store with the lane disabled writes nothing; a masked load gives the fallback.
  Execute(Make(OPCODE_stpm, {}, {}, {C(0), C(3), C(50)}));
  EXPECT_EQ(core_.data_memory().Get(3, 2, 0), 2);
  Execute(Make(OPCODE_stpm, {}, {}, {C(1), C(4), C(50)}));
  EXPECT_EQ(core_.data_memory().Get(4, 2, 0), 50);
  Operand* fallback = T(2);
  Execute(Make(OPCODE_ldpm, {}, {fallback}, {C(8), C(0), C(4)}));
  EXPECT_EQ(At(fallback), 8);
  Operand* masked = T(3);
  Execute(Make(OPCODE_ldpm, {}, {masked}, {C(8), C(1), C(4)}));
  EXPECT_EQ(At(masked), 50);
  Execute(Make(OPCODE_stia, {}, {}, {C(9), C(-4)}));
  EXPECT_EQ(core_.data_memory().Get(9, 1, 1), 0xFFFC);

  // Divergent: address = element * 24 lanes (6 by 4 with the halo) + lane id; lane 7 is (1, 1).
  core_.data_memory().Set(3, 1, 1, 99);
  Operand* divergent = T(4);
  Execute(Make(OPCODE_ldd, {}, {divergent}, {C(3 * 24 + 7)}));
  EXPECT_EQ(At(divergent, 0, 0), 99);
  EXPECT_EQ(At(divergent, 3, 1), 99);
  Execute(Make(OPCODE_stdm, {}, {}, {C(1), C(2 * 24 + 8), C(42)}));
  EXPECT_EQ(core_.data_memory().Get(2, 2, 1), 42);
}

TEST_F(ExecutionTest, ScalarMemoryLoadsAndStores) {
  core_.scalar_memory().Set(10, 0, 0, 1);
  core_.scalar_memory().Set(11, 0, 0, 0x12345);
  core_.scalar_memory().Set(12, 0, 0, 3);
  Operand* u0 = ST(1);
  Operand* u1 = ST(2);
  Operand* u2 = ST(3);
  Execute(Make(OPCODE_ldu, {}, {u0, u1, u2}, {C(10)}));
  EXPECT_EQ(At(u0), 1);
  EXPECT_EQ(At(u1), 0x2345);
  EXPECT_EQ(At(u2), 3);
  // ldw rounds the address down to an even one.
  Operand* w0 = ST(4);
  Operand* w1 = ST(5);
  Execute(Make(OPCODE_ldw, {}, {w0, w1}, {C(11)}));
  EXPECT_EQ(At(w0), 1);
  EXPECT_EQ(At(w1), 0x2345);
  Execute(Make(OPCODE_stu, {}, {}, {C(20), C(0x1FFFF)}));
  EXPECT_EQ(core_.scalar_memory().Get(20), 0xFFFF);
  Execute(Make(OPCODE_stw, {}, {}, {C(31), C(7), C(8)}));
  EXPECT_EQ(core_.scalar_memory().Get(30), 7);
  EXPECT_EQ(core_.scalar_memory().Get(31), 8);
  // ldw at -3 reads -4 and -3: outside the memory, which stops the core.
  Execute(Make(OPCODE_ldw, {}, {ST(6), ST(7)}, {C(-3)}));
  EXPECT_TRUE(core_.invalid_program());
  EXPECT_EQ(core_.invalid_program_message(),
            "Trying to read from outside scalar memory, index=4294967292, x=-32768, y=-32768 from "
            "ldwInstruction::Execute");
}

TEST_F(ExecutionTest, VectorRegisterSelections) {
  Operand* picked = T(1);
  Execute(Make(OPCODE_vldpm, {}, {picked}, {C(5), C(1), C(2), C(2), C(30), C(31)}));
  EXPECT_EQ(At(picked), 31);
  Operand* sentinel = T(2);
  Execute(Make(OPCODE_vldpm, {}, {sentinel}, {C(5), C(1), C(4), C(2), C(30), C(31)}));
  EXPECT_EQ(At(sentinel), 0xBEEF);
  Operand* inactive = T(3);
  Execute(Make(OPCODE_vldpm, {}, {inactive}, {C(5), C(0), C(2), C(2), C(30), C(31)}));
  EXPECT_EQ(At(inactive), 5);

  // vstpm replaces the selected register and copies the others.
  Operand* v0 = T(4);
  Operand* v1 = T(5);
  Execute(Make(OPCODE_vstpm, {}, {v0, v1}, {C(1), C(2), C(99), C(2), C(30), C(31)}));
  EXPECT_EQ(At(v0), 30);
  EXPECT_EQ(At(v1), 99);

  // vldu (scalar): output i takes input base + 2 + i.
  Operand* u0 = ST(6);
  Operand* u1 = ST(7);
  Execute(Make(OPCODE_vldu, {}, {u0, u1}, {C(1), C(0), C(40), C(41), C(42)}));
  EXPECT_EQ(At(u0), 41);
  EXPECT_EQ(At(u1), 42);
}

TEST_F(ExecutionTest, InputAndOutputAtBufferCoordinates) {
  const int64_t image = AddBuffer("image", IO_INPUT, 0);
  const int64_t result = AddBuffer("result", IO_OUTPUT, 1);
  core_.SetOrigin(8, 0);
  // x: the stage's x (8) against the lane's position 8 + lx with offset 5 gives 5 - lx; y: the
  // lane's own position with offset 1 gives 1.
  for (int x = 0; x < 4; ++x) core_.input_memory().Set(0, 5 - x, 1, 100 + x);
  Operand* pixel = T(1);
  Execute(Make(OPCODE_input, {}, {pixel}, {C(image), SPos(0), C(1), C(5), C(1), Pos(1), C(1), C(1), C(1), C(0)}));
  EXPECT_EQ(At(pixel, 2, 0), 102);
  EXPECT_EQ(At(pixel, 0, 1), 100);
  // Output with an x step of 2: only even lanes write. x: 6 + (8 - f) + f - 2 * floor(f / 2), halved,
  // is 3 - lx / 2; y: 1 - ly.
  SetLanes(OPERAND_REGISTER_Temp, 9, LaneValue);
  Execute(Make(OPCODE_output, {}, {},
               {C(result), SPos(0), C(1), C(6), C(2), SPos(1), C(1), C(1), C(1), C(0), T(9)}));
  EXPECT_EQ(core_.output_memory().Get(1024, 3, 1), 0);
  EXPECT_EQ(core_.output_memory().Get(1024, 3, 0), 10);
  EXPECT_EQ(core_.output_memory().Get(1024, 2, 1), 2);
  EXPECT_EQ(core_.output_memory().Get(1024, 2, 0), 12);
  EXPECT_EQ(core_.output_memory().size(), 4u);
}

StencilCoreConfig AbsoluteGridConfig() {
  StencilCoreConfig config = SmallConfig();
  config.absolute_grid_coordinates = true;
  config.linked_outputs = {{1, 2}};
  return config;
}

class AbsoluteGridTest : public CoreTest {
 protected:
  AbsoluteGridTest() : CoreTest(AbsoluteGridConfig()) {}
};

// At buffer coordinates a lane reaches floor((scale x coordinate + offset) / divisor): the input
// memory holds an image that each lane reads at its own pixel, and an output of a linked buffer is
// read back through the input buffer it is linked to.
TEST_F(AbsoluteGridTest, AccessesReachTheirPixelsAndLinkedOutputsReadBack) {
  const int64_t image = AddBuffer("image", IO_INPUT, 0);
  const int64_t result = AddBuffer("result", IO_OUTPUT, 1);
  const int64_t linked = AddBuffer("result again", IO_INPUT, 2);
  core_.SetOrigin(8, 0);
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 16; ++x) core_.input_memory().Set(0, x, y, 100 * y + x);
  }
  Operand* pixel = T(1);
  // x: 8 + lx + 5; y: ly + 1.
  Execute(Make(OPCODE_input, {}, {pixel}, {C(image), Pos(0), C(1), C(5), C(1), Pos(1), C(1), C(1), C(1), C(0)}));
  EXPECT_EQ(At(pixel, 2, 0), 115);
  EXPECT_EQ(At(pixel, 0, 1), 213);
  // Output with an x divisor of 2: the even lanes write (8 + lx + 6) / 2 = 7 + lx / 2; y: ly + 1.
  SetLanes(OPERAND_REGISTER_Temp, 9, LaneValue);
  Execute(Make(OPCODE_output, {}, {},
               {C(result), Pos(0), C(1), C(6), C(2), Pos(1), C(1), C(1), C(1), C(0), T(9)}));
  const std::vector<std::tuple<uint32_t, uint32_t, int32_t, int32_t>> written = {
      {7, 1, 0, 0}, {8, 1, 2, 0}, {7, 2, 0, 1}, {8, 2, 2, 1}};
  EXPECT_EQ(core_.output_memory().size(), written.size());
  for (const auto& [x, y, lane_x, lane_y] : written) {
    EXPECT_EQ(core_.output_memory().Get(1024, x, y), LaneValue(lane_x, lane_y)) << x << ", " << y;
    EXPECT_EQ(core_.input_memory().Get(2048, x, y), LaneValue(lane_x, lane_y)) << x << ", " << y;
  }
  // The linked input reads what was written: lane (3, 1) the pixel (8, 2) of lane (2, 1).
  Operand* back = T(2);
  Execute(Make(OPCODE_input, {}, {back}, {C(linked), Pos(0), C(1), C(6), C(2), Pos(1), C(1), C(1), C(1), C(0)}));
  EXPECT_EQ(At(back, 3, 1), LaneValue(2, 1));
}

// A write of a scalar position moves the origin along its axis: traversal loops count in them.
TEST_F(ExecutionTest, WritesOfTheScalarPositionsMoveTheOrigin) {
  core_.SetOrigin(8, 3);
  Execute(Make(OPCODE_mov, {kS}, {SPos(0)}, {C(40)}));
  EXPECT_EQ(core_.GetOrigin(0), 40);
  EXPECT_EQ(core_.GetOrigin(1), 3);
  Execute(Make(OPCODE_add, {kS}, {SPos(1)}, {SPos(1), C(16)}));
  EXPECT_EQ(core_.GetOrigin(0), 40);
  EXPECT_EQ(core_.GetOrigin(1), 19);
  Operand* pixel = T(1);
  Execute(Make(OPCODE_mov, {kS}, {pixel}, {Pos(0)}));
  EXPECT_EQ(At(pixel, 2, 0), 42);
}

// ---------------------------------------------------------------------------------------------
// Line-buffer accesses and I/O starts

TEST_F(ExecutionTest, SheetStoreAndCommitReachTheModel) {
  RecordingModel model;
  core_.set_line_buffer_model(&model);
  const int64_t sheet = AddBuffer("out", IO_OUTPUT, 0);
  Operand* handle = ST(1);
  Instruction* store = Make(OPCODE_stsheet, {INSTRUCTION_MODIFIER_phys, INSTRUCTION_MODIFIER_nb}, {handle},
                            {C(sheet), C(16), C(32), C(2), C(1), C(0), C(1), C(0), C(0), C(0), C(5), C(6), C(0),
                             C(0), S(3), S(4)});
  Execute(store);
  ASSERT_EQ(model.calls, std::vector<std::string>{"stsheet"});
  EXPECT_EQ(model.output, handle);
  EXPECT_EQ(model.operands.size(), 2u);
  EXPECT_EQ(model.access.buffer_index, sheet);
  EXPECT_EQ(model.access.buffer, &program_->io_buffers()[static_cast<size_t>(sheet)]);
  EXPECT_EQ(model.access.coordinates, (std::array<int64_t, 3>{16, 32, 2}));
  EXPECT_EQ(model.access.reserved, -1);
  EXPECT_TRUE(model.access.physical);
  EXPECT_EQ(model.sheet_position, (std::array<int64_t, 3>{0, 5, 6}));
  EXPECT_EQ(model.flags, (LineBufferFlags{false, true, false, false, true, false, false}));

  Execute(Make(OPCODE_commit, {INSTRUCTION_MODIFIER_chk}, {},
               {C(sheet), C(16), C(32), C(7), C(1), C(1), C(1), C(1)}));
  EXPECT_EQ(model.calls.back(), "commit");
  EXPECT_EQ(model.output, nullptr);
  EXPECT_EQ(model.access.coordinates, (std::array<int64_t, 3>{16, 32, 0}));
  EXPECT_FALSE(model.access.physical);
  EXPECT_EQ(model.flags, (LineBufferFlags{true, true, true, true, false, false, false}));
  // Disabled accesses do nothing.
  Execute(Make(OPCODE_commit, {}, {}, {C(sheet), C(0), C(0), C(0), C(0), C(0), C(0), C(0)}));
  EXPECT_EQ(model.calls.size(), 2u);
}

TEST_F(ExecutionTest, LineBufferStoreKeepsSheetPixels) {
  core_.set_line_buffer_model(&core_.line_buffers());
  const int64_t sheet = AddBuffer("out", IO_OUTPUT, 0);
  SetLanes(OPERAND_REGISTER_Shift, 3, LaneValue);
  Execute(Make(OPCODE_stsheet, {}, {ST(1)},
               {C(sheet), C(16), C(32), C(2), C(1), C(0), C(0), C(0), C(0), C(0), C(0), C(0), C(0), C(0), S(3)}));
  EXPECT_EQ(core_.line_buffers().GetPixel(sheet, 2, 19, 33), 13);
  EXPECT_FALSE(core_.line_buffers().HasPixel(sheet, 2, 20, 33));  // the halo is not stored
  Execute(Make(OPCODE_commit, {}, {}, {C(sheet), C(16), C(32), C(0), C(1), C(0), C(0), C(0)}));
  EXPECT_EQ(core_.line_buffers().commits(sheet), 1);

  // Reading the sheet back one column to the left fills the halo from the pixels around it.
  core_.line_buffers().SetPixel(sheet, 2, 15, 32, -5);
  Operand* back = S(4);
  Execute(Make(OPCODE_ldsheet, {}, {ST(2), back},
               {C(sheet), C(16), C(32), C(2), C(1), C(0), C(0), C(0), C(0), C(0), C(0), C(0), C(0), C(0)}));
  EXPECT_EQ(At(back, 3, 1), 13);
  EXPECT_EQ(At(back, 5, 0), -5);  // the last halo column stands for x - 1
  EXPECT_EQ(At(back, 4, 0), 0);   // x + 4 was never stored
}

TEST_F(ExecutionTest, VectorTransfersAndSheetReads) {
  RecordingModel model;
  core_.set_line_buffer_model(&model);
  const int64_t lines = AddBuffer("lines", IO_INPUT, 0);
  core_.SetOrigin(16, 0);
  std::vector<Operand*> inputs = {C(lines), C(48), C(3), C(0), C(1)};
  Operand* handle = ST(1);
  Execute(Make(OPCODE_ldvec, {INSTRUCTION_MODIFIER_raw}, {handle, T(2), T(3)}, inputs));
  ASSERT_EQ(model.calls.back(), "read");
  EXPECT_EQ(model.output, handle);
  EXPECT_EQ(model.operands.size(), 2u);
  EXPECT_EQ(model.request.coordinates[0], 8);  // (48 - 16) / 16 blocks of 4 columns
  EXPECT_EQ(model.request.coordinates[1], 12);
  EXPECT_EQ(model.request.columns, 4);
  EXPECT_EQ(model.request.rows, 4);
  EXPECT_TRUE(model.request.raw);

  std::vector<Operand*> store_inputs = {C(lines), C(16), C(0), C(0), C(1)};
  for (int i = 5; i < 14; ++i) store_inputs.push_back(C(0));
  for (int i = 0; i < 17; ++i) store_inputs.push_back(T(i + 1));
  Execute(Make(OPCODE_stvec, {}, {ST(3)}, store_inputs));
  EXPECT_EQ(model.calls.back(), "write");
  EXPECT_EQ(model.operands.size(), 17u);
  EXPECT_EQ(model.request.columns, 8);  // 17 operands take two blocks

  Execute(Make(OPCODE_ldsheet, {INSTRUCTION_MODIFIER_flip_y}, {ST(4), S(5)},
               {C(lines), C(1), C(2), C(3), C(1), C(1), C(0), C(1), C(8), C(9), C(10), C(0xFFFFFFFF), C(5), C(1)}));
  EXPECT_EQ(model.request.coordinates, (std::array<int64_t, 3>{1, 2, 3}));
  EXPECT_EQ(model.request.switches, (std::array<bool, 3>{true, false, true}));
  EXPECT_EQ(model.request.values, (std::array<int64_t, 4>{8, 9, 10, -1}));
  EXPECT_EQ(model.request.offset, -(5 + (int64_t{1} << 32)));
  EXPECT_TRUE(model.request.flip_y);
  EXPECT_FALSE(model.request.flip_x);

  Operand* consumed = ST(6);
  Execute(Make(OPCODE_consume, {}, {consumed}, {C(lines), C(4), C(5), C(0), C(1), C(0), C(0), C(0)}));
  EXPECT_EQ(model.calls.back(), "consume");
  EXPECT_EQ(model.request.coordinates[0], 4);
  EXPECT_EQ(At(consumed), 77);
}

TEST_F(ExecutionTest, IoStarts) {
  Instruction* start = Make(OPCODE_startio, {}, {IL(2)}, {C(1), C(0xFFFF), C(2), C(3), C(1), C(0), C(0), IL(32)});
  Execute(start);
  ASSERT_EQ(core_.io_starts().size(), 1u);
  EXPECT_EQ(core_.io_starts()[0].interlock, 2);
  EXPECT_EQ(core_.io_starts()[0].values, (std::array<int64_t, 3>{3, 2, -1}));
  EXPECT_EQ(core_.io_starts()[0].flags, (std::array<bool, 3>{false, false, true}));
  // startioi writes its interlock index to its output.
  Operand* interlock = ST(9);
  Execute(Make(OPCODE_startioi, {}, {interlock}, {C(1), C(5), C(10), C(11), C(12), C(0), C(1), C(0)}));
  ASSERT_EQ(core_.io_starts().size(), 2u);
  EXPECT_EQ(core_.io_starts()[1].interlock, 5);
  EXPECT_EQ(core_.io_starts()[1].values, (std::array<int64_t, 3>{12, 11, 10}));
  EXPECT_EQ(At(interlock), 5);
  Execute(Make(OPCODE_startioi, {}, {ST(10)}, {C(0), C(6), C(10), C(11), C(12), C(0), C(1), C(0)}));
  EXPECT_EQ(core_.io_starts().size(), 2u);
}

// The words of a transfer without scaling (a scale field of 0 stands for 32).
SheetGeneratorRegisters UnscaledWords() {
  SheetGeneratorRegisters words(false, false, false);
  words.SetXScaleWhole(1);
  words.SetYScaleWhole(1);
  return words;
}

// Line buffers as a map of (pool, line buffer, component, x, y) to values; pool 9 refuses access.
class MapPort : public LineBufferPort {
 public:
  using Key = std::tuple<int32_t, int32_t, int64_t, int64_t, int64_t>;
  bool Read(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t y, int64_t* value,
            std::string* message) override {
    if (pool == 9) return Refuse(message);
    auto it = values.find(Key(pool, line_buffer, component, x, y));
    *value = it == values.end() ? -1 : it->second;
    return true;
  }
  bool Write(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t y, int64_t value,
             std::string* message) override {
    if (pool == 9) return Refuse(message);
    values[Key(pool, line_buffer, component, x, y)] = value;
    return true;
  }
  std::map<Key, int64_t> values;

 private:
  static bool Refuse(std::string* message) {
    *message = "pool 9 refused";
    return false;
  }
};

class SheetTransferTest : public ExecutionTest {
 protected:
  SheetTransferTest() { core_.set_line_buffer_port(&port_); }

  // Writes the transfer's words where interlock `interlock`'s SheetGenerator registers are, as a
  // program does before its startio, then starts it with (x, y, component).
  void Transfer(const SheetGeneratorRegisters& transfer, int64_t interlock, int64_t x, int64_t y, int64_t component) {
    for (int32_t word = 0; word < 10; ++word) {
      core_.SheetGeneratorMemory().Write(static_cast<uint32_t>(interlock * 16 + word), 0, 0, transfer.EncodeWord(word),
                                         "test");
    }
    Execute(Make(OPCODE_startioi, {}, {ST(9)}, {C(1), C(interlock), C(component), C(y), C(x), C(0), C(0), C(0)}));
  }

  static SheetGeneratorRegisters Block(bool read, int32_t pool, int32_t line_buffer, int32_t columns, int32_t rows) {
    SheetGeneratorRegisters transfer = UnscaledWords();
    transfer.SetLbpId(pool);
    transfer.SetLbId(line_buffer);
    if (read) transfer.SetDst(1); else transfer.SetSource(1);
    transfer.SetXSize(columns);
    transfer.SetYSize(rows);
    return transfer;
  }

  MapPort port_;
};

// A read fills a block of lanes (halo included, wrapping round the ring of lanes) from a line
// buffer's pixels, counted from the far edge along a flipped axis; a write from the sheet registers puts lanes in another line buffer.
TEST_F(SheetTransferTest, ReadsAndWritesBlocksBetweenLanesAndLineBuffers) {
  for (int64_t y = 0; y < 8; ++y) {
    for (int64_t x = 0; x < 8; ++x) port_.values[MapPort::Key(1, 2, 1, x, y)] = 100 * y + x;
  }
  SheetGeneratorRegisters read = Block(true, 1, 2, 3, 2);
  read.SetArrayX(3);  // lanes 3..5: the last array column and the halo
  read.SetArrayY(1);
  read.SetRamRfAddress(7);
  read.SetFlipX(1);
  Transfer(read, 2, 4, 5, 1);
  EXPECT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
  for (int64_t j = 0; j < 2; ++j) {
    for (int64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(core_.ShiftMemory().Read(7, static_cast<uint32_t>(3 + i), static_cast<uint32_t>(1 + j), "test"),
                100 * (5 + j) + (4 + 2 - i))
          << i << "," << j;
    }
  }
  EXPECT_EQ(core_.ShiftMemory().Read(7, 2, 1, "test"), 0);  // outside the block
  // The lanes are a ring (6 x 4 here): a block placed past the last halo row wraps to the first.
  SheetGeneratorRegisters wrapped = Block(true, 1, 2, 1, 2);
  wrapped.SetArrayY(3);
  wrapped.SetRamRfAddress(8);
  Transfer(wrapped, 1, 0, 6, 1);
  EXPECT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
  EXPECT_EQ(core_.ShiftMemory().Read(8, 0, 3, "test"), 600);
  EXPECT_EQ(core_.ShiftMemory().Read(8, 0, 0, "test"), 700);

  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 4; ++x) core_.SheetMemory().Write(3, x, y, 10 * y + x, "test");
  }
  SheetGeneratorRegisters write = Block(false, 0, 5, 4, 2);
  write.SetTarget(1);
  write.SetRamRfAddress(3);
  write.SetFlipY(1);
  Transfer(write, 3, 16, 32, 0);
  EXPECT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
  for (int64_t y = 0; y < 2; ++y) {
    for (int64_t x = 0; x < 4; ++x) {
      EXPECT_EQ(port_.values[MapPort::Key(0, 5, 0, 16 + x, 32 + y)], 10 * (1 - y) + x) << x << "," << y;
    }
  }
  // A transfer of no pixels (the pointer updates of a commit or consume) moves nothing.
  const size_t pixels = port_.values.size();
  Transfer(Block(false, 0, 5, 0, 0), 1, 0, 0, 0);
  EXPECT_FALSE(core_.invalid_program());
  EXPECT_EQ(port_.values.size(), pixels);
  EXPECT_EQ(core_.io_starts().size(), 4u);
}

// The array and its halo are a ring on each axis (6 x 4 lanes here): a block placed at an array
// position counts round it, as a sheet loaded with a shift's offset must (position -1, or 5, is the
// last halo column); a whole-ring block lands on every lane once.
TEST_F(SheetTransferTest, BlocksWrapRoundTheArrayAndItsHalo) {
  for (int64_t y = 0; y < 8; ++y) {
    for (int64_t x = 0; x < 8; ++x) port_.values[MapPort::Key(1, 2, 0, x, y)] = 100 * y + x;
  }
  struct Case {
    const char* name;
    int32_t array_x, array_y, columns, rows;
  };
  for (const Case& c : std::vector<Case>{{"past the far edges", 4, 3, 3, 2},
                                         {"negative positions", -1, -2, 2, 3},
                                         {"the whole ring, shifted", 5, 1, 6, 4}}) {
    SCOPED_TRACE(c.name);
    core_.Registers(OPERAND_REGISTER_Shift).Fill(-1);
    SheetGeneratorRegisters read = Block(true, 1, 2, c.columns, c.rows);
    read.SetArrayX(c.array_x);
    read.SetArrayY(c.array_y);
    Transfer(read, 2, 1, 2, 0);
    ASSERT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
    int written = 0;
    for (int64_t lane_y = 0; lane_y < 4; ++lane_y) {
      for (int64_t lane_x = 0; lane_x < 6; ++lane_x) {
        const int64_t i = ((lane_x - c.array_x) % 6 + 6) % 6;
        const int64_t j = ((lane_y - c.array_y) % 4 + 4) % 4;
        const int64_t got = core_.ShiftMemory().Read(0, static_cast<uint32_t>(lane_x), static_cast<uint32_t>(lane_y), "t");
        const int64_t expected = i < c.columns && j < c.rows ? 100 * (2 + j) + (1 + i) : -1;
        EXPECT_EQ(got, expected) << "lane " << lane_x << ", " << lane_y;
        written += got != -1 ? 1 : 0;
      }
    }
    EXPECT_EQ(written, c.columns * c.rows);
  }
}

// Whole-number scales: one read moves scale_x x scale_y sheets into consecutive entries, lane (i, j)
// of sheet px + scale_x py holding pixel (x + scale_x i + px, y + scale_y j + py); a write of the
// group puts them back interleaved.
TEST_F(SheetTransferTest, WholeNumberScalesMoveEverySheetOfTheGroup) {
  for (int64_t y = 0; y < 16; ++y) {
    for (int64_t x = 0; x < 16; ++x) port_.values[MapPort::Key(1, 2, 0, x, y)] = 100 * y + x;
  }
  SheetGeneratorRegisters read = Block(true, 1, 2, 3, 2);
  read.SetXScaleWhole(3);
  read.SetYScaleWhole(2);
  read.SetRamRfAddress(4);
  Transfer(read, 2, 1, 2, 0);
  ASSERT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
  for (int64_t py = 0; py < 2; ++py) {
    for (int64_t px = 0; px < 3; ++px) {
      for (int64_t j = 0; j < 2; ++j) {
        for (int64_t i = 0; i < 3; ++i) {
          EXPECT_EQ(core_.ShiftMemory().Read(static_cast<uint32_t>(4 + px + 3 * py), static_cast<uint32_t>(i),
                                             static_cast<uint32_t>(j), "test"),
                    100 * (2 + 2 * j + py) + (1 + 3 * i + px))
              << "sheet " << px << "," << py << " lane " << i << "," << j;
        }
      }
    }
  }
  SheetGeneratorRegisters write = Block(false, 0, 5, 3, 2);
  write.SetXScaleWhole(3);
  write.SetYScaleWhole(2);
  write.SetRamRfAddress(4);
  Transfer(write, 3, 6, 8, 0);
  ASSERT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
  for (int64_t y = 0; y < 4; ++y) {
    for (int64_t x = 0; x < 9; ++x) {
      EXPECT_EQ(port_.values[MapPort::Key(0, 5, 0, 6 + x, 8 + y)], 100 * (2 + y) + (1 + x)) << x << "," << y;
    }
  }
}

// num_samples_x and num_samples_y move part of the group: the first samples of each cell along each
// axis, sample px + num_samples_x py into entry px + num_samples_x py; a transfer started at a phase
// inside the cell (here x 1 + 2) moves that phase's sheet first. Entries past the samples keep what
// they held; more samples than the scale is an invalid program.
TEST_F(SheetTransferTest, NumSamplesMovePartOfTheGroup) {
  for (int64_t y = 0; y < 16; ++y) {
    for (int64_t x = 0; x < 16; ++x) port_.values[MapPort::Key(1, 2, 0, x, y)] = 100 * y + x;
  }
  for (uint32_t entry = 4; entry < 10; ++entry) core_.ShiftMemory().Write(entry, 0, 0, -7, "test");
  SheetGeneratorRegisters read = Block(true, 1, 2, 3, 2);
  read.SetXScaleWhole(3);
  read.SetYScaleWhole(2);
  read.SetNumSamplesX(1);
  read.SetNumSamplesY(2);
  read.SetStride(1);  // the same bits as num_samples_x's low two
  read.SetRamRfAddress(4);
  Transfer(read, 2, 1 + 2, 2, 0);
  ASSERT_FALSE(core_.invalid_program()) << core_.invalid_program_message();
  for (int64_t py = 0; py < 2; ++py) {
    for (int64_t j = 0; j < 2; ++j) {
      for (int64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(core_.ShiftMemory().Read(static_cast<uint32_t>(4 + py), static_cast<uint32_t>(i),
                                           static_cast<uint32_t>(j), "test"),
                  100 * (2 + 2 * j + py) + (3 + 3 * i))
            << "sample " << py << " lane " << i << "," << j;
      }
    }
  }
  for (uint32_t entry = 6; entry < 10; ++entry) EXPECT_EQ(core_.ShiftMemory().Read(entry, 0, 0, "test"), -7) << entry;

  read.SetNumSamplesX(4);
  read.SetStride(0);
  Transfer(read, 3, 0, 0, 0);
  EXPECT_TRUE(core_.invalid_program());
  EXPECT_EQ(core_.invalid_program_message(),
            "Sheet-generator transfer of interlock 3 moves 4 x 2 samples of cells scaled 3 x 2");
}

// Line buffers whose rows become ready only after a number of refusals, as DMA moving rows would
// make them; it records each transfer's rows and pointer updates.
class PacedPort : public MapPort {
 public:
  bool BeginTransfer(int32_t, int32_t line_buffer, int32_t pointer, bool write, int64_t first_row,
                     int64_t last_row) override {
    if (refusals_left > 0) {
      --refusals_left;
      return false;
    }
    begun.push_back({line_buffer, pointer, write, first_row, last_row});
    return true;
  }
  void UpdatePointers(int32_t, int32_t line_buffer, int32_t pointer, bool write, bool x, bool y, bool frame,
                      int64_t to_x, int64_t to_y) override {
    updates.push_back({line_buffer, pointer, write, x, y, frame, to_x, to_y});
    begun_before_update.push_back(begun.size());
  }
  int refusals_left = 0;
  std::vector<std::tuple<int32_t, int32_t, bool, int64_t, int64_t>> begun;
  std::vector<std::tuple<int32_t, int32_t, bool, bool, bool, bool, int64_t, int64_t>> updates;
  std::vector<size_t> begun_before_update;  // transfers begun when each update came
};

// A read whose rows are not ready waits with its interlock busy, so the stall on it waits too, and
// moves its pixels at the end of the step at which its rows are ready; then bare commits pass their
// pointer updates, with the position each names, to the line buffers: from word 9 or, where the words
// leave them to run time, from the start's flags.
TEST_F(ExecutionTest, TransfersWaitForTheirRowsAndCommitsUpdateThePointers) {
  PacedPort port;
  port.refusals_left = 3;
  port.values[MapPort::Key(1, 2, 0, 4, 6)] = 55;
  core_.set_line_buffer_port(&port);
  SheetGeneratorRegisters read = UnscaledWords();
  read.SetLbpId(1);
  read.SetLbId(2);
  read.SetRdptrId(3);
  read.SetDst(1);
  read.SetXSize(1);
  read.SetYSize(2);
  SheetGeneratorRegisters commit = UnscaledWords();
  commit.SetLbpId(1);
  commit.SetLbId(5);
  commit.SetSource(1);
  // Updates the compiler knew: word 9's bits, kept by the preserve_ptr bits (the start's run-time
  // flags are ignored).
  commit.SetPreservePtrX(1);
  commit.SetPreservePtrY(1);
  commit.SetPreservePtrFrame(1);
  commit.SetUpdatePtrX(1);
  commit.SetUpdatePtrY(1);
  // Updates known at run time: preserve_ptr clear, the start's flags count (word 9's bits do not).
  SheetGeneratorRegisters run_time_commit = UnscaledWords();
  run_time_commit.SetLbpId(1);
  run_time_commit.SetLbId(6);
  run_time_commit.SetSource(1);
  run_time_commit.SetUpdatePtrX(1);
  for (int32_t word = 0; word < 10; ++word) {
    core_.SheetGeneratorMemory().Write(static_cast<uint32_t>(2 * 16 + word), 0, 0, read.EncodeWord(word), "test");
    core_.SheetGeneratorMemory().Write(static_cast<uint32_t>(3 * 16 + word), 0, 0, commit.EncodeWord(word), "test");
    core_.SheetGeneratorMemory().Write(static_cast<uint32_t>(1 * 16 + word), 0, 0, run_time_commit.EncodeWord(word),
                                       "test");
  }
  // The read on interlock 2 at (4, 5), the stall, the commit (run-time flags frame and x given),
  // the run-time commit (flag y given).
  Append(Make(OPCODE_startioi, {}, {ST(9)}, {C(1), C(2), C(0), C(5), C(4), C(0), C(0), C(0)}));
  Append(Make(OPCODE_stall, {}, {}, {IL(2)}));
  Append(Make(OPCODE_startioi, {}, {ST(9)}, {C(1), C(3), C(0), C(8), C(0), C(1), C(0), C(1)}));
  Append(Make(OPCODE_startioi, {}, {ST(9)}, {C(1), C(1), C(0), C(0), C(0), C(0), C(1), C(0)}));
  Append(Make(OPCODE_terminate, {}, {}, {}));
  ASSERT_TRUE(core_.RunFor(program_.get(), 100)) << core_.invalid_program_message();
  EXPECT_EQ(port.refusals_left, 0);
  // startio, the stall twice while the rows are refused, the passing stall, two commits, terminate.
  EXPECT_EQ(core_.steps(), 7);
  EXPECT_EQ(core_.ShiftMemory().Read(0, 0, 1, "test"), 55);
  ASSERT_EQ(port.begun.size(), 1u);
  EXPECT_EQ(port.begun[0], std::make_tuple(2, 3, false, int64_t{5}, int64_t{6}));
  ASSERT_EQ(port.updates.size(), 2u);
  // The first commit names where its pointer goes: (0, 8).
  EXPECT_EQ(port.updates[0], std::make_tuple(5, 0, true, true, true, false, int64_t{0}, int64_t{8}));
  EXPECT_EQ(port.updates[1], std::make_tuple(6, 0, true, false, true, false, int64_t{0}, int64_t{0}));
  EXPECT_EQ(core_.Registers(OPERAND_REGISTER_Interlock).Get(2), 0);
}

// A reset abandons a write that still waits for its rows: its interlock is free again, so a program
// started afresh that stalls on that interlock goes on instead of waiting for a transfer that no
// longer exists, and the abandoned write never moves.
TEST_F(ExecutionTest, AResetFreesTheInterlockOfAWaitingTransfer) {
  PacedPort port;
  port.refusals_left = 1000;
  core_.set_line_buffer_port(&port);
  SheetGeneratorRegisters write = UnscaledWords();
  write.SetLbpId(1);
  write.SetLbId(2);
  write.SetSource(1);
  write.SetXSize(1);
  write.SetYSize(1);
  for (int32_t word = 0; word < 10; ++word) {
    core_.SheetGeneratorMemory().Write(static_cast<uint32_t>(2 * 16 + word), 0, 0, write.EncodeWord(word), "test");
  }
  Append(Make(OPCODE_startioi, {}, {ST(9)}, {C(1), C(2), C(0), C(0), C(0), C(0), C(0), C(0)}));
  Append(Make(OPCODE_stall, {}, {}, {IL(2)}));
  Append(Make(OPCODE_terminate, {}, {}, {}));
  EXPECT_FALSE(core_.RunFor(program_.get(), 20));
  EXPECT_NE(core_.Registers(OPERAND_REGISTER_Interlock).Get(2), 0);

  core_.Reset();
  EXPECT_EQ(core_.Registers(OPERAND_REGISTER_Interlock).Get(2), 0);
  const std::unique_ptr<Program> first = std::move(program_);
  program_ = std::make_unique<Program>("restarted");
  Append(Make(OPCODE_stall, {}, {}, {IL(2)}));
  Append(Make(OPCODE_terminate, {}, {}, {}));
  port.refusals_left = 0;
  ASSERT_TRUE(core_.RunFor(program_.get(), 20)) << core_.invalid_program_message();
  EXPECT_EQ(core_.steps(), 2);
  EXPECT_TRUE(port.begun.empty());
}

// A bare consume of a buffer read with a y divisor carries the divisor's upsample bits but moves no
// pixel: it runs, and its read pointer goes to the buffer row its start names.
TEST_F(ExecutionTest, ABareConsumeWithUpsampleBitsMovesItsPointer) {
  PacedPort port;
  core_.set_line_buffer_port(&port);
  SheetGeneratorRegisters consume = UnscaledWords();
  consume.SetLbpId(1);
  consume.SetLbId(2);
  consume.SetRdptrId(3);
  consume.SetDst(1);
  consume.SetYScaleWhole(8);
  consume.SetYUpsample(1);
  consume.SetPreservePtrY(1);
  consume.SetUpdatePtrY(1);
  for (int32_t word = 0; word < 10; ++word) {
    core_.SheetGeneratorMemory().Write(static_cast<uint32_t>(2 * 16 + word), 0, 0, consume.EncodeWord(word), "test");
  }
  Append(Make(OPCODE_startioi, {}, {ST(9)}, {C(1), C(2), C(0), C(2), C(0), C(0), C(0), C(0)}));
  Append(Make(OPCODE_stall, {}, {}, {IL(2)}));
  Append(Make(OPCODE_terminate, {}, {}, {}));
  ASSERT_TRUE(core_.RunFor(program_.get(), 100)) << core_.invalid_program_message();
  EXPECT_TRUE(port.begun.empty());
  ASSERT_EQ(port.updates.size(), 1u);
  EXPECT_EQ(port.updates[0], std::make_tuple(2, 3, false, false, true, false, int64_t{0}, int64_t{2}));
}

// A bare commit started while a write to its line buffer still waits for its rows waits behind it:
// the write moves first, then the commit updates the pointer.
TEST_F(ExecutionTest, ACommitWaitsBehindTheWritesStartedBeforeIt) {
  PacedPort port;
  port.refusals_left = 3;
  core_.set_line_buffer_port(&port);
  SheetGeneratorRegisters write = UnscaledWords();
  write.SetLbpId(1);
  write.SetLbId(5);
  write.SetSource(1);
  write.SetXSize(1);
  write.SetYSize(1);
  SheetGeneratorRegisters commit = write;
  commit.SetXSize(0);
  commit.SetYSize(0);
  commit.SetPreservePtrY(1);  // the compiler's update, word 9's bit
  commit.SetUpdatePtrY(1);
  for (int32_t word = 0; word < 10; ++word) {
    core_.SheetGeneratorMemory().Write(static_cast<uint32_t>(2 * 16 + word), 0, 0, write.EncodeWord(word), "test");
    core_.SheetGeneratorMemory().Write(static_cast<uint32_t>(3 * 16 + word), 0, 0, commit.EncodeWord(word), "test");
  }
  Append(Make(OPCODE_startioi, {}, {ST(9)}, {C(1), C(2), C(0), C(0), C(0), C(0), C(0), C(0)}));
  Append(Make(OPCODE_startioi, {}, {ST(9)}, {C(1), C(3), C(0), C(4), C(0), C(0), C(0), C(0)}));
  Append(Make(OPCODE_stall, {}, {}, {IL(3)}));
  Append(Make(OPCODE_terminate, {}, {}, {}));
  ASSERT_TRUE(core_.RunFor(program_.get(), 100)) << core_.invalid_program_message();
  ASSERT_EQ(port.begun.size(), 1u);
  ASSERT_EQ(port.updates.size(), 1u);
  EXPECT_EQ(port.begun_before_update[0], 1u);
  EXPECT_EQ(port.updates[0], std::make_tuple(5, 0, true, false, true, false, int64_t{0}, int64_t{4}));
}

// Machine code writes a transfer's words with scalar stores into the transaction registers (the
// memory-move lowering's stu at base + interlock x 16 + word); loads read them back there, and the
// scalar memory answers every address outside the window.
class TransactionRegisterTest : public SheetTransferTest {
 protected:
  static StencilCoreConfig Config() {
    StencilCoreConfig config = testing_support::SmallConfig();
    config.transaction_register_base = 200;  // [200, 264) over a scalar memory of 256 words
    return config;
  }
  TransactionRegisterTest() : core2_(Config()) {
    core2_.SetProgram(program_.get());
    core2_.set_line_buffer_port(&port_);
  }
  void Run(Instruction* instruction) { core2_.ExecuteInstruction(instruction); }
  StencilCore core2_;
};

TEST_F(TransactionRegisterTest, ScalarStoresInTheWindowProgramTheSheetGenerator) {
  port_.values[MapPort::Key(1, 2, 0, 4, 5)] = 321;
  const SheetGeneratorRegisters read = Block(true, 1, 2, 1, 1);
  for (int32_t word = 0; word < 10; ++word) {
    Run(Make(OPCODE_stu, {}, {}, {C(200 + 2 * 16 + word), C(read.EncodeWord(word))}));
  }
  ASSERT_FALSE(core2_.invalid_program()) << core2_.invalid_program_message();
  EXPECT_EQ(core2_.SheetGeneratorMemory().Read(32 + 3, 0, 0, "test"), read.EncodeWord(3));
  EXPECT_EQ(core2_.scalar_memory().Get(200 + 32 + 3), 0);  // hidden by the window
  Operand* word3 = ST(1);
  Run(Make(OPCODE_ldu, {}, {word3}, {C(200 + 32 + 3)}));
  Run(Make(OPCODE_startioi, {}, {ST(9)}, {C(1), C(2), C(0), C(5), C(4), C(0), C(0), C(0)}));
  ASSERT_FALSE(core2_.invalid_program()) << core2_.invalid_program_message();
  EXPECT_EQ(core2_.ShiftMemory().Read(0, 0, 0, "test"), 321);
  EXPECT_EQ(core2_.ScalarTempMemory().Read(word3->Index(), 0, 0, "test"), read.EncodeWord(3));

  // Below the window is scalar memory; past it, too (and 264 is outside it).
  Run(Make(OPCODE_stu, {}, {}, {C(199), C(7)}));
  EXPECT_EQ(core2_.scalar_memory().Get(199), 7);
  Run(Make(OPCODE_stu, {}, {}, {C(264), C(7)}));
  EXPECT_TRUE(core2_.invalid_program());
  EXPECT_EQ(core2_.invalid_program_message(),
            "Trying to write to outside scalar memory, index=264, x=-32768, y=-32768 from stuInstruction::WriteMemory");

  // Without a window (the default) the same store is a scalar-memory store.
  Execute(Make(OPCODE_stu, {}, {}, {C(200 + 35), C(9)}));
  EXPECT_EQ(core_.scalar_memory().Get(235), 9);
  EXPECT_EQ(core_.SheetGeneratorMemory().Read(35, 0, 0, "test"), 0);
}

TEST(SheetTransferFaults, StopTheCoreWithAMessage) {
  struct Case {
    const char* name;
    std::function<void(SheetGeneratorRegisters&)> edit;
    int64_t interlock;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"neither direction", [](SheetGeneratorRegisters& t) { t.SetDst(0); }, 2, "it must have exactly one"},
      {"both directions", [](SheetGeneratorRegisters& t) { t.SetSource(1); }, 2, "it must have exactly one"},
      {"wider than the ring", [](SheetGeneratorRegisters& t) { t.SetXSize(7); }, 2,
       "of 7 x 2 pixels is larger than the array and its halo (6 x 4 lanes)"},
      {"taller than the ring", [](SheetGeneratorRegisters& t) { t.SetYSize(5); }, 2, "larger than the array and its halo"},
      {"port refuses", [](SheetGeneratorRegisters& t) { t.SetLbpId(9); }, 2, "pool 9 refused"},
      {"upsampling read", [](SheetGeneratorRegisters& t) { t.SetYUpsample(1); }, 2,
       "upsamples; upsampling reads are not simulated"},
      {"words outside the registers", [](SheetGeneratorRegisters&) {}, 4, "outside the 64 SheetGenerator registers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StencilCore core(testing_support::SmallConfig());
    MapPort port;
    core.set_line_buffer_port(&port);
    SheetGeneratorRegisters transfer = UnscaledWords();
    transfer.SetDst(1);
    transfer.SetXSize(2);
    transfer.SetYSize(2);
    c.edit(transfer);
    for (int32_t word = 0; word < 10; ++word) {
      const int64_t entry = c.interlock * 16 + word;
      if (entry < 64) core.SheetGeneratorMemory().Write(static_cast<uint32_t>(entry), 0, 0, transfer.EncodeWord(word), "t");
    }
    core.StartIo(c.interlock, 0, 0, 0, {false, false, false});
    EXPECT_TRUE(core.invalid_program());
    EXPECT_NE(core.invalid_program_message().find(c.message), std::string::npos) << core.invalid_program_message();
  }
}

// ---------------------------------------------------------------------------------------------
// Dumps

TEST_F(ExecutionTest, DumpsPrintLanesAndTexts) {
  SetLanes(OPERAND_REGISTER_Temp, 1, LaneValue);
  SetLanes(OPERAND_REGISTER_Temp, 2, [](int32_t x, int32_t) { return x == 1 ? 0x12 : 0; });
  testing::internal::CaptureStdout();
  Execute(Make(OPCODE_dump32, {}, {}, {Str("v"), T(1), T(2)}));
  Execute(Make(OPCODE_dump, {}, {}, {Str("t1="), T(1)}));
  Execute(Make(OPCODE_dumpc, {}, {}, {Pos(3), T(1)}));
  Execute(Make(OPCODE_dumpswfp, {}, {}, {C(127), C(0x6000)}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\"v\"\n00000000 00120001 00000002 00000003\n0000000a 0012000b 0000000c 0000000d\n"
            "t1=\n0000 0001 0002 0003\n000a 000b 000c 000d\n"
            "\n.... 0001 0002 0003\n.... 000b 000c 000d\n"
            "  1.50\n");
}

// ---------------------------------------------------------------------------------------------
// Votes

TEST_F(GroupedExecutionTest, VotesPerLaneAndPerGroup) {
  // One lane of every pair votes yes.
  SetLanes(OPERAND_REGISTER_Predicate, 1, [](int32_t x, int32_t) { return x % 2 == 0 ? -1 : 0; });
  Operand* all = SP(1);
  Execute(Make(OPCODE_voteand, {}, {all}, {P(1)}));
  EXPECT_EQ(At(all), 0);
  Operand* any = SP(2);
  Execute(Make(OPCODE_voteor, {}, {any}, {P(1)}));
  EXPECT_EQ(At(any), -1);
  // Without a data output the first ISA version votes per group into the vote register.
  Execute(Make(OPCODE_voteand, {}, {}, {P(1)}));
  EXPECT_EQ(core_.Registers(OPERAND_REGISTER_Vote).Get(0), -1);
  SetLanes(OPERAND_REGISTER_Predicate, 2, [](int32_t x, int32_t y) { return x < 2 || y == 0 ? -1 : 0; });
  Execute(Make(OPCODE_voteand, {}, {}, {P(2)}));
  EXPECT_EQ(core_.Registers(OPERAND_REGISTER_Vote).Get(0), 0);
}

// ---------------------------------------------------------------------------------------------
// Status

TEST_F(ExecutionTest, StatusReads) {
  Operand* x = T(1);
  Operand* y = T(2);
  Operand* xy = T(3);
  Execute(Make(OPCODE_rdstat, {}, {x}, {C(0)}));
  Execute(Make(OPCODE_rdstat, {}, {y}, {C(1)}));
  Execute(Make(OPCODE_rdstat, {}, {xy}, {C(2)}));
  EXPECT_EQ(At(x, 3, 1), 3);
  EXPECT_EQ(At(y, 3, 1), 1);
  EXPECT_EQ(At(xy, 3, 1), 0x301);

  core_.SetStatus(0, true);
  core_.SetStatus(3, true);
  core_.Registers(OPERAND_REGISTER_Vote).Set(0, 0, 0, -1);
  Operand* vote = ST(1);
  Operand* statuses = ST(2);
  Operand* id = ST(3);
  Execute(Make(OPCODE_srdstat, {}, {vote}, {C(0)}));
  Execute(Make(OPCODE_srdstat, {}, {statuses}, {C(1)}));
  Execute(Make(OPCODE_rdstat, {}, {id}, {C(2)}));
  EXPECT_EQ(At(vote), 0xFFFF);
  EXPECT_EQ(At(statuses), 0x41);
  EXPECT_EQ(At(id), 3);

  Operand* quadrant = T(4);
  Execute(Make(OPCODE_quadrant, {}, {quadrant}, {C(0), C(10)}));
  EXPECT_EQ(At(quadrant, 0, 0), 13);
  EXPECT_EQ(At(quadrant, 3, 1), 13);
  Operand* split = T(5);
  Execute(Make(OPCODE_quadrant, {}, {split}, {C(2 | (1 << 5)), C(0)}));
  EXPECT_EQ(At(split, 1, 0), 0);
  EXPECT_EQ(At(split, 2, 0), 1);
  EXPECT_EQ(At(split, 1, 1), 2);
  EXPECT_EQ(At(split, 3, 1), 3);

  core_.SetIsFirst(true, false);
  Operand* first_x = SP(3);
  Operand* first_y = SP(4);
  Execute(Make(OPCODE_is_first_xy, {}, {first_x}, {C(0)}));
  Execute(Make(OPCODE_is_first_xy, {}, {first_y}, {C(1)}));
  EXPECT_EQ(At(first_x), -1);
  EXPECT_EQ(At(first_y), 0);
}

// ---------------------------------------------------------------------------------------------
// Transfers between lanes

// As the hardware, a core that executes in the halo gives a shift register's halo lanes the
// neighbour read too, so a second read across the array's edge finds the pixels the first shifted
// in; the functional model leaves them as they were.
StencilCoreConfig HaloConfig(bool in_halo) {
  StencilCoreConfig config = SmallConfig();  // 4 by 2 lanes, halo 2 by 2
  config.execute_in_halo = in_halo;
  return config;
}

class HaloExecutionTest : public CoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  HaloExecutionTest() : CoreTest(HaloConfig(GetParam())) {}
};

TEST_P(HaloExecutionTest, NeighbourReadsIntoShiftRegistersFillTheHalo) {
  const bool in_halo = GetParam();
  SetLanes(OPERAND_REGISTER_Shift, 1, LaneValue);
  Operand* once = S(2);
  Operand* twice = S(3);
  Execute(Make(OPCODE_rdnx, {}, {once}, {S(1), C(1)}));
  Execute(Make(OPCODE_rdnx, {}, {twice}, {once, C(1)}));
  EXPECT_EQ(At(twice, 1, 0), 3);
  // Lane 3 reads lane 4 of the first read: lane 5 of the register (a halo lane), or nothing.
  EXPECT_EQ(At(twice, 3, 0), in_halo ? 5 : 0);
  EXPECT_EQ(At(once, 4, 1), in_halo ? 15 : 0);
  // An add has no shift-class output: it executes on the array only either way.
  Operand* sum = T(4);
  Execute(Make(OPCODE_add, {}, {sum}, {S(1), C(1)}));
  EXPECT_EQ(At(sum, 3, 1), 14);
}

// A neighbour read into the register it reads moves every lane at once, as the hardware does: each
// lane gets the old value of its neighbour, whichever lanes the core executed before it (a shift in
// place, as the register allocator makes them).
TEST_P(HaloExecutionTest, NeighbourReadsInPlaceReadTheRegisterAsItWas) {
  const bool in_halo = GetParam();
  const int64_t columns = 6, rows = 4;  // the ring of the array and its halo
  struct Case {
    const char* name;
    int opcode;
    int64_t control;
    int64_t dx, dy;
  };
  for (const Case& c : {Case{"left", OPCODE_rdnx, -1, -1, 0}, Case{"right", OPCODE_rdnx, 2, 2, 0},
                        Case{"up", OPCODE_rdnxyi, 0x100 | 0xf, 0, -1}, Case{"down", OPCODE_rdnxyi, 0x101, 0, 1},
                        Case{"diagonal", OPCODE_shift, 0, -1, 1}}) {
    SCOPED_TRACE(c.name);
    SetLanes(OPERAND_REGISTER_Shift, 5, LaneValue);
    Operand* value = S(5);
    if (c.opcode == OPCODE_shift) {
      Execute(Make(c.opcode, {}, {value}, {value, C(c.dx), C(c.dy)}));
    } else {
      Execute(Make(c.opcode, {}, {value}, {value, C(c.control)}));
    }
    for (int32_t y = 0; y < 2; ++y) {
      for (int32_t x = 0; x < 4; ++x) {
        const int32_t nx = static_cast<int32_t>(((x + c.dx) % columns + columns) % columns);
        const int32_t ny = static_cast<int32_t>(((y + c.dy) % rows + rows) % rows);
        EXPECT_EQ(At(value, x, y), LaneValue(nx, ny)) << "lane " << x << ", " << y << (in_halo ? ", in the halo" : "");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ArrayOnlyAndInTheHalo, HaloExecutionTest, ::testing::Bool());

TEST_F(ExecutionTest, NeighbourReadsWrapWithinTheArrayAndHalo) {
  SetLanes(OPERAND_REGISTER_Shift, 1, LaneValue);
  SetLanes(OPERAND_REGISTER_Temp, 2, LaneValue);
  Operand* right = T(3);
  Execute(Make(OPCODE_shift, {}, {right}, {S(1), C(1), C(0)}));
  EXPECT_EQ(At(right, 3, 0), 4);  // a halo column of the shift register
  Operand* left = T(4);
  Execute(Make(OPCODE_shift, {kS}, {left}, {S(1), C(-1), C(-1)}));
  EXPECT_EQ(At(left, 0, 0), 35);  // wraps to the last halo column and row
  // A Temp register has no halo: its lanes come round after the array's 4 columns and 2 rows.
  Operand* plain = T(5);
  Execute(Make(OPCODE_shift, {}, {plain}, {T(2), C(1), C(0)}));
  EXPECT_EQ(At(plain, 3, 0), 0);
  EXPECT_EQ(At(plain, 2, 1), 13);
  Operand* plain_back = T(11);
  Execute(Make(OPCODE_shift, {}, {plain_back}, {T(2), C(-1), C(-1)}));
  EXPECT_EQ(At(plain_back, 0, 0), 13);
  Operand* plain_up = T(12);
  Execute(Make(OPCODE_rdnxyi, {}, {plain_up}, {T(2), C(0x100 | 0xf)}));
  EXPECT_EQ(At(plain_up, 2, 0), 12);
  Operand* plain_far = T(13);
  Execute(Make(OPCODE_rdnx, {}, {plain_far}, {T(2), C(3)}));
  EXPECT_EQ(At(plain_far, 2, 1), 11);

  // rdnx and rdny clamp a signed 4-bit offset to -4 .. 4.
  Operand* far = T(6);
  Execute(Make(OPCODE_rdnx, {}, {far}, {S(1), C(7)}));
  EXPECT_EQ(At(far, 0, 0), 4);
  Operand* back = T(7);
  Execute(Make(OPCODE_rdnx, {}, {back}, {S(1), C(9)}));
  EXPECT_EQ(At(back, 0, 0), 2);  // -7 clamped to -4, wrapped within 6 columns
  Operand* down = T(8);
  Execute(Make(OPCODE_rdny, {}, {down}, {S(1), C(1)}));
  EXPECT_EQ(At(down, 2, 1), 22);

  // rdnxyi: mask bit 0 on x; lanes with odd x read their right neighbour, the others input 2.
  Operand* masked = T(9);
  Execute(Make(OPCODE_rdnxyi, {}, {masked}, {S(1), C(0x11), C(-3)}));
  EXPECT_EQ(At(masked, 1, 0), 2);
  EXPECT_EQ(At(masked, 2, 0), -3);
  Operand* along_y = T(10);
  Execute(Make(OPCODE_rdnxyi, {}, {along_y}, {S(1), C(0x101)}));
  EXPECT_EQ(At(along_y, 1, 0), 11);
}

TEST_F(ExecutionTest, LaneRearrangements) {
  SetLanes(OPERAND_REGISTER_Shift, 1, LaneValue);
  Operand* broadcast = T(2);
  Execute(Make(OPCODE_broadcast, {}, {broadcast}, {S(1), C(1), C(0), C(2), C(1)}));
  EXPECT_EQ(At(broadcast, 0, 1), 1);
  EXPECT_EQ(At(broadcast, 3, 0), 2);
  Operand* scalar = ST(1);
  Execute(Make(OPCODE_broadcast, {}, {scalar}, {S(1), C(2), C(1), C(4), C(2)}));
  EXPECT_EQ(At(scalar), 12);  // written from lane (0, 0) only

  Operand* butterfly = T(3);
  Execute(Make(OPCODE_butterfly, {kS}, {butterfly}, {S(1), C(0), C(0), C(1)}));
  EXPECT_EQ(At(butterfly, 0, 1), 11);
  EXPECT_EQ(At(butterfly, 1, 1), -10);

  Operand* compact = T(4);
  Execute(Make(OPCODE_compact, {}, {compact}, {S(1), C(2), C(1)}));
  EXPECT_EQ(At(compact, 2, 0), 4);  // a halo column of the shift register
  EXPECT_EQ(At(compact, 3, 1), 10);  // 6 wraps to 0

  Operand* expand = T(5);
  Execute(Make(OPCODE_expand, {}, {expand}, {S(1), C(2), C(0)}));
  EXPECT_EQ(At(expand, 3, 1), 1);  // (3 / 2, 1 / 0 -> 0)

  // assemble: lanes left of 2 in row 0 take input 4 at the same place, the others shift.
  SetLanes(OPERAND_REGISTER_Shift, 2, [](int32_t x, int32_t y) { return 100 + x + 10 * y; });
  Operand* assembled = T(6);
  Execute(Make(OPCODE_assemble, {}, {assembled}, {C(0), C(2), C(0), C(1), S(1), S(1), S(1), S(2)}));
  EXPECT_EQ(At(assembled, 0, 0), 0);
  EXPECT_EQ(At(assembled, 3, 1), 101);  // input 7 at (3 - 2, 1 - 1)

  Instruction* halo = Make(OPCODE_makehalo, {}, {S(7)}, {C(1), C(2)});
  Execute(halo);
  core_.ExecuteInLane(Lane(4, 0), halo);
  EXPECT_EQ(At(S(7), 3, 1), 1);
  EXPECT_EQ(At(S(7), 4, 0), 2);
}

TEST_F(GroupedExecutionTest, ShareGroupReadsOneLaneOfEachGroup) {
  SetLanes(OPERAND_REGISTER_Temp, 1, LaneValue);
  Operand* shared = T(2);
  Execute(Make(OPCODE_share_group, {}, {shared}, {T(1), C(1), C(0)}));
  EXPECT_EQ(At(shared, 0, 1), 11);
  EXPECT_EQ(At(shared, 2, 0), 3);
}

// ---------------------------------------------------------------------------------------------
// Refused programs

class ExecutionDeathTest : public ExecutionTest {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
  }
};

TEST_F(ExecutionDeathTest, FatalChecksOfTheMemoryAndTransferInstructions) {
  const int64_t local = AddBuffer("scratch", IO_LOCAL, 0);
  EXPECT_DEATH(Execute(Make(OPCODE_load, {}, {T(1)}, {C(local), C(256)})),
               "Check failed: buffer_index < \\(1 << 8\\) \\(256 vs. 256\\)");
  EXPECT_DEATH(Execute(Make(OPCODE_store, {}, {}, {C(local), C(-1), C(0)})),
               "Check failed: buffer_index >= 0 \\(-1 vs. 0\\)");
  EXPECT_DEATH(Execute(Make(OPCODE_load, {}, {T(1)}, {C(5), C(0)})), "Check failed: static_cast<size_t>");
  EXPECT_DEATH(Execute(Make(OPCODE_daadd, {}, {T(1)}, {C(local), C(256), C(1)})),
               "Check failed: buffer_index < index_max \\(256 vs. 256\\)");
  EXPECT_DEATH(Execute(Make(OPCODE_daadd, {kS}, {T(1)}, {C(local), C(0), C(-1)})),
               "Check failed: increment_value >= 0 \\(-1 vs. 0\\)");
  const int64_t far = AddBuffer("far", IO_GROUP_LOCAL, 5);
  EXPECT_DEATH(Execute(Make(OPCODE_daadd, {}, {T(1)}, {C(far), C(255), C(1)})), "Check failed: value.first");
  const int64_t constants = AddBuffer("constants", IO_CONSTANTS, 0, 0, 1 << 20);
  EXPECT_DEATH(Execute(Make(OPCODE_ldc, {}, {T(1)}, {C(constants), C(1 << 20)})),
               "Check failed: table_index < \\(1 << 20\\) \\(1048576 vs. 1048576\\)");
  EXPECT_DEATH(Execute(Make(OPCODE_vlddm, {}, {T(1)}, {C(0), C(1), C(3), C(2), T(2)})),
               "Check failed: 0 == a % b \\(0 vs. 1\\)");
  EXPECT_DEATH(Execute(Make(OPCODE_startio, {}, {IL(3)}, {C(1), C(0), C(0), C(0), C(0), C(0), C(0), IL(32)})),
               "Check failed: index == Output\\(STARTIO_OUTPUT_INTERLOCK\\)->Index\\(\\)");
  EXPECT_DEATH(Execute(Make(OPCODE_voteor, {}, {}, {P(1)})), "Check failed: OPCODE_voteand == vote->Opcode\\(\\)");
  EXPECT_DEATH(Execute(Make(OPCODE_srdstat, {}, {T(1)}, {C(0)})), "srdstat must have scalar dest reg");
  EXPECT_DEATH(Execute(Make(OPCODE_rdstat, {}, {T(1)}, {C(3)})), "Unimplemented code Invalid input for rdstat");
  EXPECT_DEATH(Execute(Make(OPCODE_srdstat, {}, {ST(1)}, {C(3)})), "Unimplemented code Invalid input for srdstat");
  EXPECT_DEATH(Execute(Make(OPCODE_shift, {kNh}, {T(1)}, {S(1), C(1), C(0)})),
               "Check failed: context.processor_->GetIsaVersion\\(\\) > kIsaVersionOskel");
  EXPECT_DEATH(Execute(Make(OPCODE_interrupt, {}, {}, {C(1), C(3)})),
               "Check failed: interrupt_callback_ Unhandled interrupt");
  EXPECT_DEATH(Execute(Make(OPCODE_is_first_xy, {}, {SP(1)}, {C(2)})), "Check failed: dim < MAX_DIMENSIONS \\(2 vs. 2\\)");
  core_.set_line_buffer_model(&core_.line_buffers());
  EXPECT_DEATH(Execute(Make(OPCODE_ldvec, {}, {ST(1), T(2)}, {C(local), C(8), C(0), C(0), C(1)})),
               "Check failed: index_x % \\(NOC_DATA_BLOCK_WIDTH \\* NOC_DATA_BLOCK_HEIGHT\\) == 0");
  EXPECT_DEATH(Execute(Make(OPCODE_commit, {}, {ST(1), ST(2)},
                            {C(local), C(0), C(0), C(0), C(1), C(0), C(0), C(0)})),
               "Check failed: GetNumDataOutputs\\(\\) == 1");
}

TEST_F(ExecutionDeathTest, GroupedSharesCheckTheirGroupCoordinates) {
  EXPECT_DEATH(Execute(Make(OPCODE_share_group, {}, {T(2)}, {T(1), C(1), C(0)})),
               "Check failed: group_x < group_width \\(1 vs. 1\\)");
  EXPECT_DEATH(Execute(Make(OPCODE_share_group, {}, {T(2)}, {T(1), C(0), C(-1)})),
               "Check failed: group_y >= 0 \\(-1 vs. 0\\)");
}

StencilCoreConfig SquareGroups() {
  StencilCoreConfig config = SmallConfig();
  config.group_width = 2;
  config.group_height = 2;
  return config;
}

class GroupedExecutionDeathTest : public ExecutionTest {
 protected:
  GroupedExecutionDeathTest() : ExecutionTest(SquareGroups()) {}
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    base_testing::InstallAndroidLogCapture();
  }
};

TEST_F(GroupedExecutionDeathTest, LanesOfAGroupMustAgreeOnTheAddress) {
  // 2 by 2 groups: the lanes of row 1 are compared with the address recorded last in row 0 of their
  // group column. Uniform within each group: accepted; each lane reads its own memory.
  SetLanes(OPERAND_REGISTER_Temp, 1, [](int32_t x, int32_t) { return x / 2; });
  core_.data_memory().Set(1, 3, 0, 31);
  Operand* uniform = T(2);
  Execute(Make(OPCODE_ldp, {}, {uniform}, {T(1)}));
  EXPECT_EQ(At(uniform, 3, 0), 31);
  // A mask with one lane per group skips the check, and only lane 0 of each group is enabled.
  SetLanes(OPERAND_REGISTER_Temp, 3, [](int32_t x, int32_t) { return x; });
  Operand* masked = T(4);
  Execute(Make(OPCODE_ldpm, {}, {masked}, {C(-1), C(1), T(3)}));
  EXPECT_EQ(At(masked, 1, 0), 0xFFFF);
  EXPECT_DEATH(Execute(Make(OPCODE_ldp, {}, {T(5)}, {T(3)})), "Check failed: actual_address == \\*expected_address");
}

}  // namespace
}  // namespace platform
