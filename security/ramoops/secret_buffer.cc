/*
 * Each object owns at most one calloc block. Moves hand the block over, leaving the source empty,
 * while destruction and move assignment give it up through Release, which wipes before freeing.
 */
#include "security/ramoops/secret_buffer.h"

#include <cstdlib>
#include <utility>

#include <openssl/crypto.h>

namespace ramoops {

SecretBuffer::SecretBuffer(size_t size) {
  // A zero size still asks for one byte, so null here means a failed allocation.
  data_ = static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
  size_ = data_ != nullptr ? size : 0;
}

SecretBuffer::~SecretBuffer() { Release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBuffer::Release() {
  if (data_ != nullptr) {
    // A plain memset before free may be optimized away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(data_, size_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
}

}  // namespace ramoops
