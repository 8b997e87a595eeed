/*
 * Keeps a transaction's contents in two parts: a stream of 4-byte aligned values and a table of
 * objects that the stream refers to by index. Writers append to both; readers move a cursor
 * through the stream, check the object that a reference names and, for a child, store its address
 * in the parent's buffer. A child records its parent's index, so the parent has to be written
 * first. Serialize flattens both parts into bytes and a descriptor list, and Deserialize rebuilds
 * them. The const reads still change the cursor, the claims and parent buffers, so concurrent
 * reads of one parcel need outside locking.
 */
#include "platform/hidl/parcel.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/hidl/binder.h"

namespace android {
namespace hardware {
namespace {

constexpr uint32_t kObjectTag = 0x544a424f;  // "OBJT" in the value stream, then the object index
constexpr uint32_t kParcelMagic = 0x31505748;  // "HWP1"
// Deserialize rejects any flag bit other than these two, so a new flag must also be added to its
// mask.
constexpr uint32_t kFlagHasParent = 1u << 0;
constexpr uint32_t kFlagNull = 1u << 1;

// Frees only the memory. The descriptors inside belong to the writer or, in a received parcel, to
// fds_, so closing them here would close them twice.
struct HandleDeleter {
  void operator()(native_handle_t* h) const { native_handle_delete(h); }
};

// Reads little pieces of a received byte string, refusing to go past its end.
class ByteReader {
 public:
  ByteReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  template <typename T>
  bool Get(T* value) {
    // pos_ never passes size_, so this subtraction cannot wrap, whereas adding a large size to
    // pos_ could. The copy goes through memcpy because a field may start at any byte.
    if (size_ - pos_ < sizeof(T)) return false;
    memcpy(value, bytes_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool Take(size_t n, const uint8_t** out) {
    if (size_ - pos_ < n) return false;
    *out = bytes_ + pos_;
    pos_ += n;
    return true;
  }
  bool AtEnd() const { return pos_ == size_; }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t pos_ = 0;
};

// Appends the value's raw memory, in host byte order. Callers spell out T, since that alone fixes
// the width on the wire and it must match the type ByteReader::Get reads.
template <typename T>
void Put(std::vector<uint8_t>* out, T value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out->insert(out->end(), p, p + sizeof(T));
}

}  // namespace

// One entry of the object table; kind decides which of the later fields carry meaning. It is a
// plain uint32_t because Deserialize builds the object from a received number before its switch
// rejects unknown kinds.
struct Parcel::Object {
  enum Kind : uint32_t { kBuffer = 1, kNativeHandle = 2, kBinder = 3 };

  explicit Object(uint32_t k) : kind(k) {}
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage.data()); }
  // length keeps the exact byte count while storage is rounded up to whole words: 20 bytes give 20
  // / 8 + 1 = 3 words, and 0 bytes give 1. Sizes must therefore be compared with length, not with
  // storage.
  void SetBytes(const void* data, size_t size) {
    length = size;
    storage.assign(size / 8 + 1, 0);  // one word more, so even an empty buffer has an address
    if (size > 0) memcpy(storage.data(), data, size);
  }

  uint32_t kind;
  bool has_parent = false;
  bool is_null = false;
  uint64_t parent = 0;
  uint64_t offset = 0;
  uint64_t length = 0;                                 // buffer
  std::vector<uint64_t> storage;                       // buffer bytes, 8-byte aligned
  std::unique_ptr<native_handle_t, HandleDeleter> handle;  // native handle (null when is_null)
  sp<IBinder> binder;                                  // binder (null when is_null)
};

Parcel::Parcel() = default;

Parcel::~Parcel() {
  // Only Deserialize sets owns_fds_. Descriptors in handles written locally stay with the writer
  // and are not closed here.
  if (owns_fds_) {
    for (int fd : fds_) close(fd);
  }
}

// A position beyond the stream becomes its end, which keeps the "bytes left" subtractions in the
// readers from wrapping.
void Parcel::setDataPosition(size_t position) const { position_ = position <= data_.size() ? position : data_.size(); }

size_t Parcel::objectCount() const { return objects_.size(); }

void Parcel::startRecording() { recording_ = true; }

void Parcel::record(std::string line) {
  if (recording_) recorded_.push_back(std::move(line));
}

// Appends at the end wherever the cursor stands and pads to a multiple of 4: a size of 5 gives (5
// + 3) & ~3 = 8, the last 3 bytes being zero from resize. The cursor then moves to the end, so
// reading back the same parcel needs setDataPosition(0) first.
status_t Parcel::writeAligned(const void* value, size_t size) {
  const size_t padded = (size + 3) & ~size_t{3};
  const size_t at = data_.size();
  data_.resize(at + padded, 0);
  if (size > 0) memcpy(data_.data() + at, value, size);
  position_ = data_.size();
  return OK;
}

status_t Parcel::readAligned(void* value, size_t size) const {
  const size_t padded = (size + 3) & ~size_t{3};
  // The padding must be present too. On failure neither the cursor nor the output changes.
  if (position_ > data_.size() || data_.size() - position_ < padded) return NOT_ENOUGH_DATA;
  // Values are aligned to 4 bytes only, so a 64-bit one may lie off its natural alignment and has
  // to be copied out.
  memcpy(value, data_.data() + position_, size);
  position_ += padded;
  return OK;
}

status_t Parcel::writeInt32(int32_t value) {
  record("writeInt32 " + std::to_string(value));
  return writeAligned(&value, sizeof(value));
}
status_t Parcel::writeUint32(uint32_t value) {
  record("writeUint32 " + std::to_string(value));
  return writeAligned(&value, sizeof(value));
}
status_t Parcel::writeInt64(int64_t value) {
  record("writeInt64 " + std::to_string(value));
  return writeAligned(&value, sizeof(value));
}
status_t Parcel::writeUint64(uint64_t value) {
  record("writeUint64 " + std::to_string(value));
  return writeAligned(&value, sizeof(value));
}
status_t Parcel::writeBool(bool value) {
  record(std::string("writeBool ") + (value ? "true" : "false"));
  // A bool takes a full 32-bit word; readBool accepts any nonzero word as true.
  const int32_t word = value ? 1 : 0;
  return writeAligned(&word, sizeof(word));
}
status_t Parcel::writeFloat(float value) {
  record("writeFloat " + std::to_string(value));
  return writeAligned(&value, sizeof(value));
}
status_t Parcel::writeDouble(double value) {
  record("writeDouble " + std::to_string(value));
  return writeAligned(&value, sizeof(value));
}
status_t Parcel::writeCString(const char* value) {
  if (value == nullptr) return BAD_VALUE;
  record(std::string("writeCString ") + value);
  // The NUL counts towards the size: "abc" takes 4 bytes, "abcd" takes 5 and is padded to 8.
  return writeAligned(value, strlen(value) + 1);
}

status_t Parcel::readInt32(int32_t* value) const { return readAligned(value, sizeof(*value)); }
status_t Parcel::readUint32(uint32_t* value) const { return readAligned(value, sizeof(*value)); }
status_t Parcel::readInt64(int64_t* value) const { return readAligned(value, sizeof(*value)); }
status_t Parcel::readUint64(uint64_t* value) const { return readAligned(value, sizeof(*value)); }
status_t Parcel::readFloat(float* value) const { return readAligned(value, sizeof(*value)); }
status_t Parcel::readDouble(double* value) const { return readAligned(value, sizeof(*value)); }
status_t Parcel::readBool(bool* value) const {
  int32_t word = 0;
  const status_t status = readAligned(&word, sizeof(word));
  if (status == OK) *value = word != 0;
  return status;
}

status_t Parcel::readCString(const char** value) const {
  if (position_ >= data_.size()) return NOT_ENOUGH_DATA;
  const auto* start = reinterpret_cast<const char*>(data_.data() + position_);
  // The search stops at the end of the stream, so a string without a terminator gives BAD_VALUE
  // and callers can use strlen or strcmp on the result.
  const void* end = memchr(start, '\0', data_.size() - position_);
  if (end == nullptr) return BAD_VALUE;
  const size_t length = static_cast<const char*>(end) - start + 1;
  const size_t padded = (length + 3) & ~size_t{3};
  // Skips the NUL and the padding: for "abcd" length is 5 and the cursor moves 8. If the padding
  // would pass the end, the cursor stops there.
  position_ = padded <= data_.size() - position_ ? position_ + padded : data_.size();
  *value = start;
  return OK;
}

status_t Parcel::writeInterfaceToken(const char* interface) {
  if (interface == nullptr) return BAD_VALUE;
  record(std::string("writeInterfaceToken ") + interface);
  return writeAligned(interface, strlen(interface) + 1);
}

// A readable token is consumed even when it does not match, so the cursor does not return to its
// start on a false result.
bool Parcel::enforceInterface(const char* interface) const {
  const char* token = nullptr;
  if (readCString(&token) != OK) return false;
  return strcmp(token, interface) == 0;
}

// A reference takes 8 bytes of the stream: the tag, then the index. The writers' kMaxObjects check
// keeps the index well within 32 bits.
status_t Parcel::writeObjectRef(size_t index) {
  const uint32_t words[2] = {kObjectTag, static_cast<uint32_t>(index)};
  return writeAligned(words, sizeof(words));
}

status_t Parcel::readObjectRef(uint32_t kind, size_t* index) const {
  const size_t start = position_;
  uint32_t words[2];
  status_t status = readAligned(words, sizeof(words));
  if (status != OK) return status;
  // The tag is tested first, then the index range, and only then is the table accessed. Restoring
  // the cursor lets the caller try the same reference as another kind.
  if (words[0] != kObjectTag || words[1] >= objects_.size() || objects_[words[1]]->kind != kind) {
    position_ = start;
    return BAD_TYPE;
  }
  // Each object belongs to the one reference that names it: a second reference elsewhere to an object
  // already read would let two values share (and overwrite) the same bytes.
  if (claimed_at_.size() < objects_.size()) claimed_at_.resize(objects_.size(), kUnclaimed);
  size_t& claimed = claimed_at_[words[1]];
  // Reading again from the same position, after setDataPosition, is allowed. An object first read
  // through the reference at 8 can be read at 8 again, but a reference to it at 24 fails.
  if (claimed != kUnclaimed && claimed != start) {
    position_ = start;
    return BAD_VALUE;
  }
  claimed = start;
  *index = words[1];
  return OK;
}

// before is the child's own index, so a parent must come earlier in the table; this rules out
// self-references and cycles.
status_t Parcel::checkParent(size_t parent, size_t offset, size_t before) const {
  if (parent >= before || objects_[parent]->kind != Object::kBuffer || objects_[parent]->is_null) {
    return BAD_VALUE;
  }
  // With 8-byte pointers and a 16-byte parent, offsets 0 and 8 pass, 12 is misaligned and 16
  // leaves no room. Testing offset > length first keeps the subtraction from wrapping.
  if (offset % sizeof(void*) != 0 || offset > objects_[parent]->length ||
      objects_[parent]->length - offset < sizeof(void*)) {
    return BAD_VALUE;
  }
  return OK;
}

// The bytes are copied, so the caller may change or free its buffer afterwards. A null buffer is
// refused even with length 0; only an embedded buffer can be null.
status_t Parcel::writeBuffer(const void* buffer, size_t length, size_t* handle) {
  if (buffer == nullptr || objects_.size() >= kMaxObjects) return BAD_VALUE;
  auto object = std::make_unique<Object>(Object::kBuffer);
  object->SetBytes(buffer, length);
  const size_t index = objects_.size();
  objects_.push_back(std::move(object));
  *handle = index;
  record("writeBuffer size=" + std::to_string(length) + " handle=" + std::to_string(index));
  return writeObjectRef(index);
}

// Records where the child belongs but leaves the pointer in the parent's copy alone; readEmbedded
// fills it in on the reading side.
status_t Parcel::writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle, size_t parent_buffer_handle,
                                     size_t parent_offset) {
  if (objects_.size() >= kMaxObjects) return BAD_VALUE;
  status_t status = checkParent(parent_buffer_handle, parent_offset, objects_.size());
  if (status != OK) return status;
  auto object = std::make_unique<Object>(Object::kBuffer);
  object->has_parent = true;
  object->parent = parent_buffer_handle;
  object->offset = parent_offset;
  if (buffer == nullptr) {
    // A null child still takes a table slot and a stream reference, so the reader makes the same
    // sequence of reads whether or not the pointer was null.
    object->is_null = true;
    object->SetBytes(nullptr, 0);
  } else {
    object->SetBytes(buffer, length);
  }
  const size_t index = objects_.size();
  objects_.push_back(std::move(object));
  *handle = index;
  record("writeEmbeddedBuffer size=" + std::to_string(buffer == nullptr ? 0 : length) +
         " handle=" + std::to_string(index) + " parent=" + std::to_string(parent_buffer_handle) +
         " offset=" + std::to_string(parent_offset) + (buffer == nullptr ? " null" : ""));
  return writeObjectRef(index);
}

status_t Parcel::readBuffer(size_t buffer_size, size_t* buffer_handle, const void** buffer_out) const {
  size_t index = 0;
  status_t status = readObjectRef(Object::kBuffer, &index);
  if (status != OK) return status;
  Object& object = *objects_[index];
  // A child cannot be read as a top-level buffer, and the size must match exactly because the
  // caller will use the bytes as a structure of that size.
  if (object.has_parent || object.is_null || object.length != buffer_size) return BAD_VALUE;
  *buffer_handle = index;
  *buffer_out = object.bytes();
  return OK;
}

// Shared by both embedded reads, which differ only in nullable. The recorded parent and offset
// must equal what the caller expects, so a child cannot be attached to another pointer field.
status_t Parcel::readEmbedded(size_t buffer_size, size_t* buffer_handle, size_t parent, size_t offset,
                              bool nullable, const void** buffer_out) const {
  size_t index = 0;
  status_t status = readObjectRef(Object::kBuffer, &index);
  if (status != OK) return status;
  Object& object = *objects_[index];
  if (!object.has_parent || object.parent != parent || object.offset != offset) return BAD_VALUE;
  // Must come before the memcpy below, which writes a whole pointer into the parent's bytes at
  // this offset.
  status = checkParent(parent, offset, index);
  if (status != OK) return status;
  void* address = nullptr;
  if (object.is_null) {
    if (!nullable) return UNEXPECTED_NULL;
  } else {
    if (object.length != buffer_size) return BAD_VALUE;
    address = object.bytes();
  }
  // Replaces whatever the sender's pointer field held. This happens for a null child too, so the
  // parent ends up with a real null rather than an address from the sending process.
  memcpy(objects_[parent]->bytes() + offset, &address, sizeof(address));
  *buffer_handle = index;
  *buffer_out = address;
  return OK;
}

status_t Parcel::readEmbeddedBuffer(size_t buffer_size, size_t* buffer_handle, size_t parent_buffer_handle,
                                    size_t parent_offset, const void** buffer_out) const {
  return readEmbedded(buffer_size, buffer_handle, parent_buffer_handle, parent_offset, false, buffer_out);
}

status_t Parcel::readNullableEmbeddedBuffer(size_t buffer_size, size_t* buffer_handle, size_t parent_buffer_handle,
                                            size_t parent_offset, const void** buffer_out) const {
  return readEmbedded(buffer_size, buffer_handle, parent_buffer_handle, parent_offset, true, buffer_out);
}

// Backs both native handle writers. The object joins the table only after every check has passed,
// so an error here leaves the table and the stream as they were.
status_t Parcel::addNativeHandle(const native_handle_t* handle, bool embedded, size_t parent, size_t offset) {
  if (objects_.size() >= kMaxObjects) return BAD_VALUE;
  if (embedded) {
    status_t status = checkParent(parent, offset, objects_.size());
    if (status != OK) return status;
  }
  auto object = std::make_unique<Object>(Object::kNativeHandle);
  object->has_parent = embedded;
  object->parent = parent;
  object->offset = offset;
  if (handle == nullptr) {
    object->is_null = true;
  } else {
    // The counts set the size of the memcpy below, so they are checked before they are used.
    if (handle->numFds < 0 || handle->numInts < 0 || handle->numFds > NATIVE_HANDLE_MAX_FDS ||
        handle->numInts > NATIVE_HANDLE_MAX_INTS) {
      return BAD_VALUE;
    }
    object->handle.reset(native_handle_create(handle->numFds, handle->numInts));
    if (!object->handle) return NO_MEMORY;
    // Copies descriptor numbers without duplicating them, so they must stay open in the caller
    // until the parcel has been sent.
    memcpy(object->handle->data, handle->data, sizeof(int) * (handle->numFds + handle->numInts));
  }
  const size_t index = objects_.size();
  objects_.push_back(std::move(object));
  std::string line = embedded ? "writeEmbeddedNativeHandle" : "writeNativeHandleNoDup";
  if (handle == nullptr) {
    line += " null";
  } else {
    line += " fds=" + std::to_string(handle->numFds) + " ints=" + std::to_string(handle->numInts);
  }
  if (embedded) line += " parent=" + std::to_string(parent) + " offset=" + std::to_string(offset);
  record(std::move(line));
  return writeObjectRef(index);
}

status_t Parcel::writeNativeHandleNoDup(const native_handle_t* handle) {
  return addNativeHandle(handle, false, 0, 0);
}

status_t Parcel::writeEmbeddedNativeHandle(const native_handle_t* handle, size_t parent_buffer_handle,
                                           size_t parent_offset) {
  return addNativeHandle(handle, true, parent_buffer_handle, parent_offset);
}

// Backs the four public handle reads, which differ in whether the handle sits in a parent buffer
// and whether null is accepted.
status_t Parcel::readNativeHandleObject(bool embedded, bool nullable, size_t parent, size_t offset,
                                        const native_handle_t** handle) const {
  size_t index = 0;
  status_t status = readObjectRef(Object::kNativeHandle, &index);
  if (status != OK) return status;
  Object& object = *objects_[index];
  if (object.has_parent != embedded) return BAD_VALUE;
  if (embedded) {
    if (object.parent != parent || object.offset != offset) return BAD_VALUE;
    status = checkParent(parent, offset, index);
    if (status != OK) return status;
  }
  if (object.is_null && !nullable) return UNEXPECTED_NULL;
  const native_handle_t* result = object.handle.get();
  // The parent's field receives the address of the parcel's own handle, or null, so the pointer is
  // valid only while the parcel exists.
  if (embedded) memcpy(objects_[parent]->bytes() + offset, &result, sizeof(result));
  *handle = result;
  return OK;
}

status_t Parcel::readNativeHandleNoDup(const native_handle_t** handle) const {
  return readNativeHandleObject(false, false, 0, 0, handle);
}
status_t Parcel::readNullableNativeHandleNoDup(const native_handle_t** handle) const {
  return readNativeHandleObject(false, true, 0, 0, handle);
}
status_t Parcel::readEmbeddedNativeHandle(size_t parent_buffer_handle, size_t parent_offset,
                                          const native_handle_t** handle) const {
  return readNativeHandleObject(true, false, parent_buffer_handle, parent_offset, handle);
}
status_t Parcel::readNullableEmbeddedNativeHandle(size_t parent_buffer_handle, size_t parent_offset,
                                                  const native_handle_t** handle) const {
  return readNativeHandleObject(true, true, parent_buffer_handle, parent_offset, handle);
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
  if (objects_.size() >= kMaxObjects) return BAD_VALUE;
  auto object = std::make_unique<Object>(Object::kBinder);
  object->is_null = binder == nullptr;
  // The strong reference keeps the binder alive for as long as the parcel holds it.
  object->binder = binder;
  const size_t index = objects_.size();
  objects_.push_back(std::move(object));
  record(binder == nullptr ? "writeStrongBinder null" : "writeStrongBinder object");
  return writeObjectRef(index);
}

status_t Parcel::readBinder(bool nullable, sp<IBinder>* binder) const {
  size_t index = 0;
  status_t status = readObjectRef(Object::kBinder, &index);
  if (status != OK) return status;
  const Object& object = *objects_[index];
  if (object.is_null && !nullable) return UNEXPECTED_NULL;
  *binder = object.binder;
  return OK;
}

status_t Parcel::readStrongBinder(sp<IBinder>* binder) const { return readBinder(false, binder); }
status_t Parcel::readNullableStrongBinder(sp<IBinder>* binder) const { return readBinder(true, binder); }

// The layout is four 32-bit header words (magic, stream size, object count, descriptor count), the
// stream, then the objects in table order. Deserialize reads the same fields in the same order, so
// the two must change together. Output is appended along the way, so after an error both vectors
// may hold a partial parcel.
status_t Parcel::Serialize(BinderCodec* codec, std::vector<uint8_t>* bytes, std::vector<int>* fds) const {
  // fds may already hold entries, so the parcel's own count is taken relative to this start.
  const size_t first_fd = fds->size();
  Put<uint32_t>(bytes, kParcelMagic);
  Put<uint32_t>(bytes, static_cast<uint32_t>(data_.size()));
  Put<uint32_t>(bytes, static_cast<uint32_t>(objects_.size()));
  // The descriptor count is known only after the object loop, so a zero holds its place and is
  // overwritten at the end. An index is kept rather than a pointer because the vector may
  // reallocate; starting from an empty vector it is 12.
  const size_t fd_count_at = bytes->size();
  Put<uint32_t>(bytes, 0);
  bytes->insert(bytes->end(), data_.begin(), data_.end());
  for (const auto& object : objects_) {
    Put<uint32_t>(bytes, object->kind);
    Put<uint32_t>(bytes, (object->has_parent ? kFlagHasParent : 0) | (object->is_null ? kFlagNull : 0));
    switch (object->kind) {
      case Object::kBuffer:
        Put<uint64_t>(bytes, object->length);
        Put<uint64_t>(bytes, object->parent);
        Put<uint64_t>(bytes, object->offset);
        bytes->insert(bytes->end(), object->bytes(), object->bytes() + object->length);
        break;
      case Object::kNativeHandle: {
        Put<uint64_t>(bytes, object->parent);
        Put<uint64_t>(bytes, object->offset);
        const native_handle_t* h = object->handle.get();
        // Only the number of descriptors goes into the bytes. The descriptors travel in fds, and
        // the receiver hands them out in this same order.
        Put<uint32_t>(bytes, h ? h->numFds : 0);
        Put<uint32_t>(bytes, h ? h->numInts : 0);
        if (h != nullptr) {
          for (int i = 0; i < h->numFds; ++i) {
            // An empty slot (-1) cannot be sent, so the whole parcel is refused.
            if (h->data[i] < 0) return BAD_VALUE;
            fds->push_back(h->data[i]);
          }
          for (int i = 0; i < h->numInts; ++i) Put<int32_t>(bytes, h->data[h->numFds + i]);
        }
        break;
      }
      case Object::kBinder: {
        // A default WireBinder is already kNull with id 0, so a null binder needs no codec.
        WireBinder wire;
        if (!object->is_null) {
          if (codec == nullptr) return INVALID_OPERATION;
          status_t status = codec->Flatten(object->binder, &wire);
          if (status != OK) return status;
        }
        Put<uint32_t>(bytes, wire.kind);
        Put<uint64_t>(bytes, wire.id);
        break;
      }
    }
  }
  const size_t fd_count = fds->size() - first_fd;
  // Deserialize applies the same two limits, so a parcel over them fails here instead of at the
  // receiver. The byte count includes anything the vector held on entry.
  if (fd_count > kMaxFds || bytes->size() > kMaxSerializedBytes) return BAD_VALUE;
  const auto count = static_cast<uint32_t>(fd_count);
  memcpy(bytes->data() + fd_count_at, &count, sizeof(count));
  return OK;
}

// Discards earlier contents and rebuilds the parcel in one pass over the bytes. An error return
// can leave part of the objects in place, so the parcel is usable only after OK.
status_t Parcel::Deserialize(const uint8_t* bytes, size_t size, std::vector<int> fds, BinderCodec* codec) {
  // The parcel owns the received descriptors from here on, whatever happens.
  for (int fd : fds_) {
    if (owns_fds_) close(fd);
  }
  fds_ = std::move(fds);
  owns_fds_ = true;
  data_.clear();
  objects_.clear();
  claimed_at_.clear();
  position_ = 0;

  ByteReader in(bytes, size);
  uint32_t magic = 0, data_size = 0, object_count = 0, fd_count = 0;
  if (size > kMaxSerializedBytes || !in.Get(&magic) || !in.Get(&data_size) || !in.Get(&object_count) ||
      !in.Get(&fd_count)) {
    return BAD_VALUE;
  }
  // The stream size must be a multiple of 4, as writeAligned leaves it, and the sender's
  // descriptor count must equal the number that actually arrived.
  if (magic != kParcelMagic || data_size % 4 != 0 || object_count > kMaxObjects || fd_count != fds_.size() ||
      fd_count > kMaxFds) {
    return BAD_VALUE;
  }
  const uint8_t* data = nullptr;
  if (!in.Take(data_size, &data)) return BAD_VALUE;
  data_.assign(data, data + data_size);
  size_t next_fd = 0;
  for (uint32_t i = 0; i < object_count; ++i) {
    uint32_t kind = 0, flags = 0;
    if (!in.Get(&kind) || !in.Get(&flags) || (flags & ~(kFlagHasParent | kFlagNull)) != 0) return BAD_VALUE;
    auto object = std::make_unique<Object>(kind);
    object->has_parent = (flags & kFlagHasParent) != 0;
    object->is_null = (flags & kFlagNull) != 0;
    switch (kind) {
      case Object::kBuffer: {
        uint64_t length = 0;
        const uint8_t* body = nullptr;
        if (!in.Get(&length) || !in.Get(&object->parent) || !in.Get(&object->offset)) return BAD_VALUE;
        // The length is compared with the input size while still 64 bits wide, so the cast to
        // size_t cannot cut off high bits.
        if (length > size || !in.Take(static_cast<size_t>(length), &body)) return BAD_VALUE;
        // Mirrors the writers: a null buffer has no bytes and exists only as a child.
        if (object->is_null && (length != 0 || !object->has_parent)) return BAD_VALUE;
        object->SetBytes(body, static_cast<size_t>(length));
        break;
      }
      case Object::kNativeHandle: {
        uint32_t num_fds = 0, num_ints = 0;
        if (!in.Get(&object->parent) || !in.Get(&object->offset) || !in.Get(&num_fds) || !in.Get(&num_ints)) {
          return BAD_VALUE;
        }
        // The remainder fds_.size() - next_fd is what earlier handles left. With 3 descriptors
        // received and 2 already used, a handle asking for 2 is refused.
        if (num_fds > NATIVE_HANDLE_MAX_FDS || num_ints > NATIVE_HANDLE_MAX_INTS || num_fds > fds_.size() - next_fd) {
          return BAD_VALUE;
        }
        if (object->is_null) {
          if (num_fds != 0 || num_ints != 0) return BAD_VALUE;
          break;
        }
        object->handle.reset(native_handle_create(static_cast<int>(num_fds), static_cast<int>(num_ints)));
        if (!object->handle) return NO_MEMORY;
        // The handle only borrows these numbers. fds_ still owns them and the destructor closes
        // each once.
        for (uint32_t f = 0; f < num_fds; ++f) object->handle->data[f] = fds_[next_fd++];
        for (uint32_t n = 0; n < num_ints; ++n) {
          if (!in.Get(&object->handle->data[num_fds + n])) return BAD_VALUE;
        }
        break;
      }
      case Object::kBinder: {
        WireBinder wire;
        if (object->has_parent || !in.Get(&wire.kind) || !in.Get(&wire.id)) return BAD_VALUE;
        // The null flag and the wire kind state the same fact twice, so they have to agree.
        if (object->is_null != (wire.kind == WireBinder::kNull)) return BAD_VALUE;
        if (!object->is_null) {
          if (codec == nullptr) return BAD_VALUE;
          status_t status = codec->Unflatten(wire, &object->binder);
          if (status != OK) return status;
          // Without this check readStrongBinder could return OK with a null binder, since it looks
          // only at is_null.
          if (object->binder == nullptr) return BAD_VALUE;
        }
        break;
      }
      default:
        return BAD_VALUE;
    }
    if (object->has_parent) {
      objects_.push_back(std::move(object));
      // i is this object's own index, so the parent must be one of the objects already rebuilt.
      // The check goes through back() because the local pointer was emptied by the move.
      status_t status = checkParent(objects_.back()->parent, objects_.back()->offset, i);
      if (status != OK) return status;
    } else {
      // An object without a parent must carry zeros here, which is what the writers store.
      if (object->parent != 0 || object->offset != 0) return BAD_VALUE;
      objects_.push_back(std::move(object));
    }
  }
  // Each received descriptor must have been taken by some handle, and no bytes may follow the last
  // object.
  if (next_fd != fds_.size() || !in.AtEnd()) return BAD_VALUE;
  return OK;
}

}  // namespace hardware
}  // namespace android
