// The link message: header and body in one malloc block, and the record the transport works on.
#ifndef IPU_LINK_MESSAGE_IMPL_H_
#define IPU_LINK_MESSAGE_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ipu/link/comm.h"
#include "ipu/link/oskel_comm_native.h"

namespace oskel {

// The header at the start of the message bytes (little-endian).
constexpr size_t kMessageHeaderSize = 16;
constexpr size_t kHeaderChannelOffset = 0;
constexpr size_t kHeaderTypeOffset = 4;
constexpr size_t kHeaderPayloadIdOffset = 8;
constexpr size_t kHeaderBodyIsDmaOffset = 12;

class MessageImpl : public Message {
 public:
  // An empty message, for receiving.
  MessageImpl();
  // A payload-only message.
  MessageImpl(int32_t channel, const HardwareBuffer* payload);
  // A message whose body is `proto` serialised.
  MessageImpl(int32_t channel, const google::protobuf::MessageLite& proto, const HardwareBuffer* payload);
  // A message whose body is `size` bytes copied from `data` (left unset when `data` is null).
  MessageImpl(int32_t channel, const void* data, uint64_t size, const HardwareBuffer* payload);
  ~MessageImpl() override;
  MessageImpl(const MessageImpl&) = delete;
  MessageImpl& operator=(const MessageImpl&) = delete;

  bool ToProto(google::protobuf::MessageLite* proto) const override;
  int32_t GetChannel() const override;
  uint32_t GetType() const override;
  int32_t GetPayloadId() const override;
  const void* GetBody() const override;
  uint64_t GetBodySize() const override;
  uint64_t GetPayloadSize() const override;

  // True when the message bytes hold a whole header.
  bool HasHeader() const { return record_.message_buf_size >= kMessageHeaderSize; }
  bool IsBodyDma() const;
  // Where the body is written when the message is built.
  void* GetBodyMutable();
  // Makes the body the message's DMA part (sending side). Refused when a payload is attached.
  bool SendBodyAsDma();
  // Hands the memory a DMA body was received into to the message, which keeps it while it lives.
  void AdoptDmaBody(std::unique_ptr<HardwareBuffer> body);

  const OskelMessage& record() const { return record_; }
  OskelMessage* mutable_record() { return &record_; }

 private:
  bool Allocate(uint64_t body_size);
  void SetHeader(int32_t channel, uint32_t type);
  void AttachPayload(const HardwareBuffer* payload);

  OskelMessage record_;
  std::unique_ptr<HardwareBuffer> dma_body_;
};

}  // namespace oskel

#endif  // IPU_LINK_MESSAGE_IMPL_H_
