// Bit strings: the textual form in which machine words are built and taken apart. A bit string is
// a std::string of the characters '0' and '1', most significant bit first.
#ifndef IPU_COMPILER_ASSEMBLER_BIT_STRING_H_
#define IPU_COMPILER_ASSEMBLER_BIT_STRING_H_

#include <cstdint>
#include <string>
#include <vector>

namespace assembler {

// The low `width` bits of `value` (two's complement for negative values), most significant first.
// Higher bits are dropped without a check; `width` must be positive.
std::string EncodeValue(int value, int width);

// The unsigned value of `bits` read most significant first (only '1' counts as a one), returned
// as its 32-bit pattern. At most 32 characters; an empty string stops the program.
int DecodeValue(const std::string& bits);

// "1" or "0".
std::string EncodeBit(bool bit);

// The `length` characters of `bitstring` from `offset`.
std::string GetBits(const std::string& bitstring, int offset, int length);

// Overwrites as many characters of `*bitstring` as `value` has, from `offset`.
void SetBits(const std::string& value, int offset, std::string* bitstring);

// Every part followed by `separator`, concatenated (the separator also follows the last part).
std::string JoinBitStrings(const std::vector<std::string>& parts, const std::string& separator);

// The pieces of `text` between delimiters, as std::getline reads them: empty pieces between
// adjacent delimiters are kept, a trailing delimiter adds no empty piece, an empty text has none.
std::vector<std::string> SplitString(const std::string& text, char delimiter);

// The groups of 8 characters in reverse order; the length must be a multiple of 8.
std::string ReverseBytes(const std::string& bitstring);

// ceil(length / 8) bytes: character i sets the bit 0x80 >> (i % 8) of byte i / 8 when it is '1';
// the low bits of a last partial byte are 0.
std::vector<uint8_t> BitStringToBytes(const std::string& bitstring);

// 8 characters per byte, bit 7 first.
std::string BytesToBitString(const std::vector<uint8_t>& bytes);

}  // namespace assembler

#endif  // IPU_COMPILER_ASSEMBLER_BIT_STRING_H_
