/*
 * Converts between integers, strings of '0' and '1' characters, and packed bytes, all with the
 * most significant bit first. Fields are written by encoding a value and laying it over a word
 * string, and read by cutting out a range and decoding it. The functions share no state. Ranges
 * and widths that do not fit end the program through a CHECK.
 */
#include "ipu/compiler/assembler/bit_string.h"

#include <cstdint>
#include <sstream>

#include "base/logging.h"
#include "base/math_helpers.h"

namespace assembler {

std::string EncodeValue(int value, int width) {
  CHECK(width > 0) << "width must be positive";
  std::string bits(static_cast<size_t>(width), '0');
  // The 64-bit copy lets a negative value supply sign bits for widths above 32 as well. Example:
  // -3 in 6 bits gives 111101.
  int64_t rest = value;
  for (int i = width - 1; i >= 0; --i) {
    if ((rest & 1) != 0) bits[static_cast<size_t>(i)] = '1';
    rest >>= 1;  // arithmetic: a negative value keeps shifting in ones
  }
  return bits;
}

int DecodeValue(const std::string& bits) {
  const size_t width = bits.size();
  CHECK_LE(width, 8 * sizeof(int));
  // The weight of the next character. An empty string has no first weight; it starts from 1 so
  // that the final check refuses it.
  int64_t position_value = width > 0 ? int64_t{1} << (width - 1) : 1;
  // The sum is unsigned, so 32 ones add up to 0xffffffff without signed overflow, which is
  // returned as -1.
  uint32_t value = 0;
  for (char c : bits) {
    if (c == '1') value += static_cast<uint32_t>(position_value);
    position_value /= 2;
  }
  // The weight is halved once per character and ends at 0: for three characters it runs 4, 2, 1,
  // 0. An empty string leaves it at 1 and fails here.
  CHECK(0 == position_value) << "Error decoding " << bits << "; position_value is " << position_value;
  return static_cast<int>(value);
}

std::string EncodeBit(bool bit) { return bit ? "1" : "0"; }

std::string GetBits(const std::string& bitstring, int offset, int length) {
  CHECK(offset + length <= static_cast<int>(bitstring.size()))
      << "Invalid range: offset = " << offset << ", length = " << length;
  return bitstring.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
}

void SetBits(const std::string& value, int offset, std::string* bitstring) {
  const int length = static_cast<int>(value.size());
  CHECK(offset >= 0);
  CHECK(offset + length <= static_cast<int>(bitstring->length()));
  // As many characters are replaced as are inserted, so the word keeps its length and later
  // offsets stay valid.
  bitstring->replace(static_cast<size_t>(offset), value.size(), value);
}

std::string JoinBitStrings(const std::vector<std::string>& parts, const std::string& separator) {
  std::string joined;
  for (const std::string& part : parts) {
    joined += part;
    joined += separator;
  }
  return joined;
}

std::vector<std::string> SplitString(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, delimiter)) pieces.push_back(piece);
  return pieces;
}

std::string ReverseBytes(const std::string& bitstring) {
  // Stops when the length is not a multiple of 8.
  const int64_t count = base::DivideExactly(static_cast<int64_t>(bitstring.size()), 8);
  std::string reversed;
  reversed.reserve(bitstring.size());
  for (int64_t i = count - 1; i >= 0; --i) reversed.append(bitstring, static_cast<size_t>(i * 8), 8);
  return reversed;
}

std::vector<uint8_t> BitStringToBytes(const std::string& bitstring) {
  std::vector<uint8_t> bytes((bitstring.size() + 7) / 8, 0);
  for (size_t i = 0; i < bitstring.size(); ++i) {
    // Character 9, for example, goes to byte 1 with the mask 0x80 >> 1 = 0x40.
    if (bitstring[i] == '1') bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | (0x80u >> (i % 8)));
  }
  return bytes;
}

std::string BytesToBitString(const std::vector<uint8_t>& bytes) {
  std::string bits;
  bits.reserve(bytes.size() * 8);
  for (uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) bits.push_back(((byte >> bit) & 1) != 0 ? '1' : '0');
  }
  return bits;
}

}  // namespace assembler
