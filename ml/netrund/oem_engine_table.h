// The table that maps an OEM model number to the engine that runs it. Rows whose engine classes
// are built later carry no maker yet and are refused like unknown numbers.
#ifndef ML_NETRUND_OEM_ENGINE_TABLE_H_
#define ML_NETRUND_OEM_ENGINE_TABLE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ml/netrund/oem_operation_engine.h"

namespace tessarel_nn {

// Makes an engine from the operation and the model buffers; null when the engine cannot be made.
using OemEngineMaker = std::function<std::unique_ptr<OemOperationEngine>(
    const Operation& operation, const std::vector<NnUlxBuffer*>& model_buffers)>;

struct OemEngineRow {
  enum Kind { kIpu, kCpu, kRefusedZhScript };
  int32_t oem_model;
  Kind kind;
  const char* engine;        // the engine class
  int32_t model_buffers;     // the model buffers a CPU engine requires; -1 for any number
  OemEngineMaker make;       // empty until the engine is built
};

// The row of `oem_model`, or null for a number without row.
const OemEngineRow* FindOemEngineRow(int32_t oem_model);

namespace oem_engine_table_internal {
// The rows, for the engines' own code and the tests' seam.
std::vector<OemEngineRow>& MutableRows();
}  // namespace oem_engine_table_internal

}  // namespace tessarel_nn

#endif  // ML_NETRUND_OEM_ENGINE_TABLE_H_
