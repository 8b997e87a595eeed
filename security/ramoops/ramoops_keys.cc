/*
 * Manages the RSA key pair and the AES-GCM key record that protect a ramoops region. generate_keys
 * makes the PEM pair, and load_rsa_keys puts the public key into the control block at the start of
 * the meta node. encrypt_logs reads that key back, encrypts the region under a fresh AES key and
 * stores the RSA-encrypted key record in the same control block. _decrypt_keys recovers the record
 * with the private key; decrypt_keys then passes its parts to the pstore nodes, while decrypt_logs
 * uses them to turn the region back into plain text. The control block is thus the state shared
 * between these steps, and its integers are little-endian.
 */
#include "security/ramoops/ramoops_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include "platform/path_root.h"
#include "security/ramoops/android_pubkey.h"
#include "security/ramoops/node_io.h"
#include "security/ramoops/ramoops_log.h"

namespace ramoops {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Key files are small; anything larger is not a key file.
constexpr size_t kMaxKeyFileSize = 64 * 1024;
// The test producer encrypts only regions at least as long as the IV and key of its record (44 bytes).
constexpr size_t kMinProducerRegionSize = kIvSize + kAes256KeySize;

// Assembling the value byte by byte makes it independent of the host's byte order and of the
// alignment of `p`. Bytes 78 56 34 12 give 0x12345678.
uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of Load32: 0x12345678 is stored as 78 56 34 12. Four bytes must be writable at `p`.
void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The zlib checksum with its usual starting value of 0. The size is narrowed to zlib's own integer
// type, which is ample for the parts of a control block passed here.
uint32_t Crc32(const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));
}

std::string PublicKeyPath(const std::string& key_dir) { return key_dir + "/pub.pem"; }
std::string PrivateKeyPath(const std::string& key_dir) { return key_dir + "/priv.pem"; }

// Tells only that the file can be opened; its contents are not looked at, so an empty file passes
// too.
bool FileOpensForReading(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// Encodes `key` (the parts `selection` picks) in its PKCS#1 form as `format` ("PEM" or "DER").
bool EncodeRsaKey(const EVP_PKEY* key, int selection, const char* format, SecretBuffer* out) {
  // For an RSA key "type-specific" selects the PKCS#1 structure, which is what gives the PEM
  // labels that ReadRsaKeyFile is asked to match.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, format, "type-specific", nullptr);
  if (ctx == nullptr) return false;
  unsigned char* data = nullptr;
  size_t size = 0;
  // OpenSSL can return a context even when no encoder fits the request, so the number of encoders
  // is checked before use.
  int ok = OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0 ? OSSL_ENCODER_to_data(ctx, &data, &size) : 0;
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1 || data == nullptr) return false;
  // OpenSSL's own output buffer may hold a private key, so it is copied into a SecretBuffer and
  // then wiped as it is freed, whether or not the copy could be made. `out` changes only on
  // success.
  SecretBuffer buffer(size);
  bool copied = buffer.data() != nullptr;
  if (copied) std::memcpy(buffer.data(), data, size);
  OPENSSL_clear_free(data, size);
  if (!copied) return false;
  *out = std::move(buffer);
  return true;
}

// Decodes a PKCS#1 RSA key (public or private, as `selection` says) from DER.
PkeyPtr DecodeRsaDer(const uint8_t* der, size_t size, int selection) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", selection, nullptr, nullptr);
  if (ctx == nullptr) return nullptr;
  // The decoder advances the pointer and the count it is given, so it gets copies; `der` is still
  // needed for the comparison below.
  const unsigned char* p = der;
  size_t left = size;
  int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  // Ownership is taken before the result is checked, so a key left behind by a failed decode is
  // freed as well.
  PkeyPtr decoded(key);
  if (ok != 1 || decoded == nullptr) return nullptr;
  if (selection == EVP_PKEY_PUBLIC_KEY) {
    // Only the PKCS#1 RSAPublicKey form is taken: its DER encoding must be what the input starts with.
    SecretBuffer again;
    // The length is compared first, which keeps memcmp inside the input. Bytes after the key are
    // accepted: a 270-byte encoding at the start of a 300-byte input still matches.
    if (!EncodeRsaKey(decoded.get(), EVP_PKEY_PUBLIC_KEY, "DER", &again) || again.size() > size ||
        std::memcmp(again.data(), der, again.size()) != 0) {
      return nullptr;
    }
  }
  return decoded;
}

// Keeps a file that can't be opened apart from one that opens but holds no usable key, so that
// callers can log the two differently.
enum class KeyFileResult { kOk, kOpenFailed, kReadFailed };

// Reads the PEM key file `path`: one unencrypted PKCS#1 block labelled `label`.
KeyFileResult ReadRsaKeyFile(const std::string& path, const char* label, int selection, PkeyPtr* key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return KeyFileResult::kOpenFailed;
  // One byte more than the limit, so an oversized file can be told from one that fits exactly:
  // 65536 bytes pass, while a read that reaches 65537 is refused.
  SecretBuffer text(kMaxKeyFileSize + 1);
  size_t size = 0;
  bool read_ok = text.data() != nullptr;
  while (read_ok && size < text.size()) {
    ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_ok = false;
    // Zero means the end of the file and leaves `read_ok` true; an error has cleared it on the
    // line above.
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!read_ok || size > kMaxKeyFileSize) return KeyFileResult::kReadFailed;

  // The BIO reads straight from `text` without copying, so `text` has to outlive it. The limit
  // above keeps the size well within an int.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(size));
  if (bio == nullptr) return KeyFileResult::kReadFailed;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_size = 0;
  // The secure flag makes OpenSSL allocate the results from its secure heap, so they must go back
  // through the matching secure free calls below. The first PEM block in the file is the one that
  // gets read.
  int ok = PEM_read_bio_ex(bio, &name, &header, &der, &der_size, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE);
  BIO_free(bio);
  PkeyPtr decoded;
  // A header means an encrypted key; keys here have no pass phrase.
  if (ok == 1 && std::strcmp(name, label) == 0 && header[0] == '\0' && der_size > 0) {
    decoded = DecodeRsaDer(der, static_cast<size_t>(der_size), selection);
  }
  OPENSSL_secure_free(name);
  OPENSSL_secure_free(header);
  // The decoded bytes can be a private key, so they are wiped as they are freed. The check skips
  // this when the PEM read gave no data.
  if (der != nullptr) OPENSSL_secure_clear_free(der, static_cast<size_t>(der_size));
  // Failed parses leave entries in OpenSSL's per-thread error queue; they are dropped here so that
  // later calls don't find them.
  ERR_clear_error();
  if (decoded == nullptr) return KeyFileResult::kReadFailed;
  *key = std::move(decoded);
  return KeyFileResult::kOk;
}

// Returns null if any step fails. The exponent is copied into the context, so the local number
// keeps its own owner and is freed on return.
PkeyPtr GenerateRsaKey() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  std::unique_ptr<BIGNUM, BnFree> exponent(BN_new());
  if (ctx == nullptr || exponent == nullptr || BN_set_word(exponent.get(), kRsaExponent) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaKeyBits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

// Writes one key node of the pstore driver: the whole value in a single write, as the driver takes it.
bool WritePstoreNode(const std::string& path, const uint8_t* data, size_t size) {
  // A missing node is created as a regular file that its owner alone can read and write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  // A short write counts as a failure and is not continued as WriteAll would do, since a second
  // write would hand over the rest as a separate value. An interrupted call is repeated because it
  // took no bytes.
  bool ok = n == static_cast<ssize_t>(size);
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Prints one row in the style of a hex dump. The offset is fixed at zero, so bytes 0a ff come out
// as "000: 0a ff ".
void PrintRow(const uint8_t* data, size_t size) {
  std::printf("%03x: ", 0);
  for (size_t i = 0; i < size; ++i) std::printf("%02x ", data[i]);
  std::printf("\n");
  std::fflush(stdout);
}

// The ramoops region read whole.
struct Region {
  // Holds at least one allocated byte after a successful read, so the pointer is non-null even for
  // an empty region; `size` is the real length.
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

// Opens the ramoops node, finds the region's size (the file's own size for a regular file, else the
// size file) and reads the region. Failures are logged; false then.
bool ReadRegion(const std::string& ramoops_node, const std::string& ramoops_size_file, Region* region) {
  int fd = ::open(ramoops_node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    RAMOOPS_LOGE("Could not read ramoops from %s\n", ramoops_node.c_str());
    return false;
  }
  struct stat st;
  int64_t size;
  // For a regular file the size file is not consulted.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    size = st.st_size;
  } else {
    size = get_region_size(ramoops_size_file);
    if (size < 0) {
      // For -1 get_region_size has already logged the reason; another negative number, such as -5,
      // was read from the file and is reported here.
      if (size != -1) RAMOOPS_LOGE("Invalid region size %lld in %s\n", static_cast<long long>(size),
                                   ramoops_size_file.c_str());
      ::close(fd);
      return false;
    }
  }
  // OpenSSL's cipher calls take lengths as int. This bound is what makes the casts of the region
  // size in decrypt_logs and encrypt_logs exact.
  if (size > INT_MAX) {
    RAMOOPS_LOGE("Region size %lld of %s is too large\n", static_cast<long long>(size), ramoops_node.c_str());
    ::close(fd);
    return false;
  }
  region->size = static_cast<size_t>(size);
  RAMOOPS_LOGI("Log buf size is %zu\n", region->size);
  // The non-throwing form returns null when memory runs out, which the next check turns into a
  // plain failure.
  region->data.reset(new (std::nothrow) uint8_t[region->size == 0 ? 1 : region->size]);
  if (region->data == nullptr) {
    ::close(fd);
    return false;
  }
  size_t done = 0;
  while (done < region->size) {
    ssize_t n = ::read(fd, region->data.get() + done, region->size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A node that ends before the stated size is refused whole; a partial region is not passed on.
  if (done != region->size) {
    RAMOOPS_LOGE("Could not read ramoops from %s\n", ramoops_node.c_str());
    return false;
  }
  return true;
}

// Reads the control block from the start of the meta node; a short read leaves the rest zero.
bool ReadControlBlock(const std::string& meta_node, uint8_t* block) {
  std::memset(block, 0, kControlBlockSize);
  size_t read_size = 0;
  // `read_size` is not examined: fields past the end of a short node stay zero and are judged by
  // the checks that follow in the callers.
  if (!ReadPrefix(meta_node, block, kControlBlockSize, &read_size)) {
    RAMOOPS_LOGE("Could not open control block from %s\n", meta_node.c_str());
    return false;
  }
  return true;
}

// `offset` must leave four readable bytes in the block. A mismatch is logged with both values, and
// `what` names the part concerned.
bool CheckMagic(const uint8_t* block, size_t offset, uint32_t expected, const char* what) {
  uint32_t found = Load32(block + offset);
  if (found == expected) return true;
  RAMOOPS_LOGE("%s magic not matching %08x, expected %08x\n", what, found, expected);
  return false;
}

}  // namespace

// Returns the first number in the file, or -1 when there is none to return. Negative numbers are
// passed through, so the caller must check the sign.
int32_t get_region_size(const std::string& size_file) {
  FILE* file = std::fopen(size_file.c_str(), "re");
  if (file == nullptr) {
    RAMOOPS_LOGE("Could not open size for reading %s\n", size_file.c_str());
    return -1;
  }
  long long value = 0;
  // Leading white space is skipped and anything after the number is ignored, so "4096" followed by
  // a newline gives 4096. An empty file gives EOF and plain text gives 0; both fail the check
  // below.
  int scanned = std::fscanf(file, "%lld", &value);
  std::fclose(file);
  if (scanned != 1) {
    RAMOOPS_LOGE("Could not read size %s %d\n", size_file.c_str(), scanned);
    return -1;
  }
  // The number is read at a wider type so that this check can work: 2147483648 is refused here,
  // where a direct cast would not keep its value.
  if (value < INT32_MIN || value > INT32_MAX) {
    RAMOOPS_LOGE("Size %lld in %s is out of range\n", value, size_file.c_str());
    return -1;
  }
  return static_cast<int32_t>(value);
}

// Returns 0 when a pair was made or already exists, 1 when making or storing the keys fails, and a
// negated errno when the folder can't be created. With `force` set an existing pair is replaced.
int32_t generate_keys(const std::string& key_dir, bool force) {
  const std::string public_path = PublicKeyPath(key_dir);
  const std::string private_path = PrivateKeyPath(key_dir);
  if (!force) {
    bool have_public = FileOpensForReading(public_path);
    bool have_private = FileOpensForReading(private_path);
    // One file alone is no use, so unless both open a new pair is made and replaces whichever one
    // is there.
    if (have_public && have_private) {
      RAMOOPS_LOGI("Keys exist, not generating\n");
      return 0;
    }
  }

  // Opening the folder shows that it exists and is a folder. Otherwise mkdir() makes the last path
  // component only, so a missing parent fails with ENOENT and the function returns -2 on Linux.
  DIR* dir = ::opendir(key_dir.c_str());
  if (dir != nullptr) {
    ::closedir(dir);
  } else if (::mkdir(key_dir.c_str(), 0700) != 0) {
    // Saved first, because the logging call may change errno before the return value is formed.
    int error = errno;
    RAMOOPS_LOGE("Failed to create key_dir %s, %d\n", key_dir.c_str(), error);
    return -error;
  }

  if (RAND_poll() != 1) return 1;
  PkeyPtr key = GenerateRsaKey();
  if (key == nullptr) return 1;

  // Both files are written out in full before either replaces what is there, so a failure leaves the
  // old pair (or no pair) and never half a key or a mismatched pair.
  PendingFile public_file;
  if (!public_file.Open(public_path, DefaultFileMode())) {
    RAMOOPS_LOGE("Failed to open file %s for writing\n", public_path.c_str());
    return 1;
  }
  SecretBuffer public_pem;
  // Close() has to succeed before Commit() below, which refuses a file that is still open.
  if (!EncodeRsaKey(key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", &public_pem) ||
      !public_file.Write(public_pem.data(), public_pem.size()) || !public_file.Close()) {
    RAMOOPS_LOGE("Failed to write public key to %s\n", public_path.c_str());
    return 1;
  }

  PendingFile private_file;
  // The private key gets a fixed owner-only mode, while the public key follows the process umask.
  if (!private_file.Open(private_path, 0600)) {
    RAMOOPS_LOGE("Failed to open file %s for writing\n", private_path.c_str());
    return 1;
  }
  SecretBuffer private_pem;
  if (!EncodeRsaKey(key.get(), EVP_PKEY_KEYPAIR, "PEM", &private_pem) ||
      !private_file.Write(private_pem.data(), private_pem.size()) || !private_file.Close()) {
    RAMOOPS_LOGE("Failed to write private key to %s\n", private_path.c_str());
    return 1;
  }

  // The old public key is kept until the new private key is in place, so that it can be put back.
  SecretBuffer old_public(kMaxKeyFileSize + 1);
  size_t old_public_size = 0;
  // False when there was no old key, when it could not be read or when it exceeds the limit. A
  // failed private commit then removes the new public key instead of restoring an old one.
  bool had_public = old_public.data() != nullptr &&
                    ReadPrefix(public_path, old_public.data(), old_public.size(), &old_public_size) &&
                    old_public_size <= kMaxKeyFileSize;
  // If this rename fails neither final file has changed, and the PendingFile destructors remove
  // both temporary files.
  if (!public_file.Commit()) {
    RAMOOPS_LOGE("Failed to write public key to %s\n", public_path.c_str());
    return 1;
  }
  if (!private_file.Commit()) {
    // Never leave a public key without its private key: put the old one back, or take the new one away
    // so that the next run makes a new pair.
    if (!had_public ||
        WriteNode(public_path, old_public.data(), old_public_size, WriteOptions{}) != WriteResult::kOk) {
      ::unlink(public_path.c_str());
    }
    RAMOOPS_LOGE("Failed to write private key to %s\n", private_path.c_str());
    return 1;
  }
  return 0;
}

// Builds the control block from zeros, so an AES block left by an earlier encrypt_logs is cleared
// along with the old public key. Returns 0 or -1.
int32_t load_rsa_keys(const std::string& key_dir, const std::string& meta_node, bool mincrypt) {
  const std::string public_path = PublicKeyPath(key_dir);
  PkeyPtr key;
  switch (ReadRsaKeyFile(public_path, "RSA PUBLIC KEY", EVP_PKEY_PUBLIC_KEY, &key)) {
    case KeyFileResult::kOk:
      break;
    case KeyFileResult::kOpenFailed:
      RAMOOPS_LOGE("Failed to open public key from %s\n", public_path.c_str());
      return -1;
    case KeyFileResult::kReadFailed:
      RAMOOPS_LOGE("Failed to read public key from %s\n", public_path.c_str());
      return -1;
  }

  uint8_t block[kControlBlockSize] = {};
  Store32(block + kControlMagicOffset, kControlMagic);
  Store32(block + kRsaBlockOffset, kRsaBlockMagic);
  size_t key_length = 0;
  if (mincrypt) {
    Store32(block + kRsaEncodingOffset, kEncodingTypeMincrypt);
    // The capacity passed ends where the AES block starts, so the encoder cannot run into it.
    if (!android_pubkey_encode(key.get(), block + kRsaKeyOffset, kAesBlockOffset - kRsaKeyOffset)) {
      RAMOOPS_LOGE("Failed to encode RSA key\n");
      return -1;
    }
    key_length = ANDROID_PUBKEY_ENCODED_SIZE;
  } else {
    Store32(block + kRsaEncodingOffset, kEncodingTypeDer);
    SecretBuffer der;
    // The length is checked before the copy, since the DER size depends on the key found in the
    // file.
    if (!EncodeRsaKey(key.get(), EVP_PKEY_PUBLIC_KEY, "DER", &der) || der.size() > kMaxBlockPayload) {
      RAMOOPS_LOGE("Failed to encode RSA key\n");
      return -1;
    }
    std::memcpy(block + kRsaKeyOffset, der.data(), der.size());
    key_length = der.size();
  }
  Store32(block + kRsaKeyLengthOffset, static_cast<uint32_t>(key_length));
  // The checksum comes last, once the fields and the key it covers are stored. It spans 12 bytes
  // from the block start plus the key, 12 + 524 = 536 bytes for the mincrypt form, and sits
  // directly behind the key.
  Store32(block + kRsaKeyOffset + key_length, Crc32(block + kRsaBlockOffset, 12 + key_length));

  // The control block takes up only the start of the node; in a regular file the bytes after it
  // are carried over.
  switch (WriteNode(meta_node, block, sizeof(block), WriteOptions{/*keep_tail=*/true})) {
    case WriteResult::kOk:
      return 0;
    case WriteResult::kOpenFailed:
      RAMOOPS_LOGE("Unable to open %s for writing\n", meta_node.c_str());
      return -1;
    case WriteResult::kWriteFailed:
      RAMOOPS_LOGE("Failed to write control block to %s\n", meta_node.c_str());
      return -1;
  }
  return -1;
}

// Recovers the AES key record from the control block. The magics, the length bound and the
// checksum are all checked before the RSA operation, and the plain text is checked after it.
// `record` and `key_length` are set only when 0 is returned.
int32_t _decrypt_keys(const std::string& key_dir, const std::string& meta_node, SecretBuffer* record,
                      int* key_length) {
  uint8_t block[kControlBlockSize];
  if (!ReadControlBlock(meta_node, block)) return -1;
  if (!CheckMagic(block, kControlMagicOffset, kControlMagic, "Control block")) return -1;
  if (!CheckMagic(block, kAesBlockOffset, kAesBlockMagic, "AES block")) return -1;

  const std::string private_path = PrivateKeyPath(key_dir);
  PkeyPtr key;
  switch (ReadRsaKeyFile(private_path, "RSA PRIVATE KEY", EVP_PKEY_KEYPAIR, &key)) {
    case KeyFileResult::kOk:
      break;
    case KeyFileResult::kOpenFailed:
      RAMOOPS_LOGE("Could not open private key from %s\n", private_path.c_str());
      return -1;
    case KeyFileResult::kReadFailed:
      RAMOOPS_LOGE("Could not read private key from %s\n", private_path.c_str());
      return -1;
  }

  uint32_t cipher_length = Load32(block + kAesCipherLengthOffset);
  // This length comes from the node and is used next both as a byte count and as the position of
  // the checksum, so it must be bounded first.
  if (cipher_length > kMaxBlockPayload) {
    RAMOOPS_LOGE("AES block cipher length %u does not fit the control block\n", cipher_length);
    return -1;
  }
  // Mirrors the sum written by encrypt_logs: for a 256-byte cipher text it covers 12 + 256 = 268
  // bytes, with the stored value right after them.
  uint32_t computed = Crc32(block + kAesBlockOffset, 12 + cipher_length);
  uint32_t stored = Load32(block + kAesCipherOffset + cipher_length);
  if (computed != stored) {
    RAMOOPS_LOGE("AES block crc32 not matching %08x, expected %08x\n", computed, stored);
    return -1;
  }

  SecretBuffer buffer(kRecordBufferSize);
  if (buffer.data() == nullptr) return -1;
  // Goes in as the room available and comes back as the number of bytes decrypted.
  size_t plain_length = buffer.size();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  bool decrypted = ctx != nullptr && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_decrypt(ctx.get(), buffer.data(), &plain_length, block + kAesCipherOffset,
                                    cipher_length) == 1;
  ERR_clear_error();
  if (!decrypted) {
    RAMOOPS_LOGE("Could not decrypt keys ret=%d\n", -1);
    return -1;
  }

  // The magic inside the plain text shows that the decrypted bytes are a key record and not merely
  // something the RSA step accepted.
  uint32_t key_magic = Load32(buffer.data());
  if (key_magic != kAesKeyMagic) {
    RAMOOPS_LOGE("AES key magic not matching %08x, expected %08x\n", key_magic, kAesKeyMagic);
    return -1;
  }
  // Bits outside the mask are ignored. The flag decides whether 32 or 16 key bytes are used, and
  // the length check below depends on that choice.
  uint32_t size_flag = Load32(block + kAesSizeFlagOffset) & kSizeFlagMask;
  int length;
  if (size_flag == kSizeFlagKey256) {
    length = kAes256KeySize;
  } else if (size_flag == kSizeFlagKey128) {
    length = kAes128KeySize;
  } else {
    RAMOOPS_LOGE("Unknown size_flag %02x\n", size_flag);
    return -1;
  }
  if (plain_length < kRecordKeyOffset + static_cast<size_t>(length)) {
    RAMOOPS_LOGE("AES key record too short %zu, expected %zu\n", plain_length,
                 kRecordKeyOffset + static_cast<size_t>(length));
    return -1;
  }
  *record = std::move(buffer);
  *key_length = length;
  return 0;
}

// Stops at the first node that can't be written, so nodes handled before it keep their new values.
int32_t decrypt_keys(const std::string& key_dir, const std::string& meta_node, bool verbose) {
  SecretBuffer record;
  int key_length = 0;
  if (_decrypt_keys(key_dir, meta_node, &record, &key_length) != 0) {
    RAMOOPS_LOGE("Failed to decrypt keys %d\n", -1);
    return -1;
  }
  const std::string key_node = platform::PathUnderRoot(kPstoreKeyNode);
  // Only `key_length` bytes are passed on, so an AES-128 key is written as 16 bytes.
  if (!WritePstoreNode(key_node, record.data() + kRecordKeyOffset, static_cast<size_t>(key_length))) {
    RAMOOPS_LOGE("Unable to write AES key to %s\n", key_node.c_str());
    return -1;
  }
  const std::string iv_node = platform::PathUnderRoot(kPstoreIvNode);
  if (!WritePstoreNode(iv_node, record.data() + kRecordIvOffset, kIvSize)) {
    RAMOOPS_LOGE("Unable to write AES IV to %s\n", iv_node.c_str());
    return -1;
  }
  // Verbose output shows the IV and, further down, the tag; the AES key is not printed.
  if (verbose) PrintRow(record.data() + kRecordIvOffset, kIvSize);
  const std::string tag_node = platform::PathUnderRoot(kPstoreTagNode);
  if (!WritePstoreNode(tag_node, record.data() + kRecordTagOffset, kTagSize)) {
    RAMOOPS_LOGE("Unable to write AES TAG to %s\n", tag_node.c_str());
    return -1;
  }
  if (verbose) PrintRow(record.data() + kRecordTagOffset, kTagSize);
  return 0;
}

// Replaces the encrypted region with its plain text. Nothing is written until the GCM tag has been
// verified, so a wrong key or altered data leaves the region as it was.
int32_t decrypt_logs(const std::string& key_dir, const std::string& meta_node, const std::string& ramoops_node,
                     const std::string& ramoops_size_file) {
  SecretBuffer record;
  int key_length = 0;
  int32_t result = _decrypt_keys(key_dir, meta_node, &record, &key_length);
  if (result != 0) {
    RAMOOPS_LOGE("Failed to decrypt keys %d\n", result);
    return result;
  }

  Region region;
  if (!ReadRegion(ramoops_node, ramoops_size_file, &region)) return -1;
  // GCM hands out plain text before the tag is checked, so it is held in a buffer of its own until
  // the final call succeeds.
  std::unique_ptr<uint8_t[]> plain(new (std::nothrow) uint8_t[region.size == 0 ? 1 : region.size]);
  if (plain == nullptr) return -1;

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = key_length == static_cast<int>(kAes256KeySize) ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
  int update_length = 0;
  int final_length = 0;
  uint8_t tag[kTagSize];
  std::memcpy(tag, record.data() + kRecordTagOffset, kTagSize);
  // The order matters: the cipher is chosen before the key and IV are set, and the expected tag
  // has to be in place before the final call, which fails when it does not match. No IV length is
  // set, so GCM's default of 12 bytes applies.
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, record.data() + kRecordKeyOffset,
                               record.data() + kRecordIvOffset) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.get(), &update_length, region.data.get(),
                              static_cast<int>(region.size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.get() + update_length, &final_length) == 1;
  ctx.reset();
  ERR_clear_error();
  // GCM output is as long as its input, so any other total is treated as a failure.
  if (!ok || static_cast<size_t>(update_length + final_length) != region.size) {
    RAMOOPS_LOGE("Unable to decrypt logs\n");
    return -1;
  }

  if (WriteNode(ramoops_node, plain.get(), region.size, WriteOptions{/*keep_tail=*/false}) != WriteResult::kOk) {
    RAMOOPS_LOGE("Unable to write logs\n");
    return -1;
  }
  return 0;
}

// Encrypts with AES-256-GCM and returns the cipher text length, or -1 on failure. `key` must hold
// 32 bytes, `tag` must have room for kTagSize bytes and `ciphertext` for as many bytes as the
// plain text. The text pointers may be null when the length is 0.
int encrypt(const uint8_t* plaintext, int plaintext_len, const uint8_t* key, const uint8_t* iv, uint8_t* ciphertext,
            uint8_t* tag) {
  if (plaintext_len < 0 || key == nullptr || iv == nullptr || tag == nullptr ||
      (plaintext_len > 0 && (plaintext == nullptr || ciphertext == nullptr))) {
    return -1;
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr) return -1;
  int update_length = 0;
  int final_length = 0;
  // The tag does not exist until the final call has run, so it is fetched last.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ciphertext, &update_length, plaintext, plaintext_len) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ciphertext + update_length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    ERR_clear_error();
    return -1;
  }
  return update_length + final_length;
}

// Acts as the producer: it needs the control block that load_rsa_keys wrote, adds an AES block to
// it and replaces the region with cipher text. The RSA part of the block is written back as it was
// read.
int32_t encrypt_logs(const std::string& meta_node, const std::string& ramoops_node,
                     const std::string& ramoops_size_file) {
  uint8_t block[kControlBlockSize];
  if (!ReadControlBlock(meta_node, block)) return -1;
  if (!CheckMagic(block, kControlMagicOffset, kControlMagic, "Control block")) return -1;
  if (!CheckMagic(block, kRsaBlockOffset, kRsaBlockMagic, "RSA block")) return -1;

  uint32_t key_length = Load32(block + kRsaKeyLengthOffset);
  // The length comes from the node, so it is bounded before a decoder is told to read that many
  // bytes.
  if (key_length > kMaxBlockPayload) {
    RAMOOPS_LOGE("Public key length %u does not fit the control block\n", key_length);
    return -1;
  }
  PkeyPtr public_key;
  // The masked bits alone choose the decoder; the rest of the stored word is ignored.
  switch (Load32(block + kRsaEncodingOffset) & kEncodingTypeMask) {
    case kEncodingMincrypt: {
      EVP_PKEY* decoded = nullptr;
      if (!android_pubkey_decode(block + kRsaKeyOffset, key_length, &decoded)) {
        RAMOOPS_LOGE("Could not load mincrypt public key\n");
        return -1;
      }
      public_key.reset(decoded);
      break;
    }
    case kEncodingDer:
      public_key = DecodeRsaDer(block + kRsaKeyOffset, key_length, EVP_PKEY_PUBLIC_KEY);
      ERR_clear_error();
      if (public_key == nullptr) {
        RAMOOPS_LOGE("Could not load DER public key\n");
        return -1;
      }
      break;
    default:
      RAMOOPS_LOGE("Unsupported public key encoding type\n");
      return -1;
  }

  Region region;
  if (!ReadRegion(ramoops_node, ramoops_size_file, &region)) return -1;
  if (region.size < kMinProducerRegionSize) {
    RAMOOPS_LOGE("Log buf size %zu is too small, need at least %zu\n", region.size, kMinProducerRegionSize);
    return -1;
  }
  std::unique_ptr<uint8_t[]> cipher_text(new (std::nothrow) uint8_t[region.size]);
  if (cipher_text == nullptr) return -1;

  // These fields lie in the range covered by the checksum below, so they are set before it is
  // computed.
  Store32(block + kAesBlockOffset, kAesBlockMagic);
  Store32(block + kAesSizeFlagOffset, kProducerSizeFlag);

  // A fresh key and IV for every region.
  SecretBuffer record(kKeyRecordSize);
  if (record.data() == nullptr) return -1;
  Store32(record.data(), kAesKeyMagic);
  // The conditions run left to right: the IV and key must be random before encrypt() uses them,
  // and encrypt() then writes the tag into the record. The record is complete only after all three
  // succeed.
  if (RAND_bytes(record.data() + kRecordIvOffset, kIvSize) != 1 ||
      RAND_bytes(record.data() + kRecordKeyOffset, kAes256KeySize) != 1 ||
      encrypt(region.data.get(), static_cast<int>(region.size), record.data() + kRecordKeyOffset,
              record.data() + kRecordIvOffset, cipher_text.get(),
              record.data() + kRecordTagOffset) != static_cast<int>(region.size)) {
    RAMOOPS_LOGE("Failed to encrypt data\n");
    return -1;
  }

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(public_key.get(), nullptr));
  size_t cipher_length = 0;
  // The first encrypt call has no output buffer and just reports the size needed, 256 bytes for a
  // 2048-bit key. That size is checked against the block before the second call writes there.
  bool encrypted = ctx != nullptr && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_encrypt(ctx.get(), nullptr, &cipher_length, record.data(), kKeyRecordSize) == 1 &&
                   cipher_length <= kMaxBlockPayload &&
                   EVP_PKEY_encrypt(ctx.get(), block + kAesCipherOffset, &cipher_length, record.data(),
                                    kKeyRecordSize) == 1;
  ERR_clear_error();
  if (!encrypted) {
    RAMOOPS_LOGE("Could not encrypt AES key\n");
    return -1;
  }
  Store32(block + kAesCipherLengthOffset, static_cast<uint32_t>(cipher_length));
  // Placed directly behind the cipher text, where _decrypt_keys looks for it, and computed after
  // the length has been stored.
  Store32(block + kAesCipherOffset + cipher_length, Crc32(block + kAesBlockOffset, 12 + cipher_length));

  // The control block is written before the region, so a failure here leaves the region untouched.
  switch (WriteNode(meta_node, block, sizeof(block), WriteOptions{/*keep_tail=*/true})) {
    case WriteResult::kOk:
      break;
    case WriteResult::kOpenFailed:
      RAMOOPS_LOGE("Could not open control block from %s\n", meta_node.c_str());
      return -1;
    case WriteResult::kWriteFailed:
      RAMOOPS_LOGE("Could not write control block to %s\n", meta_node.c_str());
      return -1;
  }
  // The cipher text is exactly as long as the region, since the tag travels in the key record and
  // not with the data.
  if (WriteNode(ramoops_node, cipher_text.get(), region.size, WriteOptions{/*keep_tail=*/false}) !=
      WriteResult::kOk) {
    return -1;
  }
  return 0;
}

}  // namespace ramoops
