#include "ipu/compiler/translation/specialize_broadcast.h"

base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const Instruction* instruction) {
  message.stream() << instruction;
  return message;
}

namespace translation {

Operand* GetScalarOutput(Instruction* instruction) {
  CHECK(instruction->IsScalar()) << instruction;
  return instruction->Output(0);
}

}  // namespace translation
