/*
 * Drives the exposure plug-in from the host's side and checks what it leaves behind. One test
 * loads the built library by file name; the others attach the linked entry function to a
 * CameraHost and open cameras by id. Open casts the host's algorithm pointer back to the instance,
 * so tests can read its fields, its core and the global slot table. That global state outlives a
 * single test, so TearDown resets the module before the host goes away. Result codes, log texts
 * and allocation counts are compared exactly, so changing a message in the plug-in can fail a
 * test.
 */
#include "camera/stats/aec/camxae.h"
#include "camera/stats/aec/camxae_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera/stats/aec/core/aec_log.h"
#include "platform/camera/camera_host.h"
#include "platform/camera/camx_utils.h"
#include "platform/properties/properties.h"

namespace {

using camera_host::AecOpenOptions;
using camera_host::CameraHost;
using CamX::AECCustomData;
using CamX::g_aec_instances;

using aec_testing::At;

// Collects the plug-in's log lines for as long as the object lives. The sink is global and holds
// this object's address, so a capture must not be copied, and a second one would replace the
// first.
class ShellLogCapture {
 public:
  ShellLogCapture() {
    CamX::Utils::SetLogSink([this](uint32_t group, uint32_t level, const std::string& text) {
      // Lines of other log groups are dropped, so core or host output cannot satisfy a check by
      // chance.
      if (group == CamX::kLogGroupStatsAec) lines_.push_back({level, text});
    });
  }
  ~ShellLogCapture() { CamX::Utils::SetLogSink(nullptr); }
  // The whole line has to match, including the level prefix such as "[ERROR] "; a part of it is
  // not enough.
  bool Has(const std::string& text) const {
    for (const auto& l : lines_) {
      if (l.text == text) return true;
    }
    return false;
  }
  void Clear() { lines_.clear(); }

 private:
  struct Line {
    uint32_t level;
    std::string text;
  };
  std::vector<Line> lines_;
};

// The plug-in as the camera host loads it: by file name, through its exported entry.
TEST(AecPluginLibrary, TheHostLoadsTheEntryAndCreatesAndDestroysACamera) {
  // Declared before the host, so the property root is in place for the plug-in's whole life and is
  // removed after it.
  aec_testing::ScopedPropertyRoot properties;
  ASSERT_TRUE(properties.ok());
  {
    CameraHost host;
    std::string error;
    ASSERT_TRUE(host.LoadAecPlugin(AEC_PLUGIN_LIBRARY, &error)) << error;
    const ChiAECAlgorithmCallbacks& table = host.aecCallbacks();
    EXPECT_EQ(table.size, 48u);
    // The 48-byte table holds four 8-byte function pointers from byte 16 on. Reading them by
    // offset checks the binary layout the host relies on.
    for (size_t offset : {16u, 24u, 32u, 40u}) EXPECT_NE(At<void*>(&table, offset), nullptr) << offset;
    const ChiVendorTagInfo* tags = nullptr;
    host.SetAecInterface();
    ASSERT_EQ(host.QueryAecVendorTags(&tags), 0);
    ASSERT_NE(tags, nullptr);
    EXPECT_STREQ(tags->pVendorTagDataArray[0].pVendorTagSectionName, "com.vellor.stats.aec");

    ChiAECAlgorithm* algo = nullptr;
    ASSERT_EQ(host.OpenAec(AecOpenOptions{}, &algo), 0);
    ASSERT_NE(algo, nullptr);
    EXPECT_NE(algo->AECSetParam, nullptr);
    EXPECT_NE(algo->AECDestroy, nullptr);
    EXPECT_EQ(algo->AECGetFeatureCapability(algo, nullptr), 0);
    // The core logs through the host's log function.
    const size_t before = host.logs().size();
    // Mode 1 after a fresh open skips the LED reset, because the last mode was not 2. The
    // sensor-information event is therefore the first new core line, and the check below can index
    // it with the earlier log size.
    uint32_t mode = 1;
    ChiAlgoListEntry entry{&mode, sizeof(mode), 0};
    ChiAlgoList list{&entry, 1, 0};
    EXPECT_EQ(algo->AECSetParam(algo, &list), 0);
    ASSERT_GT(host.logs().size(), before);
    EXPECT_EQ(host.logs()[before].file, "aec_set");
    EXPECT_EQ(host.logs()[before].text, "AEC_EVENT: AEC_SET_INIT_SENSOR_INFO");
    host.CloseAec(algo, 1, 0);
  }
}

class AecShellTest : public ::testing::Test {
 protected:
  // Attaching the linked entry leaves the plug-in's globals visible to the tests. The interface is
  // set here too, so each test starts with the host's functions already copied.
  void SetUp() override {
    ASSERT_TRUE(properties_.ok());
    host_ = std::make_unique<CameraHost>();
    host_->AttachAecEntry(ChiAECAlgorithmEntry);
    host_->SetAecInterface();
  }
  // The module is reset first, while the host that its instances refer to still exists.
  void TearDown() override {
    CamX::ResetAECModuleForTest();
    host_.reset();
  }
  // A refused creation gives a null pointer, which the cast preserves; the host's result code is
  // passed back only when asked for.
  AECCustomData* Open(const AecOpenOptions& o, int* result = nullptr) {
    ChiAECAlgorithm* algo = nullptr;
    const int rc = host_->OpenAec(o, &algo);
    if (result != nullptr) *result = rc;
    return reinterpret_cast<AECCustomData*>(algo);
  }
  AecOpenOptions Camera(uint32_t id) {
    AecOpenOptions o;
    o.cameraId = id;
    return o;
  }

  aec_testing::ScopedPropertyRoot properties_;
  std::unique_ptr<CameraHost> host_;
};

// The table is zeroed, so its size field is 0 on entry, and the entry function must still fill it
// and write 48. The final call with a null table only has to return.
TEST_F(AecShellTest, TheEntryFillsTheTableWithoutCheckingItsSize) {
  ChiAECAlgorithmCallbacks table{};
  ShellLogCapture log;
  ChiAECAlgorithmEntry(&table);
  EXPECT_EQ(At<uint32_t>(&table, 0), 48u);
  EXPECT_EQ(At<void*>(&table, 16), reinterpret_cast<void*>(&AECGetCapabilities));
  EXPECT_EQ(At<void*>(&table, 24), reinterpret_cast<void*>(&AECNodeQueryVendorTag));
  EXPECT_EQ(At<void*>(&table, 32), reinterpret_cast<void*>(&CamX::CreateAECAlgoHandler));
  EXPECT_EQ(At<void*>(&table, 40), reinterpret_cast<void*>(&CamX::AECAlgoSetNodeInterface));
  EXPECT_TRUE(log.Has("[ VERB] ChiAECAlgorithmEntry static"));
  ChiAlgoCapabilities caps{12, 3};
  EXPECT_EQ(AECGetCapabilities(&caps), 0);
  EXPECT_TRUE(log.Has("[ VERB] Get supported Capabilities size:12, algo mask: 3"));
  ChiAECAlgorithmEntry(nullptr);
}

// The smallest accepted query is 16 bytes: 15 is refused with 1, while 16 and 64 both pass. A null
// query has a code of its own, 5.
TEST_F(AecShellTest, VendorTagQueries) {
  ShellLogCapture log;
  const struct {
    bool null_query;
    uint32_t size;
    int result;
    const char* error;
  } cases[] = {
      {true, 0, 5, "[ERROR] Invalid argument: pQueryVendorTag is NULL"},
      {false, 15, 1, "[ERROR] pQueryVendorTag is smaller than expected"},
      {false, 16, 0, nullptr},
      {false, 64, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    log.Clear();
    ChiQueryVendorTag query{c.size, 0, nullptr};
    EXPECT_EQ(AECNodeQueryVendorTag(c.null_query ? nullptr : &query), c.result);
    if (c.error != nullptr) {
      EXPECT_TRUE(log.Has(c.error));
      // A refused query must leave the caller's pointer as it was.
      EXPECT_EQ(query.pVendorTagInfo, nullptr);
      continue;
    }
    // The answer is read by byte offsets and not by field names, so a change in structure layout
    // fails here even if the sources still compile.
    const void* info = At<const void*>(&query, 8);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(At<uint32_t>(info, 8), 1u);  // one section
    const void* section = At<const void*>(info, 0);
    EXPECT_STREQ(At<const char*>(section, 0), "com.vellor.stats.aec");
    EXPECT_EQ(At<uint32_t>(section, 8), 0u);   // first tag
    EXPECT_EQ(At<uint32_t>(section, 12), 2u);  // tag count
    EXPECT_EQ(At<uint32_t>(section, 24), 0xFFFFFFFFu);
    const uint8_t* tags = At<const uint8_t*>(section, 16);
    EXPECT_STREQ(At<const char*>(tags, 0), "VendorTag1");
    EXPECT_EQ(At<uint32_t>(tags, 8), 4u);
    EXPECT_EQ(At<uint64_t>(tags, 16), 1u);
    // Tag records are 24 bytes apart, so the second tag has its name at 24, its type at 32 and its
    // count at 40.
    EXPECT_STREQ(At<const char*>(tags + 24, 0), "VendorTag2");
    EXPECT_EQ(At<uint32_t>(tags + 24, 8), 1u);
    EXPECT_EQ(At<uint64_t>(tags + 24, 16), 1u);
  }
}

// SetUp has already set the interface, so the values checked first come from the host. A null
// interface afterwards must leave that copy in place.
TEST_F(AecShellTest, TheNodeInterfaceIsCopiedAndTheSectionBaseAsked) {
  EXPECT_EQ(CamX::g_aec_vendor_tag_base, 0x80060000u);
  EXPECT_EQ(CamX::g_ChiAlgoInterface.size, 48u);
  EXPECT_EQ(CamX::g_ChiAlgoInterface.pGetMetadata, &CameraHost::GetMetadata);
  CamX::AECAlgoSetNodeInterface(nullptr);
  EXPECT_EQ(CamX::g_ChiAlgoInterface.size, 48u);
}

// Each list is refused with 4, and no slot may be left filled. Null arguments to the creation
// function give 5.
TEST_F(AecShellTest, CreationRefusesBadListsWithTheHostCodes) {
  AecOpenOptions no_info = Camera(0);
  no_info.withCameraInfo = false;
  AecOpenOptions short_info = Camera(0);
  short_info.cameraInfoSize = 4;
  const struct {
    const char* name;
    AecOpenOptions options;
    int result;
  } cases[] = {
      {"camera 8", Camera(8), 4},
      {"camera 200", Camera(200), 4},
      {"no camera information", no_info, 4},
      {"short camera information", short_info, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = -1;
    EXPECT_EQ(Open(c.options, &rc), nullptr);
    EXPECT_EQ(rc, c.result);
    for (AECCustomData* slot : g_aec_instances) EXPECT_EQ(slot, nullptr);
  }
  ChiAECAlgorithm* out = nullptr;
  EXPECT_EQ(CamX::CreateAECAlgoHandler(nullptr, &out), 5);
  // The count claims three entries but the array is null, so creation must not follow it. The
  // missing camera information then gives 4.
  ChiAlgoList empty{nullptr, 3, 0};
  EXPECT_EQ(CamX::CreateAECAlgoHandler(&empty, nullptr), 5);
  EXPECT_EQ(CamX::CreateAECAlgoHandler(&empty, &out), 4);
}

// The log function is needed until one has been held. The first open lacks it and fails with 1;
// after a complete open, the same incomplete options succeed.
TEST_F(AecShellTest, CreationNeedsALogFunctionOnce) {
  CamX::Utils::ResetAllocationCounters();
  AecOpenOptions o = Camera(2);
  o.withLogCallback = false;
  int rc = -1;
  EXPECT_EQ(Open(o, &rc), nullptr);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(g_aec_instances[2], nullptr);
  // Equal counts show that what the refused creation had allocated was released again.
  EXPECT_EQ(CamX::Utils::GetAllocationCounters().allocations, CamX::Utils::GetAllocationCounters().frees);

  AECCustomData* first = Open(Camera(2), &rc);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(g_core_log.load(), &CameraHost::LogCallback);
  // A later list without one keeps the function already held.
  AECCustomData* second = Open(o, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(second, first);
}

TEST_F(AecShellTest, ASecondCreationReturnsTheSameInstanceWithItsExposureState) {
  ShellLogCapture log;
  AECCustomData* first = Open(Camera(1));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(g_aec_instances[1], first);
  EXPECT_EQ(first->stats_handle, host_->Handle(1));
  EXPECT_TRUE(log.Has("[ INFO] StaticAEC algo sizeOfParam for CHISTATSHANDLE is 8"));
  // Initial values.
  EXPECT_EQ(first->init_param.op_mode, 1u);
  EXPECT_EQ(first->last_op_mode, 0u);
  // This value as the head of the input list means that the list is empty.
  EXPECT_EQ(first->core_input.info.first, AEC_INPUT_PARAM_MAX);
  EXPECT_EQ(first->last_sensor_mode, 0xFFFF);
  EXPECT_EQ(first->last_usecase, 0xFFFFu);
  EXPECT_EQ(first->manual_ctrl.mode, 0u);
  // The core parameters point into the instance's own tuning block, so the two share a lifetime.
  EXPECT_EQ(first->init_param.tuning_data, first->tuning_block);
  ASSERT_NE(first->core, nullptr);

  // These values differ from those of a new instance, so they would be lost if the second open
  // built a new core or reset the fields.
  first->core->exp_index = 321;
  first->last_sensor_mode = 3;
  _aec_internal_control* core = first->core;
  AECCustomData* second = Open(Camera(1));
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->core, core);
  EXPECT_EQ(second->core->exp_index, 321);
  EXPECT_EQ(second->last_sensor_mode, 3);
}

// The block counts as whole at 100 bytes. With 99 it is ignored altogether: the bytes are all 5,
// yet create_calib stays 0.
TEST_F(AecShellTest, TheCalibrationBlockIsTakenWhenWhole) {
  AecOpenOptions o = Camera(0);
  o.ledCalibration.assign(100, 0);
  o.ledCalibration[0] = 1;
  o.ledCalibration[4] = 0x7F;
  AECCustomData* instance = Open(o);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->create_calib[0], 1);
  EXPECT_EQ(instance->create_calib[4], 0x7F);

  AecOpenOptions cut = Camera(3);
  cut.ledCalibration.assign(99, 5);
  instance = Open(cut);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->create_calib[0], 0);
}

// Builds the expected map by rule and compares it in full, so an extra entry fails as surely as a
// missing one.
TEST_F(AecShellTest, TheOperationModeMap) {
  AECCustomData* instance = Open(Camera(0));
  ASSERT_NE(instance, nullptr);
  ASSERT_NE(instance->op_mode_map, nullptr);
  std::map<CamX::AecOpModeKey, uint32_t> expected;
  auto put = [&expected](uint32_t camera, uint16_t mode, uint32_t usecase, uint32_t value) {
    expected[{camera, mode, usecase}] = value;
  };
  for (uint32_t camera = 0; camera <= 3; ++camera) put(camera, 0, 1, 2);
  for (uint32_t camera = 0; camera <= 2; ++camera) put(camera, 0, 0, 2);
  for (uint16_t mode = 1; mode <= 10; ++mode) {
    // Sensor mode 3 is the exception on camera 0: it pairs use case 0 with 5 where the other modes
    // pair it with 2, so it is added separately.
    if (mode == 3) continue;
    put(0, mode, 0, 4);
    put(0, mode, 2, 4);
  }
  put(0, 3, 0, 4);
  put(0, 3, 5, 4);
  for (uint16_t mode : {1, 4}) {
    put(1, mode, 0, 4);
    put(1, mode, 2, 4);
  }
  put(2, 1, 0, 4);
  put(2, 1, 2, 4);
  put(3, 0, 0, 4);
  put(3, 0, 2, 4);
  // The sum is 4 + 3 for the entries with value 2, then 18 + 2 + 4 + 2 + 2 for those with value 4.
  // A put that overwrote an earlier key would make the size smaller.
  ASSERT_EQ(expected.size(), 35u);
  EXPECT_EQ(*instance->op_mode_map, expected);

  // These are near misses of existing keys, such as use case 2 in mode 3 or mode 11 just past the
  // range.
  const CamX::AecOpModeKey absent[] = {
      {0, 3, 2}, {0, 0, 2}, {0, 0, 5}, {0, 1, 1}, {0, 1, 5}, {0, 11, 0}, {1, 0, 2}, {1, 2, 0},
      {1, 3, 2}, {1, 5, 0}, {2, 0, 2}, {2, 2, 0}, {3, 1, 0}, {3, 0, 5}, {4, 0, 1}, {4, 0, 0},
  };
  for (const auto& key : absent) {
    EXPECT_EQ(instance->op_mode_map->count(key), 0u) << key.camera_id << "," << key.sensor_mode << "," << key.usecase;
  }
  // The same mode and use case give different values on cameras 3 and 2, so the camera id has to
  // be part of the key.
  EXPECT_EQ(instance->op_mode_map->at({3, 0, 0}), 4u);
  EXPECT_EQ(instance->op_mode_map->at({2, 0, 0}), 2u);
}

TEST_F(AecShellTest, DestroyKeepsOrFreesByItsFlag) {
  AECCustomData* instance = Open(Camera(4));
  ASSERT_NE(instance, nullptr);
  // Flag 0: the instance stays for the next open; the host-interface copy is gone.
  host_->CloseAec(&instance->algo, 0, 4);
  EXPECT_EQ(g_aec_instances[4], instance);
  EXPECT_EQ(instance->stats_handle, nullptr);
  EXPECT_EQ(CamX::g_ChiAlgoInterface.size, 0u);
  // The kept instance is returned by the next open, so its address must not have changed.
  EXPECT_EQ(Open(Camera(4)), instance);

  // Flag 1: freed (its core, table and custom data with it), the slot cleared.
  CamX::Utils::ResetAllocationCounters();
  host_->CloseAec(&instance->algo, 1, 4);
  EXPECT_EQ(g_aec_instances[4], nullptr);
  EXPECT_EQ(CamX::Utils::GetAllocationCounters().frees, 5u);  // state, table, custom data, tuning block, object
  // A repeated destroy of the freed object touches nothing.
  AECDestroy(reinterpret_cast<ChiAECAlgorithm*>(instance), nullptr);

  // A destroy without a camera id still clears the slot.
  AECCustomData* again = Open(Camera(4));
  ASSERT_NE(again, nullptr);
  // A new core starts with exp_index -1, which shows that this instance was built afresh and not
  // revived.
  EXPECT_EQ(again->core->exp_index, -1);
  host_->CloseAec(&again->algo, 1);
  EXPECT_EQ(g_aec_instances[4], nullptr);
}

// A camera closed with flag 0 keeps its instance but no longer counts as open, so closing the rear
// one clears the copy even though its slot stays filled.
TEST_F(AecShellTest, TheInterfaceCopyStaysWhileAnotherCameraIsOpen) {
  AECCustomData* rear = Open(Camera(0));
  AECCustomData* front = Open(Camera(1));
  ASSERT_NE(rear, nullptr);
  ASSERT_NE(front, nullptr);
  host_->CloseAec(&front->algo, 1, 1);
  EXPECT_EQ(CamX::g_ChiAlgoInterface.size, 48u);
  host_->CloseAec(&rear->algo, 0, 0);
  EXPECT_EQ(CamX::g_ChiAlgoInterface.size, 0u);
}

TEST_F(AecShellTest, TheDumpSwitchIsReadAtEveryCreationAndClearedAtEveryDestroy) {
  ASSERT_EQ(property_set("persist.camera.fatp.enable", "1"), 0);
  AECCustomData* instance = Open(Camera(0));
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(CamX::g_fatp_dump_enable, 1u);
  host_->CloseAec(&instance->algo, 0, 0);
  EXPECT_EQ(CamX::g_fatp_dump_enable, 0u);
  EXPECT_EQ(Open(Camera(0)), instance);
  EXPECT_EQ(CamX::g_fatp_dump_enable, 1u);
  // Only "1" turns the dump on. The value 2 switches it off at the next open, although the
  // instance is merely returned.
  ASSERT_EQ(property_set("persist.camera.fatp.enable", "2"), 0);
  EXPECT_EQ(Open(Camera(0)), instance);
  EXPECT_EQ(CamX::g_fatp_dump_enable, 0u);
  ASSERT_EQ(property_set("persist.camera.fatp.enable", "1"), 0);
  int rc = 0;
  EXPECT_EQ(Open(Camera(9), &rc), nullptr);  // read even when the creation fails
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(CamX::g_fatp_dump_enable, 1u);
}

TEST_F(AecShellTest, AFailedCoreCreationReleasesTheInstanceAndTheHostSeesTheCoreLog) {
  // The object and the tuning block are taken; the core's state allocation fails.
  CamX::Utils::ResetAllocationCounters();
  // Two allocations succeed and the third fails. The test further down lets only one through,
  // which moves the failure to the tuning block and changes the result from 1 to 8.
  CamX::Utils::FailAllocationsAfter(2);
  int rc = 0;
  EXPECT_EQ(Open(Camera(5), &rc), nullptr);
  // Allocation is restored before the checks, so that a failed core creation cannot disturb what
  // runs after it.
  CamX::Utils::ClearAllocationFailure();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(g_aec_instances[5], nullptr);
  EXPECT_EQ(CamX::Utils::GetAllocationCounters().allocations, CamX::Utils::GetAllocationCounters().frees);
  bool seen = false;
  for (const auto& line : host_->logs()) {
    // The text has to match the core's message letter by letter, including its spelling.
    if (line.text == "Dymanic memory allocation FAILED!!!" && line.file == "aec_core" && line.group == 2 &&
        line.level == 2) {
      seen = true;
    }
  }
  EXPECT_TRUE(seen);

  CamX::Utils::ResetAllocationCounters();
  CamX::Utils::FailAllocationsAfter(1);  // the tuning block
  EXPECT_EQ(Open(Camera(5), &rc), nullptr);
  CamX::Utils::ClearAllocationFailure();
  EXPECT_EQ(rc, 8);
  EXPECT_EQ(CamX::Utils::GetAllocationCounters().allocations, CamX::Utils::GetAllocationCounters().frees);
}

// Modes are sent through the instance's own function table, as the host does it, and the effects
// are read from the core and the instance.
TEST_F(AecShellTest, OperationModeRequests) {
  AECCustomData* instance = Open(Camera(0));
  ASSERT_NE(instance, nullptr);
  _aec_internal_control* core = instance->core;
  auto set = [instance](uint32_t mode) {
    ChiAlgoListEntry entry{&mode, sizeof(mode), 0};
    ChiAlgoList list{&entry, 1, 0};
    return instance->algo.AECSetParam(&instance->algo, &list);
  };
  EXPECT_EQ(set(2), 0);  // LED estimation for AF
  EXPECT_EQ(core->flash.af_est_request, 1u);
  EXPECT_EQ(core->flash.prepare_snapshot_req, 1u);
  EXPECT_EQ(instance->last_op_mode, 2u);
  // Set by hand so that the LED reset triggered by the next request has something visible to
  // clear.
  core->flash.est_valid = 1;
  EXPECT_EQ(set(1), 0);  // back to preview after it: LED reset and the flash current
  EXPECT_EQ(instance->init_param.op_mode, 2u);
  EXPECT_EQ(core->flash.est_valid, 0u);
  EXPECT_EQ(core->flash.max_current, 1000u);
  EXPECT_EQ(core->op_mode, 2u);  // the sensor information went with the mode
  // Mode 4 follows mode 1 here, so it takes no LED reset and ends with the same op_mode.
  EXPECT_EQ(set(4), 0);
  EXPECT_EQ(instance->init_param.op_mode, 2u);
  EXPECT_EQ(instance->last_op_mode, 4u);

  ShellLogCapture log;
  EXPECT_EQ(instance->algo.AECSetParam(nullptr, nullptr), 5);
  EXPECT_TRUE(log.Has("[ERROR] Invalid parameter"));
  uint32_t value = 1;
  // A null pointer, a zero size and the types 28 and 40: none of them yields an error, so the list
  // as a whole returns success.
  ChiAlgoListEntry entries[] = {{nullptr, 4, 0}, {&value, 0, 0}, {&value, 4, 28}, {&value, 4, 40}};
  ChiAlgoList skipped{entries, 4, 0};
  EXPECT_EQ(instance->algo.AECSetParam(&instance->algo, &skipped), 0);
  // A mode needs four bytes and only two are declared, so the request is refused before the value
  // is read.
  ChiAlgoListEntry short_mode{&value, 2, 0};
  ChiAlgoList cut{&short_mode, 1, 0};
  EXPECT_EQ(instance->algo.AECSetParam(&instance->algo, &cut), 5);
}

}  // namespace
