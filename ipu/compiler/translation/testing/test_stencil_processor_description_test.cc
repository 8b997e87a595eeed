// The shared test description keeps the rules the passes rely on.
#include "ipu/compiler/translation/testing/test_stencil_processor_description.h"

#include "gtest/gtest.h"
#include "ipu/compiler/representation/isa_enums.h"

namespace translation {
namespace testing {
namespace {

// Subtracting 1 flips the lowest set bit and the zeros below it, so the AND leaves nothing only
// when a single bit was set: 4 & 3 is 0, but 6 & 5 is 4. The sign test comes first, so a negative
// value never reaches the subtraction.
bool IsZeroOrPowerOfTwo(int32_t value) { return value >= 0 && (value & (value - 1)) == 0; }

TEST(TestStencilProcessorDescriptionTest, IsConsistent) {
  const StencilProcessorDescription d = TestStencilProcessorDescription();
  EXPECT_EQ(d.simd_width_, 16);
  EXPECT_EQ(d.simd_height_, 16);
  EXPECT_EQ(d.halo_width_, 4);
  EXPECT_EQ(d.halo_height_, 4);
  EXPECT_EQ(d.simd_width_ % d.lane_group_width_, 0);
  EXPECT_EQ(d.simd_height_ % d.lane_group_height_, 0);
  // TranslateAtomics takes this count as its number of lane masks, 8 for groups of 4 x 2.
  EXPECT_EQ(d.lanes_per_sram_bank_, d.lane_group_width_ * d.lane_group_height_);
  EXPECT_TRUE(IsZeroOrPowerOfTwo(d.halo_width_));
  EXPECT_TRUE(IsZeroOrPowerOfTwo(d.halo_height_));
  const auto* n = d.number_of_register_;
  EXPECT_GE(n[OPERAND_REGISTER_Predicate], n[OPERAND_REGISTER_Temp] + n[OPERAND_REGISTER_Shift]);
  EXPECT_GE(n[OPERAND_REGISTER_Interlock], 2);
  EXPECT_GT(d.scalar_memory_entries_, 0);
  // An equality, so the two files together use up the memory exactly.
  EXPECT_EQ(n[OPERAND_REGISTER_Spill] + n[OPERAND_REGISTER_Sheet], d.private_memory_entries_);
  EXPECT_EQ(d.GetSheetWidth(true), 20);
}

}  // namespace
}  // namespace testing
}  // namespace translation
