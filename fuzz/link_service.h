// What the link fuzz targets share: a service on the link's server side
// whose handlers read each message, parse proto bodies, and receive or cancel each payload.
#ifndef FUZZ_LINK_SERVICE_H_
#define FUZZ_LINK_SERVICE_H_

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ipu/link/comm.h"
#include "ipu/link/hardware_buffer_impl.h"
#include "ipu/link/testing/link_test.pb.h"
#include "platform/oskelcomm/simulated_link.h"

namespace fuzz_support {

inline constexpr uint64_t kMaxPayload = 1 << 20;

class LinkServiceHandler : public oskel::MessageHandler {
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

// Opens service `service_id` on the server side with the handler on channels 0 to 3, runs `peer`
// (which talks to it and closes its end), waits until the receiving side has ended and closes the
// service. Every DMA part the driver held must have been received or let go by then.
inline void ServeLinkSession(int32_t service_id, const std::function<void()>& peer) {
  LinkServiceHandler handler;
  std::unique_ptr<oskel::Comm> server = oskel::Comm::Create(oskel::Comm::SERVER);
  for (int32_t channel = 0; channel < 4; ++channel) server->RegisterHandler(channel, &handler);
  if (server->Open(service_id) != 0 || server->StartReceiving() != 0) abort();
  peer();
  server->JoinReceiving();
  server->Close();
  if (platform::oskelcomm::HeldDmaPartCount() != 0) __builtin_trap();
}

}  // namespace fuzz_support

#endif  // FUZZ_LINK_SERVICE_H_
