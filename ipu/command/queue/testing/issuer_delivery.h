// Test support: what an issuer does with the status of one of its commands.
#ifndef IPU_COMMAND_QUEUE_TESTING_ISSUER_DELIVERY_H_
#define IPU_COMMAND_QUEUE_TESTING_ISSUER_DELIVERY_H_

#include <cstdint>
#include <functional>

#include "ipu/command/queue/command_queue.h"

namespace ipu_testing {

// Stores the status's error in the state; then, unless the handle detached the outputs and only
// when the status reports success: stores the bytes of a BUFFER_READ through `read_data`
// (destination, size; false when they cannot be stored, which records ERROR_INTERNAL) and runs the
// completion. The status callback runs last, whatever happened. Returns whether the outputs were
// still attached.
bool DeliverStatus(ipu::CommandState& state, const ipu::CommandStatusMessage& status,
                   const std::function<bool(void* destination, uint64_t size)>& read_data);

}  // namespace ipu_testing

#endif  // IPU_COMMAND_QUEUE_TESTING_ISSUER_DELIVERY_H_
