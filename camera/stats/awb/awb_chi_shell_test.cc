// The plug-in's shell driven through the camera host stand-in: the shell linked in for the tests
// that look inside the algorithm object, the library loaded by file name for the end-to-end run.
#include "camera/stats/awb/awb_chi_shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera/stats/awb/awb_internal_control.h"
#include "camera/stats/awb/awb_log.h"
#include "camera/stats/awb/awb_tuning_section.h"
#include "camera/support/tuning/vtuning_manager.h"
#include "platform/camera/camera_host.h"
#include "platform/camera/scenario_driver.h"
#include "camera/stats/awb/awb_shell_test_support.h"
#include "platform/properties/properties.h"

#include "platform/temp_folder.h"
namespace {

using namespace awb_shell_testing;  // NOLINT: the shared fixture and helpers

TEST(AwbShellEntry, CallbackTableAndVendorTags) {
  ChiAWBAlgorithmEntry(nullptr);
  ChiAlgorithmCallbacks table{};
  table.size = 47;
  ChiAWBAlgorithmEntry(&table);
  EXPECT_EQ(table.pfnCreate, nullptr);
  table.size = 48;
  ChiAWBAlgorithmEntry(&table);
  EXPECT_EQ(table.pfnGetCapabilities, &AWBGetCapabilities);
  EXPECT_EQ(table.pfnQueryVendorTag, &AWBNodeQueryVendorTag);
  EXPECT_EQ(table.pfnCreate, &CreateAWBAlgorithm);
  EXPECT_EQ(table.pfnSetAlgoInterface, &CamX::AWBAlgoSetNodeInterface);

  EXPECT_EQ(AWBNodeQueryVendorTag(nullptr), 5);
  ChiQueryVendorTag query{15, 0, nullptr};
  EXPECT_EQ(AWBNodeQueryVendorTag(&query), 1);
  EXPECT_EQ(query.pVendorTagInfo, nullptr);
  query.size = 16;
  ASSERT_EQ(AWBNodeQueryVendorTag(&query), 0);
  const ChiVendorTagInfo& info = *query.pVendorTagInfo;
  ASSERT_EQ(info.numSections, 1u);
  const ChiVendorTagSectionData& s = info.pVendorTagDataArray[0];
  EXPECT_STREQ(s.pVendorTagSectionName, "com.vellor.stats.awb");
  EXPECT_EQ(s.firstVendorTag, 0u);
  ASSERT_EQ(s.numTags, 2u);
  EXPECT_EQ(s.visbility, 0xFFFFFFFFu);
  EXPECT_STREQ(s.pVendorTagDataArray[0].pVendorTagName, "AWBAlgoTag1");
  EXPECT_EQ(s.pVendorTagDataArray[0].vendorTagType, 4u);
  EXPECT_STREQ(s.pVendorTagDataArray[1].pVendorTagName, "AWBAlgoTag2");
  EXPECT_EQ(s.pVendorTagDataArray[1].vendorTagType, 1u);
  EXPECT_EQ(s.pVendorTagDataArray[1].numUnits, 1u);
  EXPECT_EQ(AWBGetCapabilities(nullptr), 0);
}

TEST_F(ShellTest, CreationFillsTheObjectAndTheTagBases) {
  ASSERT_EQ(CreateAWBAlgorithm(nullptr, nullptr), 4);
  OpenOptions o = Options(3);
  o.lensType = 2;
  o.role = 1;
  ChiAWBAlgorithm* algo = Open(o);
  ASSERT_NE(algo, nullptr);
  AWBInternalDataType* object = Object(algo);
  EXPECT_EQ(AWBModule().g_pAWBInternalData[3], object);
  EXPECT_EQ(algo->AWBProcess, &AWBProcess);
  EXPECT_EQ(algo->AWBGetParam, &AWBGetParam);
  EXPECT_EQ(algo->AWBSetParam, &AWBSetParam);
  EXPECT_EQ(algo->reserved3, nullptr);
  EXPECT_EQ(algo->AWBDestroy, &AWBDestroy);
  EXPECT_EQ(object->cameraId, 3);
  EXPECT_EQ(object->statsBitDepth, 14u);
  for (uint16_t t : object->saturation) EXPECT_EQ(t, 16383);
  EXPECT_EQ(object->algoRole, 1u);
  // The sensor configuration reached the interface layer (request 2) and the tuning was loaded
  // (request 1) with the blob of sensor mode 0.
  const _awb_interface_t* iface = Iface(algo);
  EXPECT_EQ(iface->sensor_info.width, 4032u);
  EXPECT_EQ(iface->sensor_info.height, 3024u);
  EXPECT_EQ(iface->sensor_info.camera_type, 2u);
  EXPECT_EQ(iface->sensor_info.value24, 30u);
  ChiTuningMode modes[1] = {{ChiModeTypeSensor, 0}};
  EXPECT_EQ(object->tuningBlob, manager_->GetChromatixData(modes, 1).blob);
  uint32_t base = 0;
  ASSERT_TRUE(host_->vendorTags().Base("com.vellor.stats.awb", &base));
  EXPECT_EQ(AWBModule().g_awbVendorTagBase, base);
  ASSERT_TRUE(host_->vendorTags().Base("com.vellor.stats.af", &base));
  EXPECT_EQ(AWBModule().g_afVendorTagBase, base);
  EXPECT_TRUE(HasLog(host_->logs(), "pAWBInternalData first time"));
  // Camera id 8 touches no slot.
  OpenOptions bad = Options(8);
  ChiAWBAlgorithm* none = nullptr;
  EXPECT_EQ(host_->Open(bad, &none), 4);
  EXPECT_EQ(none, nullptr);
}

TEST_F(ShellTest, ObjectLifetimeAcrossCloseAndOpen) {
  ChiAWBAlgorithm* algo = Open(Options(1, 0));
  ASSERT_NE(algo, nullptr);
  _awb_interface_t* iface = Iface(algo);
  const void* blob0 = Object(algo)->tuningBlob;
  // Marks the interface layer: a sensor request or a role switch would overwrite them.
  iface->sensor_info.width = 7;
  iface->is_master = 9;
  host_->Close(algo, 0);
  EXPECT_EQ(AWBModule().g_awbAlgoInterface.pGetMetadata, nullptr);
  ASSERT_EQ(AWBModule().g_pAWBInternalData[1], Object(algo));
  // Same blob: nothing is sent.
  iface->stats_config_pending = 0;
  EXPECT_EQ(Open(Options(1, 0)), algo);
  EXPECT_EQ(iface->sensor_info.width, 7u);
  EXPECT_EQ(iface->is_master, 9u);
  EXPECT_EQ(iface->stats_config_pending, 0u);
  EXPECT_EQ(Object(algo)->tuningBlob, blob0);
  // Another sensor mode's blob: only the tuning request (which marks the configuration pending).
  host_->Close(algo, 0);
  EXPECT_EQ(Open(Options(1, 4)), algo);
  EXPECT_NE(Object(algo)->tuningBlob, blob0);
  EXPECT_EQ(iface->sensor_info.width, 7u);
  EXPECT_EQ(iface->is_master, 9u);
  EXPECT_EQ(iface->stats_config_pending, 1u);
  // A full close without camera information frees the object and clears its slot.
  host_->Close(algo, 1);
  EXPECT_EQ(AWBModule().g_pAWBInternalData[1], nullptr);
  ChiAWBAlgorithm* again = Open(Options(1, 0));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Iface(again)->sensor_info.width, 4032u);
}

// A tuning blob shorter than the white-balance section is refused with an error line before it is
// read: the object keeps the tuning it had and serves the next frame.
class ShortBlobManager : public VTuningManager {
 public:
  VTuningHeader GetChromatixData(ChiTuningMode*, uint32_t) override {
    return VTuningHeader(blob.data(), "short", blob.size());
  }
  void PopulateChromatixData(VTuningData&) override {}
  void PopulateAFTuningData(VTuningData&) override {}
  std::vector<uint8_t> blob = std::vector<uint8_t>(kAwbSectionOffset + kAwbSectionBytes - 1, 0xFF);
};

TEST_F(ShellTest, ABlobShorterThanTheSectionIsRefusedAndTheTuningKept) {
  ChiAWBAlgorithm* algo = Open(Options(2, 0));
  ASSERT_NE(algo, nullptr);
  const void* blob0 = Object(algo)->tuningBlob;
  host_->Close(algo, 0);
  ShortBlobManager short_manager;
  OpenOptions o = Options(2, 0);
  o.tuningManager = &short_manager;
  ChiAWBAlgorithm* again = nullptr;
  EXPECT_NE(host_->Open(o, &again), 0);
  EXPECT_TRUE(HasLog(host_->logs(), "Chromatix blob of 34503 bytes, the white-balance section needs 34504"));
  EXPECT_EQ(Object(algo)->tuningBlob, blob0);
  // The next frame runs on the tuning kept.
  ScenarioDriver driver(host_.get(), algo, 2);
  EXPECT_EQ(driver.Run(Frame(1)).result, 0);
  host_->Close(algo, 1);
}

TEST_F(ShellTest, CreateListEntriesAndTheLogCallback) {
  // A one-entry create list takes no log callback.
  ChiCameraInfo info{0, 2, 0, {0, 0}, 0};
  ChiAlgoListEntry one[1] = {{&info, sizeof(info), 5}};
  ChiAlgoList list{one, 1, 0};
  ChiAWBAlgorithm* algo = nullptr;
  ChiAlgorithmInterface hostInterface = host_->HostInterface();
  CamX::AWBAlgoSetNodeInterface(&hostInterface);
  ASSERT_EQ(CreateAWBAlgorithm(&list, &algo), 0);
  EXPECT_EQ(g_awbLogFunction, nullptr);
  EXPECT_EQ(Object(algo)->tuningBlob, nullptr);

  // A failed lens-facing read keeps the previous log callback and debug level.
  ASSERT_EQ(property_set("persist.camera.stats.awb.debug", "3"), 0);
  host_->metadata().FailReads(camera_host::kTagLensFacing, 6);
  g_awbLogFunction = nullptr;
  g_awbDebug = 0;
  ASSERT_NE(Open(Options(4)), nullptr);
  EXPECT_EQ(g_awbLogFunction, nullptr);
  EXPECT_EQ(g_awbDebug, 0);
  host_->metadata().FailReads(camera_host::kTagLensFacing, 0);
  host_->metadata().SetStatic(camera_host::kTagLensFacing, {1, 0, 0, 0});
  ASSERT_NE(Open(Options(5)), nullptr);
  EXPECT_EQ(g_awbLogFunction, &CameraHost::LogCallback);
  EXPECT_EQ(g_awbDebug, 3);
  ASSERT_EQ(property_set("persist.camera.fatp.enable", "1"), 0);
  ASSERT_NE(Open(Options(5)), nullptr);
  EXPECT_TRUE(HasLog(host_->logs(), "Received static vendor tag Lens Facing.  id(524293) value(1) DataSize(4)", 1));
  EXPECT_EQ(AWBModule().g_awbFatpEnable, 1u);
  host_->Close(&AWBModule().g_pAWBInternalData[5]->functions, 0);
  EXPECT_EQ(AWBModule().g_awbFatpEnable, 0u);
}

TEST_F(ShellTest, CalibrationRecordsAtCreation) {
  auto calibration = [](uint32_t word31) {
    return Words({{11, 1}, {31, word31}, {36, 1}, {13, Bits(0.6f)}, {33, Bits(0.55f)}, {38, Bits(0.8f)},
                  {14, Bits(0.7f)}, {34, Bits(0.65f)}, {39, Bits(0.4f)}, {15, Bits(1.5f)}},
                 kChiModuleCalibrationBytes);
  };
  OpenOptions o = Options(0);
  o.moduleCalibration = calibration(0);
  o.ledCalibration = Words({{0, 1}, {1, Bits(0.9f)}, {13, Bits(0.45f)}}, kChiLedCalibrationBytes);
  ChiAWBAlgorithm* algo = Open(o);
  ASSERT_NE(algo, nullptr);
  EXPECT_EQ(Iface(algo)->wb_calibration_valid, 0u);  // an all-zero request 44
  EXPECT_EQ(Iface(algo)->led_calib_valid, 1u);
  EXPECT_EQ(Iface(algo)->led_calib_rg, 0.9f);
  EXPECT_EQ(Iface(algo)->led_calib_bg, 0.45f);
  o = Options(1);
  o.moduleCalibration = calibration(1);
  algo = Open(o);
  ASSERT_NE(algo, nullptr);
  EXPECT_EQ(Iface(algo)->wb_calibration_valid, 1u);
  EXPECT_EQ(Iface(algo)->wb_calibration.rg_ratio[0], 0.6f);   // daylight
  EXPECT_EQ(Iface(algo)->wb_calibration.rg_ratio[3], 0.55f);  // fluorescent
  EXPECT_EQ(Iface(algo)->wb_calibration.bg_ratio[2], 0.4f);   // incandescent
  EXPECT_EQ(Iface(algo)->wb_calibration_extra, 1.5f);
  EXPECT_EQ(Iface(algo)->led_calib_valid, 0u);
}

TEST_F(ShellTest, RoleToMasterAndSynchronisation) {
  struct Row {
    uint32_t role, is_master, sync;
  };
  const Row rows[] = {{0, 1, 0}, {1, 1, 1}, {2, 0, 1}, {7, 1, 0}};
  uint32_t camera = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.role);
    OpenOptions o = Options(camera++);
    o.role = r.role;
    ChiAWBAlgorithm* algo = Open(o);
    ASSERT_NE(algo, nullptr);
    EXPECT_EQ(Iface(algo)->is_master, r.is_master);
    EXPECT_EQ(Iface(algo)->dual_sync, r.sync);
  }
}

TEST_F(ShellTest, ModeAndSceneRenumbering) {
  ChiAWBAlgorithm* algo = Open(Options(0));
  ASSERT_NE(algo, nullptr);
  _awb_interface_t* iface = Iface(algo);
  const uint32_t modes[][2] = {{0, 10}, {1, 0}, {2, 2}, {5, 5}, {8, 8}, {9, 10}, {77, 10}};
  for (auto [host, expected] : modes) {
    SCOPED_TRACE(host);
    iface->bestshot_mode = 4;  // the mode is kept for the end of the scene mode
    ASSERT_EQ(SetWords(algo, 8, Words({{0, host}}, 4)), 0);
    EXPECT_EQ(iface->saved_wb_mode, expected);
  }
  iface->bestshot_mode = 0;
  const uint32_t scenes[][2] = {{1, 19}, {2, 17}, {3, 7}, {4, 2}, {5, 6}, {6, 15}, {7, 16}, {8, 4}, {9, 3},
                                {10, 5}, {12, 13}, {13, 9}, {14, 14}, {15, 12}, {16, 20}, {17, 8}, {18, 11},
                                {19, 18}, {20, 21}, {11, 0}, {0, 0}, {21, 0}};
  for (auto [host, expected] : scenes) {
    SCOPED_TRACE(host);
    ASSERT_EQ(SetWords(algo, 10, Words({{0, host}}, 4)), 0);
    EXPECT_EQ(iface->bestshot_mode, expected);
  }
}

TEST_F(ShellTest, SetParameterRequests) {
  ChiAWBAlgorithm* algo = Open(Options(0));
  ASSERT_NE(algo, nullptr);
  _awb_interface_t* iface = Iface(algo);
  EXPECT_EQ(AWBSetParam(nullptr, nullptr), 4);
  // Manual white balance: mode 2 sends nothing; mode 0 truncates the colour temperature.
  ASSERT_EQ(SetWords(algo, 7, Words({{0, 2}, {4, Bits(3000.0f)}}, 20)), 0);
  EXPECT_EQ(iface->manual_wb_set, 0u);
  ASSERT_EQ(SetWords(algo, 7, Words({{0, 0}, {4, Bits(5000.9f)}}, 20)), 0);
  EXPECT_EQ(iface->manual_cct, 5000u);
  // Type 3 without a manager fails and stops the walk: the lock after it is not applied.
  ChiTuningRecord noManager{};
  uint32_t lock = 1;
  EXPECT_EQ(Set(algo, {{&noManager, sizeof(noManager), 3}, {&lock, 4, 9}}), 1);
  EXPECT_TRUE(HasLog(host_->logs(), "Chromatix pointer is not valid!", 2));
  EXPECT_EQ(iface->awb_lock, 0u);
  EXPECT_EQ(Set(algo, {{&lock, 4, 9}}), 0);
  EXPECT_EQ(iface->awb_lock, 1u);
  // A short record answers 1.
  std::vector<uint8_t> shortRole(100, 0);
  EXPECT_EQ(Set(algo, {{shortRole.data(), 100, 18}}), 1);
  // The role switch with the same role and no force word sends only the sensor request.
  iface->is_master = 9;
  ASSERT_EQ(SetWords(algo, 16, Words({{0, 0}, {1, 0}, {2, 1}}, sizeof(ChiCameraInfo))), 0);
  EXPECT_EQ(iface->is_master, 9u);
  EXPECT_EQ(iface->sensor_info.camera_type, 1u);
  // A new role sends the role switch.
  ASSERT_EQ(SetWords(algo, 16, Words({{0, 2}, {1, 0}, {2, 5}}, sizeof(ChiCameraInfo))), 0);
  EXPECT_EQ(iface->is_master, 0u);
  EXPECT_EQ(iface->dual_sync, 1u);
  EXPECT_EQ(iface->sensor_info.camera_type, 0u);
  EXPECT_EQ(Object(algo)->algoRole, 2u);
  // Capture intent: request 24 then the operational mode.
  ASSERT_EQ(SetWords(algo, 20, Words({{0, 3}}, 4)), 0);
  EXPECT_EQ(iface->op_mode, 4u);
  ASSERT_EQ(SetWords(algo, 20, Words({{0, 2}}, 4)), 0);
  EXPECT_EQ(iface->op_mode, 3u);
  EXPECT_EQ(iface->still_capture_skip, 1u);
  // Faces beyond ten are capped.
  std::vector<uint8_t> faces(4 + 24 * 12, 0);
  const uint32_t twelve = 12;
  std::memcpy(faces.data(), &twelve, 4);
  ASSERT_EQ(SetWords(algo, 11, faces), 0);
  EXPECT_TRUE(HasLog(host_->logs(), "face_count 12 exceed stats roi limitation, cap to max"));
  // A face list shorter than its count answers 1.
  std::vector<uint8_t> fewFaces(4 + 24, 0);
  std::memcpy(fewFaces.data(), &twelve, 4);
  EXPECT_EQ(SetWords(algo, 11, fewFaces), 1);
}

TEST_F(ShellTest, FlashSequence) {
  ChiAWBAlgorithm* algo = Open(Options(0));
  ASSERT_NE(algo, nullptr);
  struct Step {
    uint32_t type, trigger;
    int32_t state, flash_type;
  };
  const Step steps[] = {{1, 1, 1, 1}, {3, 0, 2, 3}, {2, 2, 3, 7}, {0, 0, 0, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.trigger);
    const int32_t before = AWBModule().g_awbFlashState;
    ASSERT_EQ(SetWords(algo, 14, Words({{0, s.type}, {4, s.trigger}}, kChiFlashInfoBytes)), 0);
    EXPECT_EQ(AWBModule().g_awbFlashState, s.state);
    EXPECT_EQ(AWBModule().g_awbFlashType, s.flash_type);
    EXPECT_EQ(AWBModule().g_awbPrevFlashState, before);
  }
  AWBModule().g_awbFlashOutputState = 2;
  ASSERT_EQ(SetWords(algo, 14, Words({{0, 5}, {4, 9}}, kChiFlashInfoBytes)), 0);
  EXPECT_EQ(AWBModule().g_awbFlashOutputState, 0);
}

TEST_F(ShellTest, GetParameters) {
  OpenOptions o = Options(0);
  o.role = 1;  // a leader answers with its role record
  ChiAWBAlgorithm* algo = Open(o);
  ASSERT_NE(algo, nullptr);
  std::vector<ChiAlgoOutputEntry> entries(9);
  std::vector<std::vector<uint8_t>> buffers(9, std::vector<uint8_t>(404, 0xEE));
  for (int i = 0; i < 9; ++i) entries[i] = {buffers[i].data(), 404, 99, 0, 0};
  ChiAlgoGetParam get{};
  get.pOutputs = entries.data();
  get.outputCount = 9;
  EXPECT_EQ(AWBGetParam(algo, nullptr), 4);
  // Type 2 while no flash output is pending writes nothing.
  get.type = 2;
  ASSERT_EQ(AWBGetParam(algo, &get), 0);
  EXPECT_EQ(entries[1].writtenSize, 0u);
  EXPECT_EQ(buffers[1][0], 0xEE);
  // Types 5, 6 and 7.
  get.type = 5;
  AWBModule().g_awbFlashOutputState = 2;
  ASSERT_EQ(AWBGetParam(algo, &get), 0);
  EXPECT_EQ(entries[5].writtenSize, 4u);
  EXPECT_EQ(buffers[5][0], 2);
  get.type = 6;
  ASSERT_EQ(AWBGetParam(algo, &get), 0);
  EXPECT_EQ(entries[6].writtenSize, 404u);
  uint32_t count;
  uint64_t ids[2];
  std::memcpy(&count, buffers[6].data(), 4);
  std::memcpy(ids, buffers[6].data() + 4, 16);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids[0], AWBModule().g_awbVendorTagBase);
  EXPECT_EQ(ids[1], AWBModule().g_awbVendorTagBase + 1ull);
  get.type = 7;
  ASSERT_EQ(AWBGetParam(algo, &get), 0);
  EXPECT_EQ(entries[7].writtenSize, 8u);
  // Type 8 copies the role record into the object.
  Iface(algo)->own_role_info.cct = 4321;
  get.type = 8;
  ASSERT_EQ(AWBGetParam(algo, &get), 0);
  EXPECT_EQ(entries[8].pData, Object(algo)->roleRecord);
  EXPECT_EQ(entries[8].writtenSize, 8u);
  EXPECT_EQ(std::memcmp(Object(algo)->roleRecord, &Iface(algo)->own_role_info, 648), 0);
  for (uint32_t type : {3u, 4u, 9u}) {
    get.type = type;
    EXPECT_EQ(AWBGetParam(algo, &get), 26);
  }
  EXPECT_TRUE(HasLog(host_->logs(), "Get Param(9) Not yet implemented!", 2));
  // Type 6 into a buffer smaller than the 404 bytes it writes is skipped.
  entries[6].bufferSize = 100;
  entries[6].writtenSize = 0;
  get.type = 6;
  EXPECT_EQ(AWBGetParam(algo, &get), 0);
  EXPECT_EQ(entries[6].writtenSize, 0u);
}

TEST_F(ShellTest, FrameInputs) {
  OpenOptions o = Options(0);
  ChiAWBAlgorithm* algo = Open(o);
  ASSERT_NE(algo, nullptr);
  _awb_interface_t* iface = Iface(algo);
  ScenarioDriver driver(host_.get(), algo, 0);
  EXPECT_EQ(AWBProcess(nullptr, nullptr, nullptr), 4);

  // A request id of data size 0 is ignored even for type 0.
  FrameInput f = Frame(5);
  f.withRequestId = false;
  f.bitDepthNotTaken = 1;
  const auto& missing = driver.Run(f);
  EXPECT_EQ(missing.result, 1);
  EXPECT_TRUE(HasLog(missing.logs, "No Input requestId or No Input stats", 2));
  EXPECT_TRUE(missing.published.empty());
  for (const auto& out : missing.outputs) EXPECT_EQ(out.writtenSize, 0u);

  // Request id 0 runs without reading the spectral or portrait tags.
  uint32_t spectral = 0;
  uint32_t portrait = 0;
  ASSERT_TRUE(host_->vendorTags().Location("com.vellor.orbel.experimental2018", "3a.spectral_data", &spectral));
  ASSERT_TRUE(host_->vendorTags().Location("com.vellor.internal", "rearCameraPortrait", &portrait));
  // The grid's bit depth is not taken: the one kept since creation goes out.
  f = Frame(0);
  f.bitDepthNotTaken = 1;
  const auto& zero = driver.Run(f);
  EXPECT_EQ(zero.result, 0);
  for (const auto& read : zero.reads) {
    EXPECT_NE(read.tag, spectral);
    EXPECT_NE(read.tag, portrait);
  }
  EXPECT_EQ(iface->stats_bit_depth, 14u);

  // The grid's own bit depth. A spectral sample of the previous request reaches the core input in
  // order.
  f = Frame(8);
  std::vector<uint8_t> sample(44, 0);
  sample[0] = 0x5;
  for (int k = 0; k < 8; ++k) {
    const float v = 10.0f + k;
    std::memcpy(sample.data() + 4 + 4 * k, &v, 4);
  }
  f.tags.push_back({spectral, 7, kChiMetadataRequest, sample});
  f.tags.push_back({portrait, 7, kChiMetadataStatic, {1}});
  const auto& eight = driver.Run(f);
  EXPECT_EQ(eight.result, 0);
  EXPECT_EQ(iface->stats_bit_depth, 10u);
  EXPECT_EQ(Object(algo)->statsBitDepth, 10u);
  const uint8_t* als = reinterpret_cast<const uint8_t*>(&iface->core_input.als);
  EXPECT_EQ(als[0], 0x5);
  for (int k = 0; k < 8; ++k) {
    float v;
    std::memcpy(&v, als + 4 + 4 * k, 4);
    EXPECT_EQ(v, 10.0f + k) << k;
  }
  bool spectralRead = false;
  for (const auto& read : eight.reads) {
    if (read.tag == spectral) {
      spectralRead = true;
      EXPECT_EQ(read.requestId, 7u);
      EXPECT_EQ(read.expectedSize, 44u);
    }
  }
  EXPECT_TRUE(spectralRead);
  // The control record holds the frame's request id and handle.
  const auto* control = static_cast<const _awb_internal_control*>(iface->handle);
  EXPECT_EQ(control->request_id, 8u);
  EXPECT_EQ(control->stats_handle, host_->Handle(0));

  // Failed metadata reads only log.
  host_->metadata().FailReads(camera_host::kTagControlAeLock, 3);
  const auto& failed = driver.Run(Frame(9));
  EXPECT_EQ(failed.result, 0);
  EXPECT_TRUE(HasLog(failed.logs, "Failed to receive input vendor tag ControlAELock id(65538) ", 2));
}

TEST_F(ShellTest, FacesReachTheCoreInGridCells) {
  ChiAWBAlgorithm* algo = Open(Options(0));
  ASSERT_NE(algo, nullptr);
  ScenarioDriver driver(host_.get(), algo, 0);
  ASSERT_EQ(driver.Run(Frame(1)).result, 0);  // the grid the faces are measured on
  // The host's grid is gone after the frame: the interface reads the shell's copy of its header.
  ASSERT_EQ(Iface(algo)->core_input.stats_grid, &Object(algo)->lastGridHeader);
  EXPECT_EQ(Object(algo)->lastGridHeader.regionData, nullptr);
  EXPECT_EQ(Object(algo)->lastGridHeader.horizontalRegions, 64u);
  // Two faces in the 4032 x 3024 frame of 64 x 48 cells (63 x 63 pixels each).
  std::vector<uint8_t> faces = Words({{0, 2}, {1, 630}, {2, 126}, {3, 252}, {4, 189}, {5, 3},
                                      {7, 63}, {8, 63}, {9, 126}, {10, 126}, {11, 1}},
                                     4 + 24 * 2);
  ASSERT_EQ(SetWords(algo, 11, faces), 0);
  const awb_input_params_type& in = Iface(algo)->core_input;
  ASSERT_EQ(in.num_roi, 2);
  EXPECT_FLOAT_EQ(in.face_roi[0][0], 10.0f);
  EXPECT_FLOAT_EQ(in.face_roi[0][1], 2.0f);
  EXPECT_FLOAT_EQ(in.face_roi[0][2], 4.0f);
  EXPECT_FLOAT_EQ(in.face_roi[0][3], 3.0f);
  EXPECT_FLOAT_EQ(in.face_roi[0][4], 3.0f);
  EXPECT_FLOAT_EQ(in.face_roi[1][2], 2.0f);
  EXPECT_EQ(in.wb_frm_width, 4032);
}

TEST_F(ShellTest, ExposureWordsReachTheirFields) {
  ChiAWBAlgorithm* algo = Open(Options(0));
  ASSERT_NE(algo, nullptr);
  _awb_interface_t* iface = Iface(algo);
  ScenarioDriver driver(host_.get(), algo, 0);
  FrameInput f = Frame(3);
  camera_host::ExposureWords& w = f.exposure;
  w[0] = Bits(123.5f);
  w[5] = Bits(1.25f);
  w[6] = 311;
  w[7] = 377;
  w[8] = 61;
  w[9] = 47;
  w[10] = Bits(2.5f);
  w[11] = Bits(3.5f);
  w[12] = Bits(4.5f);
  w[13] = 3;
  w[17] = 6;
  w[44] = 88;
  w[23] = 0x10007;  // low 16 bits only
  w[24] = 9;
  w[25] = 111;
  driver.Run(f);
  const awb_input_params_type& in = iface->core_input;
  struct Row {
    const char* name;
    double got, want;
  };
  const Row rows[] = {
      {"lux index (w0)", in.lux_idx, 123.5},
      {"statistics gain (w5)", in.stats_gain, 1.25},
      {"exposure index (w6)", static_cast<double>(in.exp_index), 311},
      {"largest exposure index (w7)", static_cast<double>(in.max_exp_index), 377},
      {"target luma (w8)", static_cast<double>(in.aec_target_luma), 61},
      {"current luma (w9)", static_cast<double>(in.aec_luma), 47},
      {"sensitivity off (w10)", in.flash_sensitivity_off, 2.5},
      {"sensitivity pre-flash (w11)", in.flash_sensitivity_low, 3.5},
      {"sensitivity main (w12)", in.flash_sensitivity_high, 4.5},
      {"torch from the flash mode (w13)", static_cast<double>(in.torch_flash_on), 1},
      {"external flash mode (w17)", static_cast<double>(in.external_flash_mode), 6},
      {"face luma factor (w44)", static_cast<double>(in.face_luma_factor), 88},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
  // A flash mode outside 0 to 4 becomes 0.
  w[13] = 9;
  driver.Run(f);
  EXPECT_EQ(in.torch_flash_on, 0u);
  // The still-capture flash follows the flash state, the main-flash flag the flash type.
  AWBModule().g_awbFlashState = 2;
  AWBModule().g_awbFlashType = 0;
  driver.Run(f);
  EXPECT_EQ(in.snapshot_flash, 1u);
  EXPECT_EQ(in.main_flash, 1u);
  AWBModule().g_awbFlashState = 0;
  AWBModule().g_awbFlashType = 7;
  driver.Run(f);
  EXPECT_EQ(in.snapshot_flash, 0u);
  EXPECT_EQ(in.main_flash, 1u);
}

class OutputTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    algo_ = Open(Options(0));
    ASSERT_NE(algo_, nullptr);
    out_ = std::make_unique<_awb_output_data>();
    std::memset(out_.get(), 0, sizeof(*out_));
    for (uint32_t t = 0; t < camera_host::kOutputTypes; ++t) {
      buffers_[t].assign(camera_host::kOutputBufferBytes[t], 0xEE);
      entries_[t] = {buffers_[t].data(), camera_host::kOutputBufferBytes[t], 0, t, 0};
    }
  }
  void Fill() {
    ChiAlgoOutputList list{entries_.data(), camera_host::kOutputTypes, 0};
    CamX::GetAWBAlgoOutput(Object(algo_), out_.get(), &list);
  }
  template <typename T>
  T At(uint32_t type, size_t offset = 0) {
    T v;
    std::memcpy(&v, buffers_[type].data() + offset, sizeof(T));
    return v;
  }
  ChiAWBAlgorithm* algo_ = nullptr;
  std::unique_ptr<_awb_output_data> out_;
  std::array<std::vector<uint8_t>, camera_host::kOutputTypes> buffers_;
  std::array<ChiAlgoOutputEntry, camera_host::kOutputTypes> entries_;
};

TEST(AwbShellMap, DecisionToIlluminant) {
  const int expected[16] = {2, 1, 7, 6, 4, 8, 3, 5, 3, 3, 7, 7, 3, 3, 5, 5};
  for (int d = 0; d < 16; ++d) EXPECT_EQ(decision_map_to_illuminant(d), expected[d]);
  for (int d : {-1, 16, 255}) EXPECT_EQ(decision_map_to_illuminant(d), -1);
}

TEST_F(OutputTest, TypesAndTheirChecks) {
  out_->gains[0] = 2.0f;
  out_->gains[1] = 1.0f;
  out_->gains[2] = 1.5f;
  out_->cct = 5100;
  out_->decision = 255;
  for (int c = 0; c < 64; ++c) out_->decision_map[c] = c % 2 == 0 ? 1 : 255;
  out_->awb_state = 7;
  out_->wb_mode = 9;
  out_->awb_lock = 1;
  out_->ccm_override = 1;
  out_->ccm.ccm_flag = 0;
  out_->ccm.c[4] = 1.25f;
  out_->ccm.k[2] = 0.5f;
  out_->light_source_index = 3;
  out_->decision_gains[1] = 1.1f;
  out_->wb_mode = 9;
  Fill();
  EXPECT_EQ(entries_[0].writtenSize, 16u);
  EXPECT_EQ(buffers_[0][0], 0xEE);
  EXPECT_EQ(entries_[1].writtenSize, 12u);
  EXPECT_EQ(At<float>(1, 8), 1.5f);
  EXPECT_EQ(At<uint32_t>(2), 5100u);
  // Decision 255 leaves type 3 alone; the map keeps the undecided cells.
  EXPECT_EQ(entries_[3].writtenSize, 0u);
  EXPECT_EQ(buffers_[3][0], 0xEE);
  EXPECT_EQ(At<int32_t>(4, 0), 1);
  EXPECT_EQ(At<uint32_t>(4, 4), 0xEEEEEEEEu);
  EXPECT_EQ(At<int32_t>(6), -1);
  EXPECT_EQ(At<uint32_t>(7), 0u);
  EXPECT_EQ(At<uint32_t>(8), 1u);
  EXPECT_EQ(entries_[9].writtenSize, 0u);
  EXPECT_EQ(entries_[10].writtenSize, 52u);
  EXPECT_EQ(At<uint32_t>(10, 0), 1u);
  EXPECT_EQ(At<uint32_t>(10, 4), 1u);
  EXPECT_EQ(At<float>(10, 8 + 16), 1.25f);
  EXPECT_EQ(At<float>(10, 52), 0.5f);
  EXPECT_EQ(At<uint32_t>(10, 56), 0u);  // the second entry is zero
  EXPECT_EQ(At<uint32_t>(11), 3u);
  EXPECT_EQ(At<uint32_t>(12, 0), 1u);
  EXPECT_EQ(At<float>(12, 8), 1.1f);
  EXPECT_EQ(At<uint32_t>(12, 20), 0u);
  for (const char* text : {"wb output decision incorrect 255", "output incorrect awb state", "output incorrect wb mode"}) {
    EXPECT_TRUE(HasLog(host_->logs(), text, 2)) << text;
  }
  // White-balance modes and states.
  const uint32_t modes[][2] = {{0, 1}, {2, 2}, {8, 8}, {10, 0}};
  for (auto [mode, host] : modes) {
    out_->wb_mode = mode;
    out_->awb_state = 3;
    out_->decision = 4;
    Fill();
    EXPECT_EQ(At<uint32_t>(7), host) << mode;
    EXPECT_EQ(At<int32_t>(6), 3);
    EXPECT_EQ(At<int32_t>(3), 4);
    EXPECT_EQ(At<uint32_t>(12, 20), mode == 2 ? 1u : 0u);
  }
  // A buffer too small for its type is skipped with one error line.
  const size_t before = host_->logs().size();
  entries_[10].bufferSize = 52;
  entries_[10].writtenSize = 0;
  Fill();
  EXPECT_EQ(entries_[10].writtenSize, 0u);
  EXPECT_EQ(host_->logs().size(), before + 1);
}

TEST_F(OutputTest, StatisticsConfigurationOnlyWhenNew) {
  _awb_interface_t* iface = Iface(algo_);
  iface->stats_bit_depth = 10;
  iface->sensor_info = {4032, 3024, {8, 16}, 0, 0, 0, nullptr};
  // Written size already 92 and an unchanged configuration: nothing is written.
  iface->stats_config_pending = 0;
  awb_interface_pack_stats_config(iface, out_.get());  // the region becomes the current one
  out_->stats_config_flag = 0;
  entries_[5].writtenSize = 92;
  Fill();
  EXPECT_EQ(buffers_[5][0], 0xEE);
  // Not yet written: the configuration is packed again and goes out.
  entries_[5].writtenSize = 0;
  Fill();
  ASSERT_EQ(entries_[5].writtenSize, 92u);
  const uint32_t sat = 239u << 2;
  EXPECT_EQ(At<uint32_t>(5, 0), 64u);
  EXPECT_EQ(At<uint32_t>(5, 4), 48u);
  EXPECT_EQ(At<uint32_t>(5, 8), 16u);
  EXPECT_EQ(At<uint32_t>(5, 12), 8u);
  EXPECT_EQ(At<uint32_t>(5, 16), 4032u);
  EXPECT_EQ(At<uint32_t>(5, 24), sat);
  EXPECT_EQ(At<uint32_t>(5, 56), 2u);
  EXPECT_EQ(buffers_[5][60], 14);  // the object's bit depth
  EXPECT_EQ(At<uint32_t>(5, 80), 1u);
  for (uint16_t t : Object(algo_)->saturation) EXPECT_EQ(t, sat);
}

TEST_F(OutputTest, GainsAcrossTheFlashSequence) {
  CamX::AWBModuleState& m = AWBModule();
  out_->gains[0] = 2.5f;
  // No save since load: the default saved gains while the state is 2.
  m.g_awbFlashState = 2;
  Fill();
  EXPECT_EQ(At<float>(1, 0), 1.9352690f);
  EXPECT_EQ(At<float>(1, 8), 1.6774690f);
  // The frame the state becomes 1 saves the gains and reports them.
  m.g_awbPrevFlashState = 0;
  m.g_awbFlashState = 1;
  Fill();
  EXPECT_EQ(At<float>(1, 0), 2.5f);
  EXPECT_EQ(m.g_awbSavedGains[0], 2.5f);
  out_->gains[0] = 3.0f;
  m.g_awbPrevFlashState = 1;
  m.g_awbFlashState = 2;
  Fill();
  EXPECT_EQ(At<float>(1, 0), 2.5f);
  m.g_awbFlashState = 0;
  m.g_awbFlashType = 5;
  Fill();
  EXPECT_EQ(At<float>(1, 0), 2.5f);
  m.g_awbFlashType = 0;
  Fill();
  EXPECT_EQ(At<float>(1, 0), 3.0f);
}

// End to end: the plug-in and the tuning library loaded by file name, two cameras side by side.
TEST(AwbShellEndToEnd, DaylightThenTungstenThroughTheHost) {
  std::string folder_path = platform_testing::TempPath("awb_shell_e2e_XXXXXX");
  char* folder = folder_path.data();
  ASSERT_NE(mkdtemp(folder), nullptr);
  setenv("VENDOR_PROPERTY_ROOT", folder, 1);
  {
    CameraHost host;
    std::string error;
    ASSERT_TRUE(host.LoadPlugin(AWB_PLUGIN_LIBRARY, &error)) << error;
    VTuningManager* manager = host.LoadTuning(kImx363, &error);
    ASSERT_NE(manager, nullptr) << error;
    ChiTuningMode modes[2] = {{ChiModeTypeSensor, 0}, {ChiModeTypeUsecase, ChiModeUsecaseSubModePreview}};
    const auto* blob = static_cast<const uint8_t*>(manager->GetChromatixData(modes, 2).blob);
    ASSERT_NE(blob, nullptr);
    const auto* section = reinterpret_cast<const awb_algo_struct_type*>(blob + kAwbSectionOffset);
    const uint32_t indoor = section->words1792[0] + 10;
    const uint32_t outdoor = section->words1792[1] - 10;

    std::array<ChiAWBAlgorithm*, 2> algos{};
    std::vector<std::unique_ptr<ScenarioDriver>> drivers;
    for (uint32_t camera = 0; camera < 2; ++camera) {
      OpenOptions o;
      o.cameraId = camera;
      o.tuningManager = manager;
      o.tuningModes = {modes[0], modes[1]};
      ASSERT_EQ(host.Open(o, &algos[camera]), 0);
      drivers.push_back(std::make_unique<ScenarioDriver>(&host, algos[camera], camera));
    }
    ASSERT_NE(algos[0], algos[1]);
    struct Phase {
      const char* name;
      int light;
      uint32_t exposure;
      unsigned cct_lo, cct_hi;
      std::vector<int32_t> illuminants;  // host numbering of the decision's group
    };
    // D65 (0) and A (2) of the core's light types; the host numbers of their groups (day: D65 1,
    // D75 2, D50 6, noon 7, the custom days 3; A: A 3, the custom As 7).
    const Phase phases[] = {
        {"daylight", 0, outdoor, 5000, 7500, {1, 2, 3, 6, 7}},
        {"tungsten", 2, indoor, 2300, 3400, {3, 7}},
    };
    uint64_t request = 1;
    for (const Phase& phase : phases) {
      SCOPED_TRACE(phase.name);
      const awb_rg_bg_point ref = section->reference_points[phase.light];
      for (int frame = 0; frame < 30; ++frame, ++request) {
        for (uint32_t camera = 0; camera < 2; ++camera) {
          FrameInput f;
          f.requestId = request;
          f.scene.palette = {{1.0f, 1.0f, 1.0f}, {0.6f, 0.6f, 0.6f}, {0.35f, 0.35f, 0.35f}};
          f.scene.illuminant_rg = ref.rg;
          f.scene.illuminant_bg = ref.bg;
          f.scene.noise = 0.01f;
          f.scene.seed = static_cast<uint32_t>(request);
          f.exposure = camera_host::SteadyExposure(phase.exposure, static_cast<float>(phase.exposure), 400, 50);
          ASSERT_EQ(drivers[camera]->Run(f).result, 0) << frame;
        }
      }
      float neutral[3] = {1.0f / ref.rg, 1.0f, 1.0f / ref.bg};
      const float low = std::min({neutral[0], neutral[1], neutral[2]});
      for (float& v : neutral) v /= low;
      for (uint32_t camera = 0; camera < 2; ++camera) {
        SCOPED_TRACE(camera);
        const camera_host::FrameRecord& last = drivers[camera]->frames().back();
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(last.Gain(c), neutral[c], 0.04f * neutral[c]) << c;
        EXPECT_GE(last.U32(2), phase.cct_lo);
        EXPECT_LE(last.U32(2), phase.cct_hi);
        const int32_t illuminant = static_cast<int32_t>(last.U32(3));
        EXPECT_NE(std::find(phase.illuminants.begin(), phase.illuminants.end(), illuminant), phase.illuminants.end())
            << illuminant;
        EXPECT_EQ(last.U32(6), 2u);  // converged
        EXPECT_EQ(last.U32(5), 0u);  // the configuration went out once: the buffer stays as given
      }
    }
    // The first frame carried the statistics configuration.
    EXPECT_EQ(drivers[0]->frames().front().outputs[5].writtenSize, 92u);
    for (uint32_t camera = 0; camera < 2; ++camera) host.Close(algos[camera], 1);
  }
  unsetenv("VENDOR_PROPERTY_ROOT");
  std::string rm = std::string("rm -rf ") + folder;
  ASSERT_EQ(system(rm.c_str()), 0);
}

}  // namespace
