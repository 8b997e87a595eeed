/*
 * Supplies the answering side of link tests and the buffers they use. For each echo message,
 * EchoPeer fetches the payload into a new buffer, changes body and payload so that an answer
 * differs from a plain copy, and sends both back. ReadBuffer and WriteBuffer share one walk over
 * the memory, so bytes appear in transfer order whether they lie in heap memory or in spaced lines
 * of a file. Problems are collected under a mutex for the test to read.
 */
#include "ipu/link/testing/echo_peer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "ipu/link/hardware_buffer_impl.h"
#include "ipu/link/testing/link_test.pb.h"

namespace oskel_testing {
namespace {

// Visits the transfer-order byte ranges of a buffer's memory.
template <typename Visit>
bool ForEachLine(oskel::HardwareBuffer* buffer, Visit visit) {
  const uint64_t size = buffer->GetSize();
  if (!buffer->IsIonBuffer()) {
    visit(static_cast<uint8_t*>(buffer->GetBufferMutable()), 0, size);
    return true;
  }
  const uint64_t width = buffer->GetWidth(), stride = buffer->GetStride(), offset = buffer->GetOffset();
  // Rounds up to count a short last line: size 100 with width 40 gives 3 lines, the last of 20
  // bytes. Width must not be 0.
  const uint64_t lines = (size + width - 1) / width;
  // Ends at the last byte used, not after a full stride. With offset 4 and stride 64 the example
  // gives 4 + 128 + 20 = 152.
  const uint64_t end = offset + (lines - 1) * stride + (size - (lines - 1) * width);
  // Maps from the start of the file because mmap accepts only page-aligned offsets; the buffer's
  // own offset is added to the pointer.
  void* base = mmap(nullptr, end, PROT_READ | PROT_WRITE, MAP_SHARED, buffer->GetIonFd(), 0);
  if (base == MAP_FAILED) return false;
  for (uint64_t i = 0; i < lines; ++i) {
    // Lines are stride apart in memory but width apart in transfer order, so the example's third
    // line lies at 132 and has position 80.
    visit(static_cast<uint8_t*>(base) + offset + i * stride, i * width, std::min(width, size - i * width));
  }
  munmap(base, end);
  return true;
}

}  // namespace

std::unique_ptr<oskel::HardwareBuffer> MakeFdBuffer(uint64_t size, int32_t id, uint64_t offset,
                                                    uint64_t width, uint64_t stride) {
  if (width == 0) width = size;
  if (stride == 0) stride = width;
  const uint64_t lines = (size + width - 1) / width;
  // The file must reach the end of the last line, since touching mapped pages beyond it would
  // fault.
  const uint64_t end = offset + (lines - 1) * stride + (size - (lines - 1) * width);
  const int fd = memfd_create("link-test", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(end)) != 0) return nullptr;
  // Create takes no layout, so it serves only for a single run that starts at 0.
  if (offset == 0 && width == size && stride == size) {
    auto buffer = oskel::HardwareBuffer::Create(fd, size, id);
    close(fd);
    return buffer;
  }
  return std::make_unique<oskel::HardwareBufferImpl>(fd, offset, size, width, stride, id);
}

std::vector<uint8_t> ReadBuffer(oskel::HardwareBuffer* buffer) {
  std::vector<uint8_t> bytes(buffer->GetSize());
  ForEachLine(buffer, [&](uint8_t* at, uint64_t position, uint64_t length) {
    std::copy(at, at + length, bytes.begin() + position);
  });
  return bytes;
}

void WriteBuffer(oskel::HardwareBuffer* buffer, const std::vector<uint8_t>& bytes) {
  ForEachLine(buffer, [&](uint8_t* at, uint64_t position, uint64_t length) {
    std::copy(bytes.begin() + position, bytes.begin() + position + length, at);
  });
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  // Steps of 13 alone repeat after 256 bytes; adding i >> 8 makes neighbouring blocks differ. With
  // seed 0, byte 0 is 0 and byte 256 is 1.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return bytes;
}

EchoPeer::EchoPeer(oskel::Comm* comm) {
  // Hands out a plain pointer, so the peer must live as long as messages can arrive.
  comm->RegisterHandler(kEchoHeapChannel, this);
  comm->RegisterHandler(kEchoFdChannel, this);
  comm->RegisterHandler(kStopChannel, this);
}

bool EchoPeer::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

std::vector<std::string> EchoPeer::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

void EchoPeer::Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(what);
}

void EchoPeer::OnReceive(std::unique_ptr<oskel::Message> message, oskel::Comm* comm) {
  const int32_t channel = message->GetChannel();
  if (channel == kStopChannel) {
    {
      // Released before Close, so a thread asking stopped() is not held up while the link closes.
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    comm->Close();
    return;
  }
  std::unique_ptr<oskel::HardwareBuffer> payload;
  const uint64_t payload_size = message->GetPayloadSize();
  if (payload_size != 0) {
    const int32_t id = message->GetPayloadId() + kEchoPayloadIdStep;
    if (channel == kEchoFdChannel) {
      payload = MakeFdBuffer(payload_size, id);
    } else {
      payload = std::make_unique<oskel::HardwareBufferImpl>(payload_size, id);
    }
    const int result = comm->ReceivePayload(*message, payload.get());
    // No answer goes out in this case; the test finds the reason in errors().
    if (result != 0) return Fail("ReceivePayload " + std::to_string(result));
    std::vector<uint8_t> bytes = ReadBuffer(payload.get());
    // Wraps from 255 to 0.
    for (uint8_t& byte : bytes) ++byte;
    WriteBuffer(payload.get(), bytes);
  }
  int result = 0;
  switch (message->GetType()) {
    case oskel::Message::TYPE_RAW: {
      const uint8_t* body = static_cast<const uint8_t*>(message->GetBody());
      std::vector<uint8_t> reversed(body, body + message->GetBodySize());
      std::reverse(reversed.begin(), reversed.end());
      // The payload pointer is null when the request had none.
      result = comm->Send(channel, reversed.data(), reversed.size(), payload.get(), -1);
      break;
    }
    case oskel::Message::TYPE_PROTO: {
      oskel_test::Probe probe;
      if (!message->ToProto(&probe)) return Fail("ToProto");
      probe.set_number(probe.number() + 1);
      result = comm->Send(channel, probe, payload.get(), -1);
      break;
    }
    case oskel::Message::TYPE_PAYLOAD_ONLY:
      result = comm->Send(channel, payload.get(), -1);
      break;
    default:
      return Fail("type " + std::to_string(message->GetType()));
  }
  if (result != 0) Fail("Send " + std::to_string(result));
}

}  // namespace oskel_testing
