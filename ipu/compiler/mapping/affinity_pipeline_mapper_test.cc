#include "ipu/compiler/mapping/affinity_pipeline_mapper.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/vlog_is_on.h"
#include "gtest/gtest.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/mapping/mapping_test_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_helpers.h"

namespace {

using mapping::AffinityPipelineMapper;
using mapping_testing::MakeTestIpuDescription;
using mapping_testing::MakeTestIpuTarget;

class AffinityMapperTest : public mapping_testing::MappingFixture {
 protected:
  // load (`bytes`) -> s0 -> b0 -> s1 -> b1 -> ... -> s<n-1> -> out -> store.
  void BuildChain(int32_t stages, int64_t bytes) {
    AddDmaWithSize("load", "b_in", true, bytes);
    std::string input = "b_in";
    for (int32_t i = 0; i < stages; ++i) {
      const std::string output = i + 1 == stages ? "out" : "b" + std::to_string(i);
      AddProgram("s" + std::to_string(i), {{input, IO_INPUT}, {output, IO_OUTPUT}});
      input = output;
    }
    AddDmaWithSize("store", "out", false, 0);
  }
  std::string Names(const std::vector<PipelineStage*>& stages) {
    std::string text;
    for (const PipelineStage* stage : stages) text += stage->name() + " ";
    return text;
  }
  std::map<std::string, int64_t> DmaAffinities(const AffinityPipelineMapper& mapper) {
    std::map<std::string, int64_t> result;
    for (const auto& entry : mapper.dma_affinity_map()) result[entry.first->name()] = entry.second;
    return result;
  }
  // The mapping as text: each stage's and buffer's node, and every program record's pool and line
  // buffer.
  std::string Signature() const {
    std::string text;
    for (const PipelineStage* stage : pipeline_.stages()) {
      text += stage->name() + ":" + NodeOf(stage) + " ";
      if (!stage->IsComputeStage()) continue;
      for (const InputOutputBuffer& record : stage->program()->io_buffers()) {
        const LinebufferAccess& address = record.line_buffer_mapping_.address;
        text += record.name_ + "@" + std::to_string(address.pool_id) + "." + std::to_string(address.lb_id) + "." +
                std::to_string(address.ptr_id) + " ";
      }
    }
    for (const PipelineBuffer* buffer : pipeline_.buffers()) text += buffer->name() + ":" + NodeOf(buffer) + " ";
    return text;
  }
};

TEST_F(AffinityMapperTest, StageAffinityIsTheBufferSizeInBlocksOf512Elements) {
  struct Case {
    int64_t width, components;
    int32_t affinity;
  };
  const Case cases[] = {{1, 0, 0}, {1, 1, 1}, {512, 1, 1}, {513, 1, 2}, {1000, 1, 2}, {512, 3, 3}};
  for (const Case& c : cases) {
    Pipeline& fresh = pipeline_;
    for (PipelineStage* stage : std::vector<PipelineStage*>(fresh.stages())) fresh.RemoveNode(stage);
    for (PipelineBuffer* buffer : std::vector<PipelineBuffer*>(fresh.buffers())) fresh.RemoveNode(buffer);
    BuildChain(2, 64);
    Connect();
    PipelineBuffer* between = Buffer("b0");
    between->set_image_region(base::ImageRegion(0, c.width - 1, 0, 0));
    between->set_component_range(base::Range(0, c.components - 1));
    std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(4, 4, true));
    AffinityPipelineMapper mapper(&pipeline_, target.get(), translation::TranslatorOptions());
    ASSERT_TRUE(mapper.MapStages());
    const int32_t first = Stage("s0")->stage_id();
    const int32_t second = Stage("s1")->stage_id();
    EXPECT_EQ(mapper.stage_affinity_map()->at(first, second), c.affinity) << c.width << "x" << c.components;
    EXPECT_EQ(mapper.stage_affinity_map()->at(second, first), c.affinity) << c.width << "x" << c.components;
  }
}

TEST_F(AffinityMapperTest, DmaAffinityHalvesAlongChainsAndAddsUpOverPaths) {
  // load (1600 bytes) -> a -> {b, c} -> d -> {e, f} -> g -> store, and a second input of 100 bytes
  // into a.
  AddDmaWithSize("load", "in", true, 1600);
  AddDmaWithSize("load2", "in2", true, 100);
  AddProgram("a", {{"in", IO_INPUT}, {"in2", IO_INPUT}, {"ab", IO_OUTPUT}});
  AddProgram("b", {{"ab", IO_INPUT}, {"bd", IO_OUTPUT}});
  AddProgram("c", {{"ab", IO_INPUT}, {"cd", IO_OUTPUT}});
  AddProgram("d", {{"bd", IO_INPUT}, {"cd", IO_INPUT}, {"de", IO_OUTPUT}});
  AddProgram("e", {{"de", IO_INPUT}, {"eg", IO_OUTPUT}});
  AddProgram("f", {{"de", IO_INPUT}, {"fg", IO_OUTPUT}});
  AddProgram("g", {{"eg", IO_INPUT}, {"fg", IO_INPUT}, {"out", IO_OUTPUT}});
  AddDmaWithSize("store", "out", false, 0);
  Connect();
  EXPECT_EQ(Stage("load")->dma_operation()->buffer->ComputeSize(), 1600);
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(8, 8, true));
  AffinityPipelineMapper mapper(&pipeline_, target.get(), translation::TranslatorOptions());
  ASSERT_TRUE(mapper.MapStages());
  const std::map<std::string, int64_t> expected = {
      {"a", 1600 + 100}, {"b", 800 + 50}, {"c", 800 + 50}, {"d", 2 * (400 + 25)},
      {"e", 2 * (200 + 12)}, {"f", 2 * (200 + 12)}, {"g", 4 * (100 + 6)}};
  EXPECT_EQ(DmaAffinities(mapper), expected);
  // Largest first; b, c and d tie, and so do e, f and g: they keep their topological order.
  EXPECT_EQ(Names(mapper.target_stages()), "a b c d e f g ");

  // An output transfer feeds its producers the same way.
  Stage("store")->dma_operation()->buffer = std::make_unique<BufferDescription>(DmaBufferLayout::Create1D(64, 8));
  AffinityPipelineMapper with_output(&pipeline_, target.get(), translation::TranslatorOptions());
  ASSERT_TRUE(with_output.MapStages());
  EXPECT_EQ(DmaAffinities(with_output).at("g"), 4 * (100 + 6) + 64);
  EXPECT_EQ(DmaAffinities(with_output).at("d"), 2 * (400 + 25) + 2 * 16);
  EXPECT_EQ(DmaAffinities(with_output).at("a"), 1700 + 4 * 4);
}

// The sum over stage pairs of affinity x distance, for an assignment in search order.
int64_t AssignmentCost(const AffinityPipelineMapper& mapper, const std::vector<mapping::ComputeNode*>& nodes) {
  const std::vector<PipelineStage*>& stages = mapper.target_stages();
  int64_t cost = 0;
  for (size_t j = 0; j < stages.size(); ++j) {
    for (size_t i = 0; i < j; ++i) {
      cost += int64_t{mapper.stage_affinity_map()->at(stages[j]->stage_id(), stages[i]->stage_id())} *
              mapper.node_distance_map()->at(nodes[j]->GetComputeNodeId(), nodes[i]->GetComputeNodeId());
    }
  }
  return cost;
}

TEST_F(AffinityMapperTest, KeepsExactlyTheCheapestAssignments) {
  BuildChain(4, 4096);
  Connect();
  // Different amounts between the stages, so that costs differ.
  SizeBuffer(Buffer("b0"), 2048, 1);
  SizeBuffer(Buffer("b1"), 700, 1);
  SizeBuffer(Buffer("b2"), 3000, 1);
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(6, 6, true));
  AffinityPipelineMapper mapper(&pipeline_, target.get(), translation::TranslatorOptions());
  ASSERT_TRUE(mapper.MapStages());

  // Every assignment of the four stages to distinct processors, by cost.
  std::vector<int64_t> all_costs;
  std::vector<mapping::ComputeNode*> nodes = target->compute_nodes();
  std::sort(nodes.begin(), nodes.end());
  do {
    all_costs.push_back(AssignmentCost(mapper, std::vector<mapping::ComputeNode*>(nodes.begin(), nodes.begin() + 4)));
    std::reverse(nodes.begin() + 4, nodes.end());
  } while (std::next_permutation(nodes.begin(), nodes.end()));
  ASSERT_EQ(all_costs.size(), 360u);
  std::sort(all_costs.begin(), all_costs.end());

  const auto& stored = mapper.stored_stage_mappings();
  ASSERT_EQ(static_cast<int32_t>(stored.size()), AffinityPipelineMapper::kMaxStoredStageMappings);
  std::vector<int64_t> stored_costs;
  std::set<std::vector<mapping::ComputeNode*>> distinct;
  for (const auto& entry : stored) {
    EXPECT_EQ(entry.first, AssignmentCost(mapper, entry.second));
    stored_costs.push_back(entry.first);
    distinct.insert(entry.second);
  }
  EXPECT_EQ(distinct.size(), stored.size());
  // The 30 cheapest costs; ties with the 30th are cut, not kept beyond the limit.
  EXPECT_EQ(stored_costs, std::vector<int64_t>(all_costs.begin(), all_costs.begin() + 30));
  EXPECT_LT(all_costs[0], all_costs[29]);
}

TEST_F(AffinityMapperTest, NodesToTryLimitsEachLevel) {
  BuildChain(4, 4096);
  Connect();
  SizeBuffer(Buffer("b0"), 2048, 1);
  SizeBuffer(Buffer("b2"), 3000, 1);
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(6, 6, true));
  auto search = [&](int32_t nodes_to_try, int32_t iterations) {
    translation::TranslatorOptions options;
    options.affinity_mapper_nodes_to_try_ = nodes_to_try;
    options.affinity_mapper_max_iterations_ = iterations;
    auto mapper = std::make_unique<AffinityPipelineMapper>(&pipeline_, target.get(), options);
    EXPECT_TRUE(mapper->MapStages());
    return mapper;
  };
  // Greedy: each level takes the first free processor nearest its reference node.
  const std::unique_ptr<AffinityPipelineMapper> greedy = search(1, 1);
  ASSERT_EQ(greedy->stored_stage_mappings().size(), 1u);
  EXPECT_EQ(greedy->stored_stage_mappings().begin()->second[0], greedy->sorted_compute_nodes()[0]);
  // Two per level: 2^4 assignments.
  EXPECT_EQ(search(2, 1)->stored_stage_mappings().size(), 16u);
  // Refinement searches again around the best so far: never worse, one more greedy result per round.
  const std::unique_ptr<AffinityPipelineMapper> refined = search(1, 3);
  EXPECT_GE(refined->stored_stage_mappings().size(), 1u);
  EXPECT_LE(refined->stored_stage_mappings().size(), 3u);
  EXPECT_LE(refined->stored_stage_mappings().begin()->first, greedy->stored_stage_mappings().begin()->first);
  // No limit: the full store.
  EXPECT_EQ(search(0, 1)->stored_stage_mappings().size(), 30u);
}

// load -> I -> a (stp1) -> X -> b (stp2) -> O -> store on a three-node ring, where every pool is
// one hop from every node: X costs the same in pools 1 and 2.
class BufferTieTest : public AffinityMapperTest {
 protected:
  void Build(bool with_accumulator) {
    AddDmaWithSize("load", "I", true, 4096);
    if (with_accumulator) {
      AddProgram("a", {{"I", IO_INPUT}, {"H", IO_ACCUMULATOR}, {"X", IO_OUTPUT}});
    } else {
      AddProgram("a", {{"I", IO_INPUT}, {"X", IO_OUTPUT}});
    }
    AddProgram("b", {{"X", IO_INPUT}, {"O", IO_OUTPUT}});
    AddDmaWithSize("store", "O", false, 0);
    Connect();
    // Placed in the order H, X, I, O.
    if (with_accumulator) SizeBuffer(Buffer("H"), 256, 16);
    SizeBuffer(Buffer("X"), 128, 16);
    SizeBuffer(Buffer("I"), 64, 16);
    SizeBuffer(Buffer("O"), 32, 16);
    target_ = MakeTestIpuTarget(MakeTestIpuDescription(2, 3, true));
    AffinityPipelineMapper(&pipeline_, target_.get(), translation::TranslatorOptions()).MapPipeline();
    ASSERT_EQ(NodeOf(Stage("a")), "stp1");
    ASSERT_EQ(NodeOf(Stage("b")), "stp2");
  }
  std::unique_ptr<mapping::IpuTarget> target_;
};

TEST_F(BufferTieTest, EqualCostsGoToTheWritersPool) {
  Build(false);
  EXPECT_EQ(NodeOf(Buffer("X")), "lbp1");
  // I ties between pool 0 (beside the DMA engine, its writer) and pool 1.
  EXPECT_EQ(NodeOf(Buffer("I")), "lbp0");
}

TEST_F(BufferTieTest, EqualCostsGoToTheLessLoadedPoolFirst) {
  Build(true);
  EXPECT_EQ(NodeOf(Buffer("H")), "lbp1");
  EXPECT_EQ(NodeOf(Buffer("X")), "lbp2");
}

// On a ring of four NoC nodes (clockwise 0, 1, 3, 2) with processors 2 and 3 and pools 0 and 1:
// x (on stp2) and y (on stp3) each keep a running sum; x's input is large. The cheapest placement
// puts x's input in pool 0, so x's sum (too large to join it) goes to pool 1 and y's sum to pool 0:
// two-hop transfers 2<->1 and 3<->0 that together wait all round the ring. The mapper must refuse
// it and move x's input instead.
TEST_F(AffinityMapperTest, PlacementsThatCouldDeadlockTheNocAreRefused) {
  AddDmaWithSize("load_x", "IX", true, 4096);
  AddDmaWithSize("load_y", "IY", true, 64);
  AddProgram("x", {{"IX", IO_INPUT}, {"NX", IO_ACCUMULATOR}});
  AddProgram("y", {{"IY", IO_INPUT}, {"NY", IO_ACCUMULATOR}});
  Connect();
  // Placed in this order (readers x elements): IX, NX, NY, IY.
  auto size = [this](const char* name, int64_t height, int32_t rows) {
    PipelineBuffer* buffer = Buffer(name);
    buffer->set_image_region(base::ImageRegion(0, 2047, 0, height - 1));
    buffer->preferred_mapping().mapping = LineBufferSize::FullWidth(rows, 0);
    return buffer->GetSliceLineBufferSize(0);
  };
  const int32_t ix = size("IX", 64, 12);
  const int32_t nx = size("NX", 32, 24);
  const int32_t ny = size("NY", 16, 12);
  SizeBuffer(Buffer("IY"), 64, 4);
  const int32_t pool = 128 * 1024;
  ASSERT_GT(ix + nx, pool);
  ASSERT_GT(nx + ny, pool);
  ASSERT_LE(ix + ny + Buffer("IY")->GetSliceLineBufferSize(0), pool);

  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(3, 4, true), {2, 3}, {0, 1});
  base_testing::TakeAndroidLog();
  const int previous = base_logging::SetVerboseModuleLevel("affinity_pipeline_mapper", 2);
  AffinityPipelineMapper mapper(&pipeline_, target.get(), translation::TranslatorOptions());
  mapper.MapPipeline();
  base_logging::SetVerboseModuleLevel("affinity_pipeline_mapper", previous);
  EXPECT_TRUE(mapper.has_potential_noc_deadlock());
  bool refused = false;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
    refused = refused || entry.text.find("CHOSEN MAPPING HAS POTENTIAL FOR NOC DEADLOCK: stp2 stp3 ") != std::string::npos;
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(NodeOf(Stage("x")), "stp2");
  EXPECT_EQ(NodeOf(Stage("y")), "stp3");
  EXPECT_EQ(NodeOf(Buffer("IX")), "lbp1");
  EXPECT_EQ(NodeOf(Buffer("NX")), "lbp0");
  EXPECT_EQ(NodeOf(Buffer("NY")), "lbp1");
  EXPECT_FALSE(mapping::CanProduceNocDeadlock(&pipeline_, target->ipu_desc()));
}

// The same ring, processors and pools; x and y each keep two running sums whose sizes let only
// {NX, RY} and {NY, RX} share a pool. Either way round, one stage's sums sit two hops away from it
// in each direction, and the four transfers wait all round the ring: every placement is refused.
TEST_F(AffinityMapperTest, WhenEveryPlacementCouldDeadlockTheMappingFails) {
  AddDmaWithSize("load_x", "IX", true, 4096);
  AddDmaWithSize("load_y", "IY", true, 64);
  AddProgram("x", {{"IX", IO_INPUT}, {"NX", IO_ACCUMULATOR}, {"RX", IO_ACCUMULATOR}});
  AddProgram("y", {{"IY", IO_INPUT}, {"NY", IO_ACCUMULATOR}, {"RY", IO_ACCUMULATOR}});
  Connect();
  // 4096 bytes per 4 rows at this width.
  auto size = [this](const char* name, int32_t rows) {
    PipelineBuffer* buffer = Buffer(name);
    buffer->set_image_region(base::ImageRegion(0, 511, 0, rows - 1));
    buffer->preferred_mapping().mapping = LineBufferSize::FullWidth(rows, 0);
    return buffer->GetSliceLineBufferSize(0) / 1024;
  };
  const int32_t nx = size("NX", 80);
  const int32_t ry = size("RY", 40);
  const int32_t rx = size("RX", 52);
  const int32_t ny = size("NY", 76);
  SizeBuffer(Buffer("IX"), 64, 4);
  SizeBuffer(Buffer("IY"), 64, 4);
  // Only {NX, RY} | {NY, RX} fits (in KiB of a 128 KiB pool).
  ASSERT_LE(nx + ry + 1, 128);
  ASSERT_LE(ny + rx, 128);
  ASSERT_GT(nx + ny, 128);
  ASSERT_GT(nx + rx, 128);
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(3, 4, true), {2, 3}, {0, 1});
  EXPECT_DEATH(AffinityPipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).MapPipeline(),
               "Potential NoC deadlock detected.\n(.*\n)*.*## Buffers requiring too much space(.*\n)*.*Affinity "
               "mapper failed: couldn't find a valid mapping. ");
  // As a status: the ERROR lines, then the mapper's message; the unmapped target maps again.
  {
    base_testing::TakeAndroidLog();
    const mapping::MappingStatus status =
        AffinityPipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).TryMapPipeline();
    EXPECT_EQ(status.code, mapping::MappingStatus::kResourcesExhausted);
    EXPECT_EQ(status.FatalText(), "Affinity mapper failed: couldn't find a valid mapping. ");
    bool deadlock_logged = false;
    for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
      deadlock_logged = deadlock_logged || entry.text.find("Potential NoC deadlock detected.") != std::string::npos;
    }
    EXPECT_TRUE(deadlock_logged);
    target->UnmapAll();
    for (const mapping::StorageNode* node : target->storage_nodes()) EXPECT_TRUE(node->mapped_slices().empty());
  }
  // A later ISA version has no such deadlock: the same pipeline maps.
  IpuDescription later = MakeTestIpuDescription(3, 4, true);
  later.isa_version = 1;
  std::unique_ptr<mapping::IpuTarget> later_target = MakeTestIpuTarget(later, {2, 3}, {0, 1});
  AffinityPipelineMapper(&pipeline_, later_target.get(), translation::TranslatorOptions()).MapPipeline();
  for (const char* name : {"NX", "RX", "NY", "RY"}) EXPECT_NE(NodeOf(Buffer(name)), "-") << name;
}

TEST_F(AffinityMapperTest, PipelineWithoutComputeStagesMapsItsBuffers) {
  AddDmaWithSize("load", "img", true, 64);
  AddDmaWithSize("store", "img", false, 64);
  Connect();
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(2, 3, true));
  AffinityPipelineMapper mapper(&pipeline_, target.get(), translation::TranslatorOptions());
  mapper.MapPipeline();
  EXPECT_TRUE(mapper.target_stages().empty());
  EXPECT_TRUE(mapper.stored_stage_mappings().empty());
  EXPECT_EQ(NodeOf(Buffer("img")), "lbp0");
  EXPECT_EQ(Buffer("img")->preferred_mapping().address.pool_id, 0);
}

TEST_F(AffinityMapperTest, MoreStagesThanProcessors) {
  BuildChain(3, 64);
  Connect();
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(2, 3, true));
  EXPECT_DEATH(AffinityPipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).MapPipeline(),
               "affinity_pipeline_mapper.cc:[0-9]+ Cannot map: there are more stages than available STP cores! num "
               "stages 3, num STPs 2\n(.*\n)*.*affinity_pipeline_mapper.cc:[0-9]+ Check failed: MapStages\\(\\) ");
  const mapping::MappingStatus status =
      AffinityPipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).TryMapPipeline();
  EXPECT_EQ(status.code, mapping::MappingStatus::kResourcesExhausted);
  EXPECT_EQ(status.FatalText(), "Check failed: MapStages() ");
}

TEST_F(AffinityMapperTest, BuffersThatFitNowhereAreReported) {
  BuildChain(2, 64);
  Connect();
  // 4 rows of 16384 two-byte elements: 131072 + more than a pool holds.
  SizeBuffer(Buffer("b0"), 20000, 16);
  const int32_t bytes = Buffer("b0")->GetSliceLineBufferSize(0);
  ASSERT_GT(bytes, 128 * 1024);
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(2, 3, true));
  const std::string label = Buffer("b0")->label();
  EXPECT_DEATH(AffinityPipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).MapPipeline(),
               "Buffer not mapped: " + label + "\\(b0\\)(.*\n)*.*## Buffers requiring too much space: lbp size 131072 "
               "bytes\n(.*\n)*.*  " + label + "\\(b0\\): slice id 0 requires " + std::to_string(bytes) +
                   " bytes\n(.*\n)*.*Affinity mapper failed: couldn't find a valid mapping. ");
}

TEST_F(AffinityMapperTest, SixteenStagesOnSixteenProcessors) {
  BuildChain(16, 4096);
  Connect(64, 8);
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(16, 17, true));
  std::unique_ptr<mapping::PipelineMapper> mapper =
      mapping::CreatePipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions());
  ASSERT_NE(dynamic_cast<AffinityPipelineMapper*>(mapper.get()), nullptr);
  mapper->MapPipeline();
  std::set<std::string> processors;
  for (const PipelineStage* stage : pipeline_.compute_stages()) processors.insert(NodeOf(stage));
  EXPECT_EQ(processors.size(), 16u);
  for (const PipelineBuffer* buffer : pipeline_.buffers()) {
    EXPECT_NE(NodeOf(buffer), "-") << buffer->name();
    EXPECT_GE(buffer->preferred_mapping().address.lb_id, 0) << buffer->name();
  }
  EXPECT_FALSE(mapping::CanProduceNocDeadlock(&pipeline_, target->ipu_desc()));
  target->ValidateResources();
}

TEST_F(AffinityMapperTest, SuccessIsLoggedWithTheDump) {
  BuildChain(2, 64);
  Connect();
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(3, 4, true));
  base_testing::TakeAndroidLog();
  const int previous = base_logging::SetVerboseModuleLevel("affinity_pipeline_mapper", 2);
  AffinityPipelineMapper mapper(&pipeline_, target.get(), translation::TranslatorOptions());
  mapper.MapPipeline();
  base_logging::SetVerboseModuleLevel("affinity_pipeline_mapper", previous);
  std::vector<std::string> lines;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) lines.push_back(entry.text);
  auto find = [&lines](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  const int tried = find("Try stage mapping: count 0, cost ");
  const int succeeded = find("Affinity mapper succeeded: found a valid mapping.");
  const int dump = find("## Mapping Result:");
  ASSERT_GE(tried, 0);
  EXPECT_GT(succeeded, tried);
  EXPECT_GT(dump, succeeded);
  EXPECT_NE(lines[static_cast<size_t>(dump)].find(mapper.MappingToString()), std::string::npos);
}

}  // namespace
