// The platform's trusted-UI message formatting: fields appended to and taken from a byte stream.
//
// Framing (both the normal-world clients and the simulated trusted applications use it): every
// field is a 32-bit little-endian byte count followed by that many bytes, with no padding between
// fields. A field of n bytes takes 4 + n bytes of the stream.
//
// A write that does not fit the stream's window fails the stream, and every later write on a failed
// stream fails too, so a caller only needs to test the stream after its last field. A read fails when
// the length word or the bytes it counts reach past the end of the stream; it never reads beyond it.
#ifndef PLATFORM_TRUSTED_APP_TEEUI_MSG_FORMATTING_H_
#define PLATFORM_TRUSTED_APP_TEEUI_MSG_FORMATTING_H_

#include <cstddef>
#include <cstdint>
#include <tuple>

namespace teeui {
namespace msg {

inline constexpr size_t kFieldHeaderSize = 4;

class WriteStream {
 public:
  WriteStream(uint8_t* begin, uint8_t* end) : begin_(begin), pos_(begin), end_(end) {}
  bool good() const { return good_ && pos_ != nullptr; }
  explicit operator bool() const { return good(); }
  uint8_t* begin() const { return begin_; }
  uint8_t* pos() const { return pos_; }
  uint8_t* end() const { return end_; }
  // Bytes written from the start of the stream.
  size_t size() const { return static_cast<size_t>(pos_ - begin_); }

 private:
  friend WriteStream write(WriteStream out, const void* data, uint32_t length);
  uint8_t* begin_;
  uint8_t* pos_;
  uint8_t* end_;
  bool good_ = true;
};

class ReadStream {
 public:
  ReadStream(const uint8_t* begin, const uint8_t* end) : pos_(begin), end_(end) {}
  bool good() const { return good_ && pos_ != nullptr; }
  explicit operator bool() const { return good(); }
  const uint8_t* pos() const { return pos_; }
  const uint8_t* end() const { return end_; }
  size_t remaining() const { return good() ? static_cast<size_t>(end_ - pos_) : 0; }

 private:
  friend std::tuple<ReadStream, const uint8_t*, uint32_t> read(ReadStream in);
  const uint8_t* pos_;
  const uint8_t* end_;
  bool good_ = true;
};

// Appends one field of `length` bytes from `data` (which may be null when `length` is 0).
WriteStream write(WriteStream out, const void* data, uint32_t length);

// Takes the next field: the stream after it, the field's first byte and its recorded length. On
// failure the stream is failed and the address null.
std::tuple<ReadStream, const uint8_t*, uint32_t> read(ReadStream in);

}  // namespace msg
}  // namespace teeui

#endif  // PLATFORM_TRUSTED_APP_TEEUI_MSG_FORMATTING_H_
