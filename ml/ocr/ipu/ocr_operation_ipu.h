// The interface of the OCR operations that run on the IPU. The NN server's IPU engines hold their
// operation only through it and destroy it through it.
#ifndef ML_OCR_IPU_OCR_OPERATION_IPU_H_
#define ML_OCR_IPU_OCR_OPERATION_IPU_H_

#include <memory>

#include "ipu/host_api/tester/ipu_context.h"
#include "ipu/host_api/ulx_api.h"

namespace tessarel_nn {

class OcrOperationIpu {
 public:
  virtual ~OcrOperationIpu() = default;

  // Runs the operation over `batch_size` items of `input` into `output` (both owned by the caller)
  // on the device lent through `*ipu_context` for the call; the context is back in the caller's
  // pointer when the call returns.
  virtual UlxError Run(const UlxDeviceBufferHandle& input, UlxDeviceBufferHandle output, int batch_size,
                       std::unique_ptr<IpuContext>* ipu_context) = 0;
};

}  // namespace tessarel_nn

#endif  // ML_OCR_IPU_OCR_OPERATION_IPU_H_
