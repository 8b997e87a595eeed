/*
 * Builds small graphs of compute stages, DMA stages and buffers and checks the ids, edges,
 * orderings, mappings and texts that come out of them. Most tests work on the fixture's pipeline_
 * and fill it with AddProgram, AddDma and CreateBuffer; edges are then made from the buffer side
 * with AddWriter and AddReader, and queries follow them from either end. State carries over from
 * one statement to the next within a test, so ids, duplicates and failed lookups depend on the
 * order of the calls. Broken preconditions are covered by death tests that match the source file
 * and the text of the failed check, so rewording or reordering a check in the pipeline code
 * changes what these tests expect.
 */
#include "ipu/compiler/representation/pipeline.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/pipeline_test_util.h"

namespace {

using pipeline_testing::Labels;
using pipeline_testing::MakeRecord;
using PipelineTest = pipeline_testing::PipelineFixture;

// The file expected to report a failed check. ElementCount is the exception: its failure is raised
// in common.cc.
constexpr char kFile[] = "pipeline.cc";

// A death-test pattern for a comparison with a pointer operand, whose value varies.
std::string PointerCheckRegex(const std::string& expression) {
  // The literal parts go through Escaped because they hold brackets and parentheses that a regular
  // expression would interpret. The line number and the hexadecimal address stay open. The leading
  // group lets the message begin on a later line of the output, and [^\n]* keeps the match within
  // that line.
  return "(^|\n)" + ir_testing::Escaped("[android 7 native] ") + "[^\n]*pipeline\\.cc:[0-9]+ " +
         ir_testing::Escaped("Check failed: " + expression + " (0x") + "[0-9a-f]+" +
         ir_testing::Escaped(" vs. nullptr) \n");
}

// Stages and buffers count separately, while compute and DMA stages share one counter. The DMA
// stage created between the two programs takes 1, so the second program gets 2, and the buffers
// created in between still get 0 and 1.
TEST_F(PipelineTest, IdsAreHandedOutPerKind) {
  PipelineStage* s0 = AddProgram("p0", {});
  PipelineStage* s1 = AddDma("d", "x", true);
  PipelineBuffer* b0 = pipeline_.CreateBuffer("x", PipelineBuffer::INPUT_OUTPUT);
  PipelineStage* s2 = AddProgram("p1", {});
  PipelineBuffer* b1 = pipeline_.CreateBuffer("y", PipelineBuffer::LUT);
  EXPECT_EQ(s0->stage_id(), 0);
  EXPECT_EQ(s1->stage_id(), 1);
  EXPECT_EQ(s2->stage_id(), 2);
  EXPECT_EQ(b0->buffer_id(), 0);
  EXPECT_EQ(b1->buffer_id(), 1);
  EXPECT_EQ(s2->label(), "stage2");
  EXPECT_EQ(b1->label(), "buffer1");
  EXPECT_EQ(Labels(pipeline_.stages()), "stage0 stage1 stage2");
  EXPECT_EQ(Labels(pipeline_.compute_stages()), "stage0 stage2");
  EXPECT_EQ(Labels(pipeline_.dma_stages()), "stage1");
  EXPECT_EQ(pipeline_.FindStageById(1), s1);
  EXPECT_EQ(pipeline_.FindBufferById(1), b1);
  EXPECT_EQ(pipeline_.FindBufferByName("x"), b0);
  // A miss by name or by id gives null instead of failing. The check for a free id in the creation
  // functions relies on this.
  EXPECT_EQ(pipeline_.FindBufferByName("z"), nullptr);
  EXPECT_EQ(pipeline_.FindStageById(9), nullptr);
  // A fresh node has an empty region and one empty mapping slot.
  EXPECT_FALSE(b0->image_region().IsValid());
  EXPECT_EQ(b0->ipu_nodes().size(), 1u);
  EXPECT_FALSE(b0->HasMappedIpuNode());
}

// An explicit id moves the counter past itself: after stage 7 the next automatic stage is 8, and
// after buffer 4 the next buffer is 5. For a stage, -1 asks for the automatic id; the other
// negative ids tried here are fatal.
TEST_F(PipelineTest, ExplicitIdsLeaveGapsAndMustBeFree) {
  Program* program = MakeProgram("p", {});
  EXPECT_EQ(pipeline_.CreateComputeStage(program, 7)->stage_id(), 7);
  EXPECT_EQ(pipeline_.CreateComputeStage(program, -1)->stage_id(), 8);
  EXPECT_EQ(pipeline_.CreateBuffer("b", PipelineBuffer::LOCAL, 4)->buffer_id(), 4);
  EXPECT_EQ(pipeline_.CreateBuffer("c", PipelineBuffer::LOCAL)->buffer_id(), 5);
  // The failed check prints the address of the node that already holds the id. That address
  // differs from run to run, so a fixed text would not match and the pattern is passed to
  // EXPECT_EXIT directly.
  EXPECT_EXIT(pipeline_.CreateComputeStage(program, 7), ::testing::KilledBySignal(SIGABRT),
              PointerCheckRegex("FindStageById(stage_id) == nullptr"));
  EXPECT_EXIT(pipeline_.CreateBuffer("d", PipelineBuffer::LOCAL, 4), ::testing::KilledBySignal(SIGABRT),
              PointerCheckRegex("FindBufferById(buffer_id) == nullptr"));
  EXPECT_FATAL(pipeline_.CreateComputeStage(program, -2), kFile, "Check failed: stage_id >= 0 (-2 vs. 0) ");
  EXPECT_FATAL(pipeline_.CreateBuffer("d", PipelineBuffer::LOCAL, -3), kFile,
               "Check failed: buffer_id >= 0 (-3 vs. 0) ");
  // A null program or DMA operation is fatal at creation, so the error shows up here and not at
  // the first use of the stage.
  EXPECT_FATAL(pipeline_.CreateComputeStage(nullptr), kFile, "Check failed: program ");
  EXPECT_FATAL(pipeline_.CreateDmaStage(nullptr), kFile, "Check failed: dma_operation ");
}

// An edge is stored twice, once in the stage's buffer list and once in the buffer's reader or
// writer list. AddWriter and AddReader fill both, and the removals have to keep the two in step.
TEST_F(PipelineTest, EdgesAreRecordedOnBothEnds) {
  PipelineStage* writer = AddProgram("w", {});
  PipelineStage* reader = AddProgram("r", {});
  PipelineBuffer* buffer = pipeline_.CreateBuffer("b", PipelineBuffer::INPUT_OUTPUT);
  buffer->AddWriter(writer);
  buffer->AddReader(reader);
  // Repeated edges are kept, not merged, so the same reader counts twice at both ends.
  buffer->AddReader(reader);
  EXPECT_EQ(reader->input_buffers().size(), 2u);
  EXPECT_EQ(buffer->readers().size(), 2u);
  EXPECT_TRUE(writer->HasOutputBuffer(buffer));
  EXPECT_TRUE(buffer->HasWriter(writer));
  EXPECT_EQ(writer->FindOutputBufferByName("b"), buffer);
  EXPECT_EQ(reader->FindInputBufferByName("b"), buffer);
  EXPECT_EQ(reader->FindOutputBufferByName("b"), nullptr);
  // One removal takes every occurrence.
  buffer->RemoveReader(reader);
  EXPECT_TRUE(reader->input_buffers().empty());
  EXPECT_TRUE(buffer->readers().empty());
  // The stage's list is checked first, and it no longer holds the buffer. The writer variant fails
  // in the same way because this stage never wrote the buffer.
  EXPECT_FATAL(buffer->RemoveReader(reader), kFile, "Check failed: reader->HasInputBuffer(buffer) ");
  EXPECT_FATAL(buffer->RemoveWriter(reader), kFile, "Check failed: writer->HasOutputBuffer(buffer) ");
  // A one-sided edge fails the second test.
  reader->AppendPredecessor(buffer);
  // AppendPredecessor touched the stage's list alone, so the first check passes and the one on the
  // buffer's own reader list fires.
  EXPECT_FATAL(buffer->RemoveReader(reader), kFile, "Check failed: HasReader(reader) ");
  // Removing an output takes it from the stage only.
  writer->RemoveOutputBuffer(buffer);
  EXPECT_TRUE(writer->output_buffers().empty());
  // The edge is now one-sided. Code that calls RemoveOutputBuffer has to deal with the buffer's
  // writer list itself.
  EXPECT_TRUE(buffer->HasWriter(writer));
  EXPECT_FATAL(writer->RemoveOutputBuffer(buffer), kFile, "Check failed: HasOutputBuffer(buffer) ");
}

TEST_F(PipelineTest, RemoveNodeLeavesNoTrace) {
  PipelineStage* writer = AddProgram("w", {});
  PipelineStage* reader = AddProgram("r", {});
  PipelineBuffer* buffer = pipeline_.CreateBuffer("b", PipelineBuffer::INPUT_OUTPUT);
  PipelineBuffer* other = pipeline_.CreateBuffer("o", PipelineBuffer::INPUT_OUTPUT);
  buffer->AddWriter(writer);
  buffer->AddReader(reader);
  other->AddWriter(writer);
  // The edges are detached before the node is removed, so neither stage is left pointing at the
  // removed buffer. The writer keeps its edge to the other buffer.
  buffer->RemoveWriter(writer);
  buffer->RemoveReader(reader);
  pipeline_.RemoveNode(buffer);
  EXPECT_EQ(pipeline_.buffers(), std::vector<PipelineBuffer*>{other});
  EXPECT_EQ(pipeline_.FindBufferByName("b"), nullptr);
  EXPECT_EQ(writer->output_buffers(), std::vector<PipelineBuffer*>{other});
  EXPECT_TRUE(reader->input_buffers().empty());
  // The order is computed while the reader still exists, so it contains both stages. Removing the
  // reader afterwards must also take it out of this stored order, which the last expectation
  // checks without a new update.
  pipeline_.UpdateTopologicalOrder();
  pipeline_.RemoveNode(reader);
  EXPECT_EQ(Labels(pipeline_.stages()), "stage0");
  EXPECT_EQ(Labels(pipeline_.compute_stages()), "stage0");
  EXPECT_EQ(Labels(pipeline_.topological_order()), "stage0");
}

// The clone gets a new id but keeps the name, so the pipeline then holds two buffers called img.
// Edges, image region and component range have to be set again on the clone.
TEST_F(PipelineTest, CloneBufferCopiesNameKindPaddingAndSpanning) {
  PipelineStage* writer = AddProgram("w", {});
  PipelineBuffer* buffer = pipeline_.CreateBuffer("img", PipelineBuffer::ACCUMULATOR);
  buffer->AddWriter(writer);
  PaddingParameter padding;
  padding.method = PADDING_PERIODIC;
  padding.value_or_period = 4;
  padding.padding_region = base::ImageRegion(-2, 9, -2, 9);
  buffer->SetPadding(padding);
  // A slice id width of 2 bits stands for 1 << 2 = 4 slices. The clone comes out with four empty
  // node slots although this test never calls ResizeIpuNodes.
  buffer->preferred_mapping().address.slice_id_width = 2;
  buffer->preferred_mapping().address.slice_id_lsb = 5;
  buffer->preferred_mapping().address.pool_id = 3;
  buffer->set_image_region(base::ImageRegion(0, 9, 0, 9));
  buffer->set_component_range(base::Range(0, 1));

  PipelineBuffer* clone = pipeline_.CloneBuffer(buffer);
  EXPECT_EQ(clone->buffer_id(), 1);
  EXPECT_EQ(clone->name(), "img");
  EXPECT_EQ(clone->kind(), PipelineBuffer::ACCUMULATOR);
  EXPECT_EQ(clone->padding().method, PADDING_PERIODIC);
  EXPECT_EQ(clone->padding().value_or_period, 4);
  EXPECT_EQ(clone->padding().padding_region, padding.padding_region);
  EXPECT_EQ(clone->num_slices(), 4);
  EXPECT_EQ(clone->ipu_nodes(), std::vector<mapping::IpuNode*>(4, nullptr));
  EXPECT_EQ(clone->preferred_mapping().address.slice_id_lsb, 5);
  EXPECT_TRUE(clone->is_cloned());
  // The original is marked as well, so is_cloned tells that a buffer took part in a cloning but
  // not which of the two is the copy.
  EXPECT_TRUE(buffer->is_cloned());
  // Nothing else comes along.
  EXPECT_TRUE(clone->writers().empty());
  EXPECT_FALSE(clone->image_region().IsValid());
  EXPECT_TRUE(clone->component_range().IsEmpty());
  // The original was given a pool id, yet the clone counts as not allocated: the slice layout is
  // carried over, the allocation is not.
  EXPECT_FALSE(clone->IsAllocated());
}

// The type comes from the compute stages, so a pipeline with just a DMA stage reports
// PROGRAM_NONE. Once there are programs they must agree, and a single one of another type makes
// the query fatal.
TEST_F(PipelineTest, ProgramTypeAndProgramLookup) {
  AddDma("in", "x", true);
  EXPECT_EQ(pipeline_.GetProgramType(), PROGRAM_NONE);
  Program* stranger = MakeProgram("s", {});
  // A program that exists but backs no stage is an ordinary miss and gives null.
  EXPECT_EQ(pipeline_.FindStageByProgram(stranger), nullptr);
  PipelineStage* stage = AddProgram("p", {}, PROGRAM_PISA);
  AddProgram("q", {}, PROGRAM_PISA);
  EXPECT_EQ(pipeline_.GetProgramType(), PROGRAM_PISA);
  EXPECT_EQ(pipeline_.FindStageByProgram(stage->program()), stage);
  AddProgram("r", {}, PROGRAM_VISA);
  EXPECT_FATAL(pipeline_.GetProgramType(), kFile,
               "Check failed: type == stage->program()->Type() (1 vs. 0) Mixed program type detected in the pipeline.");
}

TEST_F(PipelineTest, DmaLookupsByName) {
  PipelineStage* in = AddDma("load", "img", true);
  PipelineStage* out = AddDma("store", "res", false);
  // The last argument of AddDma sets the direction: true makes a stage that writes the named
  // buffer, so it is found by output name, and false makes one that reads it. No buffer has been
  // created here, so the names must come from the DMA operations.
  EXPECT_EQ(pipeline_.FindDmaStageByOutputName("img"), in);
  EXPECT_EQ(pipeline_.FindDmaStageByInputName("res"), out);
  EXPECT_EQ(pipeline_.FindDmaStageByName("store"), out);
  // Stage names and buffer names are looked up apart, so the buffer name img finds no stage here.
  EXPECT_EQ(pipeline_.FindDmaStageByName("img"), nullptr);
  // The lookups go on after the first match in order to notice a second one. These duplicates
  // therefore have to come after the successful lookups above, as they turn the same calls into
  // fatal ones.
  AddDma("load", "img", true);
  AddDma("other", "res", false);
  EXPECT_FATAL(pipeline_.FindDmaStageByOutputName("img"), kFile, "Check failed: !input_dma_stage ");
  EXPECT_FATAL(pipeline_.FindDmaStageByInputName("res"), kFile, "Check failed: !output_dma_stage ");
  EXPECT_FATAL(pipeline_.FindDmaStageByName("load"), kFile, "Check failed: !dma_stage ");
  // Asking for the payload of the other stage kind is fatal and does not give null, so callers
  // must know the kind first.
  EXPECT_FATAL(in->program(), kFile, "Check failed: !IsDmaStage() ");
  PipelineStage* compute = AddProgram("p", {});
  EXPECT_FATAL(compute->dma_operation(), kFile, "Check failed: IsDmaStage() ");
}

TEST_F(PipelineTest, TopologicalOrderQueuesConsumersBreadthFirst) {
  PipelineStage* s0 = AddProgram("s0", {});
  PipelineStage* s1 = AddProgram("s1", {});
  PipelineStage* s2 = AddProgram("s2", {});
  PipelineStage* s3 = AddProgram("s3", {});
  // s3 reads what s0 and s2 write; s2 reads s1: s3 is queued by s0, dropped, and queued again.
  auto connect = [this](PipelineStage* from, PipelineStage* to, const std::string& name) {
    PipelineBuffer* buffer = pipeline_.CreateBuffer(name, PipelineBuffer::INPUT_OUTPUT);
    buffer->AddWriter(from);
    buffer->AddReader(to);
  };
  connect(s0, s3, "a");
  connect(s1, s2, "b");
  connect(s2, s3, "c");
  // The queue goes from [s0 s1] to [s1 s3], then [s3 s2]. At that point s3 is dropped because s2
  // has not been placed; placing s2 queues s3 again, and now both of its producers come before it.
  pipeline_.UpdateTopologicalOrder();
  EXPECT_EQ(Labels(pipeline_.topological_order()), "stage0 stage1 stage2 stage3");
  // Producers and consumers are direct neighbours, so s1 is missing here although its data reaches
  // s3 through s2. DependsOn and IsUpstreamOf follow the whole chain.
  EXPECT_EQ(Labels(s3->GetProducerStages()), "stage0 stage2");
  EXPECT_EQ(Labels(s1->GetConsumerStages()), "stage2");
  EXPECT_TRUE(s3->DependsOn(s1));
  EXPECT_FALSE(s1->DependsOn(s0));
  EXPECT_TRUE(s1->IsUpstreamOf(s3));
  EXPECT_FALSE(s3->IsUpstreamOf(s1));
  // Without a cycle a stage does not depend on itself. The next test shows the opposite result on
  // a cycle.
  EXPECT_FALSE(s0->DependsOn(s0));
}

TEST_F(PipelineTest, CyclesNeedAMappedPipeline) {
  PipelineStage* s0 = AddProgram("s0", {});
  PipelineStage* s1 = AddProgram("s1", {});
  PipelineBuffer* forward = pipeline_.CreateBuffer("f", PipelineBuffer::INPUT_OUTPUT);
  PipelineBuffer* back = pipeline_.CreateBuffer("b", PipelineBuffer::INPUT_OUTPUT);
  // Each stage reads what the other one writes, so neither has all of its producers placed before
  // it.
  forward->AddWriter(s1);
  forward->AddReader(s0);
  back->AddWriter(s0);
  back->AddReader(s1);
  EXPECT_FATAL(pipeline_.UpdateTopologicalOrder(), kFile,
               "Check failed: IsMapped() Pipeline shouldn't have cycles except in HISA path.");
  // The mapped ids on the programs and the pool ids on the buffers are both set before the second
  // update. The same cycle that was fatal above is then accepted.
  for (PipelineStage* stage : pipeline_.stages()) {
    stage->program()->SetIntegerProperty(representation::kMappedStpId, stage->stage_id() + 1);
  }
  forward->preferred_mapping().address.pool_id = 0;
  back->preferred_mapping().address.pool_id = 1;
  pipeline_.UpdateTopologicalOrder();
  // No stage is free of producers, so the order has to break the cycle somewhere, and it begins
  // with stage0.
  EXPECT_EQ(Labels(pipeline_.topological_order()), "stage0 stage1");
  // The reachability walks end on the cycle.
  EXPECT_TRUE(s0->DependsOn(s1));
  // Start and goal are the same stage here. The walk has to leave the stage and come back to it,
  // so it must not treat the start as already visited before comparing.
  EXPECT_TRUE(s0->DependsOn(s0));
  EXPECT_TRUE(s1->IsUpstreamOf(s1));
  PipelineStage* lone = AddProgram("lone", {});
  lone->program()->SetIntegerProperty(representation::kMappedStpId, 9);
  // The goal is not connected, so the walk has to use up the whole cycle before it can answer
  // false. Without a record of visited stages it would go round forever.
  EXPECT_FALSE(s0->DependsOn(lone));
  EXPECT_FALSE(lone->IsUpstreamOf(s0));
}

TEST_F(PipelineTest, ReachabilityOnAWideGraphVisitsEachStageOnce) {
  // Twenty layers of two stages, each reading both stages of the layer before: without a visited
  // set the walk would take 2^20 paths.
  std::vector<PipelineStage*> previous;
  // The first layer finds no previous stages and reads nothing. The other 19 layers add 2 x 2
  // edges each, so there are 76 edges in total to follow.
  for (int layer = 0; layer < 20; ++layer) {
    std::vector<PipelineStage*> current;
    for (int i = 0; i < 2; ++i) {
      PipelineStage* stage = AddProgram("s" + std::to_string(layer) + "_" + std::to_string(i), {});
      PipelineBuffer* output = pipeline_.CreateBuffer(stage->program()->name(), PipelineBuffer::INPUT_OUTPUT);
      output->AddWriter(stage);
      // Every stage writes exactly one buffer, so index 0 is its output.
      for (PipelineStage* before : previous) before->output_buffers()[0]->AddReader(stage);
      current.push_back(stage);
    }
    previous = current;
  }
  // Stages are listed in creation order, so the first two entries are the first layer.
  PipelineStage* first = pipeline_.stages().front();
  PipelineStage* other_first = pipeline_.stages()[1];
  EXPECT_TRUE(previous[0]->DependsOn(first));
  EXPECT_FALSE(first->DependsOn(other_first));
  EXPECT_FALSE(previous[0]->IsUpstreamOf(first));
}

TEST_F(PipelineTest, MappingSlots) {
  PipelineStage* stage = AddProgram("p", {});
  PipelineBuffer* buffer = pipeline_.CreateBuffer("b", PipelineBuffer::INPUT_OUTPUT);
  // The slots hold the addresses of these locals, not copies, so the nodes must live as long as
  // they are mapped.
  mapping::ComputeNode compute(1, 1, StencilProcessorDescription());
  mapping::StorageNode storage(2, LbpDescription());
  // An empty slot and a node of the wrong kind fail the same check, as the DMA getter shows below
  // once a compute node is mapped.
  EXPECT_FATAL(stage->GetMappedComputeNode(), kFile, "Check failed: ipu_node && ipu_node->IsComputeNode() ");
  stage->MapToIpuNode(&compute, 0);
  EXPECT_EQ(stage->GetMappedComputeNode(), &compute);
  EXPECT_EQ(stage->GetMappedIpuNode(), &compute);
  EXPECT_FATAL(stage->GetMappedDmaNode(), kFile, "Check failed: ipu_node && ipu_node->IsDmaNode() ");
  // The slice id is checked against the number of slots, not against the mapping's slice width.
  // The stage has one slot, so 0 is the sole valid index.
  EXPECT_FATAL(stage->MapToIpuNode(&compute, 1), kFile, "Check failed: slice_id < ipu_nodes_.size() (1 vs. 1) ");
  EXPECT_FATAL(stage->GetMappedIpuNode(3), kFile, "Check failed: slice_id < ipu_nodes_.size() (3 vs. 1) ");
  stage->UnmapIpuNode(0);
  EXPECT_FALSE(stage->HasMappedIpuNode());

  // Setting the width does not change the slots by itself. ResizeIpuNodes has to follow, and only
  // then do the 1 << 1 = 2 slots exist and slot 1 can be mapped.
  buffer->preferred_mapping().address.slice_id_width = 1;
  buffer->ResizeIpuNodes();
  buffer->MapToIpuNode(&storage, 1);
  EXPECT_EQ(buffer->GetMappedStorageNode(1), &storage);
  EXPECT_FATAL(buffer->GetMappedStorageNode(0), kFile, "Check failed: ipu_node && ipu_node->IsStorageNode() ");
  EXPECT_FATAL(buffer->GetMappedStorageNode(2), kFile, "Check failed: slice_id < ipu_nodes_.size() (2 vs. 2) ");
  // Shrinking drops the surplus slot.
  buffer->preferred_mapping().address.slice_id_width = 0;
  // Width 0 still means 1 << 0 = 1 slot. Slot 1 goes away together with its storage node, and slot
  // 0, which was never mapped, stays null.
  buffer->ResizeIpuNodes();
  EXPECT_EQ(buffer->ipu_nodes(), std::vector<mapping::IpuNode*>{nullptr});
}

// The dependencies map an output name to the ordered list of input names it is computed from. The
// expectations compare whole lists, so the order of the names matters too.
TEST_F(PipelineTest, BufferDependencies) {
  PipelineStage* stage = AddProgram("p", {});
  PipelineBuffer* a = pipeline_.CreateBuffer("a", PipelineBuffer::INPUT_OUTPUT);
  PipelineBuffer* b = pipeline_.CreateBuffer("b", PipelineBuffer::INPUT_OUTPUT);
  PipelineBuffer* x = pipeline_.CreateBuffer("x", PipelineBuffer::INPUT_OUTPUT);
  PipelineBuffer* y = pipeline_.CreateBuffer("y", PipelineBuffer::INPUT_OUTPUT);
  a->AddReader(stage);
  b->AddReader(stage);
  x->AddWriter(stage);
  y->AddWriter(stage);
  BufferDependencies& dependencies = stage->dependencies();
  // Reset reads the stage's current edges, so it has to come after they are added. It assumes that
  // every output depends on every input.
  dependencies.Reset(stage);
  using Names = std::vector<std::string>;
  EXPECT_EQ(dependencies.dependencies().at("x"), (Names{"a", "b"}));
  EXPECT_EQ(dependencies.dependencies().at("y"), (Names{"a", "b"}));
  EXPECT_EQ(dependencies.GetInputBuffers(x), (std::vector<PipelineBuffer*>{a, b}));
  EXPECT_TRUE(dependencies.HasDependencies(x));
  // An input has no entry of its own. Asking for its inputs gives an empty list and is not an
  // error.
  EXPECT_FALSE(dependencies.HasDependencies(a));
  EXPECT_TRUE(dependencies.GetInputBuffers(a).empty());
  // The name is taken out of the lists of both outputs. Since nothing is recorded as feeding a,
  // nothing takes its place.
  dependencies.RemoveBuffer(a);
  EXPECT_EQ(dependencies.dependencies().at("x"), (Names{"b"}));
  EXPECT_EQ(dependencies.dependencies().at("y"), (Names{"b"}));

  // x lists c, d and c lists a, d: removing c hands a on, and d only once.
  BufferDependencies chain;
  // The input comes first and the output second.
  chain.AddDependency("c", "x");
  chain.AddDependency("d", "x");
  chain.AddDependency("a", "c");
  chain.AddDependency("d", "c");
  PipelineBuffer* c = pipeline_.CreateBuffer("c", PipelineBuffer::INPUT_OUTPUT);
  // The list of x starts as [c, d]. Removing c leaves [d]; then the inputs of c are appended if
  // they are not there yet, so a is added and d is skipped, which gives [d, a]. The entry for c
  // itself goes away.
  chain.RemoveBuffer(c);
  EXPECT_EQ(chain.dependencies().at("x"), (Names{"d", "a"}));
  EXPECT_EQ(chain.dependencies().count("c"), 0u);
  EXPECT_FATAL(chain.AddDependency("d", "x"), kFile,
               "Check failed: std::find(input_names.begin(), input_names.end(), input) == input_names.end() ");

  BufferDependencies renamed;
  renamed.AddDependency("a", "z");
  renamed.AddDependency("b", "z");
  // The name is replaced in place without looking for duplicates, so [a, b] becomes [b, b].
  // AddDependency would have refused to build such a list.
  renamed.ReplaceInputName("a", "b");
  EXPECT_EQ(renamed.dependencies().at("z"), (Names{"b", "b"}));

  BufferDependencies merged;
  // Lists are taken over unchanged, duplicates included. An output may be present on one side
  // only, so merging the same dependencies again is fatal.
  merged.Merge(renamed);
  EXPECT_EQ(merged.dependencies().at("z"), (Names{"b", "b"}));
  EXPECT_FATAL(merged.Merge(renamed), kFile,
               "Check failed: dependencies_.find(output_buffer_name) == dependencies_.end() ");

  // A name without an input buffer of that name.
  dependencies.AddDependency("gone", "x");
  // The lists hold names, which are matched with buffers when GetInputBuffers runs. A name that
  // has gone stale is therefore noticed at this call and not when it was added.
  EXPECT_FATAL(dependencies.GetInputBuffers(x), kFile, "Check failed: buffer ");
  stage->set_merged(true);
  // Reset has to be called before a stage is marked as merged; afterwards it is fatal.
  EXPECT_FATAL(dependencies.Reset(stage), kFile, "Check failed: !stage->is_merged() ");
}

TEST_F(PipelineTest, UniqueWriterSkipsUnconfiguredDmaStages) {
  // Both insertion orders are tried, because the compute stage must win whether the skipped DMA
  // stage is met before or after it.
  for (bool dma_first : {true, false}) {
    // A fresh pipeline in each round keeps the writers of the first round out of the second.
    Pipeline pipeline;
    DmaOperation* operation = MakeDma("skip", "", "b");
    operation->skip_configure = true;
    Program* program = MakeProgram("w", {});
    PipelineBuffer* buffer = pipeline.CreateBuffer("b", PipelineBuffer::INPUT_OUTPUT);
    PipelineStage* dma = pipeline.CreateDmaStage(operation);
    PipelineStage* compute = pipeline.CreateComputeStage(program);
    buffer->AddWriter(dma_first ? dma : compute);
    buffer->AddWriter(dma_first ? compute : dma);
    EXPECT_EQ(buffer->GetUniqueWriter(), compute) << dma_first;
  }
  PipelineBuffer* buffer = pipeline_.CreateBuffer("b", PipelineBuffer::INPUT_OUTPUT);
  // Having no writer and having competing writers are separate failures with their own messages.
  // The reader query demands a count of exactly one, so zero readers fail there as well.
  EXPECT_FATAL(buffer->GetUniqueWriter(), kFile, "Check failed: 0 < writers_.size() (0 vs. 0) No writer for buffer b");
  EXPECT_FATAL(buffer->GetUniqueReader(), kFile,
               "Check failed: 1 == readers_.size() (1 vs. 0) Non-unique reader for buffer b");
  buffer->AddWriter(AddProgram("w1", {}));
  buffer->AddWriter(AddProgram("w2", {}));
  // Neither of the two writers is a DMA stage with skipped configuration, so there is no ground
  // for preferring one.
  EXPECT_FATAL(buffer->GetUniqueWriter(), kFile,
               "Check failed: writer == unique_writer || unique_writer->IsSkipConfigureDmaStage() "
               "Multiple writers found that are not skipped dma stages.");
}

// The index is the rank of the reader's stage id among all readers, not its place in the list.
// Readers added as 9, 2, 5 get the indices 2, 0, 1.
TEST_F(PipelineTest, ReaderIndexOrdersReadersById) {
  Program* program = MakeProgram("r", {});
  PipelineBuffer* buffer = pipeline_.CreateBuffer("b", PipelineBuffer::INPUT_OUTPUT);
  // One program may back several stages. The explicit ids make the insertion order differ from the
  // id order.
  PipelineStage* r9 = pipeline_.CreateComputeStage(program, 9);
  PipelineStage* r2 = pipeline_.CreateComputeStage(program, 2);
  PipelineStage* r5 = pipeline_.CreateComputeStage(program, 5);
  for (PipelineStage* reader : {r9, r2, r5}) buffer->AddReader(reader);
  EXPECT_EQ(buffer->GetReaderIndex(r9), 2);
  EXPECT_EQ(buffer->GetReaderIndex(r2), 0);
  EXPECT_EQ(buffer->GetReaderIndex(r5), 1);
  EXPECT_FALSE(buffer->HasUniqueReader());
  PipelineStage* stranger = pipeline_.CreateComputeStage(program, 3);
  // A stage that does not read the buffer has no rank, and asking for it is fatal instead of
  // giving an index that could be mistaken for a real one.
  EXPECT_FATAL(buffer->GetReaderIndex(stranger), kFile, "Check failed: found Cannot find reader stage3 in buffer0");
}

TEST_F(PipelineTest, TraversalGeometry) {
  // Region ends are inclusive, so 0 to 99 is 100 wide: 100 / 16 rounds up to 7 steps and 50 / 16
  // to 4. An end one below the start is an empty region with 0 steps. From -5 to 10 the width is
  // 16, which makes 4 steps of 4. With stride -4, 10 / -4 = -2.5 becomes -2.
  struct Case {
    base::ImageRegion region;
    int32_t stride_x, stride_y;
    std::pair<int32_t, int32_t> steps;
  } cases[] = {
      {{0, 99, 0, 49}, 16, 16, {7, 4}},
      {{0, -1, 0, -1}, 16, 16, {0, 0}},
      {{0, 15, 0, 15}, 16, 16, {1, 1}},
      {{-5, 10, 0, 0}, 4, 1, {4, 1}},
      {{0, 9, 0, 9}, -4, 5, {-2, 2}},  // opposite signs: the quotient truncated
  };
  PipelineStage* stage = AddProgram("p", {{"img", IO_OUTPUT}});
  for (const Case& c : cases) {
    stage->set_image_region(c.region);
    stage->program()->traversal_method().stride_x = c.stride_x;
    stage->program()->traversal_method().stride_y = c.stride_y;
    EXPECT_EQ(stage->GetTraversalSteps(), c.steps) << c.region.right << " " << c.stride_x;
  }
  stage->set_image_region(base::ImageRegion(8, 99, 4, 49));
  stage->program()->traversal_method().stride_x = 16;
  stage->program()->traversal_method().stride_y = 8;
  // The origin step is one stride in size and starts at the region's own corner, not at zero: x
  // runs from 8 to 8 + 16 - 1 = 23 and y from 4 to 4 + 8 - 1 = 11.
  EXPECT_EQ(stage->GetOriginStepRegion(), base::ImageRegion(8, 23, 4, 11));
  EXPECT_EQ(stage->GetTraversalMethod().stride_y, 8);

  // A record with scale y 1 and divisor y 2 halves the stride in the buffer.
  Program* scaled = MakeProgram("s", {});
  scaled->AddIOBuffer(MakeRecord("half", IO_OUTPUT, 1, 2));
  PipelineStage* scaled_stage = pipeline_.CreateComputeStage(scaled);
  PipelineBuffer* half = pipeline_.CreateBuffer("half", PipelineBuffer::INPUT_OUTPUT);
  // In y the program's stride of 16 becomes 16 x 1 / 2 = 8 in the buffer. The x axis has no
  // scaling and keeps 16.
  EXPECT_EQ(scaled_stage->GetBufferTraversalStride(half), (std::pair<int32_t, int32_t>(16, 8)));

  DmaOperation* operation = MakeDma("d", "", "half");
  operation->transfer_region = DmaTransferRegion{0, 0, 64, 4};
  PipelineStage* dma = pipeline_.CreateDmaStage(operation);
  // A DMA stage takes its stride from the size of the transfer region, 64 by 4.
  EXPECT_EQ(dma->GetBufferTraversalStride(half), (std::pair<int32_t, int32_t>(64, 4)));
  EXPECT_EQ(dma->GetTraversalMethod().stride_x, 64);
  dma->set_image_region(base::ImageRegion(0, 127, 0, 9));
  // The region is 128 by 10, so 128 / 64 gives 2 steps and 10 / 4 = 2.5 rounds up to 3, the same
  // rounding as for compute stages.
  EXPECT_EQ(dma->GetTraversalSteps(), (std::pair<int32_t, int32_t>(2, 3)));
}

TEST_F(PipelineTest, ElementCount) {
  PipelineBuffer* buffer = pipeline_.CreateBuffer("b", PipelineBuffer::INPUT_OUTPUT);
  EXPECT_EQ(buffer->GetElementCount(), 0);
  buffer->set_image_region(base::ImageRegion(0, 9, 0, 3));
  // The count is a product of width, height and components. The component range is still empty, so
  // the result stays 0 although the region is set.
  EXPECT_EQ(buffer->GetElementCount(), 0);
  buffer->set_component_range(base::Range(0, 2));
  // 10 columns x 4 rows x 3 components, with both ends of each range included.
  EXPECT_EQ(buffer->GetElementCount(), 120);
  // An end one below the start is a valid empty range, but here the length is 1 - 3 + 1 = -1. The
  // range's own length check rejects it, which is why another file name is expected.
  buffer->set_component_range(base::Range(3, 1));
  EXPECT_FATAL(buffer->GetElementCount(), "common.cc", "Check failed: length >= 0 (-1 vs. 0) ");
}

TEST_F(PipelineTest, LbpSpanningEntries) {
  // An entry gives a prefix of the buffer name, the slice id width and the lowest slice id bit.
  // Thus im:1:3 matches image and yields 1 << 1 = 2 slots. Without a match the width stays 0 and
  // one slot remains. Entries that do not match are passed over, and the last case shows that a
  // blank after the final number does no harm.
  struct Case {
    std::vector<std::string> entries;
    int32_t width, lsb, slots;
  } cases[] = {
      {{"im:1:3"}, 1, 3, 2},
      {{"image:2:0"}, 2, 0, 4},
      {{"imagex:1:3"}, 0, 0, 1},                // longer than the name: never matches
      {{"other:1:1", " image : 1 : 2 "}, 0, 0, 1},  // a leading blank stays part of the prefix
      {{"other:1:1", "ima:1:2 "}, 1, 2, 2},
  };
  for (const Case& c : cases) {
    Pipeline pipeline;
    Program* program = MakeProgram("p", {{"image", IO_INPUT}});
    program->properties().SetStringProperty("__translator_option_lbp_spanning", c.entries);
    PipelineBuffer* buffer = pipeline.CreateBuffer("image", PipelineBuffer::INPUT_OUTPUT);
    // The option is stored on the program, so the buffer can reach it only through a connected
    // stage. The reader must be added before ApplyLbpSpanning.
    buffer->AddReader(pipeline.CreateComputeStage(program));
    buffer->ApplyLbpSpanning();
    EXPECT_EQ(buffer->preferred_mapping().address.slice_id_width, c.width) << c.entries.back();
    EXPECT_EQ(buffer->preferred_mapping().address.slice_id_lsb, c.lsb) << c.entries.back();
    EXPECT_EQ(buffer->ipu_nodes().size(), static_cast<size_t>(c.slots)) << c.entries.back();
  }
  Program* program = MakeProgram("p", {{"image", IO_INPUT}});
  program->properties().SetStringProperty("__translator_option_lbp_spanning", {"im:1"});
  PipelineBuffer* buffer = pipeline_.CreateBuffer("image", PipelineBuffer::INPUT_OUTPUT);
  buffer->AddReader(pipeline_.CreateComputeStage(program));
  // An entry must split into exactly three tokens. This one has two, and the message quotes it so
  // that the bad option can be found.
  EXPECT_FATAL(buffer->ApplyLbpSpanning(), kFile, "Check failed: tokens.size() == 3 (2 vs. 3) im:1");
  PipelineStage* dma = AddDma("d", "image", true);
  std::string entry;
  // The entries belong to a program's properties, so the lookup is limited to compute stages.
  EXPECT_FATAL(dma->FindBufferPropertyEntry("image", "x", &entry), kFile, "Check failed: stage->IsComputeStage() ");
}

TEST_F(PipelineTest, PreferredMappingFromThePrograms) {
  // Writer and reader are given the same mapping, tied to the buffer by line_buffer_name.
  LineBufferMapping mapping;
  mapping.line_buffer_name = "img";
  mapping.mapping = BufferMapping::FullWidth(8, 0);
  mapping.address.slice_id_width = 1;
  Program* reader = MakeProgram("r", {{"img", IO_INPUT}});
  Program* writer = MakeProgram("w", {{"img", IO_OUTPUT}});
  reader->AddLineBufferMapping(mapping);
  writer->AddLineBufferMapping(mapping);
  PipelineBuffer* buffer = pipeline_.CreateBuffer("img", PipelineBuffer::INPUT_OUTPUT);
  buffer->AddWriter(pipeline_.CreateComputeStage(writer));
  buffer->AddReader(pipeline_.CreateComputeStage(reader));
  // The edges must exist by now, since the mapping is collected from the programs of the connected
  // stages. Their slice width of 1 also resizes the buffer to two slots.
  buffer->UpdatePreferredMapping();
  EXPECT_EQ(buffer->preferred_mapping().mapping, BufferMapping::FullWidth(8, 0));
  EXPECT_EQ(buffer->ipu_nodes().size(), 2u);

  // An unspecified preferred mapping accepts anything.
  PipelineBuffer* fresh = pipeline_.CreateBuffer("fresh", PipelineBuffer::INPUT_OUTPUT);
  // A full-width mapping with zero rows counts as unspecified, so even a mapping of a different
  // type passes the check below.
  fresh->preferred_mapping().mapping = BufferMapping::FullWidth(0, 0);
  LineBufferMapping other;
  other.mapping = BufferMapping::Constant(16);
  fresh->CheckMappingConsistent(other);
  // The message contains the full text of the buffer and of both mappings, so a change to any of
  // these formats has to be repeated here. 4294967295 is the largest unsigned 32-bit value,
  // printed for address fields that the test leaves unset.
  EXPECT_FATAL(buffer->CheckMappingConsistent(other), kFile,
               "Check failed: mapping.CompareExceptPtrId(preferred_mapping_) Inconsistent mappings for pipeline "
               "buffer: buffer0(img)[INOUT:(0,-1:0,-1),(0:-1), buffer_type: MAPPING_FULLWIDTH fb_rows: 8 "
               "reuse_rows: 0, bytes 0][Padding: no_pad(0)(0,-1:0,-1)]. Previously specified mapping: img "
               "[4294967295:4294967295:0:1:0] buffer_type: MAPPING_FULLWIDTH fb_rows: 8 reuse_rows: 0 "
               "base_address: 4294967295, other specified mapping:  [4294967295:4294967295:0] buffer_type: "
               "MAPPING_CONSTANT cb_num_entries: 16 base_address: 4294967295");
}

TEST_F(PipelineTest, OneLineTexts) {
  Program* program = MakeProgram("blur", {});
  // These two stages use up ids 0 and 1, which makes the stage under test stage2.
  pipeline_.CreateComputeStage(MakeProgram("a", {}));
  pipeline_.CreateComputeStage(MakeProgram("b", {}));
  PipelineStage* stage = pipeline_.CreateComputeStage(program);
  stage->set_image_region(base::ImageRegion(0, 63, 0, 47));
  EXPECT_EQ(stage->ToString(), "stage2(blur)[COMPUTE:(0,63:0,47)], stride 16:16");
  // The align part is appended only when an alignment is set, so the shorter text above must be
  // checked first.
  program->SetStartAddressAlignment(StartAddressAlignment{4, 2, 1, 0});
  EXPECT_EQ(stage->ToString(), "stage2(blur)[COMPUTE:(0,63:0,47)], stride 16:16, align 4:2/1:0");

  DmaOperation* operation = MakeDma("load", "", "img");
  operation->transfer_region = DmaTransferRegion{0, 0, 64, 4};
  operation->split_width = 32;
  operation->split_boundary = 8;
  PipelineStage* dma = pipeline_.CreateDmaStage(operation);
  EXPECT_EQ(dma->ToString(), "stage3(load)[DMA:(0,-1:0,-1)], stride 64:4");
  // The split sizes were set before the first text, yet they are printed only once the operation
  // has a buffer description.
  operation->buffer = std::make_unique<BufferDescription>();
  EXPECT_EQ(dma->ToString(), "stage3(load)[DMA:(0,-1:0,-1)], stride 64:4, split 32:8");

  PipelineBuffer* buffer = pipeline_.CreateBuffer("img", PipelineBuffer::BLOCK_CONSTANTS);
  // A new buffer prints its empty ranges as 0,-1 and 0:-1, an unknown mapping type and 0 bytes.
  EXPECT_EQ(buffer->ToString(),
            "buffer0(img)[BLOCK_CONST:(0,-1:0,-1),(0:-1), buffer_type: MAPPING_UNKNOWN, bytes 0][Padding: "
            "no_pad(0)(0,-1:0,-1)]");
  buffer->set_image_region(base::ImageRegion(0, 16, 0, 9));
  buffer->set_component_range(base::Range(0, 2));
  buffer->preferred_mapping().mapping = BufferMapping::FullWidth(8, 0);
  PaddingParameter padding;
  padding.method = PADDING_MIRROR_IMAGE;
  padding.value_or_period = 2;
  buffer->SetPadding(padding);
  // The region and components give 17 x 10 x 3 = 510 elements. The 960 bytes are not a multiple of
  // that, so the size cannot be derived from GetElementCount alone.
  EXPECT_EQ(buffer->ToString(),
            "buffer0(img)[BLOCK_CONST:(0,16:0,9),(0:2), buffer_type: MAPPING_FULLWIDTH fb_rows: 8 reuse_rows: 0, "
            "bytes 960][Padding: mirror_image(2)(0,-1:0,-1)]");
}

TEST_F(PipelineTest, ProgramRecordQueries) {
  PipelineStage* writer = AddProgram("w", {{"b", IO_OUTPUT}});
  PipelineStage* reader = AddProgram("r", {{"b", IO_INPUT}});
  PipelineStage* dma = AddDma("d", "b", false);
  PipelineBuffer* buffer = pipeline_.CreateBuffer("b", PipelineBuffer::INPUT_OUTPUT);
  buffer->AddWriter(writer);
  buffer->AddReader(reader);
  buffer->AddReader(dma);
  // The record is found in the stage's program under the buffer's name, so the records and the
  // pipeline buffer must be named alike.
  EXPECT_EQ(buffer->GetWriterProgramBuffer(writer), writer->program()->GetIOBufferWithName("b"));
  EXPECT_EQ(buffer->GetReaderProgramBuffer(reader), reader->program()->GetIOBufferWithName("b"));
  EXPECT_TRUE(buffer->HasDmaReader());
  EXPECT_FALSE(buffer->HasDmaWriter());
  EXPECT_FALSE(buffer->IsReadByWriter());
  EXPECT_FALSE(buffer->UsesPhysicalAddressing());
  // The DMA reader has no program record and does not take part here; the compute reader supplies
  // the two zeros.
  EXPECT_EQ(buffer->GetPartitionParameters(), (std::pair<int32_t, int32_t>(0, 0)));
  EXPECT_FATAL(buffer->GetReaderProgramBuffer(writer), kFile, "Check failed: HasReader(reader) ");
  // The DMA stage is a reader, so the first check passes. The second one then stops the search for
  // a program that the stage does not have.
  EXPECT_FATAL(buffer->GetReaderProgramBuffer(dma), kFile, "Check failed: !reader->IsDmaStage() ");
  // Physical and abstract addressing of one buffer cannot be mixed.
  writer->program()->GetIOBufferWithName("b")->modifiers_.Set(INSTRUCTION_MODIFIER_phys);
  // The writer is marked as physical while the compute reader is not. The expected text ends with
  // the buffer's current ToString result, so it follows changes of that format.
  EXPECT_EXIT(buffer->UsesPhysicalAddressing(), ::testing::KilledBySignal(SIGABRT),
              ir_testing::FatalRegex(kFile, "Check failed: !(has_physical_addressing && has_abstract_addressing) " +
                                                buffer->ToString()));
  // With the reader marked as well, both compute stages agree and the query has an answer again.
  reader->program()->GetIOBufferWithName("b")->modifiers_.Set(INSTRUCTION_MODIFIER_phys);
  EXPECT_TRUE(buffer->UsesPhysicalAddressing());
  // Compute readers must agree on the partitioning.
  PipelineStage* second = AddProgram("r2", {{"b", IO_INPUT}});
  buffer->AddReader(second);
  second->program()->GetIOBufferWithName("b")->partition_parameters_ = PartitionParameters(2, 1);
  // The first compute reader still has 0 and 0 while the second has 2 and 1, so there is no common
  // value to return.
  EXPECT_FATAL(buffer->GetPartitionParameters(), kFile, "Check failed: parameters == reader_parameters ");
  // Implicitly updated inputs.
  EXPECT_FALSE(reader->IsImplicitlyUpdatedInput(buffer));
  // The property lists buffer names on the reading program. The question makes sense for inputs
  // alone, so asking it of the writer is fatal.
  reader->program()->properties().SetStringProperty(representation::kImplicitUpdateInputBufferList, {"b"});
  EXPECT_TRUE(reader->IsImplicitlyUpdatedInput(buffer));
  EXPECT_FATAL(writer->IsImplicitlyUpdatedInput(buffer), kFile, "Check failed: HasInputBuffer(input_buffer) ");
}

TEST_F(PipelineTest, PreloadAndPassThrough) {
  PipelineStage* reader = AddProgram("r", {{"lut", IO_LUT}});
  PipelineStage* dma = AddDma("lut", "lut", true);
  PipelineBuffer* lut = pipeline_.CreateBuffer("lut", PipelineBuffer::LUT);
  // Preloading needs a DMA writer and the preload_ flag in the reader's record. The first query
  // lacks the writer and the second lacks the flag.
  EXPECT_FALSE(lut->IsPreloadedByDma());
  lut->AddWriter(dma);
  lut->AddReader(reader);
  reader->program()->GetIOBufferWithName("lut")->preload_ = false;
  EXPECT_FALSE(lut->IsPreloadedByDma());
  reader->program()->GetIOBufferWithName("lut")->preload_ = true;
  EXPECT_TRUE(lut->IsPreloadedByDma());
  EXPECT_FALSE(lut->IsCombinedPassThrough());

  PipelineStage* in = AddDma("mipi_in", "raw", true);
  PipelineStage* out = AddDma("mem_out", "raw", false);
  PipelineBuffer* raw = pipeline_.CreateBuffer("raw", PipelineBuffer::INPUT_OUTPUT);
  raw->AddWriter(in);
  raw->AddReader(out);
  EXPECT_FALSE(raw->IsCombinedPassThrough());
  // A buffer between two DMA stages is not a combined pass-through until the writing stage lists
  // the reading one as combined. The list takes a stage once, and a second attempt is fatal.
  in->AddCombinedStage(out);
  EXPECT_TRUE(raw->IsCombinedPassThrough());
  EXPECT_FATAL(in->AddCombinedStage(out), kFile,
               "Check failed: std::find(combined_stages_.begin(), combined_stages_.end(), stage) == "
               "combined_stages_.end() ");
}

TEST_F(PipelineTest, ProgramLooksUpItsPipelineBuffers) {
  Program* program = MakeProgram("p", {{"img", IO_INPUT}});
  // Without a pipeline the padding lookup falls back to no padding with an empty region, and the
  // buffer lookup gives null. HasSingleReader has no such default and is fatal.
  const PaddingParameter none = program->GetBufferPadding("img");
  EXPECT_EQ(none.method, PADDING_NO_PAD);
  EXPECT_EQ(none.value_or_period, 0);
  EXPECT_EQ(none.padding_region, base::ImageRegion(0, -1, 0, -1));
  EXPECT_EQ(program->GetPipelineBuffer("img"), nullptr);
  EXPECT_FATAL(program->HasSingleReader("img"), "pipeline.cc", "Check failed: pipeline_ != nullptr ");

  PipelineBuffer* buffer = pipeline_.CreateBuffer("img", PipelineBuffer::INPUT_OUTPUT);
  PipelineStage* stage = pipeline_.CreateComputeStage(program);
  buffer->AddReader(stage);
  // From here on the program's lookups go through the pipeline, so the padding set on the buffer
  // becomes visible to the program.
  program->set_pipeline(&pipeline_);
  PaddingParameter padding;
  padding.method = PADDING_SYMMETRIC;
  padding.value_or_period = 3;
  padding.padding_region = base::ImageRegion(-3, 10, -3, 10);
  buffer->SetPadding(padding);
  const PaddingParameter found = program->GetBufferPadding("img");
  EXPECT_EQ(found.method, PADDING_SYMMETRIC);
  EXPECT_EQ(found.value_or_period, 3);
  EXPECT_EQ(found.padding_region, padding.padding_region);
  EXPECT_EQ(program->GetPipelineBuffer("img"), buffer);
  EXPECT_TRUE(program->HasSingleReader("img"));
  // The new reader belongs to another program. The answer still changes for the first one, since
  // readers are counted on the shared pipeline buffer.
  buffer->AddReader(AddProgram("q", {}));
  EXPECT_FALSE(program->HasSingleReader("img"));
  // With a pipeline set, an unknown name is fatal in all three lookups; the defaults seen earlier
  // apply only to a program without a pipeline.
  EXPECT_FATAL(program->GetBufferPadding("other"), kFile, "Check failed: pipeline_buffer != nullptr ");
  EXPECT_FATAL(program->HasSingleReader("other"), kFile, "Check failed: pipeline_buffer != nullptr ");
  EXPECT_FATAL(program->GetPipelineBuffer("other"), kFile, "Check failed: pipeline_buffer != nullptr ");
}

}  // namespace
