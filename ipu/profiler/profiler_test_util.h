// Helpers of the profiler tests of both programs: temporary folders and reading profile files.
#ifndef IPU_PROFILER_PROFILER_TEST_UTIL_H_
#define IPU_PROFILER_PROFILER_TEST_UTIL_H_

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>

#include "gtest/gtest.h"

namespace profiler_test {

// A fresh folder, removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "profiler_test.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Parses a profile file record by record with the checking parse. A file that does not end
// exactly after its last record fails the test.
template <typename Record>
std::vector<Record> ReadRecords(const std::string& path) {
  const std::string bytes = ReadFile(path);
  google::protobuf::io::ArrayInputStream stream(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream coded(&stream);
  std::vector<Record> records;
  while (coded.CurrentPosition() < static_cast<int>(bytes.size())) {
    Record record;
    bool clean_eof = false;
    if (!google::protobuf::util::ParseDelimitedFromCodedStream(&record, &coded, &clean_eof)) {
      ADD_FAILURE() << path << ": record " << records.size() << " does not parse";
      break;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace profiler_test

#endif  // IPU_PROFILER_PROFILER_TEST_UTIL_H_
