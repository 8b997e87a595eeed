// The motion-sensor library's entry points, as the nodes call them (C linkage, the library's own
// names). C types chosen: handles are opaque pointers; the create parameter and the camera id are
// unsigned 32-bit; results are 32-bit signed (0 success); times are signed 64-bit nanoseconds; the
// sample maximum and the count written back are unsigned 64-bit; azimuth, pitch and roll are floats.
#ifndef PLATFORM_CAMERA_CAMSENSORLINK_CAMSENSORLINK_API_H_
#define PLATFORM_CAMERA_CAMSENSORLINK_CAMSENSORLINK_API_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VlorGyroPollObject* VlorGyroPollHandle;
typedef struct VlorGyroDirectObject* VlorGyroDirectHandle;
typedef struct VlorSensorSyncObject* VlorSensorSyncHandle;

VlorGyroPollHandle VlorGyroPollCreate(uint32_t parameter);
int32_t VlorGyroPollEnable(VlorGyroPollHandle handle);
int32_t VlorGyroPollGetData(VlorGyroPollHandle handle, int64_t start_ns, int64_t end_ns, uint64_t max_samples,
                            int64_t* timestamps, float* azimuth, float* pitch, float* roll,
                            int64_t* arrival_timestamps, uint64_t* count);
void VlorGyroPollDestroy(VlorGyroPollHandle handle);

VlorGyroDirectHandle VlorGyroDirectCreate(uint32_t parameter);
int32_t VlorGyroDirectEnable(VlorGyroDirectHandle handle);
int32_t VlorGyroDirectGetData(VlorGyroDirectHandle handle, int64_t start_ns, int64_t end_ns, uint64_t max_samples,
                              int64_t* timestamps, float* azimuth, float* pitch, float* roll,
                              int64_t* arrival_timestamps, uint64_t* count);
void VlorGyroDirectDestroy(VlorGyroDirectHandle handle);

VlorSensorSyncHandle VlorSensorSyncCreate(uint32_t camera_id);
int32_t VlorSensorSyncEnable(VlorSensorSyncHandle handle);
int64_t VlorSensorSyncSyncTimestamp(VlorSensorSyncHandle handle, int64_t sof_ns);
void VlorSensorSyncDestroy(VlorSensorSyncHandle handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_CAMERA_CAMSENSORLINK_CAMSENSORLINK_API_H_
