// The mapper choice and the manual and simple mappers.
#include "ipu/compiler/mapping/pipeline_mapper.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/vlog_is_on.h"
#include "gtest/gtest.h"
#include "ipu/compiler/mapping/affinity_pipeline_mapper.h"
#include "ipu/compiler/mapping/manual_pipeline_mapper.h"
#include "ipu/compiler/mapping/mapping_test_util.h"
#include "ipu/compiler/mapping/simple_pipeline_mapper.h"
#include "ipu/compiler/representation/pipeline.h"

namespace {

using mapping_testing::MakeTestIpuDescription;
using mapping_testing::MakeTestIpuTarget;

constexpr char kManualFile[] = "manual_pipeline_mapper.cc";
constexpr char kSimpleFile[] = "simple_pipeline_mapper.cc";

class PipelineMapperTest : public mapping_testing::MappingFixture {
 protected:
  // load -> I -> first -> M -> second (accumulates S, reads table T) -> O -> store, with a constant
  // buffer C that second streams (no preload).
  void BuildChain() {
    AddDmaWithSize("load", "I", true, 1024);
    AddProgram("first", {{"I", IO_INPUT}, {"M", IO_OUTPUT}});
    AddProgram("second", {{"M", IO_INPUT}, {"S", IO_ACCUMULATOR}, {"C", IO_CONSTANTS}, {"O", IO_OUTPUT}});
    AddDmaWithSize("params", "C", true, 0);
    AddDmaWithSize("store", "O", false, 1024);
    Connect();
    // Streamed, so it needs a line buffer.
    Stage("second")->program()->GetIOBufferWithName("C")->preload_ = false;
  }
  // Every compute stage on the processor listed for it, every buffer that needs a line buffer in
  // the listed pool.
  void MapByHand(const std::vector<std::pair<std::string, int32_t>>& stps,
                 const std::vector<std::pair<std::string, int32_t>>& pools) {
    for (const auto& stp : stps) Stage(stp.first)->program()->SetIntegerProperty(representation::kMappedStpId, stp.second);
    for (const auto& pool : pools) Buffer(pool.first)->preferred_mapping().address.pool_id = pool.second;
  }
  // load -> I -> first -> M -> wide -> W -> store, W spread over two pools (slice_id_width 1), on
  // a wide mesh of 4 processors and 5 pools that reach several pools; returns the description.
  IpuDescription BuildSpanningChain() {
    AddDmaWithSize("load", "I", true, 1024);
    AddProgram("first", {{"I", IO_INPUT}, {"M", IO_OUTPUT}});
    AddProgram("wide", {{"M", IO_INPUT}, {"W", IO_OUTPUT}});
    AddDmaWithSize("store", "W", false, 1024);
    Connect();
    Buffer("W")->preferred_mapping().address.slice_id_width = 1;
    Buffer("W")->ResizeIpuNodes();
    IpuDescription desc = MakeTestIpuDescription(4, 5, false);
    desc.isa_version = 2;
    desc.stp_desc.lbp_spanning_supported_ = true;
    desc.dma_desc.lbp_spanning_supported = true;
    return desc;
  }
  std::string Placement() const {
    std::string text;
    for (const PipelineStage* stage : pipeline_.stages()) text += stage->name() + ":" + NodeOf(stage) + " ";
    for (const PipelineBuffer* buffer : pipeline_.buffers()) text += buffer->name() + ":" + NodeOf(buffer) + " ";
    return text;
  }
  const LinebufferAccess& AddressIn(const std::string& stage, const std::string& buffer) {
    return Stage(stage)->program()->GetIOBufferWithName(buffer)->line_buffer_mapping_.address;
  }
};

TEST_F(PipelineMapperTest, MapperChoice) {
  struct Case {
    const char* what;
    bool mapped_by_hand;
    bool use_affinity;
    int32_t stps;
    const char* mapper;
  };
  const Case cases[] = {
      {"mapped by hand, whatever the options", true, true, 4, "manual"},
      {"mapped by hand, affinity off", true, false, 17, "manual"},
      {"affinity with 16 processors", false, true, 16, "affinity"},
      {"simple with 17 processors", false, true, 17, "simple"},
      {"simple when affinity is off", false, false, 4, "simple"},
  };
  BuildChain();
  for (const Case& c : cases) {
    if (c.mapped_by_hand) {
      MapByHand({{"first", 1}, {"second", 2}}, {{"I", 0}, {"M", 1}, {"S", 2}, {"C", 0}, {"O", 2}});
    } else {
      MapByHand({{"first", -1}, {"second", -1}}, {{"I", -1}, {"M", -1}, {"S", -1}, {"C", -1}, {"O", -1}});
    }
    std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(c.stps, 4, true));
    translation::TranslatorOptions options;
    options.use_affinity_mapper_ = c.use_affinity;
    std::unique_ptr<mapping::PipelineMapper> mapper = mapping::CreatePipelineMapper(&pipeline_, target.get(), options);
    const std::string kind = dynamic_cast<mapping::ManualPipelineMapper*>(mapper.get())     ? "manual"
                             : dynamic_cast<mapping::AffinityPipelineMapper*>(mapper.get()) ? "affinity"
                             : dynamic_cast<mapping::SimplePipelineMapper*>(mapper.get())   ? "simple"
                                                                                            : "?";
    EXPECT_EQ(kind, c.mapper) << c.what;
  }
}

TEST_F(PipelineMapperTest, SimpleMapperPlacesStagesInOrderAndBuffersBesideTheirWriters) {
  BuildChain();
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(4, 4, true));
  base_testing::TakeAndroidLog();
  const int previous = base_logging::SetVerboseModuleLevel("simple_pipeline_mapper", 2);
  mapping::SimplePipelineMapper mapper(&pipeline_, target.get(), translation::TranslatorOptions());
  mapper.MapPipeline();
  base_logging::SetVerboseModuleLevel("simple_pipeline_mapper", previous);

  // The n-th compute stage in topological order on the n-th processor; DMA-written buffers in
  // pool 0, the others in their writer's pool.
  EXPECT_EQ(Placement(), "load:dma0 first:stp1 second:stp2 params:dma0 store:dma0 M:lbp1 I:lbp0 O:lbp2 S:lbp2 C:lbp0 ");
  for (const PipelineStage* stage : pipeline_.compute_stages()) {
    EXPECT_EQ(stage->program()->properties().GetIntegerProperty(representation::kMappedStpId),
              stage->GetMappedComputeNode()->GetComputeNodeId());
  }
  // Every mapped buffer names its pool and line buffer, and so do its programs' records.
  for (const PipelineBuffer* buffer : pipeline_.buffers()) {
    const LinebufferAccess& preferred = buffer->preferred_mapping().address;
    EXPECT_EQ("lbp" + std::to_string(preferred.pool_id), NodeOf(buffer)) << buffer->name();
    EXPECT_GE(preferred.lb_id, 0) << buffer->name();
    for (PipelineStage* stage : buffer->readers()) {
      if (stage->IsDmaStage()) continue;
      const InputOutputBuffer* record = buffer->GetReaderProgramBuffer(stage);
      EXPECT_EQ(record->line_buffer_mapping_.address.pool_id, preferred.pool_id) << buffer->name();
      EXPECT_EQ(record->line_buffer_mapping_.address.lb_id, preferred.lb_id) << buffer->name();
      EXPECT_EQ(record->line_buffer_mapping_.mapping, buffer->preferred_mapping().mapping) << buffer->name();
    }
  }
  // Two buffers in pool 2 get consecutive line buffers and adjacent space, in the order they were
  // placed.
  mapping::StorageNode* pool2 = target->GetStorageNode(2);
  EXPECT_EQ(pool2->GetLineBufferBaseAddress(Buffer("O"), 0), 0);
  EXPECT_EQ(pool2->GetLineBufferBaseAddress(Buffer("S"), 0), Buffer("O")->GetSliceLineBufferSize(0));
  // The image region for streamed buffers, the whole 32-bit range for constants.
  const LinebufferAccess& image = AddressIn("second", "M");
  EXPECT_EQ(std::vector<int64_t>({image.x_abstract_min, image.x_abstract_max, image.y_abstract_min, image.y_abstract_max}),
            std::vector<int64_t>({0, 63, 0, 15}));
  const LinebufferAccess& constants = AddressIn("second", "C");
  const int64_t lo = std::numeric_limits<int32_t>::min();
  const int64_t hi = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(std::vector<int64_t>({constants.x_abstract_min, constants.x_abstract_max, constants.y_abstract_min,
                                  constants.y_abstract_max}),
            std::vector<int64_t>({lo, hi, lo, hi}));
  // The dump goes to the verbose log.
  bool dumped = false;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
    dumped = dumped || entry.text.find("## Mapping Result:") != std::string::npos;
  }
  EXPECT_FALSE(dumped) << "the simple mapper logs no dump";
  EXPECT_EQ(mapper.MappingToString(),
            "## Mapping Result:\n"
            "  load: dma0\n"
            "    [output] I: lbp0, lb0, distance 0\n"
            "  first: stp1\n"
            "    [input]  I: lbp0, lb0, distance 1\n"
            "    [output] M: lbp1, lb0, distance 0\n"
            "  second: stp2\n"
            "    [input]  S: lbp2, lb1, distance 0\n"
            "    [input]  M: lbp1, lb0, distance 2\n"
            "    [input]  C: lbp0, lb1, distance 1\n"
            "    [output] O: lbp2, lb0, distance 0\n"
            "    [output] S: lbp2, lb1, distance 0\n"
            "  params: dma0\n"
            "    [output] C: lbp0, lb1, distance 0\n"
            "  store: dma0\n"
            "    [input]  O: lbp2, lb0, distance 1\n");
  target->ValidateResources();
}

TEST_F(PipelineMapperTest, PointerIdsOfWritersAndReaders) {
  // "mid" is read by three stages; its writer also reads it back (an accumulator), so the readers
  // count 0, 1, 2, 3 by stage id and the pool's readers limit of 2 moves 2 and 3 onto the chained
  // line buffer.
  AddDmaWithSize("load", "in", true, 256);
  AddProgram("acc", {{"in", IO_INPUT}, {"mid", IO_ACCUMULATOR}});
  AddProgram("r1", {{"mid", IO_INPUT}, {"o1", IO_OUTPUT}});
  AddProgram("r2", {{"mid", IO_INPUT}, {"o2", IO_OUTPUT}});
  AddProgram("r3", {{"mid", IO_INPUT}, {"o3", IO_OUTPUT}});
  for (const char* out : {"o1", "o2", "o3"}) AddDmaWithSize(std::string("store_") + out, out, false, 256);
  Connect();
  IpuDescription desc = MakeTestIpuDescription(4, 5, true);
  desc.lbp_desc.max_num_line_buffer_consumers = 2;
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(desc);
  mapping::SimplePipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).MapPipeline();

  const int32_t lb = Buffer("mid")->preferred_mapping().address.lb_id;
  EXPECT_EQ(lb % 2, 0) << "a chained pair starts on an even line buffer";
  struct Expect {
    const char* stage;
    int32_t lb, ptr;
  };
  for (const Expect& e : {Expect{"acc", lb, 0}, Expect{"r1", lb, 1}, Expect{"r2", lb + 1, 0}, Expect{"r3", lb + 1, 1}}) {
    EXPECT_EQ(AddressIn(e.stage, "mid").lb_id, e.lb) << e.stage;
    EXPECT_EQ(AddressIn(e.stage, "mid").ptr_id, e.ptr) << e.stage;
  }
  // A writer that does not read its output points with 0.
  EXPECT_EQ(AddressIn("r2", "o2").ptr_id, 0);
}

TEST_F(PipelineMapperTest, SimpleMapperRefusals) {
  BuildChain();
  std::unique_ptr<mapping::IpuTarget> one_stp = MakeTestIpuTarget(MakeTestIpuDescription(1, 2, true));
  EXPECT_FATAL(mapping::SimplePipelineMapper(&pipeline_, one_stp.get(), translation::TranslatorOptions()).MapPipeline(),
               kSimpleFile,
               "Check failed: compute_nodes_iter != std::end(ipu_target_->compute_nodes()) Number of pipeline compute "
               "stages is greater than the number of compute nodes in ipu_target list");
  const mapping::MappingStatus status =
      mapping::SimplePipelineMapper(&pipeline_, one_stp.get(), translation::TranslatorOptions()).TryMapPipeline();
  EXPECT_EQ(status.code, mapping::MappingStatus::kResourcesExhausted);
  EXPECT_EQ(status.message,
            "Number of pipeline compute stages is greater than the number of compute nodes in ipu_target list");
  one_stp->UnmapAll();
  // Processor 2 has no pool beside it.
  std::unique_ptr<mapping::IpuTarget> no_pool = MakeTestIpuTarget(MakeTestIpuDescription(2, 3, true), {1, 2}, {0, 1});
  // The message ends with the processor's detailed text.
  EXPECT_DEATH(mapping::SimplePipelineMapper(&pipeline_, no_pool.get(), translation::TranslatorOptions()).MapPipeline(),
               "simple_pipeline_mapper.cc:[0-9]+ Check failed: storage_node != nullptr compute_storage_node is NULL "
               "for stp2\n  Mapped Stages: \\( 1 entries\\)\n    stage2\\(second\\)");
  MapByHand({{"first", 1}, {"second", 2}}, {{"I", 0}, {"M", 1}, {"S", 2}, {"C", 0}, {"O", 2}});
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(2, 3, true));
  EXPECT_FATAL(mapping::SimplePipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).MapPipeline(),
               kSimpleFile, "Check failed: !pipeline_->IsMapped() Mapped pipelines should go through the manual mapper");
}

// What the simple mapper cannot place on a target comes back as a status, before any line buffer
// is given out: a processor's writer whose pool the target lacks, a pool with more buffers than
// line buffers. The target unmapped afterwards maps the pipeline where it fits.
TEST_F(PipelineMapperTest, SimpleMapperRefusalsAsStatuses) {
  BuildChain();
  const struct {
    const char* what;
    std::vector<int32_t> stps;
    std::vector<int32_t> lbps;
    int32_t line_buffers;  // Per pool, without chaining; 0 keeps the description's.
    std::string fatal_text;
  } cases[] = {
      {"no pool beside stp2", {1, 2}, {0, 1}, 0,
       "Check failed: storage_node != nullptr compute_storage_node is NULL for stp2\n  Mapped Stages: ( 1 entries)\n"
       "    stage2(second)"},
      // I and C, both written by DMA, share pool 0.
      {"one line buffer per pool", {}, {}, 1, "Check failed: lb_id != -1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IpuDescription desc = MakeTestIpuDescription(3, 4, true);
    if (c.line_buffers > 0) {
      desc.lbp_desc.lbp_version = 0;
      desc.lbp_desc.max_num_line_buffers = c.line_buffers;
    }
    std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(desc, c.stps, c.lbps);
    const mapping::MappingStatus status =
        mapping::SimplePipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).TryMapPipeline();
    EXPECT_EQ(status.code, mapping::MappingStatus::kResourcesExhausted);
    // The detailed text of a processor may say more after its stages.
    EXPECT_EQ(status.FatalText().substr(0, c.fatal_text.size()), c.fatal_text);
    for (const mapping::StorageNode* node : target->storage_nodes()) {
      EXPECT_EQ(node->allocation_map().size(), 0u) << "line buffers given out on lbp" << node->id();
    }
    target->UnmapAll();
    for (const mapping::StorageNode* node : target->storage_nodes()) EXPECT_TRUE(node->mapped_slices().empty());
    for (const mapping::ComputeNode* node : target->compute_nodes()) EXPECT_TRUE(node->mapped_stages().empty());
  }
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(2, 3, true));
  EXPECT_TRUE(
      mapping::SimplePipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).TryMapPipeline().ok());
  EXPECT_EQ(NodeOf(Stage("second")), "stp2");
  EXPECT_EQ(NodeOf(Buffer("O")), "lbp2");
  target->ValidateResources();
}

// A buffer read by more stages than two chained line buffers serve (2 x 8 here) is refused before
// any stage is placed, by the affinity and the simple mapper.
TEST_F(PipelineMapperTest, BuffersWithMoreReadersThanAPoolServesAreRefused) {
  AddDmaWithSize("load", "img", true, 64);
  for (int i = 0; i < 17; ++i) {
    AddProgram("r" + std::to_string(i), {{"img", IO_INPUT}, {"o" + std::to_string(i), IO_OUTPUT}});
  }
  Connect();
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(2, 3, true));
  ASSERT_TRUE(target->ipu_desc().lbp_desc.DoesSupportLineBufferChaining());
  const translation::TranslatorOptions options;
  for (const mapping::MappingStatus& status :
       {mapping::AffinityPipelineMapper(&pipeline_, target.get(), options).TryMapPipeline(),
        mapping::SimplePipelineMapper(&pipeline_, target.get(), options).TryMapPipeline()}) {
    EXPECT_EQ(status.code, mapping::MappingStatus::kResourcesExhausted);
    EXPECT_EQ(status.FatalText(), "Buffer img has 17 readers; a line buffer of this device serves at most 16");
    for (const mapping::ComputeNode* node : target->compute_nodes()) EXPECT_TRUE(node->mapped_stages().empty());
  }
}

TEST_F(PipelineMapperTest, DmaWrittenBuffersFallBackToTheFirstProcessorsPool) {
  BuildChain();
  // No pool 0: the DMA-written buffers go beside the first processor.
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(2, 3, true), {}, {1, 2});
  mapping::SimplePipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).MapPipeline();
  EXPECT_EQ(NodeOf(Buffer("I")), "lbp1");
  EXPECT_EQ(NodeOf(Buffer("C")), "lbp1");
}

// Without pool 0 and without the first processor's pool, a DMA-written buffer has nowhere to go
// (here a copy from DMA to DMA through a line buffer).
TEST_F(PipelineMapperTest, DmaWrittenBuffersWithoutEitherPoolAreRefused) {
  AddDmaWithSize("load", "I", true, 1024);
  AddDmaWithSize("store", "I", false, 1024);
  Connect();
  ASSERT_TRUE(mapping::DoesRequireMapping(Buffer("I")));
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(2, 3, true), {1, 2}, {2});
  const mapping::MappingStatus status =
      mapping::SimplePipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).TryMapPipeline();
  EXPECT_EQ(status.code, mapping::MappingStatus::kResourcesExhausted);
  EXPECT_EQ(status.FatalText(), "Check failed: storage_node != nullptr ");
  target->UnmapAll();
  EXPECT_FATAL(mapping::SimplePipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).MapPipeline(),
               kSimpleFile, "Check failed: storage_node != nullptr ");
}

TEST_F(PipelineMapperTest, ManualMapperFollowsTheProgramsAndPools) {
  BuildChain();
  MapByHand({{"first", 3}, {"second", 1}}, {{"I", 3}, {"M", 1}, {"S", 1}, {"C", 2}, {"O", 0}});
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(3, 4, true));
  base_testing::TakeAndroidLog();
  const int previous = base_logging::SetVerboseModuleLevel("manual_pipeline_mapper", 3);
  mapping::ManualPipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).MapPipeline();
  base_logging::SetVerboseModuleLevel("manual_pipeline_mapper", previous);
  EXPECT_EQ(Placement(), "load:dma0 first:stp3 second:stp1 params:dma0 store:dma0 M:lbp1 I:lbp3 O:lbp0 S:lbp1 C:lbp2 ");
  bool logged = false;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
    logged = logged || entry.text.find("Manual mapping: stp3 stp1 ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(AddressIn("first", "M").pool_id, 1);
  EXPECT_EQ(AddressIn("second", "O").pool_id, 0);
  target->ValidateResources();
}

TEST_F(PipelineMapperTest, ManualMapperRefusals) {
  BuildChain();
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(2, 3, true));
  const std::vector<std::pair<std::string, int32_t>> pools = {{"I", 0}, {"M", 1}, {"S", 2}, {"C", 0}, {"O", 2}};
  MapByHand({{"first", 2}, {"second", 2}}, pools);
  EXPECT_FATAL(mapping::ManualPipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).MapPipeline(),
               kManualFile, "Check failed: mapped_nodes_.count(compute_node) == 0 Multiple kernels were mapped to the same stp.");
  MapByHand({{"first", 1}, {"second", 5}}, pools);
  EXPECT_FATAL(mapping::ManualPipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).MapPipeline(),
               kManualFile,
               "Check failed: compute_node != nullptr An invalid stp id was given when manually mapping kernels. This "
               "probably means a hardware config with too few STPs is being used");
}

// The same refusals as statuses, for callers that keep going: the code, the check and the message;
// the target unmapped afterwards takes a good mapping.
TEST_F(PipelineMapperTest, ManualMapperRefusalsAsStatuses) {
  BuildChain();
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(MakeTestIpuDescription(2, 3, true));
  const std::vector<std::pair<std::string, int32_t>> pools = {{"I", 0}, {"M", 1}, {"S", 2}, {"C", 0}, {"O", 2}};
  const struct {
    std::vector<std::pair<std::string, int32_t>> stps;
    // Line buffers and base addresses named by hand for I and C (both in pool 0); -1 leaves the
    // choice to the pool.
    int32_t lb_of_i;
    int32_t lb_of_c;
    int32_t base_of_i;
    mapping::MappingStatus::Code code;
    std::string fatal_text;
  } cases[] = {
      {{{"first", 2}, {"second", 2}}, -1, -1, -1,
       mapping::MappingStatus::kInvalidManualMapping,
       "Check failed: mapped_nodes_.count(compute_node) == 0 Multiple kernels were mapped to the same stp."},
      {{{"first", 1}, {"second", 5}}, -1, -1, -1,
       mapping::MappingStatus::kResourcesExhausted,
       "Check failed: compute_node != nullptr An invalid stp id was given when manually mapping kernels. This "
       "probably means a hardware config with too few STPs is being used"},
      // One line buffer named twice, and one beyond the pool's 30 (15 chained in pairs).
      {{{"first", 2}, {"second", 1}}, 3, 3, -1, mapping::MappingStatus::kInvalidManualMapping,
       "Check failed: std::find(free_ids.begin(), free_ids.end(), lb_id) != free_ids.end() "},
      {{{"first", 2}, {"second", 1}}, 30, -1, -1, mapping::MappingStatus::kInvalidManualMapping,
       "Check failed: std::find(free_ids.begin(), free_ids.end(), lb_id) != free_ids.end() "},
      // I, line buffer 1, named to start at 0: inside C, line buffer 0, which comes first.
      {{{"first", 2}, {"second", 1}}, 1, 0, 0, mapping::MappingStatus::kInvalidManualMapping,
       "Check failed: buffer->preferred_mapping().base_address >= allocated_size Linebuffer IDs should be organized "
       "in the same order they will be physically ordered in if base_addresses are specified."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fatal_text);
    MapByHand(c.stps, pools);
    Buffer("I")->preferred_mapping().address.lb_id = c.lb_of_i;
    Buffer("C")->preferred_mapping().address.lb_id = c.lb_of_c;
    Buffer("I")->preferred_mapping().base_address = c.base_of_i;
    const mapping::MappingStatus status =
        mapping::ManualPipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).TryMapPipeline();
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.FatalText(), c.fatal_text);
    for (const mapping::StorageNode* node : target->storage_nodes()) EXPECT_TRUE(node->allocation_map().empty());
    target->UnmapAll();
  }
  for (PipelineBuffer* buffer : pipeline_.buffers()) {
    buffer->preferred_mapping().address.lb_id = -1;
    buffer->preferred_mapping().base_address = -1;
  }
  MapByHand({{"first", 2}, {"second", 1}}, pools);
  EXPECT_TRUE(
      mapping::ManualPipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).TryMapPipeline().ok());
  EXPECT_EQ(NodeOf(Stage("first")), "stp2");
  EXPECT_EQ(NodeOf(Stage("second")), "stp1");
}

// A buffer of two slices needs both pools of its base on the device. With pools 0, 1 and 3, the
// simple mapper's base for the writer on stp3 (pool 1 of the three, so pools 1 and 2) is refused;
// the affinity mapper passes over that base and takes one whose pools are all there.
TEST_F(PipelineMapperTest, SpanningBuffersNeedThePoolsOfAllTheirSlices) {
  const IpuDescription desc = BuildSpanningChain();
  PipelineBuffer* wide = Buffer("W");
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(desc, {1, 3}, {0, 1, 3});
  const mapping::MappingStatus status =
      mapping::SimplePipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).TryMapPipeline();
  EXPECT_EQ(NodeOf(Stage("wide")), "stp3");
  EXPECT_EQ(status.code, mapping::MappingStatus::kResourcesExhausted);
  EXPECT_EQ(status.FatalText(), "Buffer W slice 1 has no line-buffer pool on this device");
  for (const mapping::StorageNode* node : target->storage_nodes()) EXPECT_TRUE(node->allocation_map().empty());
  target->UnmapAll();
  // The failed mapping gave no buffer a pool, so the pipeline is still one for the mappers that place it.
  ASSERT_FALSE(pipeline_.IsMapped());

  ASSERT_TRUE(
      mapping::AffinityPipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).TryMapPipeline().ok());
  ASSERT_NE(wide->GetMappedStorageNode(0), nullptr);
  ASSERT_NE(wide->GetMappedStorageNode(1), nullptr);
  EXPECT_EQ(wide->GetMappedStorageNode(1)->GetStorageNodeId(), wide->GetMappedStorageNode(0)->GetStorageNodeId() + 1);
  target->ValidateResources();
}

// With pools 0, 2 and 3 no base has both its pools (0 needs 1; 2 and 3 are not bases of two
// slices): the affinity mapper refuses rather than stopping on the missing pool 1.
TEST_F(PipelineMapperTest, SpanningBuffersWithoutAnyWholeBaseAreRefused) {
  const IpuDescription desc = BuildSpanningChain();
  std::unique_ptr<mapping::IpuTarget> gap = MakeTestIpuTarget(desc, {2, 3}, {0, 2, 3});
  const mapping::MappingStatus status =
      mapping::AffinityPipelineMapper(&pipeline_, gap.get(), translation::TranslatorOptions()).TryMapPipeline();
  EXPECT_EQ(status.code, mapping::MappingStatus::kResourcesExhausted);
  EXPECT_EQ(status.FatalText(), "Affinity mapper failed: couldn't find a valid mapping. ");
}

// A buffer spread over more pools than the network lets it span is refused by the mappers that
// choose its base, before any stage is placed: a ring spans none, a mesh no more than its pools.
TEST_F(PipelineMapperTest, SpanningBuffersTheNetworkCannotHoldAreRefused) {
  IpuDescription mesh = BuildSpanningChain();
  const struct {
    const char* what;
    bool ring;
    int32_t slice_id_width;
    std::string fatal_text;
  } cases[] = {
      {"ring", true, 1, "Buffer W spans 2 pools; line buffers cannot span pools on a ring network"},
      {"mesh", false, 3, "Buffer W spans 8 pools; the device has 5 line-buffer pools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer("W")->preferred_mapping().address.slice_id_width = c.slice_id_width;
    Buffer("W")->ResizeIpuNodes();
    std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(c.ring ? MakeTestIpuDescription(4, 5, true) : mesh);
    const translation::TranslatorOptions options;
    for (const mapping::MappingStatus& status :
         {mapping::SimplePipelineMapper(&pipeline_, target.get(), options).TryMapPipeline(),
          mapping::AffinityPipelineMapper(&pipeline_, target.get(), options).TryMapPipeline()}) {
      EXPECT_EQ(status.code, mapping::MappingStatus::kResourcesExhausted);
      EXPECT_EQ(status.FatalText(), c.fatal_text);
      for (const mapping::ComputeNode* node : target->compute_nodes()) EXPECT_TRUE(node->mapped_stages().empty());
    }
  }
}

TEST_F(PipelineMapperTest, ManualSpanningBufferTakesConsecutivePools) {
  // On a wide mesh a buffer of two slices (slice_id_width 1) starting at pool 2 lives in pools 2
  // and 3; only slice 0 names the pool in the buffer and the program records.
  AddDmaWithSize("load", "I", true, 1024);
  AddProgram("wide", {{"I", IO_INPUT}, {"W", IO_OUTPUT}});
  AddProgram("narrow", {{"W", IO_INPUT}, {"O", IO_OUTPUT}});
  AddDmaWithSize("store", "O", false, 1024);
  Connect();
  PipelineBuffer* wide = Buffer("W");
  wide->preferred_mapping().address.slice_id_width = 1;
  wide->preferred_mapping().address.slice_id_lsb = 5;
  wide->ResizeIpuNodes();
  MapByHand({{"wide", 1}, {"narrow", 3}}, {{"I", 0}, {"W", 2}, {"O", 3}});
  IpuDescription desc = MakeTestIpuDescription(4, 5, false);
  desc.isa_version = 2;
  desc.stp_desc.lbp_spanning_supported_ = true;
  desc.dma_desc.lbp_spanning_supported = true;
  std::unique_ptr<mapping::IpuTarget> target = MakeTestIpuTarget(desc);
  mapping::ManualPipelineMapper(&pipeline_, target.get(), translation::TranslatorOptions()).MapPipeline();
  EXPECT_EQ(NodeOf(wide, 0), "lbp2");
  EXPECT_EQ(NodeOf(wide, 1), "lbp3");
  EXPECT_EQ(wide->preferred_mapping().address.pool_id, 2);
  EXPECT_EQ(AddressIn("narrow", "W").pool_id, 2);
  EXPECT_EQ(AddressIn("narrow", "W").slice_id_width, 1);
  EXPECT_EQ(AddressIn("narrow", "W").slice_id_lsb, 5);
  // Pool 3 holds slice 1 of W and O.
  EXPECT_EQ(target->GetStorageNode(3)->mapped_slices().size(), 2u);

  // Processors that cannot reach several pools refuse such a buffer.
  Pipeline& pipeline = pipeline_;
  desc.stp_desc.lbp_spanning_supported_ = false;
  std::unique_ptr<mapping::IpuTarget> plain = MakeTestIpuTarget(desc);
  for (PipelineBuffer* buffer : pipeline.buffers()) {
    if (buffer != wide) buffer->preferred_mapping().address.lb_id = -1;
  }
  wide->preferred_mapping().address.lb_id = -1;
  EXPECT_FATAL(mapping::ManualPipelineMapper(&pipeline_, plain.get(), translation::TranslatorOptions()).MapPipeline(),
               kManualFile,
               "Check failed: (slice_id_width == 0) || writer->GetMappedIpuNode()->LbpSpanningSupported() ");
  plain->UnmapAll();
  const mapping::MappingStatus status =
      mapping::ManualPipelineMapper(&pipeline_, plain.get(), translation::TranslatorOptions()).TryMapPipeline();
  EXPECT_EQ(status.code, mapping::MappingStatus::kResourcesExhausted);
  EXPECT_EQ(status.FatalText(), "Check failed: (slice_id_width == 0) || writer->GetMappedIpuNode()->LbpSpanningSupported() ");
  for (const mapping::StorageNode* node : plain->storage_nodes()) EXPECT_TRUE(node->allocation_map().empty());
}

}  // namespace
