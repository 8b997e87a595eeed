// The stencil core's storage: bounded register files and memories, sparse memories, the line-buffer
// store's vector blocks, and faults that stop the core.
#include <string>
#include <vector>

#include "ipu/compiler/representation/input_output_buffer.h"
#include "platform/ipu_core/core_test_util.h"

namespace platform {
namespace {

using namespace testing_support;  // NOLINT

TEST(BoundedMemoryTest, LanesBoundsAndFaults) {
  std::vector<std::string> faults;
  BoundedMemory lanes("lane memory", 4, 3, 2, false, [&](const std::string& m) { faults.push_back(m); });
  lanes.Write(3, 2, 1, 9, "test");
  EXPECT_EQ(lanes.Read(3, 2, 1, "test"), 9);
  EXPECT_EQ(lanes.Read(3, 1, 1, "test"), 0);
  EXPECT_TRUE(lanes.IsReadable(3, 2, 1));
  EXPECT_FALSE(lanes.IsReadable(4, 0, 0));
  EXPECT_FALSE(lanes.IsReadable(0, 3, 0));
  EXPECT_FALSE(lanes.IsReadableDivergent(0, 0, 2));
  EXPECT_TRUE(faults.empty());
  EXPECT_EQ(lanes.Read(0, 3, 0, "reader"), 0);
  lanes.Write(4, 0, 0, 1, "writer");
  EXPECT_EQ(faults, (std::vector<std::string>{
                        "Trying to read from outside lane memory, index=0, x=3, y=0 from reader",
                        "Trying to write to outside lane memory, index=4, x=0, y=0 from writer"}));

  BoundedMemory shared("shared", 2, 3, 2, true, nullptr);
  shared.Write(1, 0xFFFF8000, 0xFFFF8000, 5, "test");  // lanes are ignored
  EXPECT_EQ(shared.Read(1, 2, 1, "test"), 5);
  EXPECT_EQ(shared.Read(1, 7, 0, 0, "test"), 0);  // base + offset = 8: outside, no handler
}

// The bulk view of one element over the lanes sees what the lanes wrote, lane (x, y) at
// x + y * columns, and writes through it reach the lanes; every lane has its own element.
TEST(BoundedMemoryTest, ElementLanesViewsOneElementOfEveryLane) {
  BoundedMemory lanes("lane memory", 4, 3, 2, false, nullptr);
  for (uint32_t index = 0; index < 4; ++index) {
    for (uint32_t y = 0; y < 2; ++y) {
      for (uint32_t x = 0; x < 3; ++x) lanes.Set(index, x, y, 100 * index + 10 * y + x);
    }
  }
  ASSERT_EQ(lanes.columns(), 3u);
  const int64_t* element2 = lanes.ElementLanes(2);
  EXPECT_EQ(std::vector<int64_t>(element2, element2 + 6), (std::vector<int64_t>{200, 201, 202, 210, 211, 212}));
  lanes.ElementLanes(3)[1 + 1 * 3] = -7;
  EXPECT_EQ(lanes.Read(3, 1, 1, "test"), -7);
  EXPECT_EQ(lanes.Get(3, 0, 1), 310);
  EXPECT_EQ(lanes.Get(2, 1, 1), 211);

  BoundedMemory shared("shared", 2, 3, 2, true, nullptr);
  shared.Set(1, 0, 0, 5);
  EXPECT_EQ(shared.columns(), 1u);
  EXPECT_EQ(*shared.ElementLanes(1), 5);
}

// The instructions reach a memory through Load, Store and LoadIfReadable, which skip the virtual
// calls for a bounded memory: they must see and fault exactly as Read, Write and IsReadable do,
// and a write made while writes are held must wait for ApplyHeldWrites.
TEST(BoundedMemoryTest, DirectAccessesMatchReadsWritesAndFaults) {
  std::vector<std::string> faults;
  BoundedMemory bounded("lane memory", 4, 3, 2, false, [&](const std::string& m) { faults.push_back(m); });
  BoundedMemory shared_lanes("shared", 2, 3, 2, true, [&](const std::string& m) { faults.push_back(m); });
  Memory& lanes = bounded;
  Memory& shared = shared_lanes;
  struct Case {
    uint32_t index, x, y;
    bool inside;
  };
  const Case cases[] = {{0, 0, 0, true}, {3, 2, 1, true}, {1, 1, 0, true}, {4, 0, 0, false},
                        {0, 3, 0, false}, {0, 0, 2, false}, {0xFFFFFFFF, 0, 0, false}};
  int64_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << " at " << c.x << ", " << c.y);
    faults.clear();
    lanes.Store(c.index, c.x, c.y, next, "storer");
    EXPECT_EQ(lanes.Load(c.index, c.x, c.y, "loader"), c.inside ? next : 0);
    int64_t value = -1;
    EXPECT_EQ(lanes.LoadIfReadable(c.index, c.x, c.y, "loader", &value), c.inside);
    EXPECT_EQ(value, c.inside ? next : -1);
    if (c.inside) {
      EXPECT_TRUE(faults.empty());
      EXPECT_EQ(bounded.Get(c.index, c.x, c.y), next);
    } else {
      ASSERT_EQ(faults.size(), 2u);
      EXPECT_EQ(faults[0], "Trying to write to outside lane memory, index=" + std::to_string(c.index) + ", x=" +
                               std::to_string(static_cast<int32_t>(c.x)) + ", y=" + std::to_string(c.y) +
                               " from storer");
      EXPECT_EQ(faults[1].substr(0, 31), "Trying to read from outside lan");
    }
    ++next;
  }
  // Every lane reaches the one element of a memory shared by the lanes.
  faults.clear();
  shared.Store(1, 0xFFFF8000, 7, 5, "storer");
  EXPECT_EQ(shared.Load(1, 2, 1, "loader"), 5);
  EXPECT_EQ(shared.Load(2, 0, 0, "loader"), 0);
  EXPECT_EQ(faults, (std::vector<std::string>{"Trying to read from outside shared, index=2, x=0, y=0 from loader"}));

  bounded.HoldWrites();
  lanes.Store(0, 1, 1, 40, "storer");
  lanes.Store(0, 1, 1, 41, "storer");
  EXPECT_EQ(lanes.Load(0, 1, 1, "loader"), 0);
  bounded.ApplyHeldWrites();
  EXPECT_EQ(lanes.Load(0, 1, 1, "loader"), 41);
  lanes.Store(0, 1, 1, 42, "storer");
  EXPECT_EQ(bounded.Get(0, 1, 1), 42);
}

TEST(SparseMemoryTest, UnwrittenElementsReadZero) {
  SparseMemory by_lane(false);
  by_lane.Write(1, 2, 3, 4, "test");
  EXPECT_EQ(by_lane.Read(1, 2, 3, "test"), 4);
  EXPECT_EQ(by_lane.Read(1, 2, 4, "test"), 0);
  EXPECT_TRUE(by_lane.IsReadable(99, 99, 99));
  SparseMemory shared(true);
  shared.Write(1, 2, 3, 4, "test");
  EXPECT_EQ(shared.Read(1, 0, 0, "test"), 4);
  EXPECT_EQ(shared.size(), 1u);
}

class StencilCoreTest : public CoreTest {};

TEST_F(StencilCoreTest, RegisterFilesCoverTheHaloAndRefuseOtherIndices) {
  const StencilCoreConfig& config = core_.config();
  // Vector files have one entry per lane of the array and its halo; scalar files one for all.
  EXPECT_TRUE(core_.TempMemory().IsReadable(63, config.width + config.halo_width - 1, config.height + config.halo_height - 1));
  EXPECT_FALSE(core_.TempMemory().IsReadable(0, config.width + config.halo_width, 0));
  EXPECT_TRUE(core_.ScalarTempMemory().IsReadable(0, 100, 100));
  core_.SetProgram(program_.get());
  Execute(Make(OPCODE_mov, {}, {T(100)}, {C(1)}));
  EXPECT_TRUE(core_.invalid_program());
  EXPECT_TRUE(core_.halted());
  EXPECT_EQ(core_.invalid_program_message(),
            "Trying to write to outside Temp registers, index=100, x=0, y=0 from TempOperand::Write");
  // The rest of the lanes are skipped; Reset makes the core usable again.
  core_.Reset();
  EXPECT_FALSE(core_.invalid_program());
  Execute(Make(OPCODE_mov, {}, {T(1)}, {C(1)}));
  EXPECT_EQ(At(T(1), 3, 1), 1);
}

TEST_F(StencilCoreTest, StatusesAndIsaVersion) {
  EXPECT_FALSE(core_.GetStatus(2));
  core_.SetStatus(2, true);
  EXPECT_TRUE(core_.GetStatus(2));
  EXPECT_FALSE(core_.GetStatus(8));
  EXPECT_EQ(core_.GetIsaVersion(), 0);
  EXPECT_EQ(core_.GetGroupSize(), 1);
}

TEST_F(StencilCoreTest, VectorBlocksRoundTripThroughTheLineBufferStore) {
  core_.set_line_buffer_model(&core_.line_buffers());
  core_.SetProgram(program_.get());
  const int64_t lines = AddBuffer("lines", IO_INPUT, 0);
  SetLanes(OPERAND_REGISTER_Temp, 1, [](int32_t x, int32_t y) { return x + 10 * y; });
  SetLanes(OPERAND_REGISTER_Temp, 2, [](int32_t x, int32_t y) { return -(x + 10 * y); });
  std::vector<Operand*> store = {C(lines), C(0), C(0), C(0), C(1)};
  for (int i = 5; i < 14; ++i) store.push_back(C(0));
  store.push_back(T(1));
  store.push_back(T(2));
  Execute(Make(OPCODE_stvec, {}, {ST(1)}, store));
  // The block is 4 by 4 lanes from (0, 0); the array has 4 by 2 of them.
  EXPECT_EQ(core_.line_buffers().GetPixel(lines, 0, 3, 1), 13);
  EXPECT_EQ(core_.line_buffers().GetPixel(lines, 1, 3, 1), -13);
  EXPECT_FALSE(core_.line_buffers().HasPixel(lines, 0, 3, 2));
  Execute(Make(OPCODE_ldvec, {}, {ST(2), T(3), T(4)}, {C(lines), C(0), C(0), C(0), C(1)}));
  EXPECT_EQ(At(T(3), 2, 1), 12);
  EXPECT_EQ(At(T(4), 2, 1), -12);
  EXPECT_EQ(At(ST(2)), 0);  // the transfer's handle reads done
  Execute(Make(OPCODE_consume, {}, {}, {C(lines), C(0), C(0), C(0), C(1), C(0), C(0), C(0)}));
  EXPECT_EQ(core_.line_buffers().consumes(lines), 1);
}

}  // namespace
}  // namespace platform
