// Communication optimisation: up-scaled buffer accesses (a writer producing a block of sx x sy samples
// per execution point) become plain accesses of a buffer with sx x sy times as many planes, and output
// buffers that nobody reads are removed with the accesses that wrote them.
#ifndef IPU_COMPILER_MAPPING_OPTIMIZE_COMMUNICATION_H_
#define IPU_COMPILER_MAPPING_OPTIMIZE_COMMUNICATION_H_

#include <set>
#include <string>

#include "ipu/compiler/mapping/base_transformation.h"

class Program;

namespace mapping {

class OptimizeCommunication : public BaseTransformation {
 public:
  explicit OptimizeCommunication(Pipeline* pipeline) : BaseTransformation(pipeline) {}

  void Transform() override;

  // Sample (i, j) of the sx x sy block becomes plane z * sx * sy + i + j * sx at scale 1; the records
  // of the names are rescaled to match.
  static void TransformScaledAccesses(Program* program, const std::set<std::string>& names);
  // Removes the line-buffer accesses of the named records, the values only they used, and the records.
  static void RemoveDeadOutputs(Program* program, const std::set<std::string>& names);
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_OPTIMIZE_COMMUNICATION_H_
