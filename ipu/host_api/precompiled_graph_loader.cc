// Loading and preloading of precompiled graphs. The flag of the preload transfer.
#include "base/commandlineflags.h"

DEFINE_bool(pretransfer_pcgs, true, "Transfer PCG to command processor during preload pcg");
