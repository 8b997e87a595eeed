/*
 * Converts between byte buffers and length-prefixed fields. Streams pass by value, so the caller
 * must carry on with the returned stream; the one it passed in keeps its old position.
 */
#include "platform/trusted_app/teeui/msg_formatting.h"

#include <cstring>

namespace teeui {
namespace msg {

WriteStream write(WriteStream out, const void* data, uint32_t length) {
  if (!out.good()) return out;
  const size_t room = static_cast<size_t>(out.end_ - out.pos_);
  // Taking the header off the room first keeps the test free of a sum that could wrap where size_t
  // has 32 bits. With 16 bytes of room, 12 is compared with the length.
  if (out.end_ < out.pos_ || room < kFieldHeaderSize || room - kFieldHeaderSize < length ||
      (length != 0 && data == nullptr)) {
    out.good_ = false;
    return out;
  }
  for (size_t i = 0; i < kFieldHeaderSize; ++i) out.pos_[i] = static_cast<uint8_t>(length >> (8 * i));
  out.pos_ += kFieldHeaderSize;
  if (length != 0) memmove(out.pos_, data, length);
  out.pos_ += length;
  return out;
}

std::tuple<ReadStream, const uint8_t*, uint32_t> read(ReadStream in) {
  if (!in.good() || in.end_ < in.pos_) {
    in.good_ = false;
    return {in, nullptr, 0};
  }
  const size_t room = static_cast<size_t>(in.end_ - in.pos_);
  if (room < kFieldHeaderSize) {
    in.good_ = false;
    return {in, nullptr, 0};
  }
  uint32_t length = 0;
  for (size_t i = 0; i < kFieldHeaderSize; ++i) length |= static_cast<uint32_t>(in.pos_[i]) << (8 * i);
  if (room - kFieldHeaderSize < length) {
    in.good_ = false;
    return {in, nullptr, 0};
  }
  const uint8_t* field = in.pos_ + kFieldHeaderSize;
  in.pos_ = field + length;
  return {in, field, length};
}

}  // namespace msg
}  // namespace teeui
