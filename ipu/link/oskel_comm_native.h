// The native link transport: opens the link device, sends one message with an optional DMA part,
// receives one message, receives or cancels the DMA part of a received message, closes.
#ifndef IPU_LINK_OSKEL_COMM_NATIVE_H_
#define IPU_LINK_OSKEL_COMM_NATIVE_H_

#include <cerrno>
#include <cstdint>

namespace oskel {

// Bytes of header and body that one message can carry; larger bodies travel as its DMA part.
constexpr uint64_t kOskelMessageLimit = 12288;

// One message as the service and the transport exchange it. The service's message object owns the
// message bytes (allocated with malloc); the DMA part is not owned.
struct OskelMessage {
  void* message_buf = nullptr;
  uint64_t message_buf_size = 0;
  union {
    void* dma_buf = nullptr;  // kind 1: address of the DMA part
    int dma_buf_fd;           // kind 2: its dma-buf descriptor
  };
  int32_t dma_buf_type = 1;  // 1 user memory, 2 dma-buf descriptor
  uint64_t dma_offset = 0;
  uint64_t dma_width = 0;
  uint64_t dma_stride = 0;
  uint64_t dma_size = 0;  // 0: the message has no DMA part
  uint64_t message_id = 0;
};

class OskelCommNative {
 public:
  virtual ~OskelCommNative() = default;
  virtual int Open(int32_t service_id, int64_t timeout_ms) = 0;
  virtual void Close() = 0;
  virtual int Send(const OskelMessage& message, int32_t timeout_ms) = 0;
  virtual int ReceiveMessage(OskelMessage* message) = 0;
  virtual int ReceiveDma(const OskelMessage& message) = 0;
  virtual int CancelDma(const OskelMessage& message) = 0;
  virtual bool IsOpen() = 0;
  // ReceiveMessage that waits at most `wait_limit_ms` (0 or more) for the message: -ETIME, without a
  // log line, when none came by then. -ENOTSUP where the transport cannot limit its wait.
  virtual int ReceiveMessageWithin(OskelMessage* message, int32_t wait_limit_ms) {
    (void)message;
    (void)wait_limit_ms;
    return -ENOTSUP;
  }
};

}  // namespace oskel

#endif  // IPU_LINK_OSKEL_COMM_NATIVE_H_
