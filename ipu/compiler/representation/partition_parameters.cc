/*
 * Stores the partition count and granularity as base-2 logarithms, so 8 partitions become 3 bits.
 * The power-of-two checks come first, because Log2Floor rounds down and would silently turn 6 into
 * 2.
 */
#include "ipu/compiler/representation/partition_parameters.h"

#include "base/logging.h"
#include "base/math_helpers.h"

namespace {

int32_t Log2Floor(int32_t v) {
  CHECK_GT(v, 0);
  int32_t bits = 0;
  while ((v >>= 1) != 0) ++bits;
  return bits;
}

}  // namespace

PartitionParameters::PartitionParameters(int32_t partitions, int32_t granularity) {
  CHECK(base::is_power_of_two(partitions) && partitions <= 8) << "number of partitions must be 1, 2, 4, or 8";
  CHECK(base::is_power_of_two(granularity) && granularity <= 8) << "granularity must be 1, 2, 4, or 8";
  partition_bits_ = Log2Floor(partitions);
  granularity_bits_ = Log2Floor(granularity);
}
