// Broadcast specialisation: what exists of it so far are the helpers that lowering passes share with
// it. The pass itself (block loads of broadcast inputs and their preloading) comes with the generic
// passes that still lack the scheduler's users.
#ifndef IPU_COMPILER_TRANSLATION_SPECIALIZE_BROADCAST_H_
#define IPU_COMPILER_TRANSLATION_SPECIALIZE_BROADCAST_H_

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"

// Writes the instruction's printed form ("nullptr" for none) into a log message.
base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const Instruction* instruction);

namespace translation {

// Output 0 of a scalar instruction; any other instruction is fatal ("instruction->IsScalar()").
Operand* GetScalarOutput(Instruction* instruction);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_SPECIALIZE_BROADCAST_H_
