// The virtual device on the simulated IPU behind the real host API: each description form acquires
// what it says or is refused with its message.
#include "ipu/host_api/tester/virtual_device.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/ipu_resource_allocator.h"
#include "ipu/host_api/log_lines_test_util.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"

#include "platform/temp_folder.h"
namespace {

using ::host_api_testing::kLogError;
using ::host_api_testing::kLogWarning;
using ::host_api_testing::TakeLogLines;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test gets its own simulated IPU behind the default device node and its own temporary folder
// for description files. A device left in device_ is deleted by TearDown, so a test that deletes
// it itself must assign or clear device_ before it ends.
class VirtualDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    platform::InstallSimulatedIonIfAbsent();
    ipu_ = std::make_shared<platform::SimulatedIpu>();
    platform::RegisterDevice("/dev/tessarel", ipu_);
    // mkdtemp replaces the X characters in place, so it needs writable storage, and the final name
    // is copied to folder_ only after it has succeeded.
    std::string folder_path = platform_testing::TempPath("vdev-test-XXXXXX");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    // The result is dropped here, to keep lines logged during setup out of tests that compare the
    // whole list of error lines.
    base_testing::TakeAndroidLog();
  }
  // The device goes first, while its node is still registered. The files must be unlinked before
  // rmdir, which removes only an empty folder.
  void TearDown() override {
    if (device_ != nullptr) {
      EXPECT_EQ(UlxDeleteDevice(device_), ULX_SUCCESS);
    }
    platform::UnregisterDevice("/dev/tessarel");
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(folder_.c_str());
  }
  // Writes a vdev_cfg file and gives its path.
  std::string Write(const std::string& text) {
    // The number of files written so far names the next one, d0, d1 and so on, so several
    // descriptions in one test never overwrite each other.
    const std::string path = folder_ + "/d" + std::to_string(files_.size()) + ".vdev_cfg";
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is returned.
    std::ofstream(path) << text;
    files_.push_back(path);
    return path;
  }
  // The request that the text gives; fails the test when it is refused.
  VirtualDeviceRequest Request(const std::string& text) {
    std::unique_ptr<proto::VirtualDeviceDescription> d = LoadVirtualDeviceDescription(Write(text));
    VirtualDeviceRequest request;
    // ASSERT_NE cannot be used in a function that returns a value. After a failure here the
    // default request is returned, and the test goes on to report its mismatches.
    EXPECT_NE(d, nullptr);
    if (d != nullptr) {
      EXPECT_TRUE(MakeVirtualDeviceRequest(*d, &request));
    }
    return request;
  }

  std::shared_ptr<platform::SimulatedIpu> ipu_;
  std::string folder_;
  std::vector<std::string> files_;
  UlxDevice* device_ = nullptr;
};

TEST_F(VirtualDeviceTest, DescriptionFormsGiveTheirRequests) {
  // The modes are UlxIoResourceDescriptionMode values: 0 none, 1 all, 2 by number, 3 specific ids,
  // 4 all available. In the by-number rows mpi and mpo hold a stream count for each interface; in
  // the specific rows they hold stream ids.
  struct Row {
    std::string text;
    int32_t mode, io_mode;
    std::vector<int32_t> stp_ids, mpi, mpo;
    int32_t num_stps;
  };
  // Count lists have one entry per interface up to the maximum id, so an mpi list has three
  // entries by default, an mpo list two, and a maximum of -1 gives an empty list. An entry without
  // num_streams counts as 1, hence {0, 1, 0}. A repeated interface takes the last value: 2 and
  // then 5 streams for interface 3 give 5, not 7. Repeated STP ids are kept as written.
  const std::vector<Row> rows = {
      {"name: 'only'", 0, 0, {}, {}, {}, 0},
      {"all_resources {}", 1, 0, {}, {}, {}, 0},
      {"all_resources { include_mipi_resources: true }", 4, 1, {}, {}, {}, 0},
      {"number_of_resources { num_stps: 2 }", 2, 0, {}, {}, {}, 2},
      {"number_of_resources { mipi_resources { num_mpi_streams { interface_id: 1 } } }", 2, 2, {},
       {0, 1, 0}, {0, 0}, 0},
      {"max_mpi_interface_id: 3 number_of_resources { mipi_resources {"
       " num_mpi_streams { interface_id: 3 num_streams: 2 }"
       " num_mpi_streams { interface_id: 0 num_streams: 4 }"
       " num_mpi_streams { interface_id: 3 num_streams: 5 }"
       " num_mpo_streams { interface_id: 1 num_streams: 2 } } }",
       2, 2, {}, {4, 0, 0, 5}, {0, 2}, 0},
      {"max_mpo_interface_id: -1 number_of_resources { mipi_resources {} }", 2, 2, {}, {0, 0, 0},
       {}, 0},
      {"specific_resources { stp_id: 3 stp_id: 3 stp_id: 1 }", 3, 0, {3, 3, 1}, {}, {}, 0},
      {"specific_resources { mipi_resources { mpi_stream_ids: 5 mpo_stream_ids: 1"
       " mpo_stream_ids: 0 } }",
       3, 3, {}, {5}, {1, 0}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const VirtualDeviceRequest r = Request(row.text);
    EXPECT_EQ(r.resource_description_mode, row.mode);
    EXPECT_EQ(r.io_resource_description_mode, row.io_mode);
    EXPECT_THAT(r.stp_ids, ElementsAreArray(row.stp_ids));
    EXPECT_EQ(r.num_stps, row.num_stps);
    EXPECT_THAT(r.mpi_streams, ElementsAreArray(row.mpi));
    EXPECT_THAT(r.mpo_streams, ElementsAreArray(row.mpo));
    // The host API's description points into the request's lists.
    const UlxDeviceDescription d = r.Description();
    EXPECT_EQ(d.resource_description_mode, row.mode);
    // In the specific rows the description carries ids rather than counts. Both structs of the
    // union begin with a pointer and a length, so this read gives the length of whichever list was
    // set.
    EXPECT_EQ(d.io_resources.number.num_mipi_input_stream_counts,
              static_cast<int32_t>(row.mpi.size()));
    // Null selects the default node, /dev/tessarel.
    EXPECT_EQ(d.device_path, nullptr);
  }
  // The warning comes from the row that has only a name. Such a description still becomes a
  // request, with both modes 0.
  EXPECT_THAT(TakeLogLines(kLogWarning),
              Contains("vdev_cfg file does not contain any resources description; are you sure?"));
}

TEST_F(VirtualDeviceTest, RefusedDescriptionsSayWhy) {
  struct Row {
    std::string text;
    std::string message;
  };
  // An omitted interface_id reads as -1 and gets the same message as an explicit negative one.
  // Interface 3 is refused for input because the default maximum there is 2, and interface 2 for
  // output because the default there is 1.
  const std::vector<Row> rows = {
      {"number_of_resources { mipi_resources { num_mpi_streams { num_streams: 2 } } }",
       "Invalid mipi interface id (-1); did you forget to specify it?"},
      {"number_of_resources { mipi_resources { num_mpo_streams {} } }",
       "Invalid mipi interface id (-1); did you forget to specify it?"},
      {"number_of_resources { mipi_resources { num_mpo_streams { interface_id: -4 } } }",
       "Invalid mipi interface id (-4); did you forget to specify it?"},
      {"number_of_resources { mipi_resources { num_mpi_streams { interface_id: 3 } } }",
       "interface_id <= max_mpi_interface_id"},
      {"number_of_resources { mipi_resources { num_mpo_streams { interface_id: 2 } } }",
       "interface_id <= max_mpo_interface_id"},
      {"max_mpi_interface_id: -2 all_resources {}",
       "Invalid max_mpi_interface_id (-2); it must lie in -1 to 255"},
      {"max_mpo_interface_id: 2147483647 all_resources {}",
       "Invalid max_mpo_interface_id (2147483647); it must lie in -1 to 255"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::unique_ptr<proto::VirtualDeviceDescription> d = LoadVirtualDeviceDescription(Write(row.text));
    ASSERT_NE(d, nullptr);
    VirtualDeviceRequest request;
    // A value other than the default, so that the check below shows the refusal really cleared the
    // request.
    request.num_stps = 7;
    EXPECT_FALSE(MakeVirtualDeviceRequest(*d, &request));
    EXPECT_EQ(request.num_stps, 0) << "a refused request is left empty";
    // ElementsAre demands exactly one error line. Taking the lines here also leaves the log empty
    // for the same check after CreateVirtualDevice.
    EXPECT_THAT(TakeLogLines(kLogError), ElementsAre(row.message));
    // The device entry point refuses it too, acquiring nothing.
    EXPECT_EQ(CreateVirtualDevice(files_.back(), ""), nullptr);
    EXPECT_THAT(TakeLogLines(kLogError), ElementsAre(row.message));
  }
}

TEST_F(VirtualDeviceTest, UnusableFilesAreRefused) {
  const std::string missing = folder_ + "/none.vdev_cfg";
  EXPECT_EQ(LoadVirtualDeviceDescription(missing), nullptr);
  EXPECT_THAT(TakeLogLines(kLogError),
              ElementsAre("Virtual device description file " + missing + " not found."));

  EXPECT_EQ(CreateVirtualDevice(Write("number_of_resources { num_stps: }"), ""), nullptr);
  const std::vector<std::string> lines = TakeLogLines(kLogError);
  // The lines are indexed next, so a wrong count has to stop the test here.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("1:"));  // the parser's own report, with the place
  EXPECT_EQ(lines[1], "TextFormat::Parse(&file_input_stream, device_description)");

  // A field the description does not know makes the whole file unusable; it is not skipped.
  EXPECT_EQ(LoadVirtualDeviceDescription(Write("no_such_field: 1")), nullptr);
  EXPECT_THAT(TakeLogLines(kLogError),
              Contains("TextFormat::Parse(&file_input_stream, device_description)"));
}

TEST_F(VirtualDeviceTest, AcquiresWhatTheDescriptionSays) {
  device_ = CreateVirtualDevice(Write("specific_resources { stp_id: 3 stp_id: 1 lbp_id: 2 }"), "");
  ASSERT_NE(device_, nullptr);
  // The ids come back in the order of the description, not sorted.
  EXPECT_THAT(device_->resource_allocator()->stp_ids(), ElementsAre(3, 1));
  EXPECT_THAT(device_->resource_allocator()->lbp_ids(), ElementsAre(2));
  // A second slice of other processors is free to take; the held ones are not.
  UlxDevice* second = CreateVirtualDevice(Write("number_of_resources { num_stps: 2 }"), "");
  ASSERT_NE(second, nullptr);
  // STP ids start at 1, and 1 and 3 are held by device_, so the two lowest free ones are 2 and 4.
  EXPECT_THAT(second->resource_allocator()->stp_ids(), ElementsAre(2, 4));
  EXPECT_EQ(UlxDeleteDevice(second), ULX_SUCCESS);
  EXPECT_THAT(TakeLogLines(kLogError), IsEmpty());
  // Gives back STPs 3 and 1. The next assignment replaces the stale pointer, with null if creation
  // fails, so TearDown never sees a deleted device.
  EXPECT_EQ(UlxDeleteDevice(device_), ULX_SUCCESS);

  device_ = CreateVirtualDevice(
      Write("number_of_resources { num_stps: 1 mipi_resources {"
            " num_mpi_streams { interface_id: 0 num_streams: 2 } } }"),
      "");
  ASSERT_NE(device_, nullptr);
  EXPECT_EQ(device_->resource_allocator()->stp_ids().size(), 1u);
  // Two streams on one input interface take two input DMA channels.
  EXPECT_EQ(device_->resource_allocator()->mipi_input_dma_channel_ids().size(), 2u);
  EXPECT_EQ(UlxDeleteDevice(device_), ULX_SUCCESS);

  device_ = CreateVirtualDevice(Write("all_resources { include_mipi_resources: true }"), "");
  ASSERT_NE(device_, nullptr);
  // The simulated IPU has 8 STPs. Getting them all also shows that the devices deleted above
  // returned theirs.
  EXPECT_EQ(device_->resource_allocator()->stp_ids().size(), 8u);
  EXPECT_FALSE(device_->resource_allocator()->mipi_output_dma_channel_ids().empty());
  EXPECT_EQ(UlxDeleteDevice(device_), ULX_SUCCESS);
  // Keeps TearDown from deleting the device a second time.
  device_ = nullptr;
}

TEST_F(VirtualDeviceTest, ANameOnlyOrAnUnknownNodeAcquiresNothing) {
  EXPECT_EQ(CreateVirtualDevice(Write("name: 'x'"), ""), nullptr);
  // Loading and converting the description succeed; the refusal comes from the acquisition. The
  // expected line is the source text of the failed check, including its timeout of 2000000000 ns,
  // or 2 seconds.
  EXPECT_THAT(TakeLogLines(kLogError),
              Contains("ULX_SUCCESS == UlxGetDeviceWithOptionsBlocking(&ulx_device_description, 0, "
                       "nullptr, 2000000000, &device)"));
  // The hardware configuration path reaches the device: no IPU there.
  EXPECT_EQ(CreateDeviceWithMipiStreams({}, {}, folder_ + "/no-ipu"), nullptr);
  // The space after the opening parenthesis belongs to the expected text: a line break inside a
  // stringified macro argument becomes one space. Rewrapping that call in the source changes this
  // message.
  EXPECT_THAT(TakeLogLines(kLogError),
              Contains("ULX_SUCCESS == UlxGetDeviceWithOptionsBlocking( &ulx_device_description, "
                       "0, nullptr, 2000000000, &device)"));
}

TEST_F(VirtualDeviceTest, MipiStreamCountsAskForAllCoresWithThoseStreams) {
  // The list is indexed by interface: none on interface 0 and two on interface 1, hence two input
  // channels below.
  device_ = CreateDeviceWithMipiStreams({0, 2}, {}, "");
  ASSERT_NE(device_, nullptr);
  EXPECT_EQ(device_->resource_allocator()->stp_ids().size(), 8u);
  EXPECT_EQ(device_->resource_allocator()->mipi_input_dma_channel_ids().size(), 2u);
  EXPECT_THAT(device_->resource_allocator()->mipi_output_dma_channel_ids(), IsEmpty());
  EXPECT_EQ(UlxDeleteDevice(device_), ULX_SUCCESS);

  // Empty lists still ask for all the STPs, only without MIPI streams.
  device_ = CreateDeviceWithMipiStreams({}, {}, "");
  ASSERT_NE(device_, nullptr);
  EXPECT_EQ(device_->resource_allocator()->stp_ids().size(), 8u);
  EXPECT_THAT(device_->resource_allocator()->mipi_input_dma_channel_ids(), IsEmpty());
  // The whole IPU is held now.
  EXPECT_EQ(CreateDeviceWithMipiStreams({1}, {}, ""), nullptr);
}

}  // namespace
