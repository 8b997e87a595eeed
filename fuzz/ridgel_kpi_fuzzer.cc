// The fingerprint application's KPI records, written as rows of the CSV log: any hardware id and
// record bytes. Every row has the header's 25 columns.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/path_root.h"
#include "platform/properties/properties.h"
#include "security/fingerprint/ridgel_kpi.h"

namespace {

const std::string& Folder() {
  static const std::string folder = [] {
    const std::string made = fuzz_support::MakeTempFolder("ridgel_kpi_fuzzer");
    setenv(platform::kPathRootVariable, made.c_str(), 1);
    setenv(platform::kPropertyRootVariable, (made + "/properties").c_str(), 1);
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/kpi.csv";
  remove(path.c_str());
  if (size < 2) return 0;
  const uint16_t hwid = static_cast<uint16_t>(data[0] | data[1] << 8);
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>((size - 2) / kRidgelKpiRecordSize, kRidgelKpiMaxRecords));
  // Exactly the records' bytes, so that a read past them is caught.
  const std::vector<uint8_t> records(data + 2, data + 2 + count * kRidgelKpiRecordSize);
  kpi_print_all_results("/kpi.csv", hwid, records.data(), count);
  if (count == 0) return 0;
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size_t lines = 0;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    if (std::count(text.begin() + start, text.begin() + end, '\t') != 24) __builtin_trap();
  }
  if (lines != count + 1 || start != text.size()) __builtin_trap();
  return 0;
}
