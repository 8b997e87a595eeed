// The register words of one sheet-generator transfer: a record of named fields that packs into and
// unpacks from 16-bit words. Which words and fields exist depends on the sheet generator's feature
// set, taken from the stencil-processor description.
#ifndef IPU_COMPILER_REPRESENTATION_SHEET_GENERATOR_REGISTERS_H_
#define IPU_COMPILER_REPRESENTATION_SHEET_GENERATOR_REGISTERS_H_

#include <cstdint>
#include <string>

#include "ipu/compiler/representation/line_buffer_mapping.h"

// Writes `value` into bits offset .. offset+length-1 of the 16-bit `word`; the other bits stay.
// The value must be non-negative and fit in `length` bits, and the field must end by bit 15.
void SetBits(uint32_t* word, int offset, int length, int64_t value);

// "__" program "." buffer "." suffix: the name of a sheet-generator symbol of a buffer.
std::string MakeSheetGeneratorSymbolName(const std::string& program_name, const std::string& buffer_name,
                                         const std::string& suffix);

class SheetGeneratorRegisters {
 public:
  // Every field 0, except the abstract bounds: x and y minimum -32768, maximum 32767.
  SheetGeneratorRegisters(bool lbp_spanning_supported, bool padding_supported, bool check_unimplemented_fields);
  // The feature set of a stencil-processor description: its lbp_spanning_supported_,
  // padding_supported_ and check_unimplemented_fields_ flags.
  template <typename StencilProcessorDescription>
  explicit SheetGeneratorRegisters(const StencilProcessorDescription& description)
      : SheetGeneratorRegisters(description.lbp_spanning_supported_, description.padding_supported_,
                                description.check_unimplemented_fields_) {}

  // 15 with padding, else 13 with line-buffer-pool spanning, else 10.
  int32_t NumWords() const;
  // The word `encode_word` (below NumWords); 0 for a negative number.
  uint32_t EncodeWord(int32_t encode_word) const;
  // Sets the fields of word `decode_word` (below NumWords) from `value`. A field that the feature
  // set lacks is ignored, or, with check_unimplemented_fields_, must keep its value.
  void DecodeWord(int32_t decode_word, uint32_t value);

  // Pool, line buffer and read pointer, the slice field and the abstract ranges clamped to 16 bits.
  void SetFromLinebufferAccess(const LinebufferAccess& access);

  bool IsRead() const { return dst_ != 0 && source_ == 0; }
  bool IsWrite() const { return source_ != 0 && dst_ == 0; }
  bool IsEmptyRead() const { return IsRead() && x_size_ == 0 && y_size_ == 0; }
  bool IsEmptyWrite() const { return IsWrite() && x_size_ == 0 && y_size_ == 0; }

  bool lbp_spanning_supported() const { return lbp_spanning_supported_; }
  bool padding_supported() const { return padding_supported_; }
  bool check_unimplemented_fields() const { return check_unimplemented_fields_; }

  // Name() reads a field; SetName() writes it. A feature set without the field accepts only the
  // value the field already holds.
#define SHG_FIELD(name, Name, word, offset, width, decoding, feature) \
  int32_t Name() const { return name##_; }                          \
  void Set##Name(int32_t name);
#include "ipu/compiler/representation/sheet_generator_registers.def"
#undef SHG_FIELD

 private:
  enum Feature { SHG_ALL, SHG_LBP_SPANNING, SHG_PADDING, SHG_LBP_SPANNING_OR_PADDING };
  bool HasFeature(Feature feature) const;

  bool lbp_spanning_supported_;
  bool padding_supported_;
  bool check_unimplemented_fields_;

#define SHG_FIELD(name, Name, word, offset, width, decoding, feature) int32_t name##_ = 0;
#include "ipu/compiler/representation/sheet_generator_registers.def"
#undef SHG_FIELD
};

#endif  // IPU_COMPILER_REPRESENTATION_SHEET_GENERATOR_REGISTERS_H_
