// One "__output_rows" entry of a client's program: the parse must answer (a named buffer and rows
// 0 .. 10^9 - 1, first <= last, both ends on 4-row steps, or an error naming the property and the
// entry), never stop.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipu/compiler/representation/pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string entry(reinterpret_cast<const char*>(data), size);
  std::string buffer, error;
  base::Range rows;
  if (ParseOutputRows(entry, &buffer, &rows, &error)) {
    if (buffer.empty() || rows.first < 0 || rows.last >= 1000000000 || rows.last < rows.first ||
        rows.first % 4 != 0 || (rows.last + 1) % 4 != 0 || entry.compare(0, buffer.size(), buffer) != 0) {
      __builtin_trap();
    }
  } else if (error.find(kOutputRowsProperty) == std::string::npos || error.find(entry) == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
