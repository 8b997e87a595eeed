// Test support of the front end's stage tests: a front end with an allocator and a device of all
// resources on the simulated IPU, which deletes what its stage made when the test ends, and a
// folder of the test's files under /tmp.
#ifndef IPU_HOST_API_TESTER_STAGE_TEST_UTIL_H_
#define IPU_HOST_API_TESTER_STAGE_TEST_UTIL_H_

#include <stdlib.h>

#include <memory>
#include <string>

#include "base/testing/log_capture.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "ipu/host_api/tester/api_frontend.h"
#include "ipu/host_api/tester/frontend.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"

#include "platform/temp_folder.h"
namespace frontend_testing {

template <typename Message>
Message Parse(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// `text` as a death-test pattern that matches it anywhere in the output.
inline std::string Literally(const std::string& text) {
  const std::string exact = base_testing::ExactRegex(text);
  return exact.substr(1, exact.size() - 2);
}

class FrontendOnSimulatedIpu : public ::testing::Test {
 protected:
  void SetUp() override {
    base_testing::InstallAndroidLogCapture();
    platform::InstallSimulatedIonIfAbsent();
    FLAGS_hwcfg = "";
    FLAGS_trace_dir = "";
    ipu_ = std::make_shared<platform::SimulatedIpu>();
    platform::RegisterDevice("/dev/tessarel", ipu_);
    frontend_ = std::make_unique<Frontend>();
    frontend_->set_hardware_config_path("/dev/tessarel");
    frontend_->CreateBufferAllocator(3);
    frontend_->CreateDevice(Parse<proto::TestConfig>("name: 'device' pipeline {}"));
    ASSERT_NE(frontend_->device(), nullptr);
    std::string folder_path = platform_testing::TempPath("frontend-stage-XXXXXX");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    base_testing::TakeAndroidLog();
  }
  void TearDown() override {
    ReleaseStage();
    frontend_->DeleteGraph();
    frontend_->DeleteDevice();
    frontend_->DeleteBufferAllocator();
    frontend_.reset();
    platform::UnregisterDevice("/dev/tessarel");
    const std::string remove = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
  }
  void ReleaseStage() { DeleteStageObjects(&frontend_->execution_stage()); }

  std::shared_ptr<platform::SimulatedIpu> ipu_;
  std::unique_ptr<Frontend> frontend_;
  std::string folder_;
};

}  // namespace frontend_testing

#endif  // IPU_HOST_API_TESTER_STAGE_TEST_UTIL_H_
