// Jobs of the host API. The flags of job configuration and execution.
#include "base/commandlineflags.h"

DEFINE_bool(force_device_configure, false,
            "If true, force full reconfiguration of the IPU for each launch.");
DEFINE_int32(job_execute_loop_count, 1,
             "Number of times to execute the same job (with same device configuration). This is a "
             "development only flag, not to be used in actual production");
DEFINE_bool(execute_first_stripe_only, false,
            "Only execute the first stripe when runtime striping is enabled.");
