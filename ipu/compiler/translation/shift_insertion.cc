#include "ipu/compiler/translation/shift_insertion.h"

base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const Operand* operand) {
  message.stream() << operand;
  return message;
}
