// The exchange rules of the NN server protocol that netrund and the NNAPI driver share: the link
// service, its three channels and the client's send time-out. The message bodies are the
// tessarel_nn messages of ml/netrund/proto/types.proto; a pool travels as a DMA payload whose id is
// the pool's index.
//
// Prepare (channel PREPARE_MODEL): the client sends the Model without payload, then one
// ModelPoolRequest per model pool i in order with pool i as payload (id i); the server answers one
// PrepareModelResponse once the last pool is in, or at once for a model without pools.
// Execute (channel EXECUTE): the client sends the Request with the pool of the first inputPools
// entry as payload, then each further input pool as a payload-only message; the server runs the
// request once the pool of the last inputPools entry is in and answers one message per outputPools
// entry (payload-only but the last, which also carries the RequestResponse), or a RequestResponse
// alone for a request without output pools or one that failed.
// Destroy (channel DESTROY_MODEL): DestroyModelRequest in, DestroyModelResponse out.
#ifndef ML_NETRUND_PROTOCOL_H_
#define ML_NETRUND_PROTOCOL_H_

#include <cstdint>

#include "ipu/link/comm.h"

namespace tessarel_nn {

// The link service the server offers (oskel::OSKEL_SERVICE_NN).
inline constexpr int32_t kNnService = oskel::OSKEL_SERVICE_NN;
static_assert(kNnService == 5, "the NN server is link service 5");

// The channels of the service.
enum Channel : int32_t {
  PREPARE_MODEL = 1,
  EXECUTE = 2,
  DESTROY_MODEL = 3,
};

// The client sends every message with this time-out; the server sends without one.
inline constexpr int32_t kClientSendTimeoutMs = 2000;
inline constexpr int32_t kServerSendTimeoutMs = -1;

}  // namespace tessarel_nn

#endif  // ML_NETRUND_PROTOCOL_H_
