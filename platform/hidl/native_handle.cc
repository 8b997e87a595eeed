/*
 * Allocates, closes, frees and copies native handles, each one a single heap block with a small
 * header followed by an int array. Closing the descriptors and freeing the block are separate
 * steps, so an owner calls native_handle_close before native_handle_delete. A clone has its own
 * descriptors and is released independently of its source.
 */
#include "platform/hidl/native_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

native_handle_t* native_handle_create(int numFds, int numInts) {
  if (numFds < 0 || numInts < 0 || numFds > NATIVE_HANDLE_MAX_FDS || numInts > NATIVE_HANDLE_MAX_INTS) {
    return nullptr;
  }
  // With 4-byte ints, 2 descriptors and 3 integers take 12 + 4 * 5 = 32 bytes.
  const size_t bytes = sizeof(native_handle_t) + sizeof(int) * (numFds + numInts);
  auto* h = static_cast<native_handle_t*>(calloc(1, bytes));
  if (h == nullptr) return nullptr;
  h->version = sizeof(native_handle_t);
  h->numFds = numFds;
  h->numInts = numInts;
  // Zero from calloc would name a real descriptor; native_handle_close skips -1.
  for (int i = 0; i < numFds; ++i) h->data[i] = -1;
  return h;
}

int native_handle_close(const native_handle_t* h) {
  if (h == nullptr) return 0;
  int result = 0;
  for (int i = 0; i < h->numFds; ++i) {
    if (h->data[i] >= 0 && close(h->data[i]) != 0 && result == 0) result = -errno;
  }
  return result;
}

int native_handle_delete(native_handle_t* h) {
  free(h);
  return 0;
}

native_handle_t* native_handle_clone(const native_handle_t* handle) {
  if (handle == nullptr) return nullptr;
  native_handle_t* clone = native_handle_create(handle->numFds, handle->numInts);
  if (clone == nullptr) return nullptr;
  for (int i = 0; i < handle->numFds; ++i) {
    clone->data[i] = handle->data[i] < 0 ? -1 : fcntl(handle->data[i], F_DUPFD_CLOEXEC, 0);
    if (handle->data[i] >= 0 && clone->data[i] < 0) {
      // Slots not reached yet still hold -1, so only the duplicates made so far are closed.
      native_handle_close(clone);
      native_handle_delete(clone);
      return nullptr;
    }
  }
  for (int i = 0; i < handle->numInts; ++i) clone->data[handle->numFds + i] = handle->data[handle->numFds + i];
  return clone;
}
