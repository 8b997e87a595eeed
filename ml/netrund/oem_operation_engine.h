// The engine interface of the NN server's OEM operations, the per-operand run-time information of
// one execution, and the run context that the server holds while executions are queued.
#ifndef ML_NETRUND_OEM_OPERATION_ENGINE_H_
#define ML_NETRUND_OEM_OPERATION_ENGINE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "ipu/host_api/tester/ipu_context.h"
#include "ml/netrund/nn_ulx_buffer.h"
#include "ml/netrund/proto/types.pb.h"

// Where one operand of the model lies for one execution.
struct OperandRunTimeInfo {
  tessarel_nn::OperandType type = tessarel_nn::FLOAT32;
  // The operand's dimensions, or the request argument's when it gives any.
  std::vector<uint32_t> dimensions;
  // The pool holding the operand's bytes (borrowed), or null.
  tessarel_nn::NnUlxBuffer* buffer = nullptr;
  // The length from the operand's location in the model.
  uint32_t length = 0;
  // Byte offset inside `buffer`.
  uint32_t offset = 0;
  // Where a CONSTANT_COPY operand's bytes lie (inside the model's operandValues), or null.
  const void* vaddr = nullptr;
  tessarel_nn::OperandLifeTime lifetime = tessarel_nn::TEMPORARY_VARIABLE;
};

// The server's run context: the IPU device for the IPU engines (an engine takes it for one run and
// puts it back) and, while it lives, the memory clock at set point 2 when it was at 3.
class OemContext {
 public:
  OemContext();
  OemContext(const OemContext&) = delete;
  OemContext& operator=(const OemContext&) = delete;
  ~OemContext();

  std::unique_ptr<IpuContext> ipu_context;
  // The set point read at construction (0 to 3), or -1 when none was read.
  int32_t saved_lpddr_fsp = -1;
};

namespace tessarel_nn {

// Engine statuses.
inline constexpr int32_t kOemSuccess = 0;
inline constexpr int32_t kOemOperandsRefused = 4;
inline constexpr int32_t kOemOperationFailed = 5;

class OemOperationEngine {
 public:
  explicit OemOperationEngine(const Operation& operation) : operation_(operation) {}
  virtual ~OemOperationEngine() = default;
  // The largest byte size of the operand, 0 for an operand the engine does not size.
  virtual uint32_t GetOperandSize(int32_t operand_index) = 0;
  virtual bool VerifyOperands(const std::vector<OperandRunTimeInfo>& info) = 0;
  virtual int32_t Run(const std::vector<OperandRunTimeInfo>& info, OemContext* context) = 0;

  // Runs the engine when it accepts the operands; 4 with an ERROR line when not.
  int32_t Execute(const std::vector<OperandRunTimeInfo>& info, OemContext* context);

 protected:
  Operation operation_;
};

}  // namespace tessarel_nn

#endif  // ML_NETRUND_OEM_OPERATION_ENGINE_H_
