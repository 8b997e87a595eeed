// The vISA/pISA text reader: any text either reads into programs or fails with an error text, and
// what was read is freed again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipu/compiler/representation/parser_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  parser_testing::ParsedPipeline parsed(text);
  if (parsed.ok()) {
    // What was read prints back as text the reader takes again.
    parser_testing::ParsedPipeline again(parsed.Text());
    if (!again.ok()) __builtin_trap();
  }
  return 0;
}
