// The per-kind operand registries of a program: ordered maps from index to the shared operand.
#ifndef IPU_COMPILER_REPRESENTATION_OPERAND_REGISTRY_H_
#define IPU_COMPILER_REPRESENTATION_OPERAND_REGISTRY_H_

#include <cstdint>
#include <map>

#include "ipu/compiler/representation/operand.h"

template <typename T>
class OperandRegistry {
 public:
  // The operand registered under `index`, created (and registered) when there is none.
  T* Get(int64_t index) {
    auto it = operands_.find(index);
    if (it != operands_.end()) return it->second;
    T* operand = new T(index);
    operands_.emplace(index, operand);
    return operand;
  }
  // Removes the entry of `index`, whichever operand it holds; the operand is not touched.
  void Erase(int64_t index) { operands_.erase(index); }
  // Removes the entry of `index` only when it holds `operand`.
  bool EraseIfHolds(int64_t index, const Operand* operand) {
    auto it = operands_.find(index);
    if (it == operands_.end() || it->second != operand) return false;
    operands_.erase(it);
    return true;
  }
  // The registered operand or null.
  T* Find(int64_t index) const {
    auto it = operands_.find(index);
    return it == operands_.end() ? nullptr : it->second;
  }
  const std::map<int64_t, T*>& operands() const { return operands_; }
  void Clear() { operands_.clear(); }

 private:
  std::map<int64_t, T*> operands_;
};

// One registry per value kind and per dependency kind. The registries keep pointers without owning
// the operands; `Operand::DeleteIfUnused` takes an operand out of its registry before destroying it.
class OperandRegistries {
 public:
  OperandRegistries() = default;
  OperandRegistries(const OperandRegistries&) = delete;
  OperandRegistries& operator=(const OperandRegistries&) = delete;

  template <typename T>
  OperandRegistry<T>& Registry() {
    return RegistryFor(static_cast<T*>(nullptr));
  }

#define IR_VALUE_REGISTRY_ACCESSORS(Kind, GetName)                                  \
  Kind##Operand* GetName(int64_t index) { return Kind##_registry_.Get(index); }     \
  void Erase##Kind##Operand(int64_t index) { Kind##_registry_.Erase(index); }
  IR_VALUE_REGISTRY_ACCESSORS(Null, GetNullOperand)
  IR_VALUE_REGISTRY_ACCESSORS(PredicateNull, GetPredicateNullOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Constant, GetConstantOperand)
  IR_VALUE_REGISTRY_ACCESSORS(PredicateConstant, GetPredicateConstantOperand)
  IR_VALUE_REGISTRY_ACCESSORS(ScalarPredicateConstant, GetScalarPredicateConstantOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Temp, GetTempOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Shift, GetShiftOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Predicate, GetPredicateOperand)
  IR_VALUE_REGISTRY_ACCESSORS(ScalarTemp, GetScalarTempOperand)
  IR_VALUE_REGISTRY_ACCESSORS(ScalarPredicate, GetScalarPredicateOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Broadcast, GetBroadcastOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Bypass, GetBypassOperand)
  IR_VALUE_REGISTRY_ACCESSORS(PredicateBypass, GetPredicateBypassOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Interlock, GetInterlockOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Spill, GetSpillOperand)
  IR_VALUE_REGISTRY_ACCESSORS(ScalarSpill, GetScalarSpillOperand)
  IR_VALUE_REGISTRY_ACCESSORS(ScalarConst, GetScalarConstOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Sheet, GetSheetOperand)
  IR_VALUE_REGISTRY_ACCESSORS(SheetGenerator, GetSheetGeneratorOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Handle, GetHandleOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Vote, GetVoteOperand)
  IR_VALUE_REGISTRY_ACCESSORS(MemImm, GetMemImmOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Zero, GetZeroOperand)
  IR_VALUE_REGISTRY_ACCESSORS(SourceEncoded, GetSourceEncodedOperand)
  IR_VALUE_REGISTRY_ACCESSORS(InternalConstant, GetInternalConstantOperand)
  IR_VALUE_REGISTRY_ACCESSORS(Position, GetPositionOperand)
  // The program's two-entry cache of scalar positions is a separate operation of the program.
  IR_VALUE_REGISTRY_ACCESSORS(ScalarPosition, GetIndexedScalarPositionOperand)
#undef IR_VALUE_REGISTRY_ACCESSORS

#define ISA_DEPENDENCY(Kind, SubType, Prefix) \
  Kind* Get##Kind(int64_t number) { return Kind##_registry_.Get(number); }
#include "ipu/compiler/representation/isa.def"

  // Empties every registry; the operands are not touched.
  void ReleaseOperandRegistries();

 private:
#define ISA_VALUE_OPERAND(Kind, ...)                                                              \
  OperandRegistry<Kind##Operand>& RegistryFor(Kind##Operand*) { return Kind##_registry_; } \
  OperandRegistry<Kind##Operand> Kind##_registry_;
#define ISA_DEPENDENCY(Kind, SubType, Prefix)                                     \
  OperandRegistry<Kind>& RegistryFor(Kind*) { return Kind##_registry_; } \
  OperandRegistry<Kind> Kind##_registry_;
#include "ipu/compiler/representation/isa.def"
};

#endif  // IPU_COMPILER_REPRESENTATION_OPERAND_REGISTRY_H_
