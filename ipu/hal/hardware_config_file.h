// Hardware configuration files: a proto::HardwareConfig in protobuf text format that describes the
// IPU a device is acquired with, in place of the built-in configuration of its hardware id. The file
// comes from outside the process: the reader answers with an error, never stops the program.
#ifndef IPU_HAL_HARDWARE_CONFIG_FILE_H_
#define IPU_HAL_HARDWARE_CONFIG_FILE_H_

#include <string>

#include "ipu/hal/hardware_setup.h"
#include "simulator/proto/hardware_config.pb.h"

// The message as the plain record, field for field; absent fields read their schema defaults. The
// record holds one stencil processor and one line-buffer pool: the first of each the message lists.
hwcfg::HardwareConfig HardwareConfigFromProto(const proto::HardwareConfig& message);

// The first reason the record cannot describe an IPU the description can be filled from (a count
// below one, a memory without entries, MIPI streams on DMA channels the IPU lacks), or empty.
std::string HardwareConfigProblem(const hwcfg::HardwareConfig& config);

// Reads the file into *config: 0; -ENOENT when it cannot be opened, -EINVAL when it does not parse
// (the required hardware_id missing included) or HardwareConfigProblem finds a fault. Every failure
// is logged at ERROR with the path and leaves *config unchanged.
int ReadHardwareConfigFile(const std::string& path, hwcfg::HardwareConfig* config);

#endif  // IPU_HAL_HARDWARE_CONFIG_FILE_H_
