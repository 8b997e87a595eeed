// The front end of the graph executor. The flags it reads.
#ifndef IPU_HOST_API_TESTER_API_FRONTEND_H_
#define IPU_HOST_API_TESTER_API_FRONTEND_H_

#include <string>

#include "base/commandlineflags.h"

DECLARE_bool(enable_dump_hw_resource_usage);
DECLARE_bool(api_enable_binary_pisa);
DECLARE_bool(api_enable_jit);
DECLARE_bool(update_golden_images);
DECLARE_bool(ion);
DECLARE_string(input_set);
DECLARE_string(hwcfg);
DECLARE_bool(optimize_buffers);
DECLARE_bool(save_pcg);
DECLARE_bool(load_pcg);
DECLARE_string(pcg_file_path);
DECLARE_string(trace_dir);

#endif  // IPU_HOST_API_TESTER_API_FRONTEND_H_
