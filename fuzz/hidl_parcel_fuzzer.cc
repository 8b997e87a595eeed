// A parcel received from another process: the bytes and the descriptors that came with them are
// checked whole (`Parcel::Deserialize`), then read in whatever order the receiver asks. The input is a
// flag byte (the low two bits: how many descriptors came along), a count byte and that many read
// steps, then the parcel's bytes. A parcel that is accepted is read by the steps and as the test
// interface's record, and must serialise again into bytes that are accepted too.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "platform/hidl/binder.h"
#include "platform/hidl/hidl_types.h"
#include "platform/hidl/parcel.h"
#include "platform/hidl/testing/echo_service.h"
#include "fuzz/hidl_codec.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
using android::hardware::IBinder;
using android::hardware::Parcel;

// Where the byte sums of the buffers read go, so that every byte is read.
volatile uint8_t g_sink = 0;

void RunSteps(const Parcel& parcel, const uint8_t* steps, size_t count) {
  std::vector<size_t> handles;
  auto last = [&handles] { return handles.empty() ? 0 : handles.back(); };
  for (size_t i = 0; i < count; ++i) {
    const uint8_t kind = steps[i] % 12;
    const size_t param = steps[i] / 12;
    switch (kind) {
      case 0: {
        int32_t value;
        parcel.readInt32(&value);
        break;
      }
      case 1: {
        int64_t value;
        parcel.readInt64(&value);
        break;
      }
      case 2: {
        bool value;
        parcel.readBool(&value);
        break;
      }
      case 3: {
        double value;
        parcel.readDouble(&value);
        break;
      }
      case 4: {
        const char* text = nullptr;
        if (parcel.readCString(&text) == OK && text == nullptr) __builtin_trap();
        if (text != nullptr) (void)strlen(text);
        break;
      }
      case 5:
        parcel.enforceInterface(hidl_testing::kEchoDescriptor);
        break;
      case 6: {
        size_t handle;
        const void* buffer = nullptr;
        const size_t length = (param + 1) * 8;
        if (parcel.readBuffer(length, &handle, &buffer) == OK) {
          uint8_t sum = 0;
          for (size_t b = 0; b < length; ++b) sum += static_cast<const uint8_t*>(buffer)[b];
          g_sink = sum;
          handles.push_back(handle);
        }
        break;
      }
      case 7:
      case 8: {
        size_t handle;
        const void* buffer = nullptr;
        const size_t length = param * 4;
        const status_t status =
            kind == 7 ? parcel.readEmbeddedBuffer(length, &handle, last(), (param % 4) * 8, &buffer)
                      : parcel.readNullableEmbeddedBuffer(length, &handle, last(), (param % 4) * 8, &buffer);
        if (status == OK) {
          if (buffer != nullptr) {
            uint8_t sum = 0;
            for (size_t b = 0; b < length; ++b) sum += static_cast<const uint8_t*>(buffer)[b];
            g_sink = sum;
          }
          handles.push_back(handle);
        }
        break;
      }
      case 9: {
        const native_handle_t* handle = nullptr;
        if (parcel.readNullableNativeHandleNoDup(&handle) == OK && handle != nullptr) {
          for (int f = 0; f < handle->numFds; ++f) fcntl(handle->data[f], F_GETFD);
        }
        break;
      }
      case 10: {
        const native_handle_t* handle = nullptr;
        parcel.readNullableEmbeddedNativeHandle(last(), (param % 4) * 8, &handle);
        break;
      }
      default: {
        sp<IBinder> binder;
        parcel.readNullableStrongBinder(&binder);
        break;
      }
    }
  }
}

// A string read from a parcel ends with its NUL (it may hold others before it).
bool Terminated(const android::hardware::hidl_string& text) { return text.c_str()[text.size()] == '\0'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t fd_count = data[0] & 3;
  const size_t step_count = data[1] % 32;
  data += 2;
  size -= 2;
  if (size < step_count) return 0;
  const uint8_t* steps = data;
  data += step_count;
  size -= step_count;
  std::vector<int> fds;
  for (size_t i = 0; i < fd_count; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // A copy of exactly the input, so that a read past its end is caught.
  const std::vector<uint8_t> bytes(data, data + size);
  fuzz_support::HidlCodec codec([] { return android::sp<IBinder>(new BHwBinder()); });
  Parcel parcel;
  if (parcel.Deserialize(bytes.data(), bytes.size(), fds, &codec) != OK) return 0;

  RunSteps(parcel, steps, step_count);
  parcel.setDataPosition(0);
  const hidl_testing::EchoRecord* record = nullptr;
  if (hidl_testing::ReadEchoRecord(parcel, &record) == OK) {
    if (!Terminated(record->label)) __builtin_trap();
    for (const auto& word : record->words) {
      if (!Terminated(word)) __builtin_trap();
    }
  }
  parcel.setDataPosition(0);
  const android::hardware::hidl_string* text = nullptr;
  if (android::hardware::readStringFromParcel(parcel, &text) == OK) {
    if (!Terminated(*text)) __builtin_trap();
  }

  // What was accepted goes out again as an accepted parcel.
  std::vector<uint8_t> again;
  std::vector<int> sent;
  if (parcel.Serialize(&codec, &again, &sent) != OK) __builtin_trap();
  std::vector<int> copies;
  for (int fd : sent) copies.push_back(dup(fd));
  Parcel reread;
  if (reread.Deserialize(again.data(), again.size(), copies, &codec) != OK) __builtin_trap();
  return 0;
}
