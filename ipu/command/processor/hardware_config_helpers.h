// The command processor's hardware configuration record as a hardware-description message: its
// defaults, the check of a hardware version, and the conversion that IPU_GET_HW_CONFIG answers with.
#ifndef IPU_COMMAND_PROCESSOR_HARDWARE_CONFIG_HELPERS_H_
#define IPU_COMMAND_PROCESSOR_HARDWARE_CONFIG_HELPERS_H_

#include <cstdint>

#include "ipu/command/hal/hardware_setup.h"
#include "simulator/proto/hardware_config.pb.h"

// Sets every member of the record to the schema's default, with exactly one stencil-processor and
// one line-buffer-pool sub-record.
void InitHardwareConfigRecord(RuntimeHardwareConfig* record);

// Returns for 0 to 6 (OSKEL_MAJOR to ORMSGATE_MAJOR); any other value stops the program with
// "Invalid HardwareVersionMajor of <value>".
void CheckHardwareVersionMajor(uint32_t value);

// Overwrites `message` with the record. Every field written is present, also at its default; the
// fields the record carries beyond these (the cache, memory base and size, frame-buffer compression,
// the stencil processor's instruction width and delays, most sheet-generator flags, the pool
// version, several DMA limits and the DRAM's picosecond latencies and bandwidth) stay absent, so a
// reader sees their schema defaults. Exactly one stencil-processor and one line-buffer-pool
// configuration are appended, whatever the counts say.
void HardwareConfigToProto(const RuntimeHardwareConfig& record, proto::HardwareConfig* message);

#endif  // IPU_COMMAND_PROCESSOR_HARDWARE_CONFIG_HELPERS_H_
