// A command batch arriving at the command processor: the input's first byte holds flags, the next
// two the length of the message body, then the body (taken as a serialised CommandMessages, so
// the handlers meet hostile ids, sizes, handles and descriptors) and, when flag bit 0 is set, the
// rest travels as the batch's DMA payload. A fresh processor serves one connection on the simulated
// link, ION and IPU; the peer sends the batch and goes away. Once the processor has stopped and is
// gone, no payload may be held by the link, no ION handle and no blocked device request may be left.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ipu/command/buffer_allocator/buffer_allocator_ion_impl.h"
#include "ipu/command/processor/command_processor.h"
#include "ipu/command/hal/ipu_hardware_setup.h"
#include "ipu/link/message_impl.h"
#include "ipu/link/oskel_comm_pcie.h"
#include "ipu/link/oskel_comm_pcie_ioctl.h"
#include "platform/device_files.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_ipu.h"
#include "platform/oskelcomm/simulated_link.h"

namespace {

constexpr int32_t kPort = 17;

std::shared_ptr<platform::SimulatedIon> ion;
std::shared_ptr<platform::SimulatedIpu> simulated_ipu;

void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::oskelcomm::InstallSimulatedLink(fuzz_support::MakeTempFolder("command_processor_fuzzer"));
  ion = std::make_shared<platform::SimulatedIon>(platform::IonInterface::kLegacy);
  platform::RegisterDevice(platform::kIonDevicePath, ion);
  simulated_ipu = std::make_shared<platform::SimulatedIpu>();
  platform::RegisterDevice(platform::kIpuDevicePath, simulated_ipu);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  size_t body_size = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
  data += 3;
  size -= 3;
  if (body_size > size) body_size = size;
  if (body_size > oskel::kOskelMessageLimit - oskel::kMessageHeaderSize) return 0;

  std::vector<uint8_t> message(oskel::kMessageHeaderSize + body_size);
  StoreLe32(message.data() + oskel::kHeaderChannelOffset, ipu::CommandProcessor::kChannel);
  StoreLe32(message.data() + oskel::kHeaderTypeOffset, oskel::Message::TYPE_PROTO);
  StoreLe32(message.data() + oskel::kHeaderPayloadIdOffset, 1);
  if (body_size > 0) std::memcpy(message.data() + oskel::kMessageHeaderSize, data, body_size);
  std::vector<uint8_t> payload;
  if (flags & 1) payload.assign(data + body_size, data + size);

  {
    std::unique_ptr<oskel::BufferAllocator> allocator = oskel::BufferAllocatorIon::Create();
    if (allocator == nullptr) abort();
    ipu::CommandProcessor processor(oskel::Comm::Create(oskel::Comm::SERVER),
                                    std::make_unique<IpuHardwareSetup>(), std::move(allocator));
    processor.set_port(kPort);
    processor.SetOpenBackoffForTesting(1, 5);
    std::thread server([&processor] { processor.Run(0); });
    {
      oskel::OskelCommPcie peer(std::make_unique<oskel::OskelCommPcieIoctlImpl>(), oskel::Comm::CLIENT);
      if (peer.Open(kPort, 10000) != 0) abort();
      oskel::OskelMessage record;
      record.message_buf = message.data();
      record.message_buf_size = message.size();
      if (!payload.empty()) {
        record.dma_buf = payload.data();
        record.dma_size = payload.size();
      }
      peer.Send(record, 5000);
      peer.Close();
    }
    server.join();
  }
  // Nothing the batch held may outlive the processor.
  if (platform::oskelcomm::HeldDmaPartCount() != 0) __builtin_trap();
  if (ion->HandleCount() != 0) __builtin_trap();
  if (simulated_ipu->BlockedRequestCount() != 0) __builtin_trap();
  return 0;
}
