/*
 * Turns a FingerprintDb into a checksummed byte image and back. Encoding appends the fields in a
 * fixed order and then hashes all of them. Decoding first checks size, magic, count and digest,
 * and only then reads the fields from the same offsets, so the two functions must change together.
 */
#include "platform/trusted_app/fingerprint_db_file.h"

#include <openssl/sha.h>

#include <cstring>

namespace platform {
namespace trusted_app {
namespace {

constexpr char kMagic[4] = {'R', 'D', 'B', '1'};
constexpr size_t kFixedSize = 4 + 4 + 8 + 4;

// Appends the low bytes first: 0x0102 in 4 bytes becomes 02 01 00 00.
void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t Get(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
  return value;
}

}  // namespace

std::vector<uint8_t> EncodeFingerprintDb(const FingerprintDb& db) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  Put(out, db.group_id, 4);
  Put(out, db.id, 8);
  Put(out, db.finger_ids.size(), 4);
  for (uint32_t finger : db.finger_ids) Put(out, finger, 4);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(out.data(), out.size(), digest);
  out.insert(out.end(), digest, digest + sizeof(digest));
  return out;
}

bool DecodeFingerprintDb(const uint8_t* data, size_t size, FingerprintDb* out) {
  if (size < kFixedSize + SHA256_DIGEST_LENGTH || memcmp(data, kMagic, 4) != 0) return false;
  // The count sits at 16, after magic (4), group id (4) and database id (8). Two fingers need
  // exactly 20 + 8 + 32 = 60 bytes.
  const uint64_t count = Get(data + 16, 4);
  if (count > kFingerprintDbMaxTemplates || size != kFixedSize + 4 * count + SHA256_DIGEST_LENGTH) return false;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data, size - SHA256_DIGEST_LENGTH, digest);
  if (memcmp(digest, data + size - SHA256_DIGEST_LENGTH, SHA256_DIGEST_LENGTH) != 0) return false;
  FingerprintDb db;
  db.group_id = static_cast<uint32_t>(Get(data + 4, 4));
  db.id = Get(data + 8, 8);
  for (uint64_t i = 0; i < count; ++i) db.finger_ids.push_back(static_cast<uint32_t>(Get(data + kFixedSize + 4 * i, 4)));
  *out = std::move(db);
  return true;
}

}  // namespace trusted_app
}  // namespace platform
