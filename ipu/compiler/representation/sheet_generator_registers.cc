#include "ipu/compiler/representation/sheet_generator_registers.h"

#include <algorithm>

#include "base/bit_helpers.h"
#include "base/logging.h"

namespace {

enum Decoding { SHG_UNSIGNED, SHG_FLAG, SHG_SIGNED, SHG_SCALE };

constexpr int32_t kLowestWord = 0;
constexpr int32_t kHighestWord = 14;

// The `width` bits at `offset` of `value`, decoded as the field's kind.
int32_t DecodeField(uint32_t value, int offset, int width, Decoding decoding) {
  const uint32_t bits = static_cast<uint32_t>(ExtractBits(value, offset, width));
  switch (decoding) {
    case SHG_SIGNED:
      // Sign-extend from the field's top bit.
      return static_cast<int32_t>(bits << (32 - width)) >> (32 - width);
    case SHG_SCALE:
      return bits == 0 ? 32 : static_cast<int32_t>(bits);
    case SHG_UNSIGNED:
    case SHG_FLAG:
      break;
  }
  return static_cast<int32_t>(bits);
}

int32_t ClampTo16Bits(int64_t value) {
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(value, -32768), 32767));
}

}  // namespace

std::string MakeSheetGeneratorSymbolName(const std::string& program_name, const std::string& buffer_name,
                                         const std::string& suffix) {
  return "__" + program_name + "." + buffer_name + "." + suffix;
}

void SetBits(uint32_t* word, int offset, int length, int64_t value) {
  // The value checks are those of the bit helpers; the field must also stay inside 16 bits.
  uint64_t wide = *word;
  InsertBits(&wide, offset, length, value);
  CHECK(offset + length <= 16);
  *word = static_cast<uint32_t>(wide);
}

SheetGeneratorRegisters::SheetGeneratorRegisters(bool lbp_spanning_supported, bool padding_supported,
                                                 bool check_unimplemented_fields)
    : lbp_spanning_supported_(lbp_spanning_supported),
      padding_supported_(padding_supported),
      check_unimplemented_fields_(check_unimplemented_fields) {
  x_abstract_min_ = -32768;
  x_abstract_max_ = 32767;
  y_abstract_min_ = -32768;
  y_abstract_max_ = 32767;
}

bool SheetGeneratorRegisters::HasFeature(Feature feature) const {
  switch (feature) {
    case SHG_ALL:
      return true;
    case SHG_LBP_SPANNING:
      return lbp_spanning_supported_;
    case SHG_PADDING:
      return padding_supported_;
    case SHG_LBP_SPANNING_OR_PADDING:
      return lbp_spanning_supported_ || padding_supported_;
  }
  return false;
}

int32_t SheetGeneratorRegisters::NumWords() const {
  if (padding_supported_) return 15;
  if (lbp_spanning_supported_) return 13;
  return 10;
}

uint32_t SheetGeneratorRegisters::EncodeWord(int32_t encode_word) const {
  CHECK_LT(encode_word, NumWords());
  uint32_t word = 0;
  if (encode_word < kLowestWord || encode_word > kHighestWord) return word;
  // Each field contributes its low `width` bits; the feature set is not consulted.
#define SHG_FIELD(name, Name, word_number, offset, width, decoding, feature) \
  if (encode_word == word_number) {                                         \
    SetBits(&word, offset, width, static_cast<uint32_t>(name##_) & ((1u << width) - 1));    \
  }
#include "ipu/compiler/representation/sheet_generator_registers.def"
#undef SHG_FIELD
  return word;
}

void SheetGeneratorRegisters::DecodeWord(int32_t decode_word, uint32_t value) {
  CHECK_LT(decode_word, NumWords());
  if (decode_word < kLowestWord || decode_word > kHighestWord) return;
  // A field of the feature set takes the decoded value. One outside it goes through its setter,
  // which accepts only the current value, when unimplemented fields are checked; otherwise the
  // value is dropped.
#define SHG_FIELD(name, Name, word_number, offset, width, decoding, feature) \
  if (decode_word == word_number && (HasFeature(feature) || check_unimplemented_fields_)) { \
    Set##Name(DecodeField(value, offset, width, decoding));                                \
  }
#include "ipu/compiler/representation/sheet_generator_registers.def"
#undef SHG_FIELD
}

void SheetGeneratorRegisters::SetFromLinebufferAccess(const LinebufferAccess& access) {
  lbp_id_ = access.pool_id;
  lb_id_ = access.lb_id;
  rdptr_id_ = access.ptr_id;
  SetSliceIdWidth(access.slice_id_width);
  SetSliceIdLsb(access.slice_id_lsb);
  SetXAbstractMin(ClampTo16Bits(access.x_abstract_min));
  SetXAbstractMax(ClampTo16Bits(access.x_abstract_max));
  SetYAbstractMin(ClampTo16Bits(access.y_abstract_min));
  SetYAbstractMax(ClampTo16Bits(access.y_abstract_max));
}

// The setters, expanded from the field list so that a refusal names the list's file.
#define SHG_FIELD(name, Name, word_number, offset, width, decoding, feature)        \
  void SheetGeneratorRegisters::Set##Name(int32_t name) {                          \
    if (!HasFeature(feature)) {                                                    \
      CHECK_EQ(name, name##_) << "SHG field " #Name " not supported by feature set"; \
      return;                                                                      \
    }                                                                              \
    name##_ = name;                                                                \
  }
#include "ipu/compiler/representation/sheet_generator_registers.def"
#undef SHG_FIELD
