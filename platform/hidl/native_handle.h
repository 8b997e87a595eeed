// A native handle: file descriptors and plain integers that travel together (shared memory, fences).
#ifndef PLATFORM_HIDL_NATIVE_HANDLE_H_
#define PLATFORM_HIDL_NATIVE_HANDLE_H_

// The most file descriptors and integers one handle may carry.
#define NATIVE_HANDLE_MAX_FDS 1024
#define NATIVE_HANDLE_MAX_INTS 1024

typedef struct native_handle {
  int version;  // sizeof(native_handle_t)
  int numFds;
  int numInts;
  int data[0];  // numFds descriptors, then numInts integers
} native_handle_t;

// A new handle with room for the given counts (descriptors set to -1, integers to 0); null when a
// count is negative or above its limit.
native_handle_t* native_handle_create(int numFds, int numInts);
// Closes the handle's descriptors; 0, or -errno of the first failed close.
int native_handle_close(const native_handle_t* h);
// Frees the handle without closing its descriptors.
int native_handle_delete(native_handle_t* h);
// A copy whose descriptors are duplicates; null on failure.
native_handle_t* native_handle_clone(const native_handle_t* handle);

#endif  // PLATFORM_HIDL_NATIVE_HANDLE_H_
