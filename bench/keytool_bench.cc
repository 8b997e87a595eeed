// ramoops_keytool's work as library calls, on files in a memory-backed folder: the key decryption
// (`_decrypt_keys`: the control block checked, the private key read, the AES key record decrypted)
// and the in-place decryption of a 1 MiB region (`decrypt_logs`).
//
// Baselines in the same run: the same RSA decryption (PKCS#1 v1.5, the padding the tool's key
// record uses) and AES-256-GCM pass called directly on OpenSSL's EVP API, reading and writing the
// same files with plain stdio.
//
// The tool logs to the Android log, which is standard error on this machine: standard error goes to
// a file in the benchmark's folder while the benchmarks run.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "bench/bench_support.h"
#include "security/ramoops/ramoops_keys.h"
#include "security/ramoops/secret_buffer.h"

namespace {

// The region file's exact length, which must agree in four places: the size file holds it as text
// ("1048576" and a newline), SetUp requires the ciphertext to have it, RegionEvp sizes its output
// buffer by it, and the byte rate counts it once per iteration.
constexpr size_t kRegionSize = 1 << 20;

struct Environment {
  std::unique_ptr<bench::TempDir> dir;
  // Paths under `dir`, filled in by SetUp; plain files there take the place of the device nodes.
  std::string key_dir, meta_node, region_node, size_file;
  std::vector<uint8_t> plain;       // the region's contents
  std::vector<uint8_t> encrypted;   // the region as the producer left it
  // Duplicate of the original standard error, or -1 while there is nothing for TearDown to put
  // back.
  int saved_stderr = -1;
};
Environment* env = nullptr;

// Replaces the file's contents. The close comes first in the final test, so the file is closed
// even after a short write, and a failure to flush the last bytes also counts as failure.
bool WriteFile(const std::string& path, const void* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = fwrite(data, 1, size, file) == size;
  return fclose(file) == 0 && ok;
}

// Replaces `*bytes` with the whole file, so a vector can be reused across iterations. A 1 MiB
// region arrives in 16 full chunks, then a read of 0 bytes ends the loop. False means only that
// the file did not open, so callers check the size or contents themselves.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) bytes->insert(bytes->end(), chunk, chunk + n);
  fclose(file);
  return true;
}

// The baseline's key decryption: the key record, or empty on failure.
std::vector<uint8_t> DecryptKeyRecordWithEvp() {
  std::vector<uint8_t> record;
  FILE* key_file = fopen((env->key_dir + "/priv.pem").c_str(), "r");
  if (key_file == nullptr) return record;
  EVP_PKEY* key = PEM_read_PrivateKey(key_file, nullptr, nullptr, nullptr);
  fclose(key_file);
  uint8_t block[ramoops::kControlBlockSize];
  FILE* meta = fopen(env->meta_node.c_str(), "rb");
  const bool block_read = meta != nullptr && fread(block, 1, sizeof(block), meta) == sizeof(block);
  if (meta != nullptr) fclose(meta);
  uint32_t cipher_length = 0;
  // Copied out bytewise because the field sits at an offset in a byte array, with no promise of
  // alignment for a uint32_t.
  memcpy(&cipher_length, block + ramoops::kAesCipherLengthOffset, sizeof(cipher_length));
  EVP_PKEY_CTX* ctx = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  record.resize(ramoops::kRecordBufferSize);
  // In: the room in `record`. Out: the length of the decrypted record, which is what the final
  // resize keeps.
  size_t length = record.size();
  // The order matters: the length stored in the block is bounded before EVP_PKEY_decrypt reads
  // that many bytes from the block.
  const bool ok = block_read && ctx != nullptr && cipher_length <= ramoops::kMaxBlockPayload &&
                  EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(ctx, record.data(), &length, block + ramoops::kAesCipherOffset, cipher_length) == 1;
  // Both free functions accept null, so every failure path can share them.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  record.resize(ok ? length : 0);
  return record;
}

// Decryption overwrites the region file with plain text, so both region benchmarks call this
// before each pass; a second pass would otherwise start from plain text.
bool RestoreEncryptedRegion() { return WriteFile(env->region_node, env->encrypted.data(), env->encrypted.size()); }

void KeySystem(benchmark::State& state) {
  for (auto _ : state) {
    ramoops::SecretBuffer record;
    int key_length = 0;
    if (ramoops::_decrypt_keys(env->key_dir, env->meta_node, &record, &key_length) != 0 ||
        key_length != static_cast<int>(ramoops::kAes256KeySize)) {
      state.SkipWithError("_decrypt_keys failed");
      break;
    }
  }
}

void KeyEvp(benchmark::State& state) {
  for (auto _ : state) {
    if (DecryptKeyRecordWithEvp().size() < ramoops::kKeyRecordSize) {
      state.SkipWithError("the EVP key decryption failed");
      break;
    }
  }
}

void RegionSystem(benchmark::State& state) {
  for (auto _ : state) {
    // Rewriting the ciphertext is preparation, not part of the decryption, so the clock stops for
    // it.
    state.PauseTiming();
    const bool restored = RestoreEncryptedRegion();
    state.ResumeTiming();
    if (!restored || ramoops::decrypt_logs(env->key_dir, env->meta_node, env->region_node, env->size_file) != 0) {
      state.SkipWithError("decrypt_logs failed");
      break;
    }
  }
  std::vector<uint8_t> result;
  // Checked once after the loop, outside the timing: the file then holds the last iteration's
  // output.
  if (!ReadFile(env->region_node, &result) || result != env->plain) state.SkipWithError("the region is not the plain text");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRegionSize));
}

void RegionEvp(benchmark::State& state) {
  std::vector<uint8_t> region, plain(kRegionSize);
  for (auto _ : state) {
    state.PauseTiming();
    const bool restored = RestoreEncryptedRegion();
    state.ResumeTiming();
    // Decrypted again in each iteration because decrypt_logs also starts from the key folder and
    // control block, not from a ready AES key.
    const std::vector<uint8_t> record = DecryptKeyRecordWithEvp();
    if (!restored || record.size() < ramoops::kKeyRecordSize || !ReadFile(env->region_node, &region) ||
        region.size() != kRegionSize) {
      state.SkipWithError("the EVP key decryption or the region read failed");
      break;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int update_length = 0, final_length = 0;
    uint8_t tag[ramoops::kTagSize];
    // The control call takes a non-const pointer, and `record` is const, so the tag needs its own
    // copy.
    memcpy(tag, record.data() + ramoops::kRecordTagOffset, sizeof(tag));
    // The cipher is chosen first, then key and IV are set. The tag must be in place before the
    // final call, which succeeds only if it matches the data. GCM adds no padding, so the update
    // already yields all 1048576 bytes and the final call appends none.
    const bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx, nullptr, nullptr, record.data() + ramoops::kRecordKeyOffset,
                                       record.data() + ramoops::kRecordIvOffset) == 1 &&
                    EVP_DecryptUpdate(ctx, plain.data(), &update_length, region.data(), static_cast<int>(region.size())) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, sizeof(tag), tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain.data() + update_length, &final_length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The file is overwritten only once the tag has matched.
    if (!ok || !WriteFile(env->region_node, plain.data(), plain.size())) {
      state.SkipWithError("the EVP region decryption failed");
      break;
    }
  }
  std::vector<uint8_t> result;
  if (!ReadFile(env->region_node, &result) || result != env->plain) state.SkipWithError("the region is not the plain text");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRegionSize));
}

// Keys made, the public key published, and the region encrypted by the tool's own test producer.
bool SetUp() {
  env->dir = std::make_unique<bench::TempDir>(bench::MemoryBackedTempParent(), "keytool-bench");
  const std::string& dir = env->dir->path();
  if (dir.empty()) return false;
  env->key_dir = dir + "/keys";
  env->meta_node = dir + "/meta";
  env->region_node = dir + "/ramoops";
  env->size_file = dir + "/ramoops_size";
  env->plain = bench::Pattern(kRegionSize, 17);
  const std::string size_text = std::to_string(kRegionSize) + "\n";
  const std::vector<uint8_t> empty_block(ramoops::kControlBlockSize, 0);
  // The tool's log lines go to a file from here on.
  fflush(stderr);
  // Kept so that TearDown can point standard error back at its original target.
  env->saved_stderr = dup(STDERR_FILENO);
  const int log = open((dir + "/keytool.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // If the log cannot be opened, standard error stays where it was and set-up goes on.
  if (log >= 0) {
    dup2(log, STDERR_FILENO);
    close(log);
  }
  // Each step needs the ones before it: the key pair exists before its public half is published
  // into the control block, and the block, region and size files exist before encrypt_logs runs.
  // The ciphertext is then kept for RestoreEncryptedRegion, and must differ from the plain text so
  // that a pass that did nothing cannot look like success.
  return ramoops::generate_keys(env->key_dir, false) == 0 &&
         WriteFile(env->meta_node, empty_block.data(), empty_block.size()) &&
         ramoops::load_rsa_keys(env->key_dir, env->meta_node, false) == 0 &&
         WriteFile(env->region_node, env->plain.data(), env->plain.size()) &&
         WriteFile(env->size_file, size_text.data(), size_text.size()) &&
         ramoops::encrypt_logs(env->meta_node, env->region_node, env->size_file) == 0 &&
         ReadFile(env->region_node, &env->encrypted) && env->encrypted.size() == kRegionSize &&
         env->encrypted != env->plain;
}

bool TearDown() {
  if (env->saved_stderr >= 0) {
    // Flushed before the switch, so that buffered lines still land in the log file.
    fflush(stderr);
    dup2(env->saved_stderr, STDERR_FILENO);
    close(env->saved_stderr);
    env->saved_stderr = -1;
  }
  // Released last, since standard error pointed to a file in this folder until now.
  env->dir.reset();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Lives in main's frame, so it outlasts the set-up, the benchmarks and the tear-down that reach
  // it through `env`.
  Environment environment;
  env = &environment;
  bench::Register("keytool_key/system", KeySystem)->Unit(benchmark::kMicrosecond);
  bench::Register("keytool_key/evp", KeyEvp)->Unit(benchmark::kMicrosecond);
  // The argument only labels the result; the benchmark bodies use kRegionSize directly, so another
  // value here would not change the work.
  bench::Register("keytool_region/system", RegionSystem)->Arg(kRegionSize)->Unit(benchmark::kMicrosecond);
  bench::Register("keytool_region/evp", RegionEvp)->Arg(kRegionSize)->Unit(benchmark::kMicrosecond);
  return bench::RunBenchmarks(SetUp, TearDown);
}
