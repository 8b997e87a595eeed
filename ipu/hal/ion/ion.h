// ION buffer interface: allocation of DMA-able buffers shared as file descriptors, their import,
// the heap query and the cache flush-invalidate, over "/dev/ion".
//
// Every function takes the descriptor of an open "/dev/ion" and works on whichever kernel interface
// it offers: the legacy one (buffers are allocated as handles, then shared as descriptors; custom
// commands) or the newer one (allocation returns a descriptor; heaps can be queried). Operations
// that only the legacy interface has fail with -EINVAL (-22) on the newer one, without a request.
// Results are the kernel's (0 or a non-negative value) on success and a negative errno value on
// failure, except for ion_open. Failures are logged at ERROR; none is fatal.
#ifndef IPU_HAL_ION_ION_H_
#define IPU_HAL_ION_ION_H_

#include <cstddef>
#include <cstdint>

// One heap as the heap query reports it (52 bytes).
struct IonHeapRecord {
  char name[32];
  uint32_t type;
  uint32_t heap_id;
  uint32_t reserved[3];
};
static_assert(sizeof(IonHeapRecord) == 52, "heap record layout");

// Opens "/dev/ion" read-only with close-on-exec: the descriptor, or -1 after an ERROR log.
int ion_open();
// Closes the descriptor: 0 or -errno.
int ion_close(int fd);

// Whether the kernel offers the legacy interface. Probed once per process (a free request for
// handle 0, which the newer interface does not know) and remembered.
bool ion_is_legacy(int fd);

// Legacy: allocates `len` bytes from the heaps of `heap_mask` into a handle.
int ion_alloc(int fd, size_t len, size_t align, unsigned int heap_mask, unsigned int flags,
              int* handle);
// Frees a legacy handle (the request is sent whatever the interface).
int ion_free(int fd, int handle);
// Legacy: a descriptor for the buffer of a handle.
int ion_share(int fd, int handle, int* share_fd);
// Allocates a buffer and returns a descriptor for it, on either interface. On the legacy one the
// intermediate handle is always freed again (the descriptor keeps the buffer).
int ion_alloc_fd(int fd, size_t len, size_t align, unsigned int heap_mask, unsigned int flags,
                 int* handle_fd);
// Legacy: a handle for a buffer descriptor.
int ion_import(int fd, int share_fd, int* handle);

// The number of heaps (heap query with no array). No interface check, nothing logged.
int ion_query_heap_cnt(int fd, int* cnt);
// Fills `heaps` with up to `cnt` heap records. No interface check, nothing logged.
int ion_query_get_heaps(int fd, int cnt, IonHeapRecord* heaps);

// Legacy: sends a platform command with the address of its argument record.
int ion_custom_ioctl(int fd, unsigned int cmd, unsigned long arg);
// Legacy: flushes and invalidates the CPU cache of the buffer of a handle (platform command
// 0x40084505 through ion_custom_ioctl).
int ion_flush_invalidate_cache(int fd, int handle);

#endif  // IPU_HAL_ION_ION_H_
