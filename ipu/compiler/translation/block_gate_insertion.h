// Three small passes over blocks and ordered side effects:
// - BlockGateInsertion turns a program whose registers are read freely across block boundaries into
//   one where every register value entering a block passes through the block's start and end
//   instructions as an import ("gates"), then splits lifetimes and marks the program as gated.
// - DumpDependencyInsertion keeps debug dumps in program order relative to each other and to the
//   writes that follow them.
// - IdempotentWriteOptimization removes register writes that repeat the value already written and
//   moves invariant writes out of blocks.
#ifndef IPU_COMPILER_TRANSLATION_BLOCK_GATE_INSERTION_H_
#define IPU_COMPILER_TRANSLATION_BLOCK_GATE_INSERTION_H_

#include <list>
#include <map>
#include <string>
#include <vector>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/base_translation.h"

namespace translation {

class BlockGateInsertion : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;

  // Every register input (Handle registers aside) reads the operand the innermost scope holds under
  // its printed name; a name nothing wrote is fatal ("Use of nonexistent variable"). A block start
  // opens a scope in which every name of the enclosing one is gated, a block end closes it, and
  // register outputs enter the innermost scope. Then lifetimes are split.
  void Translate() override;

  // Opens a scope for `block_start` holding, for every name of the enclosing scope, the gated value.
  void EnterBlock(Instruction* block_start);
  // What the body of `block` reads for `operand`: an existing import of the same name, or a new
  // pair of the block start and end.
  Operand* GateValue(Instruction* block, Operand* operand);

 private:
  using Scope = std::map<std::string, Operand*>;
  std::list<Scope> scopes_;
};

class DumpDependencyInsertion : public BaseTranslation {
 public:
  using BaseTranslation::BaseTranslation;

  // Every dump, output, sheet store and commit after a dump depends on the last dump before it.
  void Translate() override;
};

class IdempotentWriteOptimization : public BaseTranslation {
 public:
  // Handles writes of registers of `register_type` (the sheet-generator registers in its phase).
  explicit IdempotentWriteOptimization(Program* program, int register_type = OPERAND_REGISTER_SheetGenerator);

  void Translate() override;

  // Removes `write` when `previous` wrote the same value in the same or an enclosing block and
  // `next` does not lie strictly inside `previous`'s block; uses of `write` read `previous`'s
  // result. `previous` and `next` may be null.
  bool RemoveRedundantWrite(Instruction* write, Instruction* previous, Instruction* next);
  // Moves `write` of a value without producer before its block start when neither neighbouring
  // write lies in that block and nothing in the block feeds it; its result is imported.
  bool HoistWrite(Instruction* write, Instruction* previous, Instruction* next);

 private:
  const int register_type_;
  // Register index -> the instructions writing it, in program order.
  std::map<int64_t, std::vector<Instruction*>> writes_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_BLOCK_GATE_INSERTION_H_
