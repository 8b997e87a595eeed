#include "base/hash.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

// Debian's FarmHash library exports each variant of the hash under its own namespace; its header
// only declares the dispatching functions, which that build also tweaks, so the variant is declared
// here.
namespace farmhashxo {
uint64_t Hash64(const char* s, size_t len);
}  // namespace farmhashxo

namespace {

std::string Bytes(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  return bytes;
}

TEST(HashStringTest, EmptyString) {
  EXPECT_EQ(HashString("", 0), 0x9ae16a3b2f904014ull);
}

TEST(HashStringTest, MatchesFarmHashXoForEveryLengthBranch) {
  // 0 to 300 covers every branch (0-3, 4-7, 8-16, 17-32, 33-64, 65-96, 97-256 in one or more
  // rounds, over 256); the longer ones run the long-input loop several times.
  for (size_t length = 0; length <= 300; ++length) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      const std::string bytes = Bytes(length, seed + static_cast<uint32_t>(length) * 7);
      ASSERT_EQ(HashString(bytes.data(), bytes.size()),
                farmhashxo::Hash64(bytes.data(), bytes.size()) ^ 0x5b)
          << "length " << length << " seed " << seed;
    }
  }
  for (size_t length : {511u, 512u, 513u, 4096u, 100000u}) {
    const std::string bytes = Bytes(length, 9);
    EXPECT_EQ(HashString(bytes.data(), bytes.size()),
              farmhashxo::Hash64(bytes.data(), bytes.size()) ^ 0x5b)
        << "length " << length;
  }
}

TEST(HashStringTest, ReadsOnlyTheGivenBytes) {
  const std::string text = "kernlet_model_latin";
  const std::string longer = text + "XYZ";
  EXPECT_EQ(HashString(longer.data(), text.size()), HashString(text.data(), text.size()));
  EXPECT_NE(HashString(text.data(), text.size()), HashString(text.data(), text.size() - 1));
}

}  // namespace
