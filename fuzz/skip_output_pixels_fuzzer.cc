// One "__translator_option_skip_output_pixels" entry of a client's program: the parse must answer
// (counts within 0..65535, or an error naming the property and the entry), never stop.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipu/compiler/mapping/image_region_calculator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string entry(reinterpret_cast<const char*>(data), size);
  mapping::SkipOutputPixels skip;
  std::string error;
  if (mapping::ParseSkipOutputPixels(entry, &skip, &error)) {
    if (skip.columns < 0 || skip.columns > 65535 || skip.rows < 0 || skip.rows > 65535 || skip.prefix.empty()) {
      __builtin_trap();
    }
  } else if (error.find("__translator_option_skip_output_pixels") == std::string::npos ||
             error.find(entry) == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
