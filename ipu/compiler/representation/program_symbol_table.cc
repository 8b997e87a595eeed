/*
 * Keeps a program's symbols in one map by name, and their external types and partitions in two
 * further maps that may hold names not declared as symbols. Declarations go through the AddSymbol
 * that takes a SymbolInfo, so the rules on repeats and buffer storage sit in one place. A
 * late-bound symbol is declared first and then given a slot by BindToBuffer, which needs the
 * buffer to be in the program already. Conflicting declarations and lookups of undeclared symbols
 * are fatal.
 */
#include "ipu/compiler/representation/program_symbol_table.h"

#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/representation/program.h"

void ProgramSymbolTable::AddSymbol(const SymbolInfo& info) {
  const std::string& name = info.name;
  auto it = symbols_.find(name);
  if (it == symbols_.end()) {
    // Guards new names only: a late-bound symbol declared before the allocation may still be
    // repeated after it, since a repeat goes to the comparisons below.
    if (info.store_in_buffer) {
      CHECK(!program_->IsPhaseDone(representation::kPhaseParameterBufferAllocation))
          << "Cannot add a symbol in buffer after parameter buffer allocation";
    }
    symbols_.emplace(name, info);
    return;
  }
  // Buffer name and index are not compared, so repeating the declaration of a placed symbol is
  // accepted and keeps its slot.
  const SymbolInfo& old_symbol = it->second;
  const SymbolInfo& new_symbol = info;
  CHECK_EQ(old_symbol.kind, new_symbol.kind) << "Conflicting symbol kind for " << name;
  CHECK_EQ(old_symbol.value, new_symbol.value) << "Conflicting symbol value for " << name;
  CHECK_EQ(old_symbol.store_in_buffer, new_symbol.store_in_buffer)
      << "Conflicting symbol property(store_in_buffer) for " << name;
}

void ProgramSymbolTable::AddSymbol(const std::string& name, int32_t value) {
  AddSymbol(SymbolInfo(name, SYMBOL_LABEL, value, false));
}

void ProgramSymbolTable::AddBufferSymbol(const std::string& name, int64_t index) {
  AddSymbol(SymbolInfo(name, SYMBOL_BUFFER, index, false));
}

void ProgramSymbolTable::AddSymbol(const std::string& name, int64_t value, bool store_in_buffer) {
  AddSymbol(SymbolInfo(name, SYMBOL_EXTERNAL, value, store_in_buffer));
}

// Skips the agreement check of AddSymbol. Later repeats are compared with the new value: once -5
// has become 11, declaring -5 again is fatal.
void ProgramSymbolTable::SetSymbolValue(const std::string& name, int64_t value) {
  CHECK(HasSymbol(name));
  symbols_.at(name).value = value;
}

bool ProgramSymbolTable::HasSymbol(const std::string& name) const { return symbols_.count(name) != 0; }

// An absent name is ignored. The name's external type and partition stay recorded, so setting
// either again is still refused.
void ProgramSymbolTable::RemoveSymbol(const std::string& name) { symbols_.erase(name); }

const SymbolInfo& ProgramSymbolTable::GetSymbolInfo(const std::string& name) const {
  CHECK(HasSymbol(name)) << "Unknown symbol: " << name;
  return symbols_.at(name);
}

int64_t ProgramSymbolTable::Lookup(const std::string& name) const {
  const SymbolInfo& info = GetSymbolInfo(name);
  CHECK(!IsLateBoundSymbol(name)) << "Cannot look up late bound symbol: " << name;
  return info.value;
}

bool ProgramSymbolTable::IsLateBoundSymbol(const std::string& name) const {
  return GetSymbolInfo(name).store_in_buffer;
}

void ProgramSymbolTable::BindToBuffer(const std::string& name, const std::string& buffer_name,
                                      int32_t buffer_index) {
  const SymbolInfo& info = GetSymbolInfo(name);
  CHECK(info.store_in_buffer);
  // Returns before the record is written, so the symbol keeps the placement it has.
  if (buffer_name == SymbolInfo::kNoBuffer) {
    CHECK_EQ(SymbolInfo::kInvalidBufferIndex, buffer_index);
    return;
  }
  CHECK(program_->HasIOBufferWithName(buffer_name));
  SymbolInfo& bound = symbols_.at(name);
  bound.buffer_name = buffer_name;
  bound.buffer_index = buffer_index;
}

// Declaring a name as a label after giving it a type or partition makes later reads of either
// fatal here.
void ProgramSymbolTable::CheckTypedKind(const std::string& name) const {
  if (symbols_.count(name) == 0) return;
  CHECK(symbols_.at(name).kind == SYMBOL_BUFFER || symbols_.at(name).kind == SYMBOL_EXTERNAL);
}

void ProgramSymbolTable::SetExternalType(const std::string& name, int32_t type) {
  CheckTypedKind(name);
  CHECK(0 == symbol_external_types_.count(name));
  symbol_external_types_.emplace(name, type);
}

int32_t ProgramSymbolTable::GetExternalType(const std::string& name) const {
  CheckTypedKind(name);
  auto it = symbol_external_types_.find(name);
  return it == symbol_external_types_.end() ? SYMBOL_EXTERNAL_TYPE_NONE : it->second;
}

void ProgramSymbolTable::SetPartition(const std::string& name, int32_t partitions, int32_t granularity) {
  CheckTypedKind(name);
  CHECK(0 == symbol_partition_parameters_.count(name));
  symbol_partition_parameters_.emplace(name, PartitionParameters(partitions, granularity));
}

PartitionParameters ProgramSymbolTable::GetPartition(const std::string& name) const {
  CheckTypedKind(name);
  // Longest prefix wins. With "lut" and "lut.a" recorded, "lut.ab" matches both and takes "lut.a",
  // "lut.b" takes "lut", and "lu" matches neither.
  const PartitionParameters* best = nullptr;
  size_t best_length = 0;
  for (const auto& entry : symbol_partition_parameters_) {
    const std::string& prefix = entry.first;
    if (prefix.empty() || prefix.size() <= best_length) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    best = &entry.second;
    best_length = prefix.size();
  }
  return best != nullptr ? *best : PartitionParameters();
}

void ProgramSymbolTable::Merge(const ProgramSymbolTable& other) {
  for (const auto& entry : other.symbols_) {
    const SymbolInfo& other_info = entry.second;
    // A label's position and a buffer symbol's index have meaning only inside the other program.
    if (other_info.kind != SYMBOL_EXTERNAL) continue;
    // A placement names a buffer of the other program, so a merge has to come before its
    // late-bound symbols are placed.
    CHECK(!other_info.IsAllocatedInBuffer());
    AddSymbol(other_info);
  }
  for (const auto& entry : other.symbol_external_types_) {
    const std::string& name = entry.first;
    const int32_t type = entry.second;
    auto it = symbol_external_types_.find(name);
    if (it == symbol_external_types_.end()) {
      symbol_external_types_.emplace(name, type);
      continue;
    }
    CHECK_EQ(symbol_external_types_.at(name), type) << " for symbol " << name;
  }
}

std::string ProgramSymbolTable::ToString() const {
  std::ostringstream os;
  for (const auto& entry : symbols_) {
    const SymbolInfo& info = entry.second;
    if (info.kind != SYMBOL_EXTERNAL) continue;
    os << ".set " << info.name << "=" << info.value;
    // A late-bound symbol without a slot prints as "null[-1]".
    if (info.store_in_buffer) os << " " << info.buffer_name << "[" << info.buffer_index << "]";
    os << "\n";
  }
  for (const auto& entry : symbol_external_types_) {
    os << ".external_type " << entry.first << " " << ExternalTypeName(entry.second) << "\n";
  }
  for (const auto& entry : symbol_partition_parameters_) {
    os << ".partition " << entry.first << " /" << entry.second.partitions() << "," << entry.second.granularity()
       << "\n";
  }
  return os.str();
}

const char* ExternalTypeName(int32_t type) {
  switch (type) {
    case SYMBOL_EXTERNAL_TYPE_INT8: return "INT 8";
    case SYMBOL_EXTERNAL_TYPE_INT16: return "INT 16";
    case SYMBOL_EXTERNAL_TYPE_INT32: return "INT 32";
    case SYMBOL_EXTERNAL_TYPE_UINT8: return "UINT 8";
    case SYMBOL_EXTERNAL_TYPE_UINT16: return "UINT 16";
    case SYMBOL_EXTERNAL_TYPE_UINT32: return "UINT 32";
    case SYMBOL_EXTERNAL_TYPE_FLOAT16: return "FLOAT 16";
    case SYMBOL_EXTERNAL_TYPE_FLOAT32: return "FLOAT 32";
  }
  // SetExternalType stores a code without checking it, so one outside 1 to 8, such as 9, is caught
  // only here, when the table is printed.
  LOG(FATAL) << "Unreachable code ";
  return "";
}
