/*
 * Loads the fingerprint application through QSEECom, exchanges command buffers with it in shared
 * ION memory, and builds the start-up checks and diagnostic prints on that. A command takes a
 * zeroed buffer from ridgel_command_buffer, fills the payload, transfers it and then reads two
 * separate results: the transfer's return value for the link, and the response field for the
 * application's answer. ridgel_tac_transfer adds a dump after a negative answer; the dump's own
 * commands use ridgel_tac_transfer_platform, so a failing dump cannot start another. Transfers on
 * one ridgel_tac share the command area at qsee_handle->ion_sbuffer and must therefore run one at
 * a time.
 */
#include "security/fingerprint/ridgel_tac.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <new>

#include "platform/device_files.h"
#include "platform/hidl/trace.h"
#include "platform/ion/ion_legacy.h"
#include "platform/properties/properties.h"
#include "platform/trusted_app/qseecom.h"
#include "security/fingerprint/ridgel_log.h"
#include "security/fingerprint/ridgel_sysfs.h"

#ifndef RIDGEL_TA_VERSION
#error "RIDGEL_TA_VERSION (the application build's version identifier) must be set by the build"
#endif

const char kRidgelExpectedTaVersion[] = RIDGEL_TA_VERSION;

namespace {

using platform::ion_legacy::AllocationData;
using platform::ion_legacy::FdData;
using platform::ion_legacy::HandleData;

constexpr char kIonDevice[] = "/dev/ion";
// Request and response lie back to back in the command area, so the two sizes must add up to
// kRidgelCommandAreaSize (64 + 64 = 128), which is what QSEECom_start_app is asked for.
constexpr uint32_t kRequestSize = 64;
constexpr uint32_t kResponseSize = 64;
// Place in the request of the word QSEECom overwrites with the buffer's address, just behind the
// length word at offset 0.
constexpr uint32_t kPhysicalAddressOffset = 4;

// Command payloads of this layer.
constexpr size_t kLogBufferSize = 4112;
// Used in both directions: the request states the capacity here and the answer replaces it with
// the text's length.
constexpr size_t kLogLengthOffset = 12;
// 4112 - 16 leaves 4096 bytes of text, the same as kRidgelTaLogCapacity.
constexpr size_t kLogTextOffset = 16;
// Header 12, version 40 and build type 152 make up the 204 bytes; the offsets below follow from
// that order.
constexpr size_t kVersionBufferSize = 204;
constexpr size_t kVersionTextOffset = 12;
constexpr size_t kVersionTextSize = 40;
constexpr size_t kBuildTypeOffset = 52;
constexpr size_t kBuildTypeSize = 152;
// The print reads up to payload byte 9, which is buffer offset 21 and so within the 24 bytes.
constexpr size_t kDiagnosticsBufferSize = 24;
constexpr size_t kBuildInfoBufferSize = 1040;
// 16 bytes before the text plus this capacity give the buffer size of 1040; change them together.
constexpr uint32_t kBuildInfoCapacity = 1024;
constexpr size_t kBuildInfoTextOffset = 16;
constexpr size_t kKeyLengthOffset = 12;
constexpr size_t kKeyOffset = 16;

// The keymaster application's raw auth-token key request.
constexpr uint32_t kKeymasterSharedSize = 1024;
constexpr uint32_t kKeymasterGetAuthTokenKey = 517;
constexpr uint32_t kKeymasterKeyArgument = 2;
// 64 + 960 fill the keymaster's 1024 shared bytes exactly, as the response starts right behind the
// request.
constexpr uint32_t kKeymasterRequestSize = 64;
constexpr uint32_t kKeymasterResponseSize = 960;

// Indexed by RIDGEL_ERROR_INPUT - code, so the order is fixed. The two "UNKNOWN ERROR" entries in
// the middle hold the places of -214 and -215 and keep -216 at index 15.
const char* const kErrorTexts[] = {
    "RIDGEL_ERROR_INPUT",          "RIDGEL_ERROR_TIMEDOUT",      "RIDGEL_ERROR_ALLOC",
    "RIDGEL_ERROR_COMM",           "RIDGEL_ERROR_NOSPACE",       "RIDGEL_ERROR_IO",
    "RIDGEL_ERROR_CANCELLED",      "RIDGEL_ERROR_NOENTITY",      "RIDGEL_ERROR_HARDWARE",
    "RIDGEL_ERROR_CONFIG",         "RIDGEL_ERROR_NOT_INITIALIZED", "RIDGEL_ERROR_RESET_HARDWARE",
    "RIDGEL_ERROR_PN",             "UNKNOWN ERROR",              "UNKNOWN ERROR",
    "RIDGEL_ERROR_CRYPTO",         "RIDGEL_ERROR_DB",            "RIDGEL_ERROR_TEMPLATE_CORRUPTED",
};
static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == 18, "one text per code -201..-218");

// Transfers a print's command without dump; logs a failed transfer or a non-zero response with
// `response_format` ("%s ... %s(%d)." taking the function's name, the code's text and the code).
int TransferForPrint(ridgel_tac* tac, ridgel_tac_shared* shared, const char* name, const char* response_format) {
  // The prints are part of the dump that ridgel_tac_transfer makes; going through that function
  // here would recurse when a dump command itself gets a negative answer.
  int result = ridgel_tac_transfer_platform(tac, shared);
  if (result != 0) {
    TAC_LOGE("%s, ridgel_tac_transfer failed %s(%d).", name, ridgel_error_str(result), result);
  } else if ((result = ridgel_response(shared)) != 0) {
    TAC_LOGE(response_format, name, ridgel_error_str(result), result);
  }
  // Either the link error or the application's response, positive ones included, so the payload
  // may be read only when this is 0.
  return result;
}

// The text of a fixed-size field, cut at its end whatever the application wrote.
template <size_t N>
void FieldText(const uint8_t* field, char (&out)[N]) {
  // Reads N - 1 bytes, so the field must be at least that long. Callers declare `out` one larger
  // than the field: 41 characters for the 40-byte version.
  memcpy(out, field, N - 1);
  out[N - 1] = '\0';
}

}  // namespace

// Clears the `size` bytes asked for, not the rounded-up length. The caller owns the result and
// gives it back with ridgel_tac_free_shared.
ridgel_tac_shared* ridgel_command_buffer(size_t size, uint32_t group, uint32_t command) {
  ridgel_tac_shared* shared = ridgel_tac_alloc_shared(size);
  if (shared == nullptr) return nullptr;
  memset(shared->addr, 0, size);
  ridgel_set_header(shared, group, command);
  return shared;
}

// The range check comes before the subtraction: it keeps the index within 0..17 and avoids an int
// overflow for a code such as 2147483647.
const char* ridgel_error_str(int code) {
  if (code > RIDGEL_ERROR_INPUT || code < RIDGEL_ERROR_TEMPLATE_CORRUPTED) return "UNKNOWN ERROR";
  // For example -210 gives -201 + 210 = 9, "RIDGEL_ERROR_CONFIG".
  return kErrorTexts[RIDGEL_ERROR_INPUT - code];
}

uint32_t ridgel_read_u32(const uint8_t* p) {
  // Put together byte by byte, so `p` needs no alignment and the host's byte order does not
  // matter. The casts come before the shifts because p[3] << 24 as an int could run into the sign
  // bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void ridgel_write_u32(uint8_t* p, uint32_t value) {
  // Lowest byte first: 4096 is stored as 00 10 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Leaves the payload alone, so a reused buffer such as the persistent one keeps its old payload
// until the caller rewrites it.
void ridgel_set_header(ridgel_tac_shared* shared, uint32_t group, uint32_t command) {
  ridgel_write_u32(shared->addr + kRidgelGroupOffset, group);
  ridgel_write_u32(shared->addr + kRidgelCommandOffset, command);
  ridgel_write_u32(shared->addr + kRidgelResponseOffset, 0);
}

// The stored bits are read as signed: 0xffffff29 is -215. Negative values are errors, while
// positive ones are left for the caller to interpret.
int32_t ridgel_response(const ridgel_tac_shared* shared) {
  return static_cast<int32_t>(ridgel_read_u32(shared->addr + kRidgelResponseOffset));
}

// Obtains the sysfs path, its descriptor and the application in that order, and each failure
// undoes the steps before it. When no device matches the modalias, null is returned without a log
// line from here.
ridgel_tac* ridgel_tac_open() {
  char path[kRidgelSysfsPathMax];
  if (!ridgel_sysfs_path_by_attr(kRidgelModaliasAttr, kRidgelModaliasPattern, kRidgelSysfsDevice, path,
                                 sizeof(path))) {
    return nullptr;
  }
  // -1 marks the descriptor as not open, and the handle stays null until QSEECom_start_app fills
  // it.
  auto* tac = new (std::nothrow) ridgel_tac{nullptr, kRidgelCommandAreaSize, -1};
  if (tac == nullptr) return nullptr;
  tac->sysfs_fd = platform::Open(path, O_RDONLY | O_CLOEXEC);
  if (tac->sysfs_fd < 0) {
    TAC_LOGE("%s open %s failed %i", __func__, path, errno);
    delete tac;
    return nullptr;
  }
  // cmd_size is the size of the shared area behind ion_sbuffer, where each transfer places its
  // request and response.
  const int result = QSEECom_start_app(&tac->qsee_handle, kRidgelFirmwarePath, kRidgelAppName, tac->cmd_size);
  if (result != 0) {
    TAC_LOGE("%s start_app failed: %d, app path: %s, app name: %s", __func__, result, kRidgelFirmwarePath,
             kRidgelAppName);
    platform::Close(tac->sysfs_fd);
    delete tac;
    return nullptr;
  }
  return tac;
}

// A failed shutdown is only logged; the descriptor and the memory are given up all the same, so
// `tac` is invalid afterwards in either case.
void ridgel_tac_release(ridgel_tac* tac) {
  if (tac == nullptr) return;
  const int result = QSEECom_shutdown_app(&tac->qsee_handle);
  if (result != 0) TAC_LOGE("%s shutdown_app failed: %i", __func__, result);
  if (tac->sysfs_fd >= 0) platform::Close(tac->sysfs_fd);
  delete tac;
}

// Each resource is recorded in `shared` as soon as it is obtained. All failures after the first
// allocation can thus share one exit through ridgel_tac_free_shared, which skips the fields still
// at null or -1.
ridgel_tac_shared* ridgel_tac_alloc_shared(size_t size) {
  auto* shared = new (std::nothrow) ridgel_tac_shared{nullptr, 0, -1, -1, -1};
  if (shared == nullptr) return nullptr;
  // Rounds up to whole pages: 88 becomes 4096, 4096 stays, 4097 becomes 8192 and 0 stays 0, which
  // is refused below.
  const size_t rounded = (size + (kRidgelSharedAlignment - 1)) / kRidgelSharedAlignment * kRidgelSharedAlignment;
  // This may narrow an oversized length before the check below has run. That does no harm: such a
  // request fails with addr still null, and len is then not used for an unmap.
  shared->len = static_cast<uint32_t>(rounded);
  AllocationData allocation = {rounded, kRidgelSharedAlignment, kRidgelIonHeapMask, 0, -1, 0};
  FdData map = {-1, -1};
  void* address = MAP_FAILED;
  shared->ion_fd = platform::Open(kIonDevice, O_RDONLY | O_CLOEXEC);
  if (shared->ion_fd < 0) {
    TAC_LOGE("%s open failed with error %i", __func__, -errno);
  } else if (size > UINT32_MAX - (kRidgelSharedAlignment - 1) || rounded == 0) {
    // A length the command area's u32 cannot carry is refused before the driver sees it.
    TAC_LOGE("%s IOC_ALLOC failed with error %i, len=%zu", __func__, -EINVAL, rounded);
  } else if (platform::Ioctl(shared->ion_fd, platform::ion_legacy::kAlloc, &allocation) < 0) {
    TAC_LOGE("%s IOC_ALLOC failed with error %i, len=%zu", __func__, -errno, rounded);
  } else if (shared->ion_handle = allocation.handle, map.handle = allocation.handle,
             platform::Ioctl(shared->ion_fd, platform::ion_legacy::kMap, &map) < 0) {
    // The condition stored ion_handle before trying to map, so the exit below frees the handle
    // although mapping failed.
    TAC_LOGE("%s IOC_MAP failed with error %i", __func__, -errno);
  } else if (shared->ifd_data_fd = map.fd,
             (address = platform::Mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, map.fd, 0)) ==
                 MAP_FAILED) {
    // ifd_data_fd was likewise stored before the mmap and is closed by the exit below.
    TAC_LOGE("%s mmap failed with error %i", __func__, -errno);
  } else {
    // Set after the MAP_FAILED test, because ridgel_tac_free_shared unmaps any addr that is not
    // null.
    shared->addr = static_cast<uint8_t*>(address);
    return shared;
  }
  ridgel_tac_free_shared(shared);
  return nullptr;
}

// Undoes the allocation in reverse. The device descriptor goes last because the kFree ioctl needs
// it open. A failing step is logged and the remaining ones still run.
void ridgel_tac_free_shared(ridgel_tac_shared* shared) {
  if (shared == nullptr) return;
  if (shared->addr != nullptr && platform::Munmap(shared->addr, shared->len) != 0) {
    TAC_LOGE("%s munmap failed with error %i", __func__, -errno);
  }
  if (shared->ifd_data_fd >= 0) platform::Close(shared->ifd_data_fd);
  if (shared->ion_handle >= 0) {
    HandleData handle = {shared->ion_handle};
    if (platform::Ioctl(shared->ion_fd, platform::ion_legacy::kFree, &handle) < 0) {
      TAC_LOGE("%s IOC_FREE failed with error %i", __func__, -errno);
    }
  }
  if (shared->ion_fd >= 0) platform::Close(shared->ion_fd);
  delete shared;
}

int ridgel_tac_transfer_platform(ridgel_tac* tac, ridgel_tac_shared* shared) {
  // Without this, a reused buffer could show its previous answer after a failed call, and
  // ridgel_tac_transfer would start a dump over it.
  ridgel_write_u32(shared->addr + kRidgelResponseOffset, 0);
  uint8_t* request = tac->qsee_handle->ion_sbuffer;
  uint8_t* response = request + kRequestSize;
  // Carries the rounded length, so the persistent buffer of 88 bytes is announced as 4096.
  ridgel_write_u32(request, shared->len);
  // Zeroed first, as a single entry of the descriptor table is filled in.
  QSEECom_ion_fd_info ion_info = {};
  ion_info.data[0].fd = shared->ifd_data_fd;
  ion_info.data[0].cmd_buf_offset = kPhysicalAddressOffset;

  atrace_begin(ATRACE_TAG_HAL, "ridgel_tac_transfer_platform");
  const int status = QSEECom_send_modified_cmd(tac->qsee_handle, request, kRequestSize, response,
                                               kResponseSize, &ion_info);
  atrace_end(ATRACE_TAG_HAL);
  if (status != 0) {
    TAC_LOGE("%s send_cmd failed QSEE status:%s(%i)", __func__, ridgel_error_str(status), status);
    // If the signal's handler returns, the function goes on and reports the failure as a link
    // error.
    raise(SIGINT);
    return RIDGEL_ERROR_COMM;
  }
  // This word in the command area tells whether the command was delivered; the application's
  // answer to it is in the shared buffer. Any non-zero value, positive or negative, becomes
  // RIDGEL_ERROR_COMM, but without the signal.
  const int32_t delivered = static_cast<int32_t>(ridgel_read_u32(response));
  if (delivered != 0) {
    TAC_LOGE("%s send_cmd failed response:%s(%i)", __func__, ridgel_error_str(delivered), delivered);
    return RIDGEL_ERROR_COMM;
  }
  // A negative answer is logged and the result is still 0, since the link worked. Callers
  // therefore have to check ridgel_response as well.
  const int32_t answer = ridgel_response(shared);
  if (answer < 0) {
    TAC_LOGE("TA returned error response 0x%08x %s", static_cast<uint32_t>(answer), ridgel_error_str(answer));
  }
  return 0;
}

int ridgel_tac_transfer(ridgel_tac* tac, ridgel_tac_shared* shared) {
  const int result = ridgel_tac_transfer_platform(tac, shared);
  // Looks at the response and not at `result`: a failed QSEECom call normally leaves the cleared 0
  // here, so no dump is attempted over a broken link.
  if (ridgel_response(shared) < 0) {
    // The dump commands allocate buffers of their own, so `shared` still holds the answer for the
    // caller. Their results are ignored.
    ridgel_tac_print_build_info(tac);
    ridgel_tac_print_diagnostic_info(tac);
    ridgel_tac_log_ta_log(tac);
  }
  return result;
}

ridgel_tee* ridgel_tee_init() {
  auto* tee = new (std::nothrow) ridgel_tee{nullptr, nullptr};
  if (tee == nullptr) return nullptr;
  tee->tac = ridgel_tac_open();
  if (tee->tac != nullptr) {
    tee->persistent = ridgel_tac_alloc_shared(kRidgelPersistentBufferSize);
    if (tee->persistent != nullptr) return tee;
    // The application is already loaded at this point, so it has to be shut down before giving up.
    ridgel_tac_release(tee->tac);
  }
  delete tee;
  return nullptr;
}

void ridgel_tee_release(ridgel_tee* tee) {
  if (tee == nullptr) return;
  // Frees the shared memory while the application is still loaded, the reverse of the order in
  // ridgel_tee_init.
  ridgel_tac_free_shared(tee->persistent);
  ridgel_tac_release(tee->tac);
  delete tee;
}

int ridgel_tee_check_build_version(ridgel_tee* tee, const char* expected_version) {
  ridgel_tac_shared* shared = ridgel_command_buffer(kVersionBufferSize, RIDGEL_GROUP_INFO, kRidgelInfoBuildVersion);
  if (shared == nullptr) return -1;
  int result = ridgel_tac_transfer(tee->tac, shared);
  if (result != 0) {
    TAC_LOGE("%s, ridgel_tac_transfer failed %s(%d).", __func__, ridgel_error_str(result), result);
    ridgel_tac_free_shared(shared);
    return result;
  }
  const int32_t answer = ridgel_response(shared);
  if (answer != 0) {
    TAC_LOGE("%s, failed getting build info %s(%d).", __func__, ridgel_error_str(answer), answer);
    ridgel_tac_free_shared(shared);
    // Positive responses are returned unchanged too, so a caller has to treat any non-zero value
    // as a failed check.
    return answer;
  }
  char version[kVersionTextSize + 1];
  FieldText(shared->addr + kVersionTextOffset, version);
  char build_type[kBuildTypeSize + 1];
  FieldText(shared->addr + kBuildTypeOffset, build_type);
  // A mismatch does not return at once; the build type is still checked, so one call logs every
  // reason for refusal.
  if (strcmp(expected_version, version) != 0) {
    TAC_LOGE("TA Version mismatch, expected %s, got %s", expected_version, version);
    result = RIDGEL_ERROR_CONFIG;
  }
  char phone_build[PROPERTY_VALUE_MAX];
  // An unset property counts as "user", so the stricter checks apply by default.
  property_get("ro.build.type", phone_build, "user");
  if (strcmp(phone_build, "user") == 0) {
    // DEBUG is tested first: "RELEASE DEBUG" is refused as a debug build although it also contains
    // RELEASE.
    if (strstr(build_type, "DEBUG") != nullptr) {
      TAC_LOGE("You must not use fingerprint TA debug build in a release phone");
      result = RIDGEL_ERROR_CONFIG;
    } else if (strstr(build_type, "RELEASE") == nullptr) {
      TAC_LOGE("You must use fingerprint TA release build in a release phone");
      result = RIDGEL_ERROR_CONFIG;
    }
    // Independent of the pair above, so "ENGINEERING" alone logs two lines: no release build, and
    // an engineering build.
    if (strstr(build_type, "ENGINEERING") != nullptr) {
      TAC_LOGE("You must not use fingerprint ENGINEERING in a release phone");
      result = RIDGEL_ERROR_CONFIG;
    }
  }
  ridgel_tac_free_shared(shared);
  return result;
}

namespace {

// Fetches the keymaster's auth-token key into memory of its own (*key, *key_length). 0 or an error.
int GetEncapsulatedKey(uint8_t** key, uint32_t* key_length) {
  static const char kName[] = "qsee_km_get_encapsulated_key";
  QSEECom_handle* keymaster = nullptr;
  // On failure there is no session to shut down and no response to wipe, hence the direct return.
  int result = QSEECom_start_app(&keymaster, kRidgelFirmwarePath, kRidgelKeymasterName, kKeymasterSharedSize);
  if (result != 0) {
    TAC_LOGE("%s start_app failed %i", kName, result);
    return result;
  }
  uint8_t* request = keymaster->ion_sbuffer;
  uint8_t* response = request + kKeymasterRequestSize;
  ridgel_write_u32(request, kKeymasterGetAuthTokenKey);
  ridgel_write_u32(request + 4, kKeymasterKeyArgument);
  result = QSEECom_send_cmd(keymaster, request, kKeymasterRequestSize, response, kKeymasterResponseSize);
  if (result != 0) {
    TAC_LOGE("%s failed to send key auth token key command: %d", kName, result);
  } else if (const int32_t status = static_cast<int32_t>(ridgel_read_u32(response)); status != 0) {
    TAC_LOGE("%s KEYMASTER_GET_AUTH_TOKEN_KEY returned status=%d", kName, status);
    // The keymaster's own status is only logged; callers see RIDGEL_ERROR_CONFIG.
    result = RIDGEL_ERROR_CONFIG;
  } else {
    // The offset counts from the start of the response. The check below subtracts instead of
    // adding, since 0xfffffff0 + 0x20 would wrap to 16 and pass; offset 959 with length 1 is the
    // last key that fits.
    const uint32_t offset = ridgel_read_u32(response + 4);
    const uint32_t length = ridgel_read_u32(response + 8);
    // The answer is the keymaster's: a key that does not lie within it is a failed fetch.
    if (offset > kKeymasterResponseSize || length > kKeymasterResponseSize - offset || length == 0) {
      TAC_LOGE("%s KEYMASTER_GET_AUTH_TOKEN_KEY returned a key outside the response (offset %u, length %u)",
               kName, offset, length);
      result = RIDGEL_ERROR_CONFIG;
    } else if ((*key = static_cast<uint8_t*>(malloc(length))) == nullptr) {
      result = RIDGEL_ERROR_ALLOC;
    } else {
      // The key is copied out because the response is wiped and the session closed below. The
      // caller wipes and frees the copy.
      memcpy(*key, response + offset, length);
      *key_length = length;
    }
  }
  // Runs whether or not the fetch succeeded, and before the shutdown, after which the command area
  // may no longer be touched.
  OPENSSL_cleanse(response, kKeymasterResponseSize);
  QSEECom_shutdown_app(&keymaster);
  return result;
}

}  // namespace

int ridgel_tee_init_hw_auth(ridgel_tee* tee) {
  uint8_t* key = nullptr;
  uint32_t key_length = 0;
  int result = GetEncapsulatedKey(&key, &key_length);
  if (result != 0) return result;
  // Widened to size_t before the addition so that the sum is not formed in 32 bits.
  ridgel_tac_shared* shared = ridgel_command_buffer(size_t{key_length} + kKeyOffset, RIDGEL_GROUP_AUTH, kRidgelAuthInstallKey);
  if (shared == nullptr) {
    result = RIDGEL_ERROR_ALLOC;
  } else {
    ridgel_write_u32(shared->addr + kKeyLengthOffset, key_length);
    memcpy(shared->addr + kKeyOffset, key, key_length);
    result = ridgel_tac_transfer(tee->tac, shared);
    // The link error takes precedence; the application's answer counts only when the transfer
    // worked.
    if (result == 0) result = ridgel_response(shared);
    // Wipes the whole rounded length before the pages go back to the driver. OPENSSL_cleanse is
    // used because a plain memset before a release may be optimised away.
    OPENSSL_cleanse(shared->addr, shared->len);
    ridgel_tac_free_shared(shared);
  }
  // Reached with and without a shared buffer, so the heap copy of the key is wiped on both paths.
  OPENSSL_cleanse(key, key_length);
  free(key);
  return result;
}

int ridgel_tac_print_build_info(ridgel_tac* tac) {
  ridgel_tac_shared* shared = ridgel_command_buffer(kBuildInfoBufferSize, RIDGEL_GROUP_ENGINEERING, kRidgelEngineeringBuildInfo);
  if (shared == nullptr) return -1;
  ridgel_write_u32(shared->addr + kRidgelPayloadOffset, kBuildInfoCapacity);
  const int result = TransferForPrint(tac, shared, __func__, "%s, get_build_info ta cmd failed %s(%d).");
  if (result == 0) {
    // The text is the application's: it ends at the end of its buffer whatever was written.
    char* text = reinterpret_cast<char*>(shared->addr + kBuildInfoTextOffset);
    // Must come before strchr, which relies on a terminator. If the last byte was itself a newline
    // it is overwritten, and a single line is printed.
    shared->addr[kBuildInfoBufferSize - 1] = '\0';
    char* newline = strchr(text, '\n');
    // Splits at the first newline only: "a\nb\nc" gives "a" and "b\nc".
    if (newline != nullptr) *newline = '\0';
    TAC_LOGE("ridgelbuildinfo : %s", text);
    if (newline != nullptr) TAC_LOGE("ridgelbuildtype : %s", newline + 1);
  }
  ridgel_tac_free_shared(shared);
  return result;
}

int ridgel_tac_print_diagnostic_info(ridgel_tac* tac) {
  ridgel_tac_shared* shared = ridgel_command_buffer(kDiagnosticsBufferSize, RIDGEL_GROUP_INFO, kRidgelInfoDiagnostics);
  if (shared == nullptr) return -1;
  const int result = TransferForPrint(tac, shared, __func__, "%s, failed getting diagnostics info %s(%d).");
  if (result == 0) {
    // Payload layout: a 32-bit pixel count, two flag bytes at 4 and 5, then four zone bytes at 6
    // to 9.
    const uint8_t* p = shared->addr + kRidgelPayloadOffset;
    TAC_LOGE("dead_pixels: %d", static_cast<int32_t>(ridgel_read_u32(p)));
    TAC_LOGE("use_afd: %s", p[4] ? "TRUE" : "FALSE");
    TAC_LOGE("afd_broken: %s", p[5] ? "TRUE" : "FALSE");
    for (int zone = 0; zone < 4; ++zone) TAC_LOGE("afd_zone%d: %d", zone, p[6 + zone]);
  }
  ridgel_tac_free_shared(shared);
  return result;
}

int ridgel_tac_fetch_ta_log(ridgel_tac* tac, char* destination, uint32_t* length) {
  ridgel_tac_shared* shared = ridgel_command_buffer(kLogBufferSize, RIDGEL_GROUP_INFO, kRidgelInfoFetchLog);
  if (shared == nullptr) {
    TAC_LOGE("%s: failed to allocate error buffer ret: %d", __func__, RIDGEL_ERROR_ALLOC);
    return RIDGEL_ERROR_ALLOC;
  }
  ridgel_write_u32(shared->addr + kLogLengthOffset, kRidgelTaLogCapacity);
  // Uses the transfer without dump because this fetch is the dump's last step.
  int result = ridgel_tac_transfer_platform(tac, shared);
  if (result != 0) {
    TAC_LOGE("%s, ridgel_tac_transfer failed %s(%d).", __func__, ridgel_error_str(result), result);
  } else if ((result = ridgel_response(shared)) != 0) {
    TAC_LOGE("%s, get_error_log ta cmd failed %i.", __func__, result);
  } else {
    // The length is the application's: it must fit the caller's room and the text's buffer.
    const uint32_t text_length = ridgel_read_u32(shared->addr + kLogLengthOffset);
    // Two limits apply: the caller's room and the 4096 bytes behind the text offset. A reported
    // 4097 is refused even when the caller has room for 8192. On refusal *length keeps its value.
    if (text_length > *length || text_length > kLogBufferSize - kLogTextOffset) {
      TAC_LOGE("Not enough room in log buffer");
      result = RIDGEL_ERROR_INPUT;
    } else {
      // An empty log asks nothing of the destination, which may then be null.
      if (text_length != 0) memcpy(destination, shared->addr + kLogTextOffset, text_length);
      *length = text_length;
    }
  }
  ridgel_tac_free_shared(shared);
  return result;
}

int ridgel_tac_log_ta_log(ridgel_tac* tac) {
  // One byte more than the capacity, so a log of exactly 4096 bytes still has room for the
  // terminator written at text[length].
  char* text = static_cast<char*>(calloc(kRidgelTaLogCapacity + 1, 1));
  if (text == nullptr) {
    TAC_LOGE("calloc(%d) failed", static_cast<int>(kRidgelTaLogCapacity));
    return RIDGEL_ERROR_ALLOC;
  }
  uint32_t length = kRidgelTaLogCapacity;
  const int result = ridgel_tac_fetch_ta_log(tac, text, &length);
  if (result == 0) {
    text[length] = '\0';
    char* saved = nullptr;
    // strtok_r skips empty pieces, so blank lines in the application's log produce no entry.
    for (char* piece = strtok_r(text, "\n", &saved); piece != nullptr; piece = strtok_r(nullptr, "\n", &saved)) {
      TAC_LOGE("ta:%s", piece);
    }
  }
  free(text);
  return result;
}

int ridgel_tee_print_build_info(ridgel_tee* tee) { return ridgel_tac_print_build_info(tee->tac); }
int ridgel_tee_print_diagnostic_info(ridgel_tee* tee) { return ridgel_tac_print_diagnostic_info(tee->tac); }
int ridgel_tee_log_ta_log(ridgel_tee* tee) { return ridgel_tac_log_ta_log(tee->tac); }
