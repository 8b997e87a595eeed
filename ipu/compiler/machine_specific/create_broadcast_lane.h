// Gives every VLIW word of a pISA program its broadcast lane: a first slot that sets the broadcast
// register, which the word's vector slots then read in place of their scalar or immediate value.
#ifndef IPU_COMPILER_MACHINE_SPECIFIC_CREATE_BROADCAST_LANE_H_
#define IPU_COMPILER_MACHINE_SPECIFIC_CREATE_BROADCAST_LANE_H_

#include "ipu/compiler/translation/base_translation.h"

class Program;

namespace translation {

class CreateBroadcastLane : public BaseTranslation {
 public:
  explicit CreateBroadcastLane(Program* program);

  void Translate() override;
};

}  // namespace translation

#endif  // IPU_COMPILER_MACHINE_SPECIFIC_CREATE_BROADCAST_LANE_H_
