/*
 * Keeps each property as a small file in a root folder and serves it through C functions. The
 * getters all end in ReadValue, which checks the name, reads the file and turns down malformed
 * content; they differ in how they interpret the text and when they fall back to the default.
 * property_set checks the name by the same rule, creates the folder and replaces the file by a
 * rename. Nothing is cached or locked in the process: the root is looked up and the file opened
 * anew on each call.
 */
#include "platform/properties/properties.h"

#include <android/log.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/path_root.h"

namespace platform {
namespace {

constexpr char kLogTag[] = "properties";
constexpr size_t kMaxNameLength = 200;

// A name is a file name of the root: letters, digits and ". _ - @ :", not starting with '.'.
bool ValidName(const char* key) {
  // Refusing a leading dot shuts out "." and "..", and also keeps property names apart from the
  // temporary files of property_set, which start with one.
  if (key == nullptr || key[0] == '\0' || key[0] == '.') return false;
  size_t length = 0;
  for (const char* p = key; *p != '\0'; ++p, ++length) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '@' || c == ':';
    // `length` counts the characters before this one, so a name of 200 passes and the 201st
    // character fails it.
    if (!ok || length >= kMaxNameLength) return false;
  }
  return true;
}

// Creates `path` and its missing parents.
bool MakeFolders(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the leading slash: "/data/property" yields "/data", then the
    // whole path once no slash is left.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // An existing entry is accepted whatever its kind; if it is not a folder, a later step fails.
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Reads the value of `key`; false when it is unset or unreadable.
bool ReadValue(const char* key, char* value, int* length) {
  if (!ValidName(key)) return false;
  const std::string path = PropertyRoot() + "/" + key;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte more than a valid value with its terminator needs, so an oversized file shows in
  // `total` without being read to its end.
  char buffer[PROPERTY_VALUE_MAX + 1];
  size_t total = 0;
  while (total < sizeof(buffer)) {
    const ssize_t n = read(fd, buffer + total, sizeof(buffer) - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  // An embedded NUL would make the returned length differ from strlen of the value.
  if (total > PROPERTY_VALUE_MAX - 1 || memchr(buffer, '\0', total) != nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kLogTag, "property %s: malformed value file, ignored", key);
    return false;
  }
  memcpy(value, buffer, total);
  value[total] = '\0';
  *length = static_cast<int>(total);
  return true;
}

}  // namespace

std::string PropertyRoot() {
  const char* root = getenv(kPropertyRootVariable);
  // An empty variable counts as unset.
  if (root != nullptr && root[0] != '\0') return root;
  return PathUnderRoot(kDefaultPropertyFolder);
}

}  // namespace platform

extern "C" {

int property_get(const char* key, char* value, const char* default_value) {
  int length = 0;
  if (platform::ReadValue(key, value, &length)) return length;
  const char* fallback = default_value != nullptr ? default_value : "";
  // A long default is cut to 91 characters, which leaves room for the terminator.
  const size_t n = strnlen(fallback, PROPERTY_VALUE_MAX - 1);
  memcpy(value, fallback, n);
  value[n] = '\0';
  return static_cast<int>(n);
}

int property_set(const char* key, const char* value) {
  if (value == nullptr) value = "";
  const size_t length = strlen(value);
  if (!platform::ValidName(key) || length > PROPERTY_VALUE_MAX - 1) {
    __android_log_print(ANDROID_LOG_ERROR, platform::kLogTag, "property_set(\"%s\") refused: %s",
                        key != nullptr ? key : "(null)",
                        platform::ValidName(key) ? "value too long" : "invalid name");
    return -1;
  }
  const std::string root = platform::PropertyRoot();
  if (!platform::MakeFolders(root)) return -1;
  // The temporary file lies in the same folder as its target, so the rename stays within one file
  // system and replaces the old value in one step. mkostemp gives each concurrent writer a file of
  // its own.
  std::string temp = root + "/." + key + ".XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return -1;
  // mkostemp creates the file for its owner alone; processes of other users must be able to read
  // it too.
  bool ok = fchmod(fd, 0644) == 0;
  size_t written = 0;
  while (ok && written < length) {
    const ssize_t n = write(fd, value + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure, or the loop might never end.
    ok = n > 0;
    if (ok) written += static_cast<size_t>(n);
  }
  // close comes first in the expression so that it also runs after a failed write; its own error
  // fails the call as well.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), (root + "/" + key).c_str()) != 0) {
    unlink(temp.c_str());
    __android_log_print(ANDROID_LOG_ERROR, platform::kLogTag, "property_set(\"%s\") failed: %s", key,
                        strerror(errno));
    return -1;
  }
  return 0;
}

bool property_get_bool(const char* key, bool default_value) {
  char value[PROPERTY_VALUE_MAX];
  int length = 0;
  if (!platform::ReadValue(key, value, &length)) return default_value;
  for (const char* yes : {"1", "y", "yes", "on", "true"}) {
    if (strcmp(value, yes) == 0) return true;
  }
  for (const char* no : {"0", "n", "no", "off", "false"}) {
    if (strcmp(value, no) == 0) return false;
  }
  return default_value;
}

int64_t property_get_int64(const char* key, int64_t default_value) {
  char value[PROPERTY_VALUE_MAX];
  int length = 0;
  if (!platform::ReadValue(key, value, &length) || length == 0) return default_value;
  // The whole value is the number: strtoll would skip leading white space, which the end check
  // cannot see, so " 12" would read as 12 while "12 " reads as unset.
  if (isspace(static_cast<unsigned char>(value[0]))) return default_value;
  char* end = nullptr;
  errno = 0;
  // strtoll reports overflow only through errno, hence the reset before it. The check of *end
  // rejects trailing text such as "12abc".
  const long long parsed = strtoll(value, &end, 0);
  if (errno != 0 || end == value || *end != '\0') return default_value;
  return parsed;
}

int32_t property_get_int32(const char* key, int32_t default_value) {
  const int64_t value = property_get_int64(key, INT64_MIN);
  // Out of range gives the default, not a truncated number: 4294967296 would otherwise become 0.
  if (value == INT64_MIN || value < INT32_MIN || value > INT32_MAX) {
    // INT64_MIN itself is out of the int32 range, so the marker never hides a real value.
    return default_value;
  }
  return static_cast<int32_t>(value);
}

}  // extern "C"
