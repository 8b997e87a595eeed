// Test support of the job tests: a device with two STPs, two LBPs and four DMA channels on the
// simulated IPU, and small compiled graphs built with the compiled graph's and the mapping's own
// operations (transfer nodes with their DMA channels, an application with data blobs, program
// binaries, line-buffer configurations).
#ifndef IPU_HOST_API_JOB_TEST_FIXTURE_H_
#define IPU_HOST_API_JOB_TEST_FIXTURE_H_

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "ipu/host_api/compiled_graph.h"
#include "ipu/host_api/graph.h"
#include "ipu/host_api/host_api_test_env.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/node.h"
#include "ipu/host_api/parameter_utils.h"
#include "ipu/host_api/ulx_device_buffer.h"

namespace host_api_testing {

// A compile option of int64 value.
inline UlxCompileOption IntOption(int32_t name, int64_t value) {
  UlxCompileOption option{};
  option.name = name;
  option.type = ULX_OPTION_VALUE_TYPE_INT64;
  option.value.int_value = value;
  return option;
}

// The death-test pattern of a fatal line `text` logged from `file`.cc.
inline std::string Fatal(const std::string& file, const std::string& text) {
  const std::string exact = base_testing::ExactRegex(text);
  return "native : " + file + "\\.cc:[0-9]+ " + exact.substr(1, exact.size() - 2) + "\n";
}

// A device that records the stripe hooks it is called with.
class StripeRecordingDevice : public UlxDevice {
 public:
  UlxError BeginStripe(StripeJob* job) override {
    calls.push_back("begin " + std::to_string(stripe_id()));
    return UlxDevice::BeginStripe(job);
  }
  UlxError EndStripe(StripeJob* job, bool last_stripe) override {
    calls.push_back("end " + std::to_string(stripe_id()) + (last_stripe ? " last" : ""));
    return UlxDevice::EndStripe(job, last_stripe);
  }
  std::vector<std::string> calls;
};

// Whether a line captured from the log since the last take contains `text` (the lines are taken).
inline bool Logged(const std::string& text) {
  bool found = false;
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
    found = found || entry.text.find(text) != std::string::npos;
  }
  return found;
}

class JobTest : public HostApiMemoryTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HostApiMemoryTest::SetUp();
    base_testing::InstallAndroidLogCapture();
    unsetenv("TESSAREL_USE_CSR_FOR_UPLOAD");
    ResetUseDmaForUploadForTesting();
    InitializeDevice(2, 2, 4);
  }
  // (Re)acquires the device with that many STPs, LBPs and DMA channels and no MIPI stream; a graph
  // already made moves to the new device.
  // With MIPI counts, also that many input and output streams of the first MIPI interfaces. The
  // device acquired is `device` when one is given.
  void InitializeDevice(int32_t num_stps, int32_t num_lbps, int32_t num_dma_channels, int32_t mipi_inputs = 0,
                        int32_t mipi_outputs = 0, std::unique_ptr<UlxDevice> device = nullptr) {
    if (graph_ != nullptr) graph_->device = nullptr;
    device_.reset();
    UlxDeviceDescription description = {};
    description.resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
    description.resources.number = {num_stps, num_lbps, num_dma_channels};
    description.io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
    if (mipi_inputs > 0 || mipi_outputs > 0) {
      mipi_counts_ = {mipi_inputs, mipi_outputs};
      description.io_resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
      description.io_resources.number = {&mipi_counts_[0], 1, &mipi_counts_[1], 1};
    }
    description.device_path = kIpuPath;
    device_ = device != nullptr ? std::move(device) : std::make_unique<UlxDevice>();
    ASSERT_EQ(device_->Initialize(description, absl::Seconds(1)), ULX_SUCCESS);
    if (graph_ != nullptr) graph_->device = device_.get();
  }
  void TearDown() override {
    for (UlxJob* job : jobs_) UlxDeleteJob(job);
    jobs_.clear();
    graph_.reset();
    for (UlxDeviceBufferHandle buffer : buffers_) UlxDeleteDeviceBuffer(buffer);
    for (UlxNode* node : nodes_) UlxDeleteNode(node);
    unsetenv("TESSAREL_USE_CSR_FOR_UPLOAD");
    ResetUseDmaForUploadForTesting();
    HostApiMemoryTest::TearDown();
  }

  // A transfer node of `width` x `height` elements of `type` (storage type the same).
  UlxNode* Node(int32_t mode, uint64_t width = 16, uint64_t height = 8, UlxNumericType type = ULX_UINT16,
                const UlxGatherInfo* gather = nullptr) {
    UlxTransferNodeInfo info = ImageTransferNodeInfo(mode, width, height, type);
    UlxNode* node = nullptr;
    const UlxError status = gather == nullptr ? UlxCreateTransferNode(&info, &node)
                                              : UlxCreateTransferNodeWithGatherInfo(&info, gather, &node);
    EXPECT_EQ(status, ULX_SUCCESS);
    nodes_.push_back(node);
    return node;
  }

  static DmaChannelConfig Channel(int32_t id) {
    DmaChannelConfig channel;
    channel.channel_id = id;
    channel.image_region = base::ImageRegion(0, 15, 0, 7);
    return channel;
  }

  // The graph's transfer node of `node`: DRAM or MIPI on the outside, line buffers inside, with the
  // given channels (a MIPI node gets `stream_id`).
  CompiledGraphTransferNode& AddTransfer(UlxNode* node, const std::string& name, int32_t source, int32_t destination,
                                         std::vector<int32_t> channels, int32_t stream_id = -1) {
    CompiledGraphTransferNode& entry = graph_->transfer_nodes[node];
    entry.pipeline_node_name = name + "_dma";
    entry.parameter_name = name;
    entry.type = node->type_;
    entry.dma_node_id = 0;
    entry.source_terminal = source;
    entry.destination_terminal = destination;
    for (int32_t id : channels) {
      if (entry.direction() == CompiledGraphTransferNode::DMA_DIRECTION_TO_IPU) {
        entry.AddInputDmaChannel(Channel(id));
      } else {
        entry.AddDmaChannel(Channel(id));
      }
    }
    if (stream_id >= 0) {
      MipiStreamInfo stream;
      stream.stream_id = stream_id;
      stream.image_width = 16;
      stream.image_height = 8;
      entry.SetMipiStreamInfo(stream);
    }
    return entry;
  }

  // An empty compiled graph on the device.
  void NewGraph(const std::string& name = "graph") {
    graph_ = std::make_unique<UlxCompiledGraph>(name);
    graph_->device = device_.get();
  }
  // An empty compiled graph on the device whose DMA sheets are 16 words by 4 rows.
  void NewDmaGraph() {
    NewGraph();
    graph_->dma_transfer_region_width_words = 16;
    graph_->dma_transfer_sheet_height_rows = 4;
  }

  // A data blob of `type` in `memory` of STP `stp` holding `parameter` at index 0.
  mapping::DataBlob* AddBlob(const std::string& parameter, common::software::DataType type,
                             std::vector<int32_t> extents, common::hardware::MemoryType memory, int32_t stp = 1) {
    if (graph_->application == nullptr) graph_->application = std::make_unique<mapping::CompiledApplication>(0);
    auto* blob = new mapping::DataBlob(parameter + "_blob", parameter + "_buffer");
    blob->set_data_type(type);
    blob->SetDimensions(static_cast<int32_t>(extents.size()));
    for (size_t i = 0; i < extents.size(); ++i) blob->SetExtent(static_cast<int32_t>(i), extents[i]);
    blob->AddLocation({common::hardware::MemoryIdentifier(common::hardware::STP_NODE, stp, memory, 0), 0});
    blob->AddParameter(parameter, 0);
    graph_->application->AddDataBlob(blob);
    AllocateDataBlobHostMemory(graph_->application.get());
    return blob;
  }

  UlxJob* CreateJob() {
    UlxJob* job = nullptr;
    EXPECT_EQ(UlxCreateJob(graph_.get(), &job), ULX_SUCCESS);
    jobs_.push_back(job);
    return job;
  }
  void DeleteJob(UlxJob* job) {
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
    EXPECT_EQ(UlxDeleteJob(job), ULX_SUCCESS);
  }

  UlxDeviceBufferHandle Buffer(uint64_t size) {
    UlxDeviceBufferHandle buffer = nullptr;
    EXPECT_EQ(UlxOskelCreateDeviceBufferSimple(size, 0, &buffer), ULX_SUCCESS);
    buffers_.push_back(buffer);
    return buffer;
  }

  static UlxFinalizeBufferInfo Info(UlxNode* node, UlxDeviceBufferHandle buffer, int64_t offset = 0) {
    return UlxFinalizeBufferInfo{node, {ULX_DEVICE_BUFFER, buffer, offset, {0, 0, 0, 0}}};
  }

  std::unique_ptr<UlxCompiledGraph> graph_;
  std::vector<int32_t> mipi_counts_;
  std::vector<UlxNode*> nodes_;
  std::vector<UlxJob*> jobs_;
  std::vector<UlxDeviceBufferHandle> buffers_;
};

}  // namespace host_api_testing

#endif  // IPU_HOST_API_JOB_TEST_FIXTURE_H_
