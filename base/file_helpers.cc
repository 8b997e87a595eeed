#include "base/file_helpers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/logging.h"
#include "platform/device_files.h"

// Paths are used as the caller gives them: these helpers serve data folders and dump folders whose
// paths the programs build themselves. Existence and device checks go through the platform's
// device files, so that a simulated device node is seen where the real one is absent.
//
// Errors: the boolean helpers answer false and log nothing (a missing path is an ordinary answer);
// ListDirectory answers an empty list; DirectoryReader records the errno value of a failed open or
// read and logs it at ERROR, since a caller walking a folder wants to know why it stopped. Only
// ParentPath and a DirectoryReader used without an open folder stop the program: both are misuse
// by the caller, not conditions of the file system.
//
// Nothing here keeps state between calls except the DirectoryReader object itself, so every helper
// may be called from any thread; one DirectoryReader belongs to one thread at a time.

namespace {

// Whether a directory entry is a folder. The entry's own type is used when the file system fills
// it in; some leave it out (DT_UNKNOWN), and then the file itself is asked, without following a
// symbolic link, as the entry type would not follow it either.
bool IsDirectoryEntry(DIR* dir, const struct dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
  struct stat info;
  if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(info.st_mode);
}

// The entries every folder lists for itself and for its parent.
bool IsDotEntry(const struct dirent* entry) {
  const std::string name = entry->d_name;
  return name == "." || name == "..";
}

}  // namespace

// stat() follows symbolic links, so a dangling link does not exist.
bool PathExists(const std::string& path) {
  struct stat info;
  return platform::Stat(path.c_str(), &info) == 0;
}

// A regular file or a folder at a device's path is not a device; neither is a socket or a pipe.
bool IsDeviceFile(const std::string& path) {
  struct stat info;
  if (platform::Stat(path.c_str(), &info) != 0) return false;
  return S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode);
}

// The parent is the text before the last '/' (the empty text, which needs nothing, for a path
// right under the root) or "." for a bare name; it is created first. A folder that exists already,
// at any level, counts as created.
//
// Folders are created with mode 0755 (before the process's umask): readable by everyone, writable
// by the owner only. Dump and trace folders must not become places where any process can drop or
// replace files.
//
// Two processes creating the same tree at once both succeed: whichever loses the race to a level
// finds it existing.
bool CreateDirectoryRecursive(const std::string& path) {
  if (path.empty() || path == ".") return true;
  const std::string::size_type slash = path.rfind('/');
  std::string parent;
  if (slash == std::string::npos) {
    parent = ".";
  } else {
    parent = path.substr(0, slash);
  }
  if (!CreateDirectoryRecursive(parent)) return false;
  if (mkdir(path.c_str(), 0755) == 0) return true;
  return errno == EEXIST;
}

// The entries come in the stream's order, which is the file system's and not sorted. No error is
// logged: callers that must know why a folder could not be read use DirectoryReader. Symbolic
// links among the entries are listed as they are, not followed.
std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const struct dirent* entry = readdir(dir)) {
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// Only the last '/' counts: "a/b/" gives "a/b", "/x" gives "" and "/" gives "". A path without
// any '/' (a bare name, or the empty path) has no parent here; callers pass paths that they built
// from a folder and a name, so that is a broken invariant and stops the program.
//
//   ParentPath("/data/dump/graph0") == "/data/dump"
//   ParentPath("dump/") == "dump"
//   ParentPath("/x") == ""
std::string ParentPath(const std::string& path) {
  const std::string::size_type pos = path.rfind('/');
  CHECK(pos != std::string::npos) << "No parent path for " << path;
  return path.substr(0, pos);
}

DirectoryReader::~DirectoryReader() { Close(); }

void DirectoryReader::Close() {
  if (dir_ != nullptr) closedir(dir_);
  dir_ = nullptr;
}

bool DirectoryReader::Open(const std::string& path, int flags) {
  // Any open folder is closed first, also when this open fails.
  Close();
  dir_ = opendir(path.c_str());
  if (dir_ == nullptr) {
    error_ = errno;
    LOG(ERROR) << "Error opening directory '" << path << "': " << base_logging::StrError(error_);
    return false;
  }
  error_ = 0;
  flags_ = flags;
  return true;
}

// Occurrences are found left to right and never overlap: ReplaceAll("aaa", "aa", "b") is "ba".
// The replacement text is not searched again, so `to` may contain `from`. An empty `from` would
// match everywhere: the text comes back unchanged.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string result;
  result.reserve(text.size());
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type found = text.find(from, start);
    if (found == std::string::npos) break;
    result.append(text, start, found - start);
    result.append(to);
    start = found + from.size();
  }
  result.append(text, start, std::string::npos);
  return result;
}

const struct dirent* DirectoryReader::Next() {
  CHECK(dir_ != nullptr);
  while (true) {
    // readdir answers null both at the end and on an error; only errno tells them apart.
    errno = 0;
    error_ = 0;
    const struct dirent* entry = readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) {
        error_ = errno;
        LOG(ERROR) << "Error reading directory: " << base_logging::StrError(error_);
      }
      return nullptr;
    }
    if ((flags_ & kDirectoriesOnly) != 0 && !IsDirectoryEntry(dir_, entry)) continue;
    if ((flags_ & kSkipDots) != 0 && IsDotEntry(entry)) continue;
    return entry;
  }
}
