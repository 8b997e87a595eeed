// Promotion of a buffer that one program both writes and reads at the same traversal position:
// its reads become copies of the written values or, for a dynamically indexed buffer, loads of small
// local buffers (one per written offset), and the line-buffer accesses go.
#ifndef IPU_COMPILER_TRANSLATION_GLOBAL_TO_LOCAL_PROMOTION_H_
#define IPU_COMPILER_TRANSLATION_GLOBAL_TO_LOCAL_PROMOTION_H_

#include <string>
#include <vector>

#include "ipu/compiler/translation/base_translation.h"

class Instruction;
class Program;

namespace translation {

class GlobalToLocalPromotion : public BaseTranslation {
 public:
  GlobalToLocalPromotion(Program* program, const std::string& name);
  ~GlobalToLocalPromotion() override;

  // Promotes the buffer when it qualifies; a buffer that does not is logged at verbose level 2 and
  // the program is left as it was.
  void Translate() override;

  // Another stage still reads the buffer: its outputs (and barriers) stay.
  bool keep_store_instructions_ = false;
  // A dynamically indexed buffer may be promoted to local buffers.
  bool local_buffer_promotion_ = false;

 private:
  bool CheckOffsets() const;
  void PromoteToValues();
  void PromoteToLocalBuffers();
  void RemoveAccesses();
  // Whether operand `index` of `inst`, read in the constant context, names the buffer.
  bool NamesBuffer(const Instruction* inst, int index) const;

  const std::string name_;
  int64_t buffer_index_ = -1;
  std::vector<Instruction*> accesses_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_GLOBAL_TO_LOCAL_PROMOTION_H_
