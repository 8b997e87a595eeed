// The flags of the host API's graphs, compiled graphs, precompiled-graph loading and jobs.
#ifndef IPU_HOST_API_JOB_FLAGS_H_
#define IPU_HOST_API_JOB_FLAGS_H_

#include "base/commandlineflags.h"

DECLARE_string(dump_path);
DECLARE_string(dump_image);
DECLARE_bool(force_device_configure);
DECLARE_int32(job_execute_loop_count);
DECLARE_bool(execute_first_stripe_only);
DECLARE_bool(pretransfer_pcgs);
DECLARE_int32(dma_retry_interval_override);

#endif  // IPU_HOST_API_JOB_FLAGS_H_
