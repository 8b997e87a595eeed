// Saving compiled graphs on the simulated IPU in both upload modes: the root fields of each graph
// kind, content-addressed binary files, folders and paths, repeated saves, refusals, and the
// converters' stops on values outside their message enums.
#include "ipu/host_api/precompiled_graph_saver.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_helpers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/job_test_fixture.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ipu/host_api/pipeline_graph_test_util.h"

#include "platform/temp_folder.h"
namespace {

using host_api_testing::Fatal;
using host_api_testing::kLogError;
using host_api_testing::kLogInfo;
using host_api_testing::kLogWarning;
using host_api_testing::TakeLogLines;
using precompiled_graph_proto::PrecompiledGraph;
using precompiled_graph_proto::ProgramBinary;
using ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
using ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
using ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;

// Saves graphs through the public entry point, reads the written files back from disk and compares
// them with the graph in memory. The fixture builds one graph and one temporary folder per test;
// tests then change the graph, the paths or the upload mode and save again. Log lines are taken
// out between steps, so each comparison sees only the lines of its own save. The last tests need
// no device graph: they check the file names against a table of hashes and call the converters
// directly, including with values that must stop the program.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sorted, so that a comparison does not depend on the order in which the folder is listed. A
// temporary file left behind by a save would show up here as an extra name.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& name : ListDirectory(folder)) {
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A compiled graph on the device with the test pipeline, two STPs running byte-identical binaries,
// data blobs (one without dimensions), a DRAM transfer node, line-buffer configurations, external
// symbols and one stripe; and a fresh temporary folder.
class SaverTest : public host_api_testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    std::string folder_path = platform_testing::TempPath("pcg_saver_test.XXXXXX");
    // mkdtemp replaces the X characters in place, so it is given the string's own writable buffer,
    // and `dir_` is set only afterwards.
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    BuildGraph();
  }
  // Can be called again within a test to start over from an unchanged graph; RootFieldsByGraphKind
  // does so for each of its cases.
  void BuildGraph() {
    NewGraph("graph");
    pipeline_ = std::make_unique<host_api_testing::TestPipeline>();
    ASSERT_TRUE(pipeline_->Build());
    mapping::PipelineMapping mapping;
    mapping.AddComputeStageMapping(0, 1);
    mapping.AddBufferMapping(1, 0, 0, 2, 0, -1, 512);
    mapping::PipelineShape shape;
    shape.mutable_stage_shape_map()[0] = base::ImageRegion(0, 15, 0, 7);
    graph_->application = std::make_unique<mapping::CompiledApplication>(PROGRAM_PISA);
    // The graph is handed a pointer into `pipeline_`, so that member has to live as long as the
    // graph is used.
    graph_->SetMappingInfo(&pipeline_->pipeline, mapping, shape, translation::TranslatorOptions());
    AddBlob("gain", common::software::DATA_TYPE_INT16, {4}, common::hardware::STP_SCALAR_CONSTANT_MEMORY);
    mapping::DataBlob* bare = AddBlob("none", common::software::DATA_TYPE_INT16, {1}, common::hardware::STP_VECTOR_MEMORY);
    // Without dimensions the blob must be missing from the saved application, which leaves "gain"
    // as the only one.
    bare->SetDimensions(0);
    binary_.name = "blur";
    // The values wrap at 256: index 36 gives 255 and index 37 gives 262, stored as 6.
    for (int i = 0; i < 100; ++i) binary_.bytes.push_back(static_cast<uint8_t>(i * 7 + 3));
    graph_->AddProgramBinary(1, binary_);
    // Same bytes under another name: the save must give two blob entries but a single file.
    assembler::ProgramBinary twin = binary_;
    twin.name = "tone";
    graph_->AddProgramBinary(2, twin);
    AddTransfer(Node(ULX_TRANSFER_DRAM_INPUT), "in", DMA_CHANNEL_TERMINAL_DRAM, DMA_CHANNEL_TERMINAL_LBP, {0});
    LinebufferConfig config;
    config.image_width = 16;
    config.padding.method = PADDING_PERIODIC;
    // Set so that the test can show that the region is not carried into the message.
    config.padding.padding_region = base::ImageRegion(-1, 16, 0, 7);
    graph_->AddLinebufferConfig({1, 2}, config);
    // Added after {1, 2} but expected before it in the saved message, which shows that the order
    // comes from the identifiers.
    graph_->AddLinebufferConfig({0, 5}, LinebufferConfig());
    graph_->external_symbols["zeta"] = -3;
    // A value of 2 to the power of 40 would be cut short in a 32-bit field.
    graph_->external_symbols["alpha"] = 1ll << 40;
    StripeConfiguration stripe;
    stripe.stripe_id = 0;
    // The patch holds value 7 and entry index 2 for the first blob, "gain"; the saved symbol must
    // show them as value 7 and parameter location 2.
    stripe.stp_blob_patches[1].push_back({7, graph_->application->blobs()[0]->ToDataBlob(), 2, {}});
    // Channel 3 is inserted before channel 1, yet the saved stripe is expected to list channel 1
    // first.
    stripe.dma_channel_configurations[3] = Channel(3);
    stripe.dma_channel_configurations[1] = Channel(1);
    stripe.linebuffer_configs[{1, 2}] = config;
    stripe.stp_symbol_values[1]["gain"] = 7;
    graph_->stripe_configurations.push_back(stripe);
    // Drops what building the graph has logged, so that a test can count the lines of the save
    // alone.
    TakeLogLines(kLogInfo);
  }
  // The graph goes before the base fixture is torn down, and the folder is removed last.
  void TearDown() override {
    graph_.reset();
    JobTest::TearDown();
    ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
  }

  // The reset follows the change of the environment, so that the next save decides on the mode
  // afresh instead of going by an earlier choice.
  void SetUploadByRegisters(bool csr) {
    if (csr) {
      setenv("TESSAREL_USE_CSR_FOR_UPLOAD", "1", 1);
    } else {
      unsetenv("TESSAREL_USE_CSR_FOR_UPLOAD");
    }
    ResetUseDmaForUploadForTesting();
  }

  UlxError Save(const std::string& base, const std::string& file, const std::string& binaries) {
    return UlxSaveCompiledGraph(base.c_str(), file.c_str(), binaries.c_str(), graph_.get());
  }
  PrecompiledGraph Saved(const std::string& path) {
    PrecompiledGraph graph;
    // A function that returns a value cannot use ASSERT macros, so a failed parse is recorded and
    // the message is returned as it is.
    EXPECT_TRUE(graph.ParseFromString(ReadFile(path))) << path;
    return graph;
  }
  // The bytes the device's instruction image of an STP holds.
  std::string ImageBytes(int32_t stp) {
    InstructionRamImage image = graph_->ram_images.at(stp);
    image.Lock();
    // The bytes are copied while the image is locked, because the mapped address must not be used
    // after Unlock.
    const std::string bytes(reinterpret_cast<const char*>(static_cast<uintptr_t>(image.description().base_address_)),
                            image.buffer()->size_bytes());
    image.Unlock();
    return bytes;
  }

  std::string dir_;
  std::unique_ptr<host_api_testing::TestPipeline> pipeline_;
  assembler::ProgramBinary binary_;
};

// Runs the same checks in both modes. What differs is the blob type and the expected bytes: the
// assembled binary for register upload, the whole instruction image for DMA upload.
TEST_F(SaverTest, EachUploadModeSavesTheGraphAndOneFilePerDistinctBinary) {
  struct Mode {
    bool csr;
    ProgramBinary::BinaryType type;
  };
  for (const Mode mode : {Mode{true, ProgramBinary::BINARY_TYPE_BLOB}, Mode{false, ProgramBinary::BINARY_TYPE_IRAM_IMAGE}}) {
    SCOPED_TRACE(mode.csr ? "register upload" : "DMA upload");
    SetUploadByRegisters(mode.csr);
    // Each mode has its own folder, so the listing below can demand exactly one file and cannot be
    // satisfied by the other mode's output.
    const std::string base = dir_ + (mode.csr ? "/csr" : "/dma");
    ASSERT_EQ(Save(base, "graph.pcg", base + "/bpisa_dir"), ULX_SUCCESS);
    const PrecompiledGraph saved = Saved(base + "/graph.pcg");
    EXPECT_EQ(saved.name(), "graph");
    // The saver does not set this field.
    EXPECT_FALSE(saved.has_unique_id());

    // Both STPs name the one file of their shared bytes: the binary, or the whole image buffer.
    const std::string bytes = mode.csr ? std::string(binary_.bytes.begin(), binary_.bytes.end()) : ImageBytes(1);
    // The expected name is worked out from bytes obtained without the saver. For DMA they come
    // from STP 1 only, so the check on the second entry also shows that both images are equal.
    const std::string file = BinaryFileName(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ASSERT_EQ(saved.program_blobs().blob_size(), 2);
    for (int i = 0; i < 2; ++i) {
      const ProgramBinary& blob = saved.program_blobs().blob(i);
      EXPECT_EQ(blob.stp_id(), i + 1);
      EXPECT_EQ(blob.name(), i == 0 ? "blur" : "tone");
      EXPECT_EQ(blob.type(), mode.type);
      EXPECT_EQ(blob.size_bytes(), static_cast<int32_t>(bytes.size()));
      EXPECT_EQ(blob.filename(), file);
    }
    EXPECT_EQ(Entries(base + "/bpisa_dir"), std::vector<std::string>{file});
    EXPECT_EQ(ReadFile(base + "/bpisa_dir/" + file), bytes);

    // The application without its dimensionless blob; line buffers by pool, then line buffer.
    EXPECT_EQ(saved.application().program_type(), PROGRAM_PISA);
    ASSERT_EQ(saved.application().data_blob_size(), 1);
    EXPECT_EQ(saved.application().data_blob(0).name(), "gain_blob");
    ASSERT_EQ(saved.linebuffer_configurations().linebuffer_configuration_size(), 2);
    EXPECT_EQ(saved.linebuffer_configurations().linebuffer_configuration(0).linebuffer_identifier().lbp_id(), 0);
    const auto& config = saved.linebuffer_configurations().linebuffer_configuration(1).linebuffer_config();
    EXPECT_EQ(config.w(), 16);
    EXPECT_EQ(config.padding().method(), precompiled_graph_proto::PaddingParameter::PERIODIC);
    EXPECT_FALSE(config.padding().has_padding_region());
    ASSERT_EQ(saved.transfer_nodes().transfer_node_size(), 1);
    EXPECT_EQ(saved.transfer_nodes().transfer_node(0).parameter_name(), "in");
    EXPECT_FALSE(saved.transfer_nodes().transfer_node(0).has_mipi_stream());
    ASSERT_EQ(saved.external_symbols().symbol_size(), 2);
    EXPECT_EQ(saved.external_symbols().symbol(0).name(), "alpha");
    EXPECT_EQ(saved.external_symbols().symbol(0).value(), 1ll << 40);
    ASSERT_EQ(saved.stripe_configuration_size(), 1);
    const auto& stripe = saved.stripe_configuration(0);
    ASSERT_EQ(stripe.stp_configuration_size(), 1);
    const auto& symbol = stripe.stp_configuration(0).late_bound_symbol(0);
    EXPECT_EQ(symbol.symbol().value(), 7);
    EXPECT_FALSE(symbol.symbol().has_name());
    EXPECT_EQ(symbol.data_blob_id(), 0);
    EXPECT_EQ(symbol.parameter_location(), 2);
    ASSERT_EQ(stripe.dma_channel_configuration_size(), 2);
    EXPECT_EQ(stripe.dma_channel_configuration(0).channel_id(), 1);
    EXPECT_EQ(stripe.linebuffer_configuration_size(), 1);
    // A DRAM graph without pipeline IR keeps its pipeline, mapping, shape and options.
    EXPECT_EQ(saved.pipeline_graph().stage_size(), 4);
    EXPECT_EQ(saved.pipeline_mapping().buffer_mapping_size(), 1);
    EXPECT_EQ(saved.pipeline_shape().stage_shape_size(), 1);
    EXPECT_EQ(saved.translator_options().option_name_size(), 92);
    EXPECT_FALSE(saved.has_pipeline_ir());

    const std::vector<std::string> info = TakeLogLines(kLogInfo, "precompiled_graph_saver.cc");
    // Exactly one line per save. The lines are taken out here, so the second mode starts its count
    // from zero.
    ASSERT_EQ(info.size(), 1u);
    EXPECT_THAT(info[0], testing::MatchesRegex("Saved Compiled Graph: " + base + "/graph\\.pcg Elapsed time\\(us\\): [0-9]+"));
  }
}

TEST_F(SaverTest, RootFieldsByGraphKind) {
  // `change` turns the standard graph into the kind under test; the flags say which root fields
  // must then be present in the file.
  struct Kind {
    const char* what;
    std::function<void(UlxCompiledGraph*)> change;
    bool pipeline, pipeline_ir, external_symbols, stripes, transfer_nodes;
  };
  UlxNode* mipi = Node(ULX_TRANSFER_MIPI_INPUT);
  const Kind kinds[] = {
      {"DRAM graph", [](UlxCompiledGraph*) {}, true, false, true, true, true},
      {"MIPI transfer",
       [&](UlxCompiledGraph* g) {
         // Adds a second transfer node beside "in", so the check at the end of the loop sees one
         // node with a stream and one without.
         CompiledGraphTransferNode& node = g->transfer_nodes[mipi];
         node.parameter_name = "mipi";
         node.type = mipi->type_;
         node.source_terminal = DMA_CHANNEL_TERMINAL_MIPI;
         node.destination_terminal = DMA_CHANNEL_TERMINAL_LBP;
         node.mipi_stream.stream_id = 3;
       },
       false, false, true, true, true},
      {"pipeline IR", [](UlxCompiledGraph* g) { g->pipeline_ir = std::make_unique<pipeline_ir::PipelineIr>(); }, false,
       true, true, true, true},
      {"bare graph",
       [](UlxCompiledGraph* g) {
         // Empties what the saver stores through loops, so these root fields must be absent
         // altogether and not merely empty.
         g->external_symbols.clear();
         g->stripe_configurations.clear();
         g->transfer_nodes.clear();
       },
       true, false, false, false, false},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // Starts each case from a fresh graph; otherwise the MIPI node of one case would still be
    // there in the next.
    BuildGraph();
    kind.change(graph_.get());
    // Every case writes to the same path, so from the second one on the save also has to replace
    // the previous file.
    ASSERT_EQ(Save(dir_, "g.pcg", dir_ + "/b"), ULX_SUCCESS);
    const PrecompiledGraph saved = Saved(dir_ + "/g.pcg");
    EXPECT_EQ(saved.has_pipeline_graph(), kind.pipeline);
    EXPECT_EQ(saved.has_pipeline_mapping(), kind.pipeline);
    EXPECT_EQ(saved.has_pipeline_shape(), kind.pipeline);
    EXPECT_EQ(saved.has_translator_options(), kind.pipeline);
    EXPECT_EQ(saved.has_pipeline_ir(), kind.pipeline_ir);
    EXPECT_EQ(saved.has_external_symbols(), kind.external_symbols);
    EXPECT_EQ(saved.stripe_configuration_size(), kind.stripes ? 1 : 0);
    EXPECT_EQ(saved.has_transfer_nodes(), kind.transfer_nodes);
    // These three are expected for every kind, as the saver creates them without a condition.
    EXPECT_TRUE(saved.has_application());
    EXPECT_TRUE(saved.has_program_blobs());
    EXPECT_TRUE(saved.has_linebuffer_configurations());
    for (const auto& node : saved.transfer_nodes().transfer_node()) {
      EXPECT_EQ(node.has_mipi_stream(), node.parameter_name() == "mipi");
    }
  }
}

TEST_F(SaverTest, SavingAgainKeepsEqualBinariesAndReplacesStaleOnes) {
  SetUploadByRegisters(true);
  const std::string bpisa = dir_ + "/bin";
  ASSERT_EQ(Save(dir_, "g.pcg", bpisa), ULX_SUCCESS);
  const std::string file = BinaryFileName(binary_.bytes.data(), binary_.bytes.size());
  struct stat first;
  // Remembers the inode of the binary file. A rewrite goes through a new temporary file and would
  // change it.
  ASSERT_EQ(stat((bpisa + "/" + file).c_str(), &first), 0);
  TakeLogLines(kLogWarning);

  // The graph's name is part of the message but not of the binaries, so only the PCG file should
  // change.
  graph_->name = "renamed";
  ASSERT_EQ(Save(dir_, "g.pcg", bpisa), ULX_SUCCESS);
  EXPECT_EQ(TakeLogLines(kLogWarning, "precompiled_graph_saver.cc"),
            std::vector<std::string>{"PrecompiledGraphSaver: File " + dir_ + "/g.pcg already exists; will overwrite."});
  EXPECT_EQ(Saved(dir_ + "/g.pcg").name(), "renamed");
  struct stat second;
  ASSERT_EQ(stat((bpisa + "/" + file).c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);  // the equal file was not rewritten

  // A file of the right name with other bytes (a partial or foreign file) is replaced.
  std::ofstream(bpisa + "/" + file, std::ios::binary | std::ios::trunc) << "stale";
  TakeLogLines(kLogWarning);
  ASSERT_EQ(Save(dir_, "g.pcg", bpisa), ULX_SUCCESS);
  // The order of the lines follows the save: first the PCG file is noticed, then the binary. Two
  // STPs use the stale file but there is one warning, because the first replaces it and the second
  // finds the right bytes.
  EXPECT_EQ(TakeLogLines(kLogWarning, "precompiled_graph_saver.cc"),
            (std::vector<std::string>{
                "PrecompiledGraphSaver: File " + dir_ + "/g.pcg already exists; will overwrite.",
                "PrecompiledGraphSaver: File " + bpisa + "/" + file +
                    " does not hold the binary it is named after; replacing it."}));
  EXPECT_EQ(ReadFile(bpisa + "/" + file), std::string(binary_.bytes.begin(), binary_.bytes.end()));
  // Also shows that no temporary file is left beside the binary.
  EXPECT_EQ(Entries(bpisa), std::vector<std::string>{file});
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"bin", "g.pcg"}));
}

TEST_F(SaverTest, FoldersAndPathsAsGiven) {
  SetUploadByRegisters(true);
  const std::string file = BinaryFileName(binary_.bytes.data(), binary_.bytes.size());
  // Missing folders are made, not world-writable; the binary folder works with and without "/".
  ASSERT_EQ(Save(dir_ + "/a/b", "g.pcg", dir_ + "/x/bin"), ULX_SUCCESS);
  // A second graph file with the binary folder spelled with a trailing slash must reach the same
  // binary, so the folder still holds a single file.
  ASSERT_EQ(Save(dir_ + "/a/b", "h.pcg", dir_ + "/x/bin/"), ULX_SUCCESS);
  EXPECT_EQ(Entries(dir_ + "/x/bin"), std::vector<std::string>{file});
  EXPECT_EQ(Saved(dir_ + "/a/b/h.pcg").program_blobs().blob(0).filename(), file);
  for (const std::string& folder : {dir_ + "/a", dir_ + "/a/b", dir_ + "/x/bin"}) {
    struct stat info;
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u) << folder;
  }
  // An absolute file name ignores the base path for the file, which is still made.
  ASSERT_EQ(Save(dir_ + "/made", dir_ + "/abs.pcg", dir_ + "/x/bin"), ULX_SUCCESS);
  EXPECT_EQ(Saved(dir_ + "/abs.pcg").name(), "graph");
  // Empty because the PCG file went to its absolute path; the stat below shows that the folder
  // itself exists.
  EXPECT_TRUE(Entries(dir_ + "/made").empty());
  struct stat made;
  EXPECT_EQ(stat((dir_ + "/made").c_str(), &made), 0);
}

TEST_F(SaverTest, RefusalsWriteNothingUnderTheFinalNames) {
  SetUploadByRegisters(true);
  std::ofstream(dir_ + "/plain") << "a file";
  TakeLogLines(kLogError);
  // `error` is the start of the expected message, as the system's error text or a hashed file name
  // may follow it.
  struct Case {
    const char* what;
    std::function<UlxError()> save;
    std::string error;
  };
  // The cases run in order on one folder and one graph. The fourth needs "base" to be a folder,
  // and it is the one that leaves the finished binary in "bin", since only its last step fails.
  const Case cases[] = {
      {"base folder under a file", [&] { return Save(dir_ + "/plain/base", "g.pcg", dir_ + "/bin"); },
       "PrecompiledGraphSaver: Could not make directories: \"" + dir_ + "/plain/base\""},
      {"binary folder under a file", [&] { return Save(dir_ + "/base", "g.pcg", dir_ + "/plain/bin"); },
       "PrecompiledGraphSaver: Could not make directories: \"" + dir_ + "/plain/bin\""},
      {"binary folder is a file", [&] { return Save(dir_ + "/base", "g.pcg", dir_ + "/plain"); },
       "PrecompiledGraphSaver: Could not write file: \"" + dir_ + "/plain/"},
      {"PCG name is a folder", [&] { return Save(dir_, "base", dir_ + "/bin"); },
       "PrecompiledGraphSaver: Could not write file: \"" + dir_ + "/base\""},
      {"region beyond 32 bits",
       [&] {
         // 1 shifted by 33 is 8589934592, above the 32-bit maximum of 2147483647. The change stays
         // in the graph, so this case has to be the last: any later save would be refused as well.
         graph_->stripe_configurations[0].dma_channel_configurations[3].image_region.right = 1ll << 33;
         return Save(dir_ + "/base", "r.pcg", dir_ + "/bin");
       },
       "PrecompiledGraphSaver: Image region (0,8589934592:0,7) of DMA channel 3 of stripe 0 does not fit 32 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fails harmlessly from the second round on, when the folder already exists, so the result is
    // ignored.
    mkdir((dir_ + "/base").c_str(), 0755);
    EXPECT_EQ(c.save(), ULX_FAILURE);
    const std::vector<std::string> errors = TakeLogLines(kLogError, "precompiled_graph_saver.cc");
    // One failed save must log one error, not a further one from each caller on the way out.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].substr(0, c.error.size()), c.error);
  }
  // Nothing but the folders the calls made and the complete binary written before the PCG file
  // failed, and no temporary file anywhere.
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"base", "bin", "plain"}));
  EXPECT_TRUE(Entries(dir_ + "/base").empty());
  EXPECT_EQ(Entries(dir_ + "/bin"), std::vector<std::string>{BinaryFileName(binary_.bytes.data(), binary_.bytes.size())});
}

TEST(BinaryFileNameTest, DecimalCityHashOfTheBytes) {
  std::ifstream in(CITYHASH_OUTPUTS);
  ASSERT_TRUE(in) << CITYHASH_OUTPUTS;
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    // Skips blank lines, comments and quoted lines of the table; the others must start with a
    // length and a hexadecimal hash.
    if (line.empty() || line[0] == '#' || line[0] == '"') continue;
    std::istringstream fields(line);
    size_t length = 0;
    std::string hex;
    ASSERT_TRUE(fields >> length >> hex) << line;
    std::vector<uint8_t> bytes;
    // Rebuilds the input from its length alone: 1, 8, 15 and so on, wrapping at 256, so that index
    // 36 gives 253 and index 37 gives 260, stored as 4.
    for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<uint8_t>((7 * i + 1) & 255));
    // The table has the hash in hexadecimal and the file name has it in decimal, hence the
    // conversion.
    EXPECT_EQ(BinaryFileName(bytes.data(), bytes.size()), std::to_string(std::stoull(hex, nullptr, 16)) + ".bpisa");
    ++checked;
  }
  // Without this the test would pass on a table whose lines are all skipped.
  EXPECT_GT(checked, 100);
  EXPECT_EQ(BinaryFileName(nullptr, 0), "11160318154034397263.bpisa");  // 0x9ae16a3b2f90404f
}

TEST(SaverConvertersTest, DataBlobFields) {
  mapping::DataBlob blob("coeffs", "__coeffs");
  blob.set_data_type(common::software::DATA_TYPE_UINT16);
  blob.SetDimensions(2);
  blob.SetExtent(0, 8);
  blob.SetExtent(1, 2);
  // The parameters are added in the opposite order to the one expected in the message. Index 1
  // there is "zoom", so its location must be 4; a mix-up of the two lists would show.
  blob.AddParameter("zoom", 4);
  blob.AddParameter("Zoom", 0);
  blob.AddLocation({common::hardware::MemoryIdentifier(common::hardware::STP_NODE, 2,
                                                      common::hardware::STP_VECTOR_MEMORY, 0), 64});
  blob.set_partition_parameters(PartitionParameters(2, 4));
  const precompiled_graph_proto::DataBlob proto = DataBlobToProto(blob);
  EXPECT_EQ(proto.name(), "coeffs");
  EXPECT_EQ(proto.buffer_name(), "__coeffs");
  EXPECT_EQ(std::vector<std::string>(proto.parameter_name().begin(), proto.parameter_name().end()),
            (std::vector<std::string>{"Zoom", "zoom"}));  // byte order
  EXPECT_EQ(proto.parameter_location(1), 4);
  EXPECT_EQ(proto.dimensions(), 2);
  // The blob has two dimensions, yet the extents beyond them are present in the message too.
  EXPECT_TRUE(proto.has_extent_3());
  EXPECT_EQ(proto.extent_1(), 2);
  EXPECT_EQ(proto.data_type(), precompiled_graph_proto::DataBlob::DATA_TYPE_UINT16);
  ASSERT_EQ(proto.ipu_location_size(), 1);
  EXPECT_EQ(proto.ipu_location(0).memory_identifier().node().type(), precompiled_graph_proto::IpuNodeIdentifier::STP_NODE);
  EXPECT_EQ(proto.ipu_location(0).memory_identifier().node().id(), 2);
  EXPECT_EQ(proto.ipu_location(0).memory_identifier().type(),
            precompiled_graph_proto::IpuMemoryIdentifier::STP_VECTOR_MEMORY);
  EXPECT_EQ(proto.ipu_location(0).offset(), 64);
  EXPECT_EQ(proto.partitions(), 2);
  EXPECT_EQ(proto.vector_width(), 4);
}

TEST(SaverConvertersDeathTest, ValuesOutsideTheirMessageEnums) {
  // The threadsafe style starts the test program anew for each death check instead of only
  // forking, which is more reliable when threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string file = "precompiled_graph_saver";
  mapping::DataBlob blob("b", "__b");
  // 9 lies outside the range of data types that the converter accepts.
  blob.set_data_type(static_cast<common::software::DataType>(9));
  EXPECT_DEATH(DataBlobToProto(blob), Fatal(file, "Unreachable code "));
  LinebufferConfig config;
  // A method of the compiler's own enum that lies outside the range the converter accepts.
  config.padding.method = PADDING_MIRROR_IMAGE;
  EXPECT_DEATH(LinebufferConfigsToProto({{LinebufferIdentifier{0, 0}, config}}), Fatal(file, "Unreachable code "));
  CompiledGraphTransferNode node;
  node.type.element_type = ULX_UINT10;
  EXPECT_DEATH(TransferNodeToProto(node),
               Fatal(file, "Unimplemented code Currently, only processor types can be serialized"));
  // The converter checks the element type first, so it is made valid here to let the next call
  // reach the dimension check.
  node.type.element_type = ULX_UINT16;
  node.type.shape.dimensions = 5;
  EXPECT_DEATH(TransferNodeToProto(node), Fatal(file, "Check failed: shape.dimensions <= ULX_DIM_MAX shape "
                                                      "dimensions: 5 greater than max allowed."));
  // Back to an allowed count, so that the converter gets as far as the kind of the first
  // dimension.
  node.type.shape.dimensions = 1;
  // 3 is above ULX_UNKNOWN_SIZE, the last kind that can be stored.
  node.type.shape.dim[0] = UlxDimension{static_cast<UlxDimensionKind>(3), 4, 0};
  EXPECT_DEATH(TransferNodeToProto(node), Fatal(file, "Unreachable code "));
  // An application without blobs is enough, since the program type is checked before they are
  // looked at.
  const mapping::CompiledApplication visa(PROGRAM_VISA);
  EXPECT_DEATH(CompiledApplicationToProto(visa),
               Fatal(file, "Check failed: (application.program_type() == ProgramType::PROGRAM_PISA) || "
                           "(application.program_type() == ProgramType::PROGRAM_NONE) "));
}

}  // namespace
