// Loading a job's configuration onto the simulated IPU: what the device records of line buffers, DMA
// channels, MIPI streams and interrupt bindings, the derivation of each channel's description, and
// the job's start and stop operations.
#include <unistd.h>

#include <cerrno>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/device_configuration_timers.h"
#include "ipu/host_api/job_flags.h"
#include "ipu/host_api/job_test_fixture.h"

#include "platform/ipu/ipu_driver_interface.h"
#include "platform/temp_folder.h"
namespace {

namespace ipu_driver = platform::ipu_driver;

using host_api_testing::JobTest;
using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;

// Copies the bytes with memcpy because a field in the raw record need not be aligned for T. The
// bounds are not checked, so `offset + sizeof(T)` must lie within the record, and T must be
// trivially copyable.
template <typename T>
T Get(const std::vector<uint8_t>& record, size_t offset) {
  T value;
  memcpy(&value, record.data() + offset, sizeof(T));
  return value;
}

// What the device received in one DMA set-up of a line-buffer or MIPI transfer (STP uploads are
// left out): the format, the line-buffer side's offset and the DRAM
// side's byte offset and length.
struct Attach {
  uint32_t type = 0;  // 0 DRAM to LBP, 2 LBP to DRAM, 3 MIPI to LBP, 5 MIPI to DRAM
  uint32_t channel = 0;
  uint32_t width = 0, height = 0;
  int32_t image_x = 0, image_y = 0;
  // `bits` is the width of one component: an emulated 32-bit value arrives as 16 bits with 2
  // components, an unemulated one as 32 bits with 1.
  uint32_t bits = 0, planes = 0, components = 0;
  bool tiled = false;
  int32_t lb_x = 0, lb_y = 0;
  uint64_t dram_offset = 0, dram_length = 0;
  // In bytes: 16 values of 16 bits give 32, and 16 packed 10-bit values give 20.
  uint32_t row_stride = 0;
  bool raw_packing = false;
  bool gather = false;
};

// Decodes the recorded DMA set-ups in the order the device received them. Requests of other kinds,
// refused set-ups (`error` not 0) and type 1 set-ups are skipped, so the size of the result is the
// number of accepted transfers to or from line buffers, MIPI or DRAM.
std::vector<Attach> Attaches(const std::vector<platform::SimulatedIpu::Request>& requests) {
  std::vector<Attach> attaches;
  for (const auto& r : requests) {
    if ((r.request != ipu_driver::kDmaSetupOlder && r.request != ipu_driver::kDmaSetupNewer) || r.error != 0) continue;
    // A record is a 48-byte head followed by a source half and a destination half. The halves are
    // 40 bytes in the newer request and 32 in the older one, so the destination starts at byte 88
    // or 80. The fields read from a half end at its byte 32, which fits both forms.
    const size_t part = r.request == ipu_driver::kDmaSetupNewer ? 40 : 32;
    const std::vector<uint8_t>& rec = r.record;
    Attach a;
    a.channel = Get<uint32_t>(rec, 0);
    const uint32_t type = Get<uint32_t>(rec, 4);
    // Must come before the halves are decoded: the choice of sides below knows types 0, 2, 3 and
    // 5, and a type 1 record would be read as if its source were a line buffer.
    if (type == 1) continue;
    a.type = type;
    a.width = Get<uint32_t>(rec, 16);
    a.height = Get<uint32_t>(rec, 20);
    a.image_x = Get<int32_t>(rec, 24);
    a.image_y = Get<int32_t>(rec, 28);
    a.bits = rec[40];
    a.planes = rec[41];
    a.components = rec[42];
    a.tiled = rec[43] != 0;
    a.row_stride = Get<uint32_t>(rec, 32);
    a.raw_packing = rec[44] != 0;
    // Types 0 (DRAM to LBP) and 3 (MIPI to LBP) have the line buffer as destination.
    const size_t dram = type == 0 ? 48 : 48 + part;
    // For type 3 both offsets point at the destination half, so `dram_offset` and `dram_length` do
    // not describe DRAM there. For type 5 this is the MIPI half, so `lb_x` and `lb_y` carry no
    // meaning. Compare these fields just for the types that have the side in question.
    const size_t lbp = type == 0 || type == 3 ? 48 + part : 48;
    a.lb_x = Get<int32_t>(rec, lbp + 12);
    a.lb_y = Get<int32_t>(rec, lbp + 16);
    // MIPI to DRAM has no line-buffer side.
    a.gather = type != 5 && rec[lbp + 20] != 0;
    a.dram_offset = Get<uint64_t>(rec, dram + 16);
    a.dram_length = Get<uint64_t>(rec, dram + 24);
    attaches.push_back(a);
  }
  return attaches;
}

// The height and `fb_rows` are both 8, so the buffer holds the whole image height. Callers choose
// `base` so that the buffers of one graph start at different addresses, for example 0, 4096 and
// 8192.
LinebufferConfig LineBuffer(int32_t width, int32_t base) {
  LinebufferConfig config;
  config.image_width = width;
  config.image_height = 8;
  config.num_components = 1;
  config.num_consumers = 1;
  config.fb_rows = 8;
  config.fb_base_addr = base;
  return config;
}

// The values are positional, in the order line buffers, DMA channels, MIPI streams, STP programs,
// array parameters. The partial lists in the tests below depend on the same order; a field added
// at the end of the struct would silently stay false here.
DeviceConfigurationSteps AllSteps() { return {true, true, true, true, true}; }

// Adds helpers to the job fixture. The tests share one course: describe a graph, create a job from
// it, finalize its buffers, drain the simulator's requests, configure, then compare what the
// simulator recorded.
class JobConfigurationTest : public JobTest {
 protected:
  // The graph's transfer node with channels the DMA engine accepts (sheets, stripes, NoC values).
  CompiledGraphTransferNode& Transfer(UlxNode* node, const std::string& name, int32_t source, int32_t destination,
                                      std::vector<int32_t> channels, int32_t stream_id = -1) {
    // The returned reference points into the compiled graph. A job copies the DMA side of its
    // transfers from there, so a test has to make its changes to regions, offsets or flags before
    // it calls CreateJob.
    CompiledGraphTransferNode& transfer = AddTransfer(node, name, source, destination, channels, stream_id);
    for (DmaChannelConfig& channel : transfer.dma_channels) {
      channel.sheet_size = {16, 4};
      channel.stripe_height = 4;
      channel.noc_outstanding = 1;
      channel.retry_interval = 1;
    }
    return transfer;
  }
  // Several set-ups on one channel collapse into one entry. The result tells which channels were
  // set up, not how often; use the size of the attach list for the count.
  std::set<uint32_t> Channels(const std::vector<Attach>& attaches) {
    std::set<uint32_t> channels;
    for (const Attach& a : attaches) channels.insert(a.channel);
    return channels;
  }
};

// Runs one job with all four transfer kinds, two programs, three line buffers and a parameter blob
// through a full configuration, then reads each part back from the simulator. The second half
// checks stream control, start and reset, and a partial reconfiguration of the job that is already
// loaded.
TEST_F(JobConfigurationTest, TheDeviceHoldsTheJobsConfiguration) {
  InitializeDevice(2, 2, 4, 1, 1);
  const SimpleIpuResourceAllocator& resources = *device_->resource_allocator();
  // The ids below are taken with index 0, so the test has to stop here if the device offers no
  // MIPI channel.
  ASSERT_EQ(resources.mipi_input_dma_channel_ids().size(), 1u);
  ASSERT_EQ(resources.mipi_output_dma_channel_ids().size(), 1u);
  const int32_t mipi_in_channel = resources.mipi_input_dma_channel_ids()[0];
  const int32_t mipi_out_channel = resources.mipi_output_dma_channel_ids()[0];
  const int32_t in_stream = resources.mipi_input_stream_ids()[0];
  const int32_t out_stream = resources.mipi_output_stream_ids()[0];
  NewGraph();
  UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT);
  UlxNode* out = Node(ULX_TRANSFER_DRAM_OUTPUT, 8, 4, ULX_INT16);
  UlxNode* mipi_in = Node(ULX_TRANSFER_MIPI_INPUT);
  UlxNode* mipi_out = Node(ULX_TRANSFER_MIPI_OUTPUT);
  // The node's data types (0x2b, 0x2c) and the processor data type set below (0x2a) all differ, so
  // a value written into the wrong stream or field shows up in the comparisons.
  mipi_in->mipi_virtual_channel_id_ = 2;
  mipi_in->mipi_data_type_ = 0x2b;
  mipi_out->mipi_data_type_ = 0x2c;
  Transfer(in, "in", DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, {1});
  Transfer(out, "out", DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_DRAM, {2}).dma_channels[0].image_region =
      base::ImageRegion(0, 7, 0, 3);
  // Both MIPI transfers get identical stream settings. Differences seen later between the input
  // and the output stream therefore come from the direction of the transfer and from the nodes,
  // not from this set-up.
  for (auto [node, name, source, destination, channel, stream] :
       {std::make_tuple(mipi_in, "mipi_in", DMA_CHANNEL_TERMINAL_MIPI, DMA_CHANNEL_TERMINAL_LBP, mipi_in_channel,
                        in_stream),
        std::make_tuple(mipi_out, "mipi_out", DMA_CHANNEL_TERMINAL_LBP, DMA_CHANNEL_TERMINAL_MIPI, mipi_out_channel,
                        out_stream)}) {
    CompiledGraphTransferNode& transfer = Transfer(node, name, source, destination, {channel}, stream);
    transfer.mipi_stream.stripe_height = 8;
    transfer.mipi_stream.processor_data_type = 0x2a;
    transfer.mipi_stream.segment_start = 4;
    transfer.mipi_stream.segment_end = 6;
    transfer.mipi_stream.segment_words_per_row = 2;
    transfer.mipi_stream.segments_per_row = 1;
  }
  // Each image is 32 bytes, two entries of 16 bytes, which is why `program_end` is expected to be
  // 2 for both processors further down.
  graph_->AddProgramBinary(1, {"kernel_a", 0, std::vector<uint8_t>(32, 1)});
  graph_->AddProgramBinary(2, {"kernel_b", 0, std::vector<uint8_t>(32, 2)});
  // The key is the LBP id, then the id of the line buffer in it. The two buffers differ in both
  // ids, in width and in base address, so a mix-up between them is visible.
  graph_->AddLinebufferConfig({0, 1}, LineBuffer(16, 0));
  graph_->AddLinebufferConfig({1, 3}, LineBuffer(8, 4096));
  // The line buffer both DRAM transfers use: DMA out of it may start before DMA in, in the order
  // of the job's payloads.
  graph_->AddLinebufferConfig({0, 0}, LineBuffer(16, 8192));
  graph_->application = std::make_unique<mapping::CompiledApplication>(1);
  AddBlob("gain", common::software::DATA_TYPE_INT16, {1}, common::hardware::STP_SCALAR_CONSTANT_MEMORY);
  UlxJob* job = CreateJob();
  // The MIPI nodes are finalized with a null handle because a MIPI buffer has no memory behind it.
  // They still need an entry, as the job has a payload for them too.
  const std::vector<UlxFinalizeBufferInfo> infos = {
      Info(in, Buffer(2048)), Info(out, Buffer(2048)),
      {mipi_in, {ULX_MIPI_BUFFER, nullptr, 0, {0, 0, 0, 0}}},
      {mipi_out, {ULX_MIPI_BUFFER, nullptr, 0, {0, 0, 0, 0}}}};
  ASSERT_EQ(UlxFinalizeBuffers(job, infos.data(), static_cast<int32_t>(infos.size())), ULX_SUCCESS);
  // Empties the simulator's record, so that the next TakeRequests returns just what
  // ConfigureDevice sends.
  ipu_->TakeRequests();

  ASSERT_EQ(job->ConfigureDevice(AllSteps(), true, false), ULX_SUCCESS);
  EXPECT_EQ(device_->configured_job(), job);
  EXPECT_EQ(job->queue_state_, QueueState::LOADED_ON_HW);
  EXPECT_TRUE(job->linebuffers_configured);
  EXPECT_TRUE(job->parameters_transferred);
  const auto lb0 = ipu_->GetLineBufferSetup(0, 1);
  const auto lb1 = ipu_->GetLineBufferSetup(1, 3);
  EXPECT_TRUE(lb0.configured && lb1.configured);
  EXPECT_EQ(lb0.image_width, 16u);
  EXPECT_EQ(lb1.image_width, 8u);
  EXPECT_EQ(lb1.fb_base_addr, 4096u);
  // Taking the requests also clears them. The list read after the second configuration below thus
  // starts from here, without the four set-ups of this one.
  const std::vector<Attach> attaches = Attaches(ipu_->TakeRequests());
  EXPECT_EQ(Channels(attaches), (std::set<uint32_t>{1, 2, static_cast<uint32_t>(mipi_in_channel),
                                                    static_cast<uint32_t>(mipi_out_channel)}));
  for (uint32_t channel : {1u, 2u}) EXPECT_TRUE(ipu_->GetDmaChannelState(channel).configured) << channel;
  const InterruptDescription& interrupts = device_->ipu_desc().interrupt_desc;
  for (int32_t stp : {1, 2}) {
    // The expected id comes from the device description, not from the job, so this checks that
    // each processor is bound to its own interrupt and not merely to some interrupt.
    EXPECT_EQ(ipu_->GetProcessorState(stp).interrupt_id, interrupts.GetStpInterruptId(stp)) << stp;
    EXPECT_EQ(ipu_->GetProcessorState(stp).program_end, 2u) << stp;
  }
  const auto input = ipu_->GetMipiStreamState(false, in_stream);
  EXPECT_TRUE(input.configured);
  EXPECT_EQ(input.virtual_channel, 2);
  EXPECT_EQ(input.data_type, 0x2b);
  EXPECT_EQ(input.processor_data_type, 0x2a);
  // The transfer's stream settings above contain no width; 16 comes from the image of the transfer
  // node.
  EXPECT_EQ(input.image_width, 16);
  EXPECT_EQ(input.segment_start, 4);
  EXPECT_EQ(input.segment_words_per_row, 2);
  EXPECT_EQ(input.dma_channel_id, mipi_in_channel);
  const auto output = ipu_->GetMipiStreamState(true, out_stream);
  EXPECT_TRUE(output.configured);
  EXPECT_EQ(output.data_type, 0x2c);
  EXPECT_EQ(output.segment_end, 6);
  // The transfer set `segment_start` to 4 for this stream as well, but an output stream shows just
  // the segment end: 6 arrives, and the start stays 0.
  EXPECT_EQ(output.segment_start, 0);
  EXPECT_EQ(output.dma_channel_id, mipi_out_channel);

  // A negative frame count asks for a stream without end, which the simulator reports as
  // `continuous`. The output stream is enabled for one counted frame.
  EXPECT_EQ(job->EnableMipiInputStreams(-1), ULX_SUCCESS);
  EXPECT_EQ(job->EnableMipiOutputStreams(1), ULX_SUCCESS);
  EXPECT_TRUE(ipu_->GetMipiStreamState(false, in_stream).enabled);
  EXPECT_TRUE(ipu_->GetMipiStreamState(false, in_stream).continuous);
  EXPECT_TRUE(ipu_->GetMipiStreamState(true, out_stream).enabled);
  EXPECT_EQ(job->DisableMipiOutputStreams(), ULX_SUCCESS);
  EXPECT_FALSE(ipu_->GetMipiStreamState(true, out_stream).enabled);

  // Started processors run (and halt at once here); a reset leaves them idle.
  EXPECT_EQ(job->StartStpPrograms(), ULX_SUCCESS);
  EXPECT_EQ(job->ResetProcessors(), ULX_SUCCESS);
  EXPECT_FALSE(ipu_->GetProcessorState(1).enabled);

  // A later configuration of only the DMA channels attaches them again and nothing else.
  ASSERT_EQ(job->ConfigureDevice({false, true, false, false, false}, false, true), ULX_SUCCESS);
  const std::vector<platform::SimulatedIpu::Request> again = ipu_->TakeRequests();
  // One set-up for each of the four transfers, the two MIPI ones included: attaching MIPI channels
  // belongs to the DMA step, not to the MIPI stream step, which is off here.
  EXPECT_EQ(Attaches(again).size(), 4u);
  for (const auto& r : again) EXPECT_NE(r.request, ipu_driver::kBindStpInterrupt);
}

// One transfer from DRAM into a line buffer and the set-up expected for it. Regions and component
// ranges include both ends: {0, 15, 0, 7} is 16 x 8 and the range {0, 2} is three components.
struct DerivationCase {
  // Also becomes the suffix of the test's name, so it must be unique in the suite and consist of
  // letters, digits and underscores.
  const char* name;
  uint64_t width, height, planes;
  UlxNumericType type;
  base::ImageRegion region;
  std::pair<int32_t, int32_t> image_offset;
  base::Range component_range;
  bool emulate_32bit_io;
  Attach expected;  // channel, dram length and offset not compared where 0
};

class DmaDerivationTest : public JobConfigurationTest, public ::testing::WithParamInterface<DerivationCase> {};

// Builds a node of the case's shape and type, overrides the region, offset and component range of
// its single channel, and runs the DMA step alone. That leaves exactly one set-up to compare with
// the expected one.
TEST_P(DmaDerivationTest, TheDeviceReceivesTheDerivedDescription) {
  const DerivationCase& c = GetParam();
  NewGraph();
  UlxTransferNodeInfo info;
  UlxDefaultCreateTransferNodeInfo(&info);
  info.transfer_mode = ULX_TRANSFER_DRAM_INPUT;
  // A single plane is described as a two-dimensional shape. `dim[2]` is filled in either way, but
  // with 2 dimensions it lies beyond the shape.
  info.type.shape.dimensions = c.planes > 1 ? 3 : 2;
  info.type.shape.dim[0] = UlxDimension{ULX_ACTUAL_SIZE, c.width, 0};
  info.type.shape.dim[1] = UlxDimension{ULX_ACTUAL_SIZE, c.height, 0};
  info.type.shape.dim[2] = UlxDimension{ULX_ACTUAL_SIZE, c.planes, 0};
  info.type.element_type = c.type;
  info.storage_element_type = c.type;
  UlxNode* node = nullptr;
  ASSERT_EQ(UlxCreateTransferNode(&info, &node), ULX_SUCCESS);
  // The node is created directly and not through Node(), so it has to be added to the fixture's
  // list by hand.
  nodes_.push_back(node);
  CompiledGraphTransferNode& transfer = Transfer(node, "in", DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, {1});
  transfer.dma_channels[0].image_region = c.region;
  transfer.dma_channels[0].image_offset = c.image_offset;
  transfer.dma_channels[0].component_range = c.component_range;
  graph_->application = std::make_unique<mapping::CompiledApplication>(1);
  // The flag has to be on the application before the job is created and configured: it decides
  // whether a 32-bit value is described as one 32-bit component or as two of 16 bits.
  graph_->application->set_emulate_32bit_io(c.emulate_32bit_io);
  UlxJob* job = CreateJob();
  // Counts 4 bytes for ULX_UINT32 and 2 for every other type, so a case with another element size
  // needs a change here. The 2048 bytes added below keep even the smallest case above 1 KiB (10
  // values: 20 + 2048 = 2068) and leave room for the 32-byte image offset and for the padding of
  // the tiled rows.
  const int64_t bytes = static_cast<int64_t>(c.width * c.height * c.planes) * (c.type == ULX_UINT32 ? 4 : 2);
  // ION buffers (above 1 KiB) are shared: the DRAM side is the descriptor and a byte offset.
  const UlxFinalizeBufferInfo buffer = Info(node, Buffer(static_cast<uint64_t>(bytes) + 2048), 32);
  ASSERT_EQ(UlxFinalizeBuffers(job, &buffer, 1), ULX_SUCCESS);
  ipu_->TakeRequests();
  ASSERT_EQ(job->ConfigureDevice({false, true, false, false, false}, false, false), ULX_SUCCESS);
  const std::vector<Attach> attaches = Attaches(ipu_->TakeRequests());
  // Must stop the test on a mismatch, as the first element is used right after.
  ASSERT_EQ(attaches.size(), 1u);
  const Attach& a = attaches[0];
  const Attach& e = c.expected;
  EXPECT_EQ(a.channel, 1u);
  EXPECT_EQ(a.width, e.width);
  EXPECT_EQ(a.height, e.height);
  EXPECT_EQ(a.bits, e.bits);
  EXPECT_EQ(a.planes, e.planes);
  EXPECT_EQ(a.components, e.components);
  EXPECT_EQ(a.tiled, e.tiled);
  EXPECT_EQ(a.image_x, e.image_x);
  EXPECT_EQ(a.image_y, e.image_y);
  EXPECT_EQ(a.lb_x, e.lb_x);
  EXPECT_EQ(a.lb_y, e.lb_y);
  // Expected offsets are relative to the image, which starts 32 bytes into the buffer: the
  // ImageOffset case expects 32 + 8 = 40. Unlike the length, the offset is compared in every case,
  // so an expected 0 demands exactly 32.
  EXPECT_EQ(a.dram_offset, 32 + e.dram_offset);
  if (e.dram_length != 0) {
    EXPECT_EQ(a.dram_length, e.dram_length);
  }
}

// Sets the fields that the derivation test compares. Type, channel, row stride, raw packing and
// gather keep their defaults, because that test does not look at them in the expected value. A
// tiled image has one component whatever the caller passes.
Attach Expect(uint32_t width, uint32_t height, uint32_t bits, uint32_t planes, uint32_t components, bool tiled,
              int32_t image_x = 0, int32_t image_y = 0, int32_t lb_x = 0, int32_t lb_y = 0, uint64_t dram_offset = 0,
              uint64_t dram_length = 0) {
  Attach a;
  a.width = width;
  a.height = height;
  a.bits = bits;
  a.planes = planes;
  a.components = tiled ? 1 : components;
  a.tiled = tiled;
  a.image_x = image_x;
  a.image_y = image_y;
  a.lb_x = lb_x;
  a.lb_y = lb_y;
  a.dram_offset = dram_offset;
  a.dram_length = dram_length;
  return a;
}

// The lengths follow from the attached planes: 16 x 8 values of 2 bytes are 256, and three such
// planes 768. The cases without a length leave it at 0, which turns off that comparison. In
// ImageOffset the 4 columns skipped at the left also shrink the width from 16 to 12, while the
// height stays 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, DmaDerivationTest,
    ::testing::Values(
        DerivationCase{"Plain", 16, 8, 1, ULX_UINT16, {0, 15, 0, 7}, {0, 0}, {}, false,
                       Expect(16, 8, 16, 1, 1, false, 0, 0, 0, 0, 0, 256)},
        DerivationCase{"RegionNarrowerThanTheBuffer", 16, 8, 1, ULX_UINT16, {0, 7, 0, 3}, {0, 0}, {}, false,
                       Expect(8, 4, 16, 1, 1, false)},
        // A row of 10 16-bit values: a tiled 4-row image of width RoundUp(CeilDiv(10, 4), 4) = 4.
        DerivationCase{"OneRow16", 10, 1, 1, ULX_UINT16, {0, 9, 0, 0}, {0, 0}, {}, false,
                       Expect(4, 4, 16, 1, 1, true)},
        // 32-bit values count twice: RoundUp(CeilDiv(20, 4), 4) = 8, 16-bit components.
        DerivationCase{"OneRow32", 10, 1, 1, ULX_UINT32, {0, 9, 0, 0}, {0, 0}, {}, false,
                       Expect(8, 4, 16, 1, 1, true)},
        DerivationCase{"Emulated32Bit", 16, 8, 1, ULX_UINT32, {0, 15, 0, 7}, {0, 0}, {}, true,
                       Expect(16, 8, 16, 1, 2, false)},
        DerivationCase{"Unemulated32Bit", 16, 8, 1, ULX_UINT32, {0, 15, 0, 7}, {0, 0}, {}, false,
                       Expect(16, 8, 32, 1, 1, false)},
        // Offset (4, -4): the line-buffer offset moves by (4, 0), the image offset keeps (0, -4) and
        // the DRAM side starts 4 pixels (8 bytes) later.
        DerivationCase{"ImageOffset", 16, 8, 1, ULX_UINT16, {0, 15, 0, 7}, {4, -4}, {}, false,
                       Expect(12, 8, 16, 1, 1, false, 0, -4, 4, 0, 8)},
        // A component range of length 1 on three planes of one component attaches one plane.
        DerivationCase{"ComponentRange", 16, 8, 3, ULX_UINT16, {0, 15, 0, 7}, {0, 0}, {0, 0}, false,
                       Expect(16, 8, 16, 1, 1, false, 0, 0, 0, 0, 0, 256)},
        DerivationCase{"FullComponentRange", 16, 8, 3, ULX_UINT16, {0, 15, 0, 7}, {0, 0}, {0, 2}, false,
                       Expect(16, 8, 16, 3, 1, false, 0, 0, 0, 0, 0, 768)}),
    [](const ::testing::TestParamInfo<DerivationCase>& info) { return info.param.name; });

// Channels whose description the transfer kind reshapes: static gather (pipeline IR), MIPI
// straight to DRAM, and RAW10 data, which MIPI transfers see unpacked.
struct TransferKindCase {
  const char* name;
  bool raw10;  // RAW10 storage of 16-bit values, else 16-bit values in 3 planes
  int32_t source, destination;
  bool mipi_direct;
  // Stands for several settings at once: pipeline IR on the graph, gather mode on the transfer and
  // on its channels, and a region reduced to 8 x 4.
  bool static_gather;
  std::vector<int32_t> channels;  // -1: the device's MIPI input channel
  // One entry per accepted set-up, in the order sent. Channel 99 is replaced by the device's MIPI
  // input channel, which is not known when the table is built. An empty list demands that nothing
  // is attached.
  std::vector<Attach> expected;
};

// Unlike Expect, this also sets the type, channel, row stride, raw packing and gather mode, which
// are what the transfer kinds change. The offsets stay 0 and are not compared, and neither is a
// `dram_length` of 0.
Attach Received(uint32_t type, uint32_t channel, uint32_t width, uint32_t height, uint32_t planes,
                uint32_t row_stride, bool raw_packing, bool gather, uint64_t dram_length, uint32_t bits = 16) {
  Attach a;
  a.type = type;
  a.channel = channel;
  a.width = width;
  a.height = height;
  a.bits = bits;
  a.planes = planes;
  a.components = 1;
  a.row_stride = row_stride;
  a.raw_packing = raw_packing;
  a.gather = gather;
  a.dram_length = dram_length;
  return a;
}

class TransferKindTest : public JobConfigurationTest, public ::testing::WithParamInterface<TransferKindCase> {};

// Turns the case's flags into a graph with one transfer, runs the DMA step alone and compares the
// set-ups one by one. The order matters, since the gather case expects a different direction for
// its first and its second channel.
TEST_P(TransferKindTest, TheDeviceReceivesTheReshapedChannels) {
  const TransferKindCase& c = GetParam();
  // The cases with channel -1 need a MIPI input channel, so the device is set up here before the
  // graph is built, and its channel id is looked up.
  InitializeDevice(2, 2, 4, 1, 1);
  const uint32_t mipi_channel = static_cast<uint32_t>(device_->resource_allocator()->mipi_input_dma_channel_ids()[0]);
  NewGraph();
  // The same flag drives pipeline IR here and gather mode further down, so a case runs with both
  // or with neither.
  graph_->set_use_pipeline_ir(c.static_gather);
  UlxTransferNodeInfo info = ImageTransferNodeInfo(ULX_TRANSFER_DRAM_INPUT, 16, 8, ULX_UINT16);
  // The values in the kernel stay 16 bits wide and just the storage is packed to 10 bits, with the
  // value in the low bits. The other cases get three planes, so that a set-up reduced to one plane
  // can be told from one that keeps them all.
  if (c.raw10) {
    info.layout = ULX_LAYOUT_RAW10;
    info.storage_element_type = ULX_UINT10;
    info.conversion = ULX_CONVERT_LOWBITS;
  } else {
    info.type.shape.dimensions = 3;
    info.type.shape.dim[2] = UlxDimension{ULX_ACTUAL_SIZE, 3, 0};
  }
  UlxNode* node = nullptr;
  ASSERT_EQ(UlxCreateTransferNode(&info, &node), ULX_SUCCESS);
  nodes_.push_back(node);
  std::vector<int32_t> channels = c.channels;
  // The parameter is const and shared, so the placeholder is replaced in a copy.
  for (int32_t& id : channels) id = id < 0 ? static_cast<int32_t>(mipi_channel) : id;
  CompiledGraphTransferNode& transfer = Transfer(node, "in", c.source, c.destination, channels);
  transfer.is_mipi_direct_to_dram_transfer = c.mipi_direct;
  transfer.gather_mode = c.static_gather;
  for (DmaChannelConfig& channel : transfer.dma_channels) {
    channel.gather_mode = c.static_gather;
    // Half the image in both directions. A set-up of 8 x 4 therefore shows that the size came from
    // the region and not from the 16 x 8 node.
    if (c.static_gather) channel.image_region = base::ImageRegion(0, 7, 0, 3);
  }
  UlxJob* job = CreateJob();
  // MIPI data that goes into a line buffer passes no memory and takes a MIPI buffer. With the
  // direct flag the data ends up in DRAM, so the node needs a device buffer even where its source
  // terminal is MIPI.
  const bool mipi_buffer = c.source == DMA_CHANNEL_TERMINAL_MIPI && !c.mipi_direct;
  const UlxFinalizeBufferInfo buffer = mipi_buffer ? UlxFinalizeBufferInfo{node, {ULX_MIPI_BUFFER, nullptr, 0, {}}}
                                                   : Info(node, Buffer(4096));
  ASSERT_EQ(UlxFinalizeBuffers(job, &buffer, 1), ULX_SUCCESS);
  ipu_->TakeRequests();
  ASSERT_EQ(job->ConfigureDevice({false, true, false, false, false}, false, false), ULX_SUCCESS);
  const std::vector<Attach> attaches = Attaches(ipu_->TakeRequests());
  // Guards the indexing in the loop, and is the whole check for the case that expects no set-up.
  ASSERT_EQ(attaches.size(), c.expected.size());
  for (size_t i = 0; i < attaches.size(); ++i) {
    SCOPED_TRACE(i);
    const Attach& a = attaches[i];
    const Attach& e = c.expected[i];
    EXPECT_EQ(a.type, e.type);
    // 99 is a marker, not an id; a real channel with that number could not be expected in this
    // table.
    EXPECT_EQ(a.channel, e.channel == 99 ? mipi_channel : e.channel);
    EXPECT_EQ(a.width, e.width);
    EXPECT_EQ(a.height, e.height);
    EXPECT_EQ(a.bits, e.bits);
    EXPECT_EQ(a.planes, e.planes);
    EXPECT_EQ(a.components, e.components);
    EXPECT_FALSE(a.tiled);
    EXPECT_EQ(a.row_stride, e.row_stride);
    EXPECT_EQ(a.raw_packing, e.raw_packing);
    EXPECT_EQ(a.gather, e.gather);
    if (e.dram_length != 0) {
      EXPECT_EQ(a.dram_length, e.dram_length);
    }
  }
}

// Strides and lengths are in bytes. The gathered plane has rows of 8 values, 16 bytes, and 4 rows
// make 64; the odd channel keeps the buffer's row of 16 values, 32 bytes. Three full planes are 3
// x 8 x 32 = 768, and packed RAW10 is 8 x 20 = 160. The length is left at 0, and so unchecked, for
// the odd gather channel and for the MIPI input, which has no DRAM side.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferKindTest,
    ::testing::Values(
        // Static gather over 8 x 4 of three planes: the even channel runs from the line buffer to DRAM
        // as one linear plane (row stride recomputed to 8 values), the odd one keeps its direction and
        // the buffer's strides; both attach one plane of the region's size in gather mode.
        TransferKindCase{"StaticGather", false, DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, false, true,
                         {2, 3},
                         {Received(2, 2, 8, 4, 1, 16, false, true, 64),
                          Received(0, 3, 8, 4, 1, 32, false, true, 0)}},
        // Without pipeline IR the same node keeps its direction, size and planes.
        TransferKindCase{"GatherNeedsPipelineIr", false, DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, false,
                         false, {2}, {Received(0, 2, 16, 8, 3, 32, false, false, 768)}},
        // MIPI straight to DRAM: the internal-to-DRAM channel runs from MIPI to DRAM.
        TransferKindCase{"MipiDirectToDram", false, ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL, DMA_CHANNEL_TERMINAL_DRAM,
                         true, false, {-1}, {Received(5, 99, 16, 8, 3, 32, false, false, 768)}},
        // Its MIPI side (source MIPI) has no DMA channel of its own to configure.
        TransferKindCase{"MipiDirectStreamSide", false, DMA_CHANNEL_TERMINAL_MIPI, DMA_CHANNEL_TERMINAL_DRAM, true,
                         false, {-1}, {}},
        // RAW10 rows of 16 values are 20 bytes. A MIPI transfer moves them as they come, flat 10-bit
        // values without the DMA's raw unpacking; from DRAM the DMA unpacks them.
        TransferKindCase{"PackedRawMipiDirect", true, ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL,
                         DMA_CHANNEL_TERMINAL_DRAM, true, false, {-1},
                         {Received(5, 99, 16, 8, 1, 20, false, false, 160, 10)}},
        TransferKindCase{"PackedRawMipiInput", true, DMA_CHANNEL_TERMINAL_MIPI, DMA_CHANNEL_TERMINAL_LBP, false,
                         false, {-1}, {Received(3, 99, 16, 8, 1, 20, false, false, 0, 10)}},
        TransferKindCase{"PackedRawFromDram", true, DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, false,
                         false, {1}, {Received(0, 1, 16, 8, 1, 20, true, false, 160, 10)}}),
    [](const ::testing::TestParamInfo<TransferKindCase>& info) { return info.param.name; });

using JobConfigurationDeathTest = JobConfigurationTest;

// A vISA application's programs go out by register writes even where the DMA road is chosen; its
// data blobs go to named buffers, which the hardware HAL refuses.
TEST_F(JobConfigurationDeathTest, AVisaApplicationUploadsByRegistersUpToTheNamedBuffers) {
  NewGraph();
  graph_->AddProgramBinary(1, {"kernel_a", 0, std::vector<uint8_t>(32, 1)});
  graph_->application = std::make_unique<mapping::CompiledApplication>(0);
  AddBlob("gain", common::software::DATA_TYPE_INT16, {2}, common::hardware::STP_SCALAR_CONSTANT_MEMORY);
  UlxJob* job = CreateJob();
  // Checks the premise: if DMA upload were not chosen, finding register writes below would prove
  // nothing. It stops the test before any request is looked at.
  ASSERT_TRUE(UseDmaForUpload());
  ipu_->TakeRequests();
  ASSERT_EQ(job->ConfigureDevice({false, false, false, true, false}, false, false), ULX_SUCCESS);
  size_t loads = 0;
  for (const auto& r : ipu_->TakeRequests()) {
    // Counts the program loads while the two checks next to it rule out any DMA set-up, accepted
    // or refused, in the same list.
    loads += r.request == ipu_driver::kSetupStp ? 1 : 0;
    EXPECT_NE(r.request, ipu_driver::kDmaSetupOlder);
    EXPECT_NE(r.request, ipu_driver::kDmaSetupNewer);
  }
  EXPECT_EQ(loads, 1u);
  EXPECT_EQ(ipu_->GetProcessorState(1).program_end, 2u);  // two 16-byte instruction entries
  // The statement runs in a child process, so the job and the simulator of this test stay as they
  // were. Just the array parameter step is on, since the program step has already been shown to
  // succeed. The pattern leaves the line number in the message open.
  EXPECT_DEATH(job->ConfigureDevice({false, false, false, false, true}, false, false),
               "native : ipu_hardware_hal\\.h:[0-9]+ Unimplemented code Named buffers are not supported in hardware HAL\n");
}

// With all steps on, line buffers and programs are loaded before the binding is refused. The call
// must nevertheless leave the job not loaded and the device without a configured job, and a second
// attempt with the same job must succeed.
TEST_F(JobConfigurationTest, ARefusedStpInterruptBindingFailsAndChangesNothing) {
  NewGraph();
  graph_->AddProgramBinary(1, {"kernel_a", 0, std::vector<uint8_t>(32, 1)});
  graph_->AddProgramBinary(2, {"kernel_b", 0, std::vector<uint8_t>(32, 2)});
  UlxJob* job = CreateJob();
  // One request is refused. The later call meets no prepared error, which is what lets it succeed.
  ipu_->FailNextRequests(ipu_driver::kBindStpInterrupt, EIO);
  EXPECT_EQ(job->ConfigureDevice(AllSteps(), true, false), ULX_FAILURE);
  EXPECT_EQ(job->queue_state_, QueueState::NOT_LOADED);
  EXPECT_EQ(device_->configured_job(), nullptr);
  // An interrupt id of -1 means that the processor has no interrupt bound.
  EXPECT_EQ(ipu_->GetProcessorState(1).interrupt_id, -1);
  EXPECT_EQ(job->ConfigureDevice(AllSteps(), true, false), ULX_SUCCESS);
  EXPECT_EQ(device_->configured_job(), job);
}

// A start finds a job's processors stalled and resumes them; one that ran on in the meantime is
// refused by the device as busy, and is active: the start goes on. Other refusals fail it.
TEST_F(JobConfigurationTest, AProcessorRunningAgainAtItsResumeIsActive) {
  NewGraph();
  graph_->AddProgramBinary(1, {"kernel_a", 0, std::vector<uint8_t>(32, 1)});
  graph_->AddProgramBinary(2, {"kernel_b", 0, std::vector<uint8_t>(32, 2)});
  UlxJob* job = CreateJob();
  ASSERT_EQ(job->ConfigureDevice(AllSteps(), true, false), ULX_SUCCESS);
  // Without this the simulated processors halt as soon as they start, and there would be nothing
  // to stall and resume.
  ipu_->SetProcessorRunTime(platform::DeviceClock::kInfinite);
  ASSERT_EQ(job->StartStpPrograms(), ULX_SUCCESS);
  struct Case {
    int error;
    UlxError status;
  };
  // Both processors are stalled again in each round, because the start of the round before may
  // have resumed them. One resume is then refused: EBUSY counts as already running and the start
  // succeeds, while EIO makes it fail. In both rounds the processors stay enabled.
  for (const Case& c : {Case{EBUSY, ULX_SUCCESS}, Case{EIO, ULX_FAILURE}}) {
    SCOPED_TRACE(c.error);
    for (uint32_t stp : {1u, 2u}) ipu_->SetProcessorStalled(stp, true);
    ipu_->FailNextRequests(ipu_driver::kResumeStp, c.error);
    EXPECT_EQ(job->StartStpPrograms(), c.status);
    for (uint32_t stp : {1u, 2u}) EXPECT_TRUE(ipu_->GetProcessorState(stp).enabled) << stp;
  }
  // The run time is infinite, so the processors would not halt by themselves and have to be reset
  // before the test ends.
  EXPECT_EQ(job->ResetProcessors(), ULX_SUCCESS);
}

// The flags that record a finished parameter transfer may be set just when the wait for the upload
// has succeeded. Set any earlier, they would let a later launch skip an upload that did not
// complete.
TEST_F(JobConfigurationTest, AFailedUploadWaitLeavesTheParametersToTransfer) {
  NewGraph();
  graph_->application = std::make_unique<mapping::CompiledApplication>(1);
  // The blob goes to vector memory, whose upload ends in a wait for an interrupt. That wait is the
  // request the test makes fail.
  AddBlob("weights", common::software::DATA_TYPE_INT16, {16, 16, 1}, common::hardware::STP_VECTOR_MEMORY);
  UlxJob* job = CreateJob();
  // The job must start with its parameters still to be transferred, or the false expected after
  // the failure would not show that the failed upload left the flag alone.
  ASSERT_FALSE(job->parameters_transferred);
  ipu_->FailNextRequests(ipu_driver::kWaitInterrupts, ETIMEDOUT);
  EXPECT_EQ(job->ConfigureDevice({false, false, false, false, true}, false, false), ULX_FAILURE);
  EXPECT_FALSE(job->parameters_transferred);
  EXPECT_FALSE(job->vector_parameters_uploaded);
  EXPECT_TRUE(host_api_testing::Logged("Failed to transfer array parameters 1"));
  // The device's unrecoverable state ends the wait, and the upload goes on.
  ipu_->FailNextRequests(ipu_driver::kWaitInterrupts, ENOTRECOVERABLE);
  // The same job is configured again without any repair in between. As the flags are still false,
  // the parameters are sent once more.
  EXPECT_EQ(job->ConfigureDevice({false, false, false, false, true}, false, false), ULX_SUCCESS);
  EXPECT_TRUE(job->parameters_transferred);
  EXPECT_TRUE(job->vector_parameters_uploaded);
}

// The graph holds one item for each line searched for below: line buffer 1 of LBP 0, DMA channel
// 0, and a program and a vector blob for STP 1. Changing an id here means changing the texts as
// well.
TEST_F(JobConfigurationTest, DetailedTimingsCoverEveryStep) {
  FLAGS_runtime_timing_info_log_level = 2;
  NewGraph();
  UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT);
  Transfer(in, "in", DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, {0});
  graph_->AddProgramBinary(1, {"kernel_a", 0, std::vector<uint8_t>(32, 1)});
  graph_->AddLinebufferConfig({0, 1}, LineBuffer(16, 0));
  graph_->application = std::make_unique<mapping::CompiledApplication>(1);
  AddBlob("weights", common::software::DATA_TYPE_INT16, {16, 16, 1}, common::hardware::STP_VECTOR_MEMORY);
  UlxJob* job = CreateJob();
  const UlxFinalizeBufferInfo info = Info(in, Buffer(2048));
  ASSERT_EQ(UlxFinalizeBuffers(job, &info, 1), ULX_SUCCESS);
  // Drops what creation and finalization logged, so the lines found below stem from
  // ConfigureDevice.
  base_testing::TakeAndroidLog();
  // The status is kept and checked after the flag is back at 0. An ASSERT placed directly on the
  // call would leave the test on failure with the global flag still set, and later tests would log
  // timings too.
  const UlxError status = job->ConfigureDevice(AllSteps(), true, false);
  FLAGS_runtime_timing_info_log_level = 0;
  ASSERT_EQ(status, ULX_SUCCESS);
  std::vector<std::string> lines;
  for (const auto& entry : base_testing::TakeAndroidLog()) lines.push_back(entry.text);
  for (const char* line : {"Lbp Id: 0 Lb Id: 1 Configuration time (us): ", "Dma Channel Id: 0 Configuration time",
                           "Stp Id: 1 Program Configuration time", "Stp Id: 1 Parameters Configuration time",
                           "Stp Id: 1 Interrupt Configuration time", "Wait for idle time (us): "}) {
    // Compares a part of the line, since the measured time that follows differs from run to run.
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(line)));
  }
}

// The graph's name becomes a folder below the dump path and the node's name the file in it. Names
// with path separators must not be used that way: "../up" would leave the dump folder and "a/b"
// would reach into a nested one.
TEST_F(JobConfigurationTest, InputImagesAreDumpedUnderPlainNamesOnly) {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string. `folder` points
  // into `folder_path`, which has to live until the last use of the folder.
  std::string folder_path = platform_testing::TempPath("job_configuration_dump_XXXXXX");
  char* folder = folder_path.data();
  ASSERT_NE(mkdtemp(folder), nullptr);
  FLAGS_dump_path = folder;
  for (const char* graph_name : {"graph", "../up", "a/b"}) {
    SCOPED_TRACE(graph_name);
    NewGraph(graph_name);
    UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT);
    Transfer(in, "in", DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, {0});
    UlxJob* job = CreateJob();
    const UlxFinalizeBufferInfo info = Info(in, Buffer(2048));
    ASSERT_EQ(UlxFinalizeBuffers(job, &info, 1), ULX_SUCCESS);
    base_testing::TakeAndroidLog();
    // A name that is refused for the dump does not fail the configuration; just the dump is left
    // out, with a message in the log.
    EXPECT_EQ(job->ConfigureDevice({false, true, false, false, false}, false, false), ULX_SUCCESS);
    const bool plain = std::string(graph_name) == "graph";
    // Only the plain graph's image is there (and is removed for the next name).
    EXPECT_EQ(unlink((std::string(folder) + "/graph/in.tmp").c_str()) == 0, plain);
    EXPECT_EQ(host_api_testing::Logged("is not a plain file name; not dumped."), !plain);
    // Ends the job of this round before the next round creates a new graph under another name.
    DeleteJob(job);
  }
  // The flag is global and would otherwise make later tests dump into a folder that no longer
  // exists.
  FLAGS_dump_path = "";
  // The place where the image of "../up" would have landed, next to the dump folder and not in it.
  EXPECT_NE(access((std::string(folder) + "/../up/in.tmp").c_str(), F_OK), 0);
  rmdir((std::string(folder) + "/graph").c_str());
  // rmdir succeeds on an empty folder alone. Once the plain graph's folder is gone, this also
  // proves that "a/b" left nothing behind.
  EXPECT_EQ(rmdir(folder), 0);
}

// The graph has no transfers, programs, line buffers or parameters, so each step finds nothing to
// load. The call must still succeed and record the job as loaded, and the stream and buffer checks
// must accept a job without payloads.
TEST_F(JobConfigurationTest, AJobWithoutPayloadsStillBecomesTheConfiguredJob) {
  NewGraph();
  UlxJob* job = CreateJob();
  ipu_->TakeRequests();
  ASSERT_EQ(job->ConfigureDevice(AllSteps(), true, false), ULX_SUCCESS);
  EXPECT_EQ(device_->configured_job(), job);
  EXPECT_EQ(job->queue_state_, QueueState::LOADED_ON_HW);
  EXPECT_TRUE(Attaches(ipu_->TakeRequests()).empty());
  EXPECT_EQ(job->EnableMipiOutputStreams(1), ULX_SUCCESS);
  EXPECT_EQ(job->EnableMipiInputStreams(1), ULX_SUCCESS);
  EXPECT_TRUE(job->BuffersUnlocked());
}

// The check looks at the lock state of the buffers the job was finalized with, so a lock taken
// after finalization has to be noticed as well.
TEST_F(JobConfigurationTest, LockedBuffersAreReportedBeforeAStart) {
  NewGraph();
  UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT);
  Transfer(in, "in", DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, {0});
  UlxJob* job = CreateJob();
  UlxDeviceBufferHandle buffer = Buffer(256);
  const UlxFinalizeBufferInfo info = Info(in, buffer);
  ASSERT_EQ(UlxFinalizeBuffers(job, &info, 1), ULX_SUCCESS);
  EXPECT_TRUE(job->BuffersUnlocked());
  void* host = nullptr;
  ASSERT_EQ(UlxLockDeviceBuffer(buffer, &host), ULX_SUCCESS);
  // Clears the log, so that the message found below was written by the check that follows.
  base_testing::TakeAndroidLog();
  EXPECT_FALSE(job->BuffersUnlocked());
  EXPECT_TRUE(host_api_testing::Logged("Buffer still locked before StartJob, handle: "));
  // Releases the lock again, so that the buffer is not still locked when the fixture is torn down.
  ASSERT_EQ(UlxUnlockDeviceBuffer(buffer), ULX_SUCCESS);
}

}  // namespace
