// The operand references of STP debug messages, which come with compiled graphs (and so from
// precompiled-graph files): every token must be answered, never stop, and an accepted one must name
// a known prefix and an index that fits 32 bits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipu/host_api/debug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string token(reinterpret_cast<const char*>(data), size);
  DebugOperand operand;
  std::string error;
  if (ParseDebugOperand(token, &operand, &error)) {
    const bool starts_with_prefix = token.compare(0, operand.prefix.size(), operand.prefix) == 0;
    if (operand.index > INT32_MAX || operand.prefix.empty() || !starts_with_prefix) {
      __builtin_trap();
    }
  } else if (error.empty()) {
    __builtin_trap();
  }
  return 0;
}
