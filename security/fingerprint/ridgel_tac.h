// The fingerprint trusted application's transport and command layer.
//
// The transport (`ridgel_tac_`) loads "ridgeltzappfingerprint" through QSEECom, allocates shared ION
// buffers and transfers a command buffer: the request in the application's command area carries the
// buffer's length, and QSEECom patches in the buffer's physical address. The command layer
// (`ridgel_tee_`) owns the transport and one persistent command buffer, and runs the start-up checks
// (application build version, hardware-authentication key) and the diagnostics prints.
//
// A command buffer starts with the header {u32 group, u32 command, i32 response} (little-endian);
// the payload follows at offset 12. Every line is logged under "ridgel_tac" at error priority.
// The module takes no locks: its callers never use one handle from two threads at once.
#ifndef SECURITY_FINGERPRINT_RIDGEL_TAC_H_
#define SECURITY_FINGERPRINT_RIDGEL_TAC_H_

#include <stddef.h>
#include <stdint.h>

#include "security/fingerprint/ridgel_errors.h"

struct QSEECom_handle;

inline constexpr char kRidgelFirmwarePath[] = "/vendor/firmware";
inline constexpr char kRidgelAppName[] = "ridgeltzappfingerprint";
inline constexpr char kRidgelKeymasterName[] = "keymaster64";
inline constexpr uint32_t kRidgelCommandAreaSize = 128;  // request 64 + response 64
inline constexpr uint32_t kRidgelSharedAlignment = 4096;
inline constexpr uint32_t kRidgelIonHeapMask = 0x08000000;
inline constexpr uint32_t kRidgelPersistentBufferSize = 88;
inline constexpr uint32_t kRidgelTaLogCapacity = 4096;

// Command buffer header.
inline constexpr size_t kRidgelGroupOffset = 0;
inline constexpr size_t kRidgelCommandOffset = 4;
inline constexpr size_t kRidgelResponseOffset = 8;
inline constexpr size_t kRidgelPayloadOffset = 12;

// Groups.
enum ridgel_group : uint32_t {
  RIDGEL_GROUP_DB = 2,
  RIDGEL_GROUP_AUTH = 3,
  RIDGEL_GROUP_NAVIGATION = 8,
  RIDGEL_GROUP_ENGINEERING = 9,
  RIDGEL_GROUP_SENSOR = 10,
  RIDGEL_GROUP_BIO = 11,
  RIDGEL_GROUP_INFO = 12,
};
// Commands of this layer.
inline constexpr uint32_t kRidgelInfoFetchLog = 0;
inline constexpr uint32_t kRidgelInfoBuildVersion = 1;
inline constexpr uint32_t kRidgelInfoDiagnostics = 2;
inline constexpr uint32_t kRidgelEngineeringBuildInfo = 2;
inline constexpr uint32_t kRidgelAuthInstallKey = 5;

// The version identifier of the application build this service was built for (32 hex digits).
extern const char kRidgelExpectedTaVersion[];

struct ridgel_tac {
  QSEECom_handle* qsee_handle;
  uint32_t cmd_size;
  int sysfs_fd;
};

struct ridgel_tac_shared {
  uint8_t* addr;
  uint32_t len;
  int ion_fd;
  int ifd_data_fd;
  int ion_handle;
};

struct ridgel_tee {
  ridgel_tac* tac;
  ridgel_tac_shared* persistent;
};

ridgel_tac* ridgel_tac_open();
void ridgel_tac_release(ridgel_tac* tac);

// A buffer of `size` rounded up to 4096 bytes, or null.
ridgel_tac_shared* ridgel_tac_alloc_shared(size_t size);
void ridgel_tac_free_shared(ridgel_tac_shared* shared);

// 0 or -204 (RIDGEL_ERROR_COMM); the application's answer is in the buffer's response field. A
// failed QSEECom call also raises SIGINT, which makes the service restart itself.
int ridgel_tac_transfer_platform(ridgel_tac* tac, ridgel_tac_shared* shared);
// The same, and on a negative response the build information, diagnostics and application log
// are logged before returning.
int ridgel_tac_transfer(ridgel_tac* tac, ridgel_tac_shared* shared);

ridgel_tee* ridgel_tee_init();
void ridgel_tee_release(ridgel_tee* tee);

// 0, -210 (RIDGEL_ERROR_CONFIG) for a wrong application build, a transfer error or the
// application's response, -1 when no buffer could be had.
int ridgel_tee_check_build_version(ridgel_tee* tee, const char* expected_version);
// Moves the keymaster's auth-token key into the application. 0 or an error.
int ridgel_tee_init_hw_auth(ridgel_tee* tee);

int ridgel_tac_print_build_info(ridgel_tac* tac);
int ridgel_tac_print_diagnostic_info(ridgel_tac* tac);
int ridgel_tac_log_ta_log(ridgel_tac* tac);
// Copies the application's log into `destination`, which holds *length bytes (null when
// *length is 0); *length becomes the log's length.
int ridgel_tac_fetch_ta_log(ridgel_tac* tac, char* destination, uint32_t* length);
int ridgel_tee_print_build_info(ridgel_tee* tee);
int ridgel_tee_print_diagnostic_info(ridgel_tee* tee);
int ridgel_tee_log_ta_log(ridgel_tee* tee);

// Little-endian access to a command buffer.
uint32_t ridgel_read_u32(const uint8_t* p);
void ridgel_write_u32(uint8_t* p, uint32_t value);
// A shared buffer of `size` bytes, zeroed, with the header {group, command}; null when none.
ridgel_tac_shared* ridgel_command_buffer(size_t size, uint32_t group, uint32_t command);
// Fills the header {group, command, response 0}.
void ridgel_set_header(ridgel_tac_shared* shared, uint32_t group, uint32_t command);
int32_t ridgel_response(const ridgel_tac_shared* shared);

#endif  // SECURITY_FINGERPRINT_RIDGEL_TAC_H_
