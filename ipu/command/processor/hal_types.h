// What the command processor uses of its hardware abstraction and hardware setup: the one place
// that names their headers. The hardware abstraction's interface is the shared source built as the
// command processor's revision (the cmdrunner_hal library defines the revision for its users).
#ifndef IPU_COMMAND_PROCESSOR_HAL_TYPES_H_
#define IPU_COMMAND_PROCESSOR_HAL_TYPES_H_

#include "ipu/command/hal/hardware_setup.h"
#include "ipu/command/hal/ipu_hardware_setup.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/hal/dma_channel_config.h"
#include "ipu/hal/hal.h"
#include "ipu/hal/hal_interface.h"
#include "ipu/hal/interrupt_config.h"

#endif  // IPU_COMMAND_PROCESSOR_HAL_TYPES_H_
