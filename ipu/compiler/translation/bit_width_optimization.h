// Two passes over widths and addresses:
// - BitWidthOptimization narrows 32-bit integer instructions to 16 bits where the program's value
//   bounds show that every value they read and write fits in 16 bits.
// - AddressOptimization rewrites the address inputs of memory instructions into the canonical form
//   base * scale + offset, computed once per block and form.
#ifndef IPU_COMPILER_TRANSLATION_BIT_WIDTH_OPTIMIZATION_H_
#define IPU_COMPILER_TRANSLATION_BIT_WIDTH_OPTIMIZATION_H_

#include <cstdint>
#include <map>
#include <utility>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/operand_with_offset.h"

namespace translation {

class BitWidthOptimization : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;

  // The bounds table must not be empty. With the debug output on, each narrowed instruction is
  // printed as "Reducing bitwidth: ...".
  void Translate() override;

 private:
  // 32 bits wide, no precision modifier, not floating point, and not a store, input or output.
  static bool IsCandidate(const Instruction* instruction);
  // Whether the operand has a bounds entry inside `range`.
  bool Fits(const Operand* operand, const Bounds& range) const;
  bool InputsFit(const Instruction* instruction, const Bounds& range) const;
  bool OutputsFit(const Instruction* instruction, const Bounds& range) const;
};

class AddressOptimization : public BaseTranslation {
 public:
  // (input index, through_mad) per opcode: which inputs of which opcodes are addresses. With
  // through_mad, an address computed by a mad has that mad's inputs 0 and 2 rewritten instead.
  using AddressInputs = std::multimap<int32_t, std::pair<uint32_t, bool>>;
  // The table of phase "address_optimization": vldpm input 2 through mad.
  static AddressInputs VirtualAddressInputs();
  // The table of phase "physical_address_optimization": vldpm 2, ldp 0, stpm 1 and ldvec 1.
  static AddressInputs PhysicalAddressInputs();

  AddressOptimization(Program* program, const AddressInputs& address_inputs);

  void Translate() override;
  // Rewrites input `index` of `instruction` into the canonical form; usable without Translate. The
  // first canonical instruction of a block and form is placed right after the chain it replaces.
  void OptimizeAddressInput(Instruction* instruction, int index);

 private:
  struct CacheKey {
    const Instruction* block_head;
    AffineForm form;
    bool operator<(const CacheKey& other) const {
      if (block_head != other.block_head) return block_head < other.block_head;
      return form < other.form;
    }
  };

  const AddressInputs address_inputs_;
  std::map<CacheKey, Instruction*> cache_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_BIT_WIDTH_OPTIMIZATION_H_
