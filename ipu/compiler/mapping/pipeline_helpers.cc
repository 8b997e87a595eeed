/*
 * Answers questions that mapping passes ask about a pipeline: how its stages depend on each other,
 * whether its placement could deadlock the network on chip, and what kind of stage or buffer a
 * node is. The deadlock check takes the directed links from CreateNocChannels as graph nodes,
 * joins two links wherever a path uses one right after the other, and looks for a cycle. It needs
 * the clockwise ids and the topological order to be set up first. The remaining helpers are
 * independent queries on stages, buffers and their programs.
 */
#include "ipu/compiler/mapping/pipeline_helpers.h"

#include <utility>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/mapping/ipu_components.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/hal/hardware_setup.h"

namespace mapping {

std::unique_ptr<analysis::Graph<PipelineStage*>> CreateStageGraph(const Pipeline* pipeline) {
  // All stages become nodes, including those without consumers, and edges run from producer to
  // consumer. Distances are not computed here; a caller that needs them calls ComputeMaxDistances
  // first.
  auto graph = std::make_unique<analysis::Graph<PipelineStage*>>(pipeline->stages());
  for (PipelineStage* stage : pipeline->stages()) {
    for (PipelineStage* consumer : stage->GetConsumerStages()) graph->AddEdge(stage, consumer);
  }
  return graph;
}

namespace {

// The NoC node of slice 0 of a pipeline node, or -1 when it is not mapped (a buffer without slices
// to map has no slot at all).
int32_t GetNocId(const PipelineNode* node) {
  if (node->ipu_nodes().empty() || !node->HasMappedIpuNode(0)) return -1;
  return node->GetMappedIpuNode(0)->noc_id();
}

// The channel-dependency graph of one deadlock check; owns its channels.
class NocChannelGraph {
 public:
  explicit NocChannelGraph(const NocDescription& noc) {
    for (const NocChannel& channel : CreateNocChannels(noc)) {
      // Each channel gets its own heap object because the graph identifies nodes by pointer. The
      // list must not hold a link twice: emplace would reject the second object and free it while
      // the graph still pointed to it.
      auto owned = std::make_unique<NocChannel>(channel);
      graph_.AddNode(owned.get());
      channels_.emplace(std::make_pair(channel.from, channel.to), std::move(owned));
    }
  }

  // Each link of the path from `from` to `to` waits for the next one.
  void AddNocChannelDependencies(const NocDescription& noc, int32_t from, int32_t to) {
    // An unmapped end adds nothing, so a partly mapped pipeline is judged by its placed nodes
    // alone.
    if (from < 0 || to < 0) return;
    const std::vector<NocHop> path = noc.GetNocPath(from, to);
    VLOG(3) << "Calculating path from node " << from << " to node " << to;
    if (path.size() < 2) {
      VLOG(3) << "  No channel dependencies on this path";
      return;
    }
    // A path 0->1, 1->2, 2->3 adds two edges: 0->1 to 1->2, and 1->2 to 2->3. A single hop has no
    // next link to wait for and was dropped above.
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      const NocHop& p = path[i];
      const NocHop& q = path[i + 1];
      VLOG(3) << "  Channel dependency between " << p.first << "->" << p.second << " and " << q.first << "->"
              << q.second;
      graph_.AddEdge(Find(p), Find(q));
    }
  }

  // Relies on the graph leaving out single nodes that lie on no cycle; if those were returned as
  // components, any channel at all would count as a deadlock.
  bool HasCycle() const { return !graph_.GetStronglyConnectedComponents().empty(); }

 private:
  NocChannel* Find(const NocHop& hop) const {
    auto it = channels_.find(hop);
    // Paths may use only links between neighbours in the clockwise order, since no others were
    // created.
    CHECK(it != channels_.end()) << "No NoC channel " << hop.first << "->" << hop.second;
    return it->second.get();
  }

  analysis::Graph<NocChannel*> graph_;
  std::map<std::pair<int32_t, int32_t>, std::unique_ptr<NocChannel>> channels_;
};

}  // namespace

std::vector<NocChannel> CreateNocChannels(const NocDescription& noc) {
  const std::vector<int32_t>& clockwise_ids = noc.clockwise_ids();
  CHECK(!clockwise_ids.empty()) << "InitializeClockwiseIds() was not called";
  std::vector<NocChannel> channels;
  auto add = [&channels](int32_t from, int32_t to) {
    // Keeps links unique on very small rings: with ids 0, 1, 0 the second pair yields 1->0 and
    // 0->1 again, and both are dropped.
    for (const NocChannel& channel : channels) {
      if (channel.from == from && channel.to == to) return;
    }
    channels.push_back(NocChannel{std::to_string(from) + "->" + std::to_string(to), from, to});
  };
  for (int32_t i = 0; i < noc.num_noc_nodes(); ++i) {
    const int32_t a = clockwise_ids.at(static_cast<size_t>(i));
    // Reads one entry past the node count, so the id list needs num_noc_nodes() + 1 entries. Ids
    // 0, 1, 2, 0 for three nodes give six links, two per neighbouring pair.
    const int32_t b = clockwise_ids.at(static_cast<size_t>(i) + 1);
    add(a, b);
    add(b, a);
  }
  return channels;
}

bool CanProduceNocDeadlock(const Pipeline* pipeline, const IpuDescription& ipu_desc) {
  VLOG(3) << "Checking if current mapping can produce deadlock in NoC";
  // Other instruction sets are reported as deadlock-free without looking at the mapping.
  if (ipu_desc.isa_version != proto::HardwareConfig::OSKEL) return false;
  const NocDescription& noc = *ipu_desc.noc_desc;
  NocChannelGraph channels(noc);

  const std::vector<PipelineStage*>& stages = pipeline->topological_order();
  CHECK(!stages.empty()) << "Pipeline has not yet been built in topological order";
  for (const PipelineStage* stage : stages) {
    const int32_t h = GetNocId(stage);
    for (const PipelineBuffer* buffer : stage->output_buffers()) {
      const int32_t g = GetNocId(buffer);
      // The path into a buffer and the paths out of it are added separately, so the last link in
      // gets no edge to the first link out.
      channels.AddNocChannelDependencies(noc, h, g);
      for (const PipelineStage* reader : buffer->readers()) {
        channels.AddNocChannelDependencies(noc, g, GetNocId(reader));
      }
    }
  }

  if (!channels.HasCycle()) {
    VLOG(3) << "Current mapping is guaranteed to be deadlock-free!";
    return false;
  }
  VLOG(3) << "Current mapping is NOT deadlock-free!";
  return true;
}

bool HasGlobalReductions(const PipelineStage* stage) {
  if (stage->IsDmaStage()) return false;
  size_t num_global_reductions = 0;
  for (const PipelineBuffer* buffer : stage->output_buffers()) {
    if (buffer->kind() != PipelineBuffer::ACCUMULATOR) continue;
    const InputOutputBuffer* record = buffer->GetWriterProgramBuffer(stage);
    // Both divisors must exceed 255; 255 itself, or a large divisor in one direction only, does
    // not count.
    if (record->divisor_x_ > 255 && record->divisor_y_ > 255) ++num_global_reductions;
  }
  if (num_global_reductions == 0) return false;
  // Global reductions cannot be mixed with other outputs: a stage with two outputs of which one is
  // global stops here.
  CHECK(num_global_reductions == stage->output_buffers().size()) << "stage: " << stage->name();
  return true;
}

namespace {

bool IsGatherDma(const PipelineStage* stage, int32_t type) {
  if (!stage->IsDmaStage()) return false;
  const DmaOperation* operation = stage->dma_operation();
  return operation->buffer != nullptr && operation->gather_mode && operation->gather_channel_info.type == type;
}

}  // namespace

bool IsGatherCoordinateStage(const PipelineStage* stage) {
  // The gather type alone does not decide: a coordinate stage must also have no output buffers,
  // and a data stage no input buffers.
  return stage->IsDmaStage() && stage->output_buffers().empty() &&
         IsGatherDma(stage, GatherChannelInfo::kGatherCoordinate);
}

bool IsGatherDataStage(const PipelineStage* stage) {
  return stage->IsDmaStage() && stage->input_buffers().empty() && IsGatherDma(stage, GatherChannelInfo::kGatherData);
}

bool IsGatherStage(const PipelineStage* stage) { return IsGatherCoordinateStage(stage) || IsGatherDataStage(stage); }

std::string MakeInternalNodeName(bool is_input, const std::string& name) {
  // No separator goes before the name, so an input called "foo" becomes
  // "__ulx_internal_node_infoo".
  return std::string("__ulx_internal_node") + (is_input ? "_in" : "_out") + name;
}

bool HasSelfReadPaddedOutput(const PipelineStage* stage) {
  for (const PipelineBuffer* buffer : stage->output_buffers()) {
    // Compares enumerator order, so the result depends on which padding methods are declared after
    // PADDING_CONSTANT.
    if (buffer->IsReadByWriter() && buffer->padding().method > PADDING_CONSTANT) return true;
  }
  return false;
}

// Stages without an alignment have no entry, so look them up with find; operator[] would insert
// one. The map is ordered by stage pointer, not by pipeline order.
std::map<PipelineStage*, StartAddressAlignment> CollectStartAddressAlignments(const Pipeline* pipeline) {
  std::map<PipelineStage*, StartAddressAlignment> alignments;
  for (PipelineStage* stage : pipeline->compute_stages()) {
    CHECK(!stage->IsDmaStage());
    const Program* program = stage->program();
    if (program->HasStartAddressAlignment()) alignments.emplace(stage, program->GetStartAddressAlignment());
  }
  return alignments;
}

// One flagged record on either side is enough. Each compute stage on the buffer must already have
// a record for it, which is why PipelineBufferSplitter needs processed programs before it calls
// this. DMA stages are passed over.
bool HasFlaggedProgramBuffer(const PipelineBuffer* buffer) {
  for (const PipelineStage* writer : buffer->writers()) {
    if (writer->IsComputeStage() && buffer->GetWriterProgramBuffer(writer)->configured_) return true;
  }
  for (const PipelineStage* reader : buffer->readers()) {
    if (reader->IsComputeStage() && buffer->GetReaderProgramBuffer(reader)->configured_) return true;
  }
  return false;
}

}  // namespace mapping
