// The coprocessor link as its users see it: one numbered service with a handler per channel, its
// messages and the hardware buffers that travel with them as DMA payloads.
#ifndef IPU_LINK_COMM_H_
#define IPU_LINK_COMM_H_

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace oskel {

// The NN server's service.
constexpr int32_t OSKEL_SERVICE_NN = 5;

// One link message: a 16-byte header (channel, type, payload id, body-is-DMA flag) and a body,
// optionally with a DMA payload.
class Message {
 public:
  enum Type : uint32_t { TYPE_RAW = 0, TYPE_PROTO = 1, TYPE_PAYLOAD_ONLY = 2 };

  virtual ~Message() = default;
  // Parses the body into `proto`; false when `proto` is null, the type is not 1 or parsing fails.
  virtual bool ToProto(google::protobuf::MessageLite* proto) const = 0;
  virtual int32_t GetChannel() const = 0;
  virtual uint32_t GetType() const = 0;
  virtual int32_t GetPayloadId() const = 0;
  // The body, or null when the body size is 0.
  virtual const void* GetBody() const = 0;
  virtual uint64_t GetBodySize() const = 0;
  // Bytes of the attached payload; 0 when there is none or the DMA part carries the body.
  virtual uint64_t GetPayloadSize() const = 0;
};

// Memory that can travel as a DMA payload: a dma-buf (ION) descriptor, or memory by address.
class HardwareBuffer {
 public:
  virtual ~HardwareBuffer() = default;
  virtual bool IsValid() const = 0;
  virtual bool IsIonBuffer() const = 0;
  virtual void* GetBufferMutable() = 0;
  virtual const void* GetBuffer() const = 0;
  virtual int GetIonFd() const = 0;
  virtual uint64_t GetOffset() const = 0;
  virtual uint64_t GetWidth() const = 0;
  virtual uint64_t GetStride() const = 0;
  virtual uint64_t GetSize() const = 0;
  virtual int32_t GetId() const = 0;
  virtual void SetId(int32_t id) = 0;

  // A buffer over its own duplicate of `ion_fd` (which stays the caller's): offset 0, and size, line
  // width and line stride all `size`. `ion_fd` must be 0 or more.
  static std::unique_ptr<HardwareBuffer> Create(int ion_fd, uint64_t size, int32_t id);
  // A buffer over `size` bytes at `address`, which stay the caller's and must outlive the buffer.
  static std::unique_ptr<HardwareBuffer> Create(void* address, uint64_t size, int32_t id);
};

class Comm;

// Receives the messages of one channel, on the service's receiving thread.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void OnReceive(std::unique_ptr<Message> message, Comm* comm) = 0;
};

// A handler around a function; the message is destroyed when the function returns.
class FunctionHandler : public MessageHandler {
 public:
  explicit FunctionHandler(std::function<void(const Message&)> function)
      : function_(std::move(function)) {}
  void OnReceive(std::unique_ptr<Message> message, Comm* comm) override;

 private:
  std::function<void(const Message&)> function_;
};

// One service on the link. Results are 0 or a negative errno value unless said otherwise.
class Comm {
 public:
  enum Type { CLIENT = 0, SERVER = 1 };

  // A new, closed service on the client or server node of the link.
  static std::unique_ptr<Comm> Create(Type type);

  // Closes the service; the receiving thread is joined by then.
  virtual ~Comm() = default;
  virtual int Open(int32_t service_id, int64_t timeout_ms) = 0;
  // Open with a time-out of 5000 ms.
  virtual int Open(int32_t service_id) = 0;
  // Opens the service, receives until it goes down, closes it and opens it again; returns only when
  // an open or the start of receiving fails.
  virtual int OpenPersistent(int32_t service_id, bool verbose) = 0;
  virtual void Close() = 0;
  virtual bool IsConnected() = 0;
  virtual int StartReceiving() = 0;
  virtual void JoinReceiving() = 0;
  // A message carrying only `payload`.
  virtual int Send(int32_t channel, const HardwareBuffer* payload, int32_t timeout_ms) = 0;
  // A message whose body is `size` bytes at `data`, with an optional payload.
  virtual int Send(int32_t channel, const void* data, uint64_t size, const HardwareBuffer* payload,
                   int32_t timeout_ms) = 0;
  // A message whose body is `proto` serialised, with an optional payload.
  virtual int Send(int32_t channel, const google::protobuf::MessageLite& proto,
                   const HardwareBuffer* payload, int32_t timeout_ms) = 0;
  // Receives the payload of `message` into `buffer`; a null buffer cancels it.
  virtual int ReceivePayload(const Message& message, HardwareBuffer* buffer) = 0;
  // Tells the driver that the payload of `message` will not be received.
  virtual int CancelPayload(const Message& message) = 0;
  // Installs the handler of `channel`; the handler must outlive the service's receiving.
  virtual void RegisterHandler(int32_t channel, MessageHandler* handler) = 0;

  // For a thread that waits for what the peer answers: rather than be woken by the receiving thread,
  // it receives itself. While `done` is false and `deadline` has not passed, the caller takes the
  // receiving turn whenever it is free and hands each message to its channel's handler on its own
  // thread, in the order the messages came, as the receiving thread would; while another thread
  // holds the turn it waits until that thread has handed a message over. `done` is called with no
  // lock of the service held, and must not call this again. Returns 1 when `done` held, 0 at the
  // deadline, or a negative errno value when the service cannot receive this way (closed, the link
  // down, or -ENOTSUP where it does not support it): the caller then waits by its own means.
  virtual int ReceiveUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    (void)done;
    (void)deadline;
    return -ENOTSUP;
  }
};

}  // namespace oskel

#endif  // IPU_LINK_COMM_H_
