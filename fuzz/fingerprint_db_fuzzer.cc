// The simulated fingerprint application's template database file: any bytes on disk. A file that
// decodes encodes back to exactly its own bytes, and a refused file leaves the database untouched.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/trusted_app/fingerprint_db_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::trusted_app::DecodeFingerprintDb;
  using platform::trusted_app::EncodeFingerprintDb;
  using platform::trusted_app::FingerprintDb;
  const std::vector<uint8_t> input(data, data + size);
  FingerprintDb db{7, 8, {9}};
  if (!DecodeFingerprintDb(input.data(), input.size(), &db)) {
    if (!(db == FingerprintDb{7, 8, {9}})) __builtin_trap();
    return 0;
  }
  if (db.finger_ids.size() > platform::trusted_app::kFingerprintDbMaxTemplates) __builtin_trap();
  if (EncodeFingerprintDb(db) != input) __builtin_trap();
  return 0;
}
