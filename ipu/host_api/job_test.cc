/*
 * Checks how a job is derived from a compiled graph, how device buffers are bound to its payloads,
 * and what goes away when it is deleted. The graph comes first: transfer nodes, programs and
 * line-buffer configurations are put in place, and creation turns them into payloads, a wait set
 * and upload tables. Finalization then attaches a buffer to each payload, allocating those of
 * static gather nodes itself. A payload left without a buffer gives an error return, whereas
 * broken preconditions end the process and are covered by death tests. The fixtures share one
 * device and one current graph, so a job is deleted before its graph is replaced or edited for
 * another job.
 */
#include "ipu/host_api/job.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/device_buffer.h"
#include "ipu/host_api/job_test_fixture.h"
#include "ipu/profiler/profiler.h"

namespace {

using host_api_testing::Fatal;
using host_api_testing::JobTest;
using ::testing::ElementsAre;
using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL;
using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;

// Plain copy of the fields of a wait-set entry that matter here, so that whole lists, order
// included, can be compared in one expectation.
struct Wait {
  int32_t id, count;
  bool priority;
  bool operator==(const Wait& o) const { return id == o.id && count == o.count && priority == o.priority; }
};
// Lets gtest print a mismatch readably instead of as raw bytes. The flag prints as a digit: {1, 1,
// false} appears as {1,1,0}.
std::ostream& operator<<(std::ostream& os, const Wait& w) {
  return os << "{" << w.id << "," << w.count << "," << w.priority << "}";
}

// A graph of a DRAM input (channels 0, 1), a DRAM output (channel 2), a MIPI input (stream 1) and a
// MIPI output (stream 0), programs for STPs 1 and 2, line buffers in pools 0 and 1 and one blob.
class JobCreationTest : public JobTest {
 protected:
  // Replaces the current graph, so it can run several times in one test. Nodes of an earlier call
  // stay in nodes_ and are deleted in TearDown, but a job made from the earlier graph has to be
  // deleted by the caller first.
  void BuildGraph() {
    NewGraph();
    dram_in_ = Node(ULX_TRANSFER_DRAM_INPUT);
    dram_out_ = Node(ULX_TRANSFER_DRAM_OUTPUT, 8, 4, ULX_INT16);
    mipi_in_ = Node(ULX_TRANSFER_MIPI_INPUT);
    mipi_out_ = Node(ULX_TRANSFER_MIPI_OUTPUT);
    // AddTransfer returns a reference to the graph's own entry, so this overwrites the 0 it has
    // just stored. The 3 is expected back as the payload's lbp_id.
    AddTransfer(dram_in_, "in", DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, {0, 1}).dma_node_id = 3;
    AddTransfer(dram_out_, "out", DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, {2});
    // The last argument is the stream id. The DRAM transfers above leave it at -1, for which
    // AddTransfer sets no stream information.
    AddTransfer(mipi_in_, "mipi_in", DMA_CHANNEL_TERMINAL_MIPI, DMA_CHANNEL_TERMINAL_LBP, {3}, 1);
    AddTransfer(mipi_out_, "mipi_out", DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_MIPI, {3}, 0);
    // Program 2 is added before program 1, so the ascending STP lists expected later cannot come
    // from insertion order.
    graph_->AddProgramBinary(2, {"kernel_b", 0, {1, 2, 3}});
    graph_->AddProgramBinary(1, {"kernel_a", 0, {4, 5}});
    // The first number of the key is the pool. Keys {1, 0} and {0, 3} therefore give line-buffer
    // monitor ids 0 and 1; the 3 does not show up there.
    graph_->AddLinebufferConfig({1, 0}, LinebufferConfig());
    graph_->AddLinebufferConfig({0, 3}, LinebufferConfig());
    // Adding a blob also creates the graph's application, which is why parameters_transferred
    // starts out false for this graph.
    AddBlob("gain", common::software::DATA_TYPE_INT16, {1}, common::hardware::STP_SCALAR_CONSTANT_MEMORY);
  }
  // Returns a reference into the device, not a copy. The wait-set test relies on this when it
  // compares addresses.
  const InterruptDescription& Interrupts() { return device_->ipu_desc().interrupt_desc; }

  UlxNode* dram_in_ = nullptr;
  UlxNode* dram_out_ = nullptr;
  UlxNode* mipi_in_ = nullptr;
  UlxNode* mipi_out_ = nullptr;
};

TEST_F(JobCreationTest, PayloadsFollowTheGraphsTransferNodes) {
  BuildGraph();
  UlxJob* job = CreateJob();
  EXPECT_EQ(job->device(), device_.get());
  EXPECT_EQ(job->hal(), device_->hal());
  EXPECT_EQ(job->ipu_target(), device_->ipu_target());
  EXPECT_EQ(job->compiled_graph(), graph_.get());
  ASSERT_EQ(job->payloads().size(), 4u);

  const JobPayload& in = job->payloads().at(dram_in_);
  EXPECT_EQ(in.pipeline_node_name, "in_dma");
  EXPECT_EQ(in.name, "in");
  EXPECT_EQ(in.lbp_id, 3);
  // Stops the test here if the size is wrong, because the next line indexes the second channel.
  ASSERT_EQ(in.dma.dma_channels.size(), 2u);
  EXPECT_EQ(in.dma.dma_channels[1].channel_id, 1);
  EXPECT_EQ(in.dma.source_terminal, DMA_CHANNEL_TERMINAL_DRAM);
  EXPECT_EQ(in.dma.destination_terminal, DMA_CHANNEL_TERMINAL_LBP);
  EXPECT_EQ(in.dma.mipi_stream.stream_id, MipiStreamInfo::INVALID_STREAM_ID);
  EXPECT_FALSE(in.dma.gather_mode);
  // Creation binds no buffers; the flag turns true in UlxFinalizeBuffers.
  EXPECT_FALSE(in.buffer_assigned);

  const JobPayload& out = job->payloads().at(dram_out_);
  EXPECT_EQ(out.shape.dimensions, 2u);
  EXPECT_EQ(out.shape.dim[0].extent, 8u);
  EXPECT_EQ(out.shape.dim[1].extent, 4u);
  // Node() uses one type for both kernel and storage, so both are ULX_INT16 here and no conversion
  // is expected.
  EXPECT_EQ(out.kernel_element_type, ULX_INT16);
  EXPECT_EQ(out.storage_element_type, ULX_INT16);
  EXPECT_EQ(out.layout, dram_out_->layout_);
  EXPECT_EQ(out.conversion, ULX_CONVERT_NONE);
  EXPECT_EQ(out.external_terminal(), DMA_CHANNEL_TERMINAL_DRAM);
  EXPECT_FALSE(out.is_input());

  // MIPI payloads carry their stream; the side decides the MIPI flag.
  EXPECT_EQ(job->payloads().at(mipi_in_).dma.mipi_stream.stream_id, 1);
  EXPECT_EQ(job->payloads().at(mipi_in_).dma.mipi_stream.image_width, 16);
  EXPECT_EQ(job->payloads().at(mipi_out_).dma.mipi_stream.stream_id, 0);
  EXPECT_TRUE(job->has_mipi_input());
  EXPECT_TRUE(job->has_mipi_output());

  // Map 8 shares the graph's instruction images; STP ids are its keys.
  ASSERT_EQ(job->stp_programs_for_dma_upload().size(), 2u);
  EXPECT_EQ(job->stp_programs_for_dma_upload().at(1).image.buffer(), graph_->ram_images.at(1).buffer());
  EXPECT_EQ(job->StpProgramsForDmaUpload(), (std::map<int32_t, std::string>{{1, "kernel_a"}, {2, "kernel_b"}}));
  EXPECT_EQ(job->GraphName(), "graph");
  // The register-upload table carries the program bytes themselves, whereas the DMA table above
  // refers to instruction images.
  EXPECT_EQ(job->stp_programs_for_register_upload().at(2).bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(job->linebuffer_configs().size(), 2u);
  EXPECT_EQ(job->log_info(), Profiler::GetLogInfo());

  // Initial states.
  EXPECT_EQ(job->queue_state_, QueueState::NOT_LOADED);
  EXPECT_EQ(job->enqueued_jobs_count_, 0);
  EXPECT_FALSE(job->buffers_finalized);
  EXPECT_FALSE(job->parameters_transferred);  // the application has a blob
  EXPECT_FALSE(job->vector_parameters_uploaded);
  EXPECT_FALSE(job->linebuffers_configured);  // there are line-buffer configurations

  // The performance-monitor record: STPs 1 and 2, LBPs 0 and 1; an unlisted block serves core 0.
  EXPECT_THAT(job->performance_monitor_ids().at(proto::PERFORMANCE_MONITOR_STP), ElementsAre(1, 2));
  EXPECT_THAT(job->performance_monitor_ids().at(proto::PERFORMANCE_MONITOR_LBP), ElementsAre(0, 1));
  EXPECT_TRUE(job->UsesPerformanceMonitorBlock(proto::PERFORMANCE_MONITOR_STP, 2));
  EXPECT_FALSE(job->UsesPerformanceMonitorBlock(proto::PERFORMANCE_MONITOR_STP, 0));
  EXPECT_FALSE(job->UsesPerformanceMonitorBlock(proto::PERFORMANCE_MONITOR_LBP, 2));
  EXPECT_TRUE(job->UsesPerformanceMonitorBlock(proto::PERFORMANCE_MONITOR_DMA, 0));
  EXPECT_FALSE(job->UsesPerformanceMonitorBlock(proto::PERFORMANCE_MONITOR_DMA, 1));
}

// Payloads are keyed by node pointer, so their order depends on where the nodes were allocated.
// The expected list is built by walking the same map, not written down as a fixed sequence.
TEST_F(JobCreationTest, WaitSetInPayloadOrderThenStpsNotRequired) {
  BuildGraph();
  UlxJob* job = CreateJob();
  std::vector<Wait> expected;
  uint64_t required = 0;
  for (const auto& [node, payload] : job->payloads()) {  // node-pointer order
    if (node == mipi_in_) {
      // Among the transfers only a MIPI input has priority. MIPI nodes wait on the interrupt of
      // their stream and add no entry for their DMA channel 3.
      expected.push_back({Interrupts().GetMipiInputInterruptId(1), 1, true});
    } else if (node == mipi_out_) {
      expected.push_back({Interrupts().GetMipiOutputInterruptId(0), 1, false});
    } else if (node == dram_in_) {
      // A DRAM transfer waits once per channel, with the channel number as interrupt id: channels
      // 0 and 1 give {0,1,0} and {1,1,0}.
      expected.push_back({0, 1, false});
      expected.push_back({1, 1, false});
    } else {
      expected.push_back({2, 1, false});
    }
  }
  // Must run before the STP entries are appended, so that the mask covers the transfer interrupts
  // alone.
  for (const Wait& w : expected) required |= ulx_hal::InterruptIdToMask(w.id);
  // A count of 0 marks an entry that is in the wait set but not required for completion. STPs
  // follow all transfers, in ascending id order.
  expected.push_back({Interrupts().GetStpInterruptId(1), 0, true});
  expected.push_back({Interrupts().GetStpInterruptId(2), 0, true});

  const ulx_hal::WaitInterrupts& wait = job->wait_interrupts();
  std::vector<Wait> actual;
  for (const auto& e : wait.interrupts()) actual.push_back({e.interrupt_id, e.count, e.priority});
  EXPECT_EQ(actual, expected);
  EXPECT_TRUE(wait.initialized());
  EXPECT_EQ(wait.timeout(), absl::InfiniteDuration());
  EXPECT_EQ(wait.interrupt_description(), &Interrupts());
  EXPECT_EQ(wait.required_interrupts_mask(), required);
  // With the required bits removed, exactly the two STP bits must be left, which shows that
  // optional interrupts are still part of the full mask.
  EXPECT_EQ(wait.interrupts_mask() & ~required,
            ulx_hal::InterruptIdToMask(Interrupts().GetStpInterruptId(1)) |
                ulx_hal::InterruptIdToMask(Interrupts().GetStpInterruptId(2)));

  // Each job takes the next wait-set id.
  UlxJob* second = CreateJob();
  EXPECT_EQ(second->wait_interrupts().sequence_number(), wait.sequence_number() + 1);
}

// With DMA upload the STP ids come from the instruction images; with register upload they come
// from the program binaries. The wait set and the monitor record must agree with the chosen list.
TEST_F(JobCreationTest, StpIdsByUploadMode) {
  struct Case {
    const char* env;  // TESSAREL_USE_CSR_FOR_UPLOAD, or null
    std::vector<int32_t> stp_ids;
  };
  // Unset and "0" behave alike and skip STP 5, which has no instruction image. "1" selects
  // register upload, which needs only the bytes, so 5 is included.
  const Case cases[] = {{nullptr, {1, 2}}, {"0", {1, 2}}, {"1", {1, 2, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env == nullptr ? "unset" : c.env);
    if (c.env == nullptr) {
      unsetenv("TESSAREL_USE_CSR_FOR_UPLOAD");
    } else {
      setenv("TESSAREL_USE_CSR_FOR_UPLOAD", c.env, 1);
    }
    // Comes after the environment change and before the job is created, so that the job is built
    // under this row's setting.
    ResetUseDmaForUploadForTesting();
    BuildGraph();
    // A program for register upload only: it has no instruction image.
    graph_->program_binaries[5] = {"kernel_c", 0, {9}};
    UlxJob* job = CreateJob();
    EXPECT_EQ(job->stp_ids(), c.stp_ids);
    std::vector<int32_t> stp_waits;
    for (const auto& e : job->wait_interrupts().interrupts()) {
      // Transfer entries have a count of 1, so a count of 0 picks out the STP entries. Their
      // interrupt ids are mapped back to STP ids for the comparison.
      if (e.count == 0) stp_waits.push_back(Interrupts().GetStpId(e.interrupt_id));
    }
    EXPECT_EQ(stp_waits, c.stp_ids);
    // ContainerEq needs both sides to have the same type, hence the copy into a vector.
    EXPECT_THAT(std::vector<int32_t>(job->performance_monitor_ids().at(proto::PERFORMANCE_MONITOR_STP).begin(),
                                     job->performance_monitor_ids().at(proto::PERFORMANCE_MONITOR_STP).end()),
                ::testing::ContainerEq(c.stp_ids));
    // The job refers to graph_, which the next pass replaces, so it cannot be left for TearDown.
    DeleteJob(job);
  }
}

// With no application and no line-buffer configurations there is nothing to send, so both flags
// start true and later steps have no work to wait for.
TEST_F(JobTest, EmptyGraphStartsTransferredAndConfigured) {
  NewGraph();
  UlxJob* job = CreateJob();
  EXPECT_TRUE(job->payloads().empty());
  EXPECT_TRUE(job->parameters_transferred);
  EXPECT_TRUE(job->linebuffers_configured);
  EXPECT_FALSE(job->has_mipi_input());
  EXPECT_TRUE(job->wait_interrupts().interrupts().empty());
  EXPECT_TRUE(job->stp_ids().empty());
}

TEST_F(JobTest, GatherModeFromTheNodeOrFromPipelineIr) {
  // The first, second and fourth values return in the payload as type 1, block_width 8 and fifo_id
  // 3.
  const UlxGatherInfo gather{1, 8, 4, 3};
  NewGraph();
  UlxNode* gathered = Node(ULX_TRANSFER_DRAM_INPUT, 16, 8, ULX_UINT16, &gather);
  UlxNode* plain = Node(ULX_TRANSFER_DRAM_INPUT);
  AddTransfer(gathered, "gathered", DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, {0});
  AddTransfer(plain, "plain", DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, {1}).gather_mode = true;
  // From pipeline text, the node decides (the graph never gathers there).
  graph_->transfer_nodes.at(plain).gather_mode = false;
  UlxJob* job = CreateJob();
  const JobPayload& payload = job->payloads().at(gathered);
  EXPECT_TRUE(payload.dma.gather_mode);
  EXPECT_EQ(payload.dma.gather_channel_info.type, 1);
  EXPECT_EQ(payload.dma.gather_channel_info.block_width, 8);
  EXPECT_EQ(payload.dma.gather_channel_info.fifo_id, 3);
  EXPECT_FALSE(job->payloads().at(plain).dma.gather_mode);
  // `payload` refers into this job and must not be used after this line.
  DeleteJob(job);

  // From pipeline IR, the graph decides.
  graph_->set_use_pipeline_ir(true);
  // A node that gathers by itself is not allowed with pipeline IR, as CreationStops shows, so only
  // the plain node stays in the graph.
  graph_->transfer_nodes.erase(gathered);
  graph_->transfer_nodes.at(plain).gather_mode = true;
  job = CreateJob();
  EXPECT_TRUE(job->payloads().at(plain).dma.gather_mode);
}

// Each death statement runs in a child process, so the parent's graph survives and can be altered
// for the next case.
TEST_F(JobTest, CreationStops) {
  EXPECT_DEATH(UlxCreateJob(nullptr, nullptr), Fatal("job", "Check failed: compiled_graph != nullptr "));

  const UlxGatherInfo gather{0, 4, 4, 0};
  NewGraph();
  UlxNode* gathered = Node(ULX_TRANSFER_DRAM_INPUT, 16, 8, ULX_UINT16, &gather);
  // Both the node and the graph entry now ask for gathering. Which of the two is fatal depends on
  // use_pipeline_ir: the graph's flag without it, the node's flag with it.
  AddTransfer(gathered, "g", DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, {0}).gather_mode = true;
  UlxJob* job = nullptr;
  EXPECT_DEATH(UlxCreateJob(graph_.get(), &job),
               Fatal("job", "Check failed: !graph_payload->gather_mode jit should never set gather_mode of graph_payload!"));
  graph_->set_use_pipeline_ir(true);
  EXPECT_DEATH(UlxCreateJob(graph_.get(), &job),
               Fatal("job", "Check failed: !api_node->gather_mode() static compilation should never set gather_mode "
                            "of api_node!"));

  // A shape that is not a valid actual size.
  NewGraph();
  UlxNode* node = Node(ULX_TRANSFER_DRAM_INPUT);
  // Changed before AddTransfer, which copies the node's type into the graph entry, so both sides
  // hold the same unusable shape.
  node->type_.shape.dim[1].kind = ULX_MAX_SIZE;
  AddTransfer(node, "n", DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, {0});
  EXPECT_DEATH(UlxCreateJob(graph_.get(), &job), Fatal("api_common", "Check failed: false "));

  // A device that is not initialised.
  NewGraph();
  UlxDevice idle;
  graph_->device = &idle;
  EXPECT_DEATH(UlxCreateJob(graph_.get(), &job), Fatal("device", "Check failed: initialized_ "));
}

// Starts each test with one DRAM input on channel 0 and one DRAM output on channel 1, neither
// gathering, so both need a buffer from the caller. Jobs are left to the tests, which may extend
// the graph first.
class JobFinalizeTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    NewGraph();
    in_ = Node(ULX_TRANSFER_DRAM_INPUT);
    out_ = Node(ULX_TRANSFER_DRAM_OUTPUT);
    AddTransfer(in_, "in", DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, {0});
    AddTransfer(out_, "out", DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, {1});
  }
  UlxNode* in_ = nullptr;
  UlxNode* out_ = nullptr;
};

TEST_F(JobFinalizeTest, InfosInOrderLaterOverwrites) {
  UlxJob* job = CreateJob();
  UlxDeviceBufferHandle a = Buffer(256), b = Buffer(256);
  // in_ is listed twice: first buffer a at offset 0, then buffer b at 64. The later entry must win
  // as a whole, stride included. out_ shares buffer b at offset 16, which is allowed.
  UlxFinalizeBufferInfo infos[] = {Info(in_, a, 0), Info(out_, b, 16), Info(in_, b, 64)};
  infos[2].buffer_config.strides[1] = 32;
  ASSERT_EQ(UlxFinalizeBuffers(job, infos, 3), ULX_SUCCESS);
  EXPECT_TRUE(job->buffers_finalized);
  const JobPayload& in = job->payloads().at(in_);
  EXPECT_TRUE(in.buffer_assigned);
  EXPECT_EQ(in.dma.buffer_config.buffer, b);
  EXPECT_EQ(in.dma.buffer_config.offset, 64);
  EXPECT_EQ(in.dma.buffer_config.strides[1], 32);
  EXPECT_EQ(job->payloads().at(out_).dma.buffer_config.offset, 16);
  EXPECT_TRUE(job->gather_buffers().empty());
}

TEST_F(JobFinalizeTest, PayloadWithoutBufferFailsAndMarksNothing) {
  UlxJob* job = CreateJob();
  // No info on a graph without gather allocation.
  EXPECT_EQ(UlxFinalizeBuffers(job, nullptr, 0), ULX_FAILURE);
  EXPECT_FALSE(job->buffers_finalized);
  UlxFinalizeBufferInfo info = Info(in_, Buffer(256));
  EXPECT_EQ(UlxFinalizeBuffers(job, &info, 1), ULX_FAILURE);
  EXPECT_FALSE(job->buffers_finalized);
  // The first call's binding stays; binding the other completes the job.
  info = Info(out_, Buffer(256));
  EXPECT_EQ(UlxFinalizeBuffers(job, &info, 1), ULX_SUCCESS);
  EXPECT_TRUE(job->buffers_finalized);
}

TEST_F(JobFinalizeTest, UnknownNodeStops) {
  UlxJob* job = CreateJob();
  // A valid node that was never added to the graph, so the job has no payload for it.
  UlxNode* stranger = Node(ULX_TRANSFER_DRAM_INPUT);
  UlxFinalizeBufferInfo info = Info(stranger, Buffer(64));
  // The death test runs in a new process: the address differs.
  EXPECT_DEATH(UlxFinalizeBuffers(job, &info, 1),
               "native : job\\.cc:[0-9]+ Check failed: false Unable to find transfer node 0x[0-9a-f]+\n");
  EXPECT_DEATH(UlxFinalizeBuffers(job, nullptr, 1), Fatal("job", "Check failed: f "));
}

// Finalization allocates the buffer of a gather node whose channel information is present, and the
// job owns it: the caller passes no info for that node and never frees the buffer.
TEST_F(JobFinalizeTest, StaticGatherBuffersAllocatedAndFreedWithTheJob) {
  const UlxGatherInfo gather{0, 4, 4, 2};
  UlxNode* coordinates = Node(ULX_TRANSFER_DRAM_OUTPUT, 16, 8, ULX_UINT16, &gather);
  coordinates->gather_channel_info_.present = true;
  BufferDescription& desc = coordinates->gather_channel_info_.buffer_descriptions[0];
  desc = DmaBufferLayout::Create(12, 4, 2, 16);  // 12 x 4 x 2 of 16 bits: 192 bytes
  AddTransfer(coordinates, "coordinates", DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, {2});
  const uint64_t heap_before = ulx_internal::DeviceBufferMalloc::current_allocation_bytes();
  UlxJob* job = CreateJob();
  UlxFinalizeBufferInfo infos[] = {Info(in_, Buffer(256)), Info(out_, Buffer(256))};
  // Taken after the two caller buffers exist, so any further growth belongs to the gather buffer
  // alone.
  const uint64_t heap_bound = ulx_internal::DeviceBufferMalloc::current_allocation_bytes();
  ASSERT_EQ(UlxFinalizeBuffers(job, infos, 2), ULX_SUCCESS);

  const JobPayload& payload = job->payloads().at(coordinates);
  ASSERT_TRUE(payload.buffer_assigned);
  ASSERT_EQ(job->gather_buffers().size(), 1u);
  UlxDeviceBufferHandle gather_buffer = payload.dma.buffer_config.buffer;
  EXPECT_EQ(gather_buffer, job->gather_buffers()[0]);
  EXPECT_EQ(gather_buffer->size_bytes(), 192u);
  EXPECT_EQ(payload.dma.buffer_config.buffer_type, ULX_DEVICE_BUFFER);
  EXPECT_EQ(payload.dma.buffer_config.offset, 0);
  // A row is 12 elements of 2 bytes, or 24 bytes; a plane is 4 rows, or 96 bytes; two planes make
  // the 192 bytes checked above.
  EXPECT_THAT(payload.dma.buffer_config.strides, ElementsAre(0, 24, 96, 0));
  EXPECT_EQ(ulx_internal::DeviceBufferMalloc::current_allocation_bytes(), heap_bound + 192);

  // A second finalization keeps the gather buffer.
  ASSERT_EQ(UlxFinalizeBuffers(job, infos, 2), ULX_SUCCESS);
  EXPECT_EQ(job->gather_buffers().size(), 1u);

  DeleteJob(job);
  // Only the gather buffer is released with the job. The caller's two buffers stay allocated until
  // TearDown.
  EXPECT_EQ(ulx_internal::DeviceBufferMalloc::current_allocation_bytes(), heap_bound);
  EXPECT_GE(heap_bound, heap_before);
}

TEST_F(JobFinalizeTest, StaticGatherStops) {
  UlxNode* flagged = Node(ULX_TRANSFER_DRAM_OUTPUT);
  flagged->gather_channel_info_.present = true;  // but the node does not gather
  AddTransfer(flagged, "flagged", DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, {2});
  UlxJob* job = CreateJob();
  // Gather buffers are handled before the check for unbound payloads. Otherwise this call would
  // return ULX_FAILURE, since in_ and out_ have no buffers.
  EXPECT_DEATH(UlxFinalizeBuffers(job, nullptr, 0),
               Fatal("job", "Check failed: dma.gather_mode && !job->compiled_graph()->use_pipeline_ir() "));
  DeleteJob(job);

  const UlxGatherInfo gather{0, 4, 4, 0};
  UlxNode* empty = Node(ULX_TRANSFER_DRAM_OUTPUT, 16, 8, ULX_UINT16, &gather);
  empty->gather_channel_info_.present = true;
  // A width of 0 makes the computed size 0, which the allocation step refuses.
  empty->gather_channel_info_.buffer_descriptions[0].width_ = 0;
  // The flagged node would still trip the earlier check, so it has to leave the graph before this
  // case.
  graph_->transfer_nodes.erase(flagged);
  AddTransfer(empty, "empty", DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, {2});
  job = CreateJob();
  EXPECT_DEATH(UlxFinalizeBuffers(job, nullptr, 0), Fatal("job", "Check failed: buffer_desc->ComputeSize() > 0 "));
}

TEST_F(JobFinalizeTest, DeletionClearsOnlyItsOwnConfiguredJobAndReleasesMonitorBlocks) {
  UlxJob* configured = CreateJob();
  UlxJob* other = CreateJob();
  device_->set_configured_job(configured);
  // Deleting a job that is not the configured one must leave the device's pointer alone.
  DeleteJob(other);
  EXPECT_EQ(device_->configured_job(), configured);

  PerformanceMonitorCounterConfig counter;
  counter.block = proto::PERFORMANCE_MONITOR_BIF;
  ASSERT_EQ(configured->AddPerformanceMonitorConfig(counter), 0);
  // An owner above 0 means the block is claimed. Adding the counter is enough to claim it; after
  // deletion the owner must be 0 again.
  EXPECT_GT(ipu_->ResourceOwner(platform::IpuResource::kPerformanceMonitorBlock, proto::PERFORMANCE_MONITOR_BIF), 0);
  PerformanceMonitorValue value;
  // Configuring a counter does not produce a reading, so the lookup reports that none was found.
  EXPECT_EQ(configured->GetPerformanceMonitorValue(counter, &value), ULX_NOT_FOUND);
  // Deleted here and not in TearDown so that the device and the block owner can be inspected
  // afterwards. DeleteJob also drops the job from jobs_, which prevents a second deletion.
  DeleteJob(configured);
  EXPECT_EQ(device_->configured_job(), nullptr);
  EXPECT_EQ(ipu_->ResourceOwner(platform::IpuResource::kPerformanceMonitorBlock, proto::PERFORMANCE_MONITOR_BIF), 0);
}

}  // namespace
