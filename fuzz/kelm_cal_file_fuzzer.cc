// The calibration store reads the saved calibration file (cal.bin, the last calibration indication
// body as the sensor processor sent it) at every connection and pushes it back to the processor. The
// input is the file. The push must go out in every case, carrying the saved parameters exactly when
// the file decodes as a calibration indication, and then those parameters.
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/android_log_sink.h"
#include "fuzz/fuzz_support.h"
#include "platform/qmi/kelm_debug_sim/kelm_debug_sim.h"
#include "platform/qmi/qmi_client.h"
#include "platform/qmi/qmi_idl.h"
#include "sensors/kelm/kelm_cal.h"
#include "sensors/kelm/kelm_debug_v01.h"

namespace {

std::string cal_bin;
std::unique_ptr<platform::qmi::KelmDebugSim> sim;
qmi_client_type client = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The log lines of refused files are expected: they are dropped.
  fuzz_support::DropAndroidLog();
  const std::string folder = fuzz_support::MakeTempFolder("kelm_cal_file_fuzzer");
  setenv("VENDOR_PATH_ROOT", (folder + "/root").c_str(), 1);
  std::filesystem::create_directories(folder + "/root/data/vendor/sensors");
  std::filesystem::create_directories(folder + "/run");
  cal_bin = folder + "/root/data/vendor/sensors/cal.bin";
  sim = std::make_unique<platform::qmi::KelmDebugSim>(folder + "/run");
  setenv("VENDOR_QMI_RUN_DIR", (folder + "/run").c_str(), 1);
  if (!sim->Start() || qmi_client_init_instance(kelm_debug_get_service_object_v01(), KELM_DEBUG_INSTANCE_ANY_V01,
                                                nullptr, nullptr, nullptr, 5000, &client) != QMI_NO_ERR) {
    abort();
  }
  // The client goes before the service, so that its thread is joined.
  atexit([] {
    qmi_client_release(client);
    sim.reset();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(cal_bin, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  kelm_debug_cal_params_ind_msg_v01 expected;
  memset(&expected, 0, sizeof(expected));
  std::vector<uint8_t> copy(data, data + size);
  const bool decodes = qmi_idl_message_decode(kelm_debug_get_service_object_v01(), QMI_IDL_INDICATION,
                                              KELM_DEBUG_CAL_PARAMS_IND_V01, copy.data(),
                                              static_cast<uint32_t>(copy.size()), &expected,
                                              sizeof(expected)) == QMI_NO_ERR;
  sim->ClearRequests();
  kelm_cal_init(client);
  if (!sim->WaitForRequests(1, std::chrono::seconds(10))) __builtin_trap();
  const auto pushed = sim->LastPushedCalibration();
  if (!pushed.has_value() || pushed->saved_params_available != (decodes ? 1 : 0)) __builtin_trap();
  if (decodes) {
    kelm_debug_push_saved_cal_params_req_msg_v01 want;
    memset(&want, 0, sizeof(want));
    want.saved_params_available = 1;
    want.accel_valid = expected.accel_valid;
    want.accel = expected.accel;
    want.gyro_valid = expected.gyro_valid;
    want.gyro = expected.gyro;
    want.mag_valid = expected.mag_valid;
    want.mag = expected.mag;
    if (pushed->accel_valid != want.accel_valid || pushed->gyro_valid != want.gyro_valid ||
        pushed->mag_valid != want.mag_valid ||
        (want.accel_valid && memcmp(&pushed->accel, &want.accel, sizeof(want.accel)) != 0) ||
        (want.gyro_valid && memcmp(&pushed->gyro, &want.gyro, sizeof(want.gyro)) != 0) ||
        (want.mag_valid && memcmp(&pushed->mag, &want.mag, sizeof(want.mag)) != 0)) {
      __builtin_trap();
    }
  }
  return 0;
}
