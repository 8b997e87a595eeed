// The text reader's process-wide state and the actions of its grammar. The generated scanner
// (isa_lexer.l) and parser (isa_parser.y) call these; everything else uses parser_util.h.
//
// Every action that can fail returns false after it has recorded a "Line <n>: <message>" error;
// the grammar then ends the parse. An action never leaves a check of the representation to stop
// the process on account of the text: it tests what the representation would refuse first.
#ifndef IPU_COMPILER_REPRESENTATION_ISA_READER_H_
#define IPU_COMPILER_REPRESENTATION_ISA_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>

class Operand;
class Pipeline;
class Program;

namespace isa_reader {

// Semantic values of the grammar (members of its value union, so plain data).
struct FloatLiteral {
  int64_t bits;  // IEEE single or half bits, as the literal's suffix says
  double value;  // the number the literal writes
};

struct RegisterLiteral {
  int32_t kind;  // register type 1 to 16, or dependency type 1 to 5
  int64_t index;
};

// An address in bracket form; null parts are filled with the constants 1, 0 and 1.
struct AddressValue {
  Operand* base;
  Operand* multiplier;
  Operand* addend;
  Operand* divisor;
};

// --- Entry points (under the reader's lock) ---
// Reads `program_string` into `pipeline`; see ParsePipelineFromString.
bool Parse(const std::string& program_string, Pipeline* pipeline, std::string* error);
// The error text of the most recent parse.
std::string LastError();
// The program being read, or null.
Program* ReadingProgram();

// --- Literal conversions (the scanner's) ---
// The IEEE half bits of the number `text` writes (converted to double, then to single, then cut).
int64_t HalfBits(const std::string& text);
// The IEEE single bits of the number `text` writes.
int64_t SingleBits(const std::string& text);
// The magnitude of a decimal or "0x" hexadecimal integer literal, saturating at 2^64 - 1.
uint64_t IntegerMagnitude(const std::string& text);
// A magnitude with a sign (+1 or -1) as a signed 64-bit value, saturating.
int64_t SignedValue(uint64_t magnitude, int sign);
// The opcode of a mnemonic, or 0.
int OpcodeOfMnemonic(const std::string& mnemonic);
// The modifier bit of a modifier name, or -1.
int ModifierOfName(const std::string& name);

// --- Scanner support ---
int LineNumber();
// Adds one line per newline in `text`.
void CountNewlines(const char* text, size_t length);
// Records "Line <n>: <message>" (formatted into at most 1,024 characters).
void ReportError(const char* message);
// Starts scanning `length` bytes at `text` (line start, line 1); EndScan releases the buffer.
void BeginScan(const char* text, size_t length);
void EndScan();
// Runs the generated parser; its own result is not what decides success.
int RunParser();

// --- Programs ---
// Destroys a program still held from an earlier failed parse, then starts a new program.
void BeginProgram(const std::string& name);
void SetProgramType(int type);
// Ends the program: empties its registries and appends it to the pipeline as a compute stage.
bool EndProgram();
bool AddLabel(const std::string& key);

// --- Statements ---
bool PushOpcode(int64_t opcode);
// On the instruction on top of the stack, or, with an empty stack (inside ".buffer"), on the
// buffer modifiers.
bool ApplyModifier(int64_t modifier);
// Pops two instructions and pushes their bundled (or, with `fused`, fused) pair.
bool MakePair(bool fused);
// The operands collected so far become the statement's outputs.
void StartInputs();
// Connects the operands to the instruction on top of the stack.
bool ConnectTopInstruction();
// Appends the statement's one instruction to the program.
bool FinishVisaStatement();
// Makes a VLIW word of the stacked instructions and appends it to the program.
bool FinishVliwWord();

// --- Operands ---
Operand* MakeRegister(const RegisterLiteral& literal);
Operand* MakeDependency(const RegisterLiteral& literal);
Operand* MakeConstant(int64_t value);
Operand* MakePredicateConstant(int64_t value);
Operand* MakeScalarPredicateConstant(int64_t value);
Operand* MakeMemImm(int64_t value);
Operand* MakeSourceEncoded(int64_t value);
Operand* MakeNull();
Operand* MakePredicateNull();
Operand* MakeZero();
Operand* MakePatch(int64_t value);
Operand* MakeInternalConstant(int64_t value);
Operand* MakePosition(int64_t index);
Operand* MakeScalarPosition(int64_t index);
Operand* MakeSymbol(const std::string& name);
Operand* MakeString(const std::string& quoted_body);
void AppendOperand(Operand* operand);
void AppendAddress(const AddressValue& address);

// --- Directives ---
bool SetSymbol(const std::string& name, int64_t value);
bool SetLateBoundSymbol(const std::string& name, int64_t value, const std::string& buffer, int64_t index);
bool SetExternalType(const std::string& name, int64_t data_kind, uint64_t width);
bool SetPartition(const std::string& name, uint64_t partitions, uint64_t granularity);
bool SetIntegerProperty(const std::string& name, int64_t value);
void AddPropertyString(const std::string& quoted_body);
bool SetStringProperty(const std::string& name);
bool SetPositionalDirective(const std::string& name, int64_t value);
bool AddSymbolBound(const std::string& name, double low, double high);
bool SetBufferImageRegion(const std::string& name, int64_t left, int64_t right, int64_t top, int64_t bottom);

// The numbers of a ".buffer" directive, gathered by the grammar.
struct BufferNumbers {
  int64_t id;
  int64_t scale_x, divisor_x, scale_y, divisor_y;
  int64_t ranges[5][2];  // offset x, offset y, z, write offsets x, write offsets y
  int64_t base_address, count, element_width;
};
bool AddBuffer(const std::string& name, int64_t kind, const BufferNumbers& numbers);
bool AddLutBuffer(const std::string& name, int64_t kind, int64_t id, int64_t min_z, int64_t max_z, uint64_t partitions,
                  uint64_t granularity, int64_t base_address, int64_t count, int64_t element_width);

// The numbers of a ".buffer_mapping" directive.
struct MappingNumbers {
  int64_t region[5];  // pool, line buffer, read pointer, slice id width, slice id lsb
  int32_t kind;       // MAPPING_UNKNOWN ... MAPPING_CONSTANT
  int64_t params[5];
  int64_t base_address;
};
bool AddBufferMapping(const std::string& name, const MappingNumbers& numbers);

}  // namespace isa_reader

#endif  // IPU_COMPILER_REPRESENTATION_ISA_READER_H_
