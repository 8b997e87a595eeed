/*
 * Reads file prefixes and replaces file contents through a temporary file and a rename. WriteNode
 * picks the path: an existing non-regular node is written directly, while a regular or missing
 * file goes through PendingFile in the order Open, Write, Close, Commit. Until the rename in
 * Commit the old file is untouched, which also lets its tail be copied into the new one. System
 * calls cut off by a signal before moving data are retried in the read and write loops.
 */
#include "security/ramoops/node_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace ramoops {
namespace {

// Closes `fd`, keeping errno of an earlier failure.
void CloseQuietly(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

// "pub.pem" gives ".", "/pub.pem" gives "/" and "/k/pub.pem" gives "/k".
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Flushes the folder entry of a renamed file (best effort).
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened by now, so a failure here is not reported.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Copies the bytes of `path` from `offset` to its end into `out`.
bool CopyTail(const std::string& path, off_t offset, PendingFile* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    // The offset is passed explicitly and advanced by hand; one at or past the end reads nothing
    // and counts as success.
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      CloseQuietly(fd);
      return false;
    }
    if (n == 0) break;
    if (!out->Write(chunk.data(), static_cast<size_t>(n))) {
      CloseQuietly(fd);
      return false;
    }
    offset += n;
  }
  ::close(fd);
  return true;
}

}  // namespace

bool ReadPrefix(const std::string& path, uint8_t* buf, size_t size, size_t* read_size) {
  *read_size = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, buf + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *read_size = done;
      CloseQuietly(fd);
      return false;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *read_size = done;
  ::close(fd);
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes no bytes would otherwise repeat forever, so it becomes an I/O error.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

mode_t DefaultFileMode() {
  // The umask can be read only by setting it, hence the second call that restores it. A umask of
  // 022 gives mode 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  // The path is set only once the temporary file exists, so a failed Open() that made no file
  // removes nothing.
  if (!temp_path_.empty() && !committed_) ::unlink(temp_path_.c_str());
}

bool PendingFile::Open(const std::string& final_path, mode_t mode) {
  final_path_ = final_path;
  // The same folder means the same file system, which rename() needs. "/k/pub.pem" gives
  // "/k/.pub.pem.XXXXXX".
  std::string pattern = DirName(final_path) + "/." + BaseName(final_path) + ".XXXXXX";
  // mkostemp() replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return false;
  temp_path_ = name.data();
  // fchmod() ignores the umask, so `mode` must already have it applied where that is wanted.
  if (::fchmod(fd_, mode) != 0) return false;
  return true;
}

void PendingFile::SetOwner(uid_t uid, gid_t gid) {
  if (fd_ >= 0 && ::fchown(fd_, uid, gid) != 0) {
    // Not allowed to hand the file over: it stays ours.
  }
}

bool PendingFile::Write(const uint8_t* data, size_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  return WriteAll(fd_, data, size);
}

bool PendingFile::Close() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  int fd = fd_;
  // Given up before the flush, so the destructor can't close the descriptor twice. Commit() does
  // not know whether the flush failed; callers must stop when this returns false.
  fd_ = -1;
  if (::fsync(fd) != 0) {
    CloseQuietly(fd);
    return false;
  }
  return ::close(fd) == 0;
}

bool PendingFile::Commit() {
  if (fd_ >= 0 || temp_path_.empty()) {
    errno = EBADF;
    return false;
  }
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) return false;
  committed_ = true;
  SyncDir(DirName(final_path_));
  return true;
}

WriteResult WriteNode(const std::string& path, const uint8_t* data, size_t size, const WriteOptions& options) {
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  // Only a missing file may go on to be created; other stat() errors end here.
  if (!exists && errno != ENOENT) return WriteResult::kOpenFailed;

  if (exists && !S_ISREG(st.st_mode)) {
    // A device node: written in place.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return WriteResult::kOpenFailed;
    if (!WriteAll(fd, data, size)) {
      CloseQuietly(fd);
      return WriteResult::kWriteFailed;
    }
    return ::close(fd) == 0 ? WriteResult::kOk : WriteResult::kWriteFailed;
  }

  // A regular file: replace it whole, through a symbolic link to the file it names.
  std::string target = path;
  if (exists) {
    // rename() over a symbolic link would replace the link itself, so the link is resolved first.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return WriteResult::kOpenFailed;
    target = resolved;
  }
  PendingFile file;
  if (!file.Open(target, exists ? (st.st_mode & 07777) : DefaultFileMode())) return WriteResult::kOpenFailed;
  if (exists) file.SetOwner(st.st_uid, st.st_gid);
  if (!file.Write(data, size)) return WriteResult::kWriteFailed;
  // With 4096 new bytes over an 8192-byte file, old bytes 4096 to 8191 are appended.
  if (options.keep_tail && exists && st.st_size > static_cast<off_t>(size)) {
    if (!CopyTail(target, static_cast<off_t>(size), &file)) return WriteResult::kWriteFailed;
  }
  if (!file.Close() || !file.Commit()) return WriteResult::kWriteFailed;
  return WriteResult::kOk;
}

}  // namespace ramoops
