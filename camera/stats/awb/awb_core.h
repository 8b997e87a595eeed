// Core layer entry points of the white-balance algorithm: create and destroy an instance, forward
// get, set and process requests to the core's dispatchers, hand out the debug-data blob. The
// interface layer keeps the instance as an opaque handle.
//
// Results: 0 success, 2 out of memory or a failed instance-size check, 3 invalid argument or a
// request code that is not handled; a dispatcher's code is passed up unchanged.
#ifndef CAMERA_STATS_AWB_AWB_CORE_H_
#define CAMERA_STATS_AWB_AWB_CORE_H_

#include "camera/stats/awb/awb_core_types.h"
#include "camera/stats/awb/awb_internal_control.h"

struct awb_set_param_info_type;

int awb_init(void** handle);
int awb_get_param(void* handle, const awb_get_param_info_type* info, awb_get_param_output_type* out);
int awb_set_param(void* handle, const awb_set_param_info_type* info);
int awb_process(void* handle, const awb_input_params_type* in, awb_output_params_type* out);
void awb_deinit(void* handle);
void* awb_core_get_EXIF_debug_data(void* handle);

namespace awb_core_testing {
// Replaces the instance-size query that awb_init checks against (null restores
// awb_get_object_size).
using ObjectSizeFunction = unsigned int (*)(_awb_internal_control* awb);
void SetObjectSizeFunction(ObjectSizeFunction function);
}  // namespace awb_core_testing

#endif  // CAMERA_STATS_AWB_AWB_CORE_H_
