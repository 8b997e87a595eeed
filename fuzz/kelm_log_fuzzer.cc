// The sensor log capture handles the log indications of the sensor processor: a buffer of entries
// (time stamp, source, level, text up to its terminator) and the drop counters. The input is the
// indication's body as the processor sends it; one that decodes is handled with the capture on. Every
// entry that reaches the Android log is also written whole to the capture file.
#include <android/log.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/properties/properties.h"
#include "platform/qmi/qmi_idl.h"
#include "sensors/kelm/kelm_debug_v01.h"
#include "sensors/kelm/kelm_logger.h"

namespace {

// The bytes the capture file should have grown by for the entries logged so far.
size_t expected_bytes = 0;
// Set when a line may have been cut by the log's own line limit.
bool cut = false;

void CountEntry(const struct __android_logger_data* data, const char* message) {
  // Entries are logged as "@ <time>: <text>" under their source's tag and captured as
  // "<level> <tag>\t:@ <time>:<text>\n".
  if (message == nullptr || data->tag == nullptr || strncmp(message, "@ ", 2) != 0) return;
  const size_t length = strlen(message);
  if (length >= 1000) cut = true;
  expected_bytes += length + strlen(data->tag) + 4;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = fuzz_support::MakeTempFolder("kelm_log_fuzzer");
  setenv("VENDOR_PATH_ROOT", root.c_str(), 1);
  setenv("VENDOR_PROPERTY_ROOT", (root + "/props").c_str(), 1);
  std::filesystem::create_directories(root + "/data/vendor/sensors/log");
  std::filesystem::create_directories(root + "/props");
  if (property_set("persist.vendor.debug.kelm.logger", "1") != 0) abort();
  __android_log_set_logger(CountEntry);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  kelm_logger_init();
  if (!kelm::LoggerCaptureEnabled()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> body(data, data + size);
  auto* ind = static_cast<kelm_debug_log_ind_msg_v01*>(calloc(1, sizeof(kelm_debug_log_ind_msg_v01)));
  if (qmi_idl_message_decode(kelm_debug_get_service_object_v01(), QMI_IDL_INDICATION, KELM_DEBUG_LOG_IND_V01,
                             body.data(), static_cast<uint32_t>(body.size()), ind, sizeof(*ind)) == QMI_NO_ERR) {
    // Each input starts with an empty capture file.
    const std::string log = kelm::LoggerLogPath();
    truncate(log.c_str(), 0);
    expected_bytes = 0;
    cut = false;
    kelm_logger_handle_log_ind(ind);
    std::error_code error;
    const uintmax_t written = std::filesystem::file_size(log, error);
    if (!cut && (error ? 0 : written) != expected_bytes) __builtin_trap();
  }
  free(ind);
  return 0;
}
