// How a lookup-table buffer (or the buffer of an external symbol) is split into partitions: the
// number of partitions and the granularity, each 1, 2, 4 or 8, kept as their base-2 logarithms.
#ifndef IPU_COMPILER_REPRESENTATION_PARTITION_PARAMETERS_H_
#define IPU_COMPILER_REPRESENTATION_PARTITION_PARAMETERS_H_

#include <cstdint>

struct PartitionParameters {
  // One partition, granularity 1.
  PartitionParameters() = default;
  // Each value must be 1, 2, 4 or 8.
  PartitionParameters(int32_t partitions, int32_t granularity);

  int32_t partitions() const { return 1 << partition_bits_; }
  int32_t granularity() const { return 1 << granularity_bits_; }
  bool operator==(const PartitionParameters& other) const {
    return partition_bits_ == other.partition_bits_ && granularity_bits_ == other.granularity_bits_;
  }
  bool operator!=(const PartitionParameters& other) const { return !(*this == other); }

  int32_t partition_bits_ = 0;
  int32_t granularity_bits_ = 0;
};

#endif  // IPU_COMPILER_REPRESENTATION_PARTITION_PARAMETERS_H_
