// File and directory helpers.
#ifndef BASE_FILE_HELPERS_H_
#define BASE_FILE_HELPERS_H_

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

// Whether `path` can be stat'ed. Device nodes are looked up through the platform's device files,
// so simulated nodes count.
bool PathExists(const std::string& path);

// The system's memory page size in bytes.
int64_t system_page_size();

// Whether `path` can be stat'ed and is a character or block device.
bool IsDeviceFile(const std::string& path);

// Creates `path` and every missing parent folder, with mode 0755. The empty path and "." succeed at
// once, and so does a folder that already exists. False when a folder cannot be created.
bool CreateDirectoryRecursive(const std::string& path);

// The text before the last '/' of `path` ("" for "/x"). A path without '/' has no parent and stops
// the program.
std::string ParentPath(const std::string& path);

// Every entry name of the folder in the order the system returns them, "." and ".." included;
// empty when the folder cannot be opened.
std::vector<std::string> ListDirectory(const std::string& path);

// Reads the entries of one folder, optionally only sub-folders and without "." and "..".
class DirectoryReader {
 public:
  // Flags of Open.
  static constexpr int kDirectoriesOnly = 1 << 0;
  static constexpr int kSkipDots = 1 << 1;

  DirectoryReader() = default;
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Closes any open folder and opens `path`; on failure records and logs the error.
  bool Open(const std::string& path, int flags);
  // The next entry that the flags let through, or null at the end of the folder or on a read
  // error (see HasError). The entry stays valid until the next call. Needs an open folder.
  const struct dirent* Next();
  // Whether the last Open or Next recorded an error.
  bool HasError() const { return error_ != 0; }
  // The recorded errno value, 0 when none.
  int error() const { return error_; }
  void Close();

 private:
  DIR* dir_ = nullptr;
  int error_ = 0;
  int flags_ = 0;
};

// `text` with every non-overlapping occurrence of `from`, searched left to right, replaced by `to`.
// An empty `from` leaves the text unchanged.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to);

#endif  // BASE_FILE_HELPERS_H_
