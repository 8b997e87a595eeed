#include "ipu/compiler/representation/program.h"

#include "base/logging.h"

ConstantProcessor::ConstantProcessor(Program* program) : Processor(1, -1, -1, 0, 0) { SetProgram(program); }

void OperandRegistries::ReleaseOperandRegistries() {
#define ISA_VALUE_OPERAND(Kind, ...) Kind##_registry_.Clear();
#define ISA_DEPENDENCY(Kind, SubType, Prefix) Kind##_registry_.Clear();
#include "ipu/compiler/representation/isa.def"
}

Program::Program() : constant_processor_(this) {}

Program::Program(const std::string& name) : name_(name), constant_processor_(this) {}

Program::~Program() = default;

SymbolOperand* Program::GetSymbolOperand(const std::string& name) {
  auto it = symbol_operands_.find(name);
  if (it == symbol_operands_.end()) {
    SymbolOperand* symbol = new SymbolOperand(name);
    symbol->Hold();
    it = symbol_operands_.emplace(name, symbol).first;
  }
  CHECK(it->second->IsSymbol());
  return static_cast<SymbolOperand*>(it->second);
}

void Program::AddSymbol(const std::string& name, int64_t value, bool store_in_buffer) {
  SymbolValue& symbol = symbols_[name];
  symbol.value = value;
  symbol.store_in_buffer = store_in_buffer;
}

bool Program::HasSymbol(const std::string& name) const { return symbols_.count(name) != 0; }

bool Program::IsLateBoundSymbol(const std::string& name) const {
  CHECK(HasSymbol(name)) << "Unknown symbol: " << name;
  return symbols_.at(name).store_in_buffer;
}

int64_t Program::LookupSymbol(const std::string& name) const {
  CHECK(HasSymbol(name)) << "Unknown symbol: " << name;
  CHECK(!IsLateBoundSymbol(name)) << "Cannot look up late bound symbol: " << name;
  return symbols_.at(name).value;
}

ExecutionContext Program::ConstantContext() {
  ExecutionContext context;
  context.processor_ = &constant_processor_;
  context.x = -1;
  context.y = -1;
  return context;
}
