// Group shares of a value loaded from a local buffer become one shared load: each lane reads the
// element of the lane it names within its lane group.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SHARE_GROUP_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SHARE_GROUP_H_

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/hal/hardware_setup.h"

class Program;

namespace translation {

class LowerShareGroup : public BaseTranslation {
 public:
  LowerShareGroup(Program* program, const StencilProcessorDescription& description);
  ~LowerShareGroup() override;

  void Translate() override;

 private:
  const StencilProcessorDescription description_;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_LOWER_SHARE_GROUP_H_
