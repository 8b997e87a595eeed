// One kernel program of the compiler: the code that one pipeline stage runs on a stencil processor.
//
// A program owns its ordered instruction list, its buffer records, its symbol table and properties,
// the constant processor that evaluates its constant operands and instructions, and the tables that
// the passes keep about it. Operands are shared and are not owned: the per-kind registries keep
// pointers only; the symbol operands and the shared scalar positions carry a hold of the program,
// which ends with it.
//
// Every instruction in the list carries its program, its block head (the enclosing block start), an
// order number and its node in the list. Insertions set program and block head of an instruction
// that has no program yet; only Append, Replace and SetInstructions assign order numbers, so after
// edits numbers may repeat until SetInstructions renumbers the list.
#ifndef IPU_COMPILER_REPRESENTATION_PROGRAM_H_
#define IPU_COMPILER_REPRESENTATION_PROGRAM_H_

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ipu/compiler/representation/alignment.h"
#include "ipu/compiler/representation/bounds.h"
#include "ipu/compiler/representation/constant_processor.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/line_buffer_mapping.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/operand_registry.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/representation/program_symbol_table.h"
#include "ipu/hal/common.h"
#include "ipu/hal/ipu_types.h"

class Pipeline;
class PipelineBuffer;

enum ProgramType : int32_t {
  PROGRAM_VISA = 0,
  PROGRAM_PISA = 1,
  PROGRAM_NONE = 2,
  // A program rebuilt by name from a precompiled graph; it has no text header.
  PROGRAM_PRECOMPILED = 3,
};

// How a stage walks its image.
struct TraversalMethod {
  enum Type : int32_t { FIXED_RASTER_SCAN = 0 };
  int32_t type = FIXED_RASTER_SCAN;
  int32_t stride_x = 16;
  int32_t stride_y = 16;
};

class Program : public OperandRegistries {
 public:
  using InstructionList = Instruction::InstructionList;
  // One set of buffer names per buffer type.
  using BufferNamesByType = std::array<std::set<std::string>, kNumInputOutputBufferTypes>;
  // (buffer name, access kind) entries of the traversal-loop analysis.
  using BufferAccessList = std::list<std::pair<std::string, int32_t>>;

  // An empty vISA program without a name.
  Program();
  // An empty program of type PROGRAM_PRECOMPILED with `name`.
  explicit Program(const std::string& name);
  // Deletes the instructions in list order; registered operands are left alone. Then ends the
  // program's holds: a symbol operand or shared scalar position that nothing else uses is destroyed.
  ~Program();

  const std::string& name() const { return name_; }
  void set_name(const std::string& name) { name_ = name; }
  int32_t Type() const { return type_; }
  void set_type(int32_t type) { type_ = type; }

  // --- Instruction list ---
  const InstructionList& instructions() const { return instructions_; }
  Instruction* front() const;
  Instruction* back() const;
  int32_t GetInstructionCount() const { return static_cast<int32_t>(instructions_.size()); }
  // Links `inst` at the end with order number last + 1 (0 in an empty program). Program and block
  // head of `inst` are not touched.
  void Append(Instruction* inst);
  // After `pos`: an instruction new to the program gets `pos` as block head when `pos` opens a
  // block, the head enclosing `pos`'s block when `pos` closes one, else `pos`'s block head.
  void InsertAfter(Instruction* pos, Instruction* inst);
  // The instructions of `list` in order, each after the one before.
  void InsertAfter(Instruction* pos, const InstructionList& list);
  // Before `pos`: an instruction new to the program gets `pos`'s block head.
  void InsertBefore(Instruction* pos, Instruction* inst);
  // The instructions of `list` before `pos` in list order, linked from the last one.
  void InsertBefore(Instruction* pos, const InstructionList& list);
  // `new_inst` takes `old_inst`'s place and order number; `old_inst` is detached.
  void Replace(Instruction* old_inst, Instruction* new_inst);
  // Unlinks `inst`; returns the instruction that followed it, or null.
  Instruction* Remove(Instruction* inst);
  // Moves keep program and block head of the moved instructions.
  void MoveAfter(Instruction* pos, Instruction* inst);
  void MoveBefore(Instruction* pos, Instruction* inst);
  void MoveBefore(Instruction* pos, const InstructionList& list);
  Instruction* Next(const Instruction* inst) const;
  Instruction* Previous(const Instruction* inst) const;
  // The next instruction at the nesting level of `inst`: after the block of a block start, null
  // after a block end.
  Instruction* NextAtSameLevel(const Instruction* inst) const;
  bool Contains(const Instruction* inst) const;
  // Swaps the program's list with `list` and numbers the new list 0, 1, 2, ...
  void SetInstructions(InstructionList& list);

  // --- Symbols and properties ---
  // An external symbol; a late-bound one is left unplaced (buffer "null", index -1).
  void AddSymbol(const std::string& name, int64_t value, bool late_bound);
  void AddLateBoundSymbolInBuffer(const std::string& name, int64_t value, const std::string& buffer_name,
                                  int32_t buffer_index);
  // A label at the current position, counted from the last code overlay's start when there is one.
  void AddLabel(const std::string& name);
  // The value AddLabel gives a label now.
  int32_t NextLabelPosition() const;
  // Only "__start_code_overlay": a code overlay starts at `value` from here on.
  void SetPositionalProperty(const std::string& name, int32_t value);
  void SetSymbolExternalType(const std::string& name, int32_t type);
  int32_t GetSymbolExternalType(const std::string& name) const;
  void SetSymbolPartition(const std::string& name, int32_t partitions, int32_t granularity);
  PartitionParameters GetSymbolPartition(const std::string& name) const;
  // The value of a declared symbol that is not late bound.
  int64_t LookupSymbol(const std::string& name) const;
  bool HasSymbol(const std::string& name) const;
  void RemoveSymbol(const std::string& name);
  // Whether the declared symbol is late bound (its value arrives at run time).
  bool IsLateBoundSymbol(const std::string& name) const;
  ProgramSymbolTable& symbol_table() { return symbol_table_; }
  const ProgramSymbolTable& symbol_table() const { return symbol_table_; }
  ProgramProperties& properties() { return properties_; }
  const ProgramProperties& properties() const { return properties_; }
  // The integer property exists and is not 0.
  bool IsOptionSet(const std::string& name) const;
  bool IsPhaseDone(const std::string& name) const { return IsOptionSet(name); }
  void SetIntegerProperty(const std::string& name, int32_t value);
  void MarkPhaseDone(const std::string& name) { SetIntegerProperty(name, 1); }
  // The alignment lives in four integer properties; x and y come together, offsets only with them.
  bool HasStartAddressAlignment() const;
  StartAddressAlignment GetStartAddressAlignment() const;
  void SetStartAddressAlignment(const StartAddressAlignment& alignment);

  // --- Buffers ---
  // Appends a copy of `buffer` with the line-buffer mapping of its name, and declares its buffer
  // symbol (the record's index).
  void AddIOBuffer(const InputOutputBuffer& buffer);
  const std::vector<InputOutputBuffer>& io_buffers() const { return buffers_; }
  // The record at `index`, which must exist.
  InputOutputBuffer& GetIOBuffer(int64_t index);
  const InputOutputBuffer& GetIOBuffer(int64_t index) const;
  // The index of a record of this program.
  int32_t GetIOBufferIndex(const InputOutputBuffer& buffer) const;
  InputOutputBuffer* GetIOBufferWithName(const std::string& name);
  const InputOutputBuffer* GetIOBufferWithName(const std::string& name) const;
  bool HasIOBufferWithName(const std::string& name) const { return GetIOBufferWithName(name) != nullptr; }
  // Removes the records of `name` and its symbol; every other buffer symbol follows its record.
  void RemoveIOBuffer(const std::string& name);
  void ClearIOBuffers();
  // The first record whose name ends in ".ipu_params", or null.
  InputOutputBuffer* GetParameterBuffer();
  // The local record "<name>.shifted" of a block-constants buffer, or null.
  InputOutputBuffer* GetShiftedBuffer(const InputOutputBuffer& original_buffer);
  bool IsLineBufferMapped(const std::string& buffer_name) const;
  const LineBufferMapping& GetLineBufferMapping(const std::string& buffer_name) const;
  // Records a mapping for a name not mapped yet and copies it into the records of that name.
  void AddLineBufferMapping(const LineBufferMapping& line_buffer_mapping);
  void SetBufferMapping(InputOutputBuffer* buffer, const BufferMapping& mapping);
  // Stores the address in the record; with "__option_use_shg_io" also declares the six external
  // symbols of the buffer's sheet-generator register words.
  void SetLineBufferAddress(InputOutputBuffer* buffer, const LinebufferAccess& address);
  // The buffer names by type, from the records, or, before any record exists, from the buffer
  // operands of the instructions.
  BufferNamesByType FindIOBuffersByType() const;
  std::set<std::string> GetIOBufferNames() const;
  bool IsBufferWritable(const std::string& name) const;
  bool IsBufferReadable(const std::string& name) const;
  // An override is kept once set.
  void SetManualBufferImageRegion(const std::string& buffer_name, const base::ImageRegion& region);
  const base::ImageRegion& GetManualBufferImageRegion(const std::string& buffer_name) const;
  bool HasManualBufferImageRegion(const std::string& buffer_name) const;
  bool HasManualBufferImageRegionOverrides() const { return !manual_image_regions_.empty(); }

  // --- Operands ---
  // The shared symbol operand of `name`, created on first use with a hold count of 1.
  SymbolOperand* GetSymbolOperand(const std::string& name);
  // The symbol operand "__<program>.<part1>.input.<part2>" (or ".output.").
  SymbolOperand* GetSymbolOperand(const std::string& part1, const std::string& part2, bool is_input);
  SymbolOperand* GetPaddingSymbolOperand(const std::string& part1, const std::string& part2);
  // The shared scalar position of coordinate `index` (0 x, 1 y), created on first use outside the
  // registry and held by the program.
  ScalarPositionOperand* GetScalarPositionOperand(int index);
  // Keeps the registry's scalar positions 0 and 1 as the shared ones, then empties every registry.
  void ReleaseOperandRegistries();
  // The embedded constant processor at lane (-1, -1).
  ExecutionContext ConstantContext();

  // --- Bounds ---
  // Operand id -> inferred value range.
  std::map<int32_t, Bounds>& bounds() { return operand_bounds_; }
  const std::map<int32_t, Bounds>& bounds() const { return operand_bounds_; }
  // Symbol name -> declared range.
  std::map<std::string, Bounds>& symbol_bounds() { return symbol_bounds_; }
  const std::map<std::string, Bounds>& symbol_bounds() const { return symbol_bounds_; }
  // Buffer name -> the hull of the values stored into the buffer, kept by the bounds inference
  // over all its runs (never emptied; it goes with the program).
  std::map<std::string, Bounds>& buffer_bounds() { return buffer_bounds_; }
  const std::map<std::string, Bounds>& buffer_bounds() const { return buffer_bounds_; }
  // Name -> ranges that the vISA passes record and the translation of a pipeline may carry from
  // one stage's program to the next.
  std::multimap<std::string, Bounds>& bounds_map() { return bounds_map_; }
  const std::multimap<std::string, Bounds>& bounds_map() const { return bounds_map_; }
  // Empties the bounds map and the operand bounds; buffer and symbol bounds stay.
  void ClearBounds();

  // --- Alignments ---
  // Operand id -> what alignment inference knows of the value.
  std::map<int32_t, Alignment>& alignments() { return alignments_; }
  const std::map<int32_t, Alignment>& alignments() const { return alignments_; }
  // The alignment recorded for the operand's id; a missing entry is created as (1, 0), "nothing
  // known".
  Alignment& GetAlignment(const Operand* operand) { return alignments_[operand->id()]; }

  // --- Text ---
  // The header of the text form: comment lines, the name line, the type line, the buffer records
  // with their line-buffer mappings, the symbol table, the properties and the symbol bounds. A
  // program of type PROGRAM_NONE or PROGRAM_PRECOMPILED has no header.
  std::string HeaderToString() const;
  // The whole text form: the header, then every instruction followed by ";" and a line end, with
  // the label lines before the instruction they point to (labels past the last instruction
  // follow it). `print_numbers` puts the instruction index before each instruction (a listing that
  // is not read back); `indent` indents the instructions by two blanks per open block.
  std::string ToString(bool print_numbers = false, bool indent = true) const;
  // Writes ToString(false, true) to `path`; false (and an error log) when the file cannot be
  // written.
  bool WriteToFile(const std::string& path) const;
  // Creates or truncates `path` (mode 0666 before the umask) and writes `text` whole; false (and
  // an error log) on failure.
  static bool WriteStringToFile(const std::string& path, const std::string& text);
  // A new program equal to this one, made by printing it and reading the text back; the caller
  // owns it. Defined with the text reader (target ipu_compiler_parser).
  Program* Clone(int32_t clone_number) const;

  // --- Traversal, pipeline and bookkeeping ---
  TraversalMethod& traversal_method() { return traversal_method_; }
  const TraversalMethod& traversal_method() const { return traversal_method_; }
  // The (x, y) strides of a raster-scan traversal.
  std::pair<int32_t, int32_t> GetTraversalStride() const;
  Pipeline* pipeline() const { return pipeline_; }
  void set_pipeline(Pipeline* pipeline) { pipeline_ = pipeline; }
  // Lookups of the pipeline buffer of a name; they live with the pipeline (ipu_compiler_pipeline).
  // The padding of the pipeline buffer; no padding without a pipeline. The buffer must exist.
  PaddingParameter GetBufferPadding(const std::string& name) const;
  // Whether the pipeline buffer has exactly one reader; needs a pipeline and the buffer.
  bool HasSingleReader(const std::string& name) const;
  // The pipeline buffer, or null without a pipeline; the buffer must exist.
  PipelineBuffer* GetPipelineBuffer(const std::string& name) const;
  std::vector<std::string>& comments() { return comments_; }
  const std::vector<std::string>& comments() const { return comments_; }
  // Set once lifetime splitting has run: from then on values cross blocks only through imports.
  bool has_split_lifetimes() const { return has_split_lifetimes_; }
  void set_has_split_lifetimes() { has_split_lifetimes_ = true; }
  bool has_block_gates() const { return has_block_gates_; }
  void set_has_block_gates() { has_block_gates_ = true; }
  int32_t clone_number() const { return clone_number_; }
  void set_clone_number(int32_t clone_number) { clone_number_ = clone_number; }
  bool is_cloned() const { return clone_number_ != 0; }
  bool has_buffer_access_lists() const { return has_buffer_access_lists_; }
  void set_has_buffer_access_lists(bool value) { has_buffer_access_lists_ = value; }
  BufferAccessList& buffer_access_list_1() { return buffer_access_list_1_; }
  BufferAccessList& buffer_access_list_2() { return buffer_access_list_2_; }
  std::set<std::string>& grid_accumulation_buffers() { return grid_accumulation_buffers_; }
  const std::set<std::string>& grid_accumulation_buffers() const { return grid_accumulation_buffers_; }
  const std::vector<int32_t>& overlay_starts() const { return overlay_starts_; }
  // For each code overlay, the instruction count at the point where it was declared.
  const std::vector<int32_t>& overlay_marks() const { return overlay_marks_; }

 private:
  // Gives an instruction that enters the program its program and block head.
  void Adopt(Instruction* inst, Instruction* block_head);
  void Link(InstructionList::iterator where, Instruction* inst);
  void Unlink(Instruction* inst);

  std::string name_;
  int32_t type_ = PROGRAM_VISA;
  InstructionList instructions_;
  std::vector<InputOutputBuffer> buffers_;
  std::multimap<std::string, Bounds> bounds_map_;
  std::map<int32_t, Bounds> operand_bounds_;
  std::map<std::string, Bounds> buffer_bounds_;
  std::map<std::string, Bounds> symbol_bounds_;
  std::map<std::string, LineBufferMapping> line_buffer_mappings_;
  ProgramSymbolTable symbol_table_;
  std::map<std::string, Operand*> symbol_operands_;
  std::vector<std::string> comments_;
  ConstantProcessor constant_processor_;
  std::map<int32_t, Alignment> alignments_;
  bool has_split_lifetimes_ = false;
  bool has_block_gates_ = false;
  int32_t clone_number_ = 0;
  Pipeline* pipeline_ = nullptr;
  TraversalMethod traversal_method_;
  ProgramProperties properties_;
  bool has_buffer_access_lists_ = false;
  BufferAccessList buffer_access_list_1_;
  BufferAccessList buffer_access_list_2_;
  std::set<std::string> grid_accumulation_buffers_;
  std::map<std::string, base::ImageRegion> manual_image_regions_;
  ScalarPositionOperand* scalar_positions_[2] = {nullptr, nullptr};
  std::vector<int32_t> overlay_starts_;
  std::vector<int32_t> overlay_marks_;
};

// Deletes `program` with its instructions and every operand they, their slots and the program's
// registries reach. For a program whose operands nothing else shares, such as one read from text:
// a program alone does not free the operands of its instructions.
// `more_instructions` (not in the program) and `more_operands` go with it, and what they reach.
void DeleteProgramAndOperands(Program* program, const std::vector<Instruction*>& more_instructions = {},
                              const std::vector<Operand*>& more_operands = {});

#endif  // IPU_COMPILER_REPRESENTATION_PROGRAM_H_
