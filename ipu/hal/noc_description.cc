/*
 * Computes hop counts, routes and starting pools from node numbers alone, without a stored graph.
 * The generic layer validates ids and turns a topology's node distance into hops, while the ring
 * and the mesh supply that distance. Ring routes also need the clockwise order, so the node count
 * must be set and InitializeClockwiseIds() called before GetNocPath(), and again after the count
 * changes.
 */
#include "ipu/hal/noc_description.h"

#include <algorithm>
#include <cstdlib>

#include "base/logging.h"

NocDescription::~NocDescription() = default;

void NocDescription::InitializeClockwiseIds() {}

// Hops are one more than the links between the nodes, so a processor and a pool on the same node
// are 1 hop apart. A negative lbp_id passes the checks here and is stopped in GetNodeDistance().
int32_t GenericNocDescription::GetStpToLbpHops(int32_t stp_id, int32_t lbp_id) const {
  CHECK_GT(num_noc_nodes_, 0);
  CHECK_GE(stp_id, kFirstStpId);
  CHECK_LT(stp_id, num_noc_nodes_);
  CHECK_LT(lbp_id, num_noc_nodes_);
  return GetNodeDistance(stp_id, lbp_id) + 1;
}

int32_t GenericNocDescription::GetLbpToStpHops(int32_t lbp_id, int32_t stp_id) const {
  return GetStpToLbpHops(stp_id, lbp_id);
}

int32_t GenericNocDescription::GetDmaToLbpHops(int32_t dma_id, int32_t lbp_id) const {
  CHECK_GT(num_noc_nodes_, 0);
  CHECK_EQ(dma_id, 0);
  CHECK_LT(lbp_id, num_noc_nodes_);
  return GetNodeDistance(dma_id, lbp_id) + 1;
}

int32_t GenericNocDescription::GetLbpToDmaHops(int32_t lbp_id, int32_t dma_id) const {
  return GetDmaToLbpHops(dma_id, lbp_id);
}

int32_t GenericNocDescription::GetPoolNodeId(int32_t pool) const { return pool; }

void GenericNocDescription::InitializeClockwiseIds() {
  CHECK_GT(num_noc_nodes_, 0);
  // Clearing first lets the order be rebuilt after the node count changes.
  clockwise_ids_.clear();
  clockwise_ids_.push_back(0);
  for (int32_t id = 1; id < num_noc_nodes_; id += 2) clockwise_ids_.push_back(id);
  // The integer division rounds down to an even id: 6 nodes and 5 nodes both give 4.
  const int32_t largest_even = (num_noc_nodes_ - 1) / 2 * 2;
  for (int32_t id = largest_even; id >= 2; id -= 2) clockwise_ids_.push_back(id);
  const size_t once = clockwise_ids_.size();
  for (size_t i = 0; i < once; ++i) clockwise_ids_.push_back(clockwise_ids_[i]);
  clockwise_ids_.push_back(0);
}

std::unique_ptr<NocDescription> BidirRingNocDescription::Clone() const {
  return std::make_unique<BidirRingNocDescription>(*this);
}

int32_t BidirRingNocDescription::GetNodeDistance(int32_t noc1, int32_t noc2) const {
  CHECK((noc1 >= 0) && (noc2 >= 0));
  // Odd nodes lie on one side of the ring and even nodes on the other.
  if (noc1 % 2 == noc2 % 2) return std::abs(noc1 - noc2) / 2;
  // Nodes on opposite sides have two routes: s + 1 links through node 0, or the rest of the ring.
  // For 2 and 5 on 6 nodes, s is 3, so the routes take 4 and 2 links.
  const int32_t s = (noc1 + noc2) / 2;
  return std::min(s + 1, num_noc_nodes_ - (s + 1));
}

int32_t BidirRingNocDescription::GetBasePoolId(int32_t base_pool_id, int32_t num_slices,
                                               int32_t /*num_storage_nodes*/) const {
  CHECK_EQ(num_slices, 1) << "Line buffer spanning not supported by NOC";
  return base_pool_id;
}

std::vector<NocHop> BidirRingNocDescription::GetNocPath(int32_t from, int32_t to) const {
  CHECK(!clockwise_ids_.empty()) << "InitializeClockwiseIds() was not called";
  CHECK((from >= 0) && (from < num_noc_nodes_) && (to >= 0) && (to < num_noc_nodes_));
  const std::vector<int32_t>& ids = clockwise_ids_;
  std::vector<NocHop> clockwise;
  // The clockwise walk starts at the first occurrence and the reverse walk at the last, which
  // leaves each a full lap in which to meet the target.
  size_t i = std::find(ids.begin(), ids.end(), from) - ids.begin();
  for (; i < ids.size() && ids[i] != to; ++i) {
    CHECK(i + 1 < ids.size());
    clockwise.emplace_back(ids[i], ids[i + 1]);
  }
  std::vector<NocHop> counter_clockwise;
  size_t j = ids.size() - 1 - (std::find(ids.rbegin(), ids.rend(), from) - ids.rbegin());
  for (; ids[j] != to; --j) {
    CHECK(j > 0);
    counter_clockwise.emplace_back(ids[j], ids[j - 1]);
  }
  return counter_clockwise.size() < clockwise.size() ? counter_clockwise : clockwise;
}

std::unique_ptr<NocDescription> WideMeshNocDescription::Clone() const {
  return std::make_unique<WideMeshNocDescription>(*this);
}

int32_t WideMeshNocDescription::GetNodeDistance(int32_t noc1, int32_t noc2) const {
  CHECK((noc1 >= 0) && (noc2 >= 0));
  // Node 0 in column 0; nodes 2c - 1 (odd row) and 2c (even row) in column c.
  const int32_t column1 = (noc1 + 1) / 2;
  const int32_t column2 = (noc2 + 1) / 2;
  // Node 0 belongs to neither row, so reaching it never costs a row change. Nodes 1 and 4 are one
  // column apart in different rows, which makes 2.
  const bool cross_rows = noc1 != 0 && noc2 != 0 && noc1 % 2 != noc2 % 2;
  return std::abs(column1 - column2) + (cross_rows ? 1 : 0);
}

int32_t WideMeshNocDescription::GetBasePoolId(int32_t base_pool_id, int32_t num_slices,
                                              int32_t num_storage_nodes) const {
  if (num_slices == 1) return base_pool_id;
  // The start is first pulled back so that the slices fit, then moved down to an odd pool, which
  // cannot break the fit. With 8 pools and 2 slices, 7 becomes 6 and then 5. More slices than
  // pools give a negative start, which the check below stops.
  base_pool_id = std::min(base_pool_id, num_storage_nodes - num_slices);
  if (base_pool_id > 0 && base_pool_id % 2 == 0) base_pool_id -= 1;
  CHECK_GE(base_pool_id, 0);
  CHECK_LE(base_pool_id + num_slices, num_storage_nodes);
  return base_pool_id;
}

std::vector<NocHop> WideMeshNocDescription::GetNocPath(int32_t /*from*/, int32_t /*to*/) const {
  // Open: the wide mesh's paths are not built, so an affinity mapping on it stops here.
  CHECK(false) << "WideMeshNocDescription:GetNocPath() not implemented";
  return {};
}
