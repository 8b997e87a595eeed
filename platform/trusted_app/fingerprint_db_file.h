// The simulated fingerprint application's template database file.
//
// Layout (little-endian): "RDB1", u32 group id, u64 database id, u32 template count (at most
// kFingerprintDbMaxTemplates), count x u32 finger ids, then the SHA-256 digest of everything before
// it. The file is the application's own: the service only names it.
#ifndef PLATFORM_TRUSTED_APP_FINGERPRINT_DB_FILE_H_
#define PLATFORM_TRUSTED_APP_FINGERPRINT_DB_FILE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {
namespace trusted_app {

inline constexpr uint32_t kFingerprintDbMaxTemplates = 5;

struct FingerprintDb {
  uint32_t group_id = 0;
  uint64_t id = 0;
  std::vector<uint32_t> finger_ids;

  bool operator==(const FingerprintDb& other) const {
    return group_id == other.group_id && id == other.id && finger_ids == other.finger_ids;
  }
};

std::vector<uint8_t> EncodeFingerprintDb(const FingerprintDb& db);
// False for a file of the wrong size, magic, count or digest; `out` is then untouched.
bool DecodeFingerprintDb(const uint8_t* data, size_t size, FingerprintDb* out);

}  // namespace trusted_app
}  // namespace platform

#endif  // PLATFORM_TRUSTED_APP_FINGERPRINT_DB_FILE_H_
