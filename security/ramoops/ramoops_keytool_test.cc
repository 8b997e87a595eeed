// Drives the built ramoops_keytool as a child process on temporary folders and checks what it writes,
// prints, logs and exits with. The formats are checked with OpenSSL and zlib directly, not with the
// tool's own code.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kTool[] = RAMOOPS_KEYTOOL_PATH;

// Where the pieces of the control block sit.
constexpr size_t kBlockSize = 2056;
constexpr size_t kAesBlock = 1032;
constexpr size_t kSizeFlag = 1036;
constexpr size_t kCipherLength = 1040;
constexpr size_t kCipher = 1044;

constexpr char kPstoreDir[] = "/sys/devices/virtual/ramoops/pstore";

// ---------------------------------------------------------------------------------------------------
// Small helpers.

uint32_t Le32(const Bytes& b, size_t offset) {
  return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | static_cast<uint32_t>(b[offset + 3]) << 24;
}

void PutLe32(Bytes* b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Crc(const Bytes& b, size_t offset, size_t size) {
  return static_cast<uint32_t>(crc32(0, b.data() + offset, static_cast<uInt>(size)));
}

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const Bytes& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void WriteText(const fs::path& path, const std::string& text) { WriteFile(path, Bytes(text.begin(), text.end())); }

Bytes RandomBytes(size_t size) {
  Bytes b(size);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(size)), 1);
  return b;
}

std::string Hex(const uint8_t* data, size_t size) {
  std::string s;
  char byte[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof(byte), "%02x ", data[i]);
    s += byte;
  }
  return s;
}

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", v);
  return text;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string Usage(const std::string& name) {
  return "usage: " + name +
         " <-l|-d|-g> [-m <meta node>] [-r <ramoops node>] [-k <key_dir>] [-c]\n"
         "    -l            Load keys from disk to meta node\n"
         "                  (may be used with -g)\n"
         "    -D            Decrypt AES key and write to sysfs\n"
         "    -d            Decrypt ramoops using meta node and private key\n"
         "    -e            Encrypt ramoops using meta node and private key (for test)\n"
         "    -g [-f]       (force) Generate public/private key pair\n"
         "    -c            Use mincrypt format for public key\n"
         "    -i            Log some info on nodes and sizes\n"
         "    -m <meta>     Use supplied file as meta node\n"
         "    -r <ramoops>  Use supplied file as ramoops node\n"
         "    -M <meta>     Use supplied file as meta size\n"
         "    -R <ramoops>  Use supplied file as ramoops size\n"
         "    -k <key dir>  Use supplied directory as key storage\n"
         "    -w [wait dir] Wait for [wait dir] to become available\n"
         "    -v            Output some extra information to log\n\n"
         "Defaults:\n"
         "   meta node   : /dev/access-metadata\n"
         "   ramoops node: /dev/access-ramoops\n"
         "   key dir     : /data/vendor_ce/0/ramoops\n"
         "   wait dir    : /data/vendor_ce/0\n";
}

// ---------------------------------------------------------------------------------------------------
// Running the tool.

struct LogLine {
  char priority;
  std::string text;
};

struct Result {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<LogLine> logs;

  // Texts logged at `priority`, in order.
  std::vector<std::string> At(char priority) const {
    std::vector<std::string> texts;
    for (const LogLine& line : logs) {
      if (line.priority == priority) texts.push_back(line.text);
    }
    return texts;
  }
  bool Logged(char priority, const std::string& text) const {
    for (const LogLine& line : logs) {
      if (line.priority == priority && line.text == text) return true;
    }
    return false;
  }
  std::string Describe() const { return "status " + std::to_string(status) + "\nstderr:\n" + err; }
};

// The log library writes "<tag> <priority> <date> <time> <pid> <tid> <message>" to standard error.
bool ParseLogLine(const std::string& line, LogLine* out) {
  size_t pos = 0;
  std::vector<std::string> fields;
  while (fields.size() < 6) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t end = line.find(' ', pos);
    if (pos >= line.size() || end == std::string::npos) return false;
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  auto digits = [](const std::string& f) {
    return !f.empty() && std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (fields[1].size() != 1 || std::string("VDIWEF").find(fields[1][0]) == std::string::npos) return false;
  if (fields[2].size() != 5 || fields[2][2] != '-' || !digits(fields[4]) || !digits(fields[5])) return false;
  out->priority = fields[1][0];
  out->text = line.substr(pos + 1);
  return true;
}

std::vector<LogLine> ParseLogs(const std::string& err) {
  std::vector<LogLine> lines;
  std::istringstream in(err);
  std::string line;
  LogLine parsed;
  while (std::getline(in, line)) {
    if (ParseLogLine(line, &parsed)) lines.push_back(parsed);
  }
  return lines;
}

class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& out_dir, const std::string& root)
      : out_path_(out_dir / "stdout"), err_path_(out_dir / "stderr") {
    std::vector<std::string> argv_strings = {kTool};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) ::_exit(126);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      if (root.empty()) {
        ::unsetenv("VENDOR_PATH_ROOT");
      } else {
        ::setenv("VENDOR_PATH_ROOT", root.c_str(), 1);
      }
      ::execv(kTool, argv.data());
      ::_exit(127);
    }
  }

  ~Child() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool Running() {
    if (done_) return false;
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) Finish(status);
    return !done_;
  }

  // Waits for the exit, at most `limit`; calls `poke` between looks. False when the child is still
  // running after the limit (it is then killed).
  template <typename Poke>
  bool WaitFor(std::chrono::milliseconds limit, Poke poke) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Running()) {
      if (std::chrono::steady_clock::now() > end) return false;
      poke();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  Result Wait() {
    if (!done_) {
      int status;
      ::waitpid(pid_, &status, 0);
      Finish(status);
    }
    return result_;
  }

  Result result() const { return result_; }

 private:
  void Finish(int status) {
    done_ = true;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    Bytes out = ReadFile(out_path_);
    Bytes err = ReadFile(err_path_);
    result_.out.assign(out.begin(), out.end());
    result_.err.assign(err.begin(), err.end());
    result_.logs = ParseLogs(result_.err);
  }

  fs::path out_path_;
  fs::path err_path_;
  pid_t pid_ = -1;
  bool done_ = false;
  Result result_;
};

// ---------------------------------------------------------------------------------------------------
// Keys, seen through OpenSSL.

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey DecodeKey(const Bytes& data, const char* format, int selection) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, format, "type-specific", "RSA", selection, nullptr, nullptr);
  const unsigned char* p = data.data();
  size_t left = data.size();
  bool ok = ctx != nullptr && OSSL_DECODER_from_data(ctx, &p, &left) == 1;
  OSSL_DECODER_CTX_free(ctx);
  Pkey result(key);
  return ok ? std::move(result) : nullptr;
}

Pkey ReadPublicKey(const fs::path& pem) { return DecodeKey(ReadFile(pem), "PEM", EVP_PKEY_PUBLIC_KEY); }
Pkey ReadPrivateKey(const fs::path& pem) { return DecodeKey(ReadFile(pem), "PEM", EVP_PKEY_KEYPAIR); }

Bytes PublicDer(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "DER", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &size), 1);
  OSSL_ENCODER_CTX_free(ctx);
  Bytes der(data, data + size);
  OPENSSL_free(data);
  return der;
}

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The Android public-key form worked out here from the modulus: word count, -1/n mod 2^32, n, R^2 mod n
// (R = 2^2048), exponent; little-endian throughout.
Bytes MincryptForm(EVP_PKEY* key) {
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw), 1);
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw), 1);
  Bn n(n_raw), e(e_raw);
  Bytes out(524);
  PutLe32(&out, 0, 64);
  EXPECT_EQ(BN_bn2lebinpad(n.get(), out.data() + 8, 256), 256);
  uint32_t n0 = Le32(out, 8);  // n mod 2^32
  uint32_t inverse = 1;
  for (int i = 0; i < 5; ++i) inverse *= 2 - n0 * inverse;  // Newton: inverse of n0 mod 2^32
  PutLe32(&out, 4, 0u - inverse);
  BN_CTX* ctx = BN_CTX_new();
  Bn two(BN_new()), power(BN_new()), rr(BN_new());
  BN_set_word(two.get(), 2);
  BN_set_word(power.get(), 4096);
  BN_mod_exp(rr.get(), two.get(), power.get(), n.get(), ctx);
  BN_CTX_free(ctx);
  BN_bn2lebinpad(rr.get(), out.data() + 264, 256);
  PutLe32(&out, 520, static_cast<uint32_t>(BN_get_word(e.get())));
  return out;
}

Bytes RsaEncrypt(EVP_PKEY* key, const Bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(512);
  size_t size = out.size();
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &size, plain.data(), plain.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  out.resize(size);
  return out;
}

Bytes RsaDecrypt(EVP_PKEY* key, const uint8_t* cipher, size_t size) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(512);
  size_t out_size = out.size();
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, out.data(), &out_size, cipher, size) == 1;
  EVP_PKEY_CTX_free(ctx);
  EXPECT_TRUE(ok);
  out.resize(ok ? out_size : 0);
  return out;
}

// AES-GCM of `data` (no AAD); encrypting fills `tag`, decrypting checks it. Empty result on failure.
Bytes Gcm(bool encrypt, const Bytes& key, const uint8_t* iv, const Bytes& data, uint8_t* tag) {
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 16);
  int len = 0, fin = 0;
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + len, &fin) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(len + fin);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Fixture: a temporary folder per test, and one key pair per test program, made by the tool itself.

class KeytoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_dir_ = new fs::path(MakeTempDir());
    fs::path keys = *shared_dir_ / "keys";
    Child child({"-g", "-k", keys.string()}, *shared_dir_, "");
    Result r = child.Wait();
    shared_keys_ok_ = r.status == 0 && fs::exists(keys / "pub.pem") && fs::exists(keys / "priv.pem");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*shared_dir_, ec);
    delete shared_dir_;
    shared_dir_ = nullptr;
  }

  void SetUp() override {
    dir_ = MakeTempDir();
    keys_ = dir_ / "keys";
    meta_ = dir_ / "meta";
    ramoops_ = dir_ / "ramoops";
    root_ = dir_ / "root";
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static fs::path MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ramoops_test.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    EXPECT_NE(::mkdtemp(name.data()), nullptr);
    return fs::path(name.data());
  }

  // Copies the shared key pair into the test's key folder.
  void InstallKeys() {
    ASSERT_TRUE(shared_keys_ok_) << "the shared key pair could not be made";
    fs::create_directories(keys_);
    fs::copy_file(*shared_dir_ / "keys" / "pub.pem", keys_ / "pub.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(*shared_dir_ / "keys" / "priv.pem", keys_ / "priv.pem", fs::copy_options::overwrite_existing);
  }

  Result Run(const std::vector<std::string>& args, const std::string& root = "") {
    Child child(args, dir_, root);
    return child.Wait();
  }

  std::vector<std::string> Paths(std::vector<std::string> args) {
    for (const std::string& extra : {std::string("-k"), keys_.string(), std::string("-m"), meta_.string(),
                                     std::string("-r"), ramoops_.string()}) {
      args.push_back(extra);
    }
    return args;
  }

  // Keys installed, public key published (DER unless `mincrypt`), region of `size` random bytes
  // encrypted by the tool. Returns the plain region.
  Bytes EncryptedSetup(size_t size = 4099, bool mincrypt = false) {
    InstallKeys();
    Bytes plain = RandomBytes(size);
    WriteFile(ramoops_, plain);
    Result load = Run(Paths({mincrypt ? "-lc" : "-l"}));
    EXPECT_EQ(load.status, 0) << load.Describe();
    Result enc = Run(Paths({"-e"}));
    EXPECT_EQ(enc.status, 0) << enc.Describe();
    return plain;
  }

  // The decrypted key record of the current control block, decrypted here with the private key.
  Bytes RecordOf(const Bytes& block) {
    Pkey priv = ReadPrivateKey(keys_ / "priv.pem");
    EXPECT_NE(priv, nullptr);
    if (priv == nullptr) return {};
    return RsaDecrypt(priv.get(), block.data() + kCipher, Le32(block, kCipherLength));
  }

  // Writes an AES block for `record` (RSA-encrypted with the published key) with `size_flag`.
  void WriteAesBlock(const Bytes& record, uint32_t size_flag) {
    Pkey pub = ReadPublicKey(keys_ / "pub.pem");
    ASSERT_NE(pub, nullptr);
    Bytes block = ReadFile(meta_);
    ASSERT_GE(block.size(), kBlockSize);
    Bytes cipher = RsaEncrypt(pub.get(), record);
    PutLe32(&block, kAesBlock, 0x596B4145);
    PutLe32(&block, kSizeFlag, size_flag);
    PutLe32(&block, kCipherLength, static_cast<uint32_t>(cipher.size()));
    std::copy(cipher.begin(), cipher.end(), block.begin() + kCipher);
    PutLe32(&block, kCipher + cipher.size(), Crc(block, kAesBlock, 12 + cipher.size()));
    WriteFile(meta_, block);
  }

  static fs::path* shared_dir_;
  static bool shared_keys_ok_;
  fs::path dir_, keys_, meta_, ramoops_, root_;
};
fs::path* KeytoolTest::shared_dir_ = nullptr;
bool KeytoolTest::shared_keys_ok_ = false;

// ---------------------------------------------------------------------------------------------------
// Command line.

TEST_F(KeytoolTest, UsageWhenNoStepIsSelected) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-c"},
      {"-k", keys_.string()},
      {"-f", "-v", "-m", meta_.string(), "-r", ramoops_.string(), "-M", "m", "-R", "r"},
      // The first word that is not an option ends the options.
      {"operand", "-g", "-k", keys_.string()},
      {"-c", "-k", keys_.string(), "operand", "-g"},
  };
  for (const auto& args : cases) {
    Result r = Run(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, Usage(kTool)) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(keys_));
}

TEST_F(KeytoolTest, BadCommandLinePrintsDiagnosticThenUsage) {
  const std::string tool = kTool;
  struct Case {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {{"-g", "-x", "-k", keys_.string()}, tool + ": invalid option -- 'x'\n"},
      {{"-k", keys_.string(), "-g", "-m"}, tool + ": option requires an argument -- 'm'\n"},
      {{"-gk"}, tool + ": option requires an argument -- 'k'\n"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.diagnostic + Usage(tool)) << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(fs::exists(keys_)) << "no step may run after a bad command line";
}

TEST_F(KeytoolTest, StepsRunInFixedOrderWhateverTheOptionOrder) {
  Bytes plain = EncryptedSetup();
  fs::create_directories(root_.string() + kPstoreDir);
  Result r = Run({"-d", "-D", "-g", "-k", keys_.string(), "-m", meta_.string(), "-r", ramoops_.string()}, root_.string());
  ASSERT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(r.At('I'), (std::vector<std::string>{"decrypt_keys ret = 0", "Keys exist, not generating",
                                                  "generate_keys ret = 0", "Log buf size is 4099",
                                                  "decrypt_logs ret = 0"}));
  EXPECT_EQ(ReadFile(ramoops_), plain);
}

TEST_F(KeytoolTest, GenerateAndLoadInOneWord) {
  Result r = Run({"-gl", "-k", keys_.string(), "-m", meta_.string()});
  ASSERT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(r.At('I'), (std::vector<std::string>{"generate_keys ret = 0", "load_rsa_keys ret = 0"}));
  Bytes block = ReadFile(meta_);
  ASSERT_EQ(block.size(), kBlockSize);
  Pkey pub = ReadPublicKey(keys_ / "pub.pem");
  ASSERT_NE(pub, nullptr);
  Bytes der = PublicDer(pub.get());
  EXPECT_TRUE(std::equal(der.begin(), der.end(), block.begin() + 20));
}

TEST_F(KeytoolTest, LoadBeforeDecryptClearsTheAesBlock) {
  EncryptedSetup();
  Bytes encrypted = ReadFile(ramoops_);
  Result r = Run(Paths({"-l", "-d"}));
  EXPECT_EQ(r.status, 255) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "AES block magic not matching 00000000, expected 596b4145")) << r.err;
  EXPECT_TRUE(r.Logged('E', "Failed to decrypt keys -1")) << r.err;
  EXPECT_TRUE(r.Logged('I', "decrypt_logs ret = -1")) << r.err;
  EXPECT_EQ(ReadFile(ramoops_), encrypted);
}

TEST_F(KeytoolTest, LaterPathOptionReplacesEarlier) {
  InstallKeys();
  fs::path first = dir_ / "first";
  Result r = Run({"-l", "-k", keys_.string(), "-m", first.string(), "-m", meta_.string()});
  ASSERT_EQ(r.status, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(ReadFile(meta_).size(), kBlockSize);
}

TEST_F(KeytoolTest, SizeReport) {
  fs::path ramoops_size = dir_ / "ramoops_size";
  fs::path meta_size = dir_ / "meta_size";
  WriteText(ramoops_size, "1048576\n");
  WriteText(meta_size, "4096");
  Result r = Run({"-i", "-R", ramoops_size.string(), "-M", meta_size.string()});
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(r.At('I'), (std::vector<std::string>{"ramoops region size = 1048576", "metadata region size = 4096"}));

  // Sizes that cannot be read show as -1 widened and printed unsigned; the report never stops the run.
  WriteText(ramoops_size, "abc");
  WriteText(meta_size, "");
  r = Run({"-i", "-R", ramoops_size.string(), "-M", meta_size.string()});
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Could not read size " + ramoops_size.string() + " 0")) << r.err;
  EXPECT_TRUE(r.Logged('E', "Could not read size " + meta_size.string() + " -1")) << r.err;
  EXPECT_EQ(r.At('I'), (std::vector<std::string>{"ramoops region size = 18446744073709551615",
                                                  "metadata region size = 18446744073709551615"}));

  fs::path missing = dir_ / "missing";
  r = Run({"-i", "-R", missing.string(), "-M", meta_size.string(), "-g", "-k", keys_.string()});
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Could not open size for reading " + missing.string())) << r.err;
  EXPECT_TRUE(r.Logged('I', "generate_keys ret = 0")) << r.err;
}

TEST_F(KeytoolTest, BuiltInPathsAreFoundUnderThePathRoot) {
  WriteText(root_ / "sys/devices/soc/soc:access_ramoops@1/misc/access-ramoops/size", "8192\n");
  WriteText(root_ / "sys/devices/soc/soc:access_ramoops@0/misc/access-metadata/size", "2056\n");
  fs::create_directories(root_ / "dev");
  fs::create_directories(root_ / "data/vendor_ce/0");
  Result r = Run({"-i", "-gl"}, root_.string());
  ASSERT_EQ(r.status, 0) << r.Describe();
  EXPECT_TRUE(r.Logged('I', "ramoops region size = 8192")) << r.err;
  EXPECT_TRUE(r.Logged('I', "metadata region size = 2056")) << r.err;
  EXPECT_TRUE(fs::exists(root_ / "data/vendor_ce/0/ramoops/priv.pem"));
  EXPECT_EQ(ReadFile(root_ / "dev/access-metadata").size(), kBlockSize);
}

// ---------------------------------------------------------------------------------------------------
// Key generation.

TEST_F(KeytoolTest, GeneratesKeyPairPrivateToTheOwner) {
  Result r = Run({"-g", "-k", keys_.string()});
  ASSERT_EQ(r.status, 0) << r.Describe();
  EXPECT_TRUE(r.Logged('I', "generate_keys ret = 0"));
  EXPECT_EQ(ModeOf(keys_), 0700u);
  EXPECT_EQ(ModeOf(keys_ / "priv.pem"), 0600u);
  // Nothing but the two files is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(keys_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"priv.pem", "pub.pem"}));

  Bytes pub_text = ReadFile(keys_ / "pub.pem");
  Bytes priv_text = ReadFile(keys_ / "priv.pem");
  EXPECT_THAT(std::string(pub_text.begin(), pub_text.end()), ::testing::StartsWith("-----BEGIN RSA PUBLIC KEY-----\n"));
  EXPECT_THAT(std::string(priv_text.begin(), priv_text.end()), ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  Pkey pub = ReadPublicKey(keys_ / "pub.pem");
  Pkey priv = ReadPrivateKey(keys_ / "priv.pem");
  ASSERT_NE(pub, nullptr);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(priv.get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(priv.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(EVP_PKEY_eq(pub.get(), priv.get()), 1);
}

TEST_F(KeytoolTest, ExistingPairIsKeptUnlessForcedOrIncomplete) {
  InstallKeys();
  const Bytes pub = ReadFile(keys_ / "pub.pem");
  const Bytes priv = ReadFile(keys_ / "priv.pem");

  Result r = Run({"-g", "-k", keys_.string()});
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_TRUE(r.Logged('I', "Keys exist, not generating")) << r.err;
  EXPECT_EQ(ReadFile(keys_ / "pub.pem"), pub);
  EXPECT_EQ(ReadFile(keys_ / "priv.pem"), priv);

  // One file missing: both are made anew.
  fs::remove(keys_ / "priv.pem");
  r = Run({"-g", "-k", keys_.string()});
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_FALSE(r.Logged('I', "Keys exist, not generating"));
  const Bytes pub2 = ReadFile(keys_ / "pub.pem");
  EXPECT_NE(pub2, pub);
  Pkey new_pub = ReadPublicKey(keys_ / "pub.pem");
  Pkey new_priv = ReadPrivateKey(keys_ / "priv.pem");
  ASSERT_NE(new_priv, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(new_pub.get(), new_priv.get()), 1);

  // Forced: a new pair over a complete one.
  r = Run({"-g", "-f", "-k", keys_.string()});
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_NE(ReadFile(keys_ / "pub.pem"), pub2);
  EXPECT_EQ(ModeOf(keys_ / "priv.pem"), 0600u);
}

TEST_F(KeytoolTest, GenerationFailures) {
  // A key folder whose parent is missing.
  fs::path orphan = dir_ / "no" / "keys";
  Result r = Run({"-g", "-k", orphan.string()});
  EXPECT_EQ(r.status, 254) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Failed to create key_dir " + orphan.string() + ", 2")) << r.err;
  EXPECT_TRUE(r.Logged('I', "generate_keys ret = -2")) << r.err;

  // A folder in which no file can be made.
  r = Run({"-g", "-k", "/proc/self"});
  EXPECT_EQ(r.status, 1) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Failed to open file /proc/self/pub.pem for writing")) << r.err;

  // The public key cannot take its place.
  fs::create_directories(keys_ / "pub.pem");
  r = Run({"-g", "-k", keys_.string()});
  EXPECT_EQ(r.status, 1) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Failed to write public key to " + (keys_ / "pub.pem").string())) << r.err;
  EXPECT_FALSE(fs::exists(keys_ / "priv.pem"));
  fs::remove(keys_ / "pub.pem");
}

TEST_F(KeytoolTest, FailedPrivateKeyLeavesTheOldPair) {
  InstallKeys();
  const Bytes pub = ReadFile(keys_ / "pub.pem");
  fs::remove(keys_ / "priv.pem");
  fs::create_directories(keys_ / "priv.pem" / "x");  // nothing can replace it
  Result r = Run({"-g", "-f", "-k", keys_.string()});
  EXPECT_EQ(r.status, 1) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Failed to write private key to " + (keys_ / "priv.pem").string())) << r.err;
  EXPECT_EQ(ReadFile(keys_ / "pub.pem"), pub);
  // No temporary file is left behind.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(keys_)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

// ---------------------------------------------------------------------------------------------------
// Publishing the public key.

TEST_F(KeytoolTest, ControlBlockLayoutInBothEncodings) {
  InstallKeys();
  Pkey pub = ReadPublicKey(keys_ / "pub.pem");
  ASSERT_NE(pub, nullptr);
  struct Case {
    const char* flags;
    uint32_t type;
    Bytes key;
  };
  const Case cases[] = {{"-l", 11, PublicDer(pub.get())}, {"-lc", 19, MincryptForm(pub.get())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // A larger metadata region with something in its AES half and beyond the block.
    WriteFile(meta_, Bytes(4096, 0x5A));
    Result r = Run({c.flags, "-k", keys_.string(), "-m", meta_.string()});
    ASSERT_EQ(r.status, 0) << r.Describe();
    EXPECT_TRUE(r.Logged('I', "load_rsa_keys ret = 0"));
    Bytes meta = ReadFile(meta_);
    ASSERT_EQ(meta.size(), 4096u);
    const size_t n = c.key.size();
    EXPECT_EQ(n, c.type == 11 ? 270u : 524u);
    EXPECT_EQ(std::string(meta.begin(), meta.begin() + 4), "CblK");
    EXPECT_EQ(Le32(meta, 4), 0u);
    EXPECT_EQ(std::string(meta.begin() + 8, meta.begin() + 12), "PbKy");
    EXPECT_EQ(Le32(meta, 12), c.type);
    EXPECT_EQ(Le32(meta, 16), n);
    EXPECT_TRUE(std::equal(c.key.begin(), c.key.end(), meta.begin() + 20));
    EXPECT_EQ(Le32(meta, 20 + n), Crc(meta, 8, 12 + n)) << "CRC at " << 20 + n;
    EXPECT_TRUE(std::all_of(meta.begin() + 24 + n, meta.begin() + kBlockSize, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(meta.begin() + kBlockSize, meta.end(), [](uint8_t b) { return b == 0x5A; }));
  }
}

TEST_F(KeytoolTest, PublishingFailures) {
  fs::path missing_keys = dir_ / "nokeys";
  Result r = Run({"-l", "-k", missing_keys.string(), "-m", meta_.string()});
  EXPECT_EQ(r.status, 255) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Failed to open public key from " + (missing_keys / "pub.pem").string())) << r.err;

  InstallKeys();
  // The private key is no public key file.
  fs::copy_file(keys_ / "priv.pem", keys_ / "pub.pem", fs::copy_options::overwrite_existing);
  r = Run({"-l", "-k", keys_.string(), "-m", meta_.string()});
  EXPECT_EQ(r.status, 255) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Failed to read public key from " + (keys_ / "pub.pem").string())) << r.err;
  EXPECT_FALSE(fs::exists(meta_));

  InstallKeys();
  fs::path unreachable = dir_ / "nodir" / "meta";
  r = Run({"-l", "-k", keys_.string(), "-m", unreachable.string()});
  EXPECT_EQ(r.status, 255) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Unable to open " + unreachable.string() + " for writing")) << r.err;

  // A node that refuses the write.
  r = Run({"-l", "-k", keys_.string(), "-m", "/dev/full"});
  EXPECT_EQ(r.status, 255) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Failed to write control block to /dev/full")) << r.err;
}

// ---------------------------------------------------------------------------------------------------
// Encrypting and decrypting the region.

TEST_F(KeytoolTest, EncryptThenDecryptRestoresTheRegion) {
  for (bool mincrypt : {false, true}) {
    SCOPED_TRACE(mincrypt ? "mincrypt" : "DER");
    Bytes plain = EncryptedSetup(4099, mincrypt);
    Bytes encrypted = ReadFile(ramoops_);
    ASSERT_EQ(encrypted.size(), plain.size());
    EXPECT_NE(encrypted, plain);

    Bytes block = ReadFile(meta_);
    ASSERT_EQ(block.size(), kBlockSize);
    EXPECT_EQ(std::string(block.begin() + kAesBlock, block.begin() + kAesBlock + 4), "EAkY");
    EXPECT_EQ(Le32(block, kSizeFlag), 0x13u);
    EXPECT_EQ(Le32(block, kCipherLength), 256u);
    EXPECT_EQ(Le32(block, 1300), Crc(block, kAesBlock, 12 + 256));

    // The record, read here: magic, then IV, tag and key of the region.
    Bytes record = RecordOf(block);
    ASSERT_EQ(record.size(), 64u);
    EXPECT_EQ(Le32(record, 0), 0x4165357Au);
    Bytes key(record.begin() + 32, record.end());
    Bytes check = Gcm(false, key, record.data() + 4, encrypted, record.data() + 16);
    EXPECT_EQ(check, plain);
    // The key and IV are not taken from the region.
    EXPECT_FALSE(std::equal(record.begin() + 4, record.begin() + 16, plain.begin()));
    EXPECT_FALSE(std::equal(key.begin(), key.end(), plain.begin() + 12));

    Result r = Run(Paths({"-d"}));
    ASSERT_EQ(r.status, 0) << r.Describe();
    EXPECT_TRUE(r.Logged('I', "Log buf size is 4099")) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("size for reading"))) << "a regular file is sized by its length";
    EXPECT_EQ(ReadFile(ramoops_), plain);
    // Neither step touches what is past the AES block, nor decrypting the control block.
    EXPECT_EQ(ReadFile(meta_), block);
  }
}

TEST_F(KeytoolTest, EveryEncryptionTakesFreshKeys) {
  InstallKeys();
  Bytes plain = RandomBytes(256);
  ASSERT_EQ(Run(Paths({"-l"})).status, 0);
  WriteFile(ramoops_, plain);
  ASSERT_EQ(Run(Paths({"-e"})).status, 0);
  Bytes first = ReadFile(ramoops_);
  Bytes first_record = RecordOf(ReadFile(meta_));
  WriteFile(ramoops_, plain);
  ASSERT_EQ(Run(Paths({"-e"})).status, 0);
  EXPECT_NE(ReadFile(ramoops_), first);
  EXPECT_NE(RecordOf(ReadFile(meta_)), first_record);
}

TEST_F(KeytoolTest, EncryptAndDecryptInOneRun) {
  InstallKeys();
  Bytes plain = RandomBytes(1000);
  WriteFile(ramoops_, plain);
  ASSERT_EQ(Run(Paths({"-l"})).status, 0);
  Result r = Run(Paths({"-d", "-e"}));
  ASSERT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(r.At('I'), (std::vector<std::string>{"Log buf size is 1000", "encrypt_logs ret = 0",
                                                  "Log buf size is 1000", "decrypt_logs ret = 0"}));
  EXPECT_EQ(ReadFile(ramoops_), plain);
}

TEST_F(KeytoolTest, DecryptKeysHandsKeyIvAndTagToPstore) {
  EncryptedSetup();
  Bytes record = RecordOf(ReadFile(meta_));
  ASSERT_EQ(record.size(), 64u);
  const fs::path pstore = root_.string() + kPstoreDir;
  fs::create_directories(pstore);

  Result r = Run({"-D", "-k", keys_.string(), "-m", meta_.string()}, root_.string());
  ASSERT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.Logged('I', "decrypt_keys ret = 0"));
  EXPECT_EQ(ReadFile(pstore / "aes_key"), Bytes(record.begin() + 32, record.end()));
  EXPECT_EQ(ReadFile(pstore / "aes_key_iv"), Bytes(record.begin() + 4, record.begin() + 16));
  EXPECT_EQ(ReadFile(pstore / "aes_key_tag"), Bytes(record.begin() + 16, record.begin() + 32));

  // Verbose: the IV and tag rows, never the key.
  r = Run({"-D", "-vv", "-k", keys_.string(), "-m", meta_.string()}, root_.string());
  ASSERT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(r.out, "000: " + Hex(record.data() + 4, 12) + "\n000: " + Hex(record.data() + 16, 16) + "\n");
}

TEST_F(KeytoolTest, SixteenByteKeyRecord) {
  InstallKeys();
  ASSERT_EQ(Run(Paths({"-l"})).status, 0);
  // A producer that uses AES-128: size_flag 4, a 16-byte key in a 48-byte record.
  Bytes plain = RandomBytes(777);
  Bytes key = RandomBytes(16);
  Bytes record(48);
  PutLe32(&record, 0, 0x4165357A);
  Bytes iv = RandomBytes(12);
  std::copy(iv.begin(), iv.end(), record.begin() + 4);
  std::copy(key.begin(), key.end(), record.begin() + 32);
  Bytes cipher = Gcm(true, key, iv.data(), plain, record.data() + 16);
  ASSERT_EQ(cipher.size(), plain.size());
  WriteFile(ramoops_, cipher);
  WriteAesBlock(record, 0x04);

  const fs::path pstore = root_.string() + kPstoreDir;
  fs::create_directories(pstore);
  Result r = Run(Paths({"-D", "-d"}), root_.string());
  ASSERT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(ReadFile(pstore / "aes_key"), key);
  EXPECT_EQ(ReadFile(ramoops_), plain);
}

// A region node that is no regular file (a device here) is sized by the size file, read and written in
// place.
TEST_F(KeytoolTest, DeviceRegionIsSizedBySizeFile) {
  InstallKeys();
  ASSERT_EQ(Run(Paths({"-l"})).status, 0);
  fs::path size_file = dir_ / "ramoops_size";
  WriteText(size_file, "64\n");

  // The producer reads 64 zero bytes; its record must carry their tag.
  Result r = Run({"-e", "-m", meta_.string(), "-r", "/dev/zero", "-R", size_file.string()});
  ASSERT_EQ(r.status, 0) << r.Describe();
  EXPECT_TRUE(r.Logged('I', "Log buf size is 64")) << r.err;
  Bytes record = RecordOf(ReadFile(meta_));
  ASSERT_EQ(record.size(), 64u);
  uint8_t tag[16];
  Bytes key(record.begin() + 32, record.end());
  ASSERT_EQ(Gcm(true, key, record.data() + 4, Bytes(64, 0), tag).size(), 64u);
  EXPECT_EQ(Bytes(tag, tag + 16), Bytes(record.begin() + 16, record.begin() + 32));

  // A record under which 64 zero bytes are the cipher text of a region decrypts from the device.
  Bytes keystream = Gcm(true, key, record.data() + 4, Bytes(64, 0), tag);
  Bytes zeros = Gcm(true, key, record.data() + 4, keystream, tag);
  ASSERT_EQ(zeros, Bytes(64, 0));
  Bytes own = record;
  std::copy(tag, tag + 16, own.begin() + 16);
  WriteAesBlock(own, 0x13);
  r = Run({"-d", "-k", keys_.string(), "-m", meta_.string(), "-r", "/dev/zero", "-R", size_file.string()});
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_TRUE(r.Logged('I', "Log buf size is 64")) << r.err;

  // Without a readable size the region cannot be sized.
  fs::path missing = dir_ / "missing";
  r = Run({"-d", "-k", keys_.string(), "-m", meta_.string(), "-r", "/dev/zero", "-R", missing.string()});
  EXPECT_EQ(r.status, 255) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Could not open size for reading " + missing.string())) << r.err;
}

TEST_F(KeytoolTest, PstoreNodeFailures) {
  EncryptedSetup();
  // No pstore driver: the key node is missing.
  Result r = Run({"-D", "-k", keys_.string(), "-m", meta_.string()}, root_.string());
  EXPECT_EQ(r.status, 255) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Unable to write AES key to " + root_.string() + kPstoreDir + "/aes_key")) << r.err;
  EXPECT_TRUE(r.Logged('I', "decrypt_keys ret = -1"));

  // The IV node cannot be opened for writing; the key node written before stays written.
  const fs::path pstore = root_.string() + kPstoreDir;
  fs::create_directories(pstore / "aes_key_iv");
  r = Run({"-D", "-v", "-k", keys_.string(), "-m", meta_.string()}, root_.string());
  EXPECT_EQ(r.status, 255) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Unable to write AES IV to " + (pstore / "aes_key_iv").string())) << r.err;
  EXPECT_EQ(ReadFile(pstore / "aes_key").size(), 32u);
  EXPECT_EQ(r.out, "");

  // The tag node takes no data.
  fs::remove(pstore / "aes_key_iv");
  fs::create_symlink("/dev/full", pstore / "aes_key_tag");
  r = Run({"-D", "-v", "-k", keys_.string(), "-m", meta_.string()}, root_.string());
  EXPECT_EQ(r.status, 255) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Unable to write AES TAG to " + (pstore / "aes_key_tag").string())) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("000: "));
}

// Every way the control block, the keys or the region can be wrong, and how the tool answers. The
// region and the control block are left as they were.
TEST_F(KeytoolTest, DecryptionFailures) {
  Bytes plain = EncryptedSetup(2000);
  const Bytes good_block = ReadFile(meta_);
  const Bytes encrypted = ReadFile(ramoops_);
  const Bytes good_priv = ReadFile(keys_ / "priv.pem");
  Bytes record = RecordOf(good_block);
  ASSERT_EQ(record.size(), 64u);

  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  auto with_block = [&](std::function<void(Bytes*)> change) {
    return [=] {
      Bytes block = good_block;
      change(&block);
      WriteFile(meta_, block);
    };
  };
  auto fix_crc = [](Bytes* b) {
    uint32_t m = Le32(*b, kCipherLength);
    PutLe32(b, kCipher + m, Crc(*b, kAesBlock, 12 + m));
  };
  uint32_t stored_crc = Le32(good_block, 1300);
  Bytes flag_flipped = good_block;
  flag_flipped[kSizeFlag] ^= 0x01;
  Bytes cipher_flipped = good_block;
  cipher_flipped[kCipher + 100] ^= 0x80;

  std::vector<Case> cases = {
      {"control magic", with_block([](Bytes* b) { (*b)[0] ^= 0x01; }),
       "Control block magic not matching 4b6c6242, expected 4b6c6243"},
      {"AES magic", with_block([](Bytes* b) { PutLe32(b, kAesBlock, 0); }),
       "AES block magic not matching 00000000, expected 596b4145"},
      // CRC failures come before any RSA work.
      {"size_flag bit", with_block([](Bytes* b) { (*b)[kSizeFlag] ^= 0x01; }),
       "AES block crc32 not matching " + Hex32(Crc(flag_flipped, kAesBlock, 268)) + ", expected " +
           Hex32(stored_crc)},
      {"cipher bit", with_block([](Bytes* b) { (*b)[kCipher + 100] ^= 0x80; }),
       "AES block crc32 not matching " + Hex32(Crc(cipher_flipped, kAesBlock, 268)) + ", expected " +
           Hex32(stored_crc)},
      {"size_flag 06", with_block([&](Bytes* b) { PutLe32(b, kSizeFlag, 0x06); fix_crc(b); }),
       "Unknown size_flag 06"},
      {"size_flag 00", with_block([&](Bytes* b) { PutLe32(b, kSizeFlag, 0x00); fix_crc(b); }),
       "Unknown size_flag 00"},
      // Lengths beyond the block are refused before they are used.
      {"cipher length past the block", with_block([](Bytes* b) { PutLe32(b, kCipherLength, 2000); }),
       "AES block cipher length 2000 does not fit the control block"},
      {"cipher length at the limit", with_block([&](Bytes* b) { PutLe32(b, kCipherLength, 1008); fix_crc(b); }),
       "Could not decrypt keys ret=-1"},
      {"private key missing", [&] { fs::remove(keys_ / "priv.pem"); },
       "Could not open private key from " + (keys_ / "priv.pem").string()},
      {"private key unreadable", [&] { WriteText(keys_ / "priv.pem", "not a key\n"); },
       "Could not read private key from " + (keys_ / "priv.pem").string()},
      {"meta node missing", [&] { fs::remove(meta_); }, "Could not open control block from " + meta_.string()},
      {"AES key magic", [&] {
         Bytes bad = record;
         PutLe32(&bad, 0, 0x12345678);
         WriteAesBlock(bad, 0x13);
       },
       "AES key magic not matching 12345678, expected 4165357a"},
      {"record too short", [&] { WriteAesBlock(Bytes(record.begin(), record.begin() + 40), 0x13); },
       "AES key record too short 40, expected 64"},
      {"region tag", [&] {
         Bytes region = encrypted;
         region[1234] ^= 0x04;
         WriteFile(ramoops_, region);
       },
       "Unable to decrypt logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(meta_, good_block);
    WriteFile(ramoops_, encrypted);
    WriteFile(keys_ / "priv.pem", good_priv);
    c.prepare();
    const Bytes meta_before = fs::exists(meta_) ? ReadFile(meta_) : Bytes();
    const Bytes region_before = ReadFile(ramoops_);
    Result r = Run(Paths({"-d"}));
    EXPECT_EQ(r.status, 255) << r.Describe();
    EXPECT_TRUE(r.Logged('E', c.error)) << r.err;
    if (c.name != "region tag") {
      EXPECT_TRUE(r.Logged('E', "Failed to decrypt keys -1")) << r.err;
      EXPECT_THAT(r.err, Not(HasSubstr("Log buf size"))) << "the region was read";
    }
    EXPECT_EQ(ReadFile(ramoops_), region_before);
    if (fs::exists(meta_)) {
      EXPECT_EQ(ReadFile(meta_), meta_before);
    }
    if (c.name.rfind("size_flag bit", 0) == 0 || c.name == "cipher bit") {
      EXPECT_THAT(r.err, Not(HasSubstr("Could not decrypt keys")));
    }
  }

  // size_flag 0x02 selects the 32-byte key as 0x13 does.
  WriteFile(meta_, good_block);
  WriteFile(ramoops_, encrypted);
  Bytes block = good_block;
  PutLe32(&block, kSizeFlag, 0x02);
  fix_crc(&block);
  WriteFile(meta_, block);
  Result r = Run(Paths({"-d"}));
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(ReadFile(ramoops_), plain);
}

TEST_F(KeytoolTest, DecryptionFailsWithAnotherKeyPair) {
  EncryptedSetup();
  const Bytes encrypted = ReadFile(ramoops_);
  ASSERT_EQ(Run({"-g", "-f", "-k", keys_.string()}).status, 0);
  Result r = Run(Paths({"-d"}));
  EXPECT_EQ(r.status, 255) << r.Describe();
  // Depending on the padding check, the wrong key shows as a failed decryption or a wrong record.
  EXPECT_TRUE(r.Logged('E', "Could not decrypt keys ret=-1") ||
              (!r.At('E').empty() && r.At('E')[0].rfind("AES key magic not matching", 0) == 0))
      << r.err;
  EXPECT_EQ(ReadFile(ramoops_), encrypted);
}

TEST_F(KeytoolTest, EncryptionFailures) {
  InstallKeys();
  ASSERT_EQ(Run(Paths({"-l"})).status, 0);
  const Bytes good_block = ReadFile(meta_);
  const Bytes region = RandomBytes(300);

  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  auto with_block = [&](std::function<void(Bytes*)> change) {
    return [=] {
      Bytes block = good_block;
      change(&block);
      WriteFile(meta_, block);
    };
  };
  std::vector<Case> cases = {
      {"control magic", with_block([](Bytes* b) { (*b)[3] = 0; }),
       "Control block magic not matching 006c6243, expected 4b6c6243"},
      {"RSA magic", with_block([](Bytes* b) { (*b)[8] = 'X'; }),
       "RSA block magic not matching 794b6258, expected 794b6250"},
      {"encoding type", with_block([](Bytes* b) { PutLe32(b, 12, 3); }), "Unsupported public key encoding type"},
      {"bad DER", with_block([](Bytes* b) { (*b)[21] ^= 0xFF; }), "Could not load DER public key"},
      {"bad mincrypt", with_block([](Bytes* b) { PutLe32(b, 12, 19); }), "Could not load mincrypt public key"},
      {"key length past the block", with_block([](Bytes* b) { PutLe32(b, 16, 5000); }),
       "Public key length 5000 does not fit the control block"},
      {"region missing", [&] { fs::remove(ramoops_); }, "Could not read ramoops from " + ramoops_.string()},
      {"region too short", [&] { WriteFile(ramoops_, Bytes(region.begin(), region.begin() + 43)); },
       "Log buf size 43 is too small, need at least 44"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(meta_, good_block);
    WriteFile(ramoops_, region);
    c.prepare();
    const Bytes meta_before = ReadFile(meta_);
    const Bytes region_before = fs::exists(ramoops_) ? ReadFile(ramoops_) : Bytes();
    Result r = Run(Paths({"-e"}));
    EXPECT_EQ(r.status, 255) << r.Describe();
    EXPECT_TRUE(r.Logged('E', c.error)) << r.err;
    EXPECT_TRUE(r.Logged('I', "encrypt_logs ret = -1")) << r.err;
    EXPECT_EQ(ReadFile(meta_), meta_before);
    if (fs::exists(ramoops_)) {
      EXPECT_EQ(ReadFile(ramoops_), region_before);
    }
  }

  // The shortest region the producer takes still round-trips.
  WriteFile(meta_, good_block);
  WriteFile(ramoops_, Bytes(region.begin(), region.begin() + 44));
  Result r = Run(Paths({"-e", "-d"}));
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_EQ(ReadFile(ramoops_), Bytes(region.begin(), region.begin() + 44));
}

// ---------------------------------------------------------------------------------------------------
// Waiting for the key folder.

class WaitTest : public KeytoolTest {
 protected:
  // Opens the wait dir now and then, as the system does while it starts; each open is an event.
  static void OpenDir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) ::close(fd);
  }
  // Whether the running child has logged `text` yet.
  bool StderrHas(const std::string& text) {
    Bytes err = ReadFile(dir_ / "stderr");
    return std::string(err.begin(), err.end()).find(text) != std::string::npos;
  }
};

TEST_F(WaitTest, WaitsForAnEventThenMakesTheKeyFolder) {
  fs::path wait_dir = dir_ / "data";
  fs::create_directories(wait_dir);
  fs::path key_dir = wait_dir / "ramoops";
  Child child({"-w" + wait_dir.string(), "-g", "-k", key_dir.string()}, dir_, "");
  ASSERT_TRUE(child.WaitFor(std::chrono::seconds(60), [&] { OpenDir(wait_dir); }));
  Result r = child.result();
  ASSERT_EQ(r.status, 0) << r.Describe();
  EXPECT_TRUE(r.Logged('I', wait_dir.string() + ": received event mask 40000020")) << r.err;
  EXPECT_EQ(r.At('I'), (std::vector<std::string>{wait_dir.string() + ": received event mask 40000020",
                                                  "wait_for_dir ret = 0", "generate_keys ret = 0"}));
  EXPECT_EQ(ModeOf(key_dir), 0700u);
  EXPECT_TRUE(fs::exists(key_dir / "priv.pem"));
}

TEST_F(WaitTest, ExistingKeyFolderIsFoundOnlyAtAnEvent) {
  fs::path wait_dir = dir_ / "data";
  fs::create_directories(wait_dir / "ramoops");
  Child child({"-w" + wait_dir.string(), "-k", (wait_dir / "ramoops").string()}, dir_, "");
  // Without an event in the wait dir the tool keeps waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(child.Running());
  ASSERT_TRUE(child.WaitFor(std::chrono::seconds(60), [&] { OpenDir(wait_dir); }));
  EXPECT_EQ(child.result().status, 0) << child.result().Describe();
}

TEST_F(WaitTest, KeyFolderNotReadyKeepsWaiting) {
  fs::path wait_dir = dir_ / "data";
  fs::create_directories(wait_dir);
  fs::path key_dir = wait_dir / "user" / "ramoops";
  Child child({"-w" + wait_dir.string(), "-k", key_dir.string()}, dir_, "");
  // Events arrive, but the key folder's parent is missing: each is logged and the wait goes on.
  const std::string not_ready = "key_dir " + key_dir.string() + " is not ready, 2";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!StderrHas(not_ready) && child.Running() && std::chrono::steady_clock::now() < end) {
    OpenDir(wait_dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(StderrHas(not_ready));
  EXPECT_TRUE(child.Running());
  fs::create_directories(wait_dir / "user");
  ASSERT_TRUE(child.WaitFor(std::chrono::seconds(60), [&] { OpenDir(wait_dir); }));
  Result r = child.result();
  EXPECT_EQ(r.status, 0) << r.Describe();
  EXPECT_TRUE(r.Logged('E', not_ready)) << r.err;
  EXPECT_TRUE(fs::is_directory(key_dir));
}

TEST_F(WaitTest, MissingWaitDir) {
  // The directory as the next word is no argument of -w: the default wait dir is watched and the
  // word ends the options, so -g never runs.
  fs::path wait_dir = dir_ / "data";
  fs::create_directories(wait_dir);
  Result r = Run({"-w", wait_dir.string(), "-g"}, root_.string());
  EXPECT_EQ(r.status, 254) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Failed to add watch for " + root_.string() + "/data/vendor_ce/0, 2")) << r.err;
  EXPECT_TRUE(r.Logged('I', "wait_for_dir ret = -2"));
  EXPECT_THAT(r.err, Not(HasSubstr("generate_keys")));

  fs::path missing = dir_ / "missing";
  r = Run({"-w" + missing.string(), "-g", "-k", keys_.string()});
  EXPECT_EQ(r.status, 254) << r.Describe();
  EXPECT_TRUE(r.Logged('E', "Failed to add watch for " + missing.string() + ", 2")) << r.err;
  EXPECT_FALSE(fs::exists(keys_));
}

}  // namespace
