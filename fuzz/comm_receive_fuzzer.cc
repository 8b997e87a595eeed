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
#include "ipu/link/comm.h"
#include "ipu/link/hardware_buffer_impl.h"
#include "ipu/link/oskel_comm_pcie.h"
#include "ipu/link/oskel_comm_pcie_ioctl.h"
#include "ipu/link/testing/link_test.pb.h"
#include "platform/oskelcomm/simulated_link.h"

namespace {

constexpr int32_t kServiceId = 41;
constexpr size_t kMaxMessages = 16;
constexpr uint64_t kMaxPayload = 1 << 20;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  uint8_t Byte() { return Take(1).empty() ? 0 : data_[-1]; }
  uint32_t Length(uint32_t limit) {
    const uint32_t value = Byte() | (Byte() << 8) | (Byte() << 16);
    return value % (limit + 1);
  }
  std::vector<uint8_t> Take(size_t n) {
    n = n < size_ ? n : size_;
    std::vector<uint8_t> bytes(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

class FuzzHandler : public oskel::MessageHandler {
 public:
  void OnReceive(std::unique_ptr<oskel::Message> message, oskel::Comm* comm) override {
    const uint8_t* body = static_cast<const uint8_t*>(message->GetBody());
    uint32_t sum = 0;
    if (body != nullptr) {
      for (uint64_t i = 0; i < message->GetBodySize(); ++i) sum += body[i];
    }
    sink_ += sum;
    if (message->GetType() == oskel::Message::TYPE_PROTO) {
      oskel_test::Probe probe;
      message->ToProto(&probe);
    }
    const uint64_t payload_size = message->GetPayloadSize();
    if (payload_size == 0) return;
    // Even payload ids are taken, odd ones let go, as a service that refuses some would.
    if (message->GetPayloadId() % 2 == 0 && payload_size <= kMaxPayload) {
      oskel::HardwareBufferImpl buffer(payload_size, message->GetPayloadId());
      if (buffer.IsValid()) {
        comm->ReceivePayload(*message, &buffer);
        return;
      }
    }
    comm->CancelPayload(*message);
  }

 private:
  uint32_t sink_ = 0;
};

std::string run_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  run_dir = fuzz_support::MakeTempFolder("comm_receive_fuzzer");
  platform::oskelcomm::InstallSimulatedLink(run_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzHandler handler;
  std::unique_ptr<oskel::Comm> server = oskel::Comm::Create(oskel::Comm::SERVER);
  for (int32_t channel = 0; channel < 4; ++channel) server->RegisterHandler(channel, &handler);
  if (server->Open(kServiceId) != 0 || server->StartReceiving() != 0) abort();
  {
    oskel::OskelCommPcie peer(std::make_unique<oskel::OskelCommPcieIoctlImpl>(), oskel::Comm::CLIENT);
    if (peer.Open(kServiceId, 5000) != 0) abort();
    Reader reader(data, size);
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
  }
  server->JoinReceiving();
  server->Close();
  if (platform::oskelcomm::HeldDmaPartCount() != 0) __builtin_trap();
  return 0;
}
