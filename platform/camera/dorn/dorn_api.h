// The buffer library's import entry point, as the warping node calls it (C linkage). C types chosen:
// the buffer address as unsigned 64-bit, the file descriptor as signed 32-bit, the size as unsigned
// 32-bit; the 32-bit result (0 success) is not examined by the node.
#ifndef PLATFORM_CAMERA_DORN_DORN_API_H_
#define PLATFORM_CAMERA_DORN_DORN_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t DornImportView(uint64_t address, int32_t fd, uint32_t size);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_CAMERA_DORN_DORN_API_H_
