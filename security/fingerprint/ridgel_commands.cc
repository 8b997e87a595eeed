/*
 * Each command to the trusted application is laid out in a shared buffer, transferred, and
 * answered in place in the same buffer. Most use the tee's one persistent buffer, so an answer
 * must be read before the next command wipes it, and commands on one tee must not overlap, as
 * nothing here locks. Database paths and tokens travel in a buffer made and freed for that call. A
 * transfer error is returned ahead of the application's response, which counts only once the
 * transfer has succeeded. Storing the database goes through a temporary file that is renamed over
 * the old one.
 */
#include "security/fingerprint/ridgel_commands.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/hidl/trace.h"
#include "security/fingerprint/ridgel_log.h"

namespace {

// These offsets count from the start of the buffer, not from the payload.
constexpr size_t kPathLengthOffset = 12;
constexpr size_t kPathOffset = 16;
constexpr size_t kU64Offset = 16;
constexpr size_t kTokenOffset = 16;
constexpr size_t kTimeoutStartOffset = 16;
constexpr size_t kTimeoutVerdictOffset = 20;
constexpr size_t kFingerIdsOffset = 16;

uint8_t* Payload(ridgel_tee* tee) { return tee->persistent->addr + kRidgelPayloadOffset; }

// Readies the persistent buffer for (group, command) with an empty payload.
void Prepare(ridgel_tee* tee, uint32_t group, uint32_t command) {
  // Clearing the whole buffer removes the previous command's arguments and answer, so a field that
  // a command does not set goes out as zero. The header has to be written after this.
  memset(tee->persistent->addr, 0, kRidgelPersistentBufferSize);
  ridgel_set_header(tee->persistent, group, command);
}

// Transfers the persistent buffer; the transfer's error, or the response.
int Send(ridgel_tee* tee) {
  const int result = ridgel_tac_transfer(tee->tac, tee->persistent);
  // After a failed transfer the buffer holds no answer, so the response is not looked at.
  return result != 0 ? result : ridgel_response(tee->persistent);
}

int SendPersistent(ridgel_tee* tee, uint32_t group, uint32_t command) {
  Prepare(tee, group, command);
  return Send(tee);
}

// A biometric command in the persistent buffer, inside the trace section "bio_command".
int BioCommand(ridgel_tee* tee, uint32_t command) {
  atrace_begin(ATRACE_TAG_HAL, "bio_command");
  const int result = SendPersistent(tee, RIDGEL_GROUP_BIO, command);
  atrace_end(ATRACE_TAG_HAL);
  return result;
}

// A biometric command with a u32 argument at +12.
int BioCommandWithArgument(ridgel_tee* tee, uint32_t command, uint32_t argument) {
  atrace_begin(ATRACE_TAG_HAL, "bio_command");
  Prepare(tee, RIDGEL_GROUP_BIO, command);
  ridgel_write_u32(Payload(tee), argument);
  const int result = Send(tee);
  atrace_end(ATRACE_TAG_HAL);
  return result;
}

// A biometric command whose u32 answer at +12 is copied to *out when the response is 0 (or, with
// `from_any_status`, 0 or more), inside an outer trace section `name`.
int BioCommandU32(ridgel_tee* tee, uint32_t command, const char* name, uint32_t* out, bool from_any_status) {
  atrace_begin(ATRACE_TAG_HAL, name);
  const int result = BioCommand(tee, command);
  const int32_t response = ridgel_response(tee->persistent);
  // Comparing the two tells a response from a transfer error: if the transfer fails with -5 while
  // the buffer's response reads 0, they differ and *out stays untouched. With from_any_status, a
  // response of 2 stores the answer and is still returned as 2.
  if (result == response && (response == 0 || (from_any_status && response > 0))) {
    *out = ridgel_read_u32(Payload(tee));
  }
  atrace_end(ATRACE_TAG_HAL);
  return result;
}

// Sends a command in a buffer of its own of `size` bytes, filled by `fill`, and hands the answered
// buffer to `read` when the transfer succeeded. -203 without a buffer.
template <typename Fill, typename Read>
int SendOwn(ridgel_tee* tee, size_t size, uint32_t group, uint32_t command, Fill fill, Read read) {
  // The buffer is freed on both outcomes of the transfer, so fill and read must not keep its
  // address. read also runs when the application answers with an error, because the response is
  // fetched only afterwards.
  ridgel_tac_shared* shared = ridgel_command_buffer(size, group, command);
  if (shared == nullptr) return RIDGEL_ERROR_ALLOC;
  fill(shared->addr);
  int result = ridgel_tac_transfer(tee->tac, shared);
  if (result == 0) {
    read(shared->addr);
    result = ridgel_response(shared);
  }
  ridgel_tac_free_shared(shared);
  return result;
}

}  // namespace

// The low word comes first: 0x1122334455667788 is held as 0x55667788 at p and 0x11223344 at p + 4.
// The high word is widened before the shift, which would otherwise overflow 32 bits.
uint64_t ridgel_read_u64(const uint8_t* p) {
  return ridgel_read_u32(p) | static_cast<uint64_t>(ridgel_read_u32(p + 4)) << 32;
}

void ridgel_write_u64(uint8_t* p, uint64_t value) {
  ridgel_write_u32(p, static_cast<uint32_t>(value));
  ridgel_write_u32(p + 4, static_cast<uint32_t>(value >> 32));
}

int db_command(ridgel_tee* tee, uint32_t command, const char* path) {
  const size_t length = strlen(path);
  // 17 is the 16 bytes ahead of the path plus its terminating NUL, which the length field counts
  // too: "/a/b" takes a 21-byte buffer and a length of 5.
  return SendOwn(
      tee, length + 17, RIDGEL_GROUP_DB, command,
      [&](uint8_t* buffer) {
        ridgel_write_u32(buffer + kPathLengthOffset, static_cast<uint32_t>(length + 1));
        memcpy(buffer + kPathOffset, path, length + 1);
      },
      [](uint8_t*) {});
}

namespace {

// The database's folder, opened without following a link in its place, so that the file's status,
// its rename and its removal all act on the folder that was checked; `name` is the file's name in it.
// -1 with errno when the folder cannot be opened.
int OpenDbFolder(const char* path, std::string* name) {
  const char* slash = strrchr(path, '/');
  // "/data/fp/x" gives the folder "/data/fp", "/x" gives "/", and a bare "x" gives the current
  // folder.
  const std::string folder = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
  *name = slash == nullptr ? path : slash + 1;
  // A path ending in a slash leaves an empty name, and the dot names are folders, so none of them
  // can be a database file. errno is set by hand because the callers log it.
  if (name->empty() || *name == "." || *name == "..") {
    errno = EISDIR;
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

// A missing or empty file is a normal first start and loads the empty database. Any other failure
// to examine the file is an error, so that an existing database is not silently taken for an empty
// one.
int ridgel_tee_load_template_db(ridgel_tee* tee, const char* path) {
  std::string name;
  const int folder = OpenDbFolder(path, &name);
  struct stat status;
  // status is filled in only when this gives 0, so each later use of it depends on found being 0.
  int found = folder < 0 ? -1 : fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
  if (found == 0 && S_ISLNK(status.st_mode)) {
    errno = ELOOP;  // the database is never read through a link
    found = -1;
  }
  // close may change errno, so the reason is saved first.
  const int saved = errno;
  if (folder >= 0) close(folder);
  if (found != 0) {
    if (saved != ENOENT) {
      TAC_LOGE("%s stat failed with error %s", "get_file_size", strerror(saved));
      return RIDGEL_ERROR_IO;
    }
    return ridgel_tee_load_empty_db(tee);
  }
  if (status.st_size <= 0) return ridgel_tee_load_empty_db(tee);
  const int result = db_command(tee, kRidgelDbLoad, path);
  // Only an I/O error from the load falls back to the empty database; success and other errors go
  // to the caller as they are.
  if (result != RIDGEL_ERROR_IO) return result;
  TAC_LOGE("%s, failed to load db, corrupt?, load empty db.", __func__);
  return ridgel_tee_load_empty_db(tee);
}

// The application writes to path.bak, and the rename then replaces the old database in one step,
// so a failed write leaves the old one in place.
int ridgel_tee_store_template_db(ridgel_tee* tee, const char* path) {
  char temporary[kRidgelDbPathMax];
  const int written = snprintf(temporary, sizeof(temporary), "%s.bak", path);
  // snprintf returns the length it needed, so a value that reaches the array's size means the name
  // was cut short. The path must leave room for ".bak" and the NUL.
  if (written < 0 || static_cast<size_t>(written) >= sizeof(temporary)) {
    TAC_LOGE("%s input:path too long", __func__);
    return RIDGEL_ERROR_INPUT;
  }
  std::string name;
  // Opening the folder before the command means that an unusable folder fails before the
  // application is asked to write.
  const int folder = OpenDbFolder(path, &name);
  if (folder < 0) {
    TAC_LOGE("%s stat failed with error %s", __func__, strerror(errno));
    return RIDGEL_ERROR_IO;
  }
  const std::string temporary_name = name + ".bak";
  int result = db_command(tee, kRidgelDbStore, temporary);
  if (result == 0 && renameat(folder, temporary_name.c_str(), folder, name.c_str()) != 0) {
    TAC_LOGE("%s stat failed with error %s", __func__, strerror(errno));
    result = RIDGEL_ERROR_IO;
  }
  // After a successful rename the name is gone and this does nothing; after a failure it removes
  // what was left of the temporary file.
  unlinkat(folder, temporary_name.c_str(), 0);
  close(folder);
  return result;
}

int ridgel_tee_set_auth_challenge(ridgel_tee* tee, uint64_t operation_id) {
  Prepare(tee, RIDGEL_GROUP_AUTH, kRidgelAuthSetChallenge);
  ridgel_write_u64(tee->persistent->addr + kU64Offset, operation_id);
  return Send(tee);
}

int ridgel_tee_get_enrol_challenge(ridgel_tee* tee, uint64_t* challenge) {
  Prepare(tee, RIDGEL_GROUP_AUTH, kRidgelAuthGetEnrolChallenge);
  // The transfer is called directly because Send would merge its error with the response. The
  // challenge is copied whatever the response, so callers should use it only when the return is 0.
  const int result = ridgel_tac_transfer(tee->tac, tee->persistent);
  if (result != 0) return result;
  *challenge = ridgel_read_u64(tee->persistent->addr + kU64Offset);
  return ridgel_response(tee->persistent);
}

// A 69-byte token makes an 85-byte buffer: the token follows the 16 bytes that end with its
// length.
int ridgel_tee_authorize_enrol(ridgel_tee* tee, const uint8_t* token, uint32_t length) {
  return SendOwn(
      tee, size_t{length} + kTokenOffset, RIDGEL_GROUP_AUTH, kRidgelAuthAuthorizeEnrol,
      [&](uint8_t* buffer) {
        ridgel_write_u32(buffer + kRidgelPayloadOffset, length);
        memcpy(buffer + kTokenOffset, token, length);
      },
      [](uint8_t*) {});
}

// token must have room for length bytes. It is overwritten after any successful transfer, even
// when the response is an error, so the return value decides whether it counts.
int ridgel_tee_get_auth_result(ridgel_tee* tee, uint8_t* token, uint32_t length) {
  atrace_begin(ATRACE_TAG_HAL, __func__);
  const int result = SendOwn(
      tee, size_t{length} + kTokenOffset, RIDGEL_GROUP_AUTH, kRidgelAuthGetResult,
      [&](uint8_t* buffer) { ridgel_write_u32(buffer + kRidgelPayloadOffset, length); },
      [&](uint8_t* buffer) { memcpy(token, buffer + kTokenOffset, length); });
  atrace_end(ATRACE_TAG_HAL);
  return result;
}

int ridgel_tee_check_enrol_timeout(ridgel_tee* tee, uint32_t timeout_seconds, uint8_t start) {
  Prepare(tee, RIDGEL_GROUP_AUTH, kRidgelAuthCheckEnrolTimeout);
  ridgel_write_u32(Payload(tee), timeout_seconds);
  tee->persistent->addr[kTimeoutStartOffset] = start;
  const int result = ridgel_tac_transfer(tee->tac, tee->persistent);
  if (result != 0) return result;
  // The result is the signed verdict at +20 rather than the header's response, and it shares the
  // return value with transfer errors.
  return static_cast<int32_t>(ridgel_read_u32(tee->persistent->addr + kTimeoutVerdictOffset));
}

int ridgel_tee_nav_init(ridgel_tee* tee) { return SendPersistent(tee, RIDGEL_GROUP_NAVIGATION, kRidgelNavStart); }
int ridgel_tee_nav_exit(ridgel_tee* tee) { return SendPersistent(tee, RIDGEL_GROUP_NAVIGATION, kRidgelNavStop); }

int ridgel_tee_nav_poll_data(ridgel_tee* tee, uint32_t data[4]) {
  Prepare(tee, RIDGEL_GROUP_NAVIGATION, kRidgelNavPoll);
  const int result = ridgel_tac_transfer(tee->tac, tee->persistent);
  if (result != 0) return result;
  // The four words are copied before the response is known, so data may change even when an error
  // is returned.
  for (int i = 0; i < 4; ++i) data[i] = ridgel_read_u32(Payload(tee) + 4 * i);
  return ridgel_response(tee->persistent);
}

int ridgel_tee_nav_set_config(ridgel_tee* tee, const uint8_t config[kRidgelNavConfigSize]) {
  Prepare(tee, RIDGEL_GROUP_NAVIGATION, kRidgelNavSetConfig);
  memcpy(Payload(tee), config, kRidgelNavConfigSize);
  return Send(tee);
}

int ridgel_tee_nav_get_config(ridgel_tee* tee, uint8_t config[kRidgelNavConfigSize]) {
  Prepare(tee, RIDGEL_GROUP_NAVIGATION, kRidgelNavGetConfig);
  const int result = ridgel_tac_transfer(tee->tac, tee->persistent);
  if (result != 0) return result;
  memcpy(config, Payload(tee), kRidgelNavConfigSize);
  return ridgel_response(tee->persistent);
}

// Biometric commands use the tee itself, so there is no separate state to create here or to free
// in the release.
ridgel_tee* ridgel_tee_bio_init(ridgel_tee* tee) { return tee; }
void ridgel_tee_bio_release(ridgel_tee*) {}

int ridgel_tee_begin_enrol(ridgel_tee* tee) { return BioCommand(tee, kRidgelBioBeginEnrol); }

int ridgel_tee_enrol(ridgel_tee* tee, uint32_t* remaining) {
  // Positive responses carry the remaining count as well, hence true; the other callers of this
  // helper accept an answer only with response 0 and otherwise leave the caller's variable as it
  // was.
  return BioCommandU32(tee, kRidgelBioEnrol, __func__, remaining, true);
}

int ridgel_tee_end_enrol(ridgel_tee* tee, uint32_t* finger_id) {
  return BioCommandU32(tee, kRidgelBioEndEnrol, __func__, finger_id, false);
}

int ridgel_tee_identify(ridgel_tee* tee, uint32_t* finger_id) {
  return BioCommandU32(tee, kRidgelBioIdentify, __func__, finger_id, false);
}

int ridgel_tee_update_template(ridgel_tee* tee, uint32_t* changed) {
  return BioCommandU32(tee, kRidgelBioUpdateTemplate, __func__, changed, false);
}

int ridgel_tee_load_empty_db(ridgel_tee* tee) { return BioCommand(tee, kRidgelBioLoadEmptyDb); }

// On entry *count is the room in ids, and on success it becomes the number written.
int ridgel_tee_get_finger_ids(ridgel_tee* tee, uint32_t* count, uint32_t* ids) {
  const uint32_t capacity = *count;
  // This returns before the trace section opens, so begin and end stay paired.
  if (capacity > kRidgelMaxFingers) return RIDGEL_ERROR_INPUT;
  atrace_begin(ATRACE_TAG_HAL, "bio_command");
  Prepare(tee, RIDGEL_GROUP_BIO, kRidgelBioGetFingerIds);
  ridgel_write_u32(Payload(tee), capacity);
  int result = Send(tee);
  if (result == 0) {
    // The count is the application's: it must fit the caller's room.
    const uint32_t answered = ridgel_read_u32(Payload(tee));
    // With room for 3 and an answer of 4 the call fails before anything is copied, leaving ids and
    // *count unchanged.
    if (answered > capacity) {
      TAC_LOGE("%s: %u finger ids answered for room of %u", __func__, answered, capacity);
      result = RIDGEL_ERROR_INPUT;
    } else {
      for (uint32_t i = 0; i < answered; ++i) ids[i] = ridgel_read_u32(tee->persistent->addr + kFingerIdsOffset + 4 * i);
      *count = answered;
    }
  }
  atrace_end(ATRACE_TAG_HAL);
  return result;
}

int ridgel_tee_delete_template(ridgel_tee* tee, uint32_t finger_id) {
  return BioCommandWithArgument(tee, kRidgelBioDeleteTemplate, finger_id);
}

int ridgel_tee_set_gid(ridgel_tee* tee, uint32_t gid) { return BioCommandWithArgument(tee, kRidgelBioSetGid, gid); }

int ridgel_tee_get_template_db_id(ridgel_tee* tee, uint64_t* id) {
  atrace_begin(ATRACE_TAG_HAL, "bio_command");
  const int result = SendPersistent(tee, RIDGEL_GROUP_BIO, kRidgelBioGetTemplateDbId);
  // The id is stored only on response 0, so after an error *id keeps its earlier value.
  if (result == 0) *id = ridgel_read_u64(tee->persistent->addr + kU64Offset);
  atrace_end(ATRACE_TAG_HAL);
  return result;
}
