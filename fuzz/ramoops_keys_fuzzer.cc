// The crash-log key tool's control block and encrypted region. The first byte picks the path:
//   0: the rest is a control block (zero-padded to its size) and then the region, decrypted with
//      the key pair made at start;
//   1: the same bytes through the producer, which reads the public key of the control block's RSA
//      block (DER or the Android form) and encrypts the region under it;
//   2: a key record given in the clear: a 4-byte size flag, one length byte and that many record
//      bytes, then the region. The record is encrypted with the start-up key pair into an otherwise
//      valid control block, so the record's decoding and the region's decryption meet the bytes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "security/ramoops/ramoops_keys.h"

namespace {

std::string folder;
EVP_PKEY* key_pair = nullptr;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, file) != size) abort();
  fclose(file);
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Crc32(const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = fuzz_support::MakeTempFolder("ramoops_keys_fuzzer");
  if (ramoops::generate_keys(folder, false) != 0) abort();
  FILE* file = fopen((folder + "/priv.pem").c_str(), "r");
  if (file == nullptr) abort();
  key_pair = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  fclose(file);
  if (key_pair == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  ++data;
  --size;
  const std::string meta = folder + "/meta";
  const std::string region = folder + "/ramoops";
  const std::string size_file = folder + "/size";
  uint8_t block[ramoops::kControlBlockSize] = {};
  if (mode == 2) {
    if (size < 5) return 0;
    uint32_t size_flag = 0;
    std::memcpy(&size_flag, data, 4);
    const size_t record_length = std::min<size_t>(data[4], size - 5);
    const uint8_t* record = data + 5;
    Store32(block + ramoops::kControlMagicOffset, ramoops::kControlMagic);
    Store32(block + ramoops::kAesBlockOffset, ramoops::kAesBlockMagic);
    Store32(block + ramoops::kAesSizeFlagOffset, size_flag);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_pair, nullptr);
    size_t cipher_length = ramoops::kMaxBlockPayload;
    const bool encrypted = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
                           EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                           EVP_PKEY_encrypt(ctx, block + ramoops::kAesCipherOffset, &cipher_length, record,
                                            record_length) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!encrypted) return 0;
    Store32(block + ramoops::kAesCipherLengthOffset, static_cast<uint32_t>(cipher_length));
    Store32(block + ramoops::kAesCipherOffset + cipher_length,
            Crc32(block + ramoops::kAesBlockOffset, 12 + cipher_length));
    data += 5 + record_length;
    size -= 5 + record_length;
  } else {
    const size_t taken = std::min(size, sizeof(block));
    std::memcpy(block, data, taken);
    data += taken;
    size -= taken;
  }
  WriteFile(meta, block, sizeof(block));
  WriteFile(region, data, size);
  WriteFile(size_file, reinterpret_cast<const uint8_t*>("0\n"), 2);
  if (mode == 1) {
    ramoops::encrypt_logs(meta, region, size_file);
  } else {
    ramoops::decrypt_logs(folder, meta, region, size_file);
  }
  return 0;
}
