// The per-program entries a client's graph may carry and the compiler reads: the extra full-width
// rows of a line buffer ("__translator_option_fb_extra_rows") and the stage merge groups
// ("__hint_stage_merge_group"). The input is split at NUL bytes: the first part is one extra-rows
// entry, the others are the names of one merge group. Both checks must answer, never stop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipu/compiler/mapping/buffer_size_calculator.h"
#include "ipu/compiler/mapping/pipeline_stage_merger.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = input.find('\0', start);
    parts.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  int32_t rows = -1;
  std::string error;
  if (mapping::ParseFbExtraRows(parts[0], &rows, &error)) {
    if (rows < 0 || rows > 65536) __builtin_trap();
  } else if (error.find(mapping::kFbExtraRowsOption) == std::string::npos) {
    __builtin_trap();
  }
  Program program("fuzz");
  program.properties().SetStringProperty(representation::kHintStageMergeGroup,
                                         std::vector<std::string>(parts.begin() + 1, parts.end()));
  error.clear();
  if (!mapping::ValidateMergeHints(program, &error) &&
      error.find(representation::kHintStageMergeGroup) == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
