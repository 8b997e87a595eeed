// The network on chip that joins the IPU's DMA engine (node 0), stencil processors (node s for
// processor s, from 1) and line-buffer pools (node p for pool p, from 0): hop counts, the first pool
// of a line buffer spread over several pools, and the links a transfer crosses. Two topologies
// exist: a bidirectional ring and a two-row wide mesh.
#ifndef IPU_HAL_NOC_DESCRIPTION_H_
#define IPU_HAL_NOC_DESCRIPTION_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// One link crossed by a transfer: (node, next node).
using NocHop = std::pair<int32_t, int32_t>;

class NocDescription {
 public:
  static constexpr int32_t kFirstStpId = 1;

  NocDescription() = default;
  NocDescription(const NocDescription&) = default;
  NocDescription& operator=(const NocDescription&) = default;
  virtual ~NocDescription();

  virtual std::unique_ptr<NocDescription> Clone() const = 0;
  virtual int32_t GetStpToLbpHops(int32_t stp_id, int32_t lbp_id) const = 0;
  virtual int32_t GetLbpToStpHops(int32_t lbp_id, int32_t stp_id) const = 0;
  virtual int32_t GetDmaToLbpHops(int32_t dma_id, int32_t lbp_id) const = 0;
  virtual int32_t GetLbpToDmaHops(int32_t lbp_id, int32_t dma_id) const = 0;
  virtual int32_t GetNodeDistance(int32_t noc1, int32_t noc2) const = 0;
  virtual int32_t GetPoolNodeId(int32_t pool) const = 0;
  // The pool at which a line buffer spread over num_slices pools starts.
  virtual int32_t GetBasePoolId(int32_t base_pool_id, int32_t num_slices,
                                int32_t num_storage_nodes) const = 0;
  virtual std::vector<NocHop> GetNocPath(int32_t from, int32_t to) const = 0;
  virtual void InitializeClockwiseIds();

  int32_t num_noc_nodes() const { return num_noc_nodes_; }
  void set_num_noc_nodes(int32_t num_noc_nodes) { num_noc_nodes_ = num_noc_nodes; }
  const std::vector<int32_t>& clockwise_ids() const { return clockwise_ids_; }

 protected:
  int32_t num_noc_nodes_ = 0;
  std::vector<int32_t> clockwise_ids_;
};

// The hop counts shared by both topologies, from the node distance.
class GenericNocDescription : public NocDescription {
 public:
  int32_t GetStpToLbpHops(int32_t stp_id, int32_t lbp_id) const override;
  int32_t GetLbpToStpHops(int32_t lbp_id, int32_t stp_id) const override;
  int32_t GetDmaToLbpHops(int32_t dma_id, int32_t lbp_id) const override;
  int32_t GetLbpToDmaHops(int32_t lbp_id, int32_t dma_id) const override;
  int32_t GetPoolNodeId(int32_t pool) const override;
  // Node 0, the odd ids rising, the even ids falling, all of it once more, and 0: the order of the
  // nodes round the ring, doubled so that a walk can cross its start without wrapping.
  void InitializeClockwiseIds() override;
};

class BidirRingNocDescription : public GenericNocDescription {
 public:
  std::unique_ptr<NocDescription> Clone() const override;
  int32_t GetNodeDistance(int32_t noc1, int32_t noc2) const override;
  // Line buffers cannot span pools on a ring.
  int32_t GetBasePoolId(int32_t base_pool_id, int32_t num_slices,
                        int32_t num_storage_nodes) const override;
  // The shorter way round the ring; clockwise on a tie. Both ends must be nodes of the ring.
  std::vector<NocHop> GetNocPath(int32_t from, int32_t to) const override;
};

class WideMeshNocDescription : public GenericNocDescription {
 public:
  std::unique_ptr<NocDescription> Clone() const override;
  int32_t GetNodeDistance(int32_t noc1, int32_t noc2) const override;
  // A spanning line buffer starts on an odd pool (or on pool 0) and fits inside the pools.
  int32_t GetBasePoolId(int32_t base_pool_id, int32_t num_slices,
                        int32_t num_storage_nodes) const override;
  std::vector<NocHop> GetNocPath(int32_t from, int32_t to) const override;
};

#endif  // IPU_HAL_NOC_DESCRIPTION_H_
