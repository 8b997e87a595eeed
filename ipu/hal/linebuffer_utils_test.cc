/*
 * Checks how a pointer id at or past the pool's consumer limit moves to the second line buffer of
 * a pair, and which addresses stop the process. With the limit of 8 set by Pool, a chaining pool
 * accepts ids 0 to 15 and any other pool 0 to 7.
 */
#include "ipu/hal/linebuffer_utils.h"

#include "gtest/gtest.h"
#include "ipu/hal/value_types_test_util.h"

namespace {

constexpr char kFile[] = "linebuffer_utils.cc";

LinebufferAddress Address(int32_t lb, int32_t ptr) {
  LinebufferAddress address;
  address.pool_id = 1;
  address.lb_id = lb;
  address.ptr_id = ptr;
  return address;
}

// The version number is all that tells the two pools apart.
LbpDescription Pool(bool chaining) {
  LbpDescription lbp;
  lbp.max_num_line_buffer_consumers = 8;
  lbp.lbp_version = chaining ? 1 : 0;
  return lbp;
}

TEST(NormalizeLinebufferAddressTest, ChainedPairs) {
  struct Case {
    bool chaining;
    int32_t lb, ptr, want_lb, want_ptr;
  } cases[] = {
      {true, 2, 11, 3, 3},  // second buffer of the pair that starts at 2
      {true, 2, 8, 3, 0},
      {true, 3, 7, 3, 7},  // below the limit nothing moves
      {false, 3, 7, 3, 7},
      {false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The address is changed in place, so each case builds its own.
    LinebufferAddress address = Address(c.lb, c.ptr);
    NormalizeLinebufferAddress(Pool(c.chaining), &address);
    EXPECT_EQ(address.lb_id, c.want_lb) << c.lb << ":" << c.ptr;
    EXPECT_EQ(address.ptr_id, c.want_ptr) << c.lb << ":" << c.ptr;
    EXPECT_EQ(address.pool_id, 1);
  }
}

TEST(NormalizeLinebufferAddressDeathTest, OutOfRange) {
  // Id 11 is within the pair's 16 pointers, so the check that fails is the one for an even line
  // buffer.
  LinebufferAddress odd = Address(3, 11);
  EXPECT_FATAL(NormalizeLinebufferAddress(Pool(true), &odd), kFile,
               "Check failed: lb_address->lb_id % 2 == 0 (1 vs. 0) ");
  LinebufferAddress beyond_pair = Address(2, 16);
  EXPECT_FATAL(NormalizeLinebufferAddress(Pool(true), &beyond_pair), kFile,
               "Check failed: lb_address->ptr_id < max_num_consumers * 2 (16 vs. 16) [1:2:16]");
  // Without chaining nothing is moved, so id 8 meets the final range check unchanged.
  LinebufferAddress unchained = Address(2, 8);
  EXPECT_FATAL(NormalizeLinebufferAddress(Pool(false), &unchained), kFile,
               "Check failed: lb_address->ptr_id < max_num_consumers (8 vs. 8) [1:2:8]");
  LinebufferAddress negative = Address(2, -1);
  EXPECT_FATAL(NormalizeLinebufferAddress(Pool(false), &negative), kFile,
               "Check failed: lb_address->ptr_id >= 0 (-1 vs. 0) [1:2:-1]");
}

}  // namespace
