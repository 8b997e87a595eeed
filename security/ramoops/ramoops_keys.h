// Crash-log keys: the RSA key pair in the key folder, the control block at the start of the metadata
// region, the AES key record, and the operations that make, publish and use them.
//
// Every operation returns 0 on success; failures are logged to the system log and give -1, minus a
// system error number, or 1 (key generation), as each operation says.
#ifndef SECURITY_RAMOOPS_RAMOOPS_KEYS_H_
#define SECURITY_RAMOOPS_RAMOOPS_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "security/ramoops/secret_buffer.h"

namespace ramoops {

// Control block: an 8-byte head, then the RSA block and the AES block, 1024 bytes each.
inline constexpr size_t kControlBlockSize = 2056;
inline constexpr size_t kControlMagicOffset = 0;
inline constexpr size_t kRsaBlockOffset = 8;
inline constexpr size_t kRsaEncodingOffset = 12;
inline constexpr size_t kRsaKeyLengthOffset = 16;
inline constexpr size_t kRsaKeyOffset = 20;
inline constexpr size_t kAesBlockOffset = 1032;
inline constexpr size_t kAesSizeFlagOffset = 1036;
inline constexpr size_t kAesCipherLengthOffset = 1040;
inline constexpr size_t kAesCipherOffset = 1044;
// Longest key (or cipher) that leaves room for its CRC inside its half of the block.
inline constexpr size_t kMaxBlockPayload = 1008;

inline constexpr uint32_t kControlMagic = 0x4B6C6243;   // "CblK"
inline constexpr uint32_t kRsaBlockMagic = 0x794B6250;  // "PbKy"
inline constexpr uint32_t kAesBlockMagic = 0x596B4145;  // "EAkY"
inline constexpr uint32_t kAesKeyMagic = 0x4165357A;    // "z5eA"

inline constexpr uint32_t kEncodingTypeDer = 11;
inline constexpr uint32_t kEncodingTypeMincrypt = 19;
inline constexpr uint32_t kEncodingTypeMask = 0x38;
inline constexpr uint32_t kEncodingDer = 8;
inline constexpr uint32_t kEncodingMincrypt = 16;

inline constexpr uint32_t kSizeFlagMask = 6;
inline constexpr uint32_t kSizeFlagKey256 = 2;
inline constexpr uint32_t kSizeFlagKey128 = 4;
// What the test producer writes: a 32-byte key.
inline constexpr uint32_t kProducerSizeFlag = 0x13;

// AES key record, the plain text inside the AES block's cipher.
inline constexpr size_t kKeyRecordSize = 64;
inline constexpr size_t kRecordIvOffset = 4;
inline constexpr size_t kRecordTagOffset = 16;
inline constexpr size_t kRecordKeyOffset = 32;
inline constexpr size_t kRecordBufferSize = 1024;
inline constexpr size_t kIvSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kAes256KeySize = 32;
inline constexpr size_t kAes128KeySize = 16;

inline constexpr int kRsaKeyBits = 2048;
inline constexpr unsigned kRsaExponent = 65537;

// Fixed nodes of the pstore driver.
inline constexpr char kPstoreKeyNode[] = "/sys/devices/virtual/ramoops/pstore/aes_key";
inline constexpr char kPstoreIvNode[] = "/sys/devices/virtual/ramoops/pstore/aes_key_iv";
inline constexpr char kPstoreTagNode[] = "/sys/devices/virtual/ramoops/pstore/aes_key_tag";

// Reads a region's size (one decimal integer) from `size_file`; -1 when it cannot be read.
int32_t get_region_size(const std::string& size_file);

// Makes the RSA key pair "pub.pem" and "priv.pem" in `key_dir` unless both exist (or `force`).
// 0 on success or when the keys exist; 1 when making or writing a key fails; minus the system error
// number when the key folder cannot be created.
int32_t generate_keys(const std::string& key_dir, bool force);

// Publishes the public key of `key_dir` as the RSA block of a fresh control block in `meta_node`, in
// DER or (with `mincrypt`) in the Android form. 0 or -1.
int32_t load_rsa_keys(const std::string& key_dir, const std::string& meta_node, bool mincrypt);

// Checks the control block of `meta_node` and decrypts its AES key record with the private key of
// `key_dir`. On success (0) *record holds the record in a buffer of kRecordBufferSize bytes and
// *key_length the AES key length (16 or 32); on failure (-1) neither is touched.
int32_t _decrypt_keys(const std::string& key_dir, const std::string& meta_node, SecretBuffer* record,
                      int* key_length);

// Hands the decrypted key, IV and tag to the pstore driver. With `verbose`, prints the IV and tag
// written to standard output. 0 or -1.
int32_t decrypt_keys(const std::string& key_dir, const std::string& meta_node, bool verbose);

// Decrypts the ramoops region in place; the region is untouched unless its tag verifies. 0 or -1 (or
// the failure of _decrypt_keys).
int32_t decrypt_logs(const std::string& key_dir, const std::string& meta_node, const std::string& ramoops_node,
                     const std::string& ramoops_size_file);

// AES-256-GCM of `plaintext` with a 32-byte `key` and 12-byte `iv` into `ciphertext` (same length) and
// a 16-byte `tag`. The cipher text length, or -1.
int encrypt(const uint8_t* plaintext, int plaintext_len, const uint8_t* key, const uint8_t* iv, uint8_t* ciphertext,
            uint8_t* tag);

// Test producer: encrypts the ramoops region under a fresh random AES key and fills the AES block with
// the key record, encrypted with the published public key. 0 or -1.
int32_t encrypt_logs(const std::string& meta_node, const std::string& ramoops_node,
                     const std::string& ramoops_size_file);

}  // namespace ramoops

#endif  // SECURITY_RAMOOPS_RAMOOPS_KEYS_H_
