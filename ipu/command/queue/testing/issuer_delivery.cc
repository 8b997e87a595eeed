/*
 * Applies one status to its command's state: the read bytes and the completion are handled inside
 * RunWithOutputs, the status callback outside it.
 */
#include "ipu/command/queue/testing/issuer_delivery.h"

namespace ipu_testing {

bool DeliverStatus(ipu::CommandState& state, const ipu::CommandStatusMessage& status,
                   const std::function<bool(void* destination, uint64_t size)>& read_data) {
  state.error = status.error();
  const bool success = status.error() == ipu::CommandStatusMessage::ERROR_NONE;
  const bool attached = state.RunWithOutputs([&] {
    if (!success) return;
    if (state.command.type() == ipu::CommandMessage::BUFFER_READ) {
      if (!read_data || !read_data(state.read_destination, state.read_size)) {
        // Skips the completion, while the status callback still receives the status as it arrived.
        state.error = ipu::CommandStatusMessage::ERROR_INTERNAL;
        return;
      }
    }
    if (state.completion) state.completion(status);
  });
  if (state.status_callback) state.status_callback(status);
  return attached;
}

}  // namespace ipu_testing
