// Pipelines read from the compiler's text form, with DMA stages around them, mapped end to end by
// each mapper: stages, pools, line buffers, base addresses, the programs' line-buffer addresses,
// DMA channels and the target's validation; and the same mapping every time, in every process.
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/affinity_pipeline_mapper.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/mapping/manual_pipeline_mapper.h"
#include "ipu/compiler/mapping/mapping_test_util.h"
#include "ipu/compiler/mapping/pipeline_mapper.h"
#include "ipu/compiler/mapping/simple_pipeline_mapper.h"
#include "ipu/compiler/representation/ir_test_util.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/compiler/representation/pipeline_utils.h"

namespace {

using mapping_testing::MakeTestIpuDescription;
using mapping_testing::MakeTestIpuTarget;

// A pISA stage program: one record per (name, type text, x offset range), and one instruction.
// Buffer names get the reader's "__" prefix.
std::string StageText(const std::string& name, const std::vector<std::vector<std::string>>& buffers) {
  std::ostringstream os;
  os << "[" << name << "]\n!pisa\n";
  // The index runs over all the records of a stage, whatever their type, so in "blur" the lines
  // start with "__in IN[0]" and "__a OUT[1]". The order of the initializer list is therefore part
  // of the program text.
  int index = 0;
  for (const std::vector<std::string>& buffer : buffers) {
    os << ".buffer __" << buffer[0] << " " << buffer[1] << "[" << index++ << "].b16 1/1:1/1 " << buffer[2]
       << "[0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  }
  os << "nop.b16                  ;\n";
  return os.str();
}

// Three stages in a chain: load -> in -> blur -> a -> sharpen -> b -> tone -> out -> store.
std::string ChainText() {
  // Stages are tied together only by shared buffer names: "a" is OUT in blur and IN in sharpen.
  // The load and store ends are not in this text; the MappedPipeline constructor adds them around
  // "__in" and "__out", so every fixture text has to use those two names.
  return StageText("blur", {{"in", "IN", "[-1..1]"}, {"a", "OUT", "[0..0]"}}) +
         StageText("sharpen", {{"a", "IN", "[-2..2]"}, {"b", "OUT", "[0..0]"}}) +
         StageText("tone", {{"b", "IN", "[0..0]"}, {"out", "OUT", "[0..0]"}});
}

// A fork and a join: split feeds left and right, merge joins them; merge keeps a running sum.
std::string ForkJoinText() {
  // Split writes two separate buffers, so each branch has its own producer record. The ACCUM
  // record "acc" appears in merge alone and takes index 2, between the two inputs and the output.
  return StageText("split", {{"in", "IN", "[0..0]"}, {"l", "OUT", "[0..0]"}, {"r", "OUT", "[0..0]"}}) +
         StageText("left", {{"l", "IN", "[-1..1]"}, {"lo", "OUT", "[0..0]"}}) +
         StageText("right", {{"r", "IN", "[-1..1]"}, {"ro", "OUT", "[0..0]"}}) +
         StageText("merge", {{"lo", "IN", "[0..0]"}, {"ro", "IN", "[0..0]"}, {"acc", "ACCUM", "[0..0]"},
                             {"out", "OUT", "[0..0]"}});
}

// A kernel computes coordinates that a gather DMA pair turns into data for a second kernel.
std::string GatherText() {
  // No kernel links these two stages: "__coords" has no reader and "__gathered" no writer in the
  // text. The constructor recognizes this fixture by the string "__coords" and adds the DMA pair
  // that fills both gaps.
  return StageText("coordgen", {{"in", "IN", "[0..0]"}, {"coords", "OUT", "[0..0]"}}) +
         StageText("use", {{"gathered", "IN", "[0..0]"}, {"out", "OUT", "[0..0]"}});
}

// The numeric values show up in the test traces: 0 is simple, 1 affinity and 2 manual.
enum class Mapper { kSimple, kAffinity, kManual };

// One pipeline, its programs and DMA operations, and the target it is mapped to.
class MappedPipeline {
 public:
  // Builds a pipeline ready for Map: the DMA stages are added before ConnectStages so that their
  // ends are connected too, and the buffers are sized after it. Manual placements go in last and
  // are keyed by stage name and buffer name; empty maps leave everything to the mapper. A name
  // that matches no stage would be dereferenced as null.
  MappedPipeline(const std::string& text, const std::map<std::string, int32_t>& manual_stps,
                 const std::map<std::string, int32_t>& manual_pools) {
    std::string error;
    EXPECT_TRUE(ParsePipelineFromString(text, &pipeline_, &error)) << error;
    // Takes over the programs that the parsed stages point to, so they are freed with this object.
    for (PipelineStage* stage : pipeline_.stages()) programs_.emplace_back(stage->program());
    AddDma("load", "__in", true, 4096);
    AddDma("store", "__out", false, 4096);
    if (text.find("__coords") != std::string::npos) AddGather();
    pipeline_.ConnectStages();
    for (PipelineBuffer* buffer : pipeline_.buffers()) mapping_testing::SizeBuffer(buffer, 64, 16);
    for (const auto& stp : manual_stps) Stage(stp.first)->program()->SetIntegerProperty(representation::kMappedStpId, stp.second);
    for (const auto& pool : manual_pools) pipeline_.FindBufferByName(pool.first)->preferred_mapping().address.pool_id = pool.second;
    target_ = MakeTestIpuTarget(MakeTestIpuDescription(6, 7, true));
  }

  // Maps as graph compilation does: a cleared target, the mapper, the DMA channels, validation.
  mapping::PipelineMapper* Map(Mapper kind) {
    target_->UnmapAll();
    translation::TranslatorOptions options;
    switch (kind) {
      case Mapper::kSimple:
        mapper_ = std::make_unique<mapping::SimplePipelineMapper>(&pipeline_, target_.get(), options);
        break;
      case Mapper::kAffinity:
        mapper_ = std::make_unique<mapping::AffinityPipelineMapper>(&pipeline_, target_.get(), options);
        break;
      case Mapper::kManual:
        // The manual mapper comes from the factory, which sees only the pipeline, the target and
        // the options. The cast checks that the placements set in the constructor were enough for
        // it to choose the manual mapper.
        mapper_ = mapping::CreatePipelineMapper(&pipeline_, target_.get(), options);
        EXPECT_NE(dynamic_cast<mapping::ManualPipelineMapper*>(mapper_.get()), nullptr);
        break;
    }
    mapper_->MapPipeline();
    // Channels are allocated for the stages the mapper has placed, so this has to follow
    // MapPipeline. Signature and the tests read the channels afterwards.
    target_->GetDmaNode(0)->AllocateStageResources();
    target_->ValidateResources();
    // The mapper stays owned by this object; the pointer is good until the next Map call or until
    // the object goes away.
    return mapper_.get();
  }

  // Searches compute and DMA stages alike by exact name and gives null when there is none; callers
  // use the result unchecked.
  PipelineStage* Stage(const std::string& name) const {
    for (PipelineStage* stage : pipeline_.stages()) {
      if (stage->name() == name) return stage;
    }
    return nullptr;
  }

  // Everything the mapping decided, as text.
  std::string Signature() const {
    std::ostringstream os;
    // Lines follow the order of the pipeline's own stage and buffer lists, so a change in that
    // order alters the text even when the placement is the same.
    for (const PipelineStage* stage : pipeline_.stages()) {
      os << stage->name() << ":" << mapping_testing::NodeOf(stage);
      if (stage->IsComputeStage()) {
        for (const InputOutputBuffer& record : stage->program()->io_buffers()) {
          const LinebufferAccess& a = record.line_buffer_mapping_.address;
          os << " " << record.name_ << "@" << a.pool_id << "." << a.lb_id << "." << a.ptr_id;
        }
      } else if (stage->HasMappedIpuNode()) {
        // The loop holds const stages while GetChannelIds takes a non-const pointer, hence the
        // cast.
        for (int32_t channel : target_->GetDmaNode(0)->GetChannelIds(const_cast<PipelineStage*>(stage))) {
          os << " ch" << channel;
        }
      }
      os << "\n";
    }
    for (PipelineBuffer* buffer : pipeline_.buffers()) {
      os << buffer->name() << ":" << mapping_testing::NodeOf(buffer);
      if (buffer->HasMappedIpuNode()) {
        os << " lb" << buffer->preferred_mapping().address.lb_id << " base "
           << buffer->GetMappedStorageNode(0)->GetLineBufferBaseAddress(buffer, 0);
      }
      os << "\n";
    }
    // Needs an earlier Map call, because mapper_ is null until then.
    os << mapper_->MappingToString() << target_->UsageToString();
    return os.str();
  }

  // Every buffer that needs a line buffer has a pool, a line buffer and a base address, and every
  // compute stage's record of it carries them.
  void ExpectCompleteMapping() const {
    for (PipelineBuffer* buffer : pipeline_.buffers()) {
      if (!mapping::DoesRequireMapping(buffer)) continue;
      // Stops here because the next line uses the storage node. The assertion leaves only this
      // function, so a test goes on with its next fixture or mapper.
      ASSERT_TRUE(buffer->HasMappedIpuNode()) << buffer->name();
      mapping::StorageNode* pool = buffer->GetMappedStorageNode(0);
      EXPECT_EQ(buffer->preferred_mapping().address.pool_id, pool->GetStorageNodeId()) << buffer->name();
      EXPECT_GE(buffer->preferred_mapping().address.lb_id, 0) << buffer->name();
      EXPECT_GE(pool->GetLineBufferBaseAddress(buffer, 0), 0) << buffer->name();
      auto check_record = [&](const PipelineStage* stage, const InputOutputBuffer* record) {
        EXPECT_EQ(record->line_buffer_mapping_.address.pool_id, pool->GetStorageNodeId()) << buffer->name();
        EXPECT_GE(record->line_buffer_mapping_.address.lb_id, 0) << buffer->name();
        EXPECT_EQ(record->line_buffer_mapping_.mapping, buffer->preferred_mapping().mapping)
            << buffer->name() << " in " << stage->name();
      };
      for (PipelineStage* writer : buffer->writers()) {
        // DMA stages carry an operation and no program record, so only compute stages are checked
        // on either side of the buffer.
        if (writer->IsComputeStage()) check_record(writer, buffer->GetWriterProgramBuffer(writer));
      }
      for (PipelineStage* reader : buffer->readers()) {
        if (reader->IsComputeStage()) check_record(reader, buffer->GetReaderProgramBuffer(reader));
      }
    }
    for (PipelineStage* stage : pipeline_.compute_stages()) {
      // With the manual mapper the property was set before mapping, so this checks that the
      // requested STP was kept; with the others it checks that the chosen STP was written back to
      // the program.
      EXPECT_EQ(stage->program()->properties().GetIntegerProperty(representation::kMappedStpId),
                stage->GetMappedComputeNode()->GetComputeNodeId());
    }
  }

  Pipeline& pipeline() { return pipeline_; }

 private:
  // The direction is seen from the pipeline: an input DMA produces the buffer, so "load" gets
  // output_name "__in" and an empty input_name, and "store" the reverse.
  void AddDma(const std::string& name, const std::string& buffer, bool is_input, int64_t bytes) {
    operations_.push_back(CreateDmaOperation(name));
    // The operation lives on the heap, so this pointer survives growth of the operations_ vector.
    DmaOperation* operation = operations_.back().get();
    operation->output_name = is_input ? buffer : "";
    operation->input_name = is_input ? "" : buffer;
    operation->buffer = std::make_unique<BufferDescription>(DmaBufferLayout::Create1D(bytes, 8));
    pipeline_.CreateDmaStage(operation);
  }
  // The coordinate stage drains "__coords" and the data stage fills "__gathered". Both carry the
  // same fifo_id and differ in type, and the constructor calls this before ConnectStages.
  void AddGather() {
    AddDma("gather_coords", "__coords", false, 1024);
    AddDma("gather_data", "__gathered", true, 1024);
    for (const char* name : {"gather_coords", "gather_data"}) {
      DmaOperation* operation = pipeline_.FindDmaStageByName(name)->dma_operation();
      operation->gather_mode = true;
      operation->gather_channel_info.present = true;
      operation->gather_channel_info.fifo_id = 0;
      operation->gather_channel_info.type = std::string(name) == "gather_coords" ? GatherChannelInfo::kGatherCoordinate
                                                                                  : GatherChannelInfo::kGatherData;
    }
  }

  // Members are destroyed in reverse order, so the mapper goes first, then the target and the
  // pipeline, and only then the operations and programs they were given pointers to. Keep the
  // owners of pointed-to objects on top.
  std::vector<std::unique_ptr<Program>> programs_;
  std::vector<std::unique_ptr<DmaOperation>> operations_;
  Pipeline pipeline_;
  std::unique_ptr<mapping::IpuTarget> target_;
  std::unique_ptr<mapping::PipelineMapper> mapper_;
};

struct Fixture {
  const char* name;
  std::string (*text)();
};

// The gather test picks its fixture as kFixtures[2], so the order matters.
const Fixture kFixtures[] = {{"chain", ChainText}, {"fork-join", ForkJoinText}, {"gather", GatherText}};

// Maps the fixture with a mapper; the manual mapping repeats the simple mapper's placement.
std::unique_ptr<MappedPipeline> MapFixture(const Fixture& fixture, Mapper kind) {
  std::map<std::string, int32_t> stps;
  std::map<std::string, int32_t> pools;
  if (kind == Mapper::kManual) {
    // A throwaway pipeline mapped by the simple mapper supplies the placement. Only names and
    // integer ids are copied out, so nothing refers to it once it is gone.
    MappedPipeline simple(fixture.text(), {}, {});
    simple.Map(Mapper::kSimple);
    for (PipelineStage* stage : simple.pipeline().compute_stages()) {
      stps[stage->name()] = stage->GetMappedComputeNode()->GetComputeNodeId();
    }
    for (PipelineBuffer* buffer : simple.pipeline().buffers()) {
      if (mapping::DoesRequireMapping(buffer)) pools[buffer->name()] = buffer->preferred_mapping().address.pool_id;
    }
  }
  auto mapped = std::make_unique<MappedPipeline>(fixture.text(), stps, pools);
  mapped->Map(kind);
  return mapped;
}

class PipelineMappingTest : public ir_testing::FatalTextTest {};

TEST_F(PipelineMappingTest, TextPipelinesMapCompletelyWithEveryMapper) {
  for (const Fixture& fixture : kFixtures) {
    for (Mapper kind : {Mapper::kSimple, Mapper::kAffinity, Mapper::kManual}) {
      SCOPED_TRACE(std::string(fixture.name) + " mapper " + std::to_string(static_cast<int>(kind)));
      std::unique_ptr<MappedPipeline> mapped = MapFixture(fixture, kind);
      mapped->ExpectCompleteMapping();
    }
  }
}

TEST_F(PipelineMappingTest, GatherPairRunsOnAnEvenAndOddChannel) {
  for (Mapper kind : {Mapper::kSimple, Mapper::kAffinity}) {
    std::unique_ptr<MappedPipeline> mapped = MapFixture(kFixtures[2], kind);
    PipelineStage* coords = mapped->Stage("gather_coords");
    PipelineStage* data = mapped->Stage("gather_data");
    ASSERT_TRUE(mapping::IsGatherCoordinateStage(coords));
    ASSERT_TRUE(mapping::IsGatherDataStage(data));
    const std::vector<int32_t>& coordinate_channels = coords->GetMappedDmaNode()->GetChannelIds(coords);
    const std::vector<int32_t>& data_channels = data->GetMappedDmaNode()->GetChannelIds(data);
    ASSERT_EQ(coordinate_channels.size(), 1u);
    ASSERT_EQ(data_channels.size(), 1u);
    // The parity check matters as well as the adjacency: channels 2 and 3 pass, while 1 and 2 are
    // neighbours and still fail.
    EXPECT_EQ(coordinate_channels[0] % 2, 0);
    EXPECT_EQ(data_channels[0], coordinate_channels[0] + 1);
  }
}

TEST_F(PipelineMappingTest, TheSameMappingEveryTimeAndInEveryProcess) {
  for (const Fixture& fixture : kFixtures) {
    for (Mapper kind : {Mapper::kSimple, Mapper::kAffinity, Mapper::kManual}) {
      SCOPED_TRACE(std::string(fixture.name) + " mapper " + std::to_string(static_cast<int>(kind)));
      const std::string first = MapFixture(fixture, kind)->Signature();
      EXPECT_EQ(MapFixture(fixture, kind)->Signature(), first);
      // A fresh process places its objects elsewhere; nothing may depend on addresses.
      const std::string hash = std::to_string(std::hash<std::string>()(first));
      // The child maps the fixture again and prints to stderr, which is the stream a death test
      // matches. A hash is compared because the signature spans many lines and holds characters
      // with a meaning in a regular expression. The trailing newline in the pattern keeps
      // "signature 12" from matching "signature 123".
      EXPECT_EXIT(
          {
            fprintf(stderr, "signature %s\n", std::to_string(std::hash<std::string>()(MapFixture(fixture, kind)->Signature())).c_str());
            exit(0);
          },
          ::testing::ExitedWithCode(0), "signature " + hash + "\n");
    }
  }
}

}  // namespace

// The mapping result read back from every mapper's placement: each compute stage's STP, each
// configured DMA stage's channels and each buffer slice's pool, line buffer, base addresses and size.
TEST_F(PipelineMappingTest, MappingResultHoldsEveryPlacement) {
  for (const Fixture& fixture : kFixtures) {
    for (Mapper kind : {Mapper::kSimple, Mapper::kAffinity, Mapper::kManual}) {
      SCOPED_TRACE(std::string(fixture.name) + " mapper " + std::to_string(static_cast<int>(kind)));
      std::unique_ptr<MappedPipeline> mapped = MapFixture(fixture, kind);
      const Pipeline& pipeline = mapped->pipeline();
      const mapping::PipelineMapping result = mapping::CreatePipelineMapping(pipeline);
      EXPECT_EQ(result.compute_stage_mappings().size(), pipeline.compute_stages().size());
      for (PipelineStage* stage : pipeline.compute_stages()) {
        EXPECT_EQ(result.GetStpId(stage->stage_id()), stage->GetMappedComputeNode()->GetComputeNodeId());
      }
      for (PipelineStage* stage : pipeline.dma_stages()) {
        // Checked first because at() throws on a missing key.
        ASSERT_EQ(result.dma_stage_mappings().count(stage->stage_id()), 1u) << stage->name();
        EXPECT_EQ(result.dma_stage_mappings().at(stage->stage_id()), stage->GetMappedDmaNode()->GetChannelIds(stage));
      }
      size_t mapped_buffers = 0;
      for (PipelineBuffer* buffer : pipeline.buffers()) {
        if (!buffer->HasMappedIpuNode()) {
          EXPECT_FALSE(result.IsBufferMapped(buffer->buffer_id(), 0)) << buffer->name();
          continue;
        }
        ++mapped_buffers;
        ASSERT_TRUE(result.IsBufferMapped(buffer->buffer_id(), 0)) << buffer->name();
        // Slice 0 is the only one expected for each buffer here, which also lets the final count
        // compare entries with buffers.
        EXPECT_FALSE(result.IsBufferMapped(buffer->buffer_id(), 1)) << buffer->name();
        const mapping::BufferMapping& placed = result.GetBufferMapping(buffer->buffer_id(), 0);
        mapping::StorageNode* pool = buffer->GetMappedStorageNode(0);
        // Together with the next check this ties three sources to one pool id: the result, the
        // storage node and the buffer's preferred mapping.
        EXPECT_EQ(placed.lbp_id, pool->GetStorageNodeId()) << buffer->name();
        EXPECT_EQ(placed.lbp_id, buffer->preferred_mapping().address.pool_id) << buffer->name();
        EXPECT_EQ(placed.lb_id, buffer->preferred_mapping().address.lb_id) << buffer->name();
        EXPECT_EQ(placed.fb_base_address, pool->GetLineBufferBaseAddress(buffer, 0)) << buffer->name();
        EXPECT_EQ(placed.sb_base_address, 0) << buffer->name();
        EXPECT_GT(placed.allocated_size, 0) << buffer->name();
        EXPECT_EQ(result.GetAllocatedSize(buffer->buffer_id(), 0), buffer->GetSliceLineBufferSize(0));
      }
      // Each mapped buffer was found above, so equal counts rule out entries for anything else.
      // The check after it keeps the test from passing when no buffer was mapped at all.
      EXPECT_EQ(result.buffer_mappings().size(), mapped_buffers);
      EXPECT_GT(mapped_buffers, 0u);
    }
  }
}
