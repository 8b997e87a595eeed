// Reading and writing the tool's files and region nodes.
//
// Regular files are never rewritten in place: new contents go to a temporary file in the same folder,
// which is flushed and then renamed over the old file, so a failure leaves the old contents. Device
// nodes (and other non-regular files) are written in place.
#ifndef SECURITY_RAMOOPS_NODE_IO_H_
#define SECURITY_RAMOOPS_NODE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ramoops {

// Reads from the start of `path` into `buf` until `size` bytes are read or the file ends; bytes past
// what was read are left as they were. False (errno set) when the file cannot be opened or a read
// fails; *read_size gets the number of bytes read.
bool ReadPrefix(const std::string& path, uint8_t* buf, size_t size, size_t* read_size);

// Writes all of `size` bytes to `fd`, going on after short writes. False (errno set) on failure.
bool WriteAll(int fd, const uint8_t* data, size_t size);

// The default creation mode of new files for this process (0666 less the umask).
mode_t DefaultFileMode();

// A file made beside its final path and moved into place by Commit(). An uncommitted temporary file
// is removed when the object goes away.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the temporary file with `mode`. False (errno set) when it cannot be created.
  bool Open(const std::string& final_path, mode_t mode);
  // Gives the new file this owner (best effort).
  void SetOwner(uid_t uid, gid_t gid);
  bool Write(const uint8_t* data, size_t size);
  // Flushes the contents to storage and closes the temporary file.
  bool Close();
  // Renames the closed temporary file over the final path.
  bool Commit();

 private:
  std::string final_path_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};

enum class WriteResult { kOk, kOpenFailed, kWriteFailed };

struct WriteOptions {
  // For a regular file: keep the old bytes past the new data (otherwise the file ends with the data).
  bool keep_tail = false;
};

// Writes `data` at offset 0 of `path`. A regular file keeps its mode (and owner, where allowed); a
// missing file is made with the default creation mode. kOpenFailed when the node or the temporary file
// cannot be opened, kWriteFailed when writing, flushing, closing or renaming fails.
WriteResult WriteNode(const std::string& path, const uint8_t* data, size_t size, const WriteOptions& options);

}  // namespace ramoops

#endif  // SECURITY_RAMOOPS_NODE_IO_H_
