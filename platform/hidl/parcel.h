// The hardware-binder parcel: what one transaction or reply carries.
//
// A parcel holds a stream of 32-bit aligned values (integers, C strings, the interface token) and, in
// stream order, references to objects: buffer objects (a plain structure image; a child buffer names
// its parent's handle and the offset of the pointer in the parent that points at it), native handles
// (file descriptors and integers, alone or embedded in a parent buffer) and binders (strong binder
// objects and null binders).
//
// Reads follow the writes in the same order. Every read checks what it reads against the parcel: a read
// past the end, an object of another kind, a buffer of another size, a child that names another parent
// or an offset outside its parent gives an error status. A child read stores its own address into the
// parent's pointer field, so a structure read from the parcel can be used in place (its strings and
// vectors point into the parcel); such structures are views that live as long as the parcel.
//
// The transport turns a parcel into bytes plus file descriptors and back (`Serialize`, `Deserialize`);
// those bytes come from another process and are checked whole before anything is read.
//
// A recording parcel also lists each operation it was asked to perform, in order, so tests can assert
// exactly what an encoder writes.
#ifndef PLATFORM_HIDL_PARCEL_H_
#define PLATFORM_HIDL_PARCEL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hidl/errors.h"
#include "platform/hidl/native_handle.h"
#include "platform/hidl/refbase.h"

namespace android {
namespace hardware {

class IBinder;

// How a binder travels between processes: the transport gives each one an id on its connection.
struct WireBinder {
  enum Kind : uint32_t {
    kNull = 0,
    kSenderObject = 1,    // an object that lives in the sending process
    kReceiverObject = 2,  // an object of the receiving process, which the sender held a proxy of
  };
  uint32_t kind = kNull;
  uint64_t id = 0;
};

// Turns binders into wire ids and back, for one connection.
class BinderCodec {
 public:
  virtual ~BinderCodec() = default;
  virtual status_t Flatten(const sp<IBinder>& binder, WireBinder* out) = 0;
  virtual status_t Unflatten(const WireBinder& in, sp<IBinder>* out) = 0;
};

class Parcel {
 public:
  // Limits on what a received parcel may hold.
  static constexpr size_t kMaxSerializedBytes = 64u << 20;
  static constexpr size_t kMaxObjects = 1u << 16;
  static constexpr size_t kMaxFds = 253;

  Parcel();
  ~Parcel();
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;

  // The value stream.
  size_t dataSize() const { return data_.size(); }
  size_t dataPosition() const { return position_; }
  void setDataPosition(size_t position) const;
  // Number of objects (buffers, native handles, binders) the parcel holds.
  size_t objectCount() const;

  status_t writeInt32(int32_t value);
  status_t writeUint32(uint32_t value);
  status_t writeInt64(int64_t value);
  status_t writeUint64(uint64_t value);
  status_t writeBool(bool value);
  status_t writeFloat(float value);
  status_t writeDouble(double value);
  // The characters and the terminating NUL.
  status_t writeCString(const char* value);

  status_t readInt32(int32_t* value) const;
  status_t readUint32(uint32_t* value) const;
  status_t readInt64(int64_t* value) const;
  status_t readUint64(uint64_t* value) const;
  status_t readBool(bool* value) const;
  status_t readFloat(float* value) const;
  status_t readDouble(double* value) const;
  // Points into the parcel.
  status_t readCString(const char** value) const;

  // The interface token: the descriptor of the interface being called.
  status_t writeInterfaceToken(const char* interface);
  // True when the next value is the token of `interface`.
  bool enforceInterface(const char* interface) const;

  // Buffer objects. A handle is the buffer's index among the parcel's objects.
  status_t writeBuffer(const void* buffer, size_t length, size_t* handle);
  // A child of the buffer `parent_buffer_handle`, pointed at by the pointer at `parent_offset` in it;
  // a null `buffer` writes a null child.
  status_t writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle, size_t parent_buffer_handle,
                               size_t parent_offset);
  status_t readBuffer(size_t buffer_size, size_t* buffer_handle, const void** buffer_out) const;
  status_t readEmbeddedBuffer(size_t buffer_size, size_t* buffer_handle, size_t parent_buffer_handle,
                              size_t parent_offset, const void** buffer_out) const;
  // As above, but a null child reads back as a null pointer.
  status_t readNullableEmbeddedBuffer(size_t buffer_size, size_t* buffer_handle, size_t parent_buffer_handle,
                                      size_t parent_offset, const void** buffer_out) const;

  // Native handles. The parcel does not duplicate the descriptors it is given: the caller keeps them
  // open until the parcel is sent. A handle read back belongs to the parcel.
  status_t writeNativeHandleNoDup(const native_handle_t* handle);
  status_t writeEmbeddedNativeHandle(const native_handle_t* handle, size_t parent_buffer_handle,
                                     size_t parent_offset);
  status_t readNativeHandleNoDup(const native_handle_t** handle) const;
  status_t readNullableNativeHandleNoDup(const native_handle_t** handle) const;
  status_t readEmbeddedNativeHandle(size_t parent_buffer_handle, size_t parent_offset,
                                    const native_handle_t** handle) const;
  status_t readNullableEmbeddedNativeHandle(size_t parent_buffer_handle, size_t parent_offset,
                                            const native_handle_t** handle) const;

  // Binders. A null binder reads back as null from the nullable read and as UNEXPECTED_NULL from the
  // other.
  status_t writeStrongBinder(const sp<IBinder>& binder);
  status_t readStrongBinder(sp<IBinder>* binder) const;
  status_t readNullableStrongBinder(sp<IBinder>* binder) const;

  // Recording: from now on each operation is also listed, as one line, in `recordedOperations()`.
  void startRecording();
  const std::vector<std::string>& recordedOperations() const { return recorded_; }

  // The transport's form. `Serialize` appends the parcel's bytes and the descriptors to send (still
  // owned by the parcel or its writer). `Deserialize` fills an empty parcel from received bytes and takes
  // the received descriptors, which it owns (and closes) whatever the outcome; it checks every size,
  // count, handle and offset and answers BAD_VALUE on any fault.
  status_t Serialize(BinderCodec* codec, std::vector<uint8_t>* bytes, std::vector<int>* fds) const;
  status_t Deserialize(const uint8_t* bytes, size_t size, std::vector<int> fds, BinderCodec* codec);

 private:
  struct Object;
  status_t writeAligned(const void* value, size_t size);
  status_t readAligned(void* value, size_t size) const;
  status_t writeObjectRef(size_t index);
  // Reads the next object reference; the object must be of `kind`.
  status_t readObjectRef(uint32_t kind, size_t* index) const;
  status_t addNativeHandle(const native_handle_t* handle, bool embedded, size_t parent, size_t offset);
  status_t readNativeHandleObject(bool embedded, bool nullable, size_t parent, size_t offset,
                                  const native_handle_t** handle) const;
  status_t readEmbedded(size_t buffer_size, size_t* buffer_handle, size_t parent, size_t offset, bool nullable,
                        const void** buffer_out) const;
  status_t readBinder(bool nullable, sp<IBinder>* binder) const;
  // Checks that `offset` leaves room for a pointer in buffer object `parent`.
  status_t checkParent(size_t parent, size_t offset, size_t before) const;
  void record(std::string line);

  std::vector<uint8_t> data_;
  mutable size_t position_ = 0;
  // For each object, the data position of the reference it was first read through.
  static constexpr size_t kUnclaimed = ~size_t{0};
  mutable std::vector<size_t> claimed_at_;
  std::vector<std::unique_ptr<Object>> objects_;
  std::vector<int> fds_;
  bool owns_fds_ = false;
  bool recording_ = false;
  std::vector<std::string> recorded_;
};

}  // namespace hardware
}  // namespace android

#endif  // PLATFORM_HIDL_PARCEL_H_
