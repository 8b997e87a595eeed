/*
 * Checks how register words are packed and unpacked under different feature flags, along with the
 * import of a line-buffer access, the transfer-direction predicates, the bit writer and symbol
 * naming. Most tests build a record, fill it through setters or from raw words, and compare
 * encoded words or getters. Records with the features on serve the layout tests, while records
 * lacking some serve the refusal tests, which give both the source file and the message of the
 * failed check. Each test builds its own records, so no state carries over between tests.
 */
#include "ipu/compiler/representation/sheet_generator_registers.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"

namespace {

using SheetGeneratorRegistersTest = ir_testing::FatalTextTest;

// The three sheet-generator flags as a stencil-processor description carries them.
struct Description {
  // The templated constructor reads these three members by name, trailing underscore included, so
  // renaming one here stops the tests from compiling.
  bool lbp_spanning_supported_ = false;
  bool padding_supported_ = false;
  bool check_unimplemented_fields_ = true;
};

// With both features on, HasFeature holds for every field, so no setter refuses a value and all 15
// words can be encoded.
SheetGeneratorRegisters Full() { return SheetGeneratorRegisters(true, true, true); }

TEST_F(SheetGeneratorRegistersTest, WordCountFollowsFeatureSet) {
  struct Case {
    bool lbp;
    bool padding;
    int32_t words;
  };
  // Padding is tested first in NumWords, so it gives 15 with or without spanning; the two features
  // do not add up.
  for (const Case& c : std::vector<Case>{{false, false, 10}, {true, false, 13}, {false, true, 15}, {true, true, 15}}) {
    Description description;
    description.lbp_spanning_supported_ = c.lbp;
    description.padding_supported_ = c.padding;
    const SheetGeneratorRegisters registers(description);
    EXPECT_EQ(registers.NumWords(), c.words) << c.lbp << c.padding;
    EXPECT_EQ(registers.lbp_spanning_supported(), c.lbp);
    EXPECT_EQ(registers.padding_supported(), c.padding);
    EXPECT_TRUE(registers.check_unimplemented_fields());
  }
  SheetGeneratorRegisters plain(false, false, false);
  // Valid words are 0 to 9 here, so 10 is the first number refused, by encoding and decoding
  // alike.
  EXPECT_FATAL(plain.EncodeWord(10), "sheet_generator_registers.cc", "Check failed: encode_word < NumWords() (10 vs. 10) ");
  EXPECT_FATAL(plain.DecodeWord(10, 0), "sheet_generator_registers.cc",
               "Check failed: decode_word < NumWords() (10 vs. 10) ");
  SheetGeneratorRegisters lbp(true, false, false);
  EXPECT_FATAL(lbp.EncodeWord(13), "sheet_generator_registers.cc", "Check failed: encode_word < NumWords() (13 vs. 13) ");
  // Negative word numbers pass the check and touch nothing.
  EXPECT_EQ(plain.EncodeWord(-1), 0u);
  // All ones would show up in some word if the negative number were mistaken for a real one; the
  // loop below finds the ten words still zero.
  plain.DecodeWord(-1, 0xFFFF);
  for (int32_t word = 0; word < plain.NumWords(); ++word) EXPECT_EQ(plain.EncodeWord(word), 0u) << word;
}

TEST_F(SheetGeneratorRegistersTest, FreshRecordEncodesAbstractBoundsOnly) {
  const SheetGeneratorRegisters registers = Full();
  for (int32_t word = 0; word < registers.NumWords(); ++word) {
    uint32_t expected = 0;
    // The minimum -32768 keeps only its low 16 bits, 0x8000, and the maximum 32767 is 0x7FFF.
    // Words 11 and 12 hold the x bounds, 13 and 14 the y bounds.
    if (word == 11 || word == 13) expected = 0x8000;
    if (word == 12 || word == 14) expected = 0x7FFF;
    EXPECT_EQ(registers.EncodeWord(word), expected) << word;
  }
  // This record has 13 words, so the y bounds in words 13 and 14 cannot be encoded. They still
  // hold their initial values, which only the getters can show.
  const SheetGeneratorRegisters lbp(true, false, true);
  EXPECT_EQ(lbp.EncodeWord(11), 0x8000u);
  EXPECT_EQ(lbp.EncodeWord(12), 0x7FFFu);
  EXPECT_EQ(lbp.YAbstractMin(), -32768);
  EXPECT_EQ(lbp.YAbstractMax(), 32767);
}

// Every word with its fields filled, encoded and decoded again.
TEST_F(SheetGeneratorRegistersTest, WordLayouts) {
  SheetGeneratorRegisters r = Full();
  r.SetLbpId(3);
  r.SetLbId(5);
  r.SetRdptrId(9);
  r.SetXScaleWhole(4);
  r.SetXUpsample(1);
  r.SetFlipX(1);
  r.SetYScaleWhole(2);
  r.SetYUpsample(1);
  r.SetFlipY(1);
  r.SetMode(1);
  r.SetDst(5);
  r.SetSource(2);
  // Stride shares the low two bits of this field and is written later. Binary 1110 with its low
  // bits replaced by 01 becomes 1101, which is the D in the expected word 0x7D2B.
  r.SetNumSamplesX(0xE);
  r.SetNumSamplesY(7);
  r.SetStride(1);
  r.SetArrayX(-5);
  r.SetPreserveX(1);
  r.SetArrayY(7);
  r.SetPreserveY(1);
  r.SetPreserveC(1);
  r.SetRamRfAddress(0x3FF);
  r.SetPreservePtrX(1);
  r.SetCheck(1);
  r.SetTarget(1);
  r.SetXSize(0x12);
  r.SetYSize(0x34);
  r.SetXAbstractAddr(-2);
  r.SetYAbstractAddr(300);
  r.SetChannel(0xAB);
  r.SetUpdatePtrFrame(1);
  r.SetSliceIdLsb(3);
  r.SetSliceIdWidth(2);
  r.SetPaddingMode(5);
  r.SetXAbstractMin(-100);
  r.SetXAbstractMax(200);
  r.SetYAbstractMin(-1);
  r.SetYAbstractMax(0);
  const std::vector<uint32_t> expected = {
      0x12A3,  // lbp 3, lb 5 << 5, rdptr 9 << 9
      0x6264,  // x scale 4, x upsample, flip x, y scale 2 << 8, y upsample, flip y
      0x0000,  // fractions and upsample offsets
      0x7D2B,  // mode, dst 5, source 2, stride 1 over num_samples_x 0xE, num_samples_y 7
      0xC77B,  // array_x -5 as 0x3B, preserve x, array_y 7, preserve y and c
      0xA7FF,  // ram address 0x3FF, preserve ptr x, check, target
      0x3412,  // x size 0x12, y size 0x34
      0xFFFE,  // x abstract address -2
      0x012C,  // y abstract address 300
      0x80AB,  // channel 0xAB, update ptr frame
      0x0163,  // slice lsb 3, slice width 2 << 4, padding mode 5 << 6
      0xFF9C,  // x abstract min -100
      0x00C8,  // x abstract max 200
      0xFFFF,  // y abstract min -1
      0x0000,  // y abstract max 0
  };
  for (int32_t word = 0; word < r.NumWords(); ++word) {
    EXPECT_EQ(r.EncodeWord(word), expected[word]) << "word " << word;
  }
  // Decoding starts from a fresh record, so whatever the second encoding yields must have come
  // from the words and not from values set earlier.
  SheetGeneratorRegisters d = Full();
  for (int32_t word = 0; word < d.NumWords(); ++word) d.DecodeWord(word, expected[word]);
  for (int32_t word = 0; word < d.NumWords(); ++word) {
    EXPECT_EQ(d.EncodeWord(word), expected[word]) << "word " << word;
  }
  // Negative values return only through sign extension: array_x is stored in six bits as 0x3B, and
  // its set top bit turns that back into -5 instead of 59.
  EXPECT_EQ(d.ArrayX(), -5);
  EXPECT_EQ(d.XAbstractAddr(), -2);
  EXPECT_EQ(d.XAbstractMin(), -100);
  EXPECT_EQ(d.YAbstractMin(), -1);
  EXPECT_EQ(d.RamRfAddress(), 0x3FF);
  // Shared bits: stride and the low bits of num_samples_x decode from the same bits.
  EXPECT_EQ(d.Stride(), 1);
  // The 0xE set above is lost for good, because encoding let stride overwrite its low bits. The
  // words survive a round trip, but overlapping fields need not.
  EXPECT_EQ(d.NumSamplesX(), 0xD);
  EXPECT_EQ(d.NumSamplesY(), 7);
}

TEST_F(SheetGeneratorRegistersTest, FieldEdgeCases) {
  SheetGeneratorRegisters r = Full();
  // A whole scale of 32 takes the empty field and reads back as 32.
  r.SetXScaleWhole(32);
  r.SetYScaleWhole(32);
  // Encoding masks each value to its field's width before calling SetBits, which would refuse an
  // oversized one. The bits of 32 that remain are all zero, so both scales leave the word empty.
  EXPECT_EQ(r.EncodeWord(1), 0u);
  r.DecodeWord(1, 0);
  EXPECT_EQ(r.XScaleWhole(), 32);
  EXPECT_EQ(r.YScaleWhole(), 32);
  // The upsample offsets are written after the fractions and share their bits.
  r.SetXScaleFractional(5);
  r.SetXUpsampleOffset(9);
  // The result is 9 and not 13, the bitwise OR of 5 and 9: a later field replaces the shared bits
  // instead of merging with them.
  EXPECT_EQ(r.EncodeWord(2) & 0xFF, 9u);
  r.DecodeWord(2, r.EncodeWord(2));
  EXPECT_EQ(r.XScaleFractional(), 9);
  EXPECT_EQ(r.XUpsampleOffset(), 9);
  r.SetArrayX(-1);
  EXPECT_EQ(r.EncodeWord(4) & 0x3F, 0x3Fu);
  // Bit 7 lies above array_x and preserve_x, so the sign bits of -1 must not spill into it.
  EXPECT_EQ(r.EncodeWord(4) & 0x80, 0u);
  // Clearing the field first ensures that the -1 read below comes from decoding and is not left
  // over from the setter.
  r.SetArrayX(0);
  r.DecodeWord(4, 0x3F);
  EXPECT_EQ(r.ArrayX(), -1);
  // Values wider than their field keep only their low bits; unlisted bits stay 0.
  SheetGeneratorRegisters wide = Full();
  wide.SetLbpId(0xFFFF);
  EXPECT_EQ(wide.EncodeWord(0), 0x1Fu);
  wide.SetChannel(0x1FFF);
  EXPECT_EQ(wide.EncodeWord(9), 0xFFu);
  // Three bits of 0xFF remain, and 7 shifted left by 6 is 0x1C0.
  wide.SetPaddingMode(0xFF);
  EXPECT_EQ(wide.EncodeWord(10), 0x1C0u);
}

TEST_F(SheetGeneratorRegistersTest, UnsupportedFieldsOnDecode) {
  // Padding without line-buffer-pool spanning: the slice fields of word 10 are not there.
  SheetGeneratorRegisters lenient(false, true, false);
  // The word carries slice lsb 3 and padding mode 5. With checking off, the missing slice field is
  // dropped silently while the supported padding mode is still stored.
  lenient.DecodeWord(10, 0x3 | (5 << 6));
  EXPECT_EQ(lenient.SliceIdLsb(), 0);
  EXPECT_EQ(lenient.PaddingMode(), 5);
  SheetGeneratorRegisters strict(false, true, true);
  // Zero equals what the missing slice fields already hold, so even a checking record accepts it;
  // only a differing value is fatal.
  strict.DecodeWord(10, 0);
  EXPECT_EQ(strict.SliceIdLsb(), 0);
  EXPECT_FATAL(strict.DecodeWord(10, 3), "sheet_generator_registers.def",
               "Check failed: slice_id_lsb == slice_id_lsb_ (3 vs. 0) SHG field SliceIdLsb not supported by feature set");
  // Spanning without padding: the padding mode is refused, the x bounds are kept.
  SheetGeneratorRegisters lbp(true, false, true);
  // The bound fills the whole word, so 0xFFF0 is sign-extended from bit 15 to -16.
  lbp.DecodeWord(11, 0xFFF0);
  EXPECT_EQ(lbp.XAbstractMin(), -16);
  EXPECT_FATAL(lbp.DecodeWord(10, 1 << 6), "sheet_generator_registers.def",
               "Check failed: padding_mode == padding_mode_ (1 vs. 0) SHG field PaddingMode not supported by feature set");
}

TEST_F(SheetGeneratorRegistersTest, SettersOfMissingFields) {
  struct Case {
    void (SheetGeneratorRegisters::*setter)(int32_t);
    // This must equal the value a new record starts with, and must differ from 1, which every row
    // uses as the refused value.
    int32_t current;
    const char* text;
  };
  const std::vector<Case> cases = {
      {&SheetGeneratorRegisters::SetSliceIdLsb, 0,
       "Check failed: slice_id_lsb == slice_id_lsb_ (1 vs. 0) SHG field SliceIdLsb not supported by feature set"},
      {&SheetGeneratorRegisters::SetSliceIdWidth, 0,
       "Check failed: slice_id_width == slice_id_width_ (1 vs. 0) SHG field SliceIdWidth not supported by feature set"},
      {&SheetGeneratorRegisters::SetPaddingMode, 0,
       "Check failed: padding_mode == padding_mode_ (1 vs. 0) SHG field PaddingMode not supported by feature set"},
      {&SheetGeneratorRegisters::SetXAbstractMin, -32768,
       "Check failed: x_abstract_min == x_abstract_min_ (1 vs. -32768) SHG field XAbstractMin not supported by "
       "feature set"},
      {&SheetGeneratorRegisters::SetXAbstractMax, 32767,
       "Check failed: x_abstract_max == x_abstract_max_ (1 vs. 32767) SHG field XAbstractMax not supported by "
       "feature set"},
      {&SheetGeneratorRegisters::SetYAbstractMin, -32768,
       "Check failed: y_abstract_min == y_abstract_min_ (1 vs. -32768) SHG field YAbstractMin not supported by "
       "feature set"},
      {&SheetGeneratorRegisters::SetYAbstractMax, 32767,
       "Check failed: y_abstract_max == y_abstract_max_ (1 vs. 32767) SHG field YAbstractMax not supported by "
       "feature set"},
  };
  for (const Case& c : cases) {
    // Checking is off, yet the setters still refuse a change: that flag is consulted only by
    // DecodeWord, never by a direct call to a setter.
    SheetGeneratorRegisters r(false, false, false);
    (r.*c.setter)(c.current);  // the value the field holds is accepted
    EXPECT_FATAL((r.*c.setter)(1), "sheet_generator_registers.def", c.text);
  }
}

TEST_F(SheetGeneratorRegistersTest, SetFromLinebufferAccess) {
  LinebufferAccess access;
  access.pool_id = 2;
  access.lb_id = 3;
  access.ptr_id = 4;
  access.slice_id_width = 1;
  access.slice_id_lsb = 6;
  // Both x limits lie outside the signed 16-bit range and are clamped to its ends, while the y
  // limits fit and pass unchanged.
  access.x_abstract_min = -100000;
  access.x_abstract_max = 100000;
  access.y_abstract_min = -7;
  access.y_abstract_max = 70;
  SheetGeneratorRegisters r = Full();
  r.SetFromLinebufferAccess(access);
  EXPECT_EQ(r.LbpId(), 2);
  EXPECT_EQ(r.LbId(), 3);
  EXPECT_EQ(r.RdptrId(), 4);
  EXPECT_EQ(r.SliceIdWidth(), 1);
  EXPECT_EQ(r.SliceIdLsb(), 6);
  EXPECT_EQ(r.XAbstractMin(), -32768);
  EXPECT_EQ(r.XAbstractMax(), 32767);
  EXPECT_EQ(r.YAbstractMin(), -7);
  EXPECT_EQ(r.YAbstractMax(), 70);

  // Without spanning and padding the clamped full range equals the defaults and passes, even with
  // unimplemented fields unchecked.
  LinebufferAccess plain;
  // The slice fields and y range are not set here, so their defaults in LinebufferAccess must,
  // once clamped, match what the record already holds.
  plain.pool_id = 1;
  plain.lb_id = 0;
  plain.x_abstract_min = -100000;
  plain.x_abstract_max = 100000;
  SheetGeneratorRegisters basic(false, false, false);
  basic.SetFromLinebufferAccess(plain);
  EXPECT_EQ(basic.LbpId(), 1);
  plain.x_abstract_min = 0;
  plain.x_abstract_max = 100;
  // Both x bounds now differ from the record, but the minimum is set first, so the message names
  // it.
  EXPECT_FATAL(basic.SetFromLinebufferAccess(plain), "sheet_generator_registers.def",
               "Check failed: x_abstract_min == x_abstract_min_ (0 vs. -32768) SHG field XAbstractMin not supported by "
               "feature set");
}

TEST_F(SheetGeneratorRegistersTest, TransferDirection) {
  struct Case {
    int32_t dst, source, x_size, y_size;
    bool read, write, empty_read, empty_write;
  };
  // A transfer with both ends set, or neither, is no read and no write, whatever its size. The
  // last row shows that one zero dimension is not enough to be empty; both must be zero.
  const std::vector<Case> cases = {
      {1, 0, 4, 4, true, false, false, false}, {0, 1, 4, 4, false, true, false, false},
      {1, 1, 4, 4, false, false, false, false}, {0, 0, 0, 0, false, false, false, false},
      {2, 0, 0, 0, true, false, true, false},   {0, 3, 0, 0, false, true, false, true},
      {1, 0, 0, 1, true, false, false, false},
  };
  for (const Case& c : cases) {
    SheetGeneratorRegisters r = Full();
    r.SetDst(c.dst);
    r.SetSource(c.source);
    r.SetXSize(c.x_size);
    r.SetYSize(c.y_size);
    const std::string label = "dst " + std::to_string(c.dst) + " source " + std::to_string(c.source);
    EXPECT_EQ(r.IsRead(), c.read) << label;
    EXPECT_EQ(r.IsWrite(), c.write) << label;
    EXPECT_EQ(r.IsEmptyRead(), c.empty_read) << label;
    EXPECT_EQ(r.IsEmptyWrite(), c.empty_write) << label;
  }
}

TEST_F(SheetGeneratorRegistersTest, SetBits) {
  uint32_t word = 0xFFFF;
  // The target bits start as ones, so getting 0xFF5F proves that the field is cleared before 5 is
  // written.
  SetBits(&word, 4, 4, 0x5);
  EXPECT_EQ(word, 0xFF5Fu);
  SetBits(&word, 0, 16, 0);
  EXPECT_EQ(word, 0u);
  EXPECT_FATAL(SetBits(&word, 0, 4, -1), "bit_helpers.h", "Check failed: value >= 0 ");
  // Five bits hold at most 31, so 32 is the smallest value refused.
  EXPECT_FATAL(SetBits(&word, 0, 5, 32), "bit_helpers.h", "Check failed: value < 1ll << length ");
  // The value 1 fits in eight bits, so the helper's own checks pass. The field would end at 10 + 8
  // = 18, which the 16-bit check in SetBits refuses.
  EXPECT_FATAL(SetBits(&word, 10, 8, 1), "sheet_generator_registers.cc", "Check failed: offset + length <= 16 ");
}

TEST_F(SheetGeneratorRegistersTest, SymbolNames) {
  EXPECT_EQ(MakeSheetGeneratorSymbolName("prog", "buf", "lb_addr"), "__prog.buf.lb_addr");
}

}  // namespace
