/*
 * Implements the string, handle and memory types that travel in parcels, with their text forms and
 * the creation of shared memory. Strings and handles carry a flag that says whether they own their
 * storage; what is read from a parcel is a view that lives only as long as the parcel. Writers put
 * down a structure first and then each embedded part at its offset within the parent, and the
 * readers follow the same order.
 */
#include "platform/hidl/hidl_types.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace android {
namespace hardware {
namespace {
// Default and cleared strings point here instead of at null; owns_buffer_ is then 0, so clear()
// does not try to free it.
const char kEmptyString[] = "";
}  // namespace

hidl_string::hidl_string() : buffer_(kEmptyString), size_(0), owns_buffer_(0) {}
// Delegating to the default constructor comes first because copyFrom calls clear(), which reads
// owns_buffer_. A null pointer leaves the string empty.
hidl_string::hidl_string(const char* s) : hidl_string() {
  if (s != nullptr) copyFrom(s, strlen(s));
}
hidl_string::hidl_string(const char* s, size_t length) : hidl_string() { copyFrom(s, length); }
hidl_string::hidl_string(const std::string& s) : hidl_string() { copyFrom(s.data(), s.size()); }
hidl_string::hidl_string(const hidl_string& other) : hidl_string() { copyFrom(other.buffer_, other.size_); }
hidl_string::hidl_string(hidl_string&& other) noexcept : hidl_string() { moveFrom(std::move(other)); }
hidl_string::~hidl_string() { clear(); }

hidl_string& hidl_string::operator=(const hidl_string& other) {
  if (this != &other) {
    // The copy is made before the old value is dropped, so if the allocation throws, this string
    // keeps its content.
    hidl_string copy(other);
    *this = std::move(copy);
  }
  return *this;
}
hidl_string& hidl_string::operator=(hidl_string&& other) noexcept {
  if (this != &other) {
    clear();
    moveFrom(std::move(other));
  }
  return *this;
}
// The temporary is complete before the old buffer is freed, so s may point into this very string.
hidl_string& hidl_string::operator=(const char* s) { return *this = hidl_string(s); }
hidl_string& hidl_string::operator=(const std::string& s) { return *this = hidl_string(s); }

void hidl_string::clear() {
  if (owns_buffer_) delete[] buffer_;
  buffer_ = kEmptyString;
  size_ = 0;
  owns_buffer_ = 0;
}

// Borrows the characters, so the caller must keep them alive. The byte at data[size] must exist
// and be NUL too, since writing to a parcel sends it and the reader checks it.
void hidl_string::setToExternal(const char* data, size_t size) {
  clear();
  buffer_ = data;
  size_ = static_cast<uint32_t>(size);
}

// The old buffer goes first, so data must not point into it. One byte more than size is allocated
// for the NUL: "abc" takes 4 bytes with size_ 3.
void hidl_string::copyFrom(const char* data, size_t size) {
  clear();
  if (size == 0) return;
  char* copy = new char[size + 1];
  memcpy(copy, data, size);
  copy[size] = '\0';
  buffer_ = copy;
  size_ = static_cast<uint32_t>(size);
  owns_buffer_ = 1;
}

// Expects this string to be empty, since an owned buffer is taken over without freeing the present
// one. A borrowed buffer is copied instead, so the target does not depend on the life of a parcel
// or external storage.
void hidl_string::moveFrom(hidl_string&& other) {
  if (!other.owns_buffer_) {
    copyFrom(other.buffer_, other.size_);
    return;
  }
  buffer_ = other.buffer_;
  size_ = other.size_;
  owns_buffer_ = 1;
  other.buffer_ = kEmptyString;
  other.size_ = 0;
  other.owns_buffer_ = 0;
}

bool operator==(const hidl_string& a, const hidl_string& b) {
  return a.size() == b.size() && memcmp(a.c_str(), b.c_str(), a.size()) == 0;
}
bool operator!=(const hidl_string& a, const hidl_string& b) { return !(a == b); }
bool operator==(const hidl_string& a, const char* b) { return b != nullptr && strcmp(a.c_str(), b) == 0; }
bool operator<(const hidl_string& a, const hidl_string& b) {
  // Compares bytes over the full lengths, so a prefix sorts first: "ab" comes before "abc".
  return std::string_view(a.c_str(), a.size()) < std::string_view(b.c_str(), b.size());
}

// The string's header already lies in the parcel; this fetches the characters it refers to. The
// length is a size_t before 1 is added, so with 64 bits a length of 4294967295 does not wrap to 0.
status_t readEmbeddedFromParcel(const hidl_string& string, const Parcel& parcel, size_t parent_handle,
                                size_t parent_offset) {
  size_t handle = 0;
  const void* out = nullptr;
  // The characters and their NUL; the length comes from the header, so a string with its NUL elsewhere
  // is refused.
  status_t status = parcel.readEmbeddedBuffer(static_cast<size_t>(string.size()) + 1, &handle, parent_handle,
                                              parent_offset + hidl_string::kOffsetOfBuffer, &out);
  if (status != OK) return status;
  if (static_cast<const char*>(out)[string.size()] != '\0') return BAD_VALUE;
  // A received string is a view into the parcel.
  const_cast<hidl_string&>(string).owns_buffer_ = 0;
  return OK;
}

status_t writeEmbeddedToParcel(const hidl_string& string, Parcel* parcel, size_t parent_handle,
                               size_t parent_offset) {
  size_t handle = 0;
  return parcel->writeEmbeddedBuffer(string.c_str(), string.size() + 1, &handle, parent_handle,
                                     parent_offset + hidl_string::kOffsetOfBuffer);
}

hidl_handle::hidl_handle() : handle_(nullptr), owns_handle_(0) {}
// Only borrows: the caller still closes and deletes the handle, and must keep it alive meanwhile.
hidl_handle::hidl_handle(const native_handle_t* handle) : handle_(handle), owns_handle_(0) {}
hidl_handle::hidl_handle(const hidl_handle& other) : hidl_handle() { *this = other; }
hidl_handle::hidl_handle(hidl_handle&& other) noexcept : hidl_handle() { *this = std::move(other); }
hidl_handle::~hidl_handle() { freeHandle(); }

// Cloning duplicates the descriptors, so both handles can be closed independently, even when the
// source only borrowed its own. If the clone fails, this one ends up null and owns nothing.
hidl_handle& hidl_handle::operator=(const hidl_handle& other) {
  if (this == &other) return *this;
  freeHandle();
  if (other.handle_ != nullptr) {
    handle_ = native_handle_clone(other.handle_);
    owns_handle_ = handle_ != nullptr ? 1 : 0;
  }
  return *this;
}

// The ownership flag moves along with the pointer, so a borrowed handle stays borrowed. This
// differs from hidl_string, which copies in that case.
hidl_handle& hidl_handle::operator=(hidl_handle&& other) noexcept {
  if (this == &other) return *this;
  freeHandle();
  handle_ = other.handle_;
  owns_handle_ = other.owns_handle_;
  other.handle_ = nullptr;
  other.owns_handle_ = 0;
  return *this;
}

hidl_handle& hidl_handle::operator=(const native_handle_t* handle) {
  freeHandle();
  handle_ = handle;
  return *this;
}

// With should_own set, this object closes and deletes the handle later, and the caller must not.
// The handle passed must not be the one owned already, because that one is released first.
void hidl_handle::setTo(native_handle_t* handle, bool should_own) {
  freeHandle();
  handle_ = handle;
  owns_handle_ = should_own ? 1 : 0;
}

void hidl_handle::freeHandle() {
  if (owns_handle_ && handle_ != nullptr) {
    native_handle_t* handle = const_cast<native_handle_t*>(handle_);
    // Closing reads the descriptors out of the structure, so it has to come before the structure
    // is deleted.
    native_handle_close(handle);
    native_handle_delete(handle);
  }
  handle_ = nullptr;
  owns_handle_ = 0;
}

// A null handle is accepted and gives OK. The ownership byte is cleared by its position right
// after the pointer, so this depends on the field order of hidl_handle. If a sender's 1 stayed
// there, freeHandle would close descriptors that belong to the parcel.
status_t readEmbeddedFromParcel(const hidl_handle& handle, const Parcel& parcel, size_t parent_handle,
                                size_t parent_offset) {
  const native_handle_t* out = nullptr;
  status_t status = parcel.readNullableEmbeddedNativeHandle(parent_handle, parent_offset, &out);
  if (status != OK) return status;
  // A received handle is a view: the parcel owns the descriptors.
  memset(reinterpret_cast<uint8_t*>(const_cast<hidl_handle*>(&handle)) + sizeof(void*), 0, 1);
  return OK;
}

status_t writeEmbeddedToParcel(const hidl_handle& handle, Parcel* parcel, size_t parent_handle,
                               size_t parent_offset) {
  return parcel->writeEmbeddedNativeHandle(handle.getNativeHandle(), parent_handle, parent_offset);
}

hidl_memory::hidl_memory(const hidl_string& name, const native_handle_t* handle, uint64_t size)
    : handle_(), size_(size), name_(name) {
  // The named const object forces the copying assignment. Assigning the raw pointer or a temporary
  // would only borrow, and the memory would then depend on the caller's handle.
  const hidl_handle view(handle);
  handle_ = view;  // a copy clones the handle
}

hidl_memory::hidl_memory(const hidl_string& name, hidl_handle&& handle, uint64_t size)
    : handle_(std::move(handle)), size_(size), name_(name) {}

status_t readEmbeddedFromParcel(const hidl_memory& memory, const Parcel& parcel, size_t parent_handle,
                                size_t parent_offset) {
  // The handle first, then the name, each at its own place in the structure.
  const hidl_handle& handle = *reinterpret_cast<const hidl_handle*>(
      reinterpret_cast<const uint8_t*>(&memory) + hidl_memory::kOffsetOfHandle);
  status_t status = readEmbeddedFromParcel(handle, parcel, parent_handle, parent_offset + hidl_memory::kOffsetOfHandle);
  if (status != OK) return status;
  return readEmbeddedFromParcel(memory.name(), parcel, parent_handle, parent_offset + hidl_memory::kOffsetOfName);
}

// Writes the handle before the name, as the reader expects them; the size needs no step of its own
// because it lies in the structure itself.
status_t writeEmbeddedToParcel(const hidl_memory& memory, Parcel* parcel, size_t parent_handle,
                               size_t parent_offset) {
  status_t status =
      parcel->writeEmbeddedNativeHandle(memory.handle(), parent_handle, parent_offset + hidl_memory::kOffsetOfHandle);
  if (status != OK) return status;
  return writeEmbeddedToParcel(memory.name(), parcel, parent_handle, parent_offset + hidl_memory::kOffsetOfName);
}

status_t writeStringToParcel(const hidl_string& string, Parcel* parcel) { return writeStructToParcel(string, parcel); }

// On success the result points into the parcel, so it must not be used after the parcel is gone.
status_t readStringFromParcel(const Parcel& parcel, const hidl_string** string) {
  return readStructFromParcel(parcel, string);
}

// Writes three layers: the vector's header, the array of string headers, then the characters of
// each string. The array is the parent of the characters, so with 16-byte headers string 2 is
// attached at offset 32.
status_t writeStringVectorToParcel(const hidl_vec<hidl_string>& strings, Parcel* parcel) {
  size_t handle = 0;
  status_t status = parcel->writeBuffer(&strings, sizeof(strings), &handle);
  if (status != OK) return status;
  size_t elements = 0;
  status = writeEmbeddedToParcel(strings, parcel, handle, 0, &elements);
  for (size_t i = 0; status == OK && i < strings.size(); ++i) {
    status = writeEmbeddedToParcel(strings[i], parcel, elements, i * sizeof(hidl_string));
  }
  return status;
}

status_t readStringVectorFromParcel(const Parcel& parcel, const hidl_vec<hidl_string>** strings) {
  size_t handle = 0;
  const void* header = nullptr;
  status_t status = parcel.readBuffer(sizeof(hidl_vec<hidl_string>), &handle, &header);
  if (status != OK) return status;
  const auto* result = static_cast<const hidl_vec<hidl_string>*>(header);
  size_t elements = 0;
  status = readEmbeddedFromParcel(*result, parcel, handle, 0, &elements);
  // Testing the status first keeps the loop from touching the array unless it was read
  // successfully, and stops at the first bad string. The output pointer is set only after all
  // strings have passed.
  for (size_t i = 0; status == OK && i < result->size(); ++i) {
    status = readEmbeddedFromParcel((*result)[i], parcel, elements, i * sizeof(hidl_string));
  }
  if (status != OK) return status;
  *strings = result;
  return OK;
}

std::string toString(const hidl_string& string) { return "\"" + std::string(string) + "\""; }

std::string toString(const hidl_handle& handle) {
  const native_handle_t* native = handle.getNativeHandle();
  if (native == nullptr) return "null";
  auto list = [](const int* values, int count) {
    std::string text = "[" + std::to_string(count) + "]{";
    for (int i = 0; i < count; ++i) text += (i > 0 ? ", " : "") + std::to_string(values[i]);
    return text + "}";
  };
  // The data array holds the descriptors first and the integers after them. With numFds 2, numInts
  // 1 and data 5, 7, 9 the text is {.fds = [2]{5, 7}, .ints = [1]{9}}.
  return "{.fds = " + list(native->data, native->numFds) +
         ", .ints = " + list(native->data + native->numFds, native->numInts) + "}";
}

std::string toString(const hidl_memory& memory) {
  return "{.name = " + toString(memory.name()) + ", .size = " + std::to_string(memory.size()) +
         ", .handle = " + toString(hidl_handle(memory.handle())) + "}";
}

// The caller owns the returned handle and has to close and delete it. Until the descriptor is
// stored in the handle, each failure path must close it here, or it would leak.
native_handle_t* createSharedMemoryHandle(const char* name, size_t size) {
  const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // A new memfd has length 0, so it must be given its size before a mapping of it can be used; the
  // added bytes read as zero.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return nullptr;
  }
  native_handle_t* handle = native_handle_create(1, 0);
  if (handle == nullptr) {
    close(fd);
    return nullptr;
  }
  handle->data[0] = fd;
  return handle;
}

}  // namespace hardware
}  // namespace android
