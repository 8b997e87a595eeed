// The trusted-UI message framing: fields read from a stream that the other world wrote. Every field
// read is copied out of exactly its own bytes; the fields written again give back the bytes read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/trusted_app/teeui/msg_formatting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so that a read past its end is caught.
  std::vector<uint8_t> input(data, data + size);
  teeui::msg::ReadStream in(input.data(), input.data() + input.size());
  std::vector<std::vector<uint8_t>> fields;
  size_t consumed = 0;
  for (;;) {
    const uint8_t* field = nullptr;
    uint32_t length = 0;
    std::tie(in, field, length) = teeui::msg::read(in);
    if (!in) break;
    if (field == nullptr && length != 0) __builtin_trap();
    fields.emplace_back(field, field + length);
    consumed = static_cast<size_t>(in.pos() - input.data());
  }
  if (fields.empty()) return 0;
  std::vector<uint8_t> output(consumed);
  teeui::msg::WriteStream out(output.data(), output.data() + output.size());
  for (const std::vector<uint8_t>& field : fields) {
    out = teeui::msg::write(out, field.data(), static_cast<uint32_t>(field.size()));
  }
  if (!out || out.size() != consumed || std::memcmp(output.data(), input.data(), consumed) != 0) {
    __builtin_trap();
  }
  return 0;
}
