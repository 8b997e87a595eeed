#include "ipu/compiler/machine_specific/lowering_util.h"

#include <set>

#include "ipu/compiler/representation/operand.h"

namespace translation {

void ReleaseOperands(const std::vector<Operand*>& operands, Program* program) {
  std::set<Operand*> seen;
  for (Operand* operand : operands) {
    if (seen.insert(operand).second) operand->DeleteIfUnused(program);
  }
}

}  // namespace translation
