/*
 * Defines the process-wide command line flags of the front end with their defaults; the code that
 * needs a flag reads it at the point of use, so a value changed later affects only later steps.
 */
#include "ipu/host_api/tester/api_frontend.h"

DEFINE_bool(enable_dump_hw_resource_usage, true,
            "Enable to dump hardware resource usage information.");
DEFINE_bool(api_enable_binary_pisa, true, "Send pISA as binary code to simulator.");
DEFINE_bool(api_enable_jit, true, "Automatically compile pipeline to pISA");
DEFINE_bool(update_golden_images, false, "Overwrite all golden images with outputs from this run");
DEFINE_bool(ion, true, "Use ion memory allocator if supported on platform");
DEFINE_string(input_set, "",
              "Select which input set in the config file to run. An empty string runs all.");
// When set, this takes precedence over a device node and over the file named in the frontend
// configuration.
DEFINE_string(hwcfg, "", "IPU hardware specification file.");
DEFINE_bool(optimize_buffers, false, "Optimize buffer layout for Ipu access");
// With load_pcg also set, the graph is compiled, saved and then loaded back from the saved file.
DEFINE_bool(save_pcg, false, "Save precompiled graph");
DEFINE_bool(load_pcg, false, "Load precompiled graph");
DEFINE_string(pcg_file_path, "",
              "File to dump/load precompiled graph; Default for save: emit <test-name>.pcg file in "
              "output_base_path;Default for load: first check input_base_path and then "
              "output_base_path for pcg file with name <test-name>.pcg ");
DEFINE_string(trace_dir, "", "Directory for trace files");
