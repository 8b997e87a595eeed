#include "base/cityhash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every line of the published outputs: "<n> <hash>" for the bytes (7 i + 1) mod 256, i < n, and
// "\"<text>\" <hash>" for ASCII strings. The lengths reach every branch (0..16, 17..32, 33..64, and
// the 64-byte loop once, twice and many times with every tail).
TEST(CityHash64Test, EqualsThePublishedOutputsOfItsVersion) {
  std::ifstream in(CITYHASH_OUTPUTS);
  ASSERT_TRUE(in) << CITYHASH_OUTPUTS;
  int checked = 0;
  bool longest = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::string bytes;
    std::string hex;
    if (line[0] == '"') {
      const size_t close = line.rfind('"');
      ASSERT_GT(close, 0u) << line;
      bytes = line.substr(1, close - 1);
      hex = line.substr(close + 2);
    } else {
      std::istringstream fields(line);
      size_t length = 0;
      ASSERT_TRUE(fields >> length >> hex) << line;
      for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>((7 * i + 1) & 255));
      longest = longest || length == 65537;
    }
    SCOPED_TRACE(line);
    EXPECT_EQ(CityHash64(bytes.data(), bytes.size()), std::stoull(hex, nullptr, 16));
    ++checked;
  }
  EXPECT_TRUE(longest);  // the file was read to its end
  EXPECT_GT(checked, 0);
}

// The hash reads only the bytes it is given, wherever they lie.
TEST(CityHash64Test, DependsOnlyOnTheBytesNotTheirAddress) {
  std::vector<char> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 5);
  for (size_t length : {3u, 15u, 31u, 63u, 64u, 65u, 200u}) {
    const uint64_t aligned = CityHash64(data.data(), length);
    std::vector<char> shifted(length + 1);
    std::copy(data.begin(), data.begin() + length, shifted.begin() + 1);
    EXPECT_EQ(CityHash64(shifted.data() + 1, length), aligned) << length;
  }
}

}  // namespace
