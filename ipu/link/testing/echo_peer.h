// Test support: a link peer that answers every message, and helpers for test buffers.
#ifndef IPU_LINK_TESTING_ECHO_PEER_H_
#define IPU_LINK_TESTING_ECHO_PEER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipu/link/comm.h"

namespace oskel_testing {

// Channels the echo peer serves.
constexpr int32_t kEchoHeapChannel = 1;  // payloads are received into heap memory
constexpr int32_t kEchoFdChannel = 2;    // payloads are received into a memory-file buffer
constexpr int32_t kStopChannel = 99;     // the peer closes its service
// The answer's payload id is the request's plus this.
constexpr int32_t kEchoPayloadIdStep = 1000;

// Answers on the channel a message came on, with the same type: a raw body reversed, a probe with
// its number plus 1, and any payload with every byte plus 1.
class EchoPeer : public oskel::MessageHandler {
 public:
  // Registers itself on the echo channels and the stop channel of `comm`.
  explicit EchoPeer(oskel::Comm* comm);
  void OnReceive(std::unique_ptr<oskel::Message> message, oskel::Comm* comm) override;

  bool stopped() const;
  // What went wrong while answering; empty when every message was answered.
  std::vector<std::string> errors() const;

 private:
  void Fail(const std::string& what);

  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::string> errors_;
};

// A buffer over a new memory file of `size` bytes with the given layout.
std::unique_ptr<oskel::HardwareBuffer> MakeFdBuffer(uint64_t size, int32_t id, uint64_t offset = 0,
                                                    uint64_t width = 0, uint64_t stride = 0);
// The bytes of a buffer in transfer order (lines of a dma-buf region gathered one after another).
std::vector<uint8_t> ReadBuffer(oskel::HardwareBuffer* buffer);
void WriteBuffer(oskel::HardwareBuffer* buffer, const std::vector<uint8_t>& bytes);

std::vector<uint8_t> Pattern(size_t size, uint8_t seed);

}  // namespace oskel_testing

#endif  // IPU_LINK_TESTING_ECHO_PEER_H_
