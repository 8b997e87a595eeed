// Test support of the exposure core: a core created through aec_init whose log lines the camera
// host stand-in captures, and a builder of input-entry lists kept in code order.
#ifndef CAMERA_STATS_AEC_CORE_AEC_CORE_TEST_SUPPORT_H_
#define CAMERA_STATS_AEC_CORE_AEC_CORE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "camera/stats/aec/core/aec_core.h"
#include "camera/stats/aec/core/aec_log.h"
#include "platform/camera/camera_host.h"
#include "platform/path_root_test_support.h"

#include "platform/temp_folder.h"
namespace aec_testing {

// Dump files go under the path root, which is read once: a folder of this process, set while the
// test program starts (call it from a static initialiser).
inline const std::string& DumpRoot() { return platform_testing::ProcessPathRoot(platform_testing::TempPath("aec_core_test.XXXXXX").c_str()); }

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_core_log = &camera_host::CameraHost::LogCallback;
    ASSERT_EQ(aec_init(&aec_), 0);
    host_.logs().clear();
  }
  void TearDown() override {
    aec_deinit(aec_);
    g_core_log = nullptr;
  }
  // The texts of the captured lines, clearing them.
  std::vector<std::string> Logs() {
    std::vector<std::string> texts;
    for (const auto& l : host_.logs()) texts.push_back(l.text);
    host_.logs().clear();
    return texts;
  }
  bool Logged(const std::string& text) {
    for (const auto& l : host_.logs()) {
      if (l.text == text) return true;
    }
    return false;
  }
  // Whether a line containing `part` was logged; clears the lines.
  bool LoggedPart(const std::string& part) {
    for (const auto& line : Logs()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  camera_host::CameraHost host_;
  _aec_internal_control* aec_ = nullptr;
};

// A core whose exposure table is the test's own (restored before the core is freed).
class TableCoreTest : public CoreTest {
 protected:
  void UseTable(std::vector<aec_exposure_entry_t> table) {
    table_ = std::move(table);
    if (saved_table_ == nullptr) saved_table_ = aec_->exp_table;
    aec_->exp_table = table_.data();
    aec_->exp_tbl_val = static_cast<uint32_t>(table_.size());
    aec_->exp_tbl_size = static_cast<uint16_t>(table_.size());
  }
  void TearDown() override {
    if (saved_table_ != nullptr) aec_->exp_table = saved_table_;
    CoreTest::TearDown();
  }
  std::vector<aec_exposure_entry_t> table_;
  aec_exposure_entry_t* saved_table_ = nullptr;
};

// Input entries by code; Build() links them in code order as the plug-in keeps them.
class InputList {
 public:
  InputList& Add(uint8_t code, const void* payload, size_t size) {
    std::vector<uint8_t> bytes(static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + size);
    entries_[code] = bytes;
    return *this;
  }
  InputList& Word(uint8_t code, uint32_t value) { return Add(code, &value, sizeof(value)); }
  InputList& Words(uint8_t code, std::vector<uint32_t> words) { return Add(code, words.data(), 4 * words.size()); }
  void Build(aec_core_input_info_type* info) const {
    std::memset(info, 0, sizeof(*info));
    uint8_t* link = &info->first;
    for (const auto& [code, bytes] : entries_) {
      *link = code;
      std::memcpy(info->slots[code].payload, bytes.data(), bytes.size());
      link = &info->slots[code].next;
    }
    *link = AEC_INPUT_PARAM_MAX;
  }

 private:
  std::map<uint8_t, std::vector<uint8_t>> entries_;
};

}  // namespace aec_testing

#endif  // CAMERA_STATS_AEC_CORE_AEC_CORE_TEST_SUPPORT_H_
