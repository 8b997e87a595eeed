// Re-sharing of an application's ION buffer descriptor through this process's ION client, so the
// link can carry the buffer as a DMA payload.
#ifndef NN_DRIVER_OSKEL_ION_UTILS_H_
#define NN_DRIVER_OSKEL_ION_UTILS_H_

namespace tessarel_common {

// A new descriptor of the same ION buffer as `fd` (the caller closes it), or -1 after an ERROR log
// (tag "OskelIonUtils"). The process's ION client is opened on first use and never closed.
int convertIonBufferFd(int fd);

}  // namespace tessarel_common

#endif  // NN_DRIVER_OSKEL_ION_UTILS_H_
