// The front end's configuration, hardware-configuration choice, device and allocator, on the
// simulated IPU behind the real host API.
#include "ipu/host_api/tester/frontend.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/vlog_is_on.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/ipu_resource_allocator.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "ipu/host_api/tester/api_frontend.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"

#include "platform/temp_folder.h"
namespace {

using ::host_api_testing::TakeLogLines;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A node at the IPU's path that is not a device node.
class PlainFileNode : public platform::SimulatedDevice {
 public:
  // The null result is of no use as an open device, so a front end that took this path for the IPU
  // would get nowhere. What the selection has to go by is the mode below.
  std::unique_ptr<platform::DeviceFile> Open(int) override { return nullptr; }
  // S_IFREG marks a regular file, so the path exists but is not a character device.
  mode_t Mode() const override { return S_IFREG | 0644; }
};

// Gives each test a temporary folder and a clean start. The flags, TESSAREL_IPU_TOP and the
// registered device belong to the whole process, so they are reset on both sides of a test and do
// not leak into the next one.
class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    platform::InstallSimulatedIonIfAbsent();
    std::string folder_path = platform_testing::TempPath("frontend-test-XXXXXX");
    // mkdtemp writes the chosen name over the trailing X's in place, so it needs the string's own
    // writable buffer and not a c_str().
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    FLAGS_hwcfg = "";
    FLAGS_trace_dir = "";
    unsetenv("TESSAREL_IPU_TOP");
    // Comes last, so lines logged during the setup do not show up in the exact log comparisons of
    // the tests.
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    platform::UnregisterDevice("/dev/tessarel");
    FLAGS_hwcfg = "";
    unsetenv("TESSAREL_IPU_TOP");
    // rmdir removes only empty folders, so the files go first. The folders follow in reverse order
    // of creation, nested ones before their parents, and the temporary folder itself is last.
    for (const std::string& file : files_) unlink(file.c_str());
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) rmdir(it->c_str());
    rmdir(folder_.c_str());
  }
  // Creates one level only, so a parent has to be created by an earlier call, which also gives
  // TearDown the order it relies on.
  std::string Folder(const std::string& name) {
    const std::string path = folder_ + "/" + name;
    mkdir(path.c_str(), 0755);
    folders_.push_back(path);
    return path;
  }
  std::string Write(const std::string& path, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned. Writing a path again replaces its content; the path is then
    // listed twice, and the second unlink simply fails unnoticed.
    std::ofstream(path) << text;
    files_.push_back(path);
    return path;
  }
  // Each call makes a new simulated IPU, so resources held on an earlier one do not count against
  // it. ipu_ keeps the latest for tests that ask who owns a resource.
  void RegisterIpu() {
    ipu_ = std::make_shared<platform::SimulatedIpu>();
    platform::RegisterDevice("/dev/tessarel", ipu_);
  }
  static proto::TestConfig Test(const std::string& text) {
    proto::TestConfig test;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &test)) << text;
    return test;
  }

  std::string folder_;
  std::vector<std::string> files_, folders_;
  std::shared_ptr<platform::SimulatedIpu> ipu_;
};

// The order of precedence is a path set beforehand, the flag, the IPU's device node, the
// configured file, and last the default file under TESSAREL_IPU_TOP.
TEST_F(FrontendTest, HardwareConfigurationTakesTheFirstRuleThatApplies) {
  const std::string in = Folder("in"), out = Folder("out");
  // The file exists only under the second base path, so the rows that expect it also show that the
  // base paths are searched.
  Write(out + "/board.hwcfg", "");
  enum Node { kNone, kDevice, kPlainFile };
  struct Row {
    std::string name;
    std::string preset, flag;
    Node node;
    bool config_file;
    // Null leaves the variable unset, which is not the same as setting it to an empty string.
    const char* ipu_top;
    std::string expected;
  };
  // Going down the table, the rule that won before is taken away while the lower ones mostly stay
  // available, so a row fails if two rules change places. An empty variable still counts as set:
  // nothing plus "/simulator/tests/ipu_default.hwcfg" gives a path from the root.
  const std::vector<Row> rows = {
      {"set path stays", "/x.hwcfg", "/flag.hwcfg", kDevice, true, "/top", "/x.hwcfg"},
      {"flag before the node", "", "/flag.hwcfg", kDevice, true, "/top", "/flag.hwcfg"},
      {"node before the file", "", "", kDevice, true, "/top", "/dev/tessarel"},
      {"a plain file is no node", "", "", kPlainFile, true, nullptr, out + "/board.hwcfg"},
      {"configuration file", "", "", kNone, true, "/top", out + "/board.hwcfg"},
      {"environment", "", "", kNone, false, "/top", "/top/simulator/tests/ipu_default.hwcfg"},
      {"environment set but empty", "", "", kNone, false, "",
       "/simulator/tests/ipu_default.hwcfg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FLAGS_hwcfg = row.flag;
    // A node registered for the previous row would still be there and win over the configuration
    // file.
    platform::UnregisterDevice("/dev/tessarel");
    if (row.node == kDevice) RegisterIpu();
    if (row.node == kPlainFile) {
      platform::RegisterDevice("/dev/tessarel", std::make_shared<PlainFileNode>());
    }
    if (row.ipu_top != nullptr) {
      setenv("TESSAREL_IPU_TOP", row.ipu_top, 1);
    } else {
      unsetenv("TESSAREL_IPU_TOP");
    }
    proto::FrontendConfig config;
    if (row.config_file) config.set_hardware_config_file("board.hwcfg");
    // A new front end for each row, because a path once selected stays and would decide all later
    // rows.
    Frontend frontend;
    frontend.set_input_base_paths({in, out});
    frontend.set_hardware_config_path(row.preset);
    frontend.SelectHardwareConfiguration(config);
    EXPECT_EQ(frontend.hardware_config_path(), row.expected);
  }
}

// A ".hwcfg" file chosen by the configuration (rule 4) or under TESSAREL_IPU_TOP (rule 5), or named
// by the flag: the device on the simulated IPU is acquired with the file's configuration (two of the
// IPU's eight processors, three of its nine pools), and the file is not opened as the IPU node.
TEST_F(FrontendTest, AHardwareConfigurationFileDescribesTheDeviceAcquiredWithIt) {
  const std::string in = Folder("in");
  const std::string top = Folder("top");
  // The default file lies two levels below the top folder, and each level needs its own call,
  // parents first.
  Folder("top/simulator");
  Folder("top/simulator/tests");
  constexpr char kBoard[] =
      "hardware_id: 8  # the simulated IPU's\n"
      "num_stencil_processors: 2\n"
      "num_line_buffer_pools: 3\n"
      "compiler_config { linebuffer_latency: 9 }\n";
  const std::string board = Write(in + "/board.hwcfg", kBoard);
  const std::string default_file = Write(top + "/simulator/tests/ipu_default.hwcfg", kBoard);
  struct Row {
    const char* name;
    bool config_file;
    std::string flag;
    std::string expected_path;
  };
  // The first two rows choose without an IPU node, as a node would win over both. The flag row
  // registers one to show that the flag still wins.
  for (const Row& row : {Row{"configuration file", true, "", board},
                         Row{"environment", false, "", default_file},
                         Row{"flag", false, board, board}}) {
    SCOPED_TRACE(row.name);
    FLAGS_hwcfg = row.flag;
    setenv("TESSAREL_IPU_TOP", top.c_str(), 1);
    // The rules choose a file while no IPU node is present; the flag wins over the node.
    platform::UnregisterDevice("/dev/tessarel");
    if (!row.flag.empty()) RegisterIpu();
    proto::FrontendConfig config;
    if (row.config_file) config.set_hardware_config_file("board.hwcfg");
    Frontend frontend;
    frontend.set_input_base_paths({in});
    frontend.SelectHardwareConfiguration(config);
    // Asserted, since a device made from another path would make all the checks below meaningless.
    ASSERT_EQ(frontend.hardware_config_path(), row.expected_path);

    // Only now is there an IPU to acquire, after the choice of the path has been made.
    RegisterIpu();
    frontend.CreateBufferAllocator(3);
    frontend.CreateDevice(Test("name: 't' pipeline {}"));
    ASSERT_NE(frontend.device(), nullptr);
    const UlxDevice& device = *frontend.device();
    EXPECT_EQ(device.hardware_config_file(), row.expected_path);
    EXPECT_EQ(device.device_path(), "");  // the default IPU node
    // Processor ids start at 1, so two processors are 1 and 2.
    EXPECT_THAT(device.resource_allocator()->stp_ids(), ElementsAre(1, 2));
    EXPECT_EQ(device.resource_allocator()->lbp_ids().size(), 3u);
    // The value 9 comes from the file's compiler_config, so the file shapes the device's
    // description as well as the number of resources held.
    EXPECT_EQ(device.ipu_desc().stp_desc.linebuffer_latency_, 9);
    // The rest of the IPU is free for another holder.
    UlxDeviceDescription rest = {};
    rest.resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
    // What the file leaves over: 8 - 2 = 6 processors and 9 - 3 = 6 pools. The request can succeed
    // only if the front end's device holds no more than the file asks for.
    rest.resources.number = {6, 6, 0};  // the DMA channels are all the file's
    UlxDevice* other = nullptr;
    ASSERT_EQ(UlxGetDeviceWithOptionsBlocking(&rest, 0, nullptr, 1000000, &other), ULX_SUCCESS);
    EXPECT_EQ(UlxDeleteDevice(other), ULX_SUCCESS);
    // The device goes before the next round registers a new IPU, and before the allocator.
    frontend.DeleteDevice();
    frontend.DeleteBufferAllocator();
  }

  // The IPU node as the hardware configuration: the node is opened, with its own configuration.
  {
    // The last row left the flag set, and the flag would win over the node.
    FLAGS_hwcfg = "";
    Frontend frontend;
    // The node registered in the last round is still present, and the configuration names no file.
    frontend.SelectHardwareConfiguration(proto::FrontendConfig());
    ASSERT_EQ(frontend.hardware_config_path(), "/dev/tessarel");
    frontend.CreateDevice(Test("name: 't' pipeline {}"));
    ASSERT_NE(frontend.device(), nullptr);
    EXPECT_EQ(frontend.device()->hardware_config_file(), "");
    EXPECT_EQ(frontend.device()->device_path(), "/dev/tessarel");
    // Without a file to limit it, the device takes all eight processors, against two above.
    EXPECT_EQ(frontend.device()->resource_allocator()->stp_ids().size(), 8u);
    frontend.DeleteDevice();
  }

  // A file the device cannot be described by leaves no device and stops nothing.
  base_testing::TakeAndroidLog();
  // Three ways to fail: no hardware id, nine processors where the IPU has eight, and a hardware id
  // other than the simulated IPU's 8.
  for (const char* text : {"num_stencil_processors: 2", "hardware_id: 8 num_stencil_processors: 9",
                           "hardware_id: 3"}) {
    SCOPED_TRACE(text);
    Frontend frontend;
    // The path is set directly, so the selection rules play no part. All three texts go through
    // the same file, rewritten each time.
    frontend.set_hardware_config_path(Write(in + "/bad.hwcfg", text));
    frontend.CreateDevice(Test("name: 't' pipeline {}"));
    EXPECT_EQ(frontend.device(), nullptr);
    // Taking the lines also removes them, so each text is matched against its own error and not
    // that of the text before.
    EXPECT_THAT(TakeLogLines(6), ::testing::Contains(::testing::HasSubstr(
                                     "Hardware configuration file " + in + "/bad.hwcfg")));
    // Owner 0 means that nobody holds processor 1, the first that an acquisition in this file
    // receives.
    EXPECT_EQ(ipu_->ResourceOwner(platform::IpuResource::kStp, 1), 0) << "nothing is left held";
  }
}

TEST_F(FrontendTest, NoHardwareConfigurationAndNoIpuTopStops) {
  proto::FrontendConfig config;  // the default file name is not a configured one
  // The fixture has cleared the flag and the variable, and no node is registered, so every rule
  // has failed before the variable is looked up.
  Frontend frontend;
  EXPECT_DEATH(frontend.SelectHardwareConfiguration(config),
               "Check failed: ipu_top != nullptr No device/config file specified and "
               "TESSARX_IPU_TOP not set");
}

// Shows that an empty result means there are no base paths, and not that the file is missing;
// callers have to find that out when they open it.
TEST_F(FrontendTest, FindInputFileSearchesTheBasePathsInOrder) {
  const std::string in = Folder("in"), out = Folder("out");
  Write(out + "/x.txt", "");
  Write(in + "/both.txt", "");
  Write(out + "/both.txt", "");
  struct Row {
    std::vector<std::string> bases;
    std::string name, expected;
  };
  // The first base path that has the file wins. If none has it, the result is the path under the
  // last one, so none.txt gives the one in out. An absolute path that exists is returned
  // unchanged, but without base paths even an absolute name gives an empty string.
  const std::vector<Row> rows = {
      {{in, out}, "x.txt", out + "/x.txt"},
      {{in, out}, "both.txt", in + "/both.txt"},
      {{in, out}, "none.txt", out + "/none.txt"},
      {{in}, "x.txt", in + "/x.txt"},
      {{in, out}, out + "/x.txt", out + "/x.txt"},
      {{}, "x.txt", ""},
      {{}, "/abs/x.txt", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Frontend frontend;
    frontend.set_input_base_paths(row.bases);
    EXPECT_EQ(frontend.FindInputFile(row.name), row.expected);
  }
}

// The results are indexed by link id and reach up to the highest link in use, so one stream on
// link 2 gives {0, 0, 1}. Without MIPI streams they are empty.
TEST_F(FrontendTest, MipiStreamsAreCountedPerLink) {
  struct Row {
    std::string pipeline;
    std::vector<int32_t> in, out;
  };
  // A parameter without a link id counts for link 0, which is why the third row has two streams
  // there. In the last row inputs and outputs are interleaved and still counted apart.
  const std::vector<Row> rows = {
      {"input_parameter { name: 'a' }", {}, {}},
      {"input_parameter { name: 'a' io_type: MIPI mipi_image_parameter { mipi_link_id: 2 } }"
       " input_parameter { name: 'b' }",
       {0, 0, 1}, {}},
      {"input_parameter { name: 'a' io_type: MIPI mipi_image_parameter {} }"
       " input_parameter { name: 'b' io_type: MIPI mipi_image_parameter { mipi_link_id: 0 } }",
       {2}, {}},
      {"input_parameter { name: 'a' io_type: MIPI mipi_image_parameter { mipi_link_id: 1 } }"
       " output_parameter { name: 'c' io_type: MIPI mipi_image_parameter { mipi_link_id: 1 } }"
       " output_parameter { name: 'd' io_type: MIPI mipi_image_parameter { mipi_link_id: 0 } }"
       " input_parameter { name: 'b' io_type: MIPI mipi_image_parameter { mipi_link_id: 0 } }",
       {1, 1}, {1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pipeline);
    // The leftover 9 must disappear: the function replaces the contents and does not add to them.
    std::vector<int32_t> in = {9}, out = {9};
    Frontend::CountMipiStreams(Test("name: 't' pipeline { " + row.pipeline + " }"), &in, &out);
    EXPECT_THAT(in, ElementsAreArray(row.in));
    EXPECT_THAT(out, ElementsAreArray(row.out));
  }
  // This input has no MIPI io_type, and its link id is checked all the same.
  const proto::TestConfig negative = Test(
      "name: 't' pipeline { input_parameter { name: 'a' mipi_image_parameter { mipi_link_id: -1 } } }");
  std::vector<int32_t> in, out;
  EXPECT_DEATH(Frontend::CountMipiStreams(negative, &in, &out), "Check failed: link_id >= 0");
}

TEST_F(FrontendTest, DeviceAndAllocatorLifeWithTheCallConvention) {
  RegisterIpu();
  base_logging::SetVerboseModuleLevel("*", 1);
  Frontend frontend;
  // Comes before the device and is deleted after it; the expected log at the end follows the same
  // order.
  frontend.CreateBufferAllocator(3);
  ASSERT_NE(frontend.GetBufferAllocator(), nullptr);
  // One input on MIPI link 1: all processors and that stream of the second input interface.
  frontend.CreateDevice(
      Test("name: 't' pipeline { input_parameter { name: 'a' io_type: MIPI"
           " mipi_image_parameter { mipi_link_id: 1 } } }"));
  ASSERT_NE(frontend.device(), nullptr);
  // A reference into the device, so it must not be used after DeleteDevice below.
  const SimpleIpuResourceAllocator& held = *frontend.device()->resource_allocator();
  EXPECT_EQ(held.stp_ids().size(), 8u);
  const auto& interfaces = frontend.device()->ipu_desc().mipi_desc.input_interfaces;
  // Guards the index 1 used next, which is the interface of MIPI link 1.
  ASSERT_GE(interfaces.size(), 2u);
  // One stream on the link takes one channel, the first of that interface. Link 0 has no streams
  // and contributes none.
  EXPECT_THAT(held.mipi_input_dma_channel_ids(), ElementsAre(interfaces[1].first_dma_channel_id));
  EXPECT_THAT(held.mipi_output_dma_channel_ids(), IsEmpty());
  frontend.DeleteDevice();
  EXPECT_EQ(frontend.device(), nullptr);
  frontend.DeleteDevice();  // none: nothing is called
  frontend.DeleteBufferAllocator();
  EXPECT_EQ(frontend.GetBufferAllocator(), nullptr);
  // With no graph there is nothing to delete, and the log below shows no call for it.
  frontend.DeleteGraph();  // none
  base_logging::SetVerboseModuleLevel("*", 0);

  constexpr int kLogVerbose = 3;
  // The full list, in order: each host API call is framed by its text and "Completed". The second
  // DeleteDevice and DeleteGraph leave no trace, which proves that they made no call.
  EXPECT_THAT(TakeLogLines(kLogVerbose, "api_frontend.cc"), ElementsAre("Calling UlxGetMemoryAllocator(allocator_type, &buffer_allocator_)",
                                 "Completed",
                                 "Calling UlxDeviceSetTraceDir(device_, FLAGS_trace_dir.c_str())",
                                 "Completed", "Calling UlxDeleteDevice(device_)", "Completed",
                                 "Calling UlxDeleteMemoryAllocator(buffer_allocator_)", "Completed"));
}

TEST_F(FrontendTest, AFailingHostApiCallStopsWithItsText) {
  Frontend frontend;
  // 99 is no valid allocator type, so the host API itself returns the failure that the front end
  // turns into a stop.
  EXPECT_DEATH(frontend.CreateBufferAllocator(99),
               "Check failed: ULX_SUCCESS == UlxGetMemoryAllocator\\(allocator_type, "
               "&buffer_allocator_\\)");
  // The device-buffer call is checked with its constants' values.
  EXPECT_STREQ(FrontendCheckText(FrontendCall::kCreateDeviceBufferManaged),
               "UlxCreateDeviceBufferManaged(buffer_allocator_, buffer_desc->ComputeSize(), 64, 0, "
               "0, device_buffer_ptr)");
  // The check can be driven directly with a failing status, without having to bring the host API
  // to fail at this call.
  EXPECT_DEATH(CheckFrontendStatus(FrontendCall::kCreateInternalNode, ULX_FAILURE),
               "Check failed: ULX_SUCCESS == UlxCreateInternalNode\\(&pni, &node\\)");
}

TEST_F(FrontendTest, AVirtualDeviceSliceIsTakenWhenItsFileIsSet) {
  RegisterIpu();
  Frontend frontend;
  // The slice names processor 4 alone, and the pipeline has a MIPI input. The device ends up with
  // just that processor and no MIPI channel, so the slice decides and the pipeline's streams are
  // not added.
  frontend.set_vdev_cfg_path(Write(folder_ + "/slice.vdev_cfg", "specific_resources { stp_id: 4 }"));
  frontend.CreateDevice(Test("name: 't' pipeline { input_parameter { name: 'a' io_type: MIPI"
                             " mipi_image_parameter { mipi_link_id: 0 } } }"));
  ASSERT_NE(frontend.device(), nullptr);
  EXPECT_THAT(frontend.device()->resource_allocator()->stp_ids(), ElementsAre(4));
  EXPECT_THAT(frontend.device()->resource_allocator()->mipi_input_dma_channel_ids(), IsEmpty());
  frontend.DeleteDevice();

  // A slice that cannot be had leaves no device and stops nothing.
  frontend.set_vdev_cfg_path(Write(folder_ + "/none.vdev_cfg", "name: 'x'"));
  frontend.CreateDevice(Test("name: 't' pipeline {}"));
  EXPECT_EQ(frontend.device(), nullptr);
}

TEST_F(FrontendTest, ConfigurationFiles) {
  const std::string good = Write(folder_ + "/good.cfg",
                                 "test { name: 'copy' pipeline { input_parameter { name: 'in' } } }\n"
                                 "hardware_config_file: 'a.hwcfg'\n");
  // The caller owns the result. A file that cannot be read or parsed stops the process, so there
  // is no error value to handle.
  std::unique_ptr<proto::FrontendConfig> config = Frontend::ParseFrontendConfig(good);
  ASSERT_NE(config, nullptr);
  // Asserted because test(0) below needs at least one entry.
  ASSERT_EQ(config->test_size(), 1);
  EXPECT_EQ(config->test(0).pipeline().input_parameter(0).name(), "in");
  // An empty file is a valid configuration without tests, since no top-level field is required.
  EXPECT_EQ(Frontend::ParseFrontendConfig(Write(folder_ + "/empty.cfg", ""))->test_size(), 0);

  const std::string missing = folder_ + "/missing.cfg";
  // The path becomes part of a pattern here, which works because its dots also match themselves.
  EXPECT_DEATH(Frontend::ParseFrontendConfig(missing),
               "Check failed: fd >= 0 Could not open " + missing);
  // The text breaks off with two messages open, so the parser reaches the end of the file inside
  // the pipeline.
  const std::string broken = Write(folder_ + "/broken.cfg", "test { name: 'x' pipeline {");
  EXPECT_DEATH(Frontend::ParseFrontendConfig(broken),
               "Check failed: TextFormat::Parse\\(&file_input_stream, frontend_config\\) ");
  // A test without its required pipeline does not parse either.
  const std::string incomplete = Write(folder_ + "/incomplete.cfg", "test { name: 'x' }");
  EXPECT_DEATH(Frontend::ParseFrontendConfig(incomplete), "TextFormat::Parse");
}

}  // namespace
