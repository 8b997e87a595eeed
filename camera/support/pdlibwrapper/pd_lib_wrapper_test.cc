/*
 * Exercises the wrapper as a real shared library, opened with dlopen from a temporary root in
 * which symbolic links put fake core and platform libraries at the device paths. The fixture's
 * Load, Create and Start bring it up step by step, and a test stops at the step it wants to
 * examine. Expectations come from three places: the captured log lines, the calls the fakes
 * recorded, and the outputs the wrapper filled. Because the wrapper keeps its state for as long as
 * it is loaded, a test that needs fresh state unloads and loads it again. The range copy of the
 * output record is tested directly, without loading anything.
 */
#include "camera/support/pdlibwrapper/pd_lib_wrapper.h"

#include <android/log.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "platform/camera/chi_pd_library.h"
#include "platform/camera/pdaf_core.h"
#include "platform/camera/testing/fake_pd_library.h"
#include "platform/camera/testing/fake_pdaf_core.h"

#include "platform/temp_folder.h"
namespace base_testing {
// Lets a failed comparison of log lines show their content. It has to be in the namespace of
// AndroidLogEntry, because GoogleTest finds PrintTo by argument-dependent lookup.
void PrintTo(const AndroidLogEntry& e, std::ostream* os) {
  *os << "{" << e.priority << ", \"" << e.tag << "\", \"" << e.text << "\"}";
}
}  // namespace base_testing

namespace {

namespace fs = std::filesystem;
using base_testing::AndroidLogEntry;
using vellor::pdaf::VlorPDOutput;

// Used twice: as the places of the links under the root and as the paths expected in log lines,
// which name the device path without the root.
constexpr char kCorePath[] = "/vendor/lib64/libvlor_pdaf_core_imx363.so";
constexpr char kPlatformPath[] = "/vendor/lib64/camera/components/com.vuz.stats.pdlib.so";

// The tag is empty and the prefix is part of the text, just as LogInfo writes it.
AndroidLogEntry Info(const std::string& text) { return {ANDROID_LOG_INFO, "", "[VLOR_STATS] " + text}; }

// Takes the lines captured since the last call, so a bare Lines() discards what earlier steps
// logged and the next comparison sees only its own lines.
std::vector<AndroidLogEntry> Lines() { return base_testing::TakeAndroidLog(); }

// The whole-record fixture: a calibration and creation parameters of a dense-PD 16-bit sensor.
struct SensorSetup {
  SensorSetup() {
    // Zeroed records leave sensorPDType at 0, which the wrapper treats as not sparse; the sparse
    // test sets the type itself.
    memset(calibration.get(), 0, sizeof(PDCalibrationData));
    memset(params.get(), 0, sizeof(PDLibCreateParams));
    calibration->gainMapColumns = 4;
    calibration->gainMapRows = 2;
    calibration->gainMapShift = 35;  // 3 fractional bits (the shift counts modulo 32)
    // Covers both signs, zero and the two ends of the 16-bit range. With a divisor of 8 the last
    // two become 4095.875 and -4096.
    const int16_t gains[8] = {8, 16, -4, 12, 1, 0, 32767, -32768};
    memcpy(calibration->gainMap, gains, sizeof(gains));
    params->bitDepthSelector = kPDBitDepthSelector16Bit;
    params->macroDAC = 400;
    params->infinityDAC = -20;
    // Points into the heap object held by this struct, so the parameters are usable only as long
    // as the setup lives.
    params->pCalibration = calibration.get();
    params->pdImageWidth = 64;
    params->pdImageHeight = 32;
  }
  std::unique_ptr<PDCalibrationData> calibration = std::make_unique<PDCalibrationData>();
  std::unique_ptr<PDLibCreateParams> params = std::make_unique<PDLibCreateParams>();
};

// A frame of 16-bit PD pixels with a row stride larger than the row.
struct Frame {
  // Adds 8 bytes of padding to the row and rounds up to a multiple of 4, so the wrapper's division
  // into 4-byte words is exact. A width of 64 gives 139 / 4 * 4 = 136 bytes, or 34 words.
  Frame(uint32_t width, uint32_t height, uint16_t seed) : stride((width * 2 + 8 + 3) / 4 * 4) {
    pixels.assign(static_cast<size_t>(stride) * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        // The cast wraps the value at 65536. Different seeds give frames with different pixels,
        // which the fallback test needs to tell old results from new ones.
        const uint16_t v = static_cast<uint16_t>(seed + 97 * x + 1031 * y);
        memcpy(&pixels[y * stride + x * 2], &v, 2);
      }
    }
    // Zeroing also sets modeA and modeB to 0, the combination in which the core library is asked
    // for every frame and a low confidence starts the fallback.
    memset(inputs.get(), 0, sizeof(PDLibInputs));
    inputs->pPDBuffer = pixels.data();
    inputs->bufferStride = stride;
    SetRoi(1, 1, 0.25f, 0.25f, 0.75f, 0.75f);
  }
  void SetRoi(uint32_t h, uint32_t v, float r0, float r1, float r2, float r3) {
    inputs->horizontalWindowCount = h;
    inputs->verticalWindowCount = v;
    inputs->roi[0] = r0;
    inputs->roi[1] = r1;
    inputs->roi[2] = r2;
    inputs->roi[3] = r3;
  }
  uint32_t stride;
  std::vector<uint8_t> pixels;
  std::unique_ptr<PDLibInputs> inputs = std::make_unique<PDLibInputs>();
};

std::unique_ptr<PDLibOutputs> NewOutputs() {
  auto outputs = std::make_unique<PDLibOutputs>();
  // The wrapper writes multiWindowFlag only for a result of nine windows, so the tests that expect
  // 0 rely on this clearing.
  memset(outputs.get(), 0, sizeof(PDLibOutputs));
  return outputs;
}

class PdWrapperTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer that
    // outlives the call.
    std::string root_template_path = platform_testing::TempPath("pd_wrapper_test.XXXXXX");
    char* root_template = root_template_path.data();
    ASSERT_NE(mkdtemp(root_template), nullptr);
    root_ = root_template;
    base_testing::InstallAndroidLogCapture();
    fake_pd_library::Reset();
    fake_pdaf_core::Reset();
  }

  void TearDown() override {
    // Unloading comes before the environment and the directory are cleaned up, and does nothing if
    // the test has already unloaded the wrapper.
    Unload();
    unsetenv("VENDOR_PATH_ROOT");
    fs::remove_all(root_);
  }

  // Places `file` (or nothing, when empty) at the device path `path` under the root.
  void Place(const std::string& path, const std::string& file) {
    // Leaving the path empty makes the wrapper's dlopen fail, which is how a missing library is
    // simulated.
    if (!file.empty()) fs::create_symlink(file, load_root_ + path);
  }

  // Loads the wrapper; its load lines are checked and dropped.
  void Load(const std::string& core = FAKE_PDAF_CORE, const std::string& platform = FAKE_PD_LIBRARY) {
    // Every load gets a root of its own: the loader remembers the paths it opened, even once the
    // files are gone.
    load_root_ = root_ + "/load" + std::to_string(++loads_);
    fs::create_directories(load_root_ + "/vendor/lib64/camera/components");
    // Must be set before the dlopen below, because the wrapper reads the root in its load hook.
    ASSERT_EQ(setenv("VENDOR_PATH_ROOT", load_root_.c_str(), 1), 0);
    Place(kCorePath, core);
    Place(kPlatformPath, platform);
    // Drops older lines, such as those of a previous unload, so that the check below sees the load
    // lines alone.
    Lines();
    library_ = dlopen(PD_WRAPPER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    // The paths are logged before each open is tried, so these two lines are expected even when a
    // library is missing.
    EXPECT_EQ(Lines(), (std::vector<AndroidLogEntry>{
                           Info(std::string("PDAF wrapper is loading ") + kCorePath + " library"),
                           Info(std::string("PDAF wrapper is loading ") + kPlatformPath + " library")}));
    // The exported names are looked up in this handle, since RTLD_LOCAL keeps them out of the
    // global scope.
    entry_ = reinterpret_cast<PFNCHIPDLIBRARYENTRY>(dlsym(library_, "ChiPDLibraryEntry"));
    create_ = reinterpret_cast<PFNPDCREATE>(dlsym(library_, "CreatePDLib"));
    create_wrapper_ = reinterpret_cast<PFNPDCREATE>(dlsym(library_, "CreatePDLibWrapper"));
    ASSERT_NE(entry_, nullptr);
    ASSERT_NE(create_, nullptr);
    ASSERT_NE(create_wrapper_, nullptr);
  }

  void Unload() {
    if (library_ == nullptr) return;
    ASSERT_EQ(dlclose(library_), 0);
    library_ = nullptr;
    // With RTLD_NOLOAD, dlopen answers a handle only if the library is still resident. Null
    // therefore proves that the unload hook has run and that the next Load starts with new state.
    EXPECT_EQ(dlopen(PD_WRAPPER_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the wrapper stays loaded";
  }

  // The host's entry call and creation through the table it got; answers the wrapper object.
  CHIPDLib* Create(const PDLibCreateParams* params) {
    CHIPDLibraryCallbacks host = {};
    host.size = sizeof(host);
    entry_(&host);
    CHIPDLib* lib = nullptr;
    EXPECT_EQ(host.pfnCreate, create_);
    // Kept in a member rather than checked, because creation may fail while the wrapper object is
    // still handed out; the missing-library test depends on seeing both.
    create_result_ = create_(&lib, params);
    EXPECT_NE(lib, nullptr);
    return lib;
  }

  // Entry, creation and initialisation as the camera host does them, with their lines dropped.
  CHIPDLib* Start(const PDLibCreateParams* params) {
    CHIPDLib* lib = Create(params);
    EXPECT_EQ(create_result_, CDKResultSuccess);
    if (lib != nullptr) {
      // Resolves the core function and stores the calibration, without which PDLibProcess refuses
      // every frame.
      EXPECT_EQ(lib->PDLibInitialize(lib, params), CDKResultSuccess);
    }
    Lines();
    return lib;
  }

  std::string root_;
  std::string load_root_;
  int loads_ = 0;
  void* library_ = nullptr;
  PFNCHIPDLIBRARYENTRY entry_ = nullptr;
  PFNPDCREATE create_ = nullptr;
  PFNPDCREATE create_wrapper_ = nullptr;
  CDKResult create_result_ = CDKResultEFailed;
};

// Probes the lower bound from both sides: 48 passes and 47 does not. A size of 64 is accepted as
// well, since only a minimum is required, and must reach the platform library unchanged.
TEST_F(PdWrapperTest, CallbackTableOfAtLeast48BytesIsFilled) {
  Load();
  struct Case {
    uint32_t size;
    bool accepted;
  };
  for (const Case c : {Case{48, true}, Case{47, false}, Case{0, false}, Case{64, true}}) {
    SCOPED_TRACE(c.size);
    // Clears the call record for each case, so the entry count is 1 for an accepted table and 0
    // for a refused one.
    fake_pd_library::Reset();
    CHIPDLibraryCallbacks table = {};
    table.size = c.size;
    entry_(&table);
    if (c.accepted) {
      EXPECT_EQ(Lines(), std::vector<AndroidLogEntry>{Info("Calling ChiPDLibraryEntry in QC library")});
      ASSERT_NE(table.pfnGetCapabilities, nullptr);
      ASSERT_NE(table.pfnQueryVendorTag, nullptr);
      EXPECT_EQ(table.pfnGetCapabilities(nullptr), CDKResultSuccess);
      EXPECT_EQ(table.pfnQueryVendorTag(nullptr), CDKResultSuccess);
      EXPECT_EQ(table.pfnCreate, create_);
      ASSERT_NE(table.pfnSetNodeInterface, nullptr);
      table.pfnSetNodeInterface(nullptr);
      // The platform library filled the wrapper's own table of the caller's size.
      EXPECT_EQ(fake_pd_library::Calls().entry_calls, 1);
      EXPECT_EQ(fake_pd_library::Calls().entry_table_size, c.size);
    } else {
      EXPECT_EQ(Lines(), std::vector<AndroidLogEntry>{Info("pCallBacks is smaller than expected")});
      // A refused table keeps its null slots, and the platform entry is not reached.
      EXPECT_EQ(table.pfnCreate, nullptr);
      EXPECT_EQ(table.pfnGetCapabilities, nullptr);
      EXPECT_EQ(fake_pd_library::Calls().entry_calls, 0);
    }
  }
  entry_(nullptr);
  EXPECT_EQ(Lines(), std::vector<AndroidLogEntry>{Info("Invalid argument: pCallBacks is NULL")});
}

TEST_F(PdWrapperTest, SecondCreationReturnsTheSameWrapperAndCreatesOnThePlatformAgain) {
  Load();
  SensorSetup sensor;
  CHIPDLibraryCallbacks host = {};
  host.size = sizeof(host);
  // Needed before creation: it supplies the platform's create function, without which create_
  // would answer a failure.
  entry_(&host);
  Lines();
  CHIPDLib* first = nullptr;
  EXPECT_EQ(create_(&first, sensor.params.get()), CDKResultSuccess);
  ASSERT_NE(first, nullptr);
  char address[32];
  snprintf(address, sizeof(address), "%p", static_cast<void*>(first));
  EXPECT_EQ(Lines(), (std::vector<AndroidLogEntry>{
                         Info("PDLibData creation"),
                         Info(std::string("PDLibData first time creation ") + address),
                         Info("Calling CreatePDLib in QC library")}));
  // Shows that the second creation does reach the platform library: its scripted failure comes
  // back as the result, while the wrapper object is handed out all the same.
  fake_pd_library::Scripted().create = CDKResultEFailed;
  CHIPDLib* second = nullptr;
  EXPECT_EQ(create_wrapper_(&second, sensor.params.get()), CDKResultEFailed);
  EXPECT_EQ(second, first);
  EXPECT_EQ(Lines(), (std::vector<AndroidLogEntry>{Info("PDLibData already assigned"),
                                                   Info("Calling CreatePDLib in QC library")}));
  EXPECT_EQ(fake_pd_library::Calls().create_calls, 2);
  EXPECT_EQ(fake_pd_library::Calls().create_params, sensor.params.get());
  // The wrapper object is the wrapper's own, not the platform object.
  EXPECT_NE(first, fake_pd_library::Calls().created[0]);
  EXPECT_NE(first->PDLibInitialize, fake_pd_library::Calls().created[0]->PDLibInitialize);
  // A null out pointer is refused before anything is created or logged.
  EXPECT_EQ(create_(nullptr, sensor.params.get()), CDKResultEInvalidPointer);
}

TEST_F(PdWrapperTest, LifecycleCallsPassToThePlatformObject) {
  Load();
  SensorSetup sensor;
  CHIPDLib* lib = Create(sensor.params.get());
  ASSERT_EQ(fake_pd_library::Calls().created.size(), 1u);
  CHIPDLib* inner = fake_pd_library::Calls().created[0];
  Lines();

  // An arbitrary value that is neither success nor one of the wrapper's own results here shows
  // that the platform's answer is passed on as it is.
  fake_pd_library::Scripted().initialize = 7;
  EXPECT_EQ(lib->PDLibInitialize(lib, sensor.params.get()), 7);
  EXPECT_EQ(Lines(), (std::vector<AndroidLogEntry>{
                         Info("PDAF wrapper is successfully initialized"),
                         Info("PDAF infinity DAC = -20, macro DAC = 400, image bits = 16"),
                         Info("doDefaultPDProcess = 0"),
                         Info("Calling QC PDLibInitialize: run on sparse PD = 0")}));
  // The platform must receive its own object as self. Passing on the wrapper object the host used
  // would hand it a foreign record.
  EXPECT_EQ(fake_pd_library::Calls().initialize_self, inner);
  EXPECT_EQ(fake_pd_library::Calls().initialize_params, sensor.params.get());

  PDLibConfigParams config = {};
  fake_pd_library::Scripted().configure = 3;
  EXPECT_EQ(lib->PDLibConfigure(lib, &config), 3);
  EXPECT_EQ(fake_pd_library::Calls().configure_self, inner);
  EXPECT_EQ(fake_pd_library::Calls().configure_params, &config);
  PDLibDestroyParamList destroy = {};
  lib->PDLibDestroy(lib, &destroy);
  EXPECT_EQ(fake_pd_library::Calls().destroy_self, inner);
  EXPECT_EQ(fake_pd_library::Calls().destroy_params, &destroy);
  EXPECT_EQ(Lines(), (std::vector<AndroidLogEntry>{Info("Calling PDLibConfigure in QC library"),
                                                   Info("Calling PDLibDestroy in QC library")}));

  // 8-bit pixels for any other bit-depth selector.
  sensor.params->bitDepthSelector = 1;
  sensor.params->macroDAC = -1;
  sensor.params->infinityDAC = 32767;
  fake_pd_library::Scripted().initialize = CDKResultSuccess;
  EXPECT_EQ(lib->PDLibInitialize(lib, sensor.params.get()), CDKResultSuccess);
  // Index 1 is the line with the DAC values, which follows the line on successful initialisation.
  EXPECT_EQ(Lines()[1], Info("PDAF infinity DAC = 32767, macro DAC = -1, image bits = 8"));
}

TEST_F(PdWrapperTest, WithoutPlatformObjectConfigureAndInitialiseFailAndDestroyDoesNothing) {
  Load();
  SensorSetup sensor;
  CHIPDLib* lib = nullptr;
  EXPECT_EQ(create_(&lib, sensor.params.get()), CDKResultEFailed);  // no entry yet: no platform create
  ASSERT_NE(lib, nullptr);
  // Both libraries and the core function are present here, so the failure comes from the last
  // step, where the missing platform object is noticed.
  EXPECT_EQ(lib->PDLibInitialize(lib, sensor.params.get()), CDKResultEFailed);
  PDLibConfigParams config = {};
  EXPECT_EQ(lib->PDLibConfigure(lib, &config), CDKResultEFailed);
  // Null parameters do no harm in this call, because without a platform object they are not passed
  // on.
  lib->PDLibDestroy(lib, nullptr);
  EXPECT_EQ(fake_pd_library::Calls().create_calls, 0);
  EXPECT_EQ(fake_pd_library::Calls().destroy_calls, 0);
  // Null arguments.
  EXPECT_EQ(lib->PDLibInitialize(nullptr, sensor.params.get()), CDKResultEInvalidPointer);
  EXPECT_EQ(lib->PDLibInitialize(lib, nullptr), CDKResultEInvalidPointer);
  sensor.params->pCalibration = nullptr;
  EXPECT_EQ(lib->PDLibInitialize(lib, sensor.params.get()), CDKResultEInvalidPointer);
}

TEST_F(PdWrapperTest, GainMapComesFromTheCalibrationAndMustFitItsRoom) {
  Load();
  SensorSetup sensor;
  CHIPDLib* lib = Start(sensor.params.get());
  Frame frame(64, 32, 11);
  auto outputs = NewOutputs();
  ASSERT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), outputs.get()), CDKResultSuccess);
  // A reference into the fake's record, so the checks in the loop below see the values of the
  // latest call and not those of the first.
  const fake_pdaf_core::Record& core = fake_pdaf_core::Calls();
  EXPECT_EQ(core.gain_map.columns, 4);
  EXPECT_EQ(core.gain_map.rows, 2);
  EXPECT_THAT(core.gains, testing::ElementsAre(1.0f, 2.0f, -0.5f, 1.5f, 0.125f, 0.0f, 32767 / 8.0f,
                                               -4096.0f));

  struct Case {
    uint16_t columns, rows;
    CDKResult result;
  };
  // The limit is 200 entries in total, whatever the shape: 25 x 8 and 200 x 1 just fit, 20 x 11 =
  // 220 does not. 256 x 1 must be refused before the column count is narrowed to 8 bits, where it
  // would become 0. 0xffff x 0xffff is 4294836225, which still fits in 32 bits and so cannot wrap
  // round to a small product.
  for (const Case c : {Case{25, 8, CDKResultSuccess}, Case{20, 11, CDKResultEFailed},
                       Case{256, 1, CDKResultEFailed}, Case{0xffff, 0xffff, CDKResultEFailed},
                       Case{200, 1, CDKResultSuccess}}) {
    SCOPED_TRACE(testing::Message() << c.columns << " x " << c.rows);
    sensor.calibration->gainMapColumns = c.columns;
    sensor.calibration->gainMapRows = c.rows;
    const int before = fake_pd_library::Calls().initialize_calls;
    EXPECT_EQ(lib->PDLibInitialize(lib, sensor.params.get()), c.result);
    const std::vector<AndroidLogEntry> lines = Lines();
    if (c.result == CDKResultSuccess) {
      EXPECT_EQ(fake_pd_library::Calls().initialize_calls, before + 1);
      EXPECT_EQ(lines.size(), 4u);
    } else {
      // A refused map ends initialisation before the platform object is called, which leaves three
      // lines instead of four.
      EXPECT_EQ(fake_pd_library::Calls().initialize_calls, before);
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2], Info("PD gain map of " + std::to_string(c.columns) + " x " +
                               std::to_string(c.rows) + " entries exceeds its 200 entries"));
      // No gain map is handed on after a refused calibration.
      ASSERT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), outputs.get()), CDKResultSuccess);
      EXPECT_EQ(core.gain_map.columns, 0);
      EXPECT_EQ(core.gain_map.rows, 0);
    }
  }
}

TEST_F(PdWrapperTest, ImageRecordCarriesTheFrameAndTheCalibration) {
  Load();
  struct Case {
    uint32_t width, height;
    float gain;
  };
  // Gain 2 needs both dimensions to match, so the neighbours 2016 x 283 and 2015 x 284 fall back
  // to 1.
  for (const Case c : {Case{2016, 284, 2.0f}, Case{2016, 283, 1.0f}, Case{2015, 284, 1.0f},
                       Case{64, 32, 1.0f}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    SensorSetup sensor;
    sensor.params->pdImageWidth = c.width;
    sensor.params->pdImageHeight = c.height;
    CHIPDLib* lib = Start(sensor.params.get());
    Frame frame(c.width, c.height, 5);
    frame.inputs->value16 = -321;
    frame.inputs->value60 = 3.5f;
    PDLibLensInfo lens = {};
    lens.values[0] = 1.5f;
    lens.values[1] = -2.0f;
    lens.values[2] = 8.25f;
    frame.inputs->pLensInfo = &lens;
    auto outputs = NewOutputs();
    ASSERT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), outputs.get()), CDKResultSuccess);
    const fake_pdaf_core::Record& core = fake_pdaf_core::Calls();
    // The buffer must be the very pointer of the frame: the pixels are handed over without a copy.
    EXPECT_EQ(core.image.buffer, frame.pixels.data());
    EXPECT_EQ(core.image.width, c.width);
    EXPECT_EQ(core.image.height, c.height);
    EXPECT_EQ(core.image.strideWords, frame.stride / 4);
    EXPECT_EQ(core.image.infinityDAC, -20);
    EXPECT_EQ(core.image.macroDAC, 400);
    EXPECT_EQ(core.image.gain, c.gain);
    EXPECT_EQ(core.image.pixelBits, 16u);
    EXPECT_EQ(core.image.enabled, 1);
    EXPECT_THAT(core.image.lens, testing::ElementsAre(1.5f, -2.0f, 8.25f));
    // A negative value shows that the sign survives the way to the core library.
    EXPECT_EQ(core.value16, -321);
    EXPECT_EQ(core.value60, 3.5f);
    EXPECT_EQ(core.zero, 0.0f);
    EXPECT_EQ(core.roi.horizontalWindows, 1u);
    EXPECT_THAT(core.roi.roi, testing::ElementsAre(0.25f, 0.25f, 0.75f, 0.75f));
    // Without a lens record the three floats are 0.
    frame.inputs->pLensInfo = nullptr;
    ASSERT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), outputs.get()), CDKResultSuccess);
    EXPECT_THAT(core.image.lens, testing::ElementsAre(0.0f, 0.0f, 0.0f));
    // One window: the main result is window 0, truncated.
    const std::array<float, 6> w0 = fake_pdaf_core::WindowResult(core.image, core.roi, 0);
    EXPECT_EQ(outputs->result.defocus, static_cast<int32_t>(w0[2]));
    EXPECT_EQ(outputs->result.confidence, static_cast<uint32_t>(w0[1] * 1000.0f));
    EXPECT_EQ(outputs->result.phaseDifference, w0[0]);
    EXPECT_EQ(outputs->windowCount, 1u);
    EXPECT_EQ(outputs->multiWindowFlag, 0);
    // Each case runs on a newly loaded wrapper. The loop reloads at its end because the first case
    // uses the Load above; the last instance is left for TearDown.
    Unload();
    Lines();
    fake_pd_library::Reset();
    Load();
  }
}

TEST_F(PdWrapperTest, RoiExtentSetsTheLargeRoiFlagAndTheSearchMode) {
  Load();
  SensorSetup sensor;
  CHIPDLib* lib = Start(sensor.params.get());
  Frame frame(64, 32, 9);
  auto outputs = NewOutputs();
  struct Case {
    float r0, r1, r2, r3;
    uint32_t mode_a;
    float value60;
    uint8_t large;
    uint32_t search;
  };
  // Columns are the region's four edges, mode A, value60, then the expected large flag and search
  // mode. Extents of 0.25 stay below the 0.3 for a large region, 0.5 on one axis is enough. Search
  // mode 2 needs mode A = 1, value60 below 16 and a width of at least 0.035 or a height of at
  // least 0.025, so 0.03 x 0.02 fails on both axes while 0.04 x 0.02 and 0.03 x 0.03 pass on one.
  const Case cases[] = {
      {0, 0, 0.5f, 0.25f, 0, 0, 1, 0},      {0, 0, 0.25f, 0.25f, 0, 0, 0, 0},
      {0, 0, 0.25f, 0.5f, 0, 0, 1, 0},      {0, 0, 0.25f, 0.25f, 1, 0, 0, 2},
      {0, 0, 0.25f, 0.25f, 1, 16, 0, 0},    {0, 0, 0.25f, 0.25f, 1, 15.9f, 0, 2},
      {0, 0, 0.03f, 0.02f, 1, 0, 0, 0},     {0, 0, 0.04f, 0.02f, 1, 0, 0, 2},
      {0, 0, 0.03f, 0.03f, 1, 0, 0, 2},     {0.5f, 0.5f, 1, 1, 2, 0, 1, 0},
      // A region edge that is not a number reaches the core library as it came.
      {NAN, 0, 0.5f, 0.25f, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r0 << " " << c.r1 << " " << c.r2 << " " << c.r3 << " A "
                                    << c.mode_a << " value60 " << c.value60);
    frame.SetRoi(1, 1, c.r0, c.r1, c.r2, c.r3);
    frame.inputs->modeA = c.mode_a;
    // With mode B = 0 the core library is called in each case, and a fallback left by a previous
    // case cannot replace the region.
    frame.inputs->modeB = 0;
    frame.inputs->value60 = c.value60;
    ASSERT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), outputs.get()), CDKResultSuccess);
    EXPECT_EQ(fake_pdaf_core::Calls().image.largeRoi, c.large);
    EXPECT_EQ(fake_pdaf_core::Calls().image.searchMode, c.search);
  }
}

// The result of window k as the wrapper writes it.
PDLibResult Expected(const std::array<std::vector<float>, 6>& arrays, int k) {
  return {static_cast<int32_t>(arrays[2][k]), static_cast<uint32_t>(arrays[1][k] * 1000.0f),
          arrays[0][k]};
}

void ExpectResult(const PDLibResult& actual, const PDLibResult& expected) {
  EXPECT_EQ(actual.defocus, expected.defocus);
  EXPECT_EQ(actual.confidence, expected.confidence);
  EXPECT_EQ(actual.phaseDifference, expected.phaseDifference);
}

// Runs four frames on one wrapper, each relying on the state the previous one left, so their order
// matters.
TEST_F(PdWrapperTest, ThreeByThreeResultAndItsLowConfidenceFallback) {
  Load();
  SensorSetup sensor;
  CHIPDLib* lib = Start(sensor.params.get());
  auto outputs = NewOutputs();

  // Frame 1: a 3 x 3 result; window 4 is the main result, the others the outer windows.
  Frame first(64, 32, 100);
  first.SetRoi(3, 3, 0.2f, 0.2f, 0.8f, 0.8f);
  ASSERT_EQ(lib->PDLibProcess(lib, first.inputs.get(), outputs.get()), CDKResultSuccess);
  // Copied by value, because the fake's record changes with the next call and these windows are
  // compared again after frame 2.
  const std::array<std::vector<float>, 6> saved = fake_pdaf_core::Calls().written;
  ASSERT_EQ(saved[0].size(), 9u);
  EXPECT_EQ(outputs->horizontalWindowCount, 3u);
  EXPECT_EQ(outputs->verticalWindowCount, 3u);
  EXPECT_EQ(outputs->windowCount, 9u);
  EXPECT_EQ(outputs->multiWindowFlag, 1);
  ExpectResult(outputs->result, Expected(saved, 4));
  const int outer[8] = {0, 1, 2, 3, 5, 6, 7, 8};
  for (int i = 0; i < 8; ++i) ExpectResult(outputs->windows[i].result, Expected(saved, outer[i]));

  // Frame 2 (A = 0, B = 0): window 0 has confidence 0.1: the saved windows stay, but the centre.
  Frame second(64, 32, 20000);
  second.SetRoi(3, 3, 0.2f, 0.2f, 0.8f, 0.8f);
  // 0.1 is below the limit of 0.2. As frame 1 ended with nine windows, the wrapper merges the two
  // results instead of returning the new one.
  fake_pdaf_core::ScriptNextConfidences({0.1f});
  auto outputs2 = NewOutputs();
  ASSERT_EQ(lib->PDLibProcess(lib, second.inputs.get(), outputs2.get()), CDKResultSuccess);
  const std::array<std::vector<float>, 6> fresh = fake_pdaf_core::Calls().written;
  // Guards the checks that follow: if both frames gave equal values, old and new windows could not
  // be told apart.
  ASSERT_NE(fresh[0][0], saved[0][0]);
  ASSERT_NE(fresh[0][4], saved[0][4]);
  EXPECT_EQ(outputs2->multiWindowFlag, 1);
  ExpectResult(outputs2->result, Expected(fresh, 4));
  for (int i = 0; i < 8; ++i) ExpectResult(outputs2->windows[i].result, Expected(saved, outer[i]));

  // Frame 3 (A = 0, B = 1) after the fallback: the whole frame in 3 x 3, whatever the frame asks.
  Frame third(64, 32, 300);
  third.SetRoi(1, 1, 0.4f, 0.4f, 0.5f, 0.5f);
  third.inputs->modeB = 1;
  // The count before frame 3 is the base for two checks: frame 3 adds one call, frame 4 adds none.
  const int calls = fake_pdaf_core::Calls().calls;
  auto outputs3 = NewOutputs();
  ASSERT_EQ(lib->PDLibProcess(lib, third.inputs.get(), outputs3.get()), CDKResultSuccess);
  EXPECT_EQ(fake_pdaf_core::Calls().calls, calls + 1);
  EXPECT_EQ(fake_pdaf_core::Calls().roi.horizontalWindows, 3u);
  EXPECT_EQ(fake_pdaf_core::Calls().roi.verticalWindows, 3u);
  EXPECT_THAT(fake_pdaf_core::Calls().roi.roi, testing::ElementsAre(0.0f, 0.0f, 1.0f, 1.0f));
  // The frame's own region is only 0.1 wide and high. The flag shows that the extent is measured
  // after the region was replaced by the whole frame.
  EXPECT_EQ(fake_pdaf_core::Calls().image.largeRoi, 1);
  EXPECT_EQ(outputs3->windowCount, 9u);
  const std::array<std::vector<float>, 6> whole = fake_pdaf_core::Calls().written;
  ExpectResult(outputs3->result, Expected(whole, 4));

  // Frame 4 (A = 0, B = 1) without fallback: the core is not asked, the last results stand.
  auto outputs4 = NewOutputs();
  ASSERT_EQ(lib->PDLibProcess(lib, third.inputs.get(), outputs4.get()), CDKResultSuccess);
  EXPECT_EQ(fake_pdaf_core::Calls().calls, calls + 1);
  // The window count follows the frame's own 1 x 1 request, while the flag and the main result
  // still come from the stored 3 x 3 result.
  EXPECT_EQ(outputs4->horizontalWindowCount, 1u);
  ExpectResult(outputs4->result, Expected(whole, 4));
  EXPECT_EQ(outputs4->multiWindowFlag, 1);
}

TEST_F(PdWrapperTest, LowConfidenceWithoutAPreviousThreeByThreeKeepsThisFrame) {
  Load();
  SensorSetup sensor;
  CHIPDLib* lib = Start(sensor.params.get());
  Frame frame(64, 32, 100);
  // Low confidence on the very first frame: no count of 9 precedes it, so there is nothing to
  // merge and window 0 stays the main result.
  fake_pdaf_core::ScriptNextConfidences({0.05f});
  auto outputs = NewOutputs();
  ASSERT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), outputs.get()), CDKResultSuccess);
  ExpectResult(outputs->result, Expected(fake_pdaf_core::Calls().written, 0));
  EXPECT_EQ(outputs->result.confidence, 50u);
  EXPECT_EQ(outputs->multiWindowFlag, 0);
  // The fallback flag is set: the next B = 1 frame looks at the whole frame.
  frame.inputs->modeB = 1;
  ASSERT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), outputs.get()), CDKResultSuccess);
  // The frame asked for one window, so a count of 3 can only come from the fallback.
  EXPECT_EQ(fake_pdaf_core::Calls().roi.horizontalWindows, 3u);
}

TEST_F(PdWrapperTest, SparsePdLeavesTheWorkToThePlatformLibrary) {
  Load();
  SensorSetup sensor;
  sensor.params->sensorPDType = kPDSensorTypeSparse;
  // Create is used instead of Start because the line about the sparse mode is checked below, and
  // Start would drop it.
  CHIPDLib* lib = Create(sensor.params.get());
  Lines();
  EXPECT_EQ(lib->PDLibInitialize(lib, sensor.params.get()), CDKResultSuccess);
  EXPECT_EQ(Lines().back(), Info("Calling QC PDLibInitialize: run on sparse PD = 1"));
  Frame frame(64, 32, 1);
  auto outputs = NewOutputs();
  fake_pd_library::Scripted().process = 4;
  // Values the core library had no part in: finding them in the outputs shows that the platform
  // object filled the host's record directly.
  fake_pd_library::Scripted().process_result = {-17, 640, 0.25f};
  EXPECT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), outputs.get()), 4);
  EXPECT_EQ(fake_pd_library::Calls().process_self, fake_pd_library::Calls().created[0]);
  EXPECT_EQ(fake_pd_library::Calls().process_inputs, frame.inputs.get());
  EXPECT_EQ(fake_pd_library::Calls().process_outputs, outputs.get());
  ExpectResult(outputs->result, {-17, 640, 0.25f});
  EXPECT_EQ(fake_pdaf_core::Calls().calls, 0);
}

TEST_F(PdWrapperTest, ProcessingRefusesWhileTheCoreFunctionIsUnresolved) {
  Load();
  SensorSetup sensor;
  CHIPDLib* lib = Create(sensor.params.get());
  Frame frame(64, 32, 1);
  auto outputs = NewOutputs();
  // Creation alone does not look up the core function; only initialisation does, after which the
  // same call succeeds.
  EXPECT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), outputs.get()), CDKResultEInvalidPointer);
  ASSERT_EQ(lib->PDLibInitialize(lib, sensor.params.get()), CDKResultSuccess);
  EXPECT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), outputs.get()), CDKResultSuccess);
  EXPECT_EQ(lib->PDLibProcess(nullptr, frame.inputs.get(), outputs.get()), CDKResultEInvalidPointer);
  EXPECT_EQ(lib->PDLibProcess(lib, nullptr, outputs.get()), CDKResultEInvalidPointer);
  EXPECT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), nullptr), CDKResultEInvalidPointer);
  // Only the one successful frame reached the core library; the refused ones returned before it.
  EXPECT_EQ(fake_pdaf_core::Calls().calls, 1);
}

// Missing libraries and symbols: initialisation fails with 1 and its line; processing refuses.
TEST_F(PdWrapperTest, MissingLibrariesAndSymbolsFailInitialisation) {
  struct Case {
    const char* name;
    std::string core, platform;
    std::string init_line;
    bool entry_found;
  };
  // The fakes also serve as wrong libraries: the platform fake in the core's place opens but lacks
  // PdafGetDefocus, and the core fake in the platform's place lacks the entry. The last case has
  // no single line to expect, since its initialisation runs to the end and fails there for want of
  // a platform object.
  const Case cases[] = {
      {"no core library", "", FAKE_PD_LIBRARY,
       std::string("PDAF wrapper failed to load ") + kCorePath + " library", true},
      {"no platform library", FAKE_PDAF_CORE, "",
       std::string("PDAF wrapper failed to load ") + kPlatformPath + " library", false},
      {"core without PdafGetDefocus", FAKE_PD_LIBRARY, FAKE_PD_LIBRARY,
       "PDAF wrapper failed to get address to PdafGetDefocus function", true},
      {"platform without its entry", FAKE_PDAF_CORE, FAKE_PDAF_CORE, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unload();
    fake_pd_library::Reset();
    Load(c.core, c.platform);
    SensorSetup sensor;
    CHIPDLib* lib = Create(sensor.params.get());
    ASSERT_NE(lib, nullptr);
    // Creation depends on the platform entry alone, so it succeeds even where the core library is
    // missing or lacks its function.
    EXPECT_EQ(create_result_, c.entry_found ? CDKResultSuccess : CDKResultEFailed);
    const std::vector<AndroidLogEntry> lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], Info("Calling ChiPDLibraryEntry in QC library"));
    if (!c.entry_found) {
      // With the entry missing, the host's table has still been filled, which is why Create gets a
      // wrapper object in these cases too.
      EXPECT_EQ(lines[1], Info("Failed: no ChiPDLibraryEntry found in QC library"));
    }
    EXPECT_EQ(lib->PDLibInitialize(lib, sensor.params.get()), CDKResultEFailed);
    if (!c.init_line.empty()) {
      EXPECT_EQ(Lines(), std::vector<AndroidLogEntry>{Info(c.init_line)});
      Frame frame(64, 32, 1);
      auto outputs = NewOutputs();
      // In these cases initialisation returned without a resolved core function, so frames are
      // refused as well.
      EXPECT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), outputs.get()), CDKResultEInvalidPointer);
    } else {
      Lines();
    }
  }
  // A core library without the function was closed at initialisation: only the platform library is
  // closed at unload.
  Unload();
  Load(FAKE_PD_LIBRARY, FAKE_PD_LIBRARY);
  SensorSetup sensor;
  CHIPDLib* lib = nullptr;
  create_(&lib, sensor.params.get());
  // Closes the core library and clears its handle, so the unload below has one library left to
  // close and logs one line.
  lib->PDLibInitialize(lib, sensor.params.get());
  Lines();
  Unload();
  EXPECT_EQ(Lines(), std::vector<AndroidLogEntry>{
                         Info(std::string("PDAF wrapper is unloading ") + kPlatformPath + " library")});
}

TEST_F(PdWrapperTest, UnloadClosesBothLibrariesAndClearsTheState) {
  Load();
  SensorSetup sensor;
  CHIPDLib* lib = Start(sensor.params.get());
  Frame frame(64, 32, 1);
  auto outputs = NewOutputs();
  ASSERT_EQ(lib->PDLibProcess(lib, frame.inputs.get(), outputs.get()), CDKResultSuccess);
  Unload();
  // The core library is closed first, in the same order as the two were opened.
  EXPECT_EQ(Lines(), (std::vector<AndroidLogEntry>{
                         Info(std::string("PDAF wrapper is unloading ") + kCorePath + " library"),
                         Info(std::string("PDAF wrapper is unloading ") + kPlatformPath + " library")}));
  // Loaded again: a new wrapper object, nothing resolved yet.
  Load();
  CHIPDLib* again = nullptr;
  create_(&again, sensor.params.get());
  // The line about a new creation, rather than the one about an existing object, shows that the
  // old wrapper pointer did not survive the unload.
  EXPECT_EQ(Lines()[0], Info("PDLibData creation"));
  EXPECT_EQ(again->PDLibProcess(again, frame.inputs.get(), outputs.get()), CDKResultEInvalidPointer);
}

TEST(CopyPDOutputInRangeTest, CopiesOnlyWindowsInsideTheRangeAndTheArrays) {
  auto src = std::make_unique<VlorPDOutput>();
  for (int a = 0; a < VlorPDOutput::kArrays; ++a) {
    // Each cell gets a value of its own, since window numbers stay below 1000: array 2, window 7
    // holds 2007. A copy from the wrong array or window would show.
    for (int k = 0; k < kPdafMaxWindows; ++k) src->arrays[a][k] = static_cast<float>(a * 1000 + k);
  }
  struct Case {
    int from, to;
    int first, last;  // windows expected to change, [first, last)
  };
  // Empty and reversed ranges copy nothing. Ranges reaching outside are cut to the record: -3..2
  // copies windows 0 and 1, 198..250 copies 198 and 199.
  for (const Case c : {Case{4, 5, 4, 5}, Case{0, 9, 0, 9}, Case{5, 5, 0, 0}, Case{6, 2, 0, 0},
                       Case{-3, 2, 0, 2}, Case{198, 250, 198, 200}, Case{0, 200, 0, 200}}) {
    SCOPED_TRACE(testing::Message() << c.from << ".." << c.to);
    auto dst = std::make_unique<VlorPDOutput>();
    // The source holds no negative value, so a -1 left in the target marks a window that was not
    // written.
    for (auto& array : dst->arrays) std::fill(std::begin(array), std::end(array), -1.0f);
    vellor::pdaf::CopyPDOutputInRange(*dst, *src, c.from, c.to);
    for (int a = 0; a < VlorPDOutput::kArrays; ++a) {
      for (int k = 0; k < kPdafMaxWindows; ++k) {
        const bool copied = k >= c.first && k < c.last;
        ASSERT_EQ(dst->arrays[a][k], copied ? src->arrays[a][k] : -1.0f) << a << " " << k;
      }
    }
  }
}

}  // namespace
