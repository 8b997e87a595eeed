// The word layout, the bit-string helpers, the lookup maps and the lane resources.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler_test_util.h"
#include "ipu/compiler/assembler/bit_string.h"
#include "ipu/compiler/assembler/hex_string_map.h"
#include "ipu/compiler/assembler/lane_resource.h"
#include "ipu/compiler/assembler/string_hex_map.h"
#include "ipu/compiler/assembler/vliw_format.h"

namespace assembler {
namespace {

using assembler_testing::Literal;

// The fields follow each other without gaps: 9 padding bits, 9 + 43 = 52, 52 + 38 = 90, 90 + 12 =
// 102, 102 + 16 = 118 and 118 + 10 = 128.
TEST(VliwFormatTest, FieldsTileTheWordWhereTheLayoutPutsThem) {
  const VliwFormat format;
  EXPECT_EQ(format.scalar_.GetWidth(), 43);
  EXPECT_EQ(format.math_.GetWidth(), 38);
  EXPECT_EQ(format.memory_.GetWidth(), 12);
  EXPECT_EQ(format.GetWidth(), 128);
  EXPECT_EQ(format.GetScalarOffset(), 9);
  EXPECT_EQ(format.GetMathOffset(), 52);
  EXPECT_EQ(format.GetMemoryOffset(), 90);
  EXPECT_EQ(format.GetImmediateOffset(), 102);
  EXPECT_EQ(format.GetMemoryImmediateOffset(), 118);
  EXPECT_EQ(format.GetMemoryImmediateOffset() + format.memory_immediate_width_, format.GetWidth());

  // Word positions of the lane fields (label, word offset).
  struct Field {
    const char* label;
    int offset;
    int expected;
  };
  const LaneFormat& s = format.scalar_;
  const LaneFormat& v = format.math_;
  const LaneFormat& m = format.memory_;
  // A lane's getters count from the start of the lane, so the lane's own offset is added to get a
  // position in the word. Example: the second scalar opcode is at 9 + 9 = 18.
  const int so = format.GetScalarOffset(), vo = format.GetMathOffset(), mo = format.GetMemoryOffset();
  // The memory immediate of the scalar lane has no bits of its own. Its high part starts at 16,
  // inside the first opcode field (12 to 17), and its low part at 44, where the fourth source
  // field starts.
  const Field fields[] = {
      {"Sop0", so + s.GetOpcodeOffset(0), 12},      {"Sop1", so + s.GetOpcodeOffset(1), 18},
      {"Sd0", so + s.GetDestinationOffset(0), 24},  {"Sd1", so + s.GetDestinationOffset(1), 28},
      {"Ss0", so + s.GetSourceOffset(0), 32},       {"Ss4", so + s.GetSourceOffset(4), 48},
      {"Vop0", vo + v.GetOpcodeOffset(0), 54},      {"Vop1", vo + v.GetOpcodeOffset(1), 60},
      {"Vd0", vo + v.GetDestinationOffset(0), 66},  {"Vs0", vo + v.GetSourceOffset(0), 74},
      {"Vs3", vo + v.GetSourceOffset(3), 86},       {"Mop", mo + m.GetOpcodeOffset(0), 90},
      {"Md0", mo + m.GetDestinationOffset(0), 94},  {"Ms0", mo + m.GetSourceOffset(0), 98},
      {"memimm high", so + s.GetMemoryImmediateHighOffset(), 16},
      {"memimm low", so + s.GetMemoryImmediateLowOffset(), 44},
  };
  for (const Field& field : fields) EXPECT_EQ(field.offset, field.expected) << field.label;
  // Relative to the lane, the second opcode comes after three mode bits and six opcode bits, which
  // makes 9.
  EXPECT_EQ(s.GetOpcodeOffset(1), 9);
  EXPECT_EQ(s.GetSourceOffset(4), 39);
  // Only the scalar lane has a broadcast source, its fifth source field; -1 means that a lane has
  // none. A default LaneFormat has none either, and no width.
  EXPECT_EQ(s.broadcast_source_, 4);
  EXPECT_EQ(v.broadcast_source_, -1);
  EXPECT_EQ(LaneFormat().broadcast_source_, -1);
  EXPECT_EQ(LaneFormat().GetWidth(), 0);
}

TEST(BitStringTest, ValuesAreWrittenMostSignificantBitFirst) {
  struct Case {
    int value;
    int width;
    const char* bits;
  };
  // 18 does not fit into 4 bits: the 16 is dropped and 2 remains. -3 in 6 bits is 64 - 3 = 61, or
  // 111101.
  const Case cases[] = {{5, 4, "0101"}, {-1, 4, "1111"}, {18, 4, "0010"}, {63, 6, "111111"}, {-3, 6, "111101"}};
  for (const Case& c : cases) EXPECT_EQ(EncodeValue(c.value, c.width), c.bits) << c.value << "/" << c.width;
  EXPECT_EQ(DecodeValue("0101"), 5);
  // All 32 bits set is the pattern of -1, the widest input that DecodeValue takes.
  EXPECT_EQ(DecodeValue(std::string(32, '1')), -1);
  EXPECT_EQ(DecodeValue("1"), 1);
  EXPECT_EQ(EncodeBit(true), "1");
  EXPECT_EQ(EncodeBit(false), "0");
  EXPECT_EQ(GetBits("0011010", 2, 3), "110");
  std::string target = "0000";
  SetBits("11", 1, &target);
  EXPECT_EQ(target, "0110");
  EXPECT_EQ(JoinBitStrings({"01", "10"}, ""), "0110");
  EXPECT_EQ(JoinBitStrings({"01", "10"}, "\n"), "01\n10\n");
}

TEST(BitStringTest, SplitReadsLikeGetline) {
  EXPECT_EQ(SplitString("a.b..c", '.'), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(SplitString("a.", '.'), (std::vector<std::string>{"a"}));
  EXPECT_EQ(SplitString(".a", '.'), (std::vector<std::string>{"", "a"}));
  EXPECT_TRUE(SplitString("", '.').empty());
}

TEST(BitStringTest, BytesPackTheFirstCharacterIntoBitSevenOfTheFirstByte) {
  // Only the two ends of a 128-character word are set. The first character has to land in bit 7 of
  // byte 0 and the last in bit 0 of byte 15.
  const std::string word = "1" + std::string(126, '0') + "1";
  const std::vector<uint8_t> bytes = BitStringToBytes(word);
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[15], 0x01);
  EXPECT_EQ(BytesToBitString(bytes), word);

  // Twelve characters need two bytes, and the last four bits are filled with zeros. The way back
  // therefore gives 16 characters, not the original 12.
  const std::vector<uint8_t> partial = BitStringToBytes("101100001111");
  EXPECT_EQ(partial, (std::vector<uint8_t>{0xb0, 0xf0}));
  EXPECT_EQ(BytesToBitString(partial), "1011000011110000");

  EXPECT_EQ(ReverseBytes(std::string(8, '0') + std::string(8, '1')), std::string(8, '1') + std::string(8, '0'));
  // The groups 00000001, 10000000 and 11111111 change places, but the bits inside each keep their
  // order.
  EXPECT_EQ(ReverseBytes("000000011000000011111111"), "111111111000000000000001");
}

TEST(BitStringDeathTest, RefusesWhatItCannotRepresent) {
  struct Case {
    const char* what;
    void (*run)();
    const char* message;
  };
  // The lambdas capture nothing, so they convert to the plain function pointers of the table; a
  // target string has to be made inside its lambda.
  const Case cases[] = {
      {"zero width", [] { EncodeValue(1, 0); }, "Check failed: width > 0 width must be positive"},
      {"33 characters", [] { DecodeValue(std::string(33, '0')); }, "Check failed: width <= 8 * sizeof(int)"},
      {"empty", [] { DecodeValue(""); }, "Error decoding ; position_value is "},
      {"GetBits past the end", [] { GetBits("0000", 3, 2); }, "Invalid range: offset = 3, length = 2"},
      {"SetBits past the end",
       [] {
         std::string target = "0000";
         SetBits("11", 3, &target);
       },
       "Check failed: offset + length <= static_cast<int>(bitstring->length())"},
      {"ReverseBytes of a partial byte", [] { ReverseBytes(std::string(12, '0')); }, "0 == a % b"},
  };
  // Each call runs in a child process, so one that stops does not end the loop.
  for (const Case& c : cases) EXPECT_DEATH(c.run(), Literal(c.message)) << c.what;
}

TEST(LookupMapTest, ASharedCodeResolvesToTheSmallestName) {
  HexStringMap decode;
  // "b" is listed before "a" for the code 1, yet decoding gives "a". The result depends on the
  // names and not on the order of the entries. When encoding, both names stay usable.
  decode.Initialize({{"b", 1}, {"a", 1}, {"c", 2}}, "Letters", 4);
  EXPECT_EQ(decode.Get(1), "a");
  EXPECT_EQ(decode.Get(2), "c");
  EXPECT_FALSE(decode.Has(3));
  EXPECT_EQ(decode.width(), 4);

  StringHexMap encode;
  encode.Initialize({{"b", 1}, {"a", 1}}, "Letters", 4);
  EXPECT_EQ(encode.Get("a"), 1);
  EXPECT_EQ(encode.Get("b"), 1);
  EXPECT_FALSE(encode.Has("c"));
}

TEST(LookupMapDeathTest, LookupsOfMissingEntriesAndInvalidMapsStop) {
  StringHexMap encode;
  // The map has not been initialized and so has no name yet, which is why the message has two
  // spaces after "Map".
  EXPECT_DEATH(encode.Get("a"), Literal("Check failed: valid_ Map  is not valid"));
  encode.Initialize({{"a", 1}}, "Math", 6);
  EXPECT_DEATH(encode.Get("b"), Literal("Check failed: Has(name) Map Math does not contain name b"));
  HexStringMap decode;
  EXPECT_DEATH(decode.Get(1), Literal("Check failed: valid_ Map  is not valid"));
  decode.Initialize({{"a", 1}}, "Math", 6);
  // The decoding map reports the missing code in hexadecimal, while the encoding map reports the
  // name.
  EXPECT_DEATH(decode.Get(0x2a), Literal("Check failed: Has(value) Map Math does not contain value 0x2a"));
}

TEST(LaneResourceTest, AFieldTakesOneNameButNullMayBeOverwritten) {
  LaneResource resource;
  EXPECT_FALSE(resource.InUse());
  resource.Set("t0");
  // Setting the same name again is allowed, so several operands can share a field as long as they
  // agree.
  resource.Set("t0");
  EXPECT_EQ(resource.Get(), "t0");
  // The refused Set happens in the child process of the death test, so the resource still holds t0
  // here and needs the Reset below.
  EXPECT_DEATH(resource.Set("t1"), Literal("Check failed: name_ == name (t0 vs. t1) Resource is already in use"));

  resource.Reset();
  EXPECT_FALSE(resource.InUse());
  EXPECT_DEATH(resource.Get(), Literal("Check failed: in_use_ Tried to get resource which has not been set"));
  resource.Set("null");
  // "null" gives way to a real name without a Reset. ForceSet below also replaces t1, which Set
  // would refuse.
  resource.Set("t1");
  EXPECT_EQ(resource.Get(), "t1");
  resource.ForceSet("t2");
  EXPECT_EQ(resource.Get(), "t2");
}

}  // namespace
}  // namespace assembler
