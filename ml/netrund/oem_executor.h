// One prepared model of the NN server: the model as received, one device buffer per model pool,
// and, once every pool is in, the engine that the model's OEM model number selects. For each
// execution it turns the model's operands and the request's arguments into one table of operand
// locations and runs the engine on it.
#ifndef ML_NETRUND_OEM_EXECUTOR_H_
#define ML_NETRUND_OEM_EXECUTOR_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "ml/netrund/nn_ulx_buffer.h"
#include "ml/netrund/oem_operation_engine.h"
#include "ml/netrund/proto/types.pb.h"

class OemExecutor {
 public:
  explicit OemExecutor(std::unique_ptr<tessarel_nn::Model> model);
  OemExecutor(OemExecutor&&) = default;
  OemExecutor& operator=(OemExecutor&&) = delete;
  // The engine goes first, then the model buffers, then the factory that made them.
  ~OemExecutor();

  // Allocates pool `index` as the model declares it and stores it in its slot (replacing an earlier
  // one); null for an index out of range or a failed allocation.
  tessarel_nn::NnUlxBuffer* GetModelBuffer(int32_t index);
  // True when every model pool has its buffer.
  bool Ready() const;
  // True once InitializeOperationEngine made the engine.
  bool HasEngine() const { return engine_ != nullptr; }
  // Makes the engine of the model's OEM model number; false when there is none or it fails.
  bool InitializeOperationEngine();
  // Runs the operation once on the request's pools (in pool order); the engine's status, or 4 when
  // the request does not fit the model.
  int32_t Run(const tessarel_nn::Request& request,
              const std::vector<tessarel_nn::NnUlxBuffer*>& request_buffers, OemContext* context);
  // Fills the run-time information; false, with an ERROR line, when an operand, argument or pool
  // named by the model or the request is out of range.
  bool InitializeRunTimeInfo(const tessarel_nn::Request& request,
                             const std::vector<tessarel_nn::NnUlxBuffer*>& request_buffers,
                             std::vector<OperandRunTimeInfo>* info);
  // Null when no factory could be made.
  NnUlxBufferFactory* buffer_factory() { return buffer_factory_.get(); }
  const tessarel_nn::Model& model() const { return *model_; }

 private:
  // Declared in reverse order of destruction.
  std::unique_ptr<tessarel_nn::Model> model_;
  std::unique_ptr<NnUlxBufferFactory> buffer_factory_;
  std::vector<std::unique_ptr<tessarel_nn::NnUlxBuffer>> model_buffers_;
  std::unique_ptr<tessarel_nn::OemOperationEngine> engine_;
};

#endif  // ML_NETRUND_OEM_EXECUTOR_H_
