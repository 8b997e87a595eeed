// ramoops_keytool: keeps the RSA key pair that protects the encrypted crash logs of the ramoops region,
// publishes its public key into the metadata region, and hands the crash-log key to the pstore driver
// or decrypts the region in place.

#include <dirent.h>
#include <getopt.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/path_root.h"
#include "security/ramoops/ramoops_keys.h"
#include "security/ramoops/ramoops_log.h"

namespace ramoops {
namespace {

constexpr char kDefaultMetaNode[] = "/dev/access-metadata";
constexpr char kDefaultRamoopsNode[] = "/dev/access-ramoops";
constexpr char kDefaultMetaSize[] = "/sys/devices/soc/soc:access_ramoops@0/misc/access-metadata/size";
constexpr char kDefaultRamoopsSize[] = "/sys/devices/soc/soc:access_ramoops@1/misc/access-ramoops/size";
constexpr char kDefaultKeyDir[] = "/data/vendor_ce/0/ramoops";
constexpr char kDefaultWaitDir[] = "/data/vendor_ce/0";

// Room for ten events with names of maximal length.
constexpr size_t kInotifyBufferSize = 10 * (sizeof(struct inotify_event) + NAME_MAX + 1);

void help(const char* name) {
  std::fprintf(stderr, "usage: %s <-l|-d|-g> [-m <meta node>] [-r <ramoops node>] [-k <key_dir>] [-c]\n", name);
  std::fprintf(stderr, "    -l            Load keys from disk to meta node\n");
  std::fprintf(stderr, "                  (may be used with -g)\n");
  std::fprintf(stderr, "    -D            Decrypt AES key and write to sysfs\n");
  std::fprintf(stderr, "    -d            Decrypt ramoops using meta node and private key\n");
  std::fprintf(stderr, "    -e            Encrypt ramoops using meta node and private key (for test)\n");
  std::fprintf(stderr, "    -g [-f]       (force) Generate public/private key pair\n");
  std::fprintf(stderr, "    -c            Use mincrypt format for public key\n");
  std::fprintf(stderr, "    -i            Log some info on nodes and sizes\n");
  std::fprintf(stderr, "    -m <meta>     Use supplied file as meta node\n");
  std::fprintf(stderr, "    -r <ramoops>  Use supplied file as ramoops node\n");
  std::fprintf(stderr, "    -M <meta>     Use supplied file as meta size\n");
  std::fprintf(stderr, "    -R <ramoops>  Use supplied file as ramoops size\n");
  std::fprintf(stderr, "    -k <key dir>  Use supplied directory as key storage\n");
  std::fprintf(stderr, "    -w [wait dir] Wait for [wait dir] to become available\n");
  std::fprintf(stderr, "    -v            Output some extra information to log\n\n");
  std::fprintf(stderr, "Defaults:\n");
  std::fprintf(stderr, "   meta node   : %s\n", kDefaultMetaNode);
  std::fprintf(stderr, "   ramoops node: %s\n", kDefaultRamoopsNode);
  std::fprintf(stderr, "   key dir     : %s\n", kDefaultKeyDir);
  std::fprintf(stderr, "   wait dir    : %s\n", kDefaultWaitDir);
}

// Waits until the key dir opens as a directory or can be created, testing it each time a directory in
// (or the) wait dir is opened. 0, or minus a system error number.
int wait_for_dir(const std::string& key_dir, const std::string& wait_dir) {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    RAMOOPS_LOGE("Failed to inotify_init, %d\n", error);
    return -error;
  }
  if (inotify_add_watch(fd, wait_dir.c_str(), IN_ALL_EVENTS) < 0) {
    int error = errno;
    RAMOOPS_LOGE("Failed to add watch for %s, %d\n", wait_dir.c_str(), error);
    ::close(fd);
    return -error;
  }

  alignas(struct inotify_event) char buffer[kInotifyBufferSize];
  for (;;) {
    ssize_t length = ::read(fd, buffer, sizeof(buffer));
    if (length == 0) continue;
    if (length < 0) {
      int error = errno;
      if (error == EINTR) continue;
      RAMOOPS_LOGW("read() from inotify fd returned %d\n", error);
      ::close(fd);
      return -error;
    }
    size_t offset = 0;
    while (offset + sizeof(struct inotify_event) <= static_cast<size_t>(length)) {
      struct inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof(event));
      offset += sizeof(event) + event.len;
      if ((event.mask & IN_OPEN) == 0 || (event.mask & IN_ISDIR) == 0) continue;
      RAMOOPS_LOGI("%s: received event mask %08x\n", wait_dir.c_str(), event.mask);
      DIR* dir = ::opendir(key_dir.c_str());
      if (dir != nullptr) {
        ::closedir(dir);
        ::close(fd);
        return 0;
      }
      if (::mkdir(key_dir.c_str(), 0700) == 0) {
        ::close(fd);
        return 0;
      }
      RAMOOPS_LOGE("key_dir %s is not ready, %d\n", key_dir.c_str(), errno);
    }
  }
}

// Region size as reported: the signed size widened to 64 bits, shown unsigned.
size_t ReportedSize(int32_t size) { return static_cast<size_t>(static_cast<int64_t>(size)); }

int Run(int argc, char** argv) {
  bool load = false;
  bool decrypt_key = false;
  bool decrypt_log = false;
  bool encrypt_log = false;
  bool generate = false;
  bool force = false;
  bool mincrypt = false;
  bool info = false;
  bool wait = false;
  int verbose = 0;
  // The built-in paths are the platform's; they are looked up under the path root.
  std::string meta_node = platform::PathUnderRoot(kDefaultMetaNode);
  std::string ramoops_node = platform::PathUnderRoot(kDefaultRamoopsNode);
  std::string meta_size = platform::PathUnderRoot(kDefaultMetaSize);
  std::string ramoops_size = platform::PathUnderRoot(kDefaultRamoopsSize);
  std::string key_dir = platform::PathUnderRoot(kDefaultKeyDir);
  std::string wait_dir = platform::PathUnderRoot(kDefaultWaitDir);

  // '+': the first word that is not an option ends the options; it and the words after it are ignored.
  int opt;
  while ((opt = getopt(argc, argv, "+lDdegfcivm:r:M:R:k:w::")) != -1) {
    switch (opt) {
      case 'l':
        load = true;
        break;
      case 'D':
        decrypt_key = true;
        break;
      case 'd':
        decrypt_log = true;
        break;
      case 'e':
        encrypt_log = true;
        break;
      case 'g':
        generate = true;
        break;
      case 'f':
        force = true;
        break;
      case 'c':
        mincrypt = true;
        break;
      case 'i':
        info = true;
        break;
      case 'v':
        ++verbose;
        break;
      case 'm':
        meta_node = optarg;
        break;
      case 'r':
        ramoops_node = optarg;
        break;
      case 'M':
        meta_size = optarg;
        break;
      case 'R':
        ramoops_size = optarg;
        break;
      case 'k':
        key_dir = optarg;
        break;
      case 'w':
        wait = true;
        wait_dir = optarg != nullptr ? std::string(optarg) : platform::PathUnderRoot(kDefaultWaitDir);
        break;
      default:
        help(argv[0]);
        return 2;
    }
  }
  if (!load && !decrypt_key && !decrypt_log && !encrypt_log && !generate && !info && !wait) {
    help(argv[0]);
    return 2;
  }

  int ret;
  if (info) {
    RAMOOPS_LOGI("ramoops region size = %zu\n", ReportedSize(get_region_size(ramoops_size)));
    RAMOOPS_LOGI("metadata region size = %zu\n", ReportedSize(get_region_size(meta_size)));
  }
  if (wait) {
    ret = wait_for_dir(key_dir, wait_dir);
    RAMOOPS_LOGI("wait_for_dir ret = %d\n", ret);
    if (ret != 0) return ret;
  }
  if (decrypt_key) {
    ret = decrypt_keys(key_dir, meta_node, verbose > 0);
    RAMOOPS_LOGI("decrypt_keys ret = %d\n", ret);
    if (ret != 0) return -1;
  }
  if (generate) {
    ret = generate_keys(key_dir, force);
    RAMOOPS_LOGI("generate_keys ret = %d\n", ret);
    if (ret != 0) return ret;
  }
  if (load) {
    ret = load_rsa_keys(key_dir, meta_node, mincrypt);
    RAMOOPS_LOGI("load_rsa_keys ret = %d\n", ret);
    if (ret != 0) return ret;
  }
  if (encrypt_log) {
    ret = encrypt_logs(meta_node, ramoops_node, ramoops_size);
    RAMOOPS_LOGI("encrypt_logs ret = %d\n", ret);
    if (ret != 0) return -1;
  }
  if (decrypt_log) {
    ret = decrypt_logs(key_dir, meta_node, ramoops_node, ramoops_size);
    RAMOOPS_LOGI("decrypt_logs ret = %d\n", ret);
    if (ret != 0) return ret;
  }
  return 0;
}

}  // namespace
}  // namespace ramoops

int main(int argc, char** argv) { return ramoops::Run(argc, argv); }
