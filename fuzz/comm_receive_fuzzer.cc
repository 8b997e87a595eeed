// A message arriving at the link service's receiving path. The input is a list of messages that a
// peer sends through its transport as it likes: per message a flag byte, the message bytes (header,
// channel, type, payload id, body) and an announced DMA part. The service's handlers read each body,
// parse proto bodies, and receive or cancel each payload; when the peer closes, every DMA part the
// driver held must have been received or let go.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/link_service.h"
#include "ipu/link/oskel_comm_pcie.h"
#include "ipu/link/oskel_comm_pcie_ioctl.h"
#include "platform/oskelcomm/simulated_link.h"

namespace {

constexpr int32_t kServiceId = 41;
constexpr size_t kMaxMessages = 16;

std::string run_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  run_dir = fuzz_support::MakeTempFolder("comm_receive_fuzzer");
  platform::oskelcomm::InstallSimulatedLink(run_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::ServeLinkSession(kServiceId, [data, size] {
    oskel::OskelCommPcie peer(std::make_unique<oskel::OskelCommPcieIoctlImpl>(), oskel::Comm::CLIENT);
    if (peer.Open(kServiceId, 5000) != 0) abort();
    fuzz_support::Reader reader(data, size);
    for (size_t i = 0; i < kMaxMessages && !reader.empty(); ++i) {
      const uint8_t flags = reader.Byte();
      std::vector<uint8_t> bytes = reader.Take(reader.Length(oskel::kOskelMessageLimit + 16));
      std::vector<uint8_t> part = reader.Take(reader.Length(1 << 16));
      // A declared DMA size may exceed the bytes given: the rest is zero.
      if (flags & 1) part.resize(part.size() + (flags >> 1) * 4096);
      oskel::OskelMessage record;
      record.message_buf = bytes.empty() ? nullptr : bytes.data();
      record.message_buf_size = bytes.size();
      if (!part.empty()) {
        record.dma_buf = part.data();
        record.dma_size = part.size();
      }
      peer.Send(record, 1000);
    }
    peer.Close();
  });
  return 0;
}
