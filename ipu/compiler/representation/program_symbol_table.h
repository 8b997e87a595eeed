// The symbols of a program: labels (instruction positions), buffer indices and external values
// that the host supplies, possibly at run time through a parameter buffer (late-bound symbols);
// with the numeric types of external symbols and the partitioning of buffers.
#ifndef IPU_COMPILER_REPRESENTATION_PROGRAM_SYMBOL_TABLE_H_
#define IPU_COMPILER_REPRESENTATION_PROGRAM_SYMBOL_TABLE_H_

#include <cstdint>
#include <map>
#include <string>

#include "ipu/compiler/representation/partition_parameters.h"

class Program;

enum SymbolKind : int32_t {
  SYMBOL_LABEL = 0,     // the value is an instruction position
  SYMBOL_BUFFER = 1,    // the value is a buffer index of the program
  SYMBOL_EXTERNAL = 2,  // the value comes from outside the program
};

// External type codes; 0 means none.
enum SymbolExternalType : int32_t {
  SYMBOL_EXTERNAL_TYPE_NONE = 0,
  SYMBOL_EXTERNAL_TYPE_INT8 = 1,
  SYMBOL_EXTERNAL_TYPE_INT16 = 2,
  SYMBOL_EXTERNAL_TYPE_INT32 = 3,
  SYMBOL_EXTERNAL_TYPE_UINT8 = 4,
  SYMBOL_EXTERNAL_TYPE_UINT16 = 5,
  SYMBOL_EXTERNAL_TYPE_UINT32 = 6,
  SYMBOL_EXTERNAL_TYPE_FLOAT16 = 7,
  SYMBOL_EXTERNAL_TYPE_FLOAT32 = 8,
};

struct SymbolInfo {
  static constexpr int32_t kInvalidBufferIndex = -1;
  static constexpr const char* kNoBuffer = "null";

  SymbolInfo() = default;
  SymbolInfo(const std::string& symbol_name, SymbolKind symbol_kind, int64_t symbol_value, bool in_buffer)
      : name(symbol_name), kind(symbol_kind), value(symbol_value), store_in_buffer(in_buffer) {}

  // Placed in a buffer: the buffer name is not "null".
  bool IsAllocatedInBuffer() const { return buffer_name != kNoBuffer; }

  std::string name;
  SymbolKind kind = SYMBOL_LABEL;
  int64_t value = 0;
  // The value arrives at run time through a buffer (a late-bound symbol).
  bool store_in_buffer = false;
  std::string buffer_name = kNoBuffer;
  int32_t buffer_index = kInvalidBufferIndex;
};

// The compiler's passes name the record with its namespace.
namespace representation {
using ::SymbolInfo;
using ::SYMBOL_LABEL;
using ::SYMBOL_BUFFER;
using ::SYMBOL_EXTERNAL;
}  // namespace representation

class ProgramSymbolTable {
 public:
  explicit ProgramSymbolTable(Program* program) : program_(program) {}
  ProgramSymbolTable(const ProgramSymbolTable&) = delete;
  ProgramSymbolTable& operator=(const ProgramSymbolTable&) = delete;

  // Declares a symbol. A new symbol stored in a buffer cannot be declared once the parameter
  // buffer is allocated; a repeated declaration must agree in kind, value and buffer storage, and
  // then changes nothing.
  void AddSymbol(const SymbolInfo& info);
  // A label at `value`.
  void AddSymbol(const std::string& name, int32_t value);
  void AddBufferSymbol(const std::string& name, int64_t index);
  // An external symbol, late bound when `store_in_buffer` is set.
  void AddSymbol(const std::string& name, int64_t value, bool store_in_buffer);
  void SetSymbolValue(const std::string& name, int64_t value);
  bool HasSymbol(const std::string& name) const;
  void RemoveSymbol(const std::string& name);
  const SymbolInfo& GetSymbolInfo(const std::string& name) const;
  // The value of a declared symbol that is not late bound.
  int64_t Lookup(const std::string& name) const;
  bool IsLateBoundSymbol(const std::string& name) const;
  // Places a late-bound symbol at element `buffer_index` of the program's buffer `buffer_name`;
  // "null" with index -1 leaves it unplaced.
  void BindToBuffer(const std::string& name, const std::string& buffer_name, int32_t buffer_index);

  // The external type of an undeclared, buffer or external symbol; set once.
  void SetExternalType(const std::string& name, int32_t type);
  int32_t GetExternalType(const std::string& name) const;
  // The partitioning of an undeclared, buffer or external symbol; set once.
  void SetPartition(const std::string& name, int32_t partitions, int32_t granularity);
  // The partitioning recorded for the longest name that `name` begins with; one partition of
  // granularity 1 when there is none.
  PartitionParameters GetPartition(const std::string& name) const;

  // Takes over the external symbols and external types of `other` (labels, buffer symbols and
  // partitions are not taken); conflicts are fatal.
  void Merge(const ProgramSymbolTable& other);

  // ".set" lines of the external symbols, ".external_type" lines, ".partition" lines, each group in
  // name order.
  std::string ToString() const;

  const std::map<std::string, SymbolInfo>& symbols() const { return symbols_; }
  const std::map<std::string, int32_t>& external_types() const { return symbol_external_types_; }
  const std::map<std::string, PartitionParameters>& partitions() const { return symbol_partition_parameters_; }

 private:
  // Buffer and external symbols may carry types and partitions; so may names not declared yet.
  void CheckTypedKind(const std::string& name) const;

  Program* program_;
  std::map<std::string, SymbolInfo> symbols_;
  std::map<std::string, int32_t> symbol_external_types_;
  std::map<std::string, PartitionParameters> symbol_partition_parameters_;
};

// "INT 8", "INT 16", "INT 32", "UINT 8", "UINT 16", "UINT 32", "FLOAT 16", "FLOAT 32" for codes 1 to 8;
// any other code is fatal.
const char* ExternalTypeName(int32_t type);

#endif  // IPU_COMPILER_REPRESENTATION_PROGRAM_SYMBOL_TABLE_H_
