// The HIDL value types with their fixed layouts, and how each writes and reads its embedded objects.
//
// hidl_string (16 bytes): a pointer to NUL-terminated characters, a 32-bit length, an owns flag.
// hidl_vec<T> (16 bytes): a pointer to the elements, a 32-bit count, an owns flag.
// hidl_handle (16 bytes): a pointer to a native handle, an owns flag.
// hidl_memory (40 bytes): a hidl_handle, a 64-bit size, a name (hidl_string).
// A value read from a parcel is a view into the parcel: it owns nothing and lives as long as the parcel.
#ifndef PLATFORM_HIDL_HIDL_TYPES_H_
#define PLATFORM_HIDL_HIDL_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/hidl/native_handle.h"
#include "platform/hidl/parcel.h"

namespace android {
namespace hardware {

class hidl_string {
 public:
  static constexpr size_t kOffsetOfBuffer = 0;

  hidl_string();
  hidl_string(const char* s);  // NOLINT(runtime/explicit)
  hidl_string(const char* s, size_t length);
  hidl_string(const std::string& s);  // NOLINT(runtime/explicit)
  hidl_string(const hidl_string& other);
  hidl_string(hidl_string&& other) noexcept;
  ~hidl_string();
  hidl_string& operator=(const hidl_string& other);
  hidl_string& operator=(hidl_string&& other) noexcept;
  hidl_string& operator=(const char* s);
  hidl_string& operator=(const std::string& s);

  const char* c_str() const { return buffer_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  operator std::string() const { return std::string(buffer_, size_); }  // NOLINT(runtime/explicit)
  void clear();
  // Points at characters owned by someone else (not copied, not freed).
  void setToExternal(const char* data, size_t size);

 private:
  friend status_t readEmbeddedFromParcel(const hidl_string&, const Parcel&, size_t, size_t);
  void copyFrom(const char* data, size_t size);
  void moveFrom(hidl_string&& other);

  const char* buffer_;
  uint32_t size_;
  uint8_t owns_buffer_;
  [[maybe_unused]] uint8_t padding_[3] = {0, 0, 0};  // zeroed: headers travel as bytes
};
static_assert(sizeof(hidl_string) == 16, "hidl_string is 16 bytes");

bool operator==(const hidl_string& a, const hidl_string& b);
bool operator!=(const hidl_string& a, const hidl_string& b);
bool operator==(const hidl_string& a, const char* b);
bool operator<(const hidl_string& a, const hidl_string& b);

status_t readEmbeddedFromParcel(const hidl_string& string, const Parcel& parcel, size_t parent_handle,
                                size_t parent_offset);
status_t writeEmbeddedToParcel(const hidl_string& string, Parcel* parcel, size_t parent_handle,
                               size_t parent_offset);

template <typename T>
class hidl_vec {
 public:
  static constexpr size_t kOffsetOfBuffer = 0;

  hidl_vec() : buffer_(nullptr), size_(0), owns_buffer_(1) {}
  explicit hidl_vec(size_t size) : hidl_vec() { resize(size); }
  hidl_vec(std::initializer_list<T> list) : hidl_vec() { assign(list.begin(), list.size()); }
  hidl_vec(const std::vector<T>& v) : hidl_vec() { assign(v.data(), v.size()); }  // NOLINT(runtime/explicit)
  hidl_vec(const hidl_vec& other) : hidl_vec() { assign(other.buffer_, other.size_); }
  hidl_vec(hidl_vec&& other) noexcept : hidl_vec() { *this = std::move(other); }
  ~hidl_vec() { release(); }

  hidl_vec& operator=(const hidl_vec& other) {
    if (this != &other) {
      hidl_vec copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  hidl_vec& operator=(hidl_vec&& other) noexcept {
    if (this != &other) {
      release();
      if (other.owns_buffer_) {
        buffer_ = other.buffer_;
        size_ = other.size_;
        owns_buffer_ = 1;
        other.buffer_ = nullptr;
        other.size_ = 0;
      } else {
        assign(other.buffer_, other.size_);
      }
    }
    return *this;
  }
  hidl_vec& operator=(const std::vector<T>& v) { return *this = hidl_vec(v); }

  // Points at elements owned by someone else; with `should_own` the vector takes them (new[]).
  void setToExternal(T* data, size_t size, bool should_own = false) {
    release();
    buffer_ = data;
    size_ = static_cast<uint32_t>(size);
    owns_buffer_ = should_own ? 1 : 0;
  }

  T* data() { return buffer_; }
  const T* data() const { return buffer_; }
  size_t size() const { return size_; }
  T& operator[](size_t index) { return buffer_[index]; }
  const T& operator[](size_t index) const { return buffer_[index]; }
  T* begin() { return buffer_; }
  T* end() { return buffer_ + size_; }
  const T* begin() const { return buffer_; }
  const T* end() const { return buffer_ + size_; }
  operator std::vector<T>() const { return std::vector<T>(begin(), end()); }  // NOLINT(runtime/explicit)

  void resize(size_t size) {
    T* grown = size > 0 ? new T[size]() : nullptr;
    const size_t keep = size < size_ ? size : size_;
    for (size_t i = 0; i < keep; ++i) grown[i] = std::move(buffer_[i]);
    release();
    buffer_ = grown;
    size_ = static_cast<uint32_t>(size);
    owns_buffer_ = 1;
  }

  bool operator==(const hidl_vec& o) const {
    if (size_ != o.size_) return false;
    for (size_t i = 0; i < size_; ++i) {
      if (!(buffer_[i] == o.buffer_[i])) return false;
    }
    return true;
  }
  bool operator!=(const hidl_vec& o) const { return !(*this == o); }

 private:
  void assign(const T* data, size_t size) {
    release();
    buffer_ = size > 0 ? new T[size] : nullptr;
    for (size_t i = 0; i < size; ++i) buffer_[i] = data[i];
    size_ = static_cast<uint32_t>(size);
    owns_buffer_ = 1;
  }
  void release() {
    if (owns_buffer_ && buffer_ != nullptr) delete[] buffer_;
    buffer_ = nullptr;
    size_ = 0;
    owns_buffer_ = 1;
  }

  T* buffer_;
  uint32_t size_;
  uint8_t owns_buffer_;
  uint8_t padding_[3] = {0, 0, 0};
};
static_assert(sizeof(hidl_vec<int>) == 16, "a hidl_vec header is 16 bytes");

// The element array of a vector, as a (nullable) child of its header; `handle` receives the array's
// handle, under which the elements' own embedded objects are found.
template <typename T>
status_t readEmbeddedFromParcel(const hidl_vec<T>& vec, const Parcel& parcel, size_t parent_handle,
                                size_t parent_offset, size_t* handle) {
  const void* out = nullptr;
  status_t status = parcel.readNullableEmbeddedBuffer(vec.size() * sizeof(T), handle, parent_handle,
                                                      parent_offset + hidl_vec<T>::kOffsetOfBuffer, &out);
  if (status != OK) return status;
  // Only an empty vector may come without its element array.
  if (out == nullptr && vec.size() != 0) return BAD_VALUE;
  return OK;
}

template <typename T>
status_t writeEmbeddedToParcel(const hidl_vec<T>& vec, Parcel* parcel, size_t parent_handle, size_t parent_offset,
                               size_t* handle) {
  return parcel->writeEmbeddedBuffer(vec.data(), vec.size() * sizeof(T), handle, parent_handle,
                                     parent_offset + hidl_vec<T>::kOffsetOfBuffer);
}

// A fixed array of N elements, laid out as T[N].
template <typename T, size_t N>
struct hidl_array {
  T* data() { return buffer_; }
  const T* data() const { return buffer_; }
  static constexpr size_t size() { return N; }
  T& operator[](size_t i) { return buffer_[i]; }
  const T& operator[](size_t i) const { return buffer_[i]; }
  bool operator==(const hidl_array& o) const {
    for (size_t i = 0; i < N; ++i) {
      if (!(buffer_[i] == o.buffer_[i])) return false;
    }
    return true;
  }
  bool operator!=(const hidl_array& o) const { return !(*this == o); }

  T buffer_[N];
};

class hidl_handle {
 public:
  hidl_handle();
  hidl_handle(const native_handle_t* handle);  // NOLINT(runtime/explicit); does not own it
  hidl_handle(const hidl_handle& other);       // clones: duplicates the descriptors
  hidl_handle(hidl_handle&& other) noexcept;
  ~hidl_handle();
  hidl_handle& operator=(const hidl_handle& other);
  hidl_handle& operator=(hidl_handle&& other) noexcept;
  hidl_handle& operator=(const native_handle_t* handle);

  // With `should_own`, the handle is closed and freed with this object.
  void setTo(native_handle_t* handle, bool should_own = false);
  const native_handle_t* getNativeHandle() const { return handle_; }
  const native_handle_t* operator->() const { return handle_; }
  operator const native_handle_t*() const { return handle_; }  // NOLINT(runtime/explicit)

 private:
  void freeHandle();

  const native_handle_t* handle_;
  uint8_t owns_handle_;
  [[maybe_unused]] uint8_t padding_[7] = {0, 0, 0, 0, 0, 0, 0};  // zeroed: handles travel as bytes
};
static_assert(sizeof(hidl_handle) == 16, "hidl_handle is 16 bytes");

status_t readEmbeddedFromParcel(const hidl_handle& handle, const Parcel& parcel, size_t parent_handle,
                                size_t parent_offset);
status_t writeEmbeddedToParcel(const hidl_handle& handle, Parcel* parcel, size_t parent_handle,
                               size_t parent_offset);

class hidl_memory {
 public:
  static constexpr size_t kOffsetOfHandle = 0;
  static constexpr size_t kOffsetOfName = 24;

  hidl_memory() : handle_(), size_(0), name_() {}
  // Keeps a clone of the handle.
  hidl_memory(const hidl_string& name, const native_handle_t* handle, uint64_t size);
  hidl_memory(const hidl_string& name, hidl_handle&& handle, uint64_t size);
  hidl_memory(const hidl_memory& other) = default;
  hidl_memory(hidl_memory&& other) noexcept = default;
  hidl_memory& operator=(const hidl_memory& other) = default;
  hidl_memory& operator=(hidl_memory&& other) noexcept = default;

  const native_handle_t* handle() const { return handle_; }
  const hidl_string& name() const { return name_; }
  uint64_t size() const { return size_; }
  bool valid() const { return handle_.getNativeHandle() != nullptr; }

 private:
  hidl_handle handle_;
  uint64_t size_;
  hidl_string name_;
};
static_assert(sizeof(hidl_memory) == 40, "hidl_memory is 40 bytes");

status_t readEmbeddedFromParcel(const hidl_memory& memory, const Parcel& parcel, size_t parent_handle,
                                size_t parent_offset);
status_t writeEmbeddedToParcel(const hidl_memory& memory, Parcel* parcel, size_t parent_handle,
                               size_t parent_offset);

// Top-level arguments of any type. A vector of plain elements (no embedded objects): its 16-byte header in a buffer
// object, then the element array as the header's child. A structure: its bytes in a buffer object,
// then its embedded objects (through the structure's `readEmbeddedFromParcel`/`writeEmbeddedToParcel`).
// What a reader gives points into the parcel.
template <typename T>
status_t writeVectorToParcel(const hidl_vec<T>& vec, Parcel* parcel) {
  static_assert(std::is_trivially_copyable<T>::value, "plain elements");
  size_t handle = 0;
  status_t status = parcel->writeBuffer(&vec, sizeof(vec), &handle);
  if (status != OK) return status;
  size_t elements = 0;
  return writeEmbeddedToParcel(vec, parcel, handle, 0, &elements);
}
template <typename T>
status_t readVectorFromParcel(const Parcel& parcel, const hidl_vec<T>** vec) {
  static_assert(std::is_trivially_copyable<T>::value, "plain elements");
  size_t handle = 0;
  const void* header = nullptr;
  status_t status = parcel.readBuffer(sizeof(hidl_vec<T>), &handle, &header);
  if (status != OK) return status;
  const auto* result = static_cast<const hidl_vec<T>*>(header);
  size_t elements = 0;
  status = readEmbeddedFromParcel(*result, parcel, handle, 0, &elements);
  if (status != OK) return status;
  *vec = result;
  return OK;
}
template <typename T>
status_t writeStructToParcel(const T& value, Parcel* parcel) {
  size_t handle = 0;
  status_t status = parcel->writeBuffer(&value, sizeof(value), &handle);
  if (status != OK) return status;
  return writeEmbeddedToParcel(value, parcel, handle, 0);
}
template <typename T>
status_t readStructFromParcel(const Parcel& parcel, const T** value) {
  size_t handle = 0;
  const void* bytes = nullptr;
  status_t status = parcel.readBuffer(sizeof(T), &handle, &bytes);
  if (status != OK) return status;
  const auto* result = static_cast<const T*>(bytes);
  status = readEmbeddedFromParcel(*result, parcel, handle, 0);
  if (status != OK) return status;
  *value = result;
  return OK;
}

// Top-level values: the 16-byte header in a buffer object, then its embedded objects. A value read
// back points into the parcel.
status_t writeStringToParcel(const hidl_string& string, Parcel* parcel);
status_t readStringFromParcel(const Parcel& parcel, const hidl_string** string);
status_t writeStringVectorToParcel(const hidl_vec<hidl_string>& strings, Parcel* parcel);
status_t readStringVectorFromParcel(const Parcel& parcel, const hidl_vec<hidl_string>** strings);

// Text forms of values as the interfaces' generated code writes them: numbers in decimal, bools as
// "true"/"false", strings in double quotes, a vector as "[count]{a, b}", a structure as
// "{.field = value, ...}". A handle shows its descriptors and integers, or "null".
template <typename T, typename = typename std::enable_if<std::is_arithmetic<T>::value>::type>
std::string toString(T value) {
  return std::to_string(value);
}
inline std::string toString(bool value) { return value ? "true" : "false"; }
std::string toString(const hidl_string& string);
std::string toString(const hidl_handle& handle);
std::string toString(const hidl_memory& memory);
template <typename T>
std::string toString(const hidl_vec<T>& vec) {
  std::string text = "[" + std::to_string(vec.size()) + "]{";
  for (size_t i = 0; i < vec.size(); ++i) {
    if (i > 0) text += ", ";
    text += toString(vec[i]);
  }
  return text + "}";
}

// Shared memory for a hidl_memory: a memfd of `size` bytes named `name`, in a handle of one descriptor.
// Null on failure.
native_handle_t* createSharedMemoryHandle(const char* name, size_t size);

}  // namespace hardware
}  // namespace android

#endif  // PLATFORM_HIDL_HIDL_TYPES_H_
