/*
 * Checks the header bytes and transport record of built messages, the move of large bodies to the
 * DMA part, the conversion back to protobuf, and the ownership and failure results of hardware
 * buffers. No transport takes part: messages come from the constructors and are examined through
 * their record and getters. Expected failures are matched against the lines a log recorder
 * collects, so the recorder must exist before the failing call. The descriptor tests use memfd
 * files in place of device memory.
 */
#include "ipu/link/message_impl.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/link/hardware_buffer_impl.h"
#include "ipu/link/testing/echo_peer.h"
#include "ipu/link/testing/link_test.pb.h"
#include "ipu/link/testing/log_recorder.h"

#ifdef __SANITIZE_ADDRESS__
// The allocation-failure cases need malloc to fail as it does without the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace oskel {
namespace {

using base_logging::ERROR;

// Reads 16 bytes without checking the size, so the message must come from a building constructor;
// a default-constructed one has null bytes.
std::vector<uint8_t> HeaderOf(const MessageImpl& message) {
  const uint8_t* bytes = static_cast<const uint8_t*>(message.record().message_buf);
  return std::vector<uint8_t>(bytes, bytes + kMessageHeaderSize);
}

TEST(MessageTest, ConstructorsWriteTheHeader) {
  // The four bytes of the id all differ, so a wrong byte order shows up in the header, where 4, 3,
  // 2, 1 is expected.
  HardwareBufferImpl heap(100, 0x01020304);
  const std::string raw = "raw body";
  oskel_test::Probe probe;
  probe.set_number(5);
  const std::string serialized = probe.SerializeAsString();

  struct Case {
    const char* name;
    std::unique_ptr<MessageImpl> message;
    std::vector<uint8_t> header;
    uint64_t body_size;
    uint64_t payload_size;
  };
  std::vector<Case> cases;
  cases.push_back({"payload only", std::make_unique<MessageImpl>(7, &heap),
                   {7, 0, 0, 0, 2, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0}, 0, 100});
  cases.push_back({"protobuf", std::make_unique<MessageImpl>(0x10203, probe, nullptr),
                   {3, 2, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, serialized.size(), 0});
  // Channel -1 is stored as four 0xff bytes and has to come back as -1 through the unsigned load,
  // which is checked after the loop.
  cases.push_back({"raw with payload", std::make_unique<MessageImpl>(-1, raw.data(), raw.size(), &heap),
                   {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0}, raw.size(), 100});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderOf(*c.message), c.header);
    EXPECT_EQ(c.message->record().message_buf_size, kMessageHeaderSize + c.body_size);
    EXPECT_EQ(c.message->GetBodySize(), c.body_size);
    EXPECT_EQ(c.message->GetPayloadSize(), c.payload_size);
    // The body pointer must be null exactly when the size is 0, so callers may test either one.
    EXPECT_EQ(c.message->GetBody() == nullptr, c.body_size == 0);
  }
  EXPECT_EQ(std::string(static_cast<const char*>(cases[1].message->GetBody()), serialized.size()), serialized);
  EXPECT_EQ(std::string(static_cast<const char*>(cases[2].message->GetBody()), raw.size()), raw);
  EXPECT_EQ(cases[2].message->GetChannel(), -1);
  EXPECT_EQ(cases[0].message->GetPayloadId(), 0x01020304);
}

TEST(MessageTest, PayloadIsAttachedByDescriptorOrAddress) {
  // Size, offset, width and stride are all different, so two fields swapped in the record would
  // fail a check.
  auto fd_buffer = oskel_testing::MakeFdBuffer(300, 5, 8, 100, 120);
  MessageImpl by_fd(1, fd_buffer.get());
  EXPECT_EQ(by_fd.record().dma_buf_type, 2);
  EXPECT_EQ(by_fd.record().dma_buf_fd, fd_buffer->GetIonFd());
  EXPECT_EQ(by_fd.record().dma_offset, 8u);
  EXPECT_EQ(by_fd.record().dma_width, 100u);
  EXPECT_EQ(by_fd.record().dma_stride, 120u);
  EXPECT_EQ(by_fd.record().dma_size, 300u);

  HardwareBufferImpl heap(64, 2);
  MessageImpl by_address(1, "x", 1, &heap);
  EXPECT_EQ(by_address.record().dma_buf_type, 1);
  EXPECT_EQ(by_address.record().dma_buf, heap.GetBuffer());
  EXPECT_EQ(by_address.record().dma_size, 64u);

  // Payload id 0 alone does not mean there is no payload, since a buffer may carry id 0 as well; a
  // DMA size of 0 settles it.
  MessageImpl none(1, "x", 1, nullptr);
  EXPECT_EQ(none.record().dma_size, 0u);
  EXPECT_EQ(none.GetPayloadId(), 0);
}

TEST(MessageTest, BodiesOverTheLimitMoveToTheDmaPart) {
  // With the 16-byte header, 12272 gives exactly the 12288-byte limit and stays inline, while
  // 12273 is the first size to move.
  for (const uint64_t body_size : {12272u, 12273u, 100000u}) {
    SCOPED_TRACE(body_size);
    const std::vector<uint8_t> body = oskel_testing::Pattern(body_size, 3);
    MessageImpl raw(4, body.data(), body.size(), nullptr);
    oskel_test::Probe probe;
    size_t data_size = body_size - 3;
    probe.set_data(std::string(data_size, 'p'));
    // For 12272 the first guess of 12269 data bytes fits with 3 bytes of overhead. For 100000 the
    // length needs one byte more, so 99997 data bytes serialise to 100001 and the loop trims the
    // data to 99996.
    while (probe.ByteSizeLong() > body_size) {  // tag and length take 3 or 4 bytes
      data_size -= probe.ByteSizeLong() - body_size;
      probe.set_data(std::string(data_size, 'p'));
    }
    ASSERT_EQ(probe.ByteSizeLong(), body_size);
    MessageImpl proto(4, probe, nullptr);
    for (const MessageImpl* message : {&raw, &proto}) {
      const bool moved = body_size > 12272;
      EXPECT_EQ(message->IsBodyDma(), moved);
      EXPECT_EQ(message->record().message_buf_size, moved ? 16u : 16u + body_size);
      EXPECT_EQ(message->record().dma_size, moved ? body_size : 0u);
      // Byte 12 is the flag that tells a receiver to look for the body in the DMA part.
      EXPECT_EQ(HeaderOf(*message)[12], moved ? 1 : 0);
      EXPECT_EQ(message->GetBodySize(), body_size);
      EXPECT_EQ(message->GetPayloadSize(), 0u);
    }
    // The getters must return the same bytes whether or not the body moved.
    EXPECT_EQ(memcmp(raw.GetBody(), body.data(), body_size), 0);
    oskel_test::Probe parsed;
    EXPECT_TRUE(proto.ToProto(&parsed));
    EXPECT_EQ(parsed.data(), probe.data());
  }

  // A message that carries a payload keeps its body and is left to the transport's limit.
  oskel_testing::LogRecorder log;
  HardwareBufferImpl heap(8, 0);
  std::vector<uint8_t> big(20000);
  // The block is 20016 bytes, over the limit, but the payload already fills the record's only DMA
  // part, so the body has to stay inline.
  MessageImpl with_payload(4, big.data(), big.size(), &heap);
  EXPECT_FALSE(with_payload.IsBodyDma());
  EXPECT_EQ(with_payload.record().message_buf_size, 20016u);
  // An explicit request is refused for the same reason: the DMA size is already 8.
  EXPECT_FALSE(with_payload.SendBodyAsDma());
  EXPECT_TRUE(log.Has(ERROR, "Could not send message body as DMA since payload is present."));
}

TEST(MessageTest, ToProtoNeedsAProtobufBody) {
  oskel_testing::LogRecorder log;
  MessageImpl raw(1, "abc", 3, nullptr);
  oskel_test::Probe probe;
  EXPECT_FALSE(raw.ToProto(&probe));
  EXPECT_TRUE(log.Has(ERROR, "Failed to convert to proto, type 0"));
  MessageImpl proto(1, probe, nullptr);
  // A null target logs the same line as a wrong type, so here it names type 1 although that type
  // is convertible.
  EXPECT_FALSE(proto.ToProto(nullptr));
  EXPECT_TRUE(log.Has(ERROR, "Failed to convert to proto, type 1"));
  // The probe has no field set and serialises to zero bytes, so this also covers parsing a null
  // body of size 0.
  EXPECT_TRUE(proto.ToProto(&probe));

  // An empty received message reads as an empty header-less message.
  MessageImpl empty;
  // With no bytes there is no header, so the getters must answer without touching the null block.
  EXPECT_EQ(empty.GetBodySize(), 0u);
  EXPECT_EQ(empty.GetBody(), nullptr);
  EXPECT_EQ(empty.GetChannel(), 0);
  EXPECT_EQ(empty.record().dma_buf_type, 1);
}

TEST(HardwareBufferTest, CreateHoldsItsOwnDescriptor) {
  const int fd = memfd_create("hb", MFD_CLOEXEC);
  // A new memfd is empty; this gives it the 4096 bytes that the buffer will describe.
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  auto buffer = HardwareBuffer::Create(fd, 4096, 12);
  ASSERT_TRUE(buffer->IsValid());
  EXPECT_TRUE(buffer->IsIonBuffer());
  EXPECT_NE(buffer->GetIonFd(), fd);
  EXPECT_EQ(buffer->GetBuffer(), nullptr);
  EXPECT_EQ(buffer->GetOffset(), 0u);
  EXPECT_EQ(buffer->GetSize(), 4096u);
  // Create takes no line layout, so the region counts as a single line: width and stride both
  // equal the size.
  EXPECT_EQ(buffer->GetWidth(), 4096u);
  EXPECT_EQ(buffer->GetStride(), 4096u);
  EXPECT_EQ(buffer->GetId(), 12);
  buffer->SetId(13);
  EXPECT_EQ(buffer->GetId(), 13);
  // The number is saved first because the buffer is gone after the reset. F_GETFD then fails on a
  // closed descriptor, and nothing between opens another that could reuse the number.
  const int own = buffer->GetIonFd();
  buffer.reset();
  EXPECT_EQ(fcntl(own, F_GETFD), -1);  // the buffer closed its duplicate
  EXPECT_NE(fcntl(fd, F_GETFD), -1);   // and left the caller's descriptor alone
  close(fd);
}

TEST(HardwareBufferTest, FailuresMakeInvalidBuffers) {
  oskel_testing::LogRecorder log;
  const int fd = memfd_create("hb", MFD_CLOEXEC);
  // Closing the file leaves a number that is not negative but no longer open, so Create gets as
  // far as dup, which fails with EBADF (9).
  close(fd);
  auto closed = HardwareBuffer::Create(fd, 64, 1);
  EXPECT_FALSE(closed->IsValid());
  EXPECT_EQ(closed->GetIonFd(), -1);
  EXPECT_TRUE(log.Has(ERROR, "dup fails, errno 9"));

  // 1 << 62 is the 4611686018427387904 in the log line, more than malloc can supply. The size must
  // then read 0 rather than the amount asked for.
  HardwareBufferImpl too_big(uint64_t{1} << 62, 1);
  EXPECT_FALSE(too_big.IsValid());
  EXPECT_EQ(too_big.GetSize(), 0u);
  EXPECT_TRUE(log.Has(ERROR, "Could not allocate HardwareBuffer, size 4611686018427387904"));

  HardwareBufferImpl heap(16, 1);
  EXPECT_TRUE(heap.IsValid());
  EXPECT_FALSE(heap.IsIonBuffer());
  EXPECT_EQ(heap.GetIonFd(), -1);
}

TEST(HardwareBufferDeathTest, CreateNeedsADescriptor) {
  // A negative descriptor ends the process, whereas the closed one above only yields an invalid
  // buffer.
  EXPECT_DEATH(HardwareBuffer::Create(-1, 64, 1), "Create: ion_fd >= 0 should be true!");
}

}  // namespace
}  // namespace oskel
