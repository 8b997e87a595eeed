// Precompiled graphs compiled with the real compiler on the simulated IPU, saved with the saver and
// loaded on a fresh device: the round trip in both upload modes (compared field by field and through
// a job's device configuration), the size comparison, resource and symbol verification, refused
// files, and preloaded sets.
#include "ipu/host_api/precompiled_graph_loader.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/mapping/post_processing_test_util.h"
#include "ipu/host_api/job_test_fixture.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ipu/host_api/precompiled_graph_saver.h"

#include "platform/temp_folder.h"
namespace {

using host_api_testing::IntOption;
using host_api_testing::kLogError;
using host_api_testing::kLogInfo;
using host_api_testing::TakeLogLines;
using post_processing_testing::BlurKernel;
using post_processing_testing::Kernel;
using precompiled_graph_proto::PrecompiledGraph;

// Reads the file as raw bytes. A file that cannot be opened gives an empty string and no error, so
// callers notice it only through what they check next, such as the size or hash of a binary.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole content. The temporary stream is destroyed at the end of the statement, which
// flushes and closes the file, so a load on the next line already reads the new bytes.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Looks for a substring in each line, so a check can pin the fixed part of a message and leave out
// parts that change from run to run, such as elapsed times and temporary paths.
bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A graph "g" of a blur and an increment between a DRAM input "__a" and a DRAM output "__b" of
// 64 x 32 uint16 pixels, compiled with runtime striping (two stripes of 32 columns) and the real
// assembler, saved as "<dir>/<base>/graph.pcg" with its binaries beside it; the compiled graph is
// deleted and the device reacquired before the test loads.
class LoaderTest : public host_api_testing::JobTest {
 protected:
  // The base fixture is set up first because the compiles and loads here need its device. The
  // cached reading of the verify variable outlives a test in the same process, so it is dropped
  // here along with the variable itself; otherwise a "none" set by an earlier test would still
  // switch the symbol check off.
  void SetUp() override {
    JobTest::SetUp();
    std::string folder_path = platform_testing::TempPath("pcg_loader_test.XXXXXX");
    // mkdtemp writes the unique suffix over the X characters in place, so it needs the string's
    // own writable buffer.
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    ResetVerifyPrecompiledGraphForTesting();
    unsetenv("HL_IPU_VERIFY_PRECOMPILED_GRAPH");
  }
  // Compiled graphs go before the source graph they came from, and all of them before the base
  // fixture is torn down. A test that deletes saved_ or source_graph_ itself must set the pointer
  // to null, or it is deleted again here.
  void TearDown() override {
    for (UlxCompiledGraph* graph : loaded_) UlxDeleteCompiledGraph(graph);
    if (saved_ != nullptr) UlxDeleteCompiledGraph(saved_);
    if (source_graph_ != nullptr) UlxDeleteGraph(source_graph_);
    unsetenv("HL_IPU_VERIFY_PRECOMPILED_GRAPH");
    std::system(("rm -rf " + dir_).c_str());
    JobTest::TearDown();
  }

  // Compiles (for `width` x `height`) and saves into `folder` (relative to dir_); keeps the compiled
  // graph in saved_.
  void CompileAndSave(const std::string& folder, bool striped = true, std::vector<UlxParameterSetting> settings = {},
                      uint64_t width = 64, uint64_t height = 32) {
    // A test may call this repeatedly: the previous pair is dropped first, the compiled graph
    // before its source. Anything a test still needs from the old saved_ has to be copied out
    // before the next call.
    if (saved_ != nullptr) UlxDeleteCompiledGraph(saved_);
    if (source_graph_ != nullptr) UlxDeleteGraph(source_graph_);
    // Cleared before the assertions below. A failing ASSERT returns from this helper early, and
    // TearDown would then delete the old pointers a second time.
    saved_ = nullptr;
    source_graph_ = nullptr;
    UlxNode* in = Node(ULX_TRANSFER_DRAM_INPUT, width, height);
    UlxNode* out = Node(ULX_TRANSFER_DRAM_OUTPUT, width, height);
    // The stripe width decides how many stripes a striped compile gets: 64 columns give two
    // stripes of 32, 48 give one of 32 and one of 16, and 32 give a single one.
    if (striped) out->stripe_width_ = 32;
    UlxNode* nodes[] = {in, out};
    const char* names[] = {"__a", "__b"};
    // The two kernels are linked by "__t", which is not among the node names passed below, so only
    // "__a" and "__b" become transfer nodes of the saved graph.
    const std::string text = BlurKernel("blur", "__a", "__t", 1) + Kernel("inc", "__t", "__b");
    // An ASSERT in this helper ends the helper and not the calling test, which goes on with saved_
    // still null.
    ASSERT_EQ(UlxOskelCreateGraph("g", text.c_str(), nodes, names, 2, &source_graph_), ULX_SUCCESS);
    std::vector<UlxCompileOption> options = {IntOption(ULX_OPTION_USE_ASSEMBLER, 1)};
    if (striped) options.push_back(IntOption(ULX_OPTION_RUNTIME_STRIPING, 1));
    // The info only points at the settings and options, so both vectors must live until the
    // compile returns. The settings are the helper's own copy, but the values they point to still
    // belong to the caller.
    UlxCompileGraphInfo info{device_.get(), settings.data(), static_cast<int32_t>(settings.size()), options.data(),
                             static_cast<int32_t>(options.size())};
    ASSERT_EQ(UlxCompileGraph(source_graph_, &info, &saved_), ULX_SUCCESS);
    const std::string path = dir_ + "/" + folder;
    // The same folder is given for the graph file and the binaries. Load relies on this: it passes
    // no binary folder, and the binaries are then looked up beside the graph file.
    ASSERT_EQ(UlxSaveCompiledGraph(path.c_str(), "graph.pcg", path.c_str(), saved_), ULX_SUCCESS);
  }

  // A request of `width` x `height` for both nodes.
  void Request(uint64_t width, uint64_t height) {
    // The order matters: the input comes first and the output second, because Load and the set
    // tests pair these nodes by position with the names "__a" and "__b". A loaded graph is keyed
    // by these very node pointers.
    nodes_req_ = {Node(ULX_TRANSFER_DRAM_INPUT, width, height), Node(ULX_TRANSFER_DRAM_OUTPUT, width, height)};
  }
  // Loads from the folder with the current request nodes. A graph that comes back belongs to the
  // fixture, so tests reuse their pointer for the next load and do not delete the graph
  // themselves.
  UlxError Load(const std::string& folder, UlxCompiledGraph** graph, const UlxParameterSetting* settings = nullptr,
                int32_t num_settings = 0) {
    const char* names[] = {"__a", "__b"};
    UlxCompileGraphInfo info{device_.get(), settings, num_settings, nullptr, 0};
    const std::string path = dir_ + "/" + folder;
    *graph = nullptr;
    const UlxError status = UlxLoadPrecompiledGraph(path.c_str(), "graph.pcg", nullptr, nodes_req_.data(), names,
                                                    static_cast<int32_t>(nodes_req_.size()), &info, graph);
    // Decided by the pointer and not by the status, so a graph handed out together with a failure
    // would be freed as well.
    if (*graph != nullptr) loaded_.push_back(*graph);
    return status;
  }
  std::string PcgPath(const std::string& folder) const { return dir_ + "/" + folder + "/graph.pcg"; }
  // Parses the file independently of the loader, so tests can inspect what the saver wrote or use
  // it as the base for edits. EXPECT is used because a function that returns a value cannot
  // contain an ASSERT.
  PrecompiledGraph ReadPcg(const std::string& folder) const {
    PrecompiledGraph message;
    EXPECT_TRUE(message.ParseFromString(ReadFile(PcgPath(folder))));
    return message;
  }

  std::string dir_;
  // Must outlive saved_, which was compiled from it.
  UlxGraph* source_graph_ = nullptr;
  UlxCompiledGraph* saved_ = nullptr;
  // The nodes of the latest Request call, in the order "__a", "__b".
  std::vector<UlxNode*> nodes_req_;
  // Owned here and freed in TearDown. Graphs taken from a preloaded set are not put here; the
  // tests release those before they delete the set.
  std::vector<UlxCompiledGraph*> loaded_;
};

DeviceConfigurationSteps AllSteps() {
  DeviceConfigurationSteps steps;
  // DMA channels and array parameters need the job's buffers, which only execution binds.
  steps.linebuffers = steps.stp_programs = true;
  return steps;
}

// Strict comparison that includes the ids the mapping chose, for graphs that must match their
// saved original. StripeValues is the looser counterpart for graphs from separate compiles, where
// those ids may differ.
void ExpectSameChannel(const DmaChannelConfig& a, const DmaChannelConfig& b) {
  EXPECT_EQ(a.channel_id, b.channel_id);
  EXPECT_EQ(a.linebuffer_address.pool_id, b.linebuffer_address.pool_id);
  EXPECT_EQ(a.linebuffer_address.lb_id, b.linebuffer_address.lb_id);
  EXPECT_EQ(a.linebuffer_address.ptr_id, b.linebuffer_address.ptr_id);
  EXPECT_EQ(a.image_region, b.image_region);
  EXPECT_EQ(a.sheet_size, b.sheet_size);
  EXPECT_EQ(a.stripe_height, b.stripe_height);
  EXPECT_EQ(a.noc_outstanding, b.noc_outstanding);
}

// Loaded against the saved graph field by field, then configured on the device through a job; in
// both upload modes. Requests of the stored sizes keep the stored stripes and rebuild nothing.
TEST_F(LoaderTest, RoundTripInBothUploadModes) {
  // The DMA pass has to come first: the variable is set in the second pass and is not removed
  // inside the loop.
  for (bool csr : {false, true}) {
    SCOPED_TRACE(csr ? "register upload" : "DMA upload");
    if (csr) setenv("TESSAREL_USE_CSR_FOR_UPLOAD", "1", 1);
    // The upload mode is cached, so it is read anew before the compile. Compiling, saving and
    // loading then agree on one mode; a binary of the other mode would be refused on loading.
    ResetUseDmaForUploadForTesting();
    const std::string folder = csr ? "csr" : "dma";
    CompileAndSave(folder);
    // What the saver wrote for a compiled, striped DRAM graph without pipeline IR: one program record
    // per STP of the upload mode's kind, each naming a file in the folder that holds its bytes under
    // their hash; both stripes; both transfer nodes without MIPI streams; pipeline, mapping and shape.
    const PrecompiledGraph pcg = ReadPcg(folder);
    // Each mode fills its own map: register upload uses program_binaries, DMA upload uses
    // ram_images.
    const size_t programs = csr ? saved_->program_binaries.size() : saved_->ram_images.size();
    // Without at least one program the loop over the blobs would check nothing and still pass.
    ASSERT_GT(programs, 0u);
    ASSERT_EQ(static_cast<size_t>(pcg.program_blobs().blob_size()), programs);
    for (const precompiled_graph_proto::ProgramBinary& blob : pcg.program_blobs().blob()) {
      EXPECT_EQ(blob.type(), csr ? precompiled_graph_proto::ProgramBinary::BINARY_TYPE_BLOB
                                 : precompiled_graph_proto::ProgramBinary::BINARY_TYPE_IRAM_IMAGE);
      const std::string bytes = ReadFile(dir_ + "/" + folder + "/" + blob.filename());
      EXPECT_EQ(bytes.size(), static_cast<size_t>(blob.size_bytes())) << blob.filename();
      // Recomputes the name from the bytes on disk. This is the property the loader depends on
      // when it refuses a binary whose content has changed under its name.
      EXPECT_EQ(BinaryFileName(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), blob.filename());
      if (csr) {
        // The lookup by the stored STP id throws when the file names an STP the compiled graph has
        // no program for, so the ids are checked together with the bytes.
        const auto& binary = saved_->program_binaries.at(blob.stp_id()).bytes;
        EXPECT_EQ(bytes, std::string(binary.begin(), binary.end()));
      }
    }
    // One entry per stripe: 64 columns at a stripe width of 32.
    EXPECT_EQ(pcg.stripe_configuration_size(), 2);
    ASSERT_EQ(pcg.transfer_nodes().transfer_node_size(), 2);
    for (const auto& node : pcg.transfer_nodes().transfer_node()) EXPECT_FALSE(node.has_mipi_stream());
    EXPECT_GT(pcg.pipeline_graph().stage_size(), 0);
    EXPECT_GT(pcg.pipeline_shape().stage_shape_size(), 0);
    EXPECT_FALSE(pcg.has_pipeline_ir());
    Request(64, 32);
    UlxCompiledGraph* loaded = nullptr;
    ASSERT_EQ(Load(folder, &loaded), ULX_SUCCESS);
    EXPECT_TRUE(AnyLineHas(TakeLogLines(kLogInfo), "Load PCG succeeded! Elapsed time(us): "));
    EXPECT_EQ(loaded->name, "g");
    EXPECT_EQ(loaded->device, device_.get());
    EXPECT_EQ(loaded->pcg_extent_comparison, ULX_PCG_EQUAL_DIMENSIONS);
    EXPECT_EQ(loaded->pcg_min_comparison, ULX_PCG_EQUAL_DIMENSIONS);
    // A null pipeline shows that equal sizes took the path that keeps the stored stripes. A
    // smaller request leaves a pipeline in the graph, as the size test below checks.
    EXPECT_EQ(loaded->pipeline(), nullptr);
    // Transfer nodes: the request's nodes with the stored channels.
    ASSERT_EQ(loaded->transfer_nodes.size(), 2u);
    auto saved_it = saved_->transfer_nodes.begin();
    for (UlxNode* node : nodes_req_) {
      const CompiledGraphTransferNode& got = loaded->transfer_nodes.at(node);
      const CompiledGraphTransferNode* want = nullptr;
      // The two maps have different keys, the nodes of the compile on one side and those of the
      // request on the other, so the counterpart is found by parameter name.
      for (const auto& entry : saved_->transfer_nodes) {
        if (entry.second.parameter_name == got.parameter_name) want = &entry.second;
      }
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(got.pipeline_node_name, want->pipeline_node_name);
      EXPECT_EQ(got.source_terminal, want->source_terminal);
      EXPECT_EQ(got.destination_terminal, want->destination_terminal);
      // The sizes are asserted first because the loop indexes both vectors by the same position.
      ASSERT_EQ(got.dma_channels.size(), want->dma_channels.size());
      for (size_t i = 0; i < got.dma_channels.size(); ++i)
        ExpectSameChannel(got.dma_channels[i], want->dma_channels[i]);
      ++saved_it;
    }
    // Line buffers, application, stripes, binaries.
    ASSERT_EQ(loaded->linebuffer_configs().size(), saved_->linebuffer_configs().size());
    // Equal sizes, and the loop over the saved ids, together show that the loaded graph has
    // neither lost nor gained a configuration.
    for (const auto& [id, config] : saved_->linebuffer_configs()) {
      const LinebufferConfig got = loaded->GetLinebufferConfig(id);
      EXPECT_EQ(got.image_width, config.image_width);
      EXPECT_EQ(got.fb_rows, config.fb_rows);
      EXPECT_EQ(got.fb_base_addr, config.fb_base_addr);
      EXPECT_EQ(got.num_consumers, config.num_consumers);
    }
    ASSERT_NE(loaded->application, nullptr);
    // Only data blobs with at least one dimension are expected back, so the others in the saved
    // application are left out of the count.
    size_t saved_blobs = 0;
    for (const mapping::CompiledMemoryBlob* blob : saved_->application->blobs()) {
      if (blob->IsDataBlob() && blob->ToDataBlob()->dimensions() > 0) ++saved_blobs;
    }
    ASSERT_EQ(loaded->application->blobs().size(), saved_blobs);
    for (const mapping::CompiledMemoryBlob* blob : loaded->application->blobs()) {
      EXPECT_NE(blob->host_address(), nullptr) << blob->name();
    }
    // Stripes are compared by position, so the file has to keep their order as well as their
    // content.
    ASSERT_EQ(loaded->stripe_configurations.size(), saved_->stripe_configurations.size());
    for (size_t s = 0; s < loaded->stripe_configurations.size(); ++s) {
      const StripeConfiguration& got = loaded->stripe_configurations[s];
      const StripeConfiguration& want = saved_->stripe_configurations[s];
      EXPECT_EQ(got.stripe_id, want.stripe_id);
      EXPECT_EQ(got.stp_symbol_values, want.stp_symbol_values);
      ASSERT_EQ(got.dma_channel_configurations.size(), want.dma_channel_configurations.size());
      for (const auto& [id, channel] : want.dma_channel_configurations) {
        ExpectSameChannel(got.dma_channel_configurations.at(id), channel);
      }
    }
    if (csr) {
      ASSERT_EQ(loaded->program_binaries.size(), saved_->program_binaries.size());
      for (const auto& [stp, binary] : saved_->program_binaries) {
        EXPECT_EQ(loaded->program_binaries.at(stp).bytes, binary.bytes);
      }
    } else {
      ASSERT_EQ(loaded->ram_images.size(), saved_->ram_images.size());
      // RAM images are compared by name and size. Their bytes were already tied to the file name
      // by the hash check on the saved files above.
      for (const auto& [stp, image] : saved_->ram_images) {
        EXPECT_EQ(loaded->ram_images.at(stp).name(), image.name());
        EXPECT_EQ(loaded->ram_images.at(stp).buffer()->size_bytes(), image.buffer()->size_bytes());
      }
    }
    // A job of the loaded graph configures the device.
    UlxJob* job = nullptr;
    // Creating and configuring a job shows that the loaded parts work together on the device,
    // which comparing fields alone cannot show. The fixture's job list takes the job.
    ASSERT_EQ(UlxCreateJob(loaded, &job), ULX_SUCCESS);
    jobs_.push_back(job);
    EXPECT_EQ(job->ConfigureDevice(AllSteps(), false, false), ULX_SUCCESS);
    // Released while the upload mode they were compiled in is still in force, before the next pass
    // switches it. The loaded graph stays alive until TearDown.
    UlxDeleteCompiledGraph(saved_);
    saved_ = nullptr;
    UlxDeleteGraph(source_graph_);
    source_graph_ = nullptr;
  }
}

// Smaller requests rebuild the pipeline from the file; larger or mixed ones are refused.
TEST_F(LoaderTest, RequestSizesAgainstTheStoredMaximum) {
  CompileAndSave("g");
  {
    // 48 is below the stored 64 and 32 equals the stored 32. One smaller dimension with the rest
    // equal counts as smaller, so the graph can serve the request.
    Request(48, 32);
    UlxCompiledGraph* loaded = nullptr;
    ASSERT_EQ(Load("g", &loaded), ULX_SUCCESS);
    EXPECT_EQ(loaded->pcg_extent_comparison, ULX_PCG_SMALLER_DIMENSIONS);
    // The stored stripes do not fit 48 columns, so a pipeline was rebuilt from the file to compute
    // new ones. rebuilt_pipeline owns it and has to stay with the graph for as long as pipeline()
    // points into it.
    ASSERT_NE(loaded->pipeline(), nullptr);
    EXPECT_NE(loaded->rebuilt_pipeline, nullptr);
    // The transfer node carries the requested size, not the stored maximum of 64.
    EXPECT_EQ(loaded->transfer_nodes.at(nodes_req_[0]).type.shape.dim[0].extent, 48u);
    // 48 columns still need two stripes, the second one 16 columns wide instead of 32.
    EXPECT_EQ(loaded->stripe_configurations.size(), 2u);
  }
  // 65 x 32 has one larger and one equal dimension, which counts as larger. 48 x 33 has one
  // smaller and one larger, which no single verdict covers, so it gets the message for mixed
  // sizes.
  struct {
    uint64_t width, height;
    const char* error;
  } refused[] = {
      {65, 32, "Actual dimensions in transfer_nodes bigger than maximum dimension in corresponding pcg transfer_nodes"},
      {48, 33, "Input transfer_nodes is unequal (some nodes are larger, and some are smaller) compared to pcg"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.width);
    Request(c.width, c.height);
    UlxCompiledGraph* loaded = nullptr;
    // Takes out what was logged before, so the checks below see only the lines of this load.
    TakeLogLines(kLogError);
    EXPECT_EQ(Load("g", &loaded), ULX_FAILURE);
    EXPECT_EQ(loaded, nullptr);
    const std::vector<std::string> errors = TakeLogLines(kLogError);
    EXPECT_TRUE(AnyLineHas(errors, c.error));
    EXPECT_TRUE(AnyLineHas(errors, "Load PCG: could not find! Elapsed time(us): "));
  }
}

// What a stripe configuration sets up, without the places the mapping chose (channel ids, line-buffer
// ids and base addresses): the channels' regions, offsets and sheets, the line buffers' sizes and
// offsets, and the processors' region symbols.
std::multiset<std::string> StripeValues(const StripeConfiguration& stripe) {
  // A multiset, because without the ids two channels or line buffers can give the same text and
  // their number still has to match. Its sorted order also makes the result independent of the
  // order in which the maps are walked. A buffer of 32 x 32 pixels with one component at offset
  // (32, 0) becomes "lb 32x32x1 at 32:0".
  std::multiset<std::string> values;
  for (const auto& [id, channel] : stripe.dma_channel_configurations) {
    std::ostringstream text;
    text << "channel " << channel.image_region << " lb_off " << channel.linebuffer_offset.first << ":"
         << channel.linebuffer_offset.second << " im_off " << channel.image_offset.first << ":"
         << channel.image_offset.second << " sheet " << channel.sheet_size.first << ":" << channel.sheet_size.second
         << " height " << channel.stripe_height;
    values.insert(text.str());
  }
  for (const auto& [id, config] : stripe.linebuffer_configs) {
    values.insert("lb " + std::to_string(config.image_width) + "x" + std::to_string(config.image_height) + "x" +
                  std::to_string(config.num_components) + " at " + std::to_string(config.image_offset.x) + ":" +
                  std::to_string(config.image_offset.y));
  }
  // The STP number stays in the text, so two stripes match only when the same processors get the
  // same symbol values.
  for (const auto& [stp, symbols] : stripe.stp_symbol_values) {
    for (const auto& [name, value] : symbols) values.insert("stp " + std::to_string(stp) + " " + name + "=" +
                                                            std::to_string(value));
  }
  return values;
}

// A smaller request gets the stripes of its own sizes: the same stripes, channels, line-buffer sizes
// and region symbols as the graph compiled for those sizes, not the stored ones; a graph stored
// without stripes gets one stripe of the request's sizes. A request of the stored sizes after a
// smaller one keeps the stored stripes.
TEST_F(LoaderTest, SmallerRequestsRecomputeTheStripes) {
  // The expected number of stripes is the width divided by 32 and rounded up: 48, 64 and 40
  // columns give 2, and 32 columns give 1. The unstriped row expects the single stripe the loader
  // makes for a graph stored without any.
  struct Case {
    bool striped;
    uint64_t width, height;
    size_t stripes;
  } cases[] = {{true, 48, 32, 2}, {true, 32, 32, 1}, {true, 64, 16, 2}, {true, 40, 24, 2}, {false, 48, 24, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + (c.striped ? " striped" : ""));
    // The reference is a graph compiled directly for the requested sizes. Its values are copied
    // out as text because the second CompileAndSave below deletes this graph.
    CompileAndSave("direct", c.striped, {}, c.width, c.height);
    std::vector<std::multiset<std::string>> want;
    for (const StripeConfiguration& stripe : saved_->stripe_configurations) want.push_back(StripeValues(stripe));
    if (!c.striped) {
      // The unstriped compile keeps no stripe: its one stripe is what its job is set up with.
      StripeConfiguration whole;
      // Builds the stripe from the graph's own line buffers and the channels of its transfer
      // nodes, keyed by id as in a stored stripe, so StripeValues can treat both alike.
      for (const auto& [id, config] : saved_->linebuffer_configs()) whole.linebuffer_configs.emplace(id, config);
      for (const auto& [node, transfer] : saved_->transfer_nodes) {
        for (const DmaChannelConfig& channel : transfer.dma_channels) {
          whole.dma_channel_configurations.emplace(channel.channel_id, channel);
        }
      }
      want.push_back(StripeValues(whole));
    }
    // For the unstriped row this also shows that the compile itself kept no stripe: the only entry
    // is the one assembled above.
    ASSERT_EQ(want.size(), c.stripes);
    // Replaces the reference by the graph to be loaded, compiled for the default 64 x 32.
    CompileAndSave("g", c.striped);
    const std::vector<StripeConfiguration> stored = saved_->stripe_configurations;
    Request(c.width, c.height);
    UlxCompiledGraph* loaded = nullptr;
    ASSERT_EQ(Load("g", &loaded), ULX_SUCCESS);
    ASSERT_EQ(loaded->stripe_configurations.size(), c.stripes);
    for (size_t i = 0; i < c.stripes; ++i) {
      SCOPED_TRACE(i);
      // Recomputed stripes are numbered from 0 again, whatever the stored ones were.
      EXPECT_EQ(loaded->stripe_configurations[i].stripe_id, static_cast<int32_t>(i));
      EXPECT_EQ(StripeValues(loaded->stripe_configurations[i]), want[i]);
    }
    // The last stripe of a smaller request is not the stored last stripe.
    if (c.striped) {
      // Guards against stored stripes passing as recomputed ones. For 48 x 32 the last stripe
      // covers 16 columns where the stored one covers 32; for 32 x 32 it starts at column 0
      // instead of 32.
      EXPECT_NE(StripeValues(loaded->stripe_configurations.back()), StripeValues(stored.back()));
    }
  }
  // Through a preloaded set: a smaller request, then the stored sizes again on the same graph.
  UlxPrecompiledGraphs* set = nullptr;
  // The folder holds the graph of the last row, which was compiled without striping. Inside the
  // set it is found under its folder name "g".
  ASSERT_EQ(system(("mkdir -p " + dir_ + "/root && mv " + dir_ + "/g " + dir_ + "/root/g").c_str()), 0);
  ASSERT_EQ(UlxPreloadPrecompiledGraphs((dir_ + "/root").c_str(), "graph.pcg", nullptr, &set), ULX_SUCCESS);
  const char* names[] = {"__a", "__b"};
  UlxCompileGraphInfo info{device_.get(), nullptr, 0, nullptr, 0};
  UlxCompiledGraph* graph = nullptr;
  Request(32, 32);
  ASSERT_EQ(UlxCreateCompiledGraph(set, "g", nodes_req_.data(), names, 2, &info, &graph), ULX_SUCCESS);
  // The graph was stored without stripes, so the smaller request gives it one of its own.
  EXPECT_EQ(graph->stripe_configurations.size(), 1u);
  // Deleting a graph that belongs to a set releases it for the next request; the set keeps the
  // object.
  UlxDeleteCompiledGraph(graph);
  Request(64, 32);
  ASSERT_EQ(UlxCreateCompiledGraph(set, "g", nodes_req_.data(), names, 2, &info, &graph), ULX_SUCCESS);
  // The stripe made for the 32 x 32 request must be gone again, since the saved graph for the
  // stored sizes has none.
  ASSERT_EQ(graph->stripe_configurations.size(), saved_->stripe_configurations.size());
  for (size_t i = 0; i < saved_->stripe_configurations.size(); ++i) {
    EXPECT_EQ(StripeValues(graph->stripe_configurations[i]), StripeValues(saved_->stripe_configurations[i]));
  }
  UlxDeleteCompiledGraph(graph);
  UlxDeletePrecompiledGraphs(set);

  // A preloaded striped graph served for two smaller requests in turn: the second one's stripes are
  // those of a graph compiled for its sizes (nothing of the first request's stripes stays).
  CompileAndSave("direct", true, {}, 40, 24);
  // The expected values for 40 x 24, taken from a direct compile: one stripe of 32 columns and one
  // of 8. They are copied before saved_ is replaced.
  std::vector<std::multiset<std::string>> want;
  for (const StripeConfiguration& stripe : saved_->stripe_configurations) want.push_back(StripeValues(stripe));
  CompileAndSave("s", true);
  ASSERT_EQ(system(("mkdir -p " + dir_ + "/striped && mv " + dir_ + "/s " + dir_ + "/striped/s").c_str()), 0);
  ASSERT_EQ(UlxPreloadPrecompiledGraphs((dir_ + "/striped").c_str(), "graph.pcg", nullptr, &set), ULX_SUCCESS);
  // The first request reshapes the pipeline that the set shares between its requests. The second
  // is smaller in both directions, so sizes left behind by the first would show in its stripes.
  Request(48, 32);
  ASSERT_EQ(UlxCreateCompiledGraph(set, "s", nodes_req_.data(), names, 2, &info, &graph), ULX_SUCCESS);
  EXPECT_EQ(graph->stripe_configurations.size(), 2u);
  UlxDeleteCompiledGraph(graph);
  Request(40, 24);
  ASSERT_EQ(UlxCreateCompiledGraph(set, "s", nodes_req_.data(), names, 2, &info, &graph), ULX_SUCCESS);
  ASSERT_EQ(graph->stripe_configurations.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(StripeValues(graph->stripe_configurations[i]), want[i]);
  }
  UlxDeleteCompiledGraph(graph);
  UlxDeletePrecompiledGraphs(set);
}

// Dimension 0 is the width and takes `min_x`; dimension 1 is the height and starts at 0.
// Everything else is zeroed, so two types built with the same arguments differ in nothing.
UlxParameterType Type2d(UlxNumericType element, UlxDimensionKind kind, uint64_t w, uint64_t h, int64_t min_x = 0) {
  UlxParameterType type{};
  type.element_type = element;
  type.shape.dimensions = 2;
  type.shape.dim[0] = UlxDimension{kind, w, min_x};
  type.shape.dim[1] = UlxDimension{kind, h, 0};
  return type;
}

// The comparison over the nodes of a request: each row adds (requested, stored) pairs in order.
TEST(PcgDimensionComparisonTest, StateMachine) {
  // The rows show how the verdict builds up. An equal node leaves the verdict as it is, so smaller
  // followed by equal stays smaller. Larger and smaller together become unequal, within one node
  // or across two. Incompatible is final: an equal node after it changes nothing, and the minimums
  // are then reported as unequal even where they agree.
  const UlxParameterType stored = Type2d(ULX_UINT16, ULX_ACTUAL_SIZE, 64, 32);
  struct Case {
    const char* what;
    std::vector<UlxParameterType> requests;  // each compared with `stored`
    int32_t extents, minimums;
  } cases[] = {
      {"equal", {stored, stored}, ULX_PCG_EQUAL_DIMENSIONS, ULX_PCG_EQUAL_DIMENSIONS},
      {"smaller",
       {Type2d(ULX_UINT16, ULX_ACTUAL_SIZE, 32, 32), stored},
       ULX_PCG_SMALLER_DIMENSIONS,
       ULX_PCG_EQUAL_DIMENSIONS},
      {"larger",
       {stored, Type2d(ULX_UINT16, ULX_ACTUAL_SIZE, 64, 40)},
       ULX_PCG_LARGER_DIMENSIONS,
       ULX_PCG_EQUAL_DIMENSIONS},
      {"mixed in one node",
       {Type2d(ULX_UINT16, ULX_ACTUAL_SIZE, 32, 40)},
       ULX_PCG_UNEQUAL_DIMENSIONS,
       ULX_PCG_EQUAL_DIMENSIONS},
      {"mixed over nodes",
       {Type2d(ULX_UINT16, ULX_ACTUAL_SIZE, 65, 32), Type2d(ULX_UINT16, ULX_ACTUAL_SIZE, 64, 8)},
       ULX_PCG_UNEQUAL_DIMENSIONS,
       ULX_PCG_EQUAL_DIMENSIONS},
      {"minimum differs",
       {Type2d(ULX_UINT16, ULX_ACTUAL_SIZE, 64, 32, 4)},
       ULX_PCG_EQUAL_DIMENSIONS,
       ULX_PCG_UNEQUAL_DIMENSIONS},
      {"element type",
       {stored, Type2d(ULX_INT16, ULX_ACTUAL_SIZE, 64, 32)},
       ULX_PCG_INCOMPATIBLE_DIMENSIONS,
       ULX_PCG_UNEQUAL_DIMENSIONS},
      {"kind", {Type2d(ULX_UINT16, ULX_MAX_SIZE, 64, 32)}, ULX_PCG_INCOMPATIBLE_DIMENSIONS, ULX_PCG_UNEQUAL_DIMENSIONS},
      {"incompatible stays",
       {Type2d(ULX_INT8, ULX_ACTUAL_SIZE, 64, 32), stored},
       ULX_PCG_INCOMPATIBLE_DIMENSIONS,
       ULX_PCG_UNEQUAL_DIMENSIONS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object per row, since the verdict accumulates over the calls to Add.
    PcgDimensionComparison comparison;
    for (const UlxParameterType& request : c.requests) comparison.Add(request, stored);
    EXPECT_EQ(comparison.extent_comparison(), c.extents);
    EXPECT_EQ(comparison.min_comparison(), c.minimums);
  }
  // A stored dimension of unknown size matches nothing, and a count of dimensions must agree.
  const UlxParameterType unknown = Type2d(ULX_UINT16, ULX_UNKNOWN_SIZE, 64, 32);
  PcgDimensionComparison with_unknown;
  // The same type on both sides, so a plain comparison for equality would wrongly accept it.
  with_unknown.Add(unknown, unknown);
  EXPECT_EQ(with_unknown.extent_comparison(), ULX_PCG_INCOMPATIBLE_DIMENSIONS);
  UlxParameterType three = stored;
  // Only the count differs from the stored type; the two dimensions in use are the same.
  three.shape.dimensions = 3;
  PcgDimensionComparison counts;
  counts.Add(three, stored);
  EXPECT_EQ(counts.extent_comparison(), ULX_PCG_INCOMPATIBLE_DIMENSIONS);
  // Written as plain numbers so that the accepted values themselves are pinned: a graph may serve
  // a request only for 5 and 7.
  for (int32_t result : {0, 2, 3, 4, 5, 6, 7}) {
    EXPECT_EQ(IsSuccessfulFindPcgResult(result), result == 5 || result == 7) << result;
  }
}

// A device with fewer STPs than the stored graph uses; external symbols with the check on and off.
TEST_F(LoaderTest, DeviceResourcesAndExternalSymbols) {
  int16_t gain = 3;
  // The setting points at `gain` and does not hold the value, so the variable has to outlive every
  // compile and load that uses it. The type stays without dimensions, which makes it a scalar.
  UlxParameterSetting setting{nullptr, "gain", {}, &gain};
  setting.type.element_type = ULX_INT16;
  CompileAndSave("g", false, {setting});
  const PrecompiledGraph message = ReadPcg("g");
  ASSERT_EQ(message.external_symbols().symbol_size(), 1);
  EXPECT_EQ(message.external_symbols().symbol(0).value(), 3);
  UlxDeleteCompiledGraph(saved_);
  saved_ = nullptr;
  Request(64, 32);
  UlxCompiledGraph* loaded = nullptr;
  EXPECT_EQ(Load("g", &loaded, &setting, 1), ULX_SUCCESS);
  int16_t other = 4;
  // Same name and type as the stored symbol, so the value, 4 against the stored 3, is the only
  // difference.
  UlxParameterSetting wrong = setting;
  wrong.value = &other;
  TakeLogLines(kLogError);
  EXPECT_EQ(Load("g", &loaded, &wrong, 1), ULX_FAILURE);
  std::vector<std::string> errors = TakeLogLines(kLogError);
  EXPECT_TRUE(AnyLineHas(errors, "Mismatched external symbol values; proto: 3, compile graph info: 4, name gain"));
  EXPECT_TRUE(AnyLineHas(errors, "Verifying external symbols failed"));
  // Without settings the counts already differ, 1 stored against 0 given, and that has a message
  // of its own.
  EXPECT_EQ(Load("g", &loaded), ULX_FAILURE);
  EXPECT_TRUE(
      AnyLineHas(TakeLogLines(kLogError), "Symbol size mismatch: proto has 1 symbols, but compiled graph has 0"));
  setenv("HL_IPU_VERIFY_PRECOMPILED_GRAPH", "none", 1);
  // The variable was already read by the loads above, so setting it has no effect until the cached
  // reading is dropped. After that the mismatched value 4 is accepted.
  ResetVerifyPrecompiledGraphForTesting();
  EXPECT_EQ(Load("g", &loaded, &wrong, 1), ULX_SUCCESS);

  UlxDeleteGraph(source_graph_);
  source_graph_ = nullptr;
  // Sets up a device that lacks STP 2, which the stored graph uses. The symbol check is still
  // switched off by "none" here, so the failure below shows that the resource check does not
  // depend on that variable.
  InitializeDevice(1, 2, 4);
  base_testing::TakeAndroidLog();
  EXPECT_EQ(Load("g", &loaded, &setting, 1), ULX_FAILURE);
  bool info = false, error = false;
  // One pass over the log looks for both lines: the info line naming the missing STP and the error
  // line summing up the refusal.
  for (const base_testing::AndroidLogEntry& entry : base_testing::TakeAndroidLog()) {
    info = info || (entry.priority == kLogInfo &&
                    entry.text.find("Device does not have STP: 2 required by precompiled_graph") != std::string::npos);
    error = error ||
            (entry.priority == kLogError &&
             entry.text.find(" does not contain all resources required by precompiled graph") != std::string::npos);
  }
  EXPECT_TRUE(info);
  EXPECT_TRUE(error);
}

// Files edited or cut in the test: each is refused with an ERROR naming the file and the problem,
// and the device stays usable for a good load afterwards.
TEST_F(LoaderTest, BrokenFilesAreRefused) {
  CompileAndSave("g");
  const std::string good = ReadFile(PcgPath("g"));
  const PrecompiledGraph base = ReadPcg("g");
  // The edits below reach for the first blob and the first stripe, and a protobuf index past the
  // end is not allowed.
  ASSERT_GT(base.program_blobs().blob_size(), 0);
  ASSERT_GT(base.stripe_configuration_size(), 0);
  const std::string first_binary = dir_ + "/g/" + base.program_blobs().blob(0).filename();
  const std::string binary_bytes = ReadFile(first_binary);
  using Edit = void (*)(PrecompiledGraph*);
  // A row either edits the parsed message, giving a file that parses but breaks one rule, or
  // supplies raw bytes that do not parse. The lambdas capture nothing, so they convert to plain
  // function pointers.
  struct Case {
    const char* what;
    Edit edit;  // null: the bytes below
    std::string bytes;
    const char* error;
  } cases[] = {
      {"truncated", nullptr, good.substr(0, good.size() / 2), "does not parse"},
      {"garbage", nullptr, std::string(64, '\xff'), "does not parse"},
      {"binary outside the folder",
       [](PrecompiledGraph* m) { m->mutable_program_blobs()->mutable_blob(0)->set_filename("../x.bpisa"); }, "",
       "is not a plain name in the binary folder"},
      {"binary of the other mode",
       [](PrecompiledGraph* m) {
         // This type belongs to register upload, while this test compiles and loads with DMA
         // upload.
         m->mutable_program_blobs()->mutable_blob(0)->set_type(
             precompiled_graph_proto::ProgramBinary::BINARY_TYPE_BLOB);
       },
       "", "cannot be used by DMA upload"},
      {"binary size", [](PrecompiledGraph* m) { m->mutable_program_blobs()->mutable_blob(0)->set_size_bytes(3); }, "",
       "bytes, not 3"},
      {"dimension index",
       [](PrecompiledGraph* m) {
         // The shape has two dimensions, so 7 is not the index of either.
         m->mutable_transfer_nodes()
             ->mutable_transfer_node(0)
             ->mutable_parameter_type()
             ->mutable_shape()
             ->mutable_dimension(1)
             ->set_index(7);
       },
       "", "ParameterDimension.index 7"},
      {"terminal",
       [](PrecompiledGraph* m) { m->mutable_transfer_nodes()->mutable_transfer_node(0)->set_source_terminal(9); }, "",
       "Invalid DmaChannelTerminal: 9"},
      {"stripe blob id",
       [](PrecompiledGraph* m) {
         // A symbol bound to a blob needs that blob's address, so an id that names no stored blob
         // has to be refused before the stripe is used.
         m->mutable_stripe_configuration(0)
             ->mutable_stp_configuration(0)
             ->mutable_late_bound_symbol(0)
             ->set_data_blob_id(99);
       },
       "", "no data blob 99"},
      {"graph name", [](PrecompiledGraph* m) { m->set_name("../g"); }, "", "holds \"/\" or \"..\""},
      {"partitions", [](PrecompiledGraph* m) { m->mutable_application()->mutable_data_blob(0)->set_partitions(3); }, "",
       "number of partitions must be 1, 2, 4, or 8"},
      {"translator option", [](PrecompiledGraph* m) { m->mutable_translator_options()->add_option_name("no_such"); },
       "", "unequal name and value lists"},
      {"gathering pipeline",
       [](PrecompiledGraph* m) {
         // Name and value are added as a pair, so the lists stay equal in length and the file is
         // refused for what the option asks. The row before adds a name alone and fails on the
         // lengths.
         m->mutable_translator_options()->add_option_name("enable_dma_gather");
         m->mutable_translator_options()->add_option_value("1");
       },
       "", "gathers through DMA"},
      {"channel line buffer",
       [](PrecompiledGraph* m) {
         // The channel still names a pool in use but a line buffer without a configuration.
         m->mutable_transfer_nodes()->mutable_transfer_node(0)->mutable_dma_channel(0)->mutable_linebuffer_address()->set_lb_id(
             7);
       },
       "", "line buffer 0:7 is not configured"},
      {"channel region",
       [](PrecompiledGraph* m) {
         // The region of a 32-column stripe ends at column 31, so a left edge of 40 lies beyond
         // its right edge.
         m->mutable_transfer_nodes()->mutable_transfer_node(1)->mutable_dma_channel(0)->mutable_image_region()->set_left(
             40);
       },
       "", "is not a valid region"},
      {"channel offsets",
       [](PrecompiledGraph* m) {
         // A channel's image offset and line-buffer offset must add up to the origin of its
         // region. Changing one of them alone breaks that sum.
         m->mutable_transfer_nodes()->mutable_transfer_node(0)->mutable_dma_channel(0)->mutable_image_offset()->set_x(5);
       },
       "", "do not add up to the region's origin"},
      {"line-buffer components",
       [](PrecompiledGraph* m) {
         // One more than the largest count the message allows.
         m->mutable_linebuffer_configurations()->mutable_linebuffer_configuration(0)->mutable_linebuffer_config()->set_z(
             256);
       },
       "", "line buffer 0:0 has 256 components a pixel; a line buffer holds at most 255"},
      {"stripe channel line buffer",
       [](PrecompiledGraph* m) {
         // Here the channel of a stripe is changed and those of the transfer nodes are left
         // intact, so the stripes need the same check of their own.
         m->mutable_stripe_configuration(1)
             ->mutable_dma_channel_configuration(0)
             ->mutable_linebuffer_address()
             ->set_pool_id(5);
       },
       "", "stripe 1: DMA channel"},
      {"stripe channel outside the image",
       [](PrecompiledGraph* m) {
         // Columns 100 to 131 keep the region 32 wide, and the image offset is recomputed so that
         // the two offsets still add up to 100. The channel is consistent in itself, and only the
         // comparison with the 64 columns of the image can refuse it.
         auto* channel = m->mutable_stripe_configuration(1)->mutable_dma_channel_configuration(0);
         channel->mutable_image_region()->set_left(100);
         channel->mutable_image_region()->set_right(131);
         channel->mutable_image_offset()->set_x(100 - channel->linebuffer_offset().x());
       },
       "", "does not fit the image of 64 x 32"},
  };
  // The request has the stored sizes, so none of the refusals below can come from the size
  // comparison.
  Request(64, 32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.bytes;
    if (c.edit != nullptr) {
      // Each row edits a fresh copy, so the changes of one row do not reach the next.
      PrecompiledGraph edited = base;
      c.edit(&edited);
      bytes = edited.SerializeAsString();
    }
    WriteFile(PcgPath("g"), bytes);
    TakeLogLines(kLogError);
    UlxCompiledGraph* loaded = nullptr;
    EXPECT_EQ(Load("g", &loaded), ULX_FAILURE);
    EXPECT_EQ(loaded, nullptr);
    const std::vector<std::string> errors = TakeLogLines(kLogError);
    EXPECT_TRUE(AnyLineHas(errors, c.error));
    EXPECT_TRUE(AnyLineHas(errors, "g/graph.pcg"));
  }
  // A smaller request recomputes the stripes from the stored mapping: a transfer node whose channel
  // fills no line buffer that the mapping gives its DMA stage is refused then.
  {
    PrecompiledGraph edited = base;
    // Only the pointer id changes. The line buffer it belongs to is still configured, so the fault
    // comes to light only when the channel is looked up by its full address while the stripes are
    // recomputed.
    edited.mutable_transfer_nodes()->mutable_transfer_node(0)->mutable_dma_channel(0)->mutable_linebuffer_address()->set_ptr_id(
        3);
    WriteFile(PcgPath("g"), edited.SerializeAsString());
    Request(48, 32);
    UlxCompiledGraph* smaller = nullptr;
    TakeLogLines(kLogError);
    EXPECT_EQ(Load("g", &smaller), ULX_FAILURE);
    EXPECT_EQ(smaller, nullptr);
    EXPECT_TRUE(AnyLineHas(TakeLogLines(kLogError), "has no DMA channel for lb address"));
    // Back to the stored sizes for the checks of the binary below.
    Request(64, 32);
  }
  // A binary whose content no longer hashes to its name.
  WriteFile(PcgPath("g"), good);
  std::string changed = binary_bytes;
  // Flips one bit and keeps the length, so the size check passes and only the hash can notice the
  // change.
  changed[0] = static_cast<char>(changed[0] ^ 1);
  WriteFile(first_binary, changed);
  UlxCompiledGraph* loaded = nullptr;
  EXPECT_EQ(Load("g", &loaded), ULX_FAILURE);
  EXPECT_TRUE(AnyLineHas(TakeLogLines(kLogError), "content does not match the hash it is named after"));
  WriteFile(first_binary, binary_bytes);
  // With the bytes restored the same device loads the graph, so the refusals before it left
  // nothing behind that blocks a good load.
  EXPECT_EQ(Load("g", &loaded), ULX_SUCCESS);
}

// Files whose pipeline rebuilds but whose mapping or shape the stripe building could not use: a
// smaller request (which recomputes the stripes) is refused, by the loader and by a preloaded set,
// naming the file and the problem; the set still serves the stored sizes and the device loads the
// intact file afterwards.
TEST_F(LoaderTest, DoctoredMappingsAreRefusedWhenTheStripesAreRecomputed) {
  // The folder sits below "root" so that the same file can be loaded directly as "root/g" and
  // preloaded from "root" under the base name "g".
  CompileAndSave("root/g");
  const std::string good = ReadFile(PcgPath("root/g"));
  const PrecompiledGraph base = ReadPcg("root/g");
  // The first row edits mapping entry 0, which must exist.
  ASSERT_GT(base.pipeline_mapping().compute_stage_mapping_size(), 0);
  using Edit = void (*)(PrecompiledGraph*);
  struct Case {
    const char* what;
    Edit edit;
    const char* error;
  } cases[] = {
      {"compute stage on STP 0",
       [](PrecompiledGraph* m) { m->mutable_pipeline_mapping()->mutable_compute_stage_mapping(0)->set_stp_id(0); },
       "is mapped to STP 0"},
      {"compute stage on a negative STP",
       [](PrecompiledGraph* m) {
         // Changes every compute stage, so the result does not depend on which stage is looked at
         // first.
         for (auto& entry : *m->mutable_pipeline_mapping()->mutable_compute_stage_mapping()) entry.set_stp_id(-3);
       },
       "is mapped to STP -3"},
      {"stored shape without stage regions", [](PrecompiledGraph* m) { m->mutable_pipeline_shape()->clear_stage_shape(); },
       "the reference shape has no region for"},
      {"stage stride 0",
       [](PrecompiledGraph* m) {
         for (auto& stage : *m->mutable_pipeline_graph()->mutable_stage()) stage.mutable_stride()->set_x(0);
       },
       "not a positive one"},
      {"negative stage stride",
       [](PrecompiledGraph* m) {
         for (auto& stage : *m->mutable_pipeline_graph()->mutable_stage()) stage.mutable_stride()->set_y(-4);
       },
       "not a positive one"},
      {"a stage writing more columns at a time than a stripe of its output holds",
       [](PrecompiledGraph* m) {
         // The edges into the buffers of "__b": the writes of the stage that computes the output.
         for (auto& edge : *m->mutable_pipeline_graph()->mutable_edge()) {
           for (const auto& buffer : m->pipeline_graph().buffer()) {
             if (buffer.program_buffer_name() == "__b" && edge.dest() == buffer.name()) {
               // An end of 37 lies beyond column 31, the last one in the 32-column stripe of the
               // output, so the stage would write past the region it was given.
               edge.mutable_offset_x()->set_end(37);
             }
           }
         }
       },
       "stripe 0: buffer __b of region (0,31:0,31) is smaller than what stage inc writes of it at a time"},
      {"a read buffer that is not padded but keeps a padding region",
       [](PrecompiledGraph* m) {
         for (auto& buffer : *m->mutable_pipeline_graph()->mutable_buffer()) {
           if (buffer.program_buffer_name() != "__a") continue;
           // The region is the whole 64 x 32 image, valid in itself. It is refused because the
           // method says that nothing is padded.
           auto* padding = buffer.mutable_padding();
           padding->set_method(precompiled_graph_proto::PaddingParameter::DO_NOT_PAD);
           padding->mutable_padding_region()->set_left(0);
           padding->mutable_padding_region()->set_right(63);
           padding->mutable_padding_region()->set_top(0);
           padding->mutable_padding_region()->set_bottom(31);
         }
       },
       "is not padded but has the padding region (0,63:0,31)"},
      {"stored line-buffer sizes with a negative count of reused rows",
       [](PrecompiledGraph* m) {
         for (auto& shape : *m->mutable_pipeline_shape()->mutable_buffer_shape()) {
           auto* size = shape.mutable_line_buffer_size();
           // The size kind is tested first because a mutable_ call creates the field when it is
           // absent, which would give the buffer a second kind of size. The refusal carries the
           // text of a failed check, yet it has to come back as a failed load and must not end the
           // process.
           if (size->has_fb_size()) size->mutable_fb_size()->set_reuse_rows(-1);
           if (size->has_sb_size()) size->mutable_sb_size()->set_reuse_rows(-1);
         }
       },
       "Check failed: config.num_reuse_rows >= 0 (-1 vs. 0)"},
  };
  const char* names[] = {"__a", "__b"};
  UlxCompileGraphInfo info{device_.get(), nullptr, 0, nullptr, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrecompiledGraph edited = base;
    c.edit(&edited);
    WriteFile(PcgPath("root/g"), edited.SerializeAsString());
    // Smaller than the stored width, so the stripes have to be recomputed and the edited mapping
    // is really used.
    Request(48, 32);
    TakeLogLines(kLogError);
    UlxCompiledGraph* loaded = nullptr;
    EXPECT_EQ(Load("root/g", &loaded), ULX_FAILURE);
    EXPECT_EQ(loaded, nullptr);
    std::vector<std::string> errors = TakeLogLines(kLogError);
    EXPECT_TRUE(AnyLineHas(errors, c.error));
    EXPECT_TRUE(AnyLineHas(errors, "root/g/graph.pcg"));

    UlxPrecompiledGraphs* set = nullptr;
    // Preloading accepts the file because its pipeline can be rebuilt. The problem appears only
    // when a request needs new stripes.
    ASSERT_EQ(UlxPreloadPrecompiledGraphs((dir_ + "/root").c_str(), "graph.pcg", nullptr, &set), ULX_SUCCESS);
    ASSERT_EQ(set->pcgs_.count("g"), 1u);
    UlxCompiledGraph* created = nullptr;
    EXPECT_EQ(UlxCreateCompiledGraph(set, "g", nodes_req_.data(), names, 2, &info, &created), ULX_FAILURE);
    EXPECT_EQ(created, nullptr);
    errors = TakeLogLines(kLogError);
    EXPECT_TRUE(AnyLineHas(errors, c.error));
    // A set reports the base name, where the direct load above reports the path of the file.
    EXPECT_TRUE(AnyLineHas(errors, "Create compiled graph: PCG g:"));
    // The stored sizes need no recomputation: the set still serves them with the preloaded graph.
    Request(64, 32);
    ASSERT_EQ(UlxCreateCompiledGraph(set, "g", nodes_req_.data(), names, 2, &info, &created), ULX_SUCCESS);
    // The set hands out its own preloaded object, so the failed request before it must have left
    // that object free and usable.
    EXPECT_EQ(created, set->pcgs_.at("g").first.get());
    // The graph is released first because it belongs to the set that is deleted next.
    UlxDeleteCompiledGraph(created);
    UlxDeletePrecompiledGraphs(set);

    // The intact file is put back, and the same smaller request must now load on the device that
    // just refused the edited one.
    WriteFile(PcgPath("root/g"), good);
    Request(48, 32);
    ASSERT_EQ(Load("root/g", &loaded), ULX_SUCCESS);
    EXPECT_EQ(loaded->stripe_configurations.size(), 2u);
  }
}

// A root with PCGs one and two levels deep, the binary folder and an empty folder; create, release
// and create again; unknown names; jobs of graphs from the set.
TEST_F(LoaderTest, PreloadedSets) {
  CompileAndSave("root/a");
  // Moves the first graph to "root/b/c", two levels down, and adds two folders without a graph
  // file. The next compile puts a new graph at "root/a", one level down.
  ASSERT_EQ(system(("mkdir -p " + dir_ + "/root/b && mv " + dir_ + "/root/a " + dir_ + "/root/b/c && mkdir -p " + dir_ +
                    "/root/bpisa_dir " + dir_ + "/root/empty")
                       .c_str()),
            0);
  CompileAndSave("root/a");
  UlxPrecompiledGraphs* set = nullptr;
  ASSERT_EQ(UlxPreloadPrecompiledGraphs((dir_ + "/root").c_str(), "graph.pcg", nullptr, &set), ULX_SUCCESS);
  ASSERT_NE(set, nullptr);
  // Two graphs are found; the binary folder and the empty folder add nothing to the count and do
  // not fail the preload.
  EXPECT_TRUE(AnyLineHas(TakeLogLines(kLogInfo), "Preloaded 2 PCGs! Elapsed time(us): "));
  EXPECT_EQ(set->pcgs_.count("a"), 1u);
  // The base name is the folder directly below the root, so the graph in "b/c" is known as "b".
  EXPECT_EQ(set->pcgs_.count("b"), 1u);
  EXPECT_EQ(set->pipeline_mappings_.size(), 2u);

  Request(64, 32);
  const char* names[] = {"__a", "__b"};
  UlxCompileGraphInfo info{device_.get(), nullptr, 0, nullptr, 0};
  UlxCompiledGraph* first = nullptr;
  UlxCompiledGraph* second = nullptr;
  UlxCompiledGraph* third = nullptr;
  ASSERT_EQ(UlxCreateCompiledGraph(set, "a", nodes_req_.data(), names, 2, &info, &first), ULX_SUCCESS);
  // The first request gets the preloaded object itself, without another load.
  EXPECT_EQ(first, set->pcgs_.at("a").first.get());
  ASSERT_EQ(UlxCreateCompiledGraph(set, "a", nodes_req_.data(), names, 2, &info, &second), ULX_SUCCESS);
  // The preloaded graph is still in use, so the second request gets a separate graph that is not
  // marked as preloaded and is really freed when deleted.
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->is_preloaded);
  for (UlxCompiledGraph* graph : {first, second}) {
    UlxJob* job = nullptr;
    ASSERT_EQ(UlxCreateJob(graph, &job), ULX_SUCCESS);
    EXPECT_EQ(job->ConfigureDevice(AllSteps(), false, false), ULX_SUCCESS);
    // Each job is deleted while its graph is still alive.
    UlxDeleteJob(job);
  }
  UlxDeleteCompiledGraph(first);
  UlxDeleteCompiledGraph(second);
  // A smaller request takes the set's pipeline; after the release the graph serves other sizes.
  Request(32, 32);
  ASSERT_EQ(UlxCreateCompiledGraph(set, "a", nodes_req_.data(), names, 2, &info, &third), ULX_SUCCESS);
  // The release above made the preloaded object free again, so it is handed out a second time.
  EXPECT_EQ(third, first);
  // The pipeline comes from the set and is not rebuilt for the graph, so the graph does not own it
  // and the set must outlive the graph.
  EXPECT_EQ(third->pipeline(), set->pipeline_mappings_.at("a").pipeline);
  UlxDeleteCompiledGraph(third);
  Request(48, 32);
  ASSERT_EQ(UlxCreateCompiledGraph(set, "a", nodes_req_.data(), names, 2, &info, &third), ULX_SUCCESS);
  UlxDeleteCompiledGraph(third);
  // A larger request is refused and leaves the preloaded graph free.
  Request(80, 32);
  EXPECT_EQ(UlxCreateCompiledGraph(set, "b", nodes_req_.data(), names, 2, &info, &third), ULX_FAILURE);
  // Verification records the device before the sizes are compared, so a refusal has to clear it
  // again. A null device shows that the graph can serve another request.
  EXPECT_EQ(set->pcgs_.at("b").first->device, nullptr);
  TakeLogLines(kLogError);
  // An unknown base name has its own status, which lets a caller tell it from a graph that exists
  // but does not fit.
  EXPECT_EQ(UlxCreateCompiledGraph(set, "zz", nodes_req_.data(), names, 2, &info, &third), ULX_NOT_FOUND);
  EXPECT_TRUE(AnyLineHas(TakeLogLines(kLogError), "Create compiled graph: no PCG matching base name: zz"));
  EXPECT_EQ(UlxDeletePrecompiledGraphs(set), ULX_SUCCESS);
  // Deleting a null set is allowed and counts as success.
  EXPECT_EQ(UlxDeletePrecompiledGraphs(nullptr), ULX_SUCCESS);

  // An empty root, a missing root, and a root whose one PCG is broken.
  UlxPrecompiledGraphs* empty = nullptr;
  // A root without graphs still gives a valid set, with no entries, which has to be deleted like
  // any other.
  ASSERT_EQ(UlxPreloadPrecompiledGraphs((dir_ + "/root/empty").c_str(), "graph.pcg", "", &empty), ULX_SUCCESS);
  EXPECT_TRUE(AnyLineHas(TakeLogLines(kLogInfo), "Preloaded 0 PCGs!"));
  UlxDeletePrecompiledGraphs(empty);
  UlxPrecompiledGraphs* missing = nullptr;
  // A root that cannot be opened fails the whole call and leaves the pointer null, unlike an empty
  // one.
  EXPECT_EQ(UlxPreloadPrecompiledGraphs((dir_ + "/none").c_str(), "graph.pcg", "", &missing), ULX_FAILURE);
  EXPECT_EQ(missing, nullptr);
  EXPECT_TRUE(AnyLineHas(TakeLogLines(kLogError), "Preload PCGs: error opening root directory"));
  WriteFile(PcgPath("root/a"), "broken");
  UlxPrecompiledGraphs* partial = nullptr;
  // One broken file does not fail the preload: "a" is left out and "b" stays available, so a
  // caller sees the loss only in the set's content or in the log.
  ASSERT_EQ(UlxPreloadPrecompiledGraphs((dir_ + "/root").c_str(), "graph.pcg", nullptr, &partial), ULX_SUCCESS);
  EXPECT_EQ(partial->pcgs_.size(), 1u);
  EXPECT_EQ(partial->pcgs_.count("b"), 1u);
  UlxDeletePrecompiledGraphs(partial);
}

}  // namespace
