#include "ipu/compiler/translation/parameter_buffer_allocation.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/representation/program_symbol_table.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

namespace {

constexpr char kPhaseParameterBufferAllocation[] = "__phase_parameter_buffer_allocation";

bool IsParameter(const SymbolInfo& info) {
  return info.kind == SYMBOL_EXTERNAL && info.store_in_buffer && info.buffer_name == SymbolInfo::kNoBuffer;
}

}  // namespace

ParameterBufferAllocation::ParameterBufferAllocation(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), description_(description) {}

ParameterBufferAllocation::~ParameterBufferAllocation() = default;

int64_t ParameterBufferAllocation::ComputeBaseAddress(int64_t count) const {
  // L - n, L the lower of the top of scalar memory and the lowest constant buffer: the buffer lies
  // directly below both, wherever the constant buffers were placed. The top is the one that core
  // memory mapping places the constant buffers under: without the entries a program reserves there,
  // which a buffer of a program without constant buffers would otherwise take.
  int64_t top = int64_t{description_.scalar_memory_entries_} + description_.const_memory_entries_;
  if (program_->properties().HasIntegerProperty(representation::kReserveScalarEntries)) {
    top -= program_->properties().GetIntegerProperty(representation::kReserveScalarEntries);
  }
  int64_t lowest = top;
  for (const InputOutputBuffer& buffer : program_->io_buffers()) {
    if (buffer.type_ == IO_CONSTANTS) lowest = std::min(lowest, buffer.base_address_);
  }
  return lowest - count;
}

void ParameterBufferAllocation::Translate() {
  // 1. Parameters that no instruction reads go.
  std::set<std::string> used;
  for (const Instruction* inst : program_->instructions()) {
    for (const Operand* input : inst->Inputs()) {
      if (input != nullptr && input->IsSymbol()) used.insert(input->ToString());
    }
  }
  std::vector<std::string> unused;
  for (const auto& entry : program_->symbol_table().symbols()) {
    if (IsParameter(entry.second) && used.count(entry.first) == 0) unused.push_back(entry.first);
  }
  for (const std::string& name : unused) program_->RemoveSymbol(name);

  // 2. The parameters still read, in name order.
  for (const auto& entry : program_->symbol_table().symbols()) {
    const SymbolInfo& info = entry.second;
    if (!IsParameter(info)) continue;
    CHECK(representation::SymbolInfo::kInvalidBufferIndex == info.buffer_index);
    parameters_.insert(entry.first);
  }
  if (parameters_.empty()) return;

  // 4. The buffer record.
  const std::string buffer_name = "__" + program_->name() + ".ipu_params";
  CHECK(!program_->HasIOBufferWithName(buffer_name));
  const int64_t n = static_cast<int64_t>(parameters_.size());
  int64_t number = 0;
  for (const InputOutputBuffer& buffer : program_->io_buffers()) {
    if (buffer.type_ == IO_CONSTANTS) number = std::max(number, buffer.buffer_id_ + 1);
  }
  InstructionModifiers modifiers;
  modifiers.Set(INSTRUCTION_MODIFIER_b16);
  modifiers.Set(INSTRUCTION_MODIFIER_s);
  modifiers.Update();
  InputOutputBuffer record(buffer_name, IO_CONSTANTS, modifiers, number, 1, 1, 1, 1, 0, 0, 0, n - 1);
  record.base_address_ = ComputeBaseAddress(n);
  record.count_ = n;
  record.core_memory_size_ = n;
  program_->AddIOBuffer(record);
  // Its entries are the record's signed 16-bit words; the host writes them as 16-bit values.
  program_->SetSymbolExternalType(buffer_name, SYMBOL_EXTERNAL_TYPE_INT16);

  // 5. Bindings in name order.
  int32_t index = 0;
  for (const std::string& name : parameters_) program_->symbol_table().BindToBuffer(name, buffer_name, index++);

  const InputOutputBuffer* parameter_buffer = program_->GetIOBufferWithName(buffer_name);
  CHECK(parameter_buffer != nullptr);

  // 7. Every read of a parameter becomes a load of its entry.
  for (Instruction* inst : program_->instructions()) {
    for (int i = 0; i < static_cast<int>(inst->Inputs().size()); ++i) {
      Operand* input = inst->Input(i);
      if (input == nullptr || !input->IsSymbol() || parameters_.count(input->ToString()) == 0) continue;
      const SymbolInfo& info = program_->symbol_table().GetSymbolInfo(input->ToString());
      Instruction* load = CreateInstruction(OPCODE_ldu, inst);
      load->AddModifier(INSTRUCTION_MODIFIER_b16);
      load->AddModifier(INSTRUCTION_MODIFIER_s);
      load->AddOutput(CreateScalarTempOperand(-1));
      load->AddInput(program_->GetConstantOperand(parameter_buffer->base_address_ + info.buffer_index));
      program_->InsertBefore(inst, load);
      ReplaceInput(inst, i, load->Output(0));
    }
  }

  program_->SetIntegerProperty(kPhaseParameterBufferAllocation, 1);
}

}  // namespace translation
