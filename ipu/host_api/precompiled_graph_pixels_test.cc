// Precompiled graphs by their pixels: graphs compiled by the real compiler, saved, loaded on a fresh
// device with UlxLoadPrecompiledGraph and run with UlxExecuteJob on the simulated IPU executing the
// loaded programs give the compiled graph's pixels, for requests of the stored sizes and smaller,
// also when graphs of several sizes are created from one preloaded set on several threads at once.
// Gathering graphs are not saved.
#include <algorithm>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "base/testing/log_capture.h"
#include "ipu/host_api/pixel_job_test_fixture.h"
#include "ipu/host_api/precompiled_graph_loader.h"
#include "ipu/host_api/precompiled_graph_saver.h"
#include "host_sw/api/proto/precompiled_graph.pb.h"

namespace {

using host_api_testing::Box;
using host_api_testing::Image;
using host_api_testing::Increment;
using host_api_testing::IntOption;
using host_api_testing::Map;
using host_api_testing::Pattern;
using host_api_testing::Scale;
using host_api_testing::ScaleKernel;
using post_processing_testing::BlurKernel;
using post_processing_testing::GatherKernel;
using post_processing_testing::Kernel;

class PrecompiledGraphPixelsTest : public host_api_testing::PixelJobTest {
 protected:
  void SetUp() override {
    PixelJobTest::SetUp();
    char folder[] = "/tmp/pcg_pixels_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    ResetVerifyPrecompiledGraphForTesting();
  }
  void TearDown() override {
    for (UlxJob* job : jobs_) UlxDeleteJob(job);
    jobs_.clear();
    for (UlxCompiledGraph* graph : loaded_) UlxDeleteCompiledGraph(graph);
    std::system(("rm -rf " + dir_).c_str());
    PixelJobTest::TearDown();
  }

  // Loads the PCG saved in dir_ for a request of `width` x `height`; the graph is kept for deletion.
  // Verbose level 1 during the load; the log lines before it are dropped.
  UlxError Load(int64_t width, int64_t height, UlxCompiledGraph** loaded) {
    request_in_ = Node(ULX_TRANSFER_DRAM_INPUT, width, height);
    request_out_ = Node(ULX_TRANSFER_DRAM_OUTPUT, width, height);
    UlxNode* nodes[] = {request_in_, request_out_};
    const char* names[] = {"__a", "__b"};
    UlxCompileGraphInfo info{device_.get(), nullptr, 0, nullptr, 0};
    *loaded = nullptr;
    base_testing::TakeAndroidLog();
    base_logging::FLAGS_v = 1;
    const UlxError status =
        UlxLoadPrecompiledGraph(dir_.c_str(), "graph.pcg", nullptr, nodes, names, 2, &info, loaded);
    base_logging::FLAGS_v = 0;
    load_log_ = base_testing::TakeAndroidLog();
    if (*loaded != nullptr) loaded_.push_back(*loaded);
    return status;
  }

  // Runs a job of `loaded` over `input` and returns its output.
  Image Run(UlxCompiledGraph* loaded, const Image& input) {
    UlxJob* job = JobOver(input, loaded, request_in_, request_out_);
    EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    return TakeOutput(input.width, input.height);
  }

  // Drops the jobs, the compiled graph and the graph, and starts on a fresh device: what a later
  // process that loads the saved graph has.
  void ForgetCompiledGraph() {
    DeleteJobs();
    UlxDeleteCompiledGraph(compiled_);
    compiled_ = nullptr;
    UlxDeleteGraph(graph_);
    graph_ = nullptr;
    InitializeDevice(2, 2, 4);
  }

  // Whether a line of the last load's log holds `text`.
  bool LoadLogged(const std::string& text) const {
    for (const base_testing::AndroidLogEntry& entry : load_log_) {
      if (entry.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_;
  std::vector<base_testing::AndroidLogEntry> load_log_;
  UlxNode* request_in_ = nullptr;
  UlxNode* request_out_ = nullptr;
  std::vector<UlxCompiledGraph*> loaded_;
};

// Graphs compiled for 64 x 32 (unstriped, and in stripes of 32 columns), saved and loaded on a fresh
// device in both upload modes: requests of the stored sizes run the stored configuration and stripes
// (nothing rebuilt) and give the compiled graph's pixels; smaller requests rebuild the pipeline and
// recompute the stripes, say so, and still compute the host's pixels; larger ones are refused.
TEST_F(PrecompiledGraphPixelsTest, LoadedGraphsComputeTheCompiledPixels) {
  struct Pipeline {
    const char* name;
    std::string text;
    std::function<Image(const Image&)> reference;
    int32_t stripe_width;
  };
  const Pipeline pipelines[] = {
      {"increment then scale", Kernel("inc", "__a", "__t") + ScaleKernel("scale", "__t", "__b"),
       [](const Image& in) { return Map(Map(in, Increment), Scale); }, 0},
      {"box blur then increment", BlurKernel("blur", "__a", "__t", 1) + Kernel("inc", "__t", "__b"),
       [](const Image& in) { return Map(Map(in, Box), Increment); }, 0},
      {"box blur then increment in stripes of 32", BlurKernel("blur", "__a", "__t", 1) + Kernel("inc", "__t", "__b"),
       [](const Image& in) { return Map(Map(in, Box), Increment); }, 32},
  };
  struct Size {
    int64_t width, height;
  };
  // A striped graph's programs take their regions from the stripes. A graph stored without stripes
  // keeps its programs' fixed regions of 64 x 32: for a request lower by a part of a 16-row step
  // (64 x 24, 48 x 24) they read past the image's last row, where the line buffer serves padding, and
  // still end their frame, so that the second job's configuration finds them idle.
  const std::vector<Size> striped_sizes = {{64, 24}, {40, 24}, {48, 32}, {32, 16}};
  const std::vector<Size> unstriped_sizes = {{32, 16}, {48, 32}, {64, 24}, {48, 24}};
  for (bool csr : {false, true}) {
    SCOPED_TRACE(csr ? "upload by CSR" : "upload by DMA");
    if (csr) setenv("TESSAREL_USE_CSR_FOR_UPLOAD", "1", 1);
    ResetUseDmaForUploadForTesting();
    for (const Pipeline& p : pipelines) {
      SCOPED_TRACE(p.name);
      // Jobs and graphs of the previous round belong to the device about to be replaced.
      for (UlxJob* job : jobs_) UlxDeleteJob(job);
      jobs_.clear();
      for (UlxCompiledGraph* graph : loaded_) UlxDeleteCompiledGraph(graph);
      loaded_.clear();
      InitializeDevice(2, 2, 4);
      const Image input = Pattern(64, 32);
      CompileSized(p.text, input.width, input.height, p.stripe_width);
      UlxJob* compiled_job = JobOver(input);
      ASSERT_EQ(UlxExecuteJob(compiled_job), ULX_SUCCESS);
      const Image compiled_pixels = TakeOutput(input.width, input.height);
      ExpectPixels(p.reference(input), compiled_pixels);
      ASSERT_EQ(UlxSaveCompiledGraph(dir_.c_str(), "graph.pcg", dir_.c_str(), compiled_), ULX_SUCCESS);
      ForgetCompiledGraph();

      UlxCompiledGraph* loaded = nullptr;
      ASSERT_EQ(Load(64, 32, &loaded), ULX_SUCCESS);
      EXPECT_TRUE(LoadLogged("Load PCG succeeded! Elapsed time(us): "));
      EXPECT_FALSE(LoadLogged("Requires update dimension: "));
      EXPECT_EQ(loaded->pipeline(), nullptr);
      ExpectPixels(compiled_pixels, Run(loaded, input));

      for (const Size& size : p.stripe_width > 0 ? striped_sizes : unstriped_sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        const Image small = Pattern(size.width, size.height);
        ASSERT_EQ(Load(size.width, size.height, &loaded), ULX_SUCCESS);
        EXPECT_EQ(loaded->pcg_extent_comparison, ULX_PCG_SMALLER_DIMENSIONS);
        EXPECT_NE(loaded->pipeline(), nullptr);
        EXPECT_TRUE(LoadLogged("Updating stripe configurations with new image dimension."));
        EXPECT_TRUE(LoadLogged("Requires update dimension: "));
        ExpectPixels(p.reference(small), Run(loaded, small));
        // The processors ended the request's frame: the next job's configuration finds them idle.
        ExpectPixels(p.reference(small), Run(loaded, small));
      }

      EXPECT_EQ(Load(80, 32, &loaded), ULX_FAILURE);
      EXPECT_EQ(loaded, nullptr);
      EXPECT_TRUE(LoadLogged("Actual dimensions in transfer_nodes bigger than maximum dimension"));
      EXPECT_TRUE(LoadLogged("Load PCG: could not find! Elapsed time(us): "));
    }
  }
}

// Two writers of their own rows of one output, whose rows leave on one DMA channel (a set-up per
// writer): saved and loaded on a fresh device, a request of the stored sizes keeps both set-ups on
// their channel and computes the compiled pixels. Stripes patch a job's set-ups by channel, so a
// smaller request (recomputed stripes) and a compile in runtime stripes are refused.
TEST_F(PrecompiledGraphPixelsTest, RowWritersOnOneChannelAreSavedAndLoaded) {
  auto rows = [](int first, int last) {
    return ".property __output_rows = \"__b:" + std::to_string(first) + ":" + std::to_string(last) + "\"\n";
  };
  const std::string text = Kernel("top", "__a", "__b", rows(0, 15)) + ScaleKernel("bottom", "__a", "__b", rows(16, 31));
  // The output's set-ups of `graph`: two, on one channel, the top rows first.
  auto expect_one_channel = [](const UlxCompiledGraph* graph) {
    const CompiledGraphTransferNode* out = nullptr;
    for (const auto& entry : graph->transfer_nodes) {
      if (entry.second.direction() == CompiledGraphTransferNode::DMA_DIRECTION_FROM_IPU) out = &entry.second;
    }
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->dma_channels.size(), 2u);
    EXPECT_EQ(out->dma_channels[0].channel_id, out->dma_channels[1].channel_id);
    EXPECT_EQ(out->dma_channels[0].image_region.top, 0);
    EXPECT_EQ(out->dma_channels[1].image_region.top, 16);
  };
  InitializeDevice(2, 2, 4);
  const Image input = Pattern(64, 32);
  const Image expected = Map(input, [](const Image& in, int64_t x, int64_t y) {
    return y < 16 ? Increment(in, x, y) : Scale(in, x, y);
  });
  CompileSized(text, input.width, input.height);
  expect_one_channel(compiled_);
  UlxJob* compiled_job = JobOver(input);
  ASSERT_EQ(UlxExecuteJob(compiled_job), ULX_SUCCESS);
  ExpectPixels(expected, TakeOutput(input.width, input.height));
  ASSERT_EQ(UlxSaveCompiledGraph(dir_.c_str(), "graph.pcg", dir_.c_str(), compiled_), ULX_SUCCESS);
  ForgetCompiledGraph();

  UlxCompiledGraph* loaded = nullptr;
  ASSERT_EQ(Load(64, 32, &loaded), ULX_SUCCESS);
  expect_one_channel(loaded);
  ExpectPixels(expected, Run(loaded, input));
  ExpectPixels(expected, Run(loaded, input));

  EXPECT_EQ(Load(48, 32, &loaded), ULX_FAILURE);
  EXPECT_EQ(loaded, nullptr);
  EXPECT_TRUE(LoadLogged("moves the rows of several writers on channel "));
  EXPECT_TRUE(LoadLogged(", which stripes cannot patch"));

  base_testing::TakeAndroidLog();
  EXPECT_EQ(TryCompileBetween(text, 64, 32, 64, 32, 32), ULX_INVALID_ARGUMENT);
  EXPECT_TRUE(host_api_testing::Logged("moves the rows of several writers on one channel, which runtime striping "
                                       "cannot patch"));
}

// A preloaded set serving requests of different sizes on several threads at once: the preloaded
// graph goes to one request at a time and the others get copies, and every graph's stripes are
// computed for its own request on the pipeline the set shares, so each computes the host's pixels
// for its size. Each thread releases and creates again a few times, so that releases and creations
// of the preloaded graph overlap.
TEST_F(PrecompiledGraphPixelsTest, ConcurrentCreationFromOneSetGivesEachRequestItsOwnStripes) {
  const std::string folder = dir_ + "/root/g";
  CompileSized(BlurKernel("blur", "__a", "__t", 1) + Kernel("inc", "__t", "__b"), 64, 32, 32);
  ASSERT_EQ(UlxSaveCompiledGraph(folder.c_str(), "graph.pcg", folder.c_str(), compiled_), ULX_SUCCESS);
  UlxDeleteCompiledGraph(compiled_);
  compiled_ = nullptr;
  UlxDeleteGraph(graph_);
  graph_ = nullptr;
  InitializeDevice(2, 2, 4);
  UlxPrecompiledGraphs* set = nullptr;
  ASSERT_EQ(UlxPreloadPrecompiledGraphs((dir_ + "/root").c_str(), "graph.pcg", nullptr, &set), ULX_SUCCESS);

  struct Size {
    int64_t width, height;
    size_t stripes;
  };
  struct Request {
    Size size;
    UlxNode* in;
    UlxNode* out;
    std::vector<UlxError> statuses;
    UlxCompiledGraph* graph;
  };
  std::vector<Request> requests;
  for (const Size& size : {Size{64, 32, 2}, Size{48, 32, 2}, Size{40, 24, 2}, Size{32, 16, 1}, Size{64, 24, 2},
                           Size{56, 32, 2}}) {
    requests.push_back(Request{size, Node(ULX_TRANSFER_DRAM_INPUT, size.width, size.height),
                               Node(ULX_TRANSFER_DRAM_OUTPUT, size.width, size.height), {}, nullptr});
  }
  constexpr int kRounds = 4;
  UlxCompileGraphInfo info{device_.get(), nullptr, 0, nullptr, 0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (Request& r : requests) {
    threads.emplace_back([&set, &info, &go, &r] {
      UlxNode* nodes[] = {r.in, r.out};
      const char* names[] = {"__a", "__b"};
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        UlxCompiledGraph* graph = nullptr;
        r.statuses.push_back(UlxCreateCompiledGraph(set, "g", nodes, names, 2, &info, &graph));
        if (graph == nullptr) continue;
        if (round + 1 < kRounds) {
          UlxDeleteCompiledGraph(graph);
        } else {
          r.graph = graph;
        }
      }
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();

  std::set<UlxCompiledGraph*> distinct;
  for (Request& r : requests) {
    SCOPED_TRACE(std::to_string(r.size.width) + " x " + std::to_string(r.size.height));
    for (UlxError status : r.statuses) EXPECT_EQ(status, ULX_SUCCESS);
    ASSERT_NE(r.graph, nullptr);
    distinct.insert(r.graph);
    EXPECT_EQ(r.graph->stripe_configurations.size(), r.size.stripes);
    const Image input = Pattern(r.size.width, r.size.height);
    UlxJob* job = JobOver(input, r.graph, r.in, r.out);
    ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    ExpectPixels(Map(Map(input, Box), Increment), TakeOutput(r.size.width, r.size.height));
  }
  EXPECT_EQ(distinct.size(), requests.size());
  for (UlxJob* job : jobs_) UlxDeleteJob(job);
  jobs_.clear();
  for (Request& r : requests) UlxDeleteCompiledGraph(r.graph);
  UlxDeletePrecompiledGraphs(set);
}

// An input that the programs declare and never read gets no transfer. Saved, the graph stores its
// name as a transfer node without pipeline node and DMA channel; loaded for a request that names it,
// the graph takes and ignores a buffer for it and gives the unsaved graph's pixels, unstriped and in
// stripes, at the stored sizes and smaller. A file without that record loads as one without the
// input: a request that leaves the input out runs, one that names it is refused.
TEST_F(PrecompiledGraphPixelsTest, AnInputNoProgramReadsIsSavedAndLoaded) {
  const std::string unread_line =
      ".buffer __u IN[2].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n";
  const std::string text = Kernel("inc", "__a", "__b", unread_line);
  // A job over `input` into "__b", with a buffer for "__u" (when `unread` is given) that holds
  // another image; the output's pixels.
  auto run = [this](UlxCompiledGraph* graph, UlxNode* in, UlxNode* unread, UlxNode* out, const Image& input) {
    UlxJob* job = nullptr;
    EXPECT_EQ(UlxCreateJob(graph, &job), ULX_SUCCESS);
    jobs_.push_back(job);
    const uint64_t bytes = input.pixels.size() * 2;
    std::vector<UlxFinalizeBufferInfo> infos;
    const Image other = Map(input, Scale);
    for (const auto& [node, image] : {std::make_pair(in, &input), std::make_pair(unread, &other)}) {
      if (node == nullptr) continue;
      UlxDeviceBufferHandle buffer = Buffer(bytes);
      void* address = nullptr;
      EXPECT_EQ(UlxLockDeviceBuffer(buffer, &address), ULX_SUCCESS);
      memcpy(address, image->pixels.data(), bytes);
      EXPECT_EQ(UlxUnlockDeviceBuffer(buffer), ULX_SUCCESS);
      infos.push_back(Info(node, buffer));
    }
    out_buffer_ = Buffer(bytes);
    infos.push_back(Info(out, out_buffer_));
    EXPECT_EQ(UlxFinalizeBuffers(job, infos.data(), static_cast<int32_t>(infos.size())), ULX_SUCCESS);
    EXPECT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
    return TakeOutput(input.width, input.height);
  };
  auto load = [this](int64_t width, int64_t height, bool with_unread, UlxNode** in, UlxNode** unread, UlxNode** out,
                     UlxCompiledGraph** loaded) {
    *in = Node(ULX_TRANSFER_DRAM_INPUT, width, height);
    *unread = with_unread ? Node(ULX_TRANSFER_DRAM_INPUT, width, height) : nullptr;
    *out = Node(ULX_TRANSFER_DRAM_OUTPUT, width, height);
    std::vector<UlxNode*> nodes = {*in, *out};
    std::vector<const char*> names = {"__a", "__b"};
    if (with_unread) {
      nodes.insert(nodes.begin() + 1, *unread);
      names.insert(names.begin() + 1, "__u");
    }
    UlxCompileGraphInfo info{device_.get(), nullptr, 0, nullptr, 0};
    *loaded = nullptr;
    base_testing::TakeAndroidLog();
    const UlxError status = UlxLoadPrecompiledGraph(dir_.c_str(), "graph.pcg", nullptr, nodes.data(), names.data(),
                                                    static_cast<int32_t>(nodes.size()), &info, loaded);
    load_log_ = base_testing::TakeAndroidLog();
    if (*loaded != nullptr) loaded_.push_back(*loaded);
    return status;
  };

  for (const int32_t stripe_width : {0, 32}) {
    SCOPED_TRACE(stripe_width);
    DeleteJobs();
    for (UlxCompiledGraph* graph : loaded_) UlxDeleteCompiledGraph(graph);
    loaded_.clear();
    if (compiled_ != nullptr) UlxDeleteCompiledGraph(compiled_);
    compiled_ = nullptr;
    if (graph_ != nullptr) UlxDeleteGraph(graph_);
    graph_ = nullptr;
    InitializeDevice(2, 2, 4);
    const Image input = Pattern(64, 32);
    UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT, 64, 32);
    UlxNode* unread = Node(ULX_TRANSFER_DRAM_INPUT, 64, 32);
    UlxNode* out = Node(ULX_TRANSFER_DRAM_OUTPUT, 64, 32);
    out->stripe_width_ = stripe_width;
    UlxNode* nodes[] = {in, unread, out};
    const char* names[] = {"__a", "__u", "__b"};
    ASSERT_EQ(UlxOskelCreateGraph("g", text.c_str(), nodes, names, 3, &graph_), ULX_SUCCESS);
    std::vector<UlxCompileOption> options = {IntOption(ULX_OPTION_USE_ASSEMBLER, 1)};
    if (stripe_width > 0) options.push_back(IntOption(ULX_OPTION_RUNTIME_STRIPING, 1));
    ASSERT_EQ(Compile(options), ULX_SUCCESS);
    ASSERT_EQ(compiled_->unread_input_nodes.count(unread), 1u);
    const Image compiled_pixels = run(compiled_, in, unread, out, input);
    ExpectPixels(Map(input, Increment), compiled_pixels);
    ASSERT_EQ(UlxSaveCompiledGraph(dir_.c_str(), "graph.pcg", dir_.c_str(), compiled_), ULX_SUCCESS);
    const std::string set_folder = dir_ + "/root/g";
    ASSERT_EQ(UlxSaveCompiledGraph(set_folder.c_str(), "graph.pcg", set_folder.c_str(), compiled_), ULX_SUCCESS);
    ForgetCompiledGraph();

    UlxCompiledGraph* loaded = nullptr;
    ASSERT_EQ(load(64, 32, true, &in, &unread, &out, &loaded), ULX_SUCCESS);
    EXPECT_EQ(loaded->transfer_nodes.count(unread), 0u);
    EXPECT_EQ(loaded->unread_input_nodes.count(unread), 1u);
    ExpectPixels(compiled_pixels, run(loaded, in, unread, out, input));
    const Image small = Pattern(48, 16);
    ASSERT_EQ(load(48, 16, true, &in, &unread, &out, &loaded), ULX_SUCCESS);
    EXPECT_EQ(loaded->pcg_extent_comparison, ULX_PCG_SMALLER_DIMENSIONS);
    ExpectPixels(Map(small, Increment), run(loaded, in, unread, out, small));
    // The input may also be left out of the request.
    ASSERT_EQ(load(64, 32, false, &in, &unread, &out, &loaded), ULX_SUCCESS);
    ExpectPixels(compiled_pixels, run(loaded, in, nullptr, out, input));
    // A write node of that name is no unread input.
    {
      UlxNode* write = Node(ULX_TRANSFER_DRAM_OUTPUT, 64, 32);
      UlxNode* request[] = {Node(ULX_TRANSFER_DRAM_INPUT, 64, 32), write, Node(ULX_TRANSFER_DRAM_OUTPUT, 64, 32)};
      const char* request_names[] = {"__a", "__u", "__b"};
      UlxCompileGraphInfo info{device_.get(), nullptr, 0, nullptr, 0};
      UlxCompiledGraph* refused = nullptr;
      base_testing::TakeAndroidLog();
      EXPECT_EQ(UlxLoadPrecompiledGraph(dir_.c_str(), "graph.pcg", nullptr, request, request_names, 3, &info,
                                        &refused),
                ULX_FAILURE);
      EXPECT_EQ(refused, nullptr);
      load_log_ = base_testing::TakeAndroidLog();
      EXPECT_TRUE(LoadLogged("Could not find GraphTransferNode: __u in precompiled graph proto"));
    }

    // From a preloaded set: the preloaded graph, given back and taken again by another request,
    // holds that request's unread node only.
    UlxPrecompiledGraphs* set = nullptr;
    ASSERT_EQ(UlxPreloadPrecompiledGraphs((dir_ + "/root").c_str(), "graph.pcg", nullptr, &set), ULX_SUCCESS);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      UlxNode* request[] = {Node(ULX_TRANSFER_DRAM_INPUT, 64, 32), Node(ULX_TRANSFER_DRAM_INPUT, 64, 32),
                            Node(ULX_TRANSFER_DRAM_OUTPUT, 64, 32)};
      const char* request_names[] = {"__a", "__u", "__b"};
      UlxCompileGraphInfo info{device_.get(), nullptr, 0, nullptr, 0};
      UlxCompiledGraph* created = nullptr;
      ASSERT_EQ(UlxCreateCompiledGraph(set, "g", request, request_names, 3, &info, &created), ULX_SUCCESS);
      EXPECT_EQ(created->unread_input_nodes.size(), 1u);
      EXPECT_EQ(created->unread_input_nodes.count(request[1]), 1u);
      ExpectPixels(compiled_pixels, run(created, request[0], request[1], request[2], input));
      DeleteJobs();
      UlxDeleteCompiledGraph(created);
    }
    UlxDeletePrecompiledGraphs(set);

    // The same file without the record of the unread input: a transfer node of its name read from
    // DRAM, with neither pipeline node nor DMA channel.
    const std::string path = dir_ + "/graph.pcg";
    precompiled_graph_proto::PrecompiledGraph message;
    {
      std::ifstream file(path, std::ios::binary);
      ASSERT_TRUE(message.ParseFromIstream(&file));
    }
    auto* stored_nodes = message.mutable_transfer_nodes()->mutable_transfer_node();
    const auto unread_record = std::find_if(stored_nodes->begin(), stored_nodes->end(), [](const auto& node) {
      return node.parameter_name() == "__u";
    });
    ASSERT_NE(unread_record, stored_nodes->end());
    EXPECT_TRUE(unread_record->pipeline_node_name().empty());
    EXPECT_EQ(unread_record->dma_channel_size(), 0);
    EXPECT_EQ(unread_record->source_terminal(), ulx_hal::DMA_CHANNEL_TERMINAL_DRAM);
    stored_nodes->erase(unread_record);
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      ASSERT_TRUE(message.SerializeToOstream(&file));
    }
    ASSERT_EQ(load(64, 32, false, &in, &unread, &out, &loaded), ULX_SUCCESS);
    EXPECT_TRUE(loaded->unread_input_nodes.empty());
    ExpectPixels(compiled_pixels, run(loaded, in, nullptr, out, input));
    EXPECT_EQ(load(64, 32, true, &in, &unread, &out, &loaded), ULX_FAILURE);
    EXPECT_EQ(loaded, nullptr);
    EXPECT_TRUE(LoadLogged("Could not find GraphTransferNode: __u in precompiled graph proto"));
  }
}

// A gathering graph (a coordinate kernel whose coordinate DMA feeds the data DMA's gather) runs when
// compiled, but a precompiled graph holds neither its coordinate node nor its gather channels: the
// saver refuses it and writes nothing, rather than leave a file whose graph would move its data
// without gathering.
TEST_F(PrecompiledGraphPixelsTest, GatheringGraphsAreNotSaved) {
  const Image input = Pattern(256, 32);
  CompileSized(GatherKernel("g", "__a", "__b", ".property __translator_option_enable_dma_gather=1\n", 128, 100, -100),
               input.width, input.height);
  UlxJob* job = JobOver(input);
  ASSERT_EQ(UlxExecuteJob(job), ULX_SUCCESS);
  ASSERT_EQ(job->gather_buffers().size(), 1u);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(UlxSaveCompiledGraph(dir_.c_str(), "graph.pcg", dir_.c_str(), compiled_), ULX_FAILURE);
  load_log_ = base_testing::TakeAndroidLog();
  EXPECT_TRUE(LoadLogged("gathers through DMA, which a precompiled graph cannot hold; not saved"));
  EXPECT_NE(access((dir_ + "/graph.pcg").c_str(), F_OK), 0);
}

}  // namespace
