/*
 * Builds and reads link messages: a 16-byte little-endian header and a body in one malloc block,
 * described by the record that the transport sends from or fills in. The building constructors
 * allocate the block first, because writing the channel, type and payload id all store into it. A
 * body that takes the block over kOskelMessageLimit becomes the DMA part, provided no payload
 * already occupies that part. The channel, type and body getters serve built and received messages
 * alike, and report zero or null when the bytes are too short for a header.
 */
#include "ipu/link/message_impl.h"

#include <stdlib.h>
#include <string.h>

#include <climits>

#include "base/logging.h"
#include "google/protobuf/message_lite.h"

namespace oskel {
namespace {

// Writing byte by byte fixes the order whatever the host's own is, and needs no alignment:
// 0x01020304 is stored as 4, 3, 2, 1.
void StoreLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t LoadLe32(const uint8_t* at) {
  uint32_t value = 0;
  // The cast comes before the shift because a plain uint8_t would be promoted to int, where a top
  // byte of 0x80 or more shifted by 24 does not fit.
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
  return value;
}

}  // namespace

MessageImpl::MessageImpl() = default;

MessageImpl::MessageImpl(int32_t channel, const HardwareBuffer* payload) {
  // A failed allocation ends the process here, since the calls below write to the block without
  // checking it.
  CHECK(Allocate(0));
  SetHeader(channel, TYPE_PAYLOAD_ONLY);
  AttachPayload(payload);
}

MessageImpl::MessageImpl(int32_t channel, const google::protobuf::MessageLite& proto,
                         const HardwareBuffer* payload) {
  const int size = static_cast<int>(proto.ByteSizeLong());
  CHECK(Allocate(size));
  SetHeader(channel, TYPE_PROTO);
  CHECK(proto.SerializeToArray(GetBodyMutable(), size));
  AttachPayload(payload);
  // The limit counts the header too, so the largest body kept inline is 12288 - 16 = 12272 bytes.
  if (payload == nullptr && record_.message_buf_size > kOskelMessageLimit) SendBodyAsDma();
}

MessageImpl::MessageImpl(int32_t channel, const void* data, uint64_t size, const HardwareBuffer* payload) {
  CHECK(Allocate(size));
  SetHeader(channel, TYPE_RAW);
  if (data != nullptr && size != 0) memcpy(GetBodyMutable(), data, size);
  AttachPayload(payload);
  if (payload == nullptr && record_.message_buf_size > kOskelMessageLimit) SendBodyAsDma();
}

// A body sent as DMA still lies inside this block, so one free covers both; for an empty message
// the pointer is null, which free accepts.
MessageImpl::~MessageImpl() { free(record_.message_buf); }

bool MessageImpl::Allocate(uint64_t body_size) {
  record_.message_buf_size = 0;
  // Without this check a body size of UINT64_MAX - 15 would wrap the sum to 0 and yield a block
  // with no room for the header.
  if (body_size > UINT64_MAX - kMessageHeaderSize) return false;
  record_.message_buf = malloc(kMessageHeaderSize + body_size);
  if (record_.message_buf == nullptr) return false;
  // Only the header is cleared. Body bytes hold whatever malloc returned until a constructor fills
  // them.
  memset(record_.message_buf, 0, kMessageHeaderSize);
  record_.message_buf_size = kMessageHeaderSize + body_size;
  return true;
}

void MessageImpl::SetHeader(int32_t channel, uint32_t type) {
  uint8_t* header = static_cast<uint8_t*>(record_.message_buf);
  StoreLe32(header + kHeaderChannelOffset, static_cast<uint32_t>(channel));
  StoreLe32(header + kHeaderTypeOffset, type);
}

void MessageImpl::AttachPayload(const HardwareBuffer* payload) {
  uint8_t* header = static_cast<uint8_t*>(record_.message_buf);
  if (payload == nullptr) {
    StoreLe32(header + kHeaderPayloadIdOffset, 0);
    record_.dma_size = 0;
    return;
  }
  StoreLe32(header + kHeaderPayloadIdOffset, static_cast<uint32_t>(payload->GetId()));
  record_.dma_size = payload->GetSize();
  if (payload->IsIonBuffer()) {
    record_.dma_buf_type = 2;
    record_.dma_buf_fd = payload->GetIonFd();
    record_.dma_offset = payload->GetOffset();
    record_.dma_width = payload->GetWidth();
    record_.dma_stride = payload->GetStride();
  } else {
    record_.dma_buf_type = 1;
    // The address is borrowed, so the payload must outlive every use of the record.
    record_.dma_buf = const_cast<void*>(payload->GetBuffer());
  }
}

bool MessageImpl::SendBodyAsDma() {
  if (record_.dma_size != 0) {
    LOG(ERROR) << "Could not send message body as DMA since payload is present.";
    return false;
  }
  uint8_t* header = static_cast<uint8_t*>(record_.message_buf);
  record_.dma_buf_type = 1;
  record_.dma_buf = header + kMessageHeaderSize;
  // The DMA size is taken before the message size shrinks: 20016 bytes become a 20000-byte DMA
  // part and a 16-byte message.
  record_.dma_size = record_.message_buf_size - kMessageHeaderSize;
  record_.message_buf_size = kMessageHeaderSize;
  header[kHeaderBodyIsDmaOffset] = 1;
  return true;
}

void MessageImpl::AdoptDmaBody(std::unique_ptr<HardwareBuffer> body) {
  record_.dma_buf_type = 1;
  // The address is read before the move, which leaves `body` null. The DMA size is not set here
  // and stays as the record has it.
  record_.dma_buf = body->GetBufferMutable();
  dma_body_ = std::move(body);
}

bool MessageImpl::IsBodyDma() const {
  return HasHeader() && static_cast<const uint8_t*>(record_.message_buf)[kHeaderBodyIsDmaOffset] != 0;
}

void* MessageImpl::GetBodyMutable() {
  return static_cast<uint8_t*>(record_.message_buf) + kMessageHeaderSize;
}

int32_t MessageImpl::GetChannel() const {
  if (!HasHeader()) return 0;
  return static_cast<int32_t>(LoadLe32(static_cast<const uint8_t*>(record_.message_buf) + kHeaderChannelOffset));
}

uint32_t MessageImpl::GetType() const {
  if (!HasHeader()) return 0;
  return LoadLe32(static_cast<const uint8_t*>(record_.message_buf) + kHeaderTypeOffset);
}

int32_t MessageImpl::GetPayloadId() const {
  if (!HasHeader()) return 0;
  return static_cast<int32_t>(
      LoadLe32(static_cast<const uint8_t*>(record_.message_buf) + kHeaderPayloadIdOffset));
}

const void* MessageImpl::GetBody() const {
  if (GetBodySize() == 0) return nullptr;
  // A DMA body held by descriptor has no address to give, so this can be null although GetBodySize
  // is not 0.
  if (IsBodyDma()) return record_.dma_buf_type == 1 ? record_.dma_buf : nullptr;
  return static_cast<const uint8_t*>(record_.message_buf) + kMessageHeaderSize;
}

uint64_t MessageImpl::GetBodySize() const {
  if (!HasHeader()) return 0;
  if (IsBodyDma()) return record_.dma_size;
  return record_.message_buf_size - kMessageHeaderSize;
}

// The one DMA size stands for either the body or a payload; the header flag decides which.
uint64_t MessageImpl::GetPayloadSize() const { return IsBodyDma() ? 0 : record_.dma_size; }

bool MessageImpl::ToProto(google::protobuf::MessageLite* proto) const {
  if (proto != nullptr && GetType() == TYPE_PROTO) {
    const uint64_t size = GetBodySize();
    // A body the parser cannot take in one call is not a message of ours.
    if (size > static_cast<uint64_t>(INT_MAX)) return false;
    return proto->ParseFromArray(GetBody(), static_cast<int>(size));
  }
  LOG(ERROR) << "Failed to convert to proto, type " << GetType();
  return false;
}

}  // namespace oskel
