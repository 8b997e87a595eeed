// Compiled graphs of the host API. The flag of the DMA retry interval of their parameters.
#include "base/commandlineflags.h"

DEFINE_int32(dma_retry_interval_override, 0,
             "Override the default value for dma retry interval; valid values are [1 .. 1023]");
