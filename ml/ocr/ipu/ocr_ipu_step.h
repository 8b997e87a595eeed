// The step logging of the IPU OCR operations: every step that answers a UlxError is logged the same
// way around its call.
#ifndef ML_OCR_IPU_OCR_IPU_STEP_H_
#define ML_OCR_IPU_OCR_IPU_STEP_H_

#include <cstdint>

#include "base/logging.h"
#include "ipu/host_api/ulx_api.h"

namespace tessarel_nn {

// Logs "CALLING <text>" (verbose 1) before `call`; a non-zero status is logged at ERROR as
// "FAILED: <text>with error code: <status>" and answered; otherwise "COMPLETED <text>" (verbose 1).
template <typename Call>
UlxError LoggedStep(const char* text, Call&& call) {
  VLOG(1) << "CALLING " << text;
  const UlxError status = call();
  if (status != ULX_SUCCESS) {
    LOG(ERROR) << "FAILED: " << text << "with error code: " << static_cast<int32_t>(status);
    return status;
  }
  VLOG(1) << "COMPLETED " << text;
  return ULX_SUCCESS;
}

}  // namespace tessarel_nn

#endif  // ML_OCR_IPU_OCR_IPU_STEP_H_
