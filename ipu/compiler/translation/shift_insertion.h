// Shift insertion and shift optimisation: what exists of them so far is the log printer of operands
// that the compiler's fatal checks use. The passes come with the generic passes that run the
// scheduler after them.
#ifndef IPU_COMPILER_TRANSLATION_SHIFT_INSERTION_H_
#define IPU_COMPILER_TRANSLATION_SHIFT_INSERTION_H_

#include "base/logging.h"
#include "ipu/compiler/representation/operand.h"

// Writes the operand's printed form ("nullptr" for none) into a log message.
base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const Operand* operand);

#endif  // IPU_COMPILER_TRANSLATION_SHIFT_INSERTION_H_
