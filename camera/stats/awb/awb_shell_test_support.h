// Test support for the plug-in's shell driven through the camera host stand-in: a host with the
// plug-in's entry attached and the generated tuning library loaded, cameras opened through it, and
// parameter records and frames built for the scenario driver.
#ifndef CAMERA_STATS_AWB_AWB_SHELL_TEST_SUPPORT_H_
#define CAMERA_STATS_AWB_AWB_SHELL_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera/stats/awb/awb_chi_shell.h"
#include "camera/stats/awb/awb_internal_control.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/support/tuning/vtuning_manager.h"
#include "platform/camera/camera_host.h"
#include "platform/camera/scenario_driver.h"

#include "platform/temp_folder.h"
namespace awb_shell_testing {

using camera_host::CameraHost;
using camera_host::FrameInput;
using camera_host::OpenOptions;
using camera_host::ScenarioDriver;
using CamX::AWBInternalDataType;
using CamX::AWBModule;

// TUNING_LIBRARY_DIR has to come from the build as a string.
inline const std::string kImx363 = std::string(TUNING_LIBRARY_DIR) + "/com.vellor.3atuning.k9t3_imx363.so";

// Builds a zeroed record and sets single 32-bit words by word index, not byte offset: {3, 7} fills
// bytes 12 to 15. For each index w, 4 * w + 4 must not exceed bytes.
inline std::vector<uint8_t> Words(std::initializer_list<std::pair<size_t, uint32_t>> words, size_t bytes) {
  std::vector<uint8_t> v(bytes, 0);
  for (auto [w, value] : words) std::memcpy(v.data() + 4 * w, &value, 4);
  return v;
}

// The bit pattern of a float, for use as a value in Words: 1.0f gives 0x3F800000.
inline uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Matches a part of the line's text; the default level ~0u accepts any level.
inline bool HasLog(const std::vector<camera_host::LogLine>& logs, const std::string& text, uint32_t level = ~0u) {
  for (const auto& l : logs) {
    if (l.text.find(text) != std::string::npos && (level == ~0u || l.level == level)) return true;
  }
  return false;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of this string.
    std::string folder_path = platform_testing::TempPath("awb_shell_props_XXXXXX");
    char* folder = folder_path.data();
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    setenv("VENDOR_PROPERTY_ROOT", folder, 1);
    host_ = std::make_unique<CameraHost>();
    host_->AttachEntry(ChiAWBAlgorithmEntry);
    std::string error;
    manager_ = host_->LoadTuning(kImx363, &error);
    ASSERT_NE(manager_, nullptr) << error;
  }
  void TearDown() override {
    // Closes cameras a test left open. This must come before the module reset, which follows the
    // walk over its table, and before host_ is destroyed, since Close goes through it.
    for (AWBInternalDataType* object : AWBModule().g_pAWBInternalData) {
      if (object != nullptr) host_->Close(&object->functions, 1);
    }
    CamX::ResetAWBModule();
    g_awbLogFunction = nullptr;
    g_awbDebug = 0;
    host_.reset();
    unsetenv("VENDOR_PROPERTY_ROOT");
    std::string rm = "rm -rf " + folder_;
    ASSERT_EQ(system(rm.c_str()), 0);
  }
  OpenOptions Options(uint32_t camera = 0, uint32_t sensorMode = 0) {
    OpenOptions o;
    o.cameraId = camera;
    o.tuningManager = manager_;
    o.tuningModes = {{ChiModeTypeSensor, sensorMode}, {ChiModeTypeUsecase, ChiModeUsecaseSubModePreview}};
    return o;
  }
  ChiAWBAlgorithm* Open(const OpenOptions& o) {
    ChiAWBAlgorithm* algo = nullptr;
    EXPECT_EQ(host_->Open(o, &algo), 0);
    return algo;
  }
  // The cast holds only while the function table sits at the start of the object; TearDown goes
  // the other way through &object->functions.
  static AWBInternalDataType* Object(ChiAWBAlgorithm* algo) { return reinterpret_cast<AWBInternalDataType*>(algo); }
  static _awb_interface_t* Iface(ChiAWBAlgorithm* algo) {
    return static_cast<_awb_interface_t*>(Object(algo)->interfaceHandle);
  }
  // The list points into entries, which lives until this call returns.
  int Set(ChiAWBAlgorithm* algo, std::vector<ChiAlgoListEntry> entries) {
    ChiAlgoList list{entries.data(), static_cast<uint32_t>(entries.size()), 0};
    return algo->AWBSetParam(algo, &list);
  }
  // Keeps the record in records_ until the fixture is destroyed, so its pointer stays good after
  // the call. Growth of records_ moves the inner vectors but not their buffers, so earlier
  // pointers hold too.
  int SetWords(ChiAWBAlgorithm* algo, uint32_t type, std::vector<uint8_t> record) {
    records_.push_back(std::move(record));
    return Set(algo, {{records_.back().data(), static_cast<uint32_t>(records_.back().size()), type}});
  }
  FrameInput Frame(uint64_t request, float rg = 0.5f, float bg = 0.5f) {
    FrameInput f;
    f.requestId = request;
    f.scene.illuminant_rg = rg;
    f.scene.illuminant_bg = bg;
    f.exposure = camera_host::SteadyExposure(200, 200.0f, 400, 50);
    return f;
  }

  std::string folder_;
  std::unique_ptr<CameraHost> host_;
  VTuningManager* manager_ = nullptr;
  std::vector<std::vector<uint8_t>> records_;
};

}  // namespace awb_shell_testing

#endif  // CAMERA_STATS_AWB_AWB_SHELL_TEST_SUPPORT_H_
