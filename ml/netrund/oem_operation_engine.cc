/*
 * Holds the IPU device and a lowered memory clock for as long as a context lives, gives both back
 * on destruction, and lets an engine run only after its own operand check has passed.
 */
#include "ml/netrund/oem_operation_engine.h"

#include "base/logging.h"
#include "ipu/hal/clock_control.h"
#include "ipu/host_api/tester/api_executor.h"

OemContext::OemContext() {
  ipu_context = ApiExecutor::ObtainContext();
  if (ipu_context == nullptr) return;
  // Stays at -1 when no device was obtained, and the destructor then leaves the clock alone.
  saved_lpddr_fsp = static_cast<int32_t>(GetLpddrFrequency());
  // Set points 0 to 2 are not changed here, though the destructor still writes the saved value
  // back.
  if (saved_lpddr_fsp < 3) return;
  if (SetLpddrFrequency(LpddrFrequency::FSP2)) {
    LOG(INFO) << "Set LPDDR frequency to FSP" << 2;
  } else {
    LOG(ERROR) << "Failed to set LPDDR frequency to FSP" << 2;
  }
}

OemContext::~OemContext() {
  if (saved_lpddr_fsp != -1) {
    if (SetLpddrFrequency(static_cast<LpddrFrequency>(saved_lpddr_fsp))) {
      LOG(INFO) << "Restore LPDDR frequency to FSP" << saved_lpddr_fsp;
    } else {
      LOG(ERROR) << "Failed to restore LPDDR frequency to FSP" << saved_lpddr_fsp;
    }
  }
  ipu_context.reset();
}

namespace tessarel_nn {

int32_t OemOperationEngine::Execute(const std::vector<OperandRunTimeInfo>& info,
                                    OemContext* context) {
  if (VerifyOperands(info)) return Run(info, context);
  LOG(ERROR) << "Operands verification fails.";
  return kOemOperandsRefused;
}

}  // namespace tessarel_nn
