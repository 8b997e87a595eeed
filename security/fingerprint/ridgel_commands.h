// The fingerprint trusted application's command catalogue: one wrapper per command of the template
// database, authentication, biometric and navigation groups, and the database's load and store.
//
// Every wrapper fills a command buffer (the command layer's persistent buffer, or one of its own for
// a variable payload), transfers it with the diagnostic dump, and copies the results back. Each
// returns the transfer's error when the transfer failed and otherwise the application's response: 0,
// a negative error code, or a positive status (262 from identify; 271 to 276 from enrol). Wrappers
// with a buffer of their own return -203 when it cannot be had. Nothing here takes a lock.
#ifndef SECURITY_FINGERPRINT_RIDGEL_COMMANDS_H_
#define SECURITY_FINGERPRINT_RIDGEL_COMMANDS_H_

#include <stddef.h>
#include <stdint.h>

#include "security/fingerprint/ridgel_tac.h"

// Database commands (group 2).
inline constexpr uint32_t kRidgelDbLoad = 11;
inline constexpr uint32_t kRidgelDbStore = 12;
// Authentication commands (group 3).
inline constexpr uint32_t kRidgelAuthSetChallenge = 1;
inline constexpr uint32_t kRidgelAuthGetEnrolChallenge = 2;
inline constexpr uint32_t kRidgelAuthAuthorizeEnrol = 3;
inline constexpr uint32_t kRidgelAuthGetResult = 4;
inline constexpr uint32_t kRidgelAuthCheckEnrolTimeout = 6;
// Navigation commands (group 8).
inline constexpr uint32_t kRidgelNavStart = 1;
inline constexpr uint32_t kRidgelNavStop = 2;
inline constexpr uint32_t kRidgelNavPoll = 3;
inline constexpr uint32_t kRidgelNavSetConfig = 4;
inline constexpr uint32_t kRidgelNavGetConfig = 5;
// Biometric commands (group 11).
inline constexpr uint32_t kRidgelBioBeginEnrol = 0;
inline constexpr uint32_t kRidgelBioEnrol = 1;
inline constexpr uint32_t kRidgelBioEndEnrol = 2;
inline constexpr uint32_t kRidgelBioIdentify = 3;
inline constexpr uint32_t kRidgelBioUpdateTemplate = 4;
inline constexpr uint32_t kRidgelBioLoadEmptyDb = 6;
inline constexpr uint32_t kRidgelBioGetFingerIds = 7;
inline constexpr uint32_t kRidgelBioDeleteTemplate = 8;
inline constexpr uint32_t kRidgelBioSetGid = 9;
inline constexpr uint32_t kRidgelBioGetTemplateDbId = 10;

// Statuses the application answers besides 0 and the error codes.
inline constexpr int kRidgelStatusImageUnusable = 262;  // identify
inline constexpr uint32_t kRidgelMaxFingers = 5;
inline constexpr uint32_t kRidgelAuthTokenSize = 69;
inline constexpr size_t kRidgelNavConfigSize = 48;
inline constexpr size_t kRidgelDbPathMax = 4096;

// Template database. The application reads and writes the (encrypted) file itself.
// Loads `path`; a missing or empty file, or one the application cannot read (-206), gives an empty
// database instead.
int ridgel_tee_load_template_db(ridgel_tee* tee, const char* path);
// Has the application write "<path>.bak" and renames it over `path`, so the file is replaced in one
// step; a failure at any step leaves the previous file as it was.
int ridgel_tee_store_template_db(ridgel_tee* tee, const char* path);
int db_command(ridgel_tee* tee, uint32_t command, const char* path);

// Authentication.
int ridgel_tee_set_auth_challenge(ridgel_tee* tee, uint64_t operation_id);
int ridgel_tee_get_enrol_challenge(ridgel_tee* tee, uint64_t* challenge);
int ridgel_tee_authorize_enrol(ridgel_tee* tee, const uint8_t* token, uint32_t length);
int ridgel_tee_get_auth_result(ridgel_tee* tee, uint8_t* token, uint32_t length);
// The application's verdict instead of its response: 0, or -202 when the enrolment started with
// `start` set has outlived `timeout_seconds`.
int ridgel_tee_check_enrol_timeout(ridgel_tee* tee, uint32_t timeout_seconds, uint8_t start);

// Navigation.
int ridgel_tee_nav_init(ridgel_tee* tee);
int ridgel_tee_nav_exit(ridgel_tee* tee);
// data[0] is the event and data[3] the wait mode; the two words between belong to the application.
int ridgel_tee_nav_poll_data(ridgel_tee* tee, uint32_t data[4]);
int ridgel_tee_nav_set_config(ridgel_tee* tee, const uint8_t config[kRidgelNavConfigSize]);
int ridgel_tee_nav_get_config(ridgel_tee* tee, uint8_t config[kRidgelNavConfigSize]);

// Biometric layer: it has no handle of its own.
ridgel_tee* ridgel_tee_bio_init(ridgel_tee* tee);
void ridgel_tee_bio_release(ridgel_tee* tee);
int ridgel_tee_begin_enrol(ridgel_tee* tee);
int ridgel_tee_enrol(ridgel_tee* tee, uint32_t* remaining);
int ridgel_tee_end_enrol(ridgel_tee* tee, uint32_t* finger_id);
int ridgel_tee_identify(ridgel_tee* tee, uint32_t* finger_id);
int ridgel_tee_update_template(ridgel_tee* tee, uint32_t* changed);
int ridgel_tee_load_empty_db(ridgel_tee* tee);
// *count is the room in `ids` on entry (at most 5) and the number of ids on return.
int ridgel_tee_get_finger_ids(ridgel_tee* tee, uint32_t* count, uint32_t* ids);
int ridgel_tee_delete_template(ridgel_tee* tee, uint32_t finger_id);
int ridgel_tee_set_gid(ridgel_tee* tee, uint32_t gid);
int ridgel_tee_get_template_db_id(ridgel_tee* tee, uint64_t* id);

// Little-endian u64 access to a command buffer.
uint64_t ridgel_read_u64(const uint8_t* p);
void ridgel_write_u64(uint8_t* p, uint64_t value);

#endif  // SECURITY_FINGERPRINT_RIDGEL_COMMANDS_H_
