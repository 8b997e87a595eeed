// The simulated "ridgeltzappfingerprint" reads the requests of its clients: the command area's length
// and address words, and the command buffer they name with its header and every command's fields.
// The input is a list of commands, each a flag byte, a group pick, a command, an answer-region size,
// a buffer length and the buffer's bytes after the header (see Next()). Every command stays inside
// the buffer it was given and answers a transport status when its answer region has room. The
// template database commands (group 2) name files to read and write, so they are left to the
// database file's own target.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/trusted_app/secure_world.h"
#include "platform/trusted_app/simulated_fingerprint.h"

namespace {

using platform::trusted_app::PhysicalMemory;

constexpr uint32_t kGroups[] = {3, 8, 9, 10, 11, 12};
constexpr uint32_t kAddress = 0x10000;
constexpr size_t kMaxCommands = 32;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Serves one command from the input; false when the input is used up.
bool Next(platform::trusted_app::TrustedApplication* app, fuzz_support::Reader* in) {
  if (in->empty()) return false;
  const uint8_t flags = in->Byte();
  const uint8_t pick = in->Byte();
  uint32_t group = kGroups[pick % (sizeof(kGroups) / sizeof(kGroups[0]))];
  if (pick >= 240) group = pick - 240;  // groups 0 to 15, served or refused
  if (group == 2) return true;
  const uint32_t command = in->Byte() % 16;
  const uint32_t response_length = in->Byte() % 72;
  const uint32_t length = in->Length(600);
  std::vector<uint8_t> body = in->Take(length > 12 ? length - 12 : 0);
  // The buffer is exactly as long as the client says, so that a read or write past it is seen.
  std::vector<uint8_t> buffer(length, 0);
  if (length >= 4) Put32(buffer.data(), group);
  if (length >= 8) Put32(buffer.data() + 4, command);
  if (!body.empty()) memcpy(buffer.data() + 12, body.data(), body.size());

  std::vector<uint8_t> request(8);
  Put32(request.data(), length);
  Put32(request.data() + 4, kAddress);
  if (flags & 1) {  // the length and address as the input gives them
    request[0] ^= flags;
    Put32(request.data() + 4, kAddress + (flags >> 4) - 8);
  }
  if (flags & 2) request.resize(flags % 9);  // a short request
  std::vector<uint8_t> response(response_length, 0xa5);
  PhysicalMemory memory({{kAddress, buffer.data(), length}});
  app->HandleCommand(request, response.data(), response_length, memory);
  if (response_length >= 4 && response[0] == 0xa5 && response[1] == 0xa5) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = std::make_shared<platform::trusted_app::FingerprintAppState>();
  auto app = platform::trusted_app::MakeSimulatedFingerprintApp(state);
  fuzz_support::Reader in(data, size);
  for (size_t i = 0; i < kMaxCommands && Next(app.get(), &in); ++i) {
  }
  return 0;
}
