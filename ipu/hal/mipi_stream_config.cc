/*
 * Defines the stream configuration's virtual destructor out of line.
 */
#include "ipu/hal/mipi_stream_config.h"

namespace ulx_hal {

MipiStreamConfig::~MipiStreamConfig() = default;

}  // namespace ulx_hal
