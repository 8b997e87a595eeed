// A heap buffer for key material: zero-filled when made, wiped before it is freed.
#ifndef SECURITY_RAMOOPS_SECRET_BUFFER_H_
#define SECURITY_RAMOOPS_SECRET_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace ramoops {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  // Allocates `size` zero bytes; data() is null when the allocation fails.
  explicit SecretBuffer(size_t size);
  ~SecretBuffer();

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace ramoops

#endif  // SECURITY_RAMOOPS_SECRET_BUFFER_H_
