// One kernel program of the compiler.
//
// This holds the parts of a program that operands and instructions rely on: the per-kind operand
// registries, the shared symbol operands, the symbol values they read, and the constant context in
// which constant operands and instructions are evaluated.
#ifndef IPU_COMPILER_REPRESENTATION_PROGRAM_H_
#define IPU_COMPILER_REPRESENTATION_PROGRAM_H_

#include <cstdint>
#include <map>
#include <string>

#include "ipu/compiler/representation/constant_processor.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/operand_registry.h"
#include "ipu/compiler/representation/processor.h"

class Program : public OperandRegistries {
 public:
  Program();
  explicit Program(const std::string& name);
  ~Program();

  const std::string& name() const { return name_; }
  void set_name(const std::string& name) { name_ = name; }

  // The shared symbol operand of `name`, created on first use with a hold count of 1.
  SymbolOperand* GetSymbolOperand(const std::string& name);

  // Declares an external symbol; `store_in_buffer` makes it late bound.
  void AddSymbol(const std::string& name, int64_t value, bool store_in_buffer);
  bool HasSymbol(const std::string& name) const;
  // Whether the declared symbol is late bound (its value arrives at run time).
  bool IsLateBoundSymbol(const std::string& name) const;
  // The value of a declared symbol that is not late bound.
  int64_t LookupSymbol(const std::string& name) const;

  // The embedded constant processor at lane (-1, -1).
  ExecutionContext ConstantContext();

 private:
  struct SymbolValue {
    int64_t value = 0;
    bool store_in_buffer = false;
  };

  std::string name_;
  std::map<std::string, SymbolValue> symbols_;
  std::map<std::string, Operand*> symbol_operands_;
  ConstantProcessor constant_processor_;
};

#endif  // IPU_COMPILER_REPRESENTATION_PROGRAM_H_
