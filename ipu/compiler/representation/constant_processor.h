// The processor that every program embeds to evaluate constant instructions and operands.
#ifndef IPU_COMPILER_REPRESENTATION_CONSTANT_PROCESSOR_H_
#define IPU_COMPILER_REPRESENTATION_CONSTANT_PROCESSOR_H_

#include "ipu/compiler/representation/processor.h"

class ConstantProcessor : public Processor {
 public:
  // Id 1, no lanes (width and height -1), no halo, bound to `program`.
  explicit ConstantProcessor(Program* program);
};

#endif  // IPU_COMPILER_REPRESENTATION_CONSTANT_PROCESSOR_H_
