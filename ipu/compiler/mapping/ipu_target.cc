/*
 * Builds the model of an IPU that pipelines are mapped onto and answers questions about it.
 * CreateIpuTarget checks the requested resource ids against the hardware description, creates the
 * nodes, then links every storage node with the compute and DMA nodes in both directions. The
 * target owns all nodes in one list and keeps typed lists of plain pointers beside it for lookup.
 * Unmapping, validation and usage text walk the owning list and leave the details to each node.
 */
#include "ipu/compiler/mapping/ipu_target.h"

#include <sstream>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/representation/pipeline.h"

namespace mapping {
namespace {

template <typename Node>
Node* FindIpuNodeById(const std::vector<Node*>& nodes, int32_t id) {
  // Nodes are matched by hardware id, not by position, because a target may hold just some of the
  // IPU's nodes: with ids 2 and 5, id 5 is found at index 1. An id that is absent gives null.
  for (Node* node : nodes) {
    if (node->id() == id) return node;
  }
  return nullptr;
}

// Checks every id of `ids` against [first, first + count); false with the message otherwise.
bool CheckIds(const std::vector<int32_t>& ids, int32_t first, int32_t count, const char* what, std::string* error) {
  for (const int32_t id : ids) {
    // The range is half open: with first 1 and count 4, ids 1 to 4 pass while 0 and 5 are refused.
    // The first bad id ends the check and is the one named in the message.
    if (id < first || id >= first + count) {
      std::ostringstream os;
      os << what << " " << id << " is outside the " << count << " the IPU has";
      *error = os.str();
      return false;
    }
  }
  return true;
}

bool CheckCount(int32_t count, const char* what, std::string* error) {
  if (count >= 0) return true;
  std::ostringstream os;
  os << "negative " << what << ": " << count;
  *error = os.str();
  return false;
}

bool CheckInterfaces(int32_t count, size_t table_size, const char* what, std::string* error) {
  // A negative count must be caught before the cast below, where -1 would turn into a huge
  // unsigned value and be reported as exceeding the table.
  if (!CheckCount(count, what, error)) return false;
  if (static_cast<size_t>(count) <= table_size) return true;
  std::ostringstream os;
  os << what << " " << count << " exceeds the " << table_size << " interfaces described";
  *error = os.str();
  return false;
}

}  // namespace

IpuTarget::IpuTarget(const IpuDescription& ipu_desc) : ipu_desc_(ipu_desc) {}

IpuTarget::~IpuTarget() = default;

int32_t IpuTarget::GetNumComputeNodes() const { return static_cast<int32_t>(compute_nodes_.size()); }

int32_t IpuTarget::GetNumStorageNodes() const { return static_cast<int32_t>(storage_nodes_.size()); }

int32_t IpuTarget::GetNumDmaChannels(int32_t dma_node_id) const {
  // A negative id and an id without a node are both fatal here, unlike in the node getters, which
  // return null for an unknown id.
  CHECK(dma_node_id >= 0);
  const DmaNode* dma = GetDmaNode(dma_node_id);
  CHECK(dma != nullptr);
  return static_cast<int32_t>(dma->general_channels().size());
}

ComputeNode* IpuTarget::GetComputeNode(int32_t compute_node_id) const {
  CHECK(compute_node_id >= 0);
  return FindIpuNodeById(compute_nodes_, compute_node_id);
}

StorageNode* IpuTarget::GetStorageNode(int32_t storage_node_id) const {
  CHECK(storage_node_id >= 0);
  return FindIpuNodeById(storage_nodes_, storage_node_id);
}

DmaNode* IpuTarget::GetDmaNode(int32_t dma_node_id) const {
  CHECK(dma_node_id >= 0);
  return FindIpuNodeById(dma_nodes_, dma_node_id);
}

StorageNode* IpuTarget::GetPairedStorageNode(const ComputeNode* compute_node) const {
  CHECK(compute_node != nullptr);
  const int32_t compute_node_id = compute_node->GetComputeNodeId();
  CHECK(compute_node_id >= BidirRingNocDescription::kFirstStpId);
  // The compute node must belong to this target. Its partner is the pool with the same id, so
  // processor 3 pairs with pool 3; the result is null if the target was created without that pool.
  CHECK(FindIpuNodeById<ComputeNode>(compute_nodes_, compute_node_id) != nullptr);
  return FindIpuNodeById(storage_nodes_, compute_node_id);
}

StorageNode* IpuTarget::GetPairedStorageNode(const DmaNode* dma_node) const {
  // DMA traffic is paired with pool 0. A null node is accepted because the answer does not depend
  // on it.
  CHECK((dma_node == nullptr) || (dma_node->GetDmaNodeId() == 0));
  return FindIpuNodeById(storage_nodes_, 0);
}

StorageNode* IpuTarget::GetPairedStorageNode(const PipelineStage* stage) const {
  CHECK(stage != nullptr);
  // The compute overload stops on a null node, so a compute stage has to be mapped before this
  // call.
  if (stage->IsComputeStage()) return GetPairedStorageNode(stage->GetMappedComputeNode());
  if (stage->IsDmaStage()) return GetPairedStorageNode(stage->GetMappedDmaNode());
  CHECK(false) << "Only dma and compute nodes have a paired storage node.";
  return nullptr;
}

int32_t IpuTarget::GetDistance(const IpuNode* a, const IpuNode* b) const {
  const int32_t distance = ipu_desc_.noc_desc->GetNodeDistance(a->noc_id(), b->noc_id());
  // Distinct nodes count one step more than their NoC distance. Processor 3 and pool 3 share NoC
  // node 3, so their distance is 0 + 1 = 1, and 0 is left to mean the very same node.
  if (a != b) return distance + 1;
  CHECK(distance == 0);
  return 0;
}

IpuConnection* IpuTarget::AddConnection(IpuNode* producer, IpuNode* consumer, int32_t distance) {
  // One end of a connection is a storage node and the other is not: compute and DMA nodes exchange
  // data through a pool, never directly.
  CHECK((producer->IsComputeNode() && consumer->IsStorageNode()) ||
        (producer->IsStorageNode() && consumer->IsComputeNode()) ||
        (producer->IsDmaNode() && consumer->IsStorageNode()) || (producer->IsStorageNode() && consumer->IsDmaNode()));
  connections_.push_back(std::make_unique<IpuConnection>(producer, consumer, distance));
  // The connection lives on the heap, so the pointer given to both ends stays valid when the
  // vector grows.
  IpuConnection* connection = connections_.back().get();
  producer->AddOutputConnection(connection);
  consumer->AddInputConnection(connection);
  return connection;
}

void IpuTarget::BuildConnections() {
  const NocDescription& noc = *ipu_desc_.noc_desc;
  for (StorageNode* lbp : storage_nodes_) {
    for (ComputeNode* stp : compute_nodes_) {
      // Each direction is its own connection with its own hop count. Two pools, three processors
      // and one DMA node give 2 * (3 + 1) * 2 = 16 connections.
      AddConnection(stp, lbp, noc.GetStpToLbpHops(stp->id(), lbp->id()));
      AddConnection(lbp, stp, noc.GetLbpToStpHops(lbp->id(), stp->id()));
    }
    for (DmaNode* dma : dma_nodes_) {
      AddConnection(dma, lbp, noc.GetDmaToLbpHops(dma->id(), lbp->id()));
      AddConnection(lbp, dma, noc.GetLbpToDmaHops(lbp->id(), dma->id()));
    }
  }
}

void IpuTarget::ResetDmaNodes() {
  for (DmaNode* node : dma_nodes_) node->ResetChannels();
}

void IpuTarget::UnmapAll() {
  // The call is virtual, so storage nodes drop their line-buffer allocations as well.
  for (const std::unique_ptr<IpuNode>& node : nodes_) node->UnmapAll();
}

void IpuTarget::ValidateResources() {
  for (const std::unique_ptr<IpuNode>& node : nodes_) node->ValidateResources();
}

bool IpuTarget::TryValidateResources(std::string* error) {
  for (const std::unique_ptr<IpuNode>& node : nodes_) {
    // Storage nodes report a failure through the error text and end the walk; the other kinds go
    // through the plain ValidateResources.
    if (StorageNode* storage = dynamic_cast<StorageNode*>(node.get())) {
      if (!storage->TryValidateResources(error)) return false;
    } else {
      node->ValidateResources();
    }
  }
  return true;
}

std::string IpuTarget::UsageToString() const {
  std::string text;
  for (const std::unique_ptr<IpuNode>& node : nodes_) text += node->ToString();
  return text;
}

std::string IpuTarget::ToString() const {
  std::ostringstream os;
  os << "## IPU Target\n";
  os << "** Compute Nodes\n";
  for (const ComputeNode* node : compute_nodes_) {
    // Compute nodes without stages and storage nodes without slices are left out, while DMA nodes
    // are printed regardless.
    if (!node->mapped_stages().empty()) os << node->ToDetailedString();
  }
  os << "\n";
  os << "** Storage Nodes \n";
  for (const StorageNode* node : storage_nodes_) {
    if (!node->mapped_slices().empty()) os << node->ToDetailedString();
  }
  os << "\n";
  os << "** DMA Nodes\n";
  for (const DmaNode* node : dma_nodes_) os << node->ToDetailedString();
  os << "\n";
  return os.str();
}

std::unique_ptr<IpuTarget> CreateIpuTarget(const IpuDescription& ipu_desc, const DmaDescription& dma_desc,
                                           const IpuResources& resources, std::string* error) {
  const MipiDescription& mipi = ipu_desc.mipi_desc;
  // The order matters: evaluation stops at the first failure, so counts are known to be
  // non-negative before they serve as bounds for the ids. Nothing has been built yet when null is
  // returned.
  if (!CheckCount(ipu_desc.num_stps, "stencil processor count", error) ||
      !CheckCount(ipu_desc.num_lbps, "line-buffer pool count", error) ||
      !CheckCount(dma_desc.num_channels, "DMA channel count", error) ||
      !CheckCount(ipu_desc.num_interrupts, "interrupt count", error) ||
      !CheckInterfaces(mipi.num_mipi_input_interfaces, mipi.input_interfaces.size(), "MIPI input interface count",
                       error) ||
      !CheckInterfaces(mipi.num_mipi_output_interfaces, mipi.output_interfaces.size(),
                       "MIPI output interface count", error) ||
      !CheckIds(resources.stp_ids, NocDescription::kFirstStpId, ipu_desc.num_stps, "stencil processor", error) ||
      !CheckIds(resources.lbp_ids, 0, ipu_desc.num_lbps, "line-buffer pool", error) ||
      !CheckIds(resources.dma.core_dma_channels, 0, dma_desc.num_channels, "core DMA channel", error) ||
      !CheckIds(resources.dma.mipi_dma_channels, 0, dma_desc.num_channels, "MIPI DMA channel", error) ||
      !CheckIds(resources.dma.mipi_interrupts, 0, ipu_desc.num_interrupts, "MIPI interrupt", error)) {
    return nullptr;
  }

  std::unique_ptr<IpuTarget> target(new IpuTarget(ipu_desc));
  for (const int32_t stp_id : resources.stp_ids) {
    // A stencil processor sits on the NoC node of its own id in every topology.
    auto node = std::make_unique<ComputeNode>(stp_id, stp_id, ipu_desc.stp_desc);
    // The plain pointer is recorded first, because the move on the next line leaves the local
    // pointer empty.
    target->compute_nodes_.push_back(node.get());
    target->nodes_.push_back(std::move(node));
  }
  for (const int32_t lbp_id : resources.lbp_ids) {
    auto node = std::make_unique<StorageNode>(lbp_id, ipu_desc.lbp_desc);
    target->storage_nodes_.push_back(node.get());
    target->nodes_.push_back(std::move(node));
  }
  auto dma = std::make_unique<DmaNode>(0, dma_desc, mipi, resources.dma);
  target->dma_nodes_.push_back(dma.get());
  target->nodes_.push_back(std::move(dma));
  target->supports_multiple_linebuffers_ = dma_desc.supports_multiple_linebuffers;
  // Connections are made last, since they pair up whatever nodes the typed lists hold at that
  // moment.
  target->BuildConnections();
  return target;
}

}  // namespace mapping
