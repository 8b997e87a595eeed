// The functional model of one stencil processor: a two-dimensional array of lanes with a halo,
// memories for every register type and for the data memories, a program counter over a program's
// instruction list, halt, stall and assertion state, and an optional log of every register write.
//
// Instructions execute in an ExecutionContext (the processor and one lane); operands read and write
// through the processor's memories. This base model exposes only the inaccessible memory, which is
// what constant evaluation needs; a processor with real storage derives from it and overrides the
// memory operations, lane groups, statuses and the line-buffer model.
#ifndef IPU_COMPILER_REPRESENTATION_PROCESSOR_H_
#define IPU_COMPILER_REPRESENTATION_PROCESSOR_H_

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/array2d.h"
#include "ipu/compiler/representation/isa_enums.h"

class InputOutputBuffer;
class Instruction;
class Memory;
struct MemoryView;
class Operand;
class Processor;
class Program;

// The processor and one lane in which operands are read and written and instructions execute.
// A scalar instruction runs once with both coordinates at kAllLanes.
struct ExecutionContext {
  static constexpr int32_t kAllLanes = -32768;

  // Bit (lane id mod group size) of `mask`: whether the lane takes part in a masked access.
  bool IsLaneEnabled(int64_t mask) const;
  // The value of `op` at the lane displaced by (dx, dy), wrapping within the lane array (and its
  // halo when `include_halo` and `op` has one); 0 where the wrapped lane lies outside what the
  // operand holds.
  int64_t ReadNeighbour(bool include_halo, const Operand* op, int64_t dx, int64_t dy) const;
  // The status value that srdstat reads for `selector` (0, 1 or 2).
  int64_t ReadStatusInput(int64_t selector) const;
  // All active lanes of one lane group must present the same address in `op`: checked once an
  // instruction, at lane (0, 0).
  void CheckUniformAddress(const Operand* op, int64_t mask) const {
    if (x == 0 && y == 0) CheckUniformAddressOverLanes(op, mask);
  }
  void CheckUniformAddressOverLanes(const Operand* op, int64_t mask) const;

  Processor* processor_ = nullptr;
  int32_t x = kAllLanes;
  int32_t y = kAllLanes;
};

// The optional mask of a value-array dump: one bit per cell, row after row.
struct DumpMask {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<bool> bits;
};

// One access that commit and stsheet hand to the line-buffer model.
struct LineBufferAccess {
  // The instruction's I/O buffer record and its index in the program's buffer list.
  const InputOutputBuffer* buffer = nullptr;
  int64_t buffer_index = -1;
  int64_t reserved = -1;
  std::array<int64_t, 3> zeros = {0, 0, 0};
  int64_t x_low = -2147483648LL;
  int64_t x_high = 2147483647LL;
  int64_t y_low = -2147483648LL;
  int64_t y_high = 2147483647LL;
  std::array<int64_t, 3> coordinates = {0, 0, 0};
  bool physical = false;
};

// Switches of a line-buffer access: three flag inputs, then chk, nb, raw and a trailing false.
using LineBufferFlags = std::array<bool, 7>;

// A block transfer between lanes and a line buffer (ldvec, stvec, ldsheet, consume).
struct LineBufferRequest {
  const InputOutputBuffer* buffer = nullptr;
  int64_t buffer_index = -1;
  // Coordinates of the access (vector transfers: start column and row of the block).
  std::array<int64_t, 3> coordinates = {0, 0, 0};
  // Size of a vector block in columns and rows; 0 for sheet reads and consumes.
  int64_t columns = 0;
  int64_t rows = 0;
  std::array<bool, 3> switches = {false, false, false};
  // ldsheet: four 32-bit values and the negated 64-bit offset.
  std::array<int64_t, 4> values = {0, 0, 0, 0};
  int64_t offset = 0;
  bool physical = false;
  bool check = false;
  bool non_blocking = false;
  bool raw = false;
  bool flip_x = false;
  bool flip_y = false;
};

// Where commit, stsheet and the line-buffer transfers go. Each call is made once for all lanes;
// the model reads and writes the operands' lanes through the context's processor.
class LineBufferModel {
 public:
  virtual ~LineBufferModel();
  // stsheet: stores the operands at the sheet position (0, x, y).
  virtual void SheetStore(const ExecutionContext& context, Operand* output, const std::vector<Operand*>& stored,
                          const LineBufferAccess& access, const std::array<int64_t, 3>& sheet_position,
                          const LineBufferFlags& flags) = 0;
  // commit: releases what was stored; `target` (may be null) receives the model's answer.
  virtual void Commit(const ExecutionContext& context, Operand* target, const LineBufferAccess& access,
                      const LineBufferFlags& flags) = 0;
  // ldvec and ldsheet: fill the destinations from the line buffer.
  virtual void Read(const ExecutionContext& context, Operand* output, const std::vector<Operand*>& destinations,
                    const LineBufferRequest& request) = 0;
  // stvec: write the sources to the line buffer.
  virtual void Write(const ExecutionContext& context, Operand* output, const std::vector<Operand*>& sources,
                     const LineBufferRequest& request) = 0;
  // consume: a consume request; the result goes to the instruction's data output when it has one.
  virtual int64_t Consume(const ExecutionContext& context, const LineBufferRequest& request) = 0;
};

// Told after each lane execution.
class InstructionObserver {
 public:
  virtual ~InstructionObserver();
  virtual void Observe(Instruction* instruction) = 0;
};

class Processor {
 public:
  static constexpr int MAX_DIMENSIONS = 2;
  using InterruptCallback = std::function<void(int64_t)>;

  Processor(int32_t id, int32_t width, int32_t height, int32_t halo_width, int32_t halo_height);
  virtual ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // The register file of each register type (1 to 16); here every one is the inaccessible memory.
  virtual Memory& TempMemory();
  virtual Memory& ShiftMemory();
  virtual Memory& PredicateMemory();
  virtual Memory& ScalarTempMemory();
  virtual Memory& ScalarPredicateMemory();
  virtual Memory& BroadcastMemory();
  virtual Memory& BypassMemory();
  virtual Memory& PredicateBypassMemory();
  virtual Memory& InterlockMemory();
  virtual Memory& SpillMemory();
  virtual Memory& ScalarSpillMemory();
  virtual Memory& ScalarConstMemory();
  virtual Memory& SheetMemory();
  virtual Memory& SheetGeneratorMemory();
  virtual Memory& HandleMemory();
  virtual Memory& VoteMemory();
  // The data memories.
  virtual Memory& LocalMemory();
  virtual Memory& ConstantMemory();
  virtual Memory& TableMemory();
  virtual Memory& AccumulatorMemory();
  virtual Memory& InputMemory();
  virtual Memory& OutputMemory();
  virtual Memory& ScalarMemory();
  virtual Memory& DataMemory();
  virtual Memory& ReservedMemory1();
  virtual Memory& ReservedMemory2();

  // The register file of a register type; the inaccessible memory outside 1 to 16. Once a processor
  // has bound its register files (BindRegisterFiles), from a table.
  Memory& RegisterMemory(int register_type) {
    if (register_files_bound_ && register_type > 0 && register_type < OPERAND_REGISTER_LAST) {
      return *register_files_[register_type];
    }
    return LookUpRegisterMemory(register_type);
  }
  // The storage of a bound register file (see RegisterMemory) when it has a view, else null.
  MemoryView* RegisterView(int register_type) const {
    if (register_files_bound_ && register_type > 0 && register_type < OPERAND_REGISTER_LAST) {
      return register_views_[register_type];
    }
    return nullptr;
  }
  // Reads one register element with the caller name "unknown".
  virtual int64_t ReadRegister(int register_type, uint32_t index, uint32_t x, uint32_t y);

  // halted := true; stop pc := pc - 1.
  virtual void Halt();
  // Nothing when `condition` holds; else halts with the assertion-failed flag and prints
  // "Assertion Failure: " and the message on standard output.
  virtual void Assert(bool condition, const std::string& message);
  // stalled := true; stop pc := pc - 1.
  virtual void Stall();
  // Prints the text of the values (DumpText) on standard output.
  virtual void Dump(const InstructionModifiers& modifiers, const Array2d<int64_t>& values, const DumpMask* mask);
  // Prints the text on standard output, without a newline.
  virtual void Print(const std::string& text);
  virtual void StartIo(int64_t interlock_index, int64_t value0, int64_t value1, int64_t value2,
                       const std::array<bool, 3>& flags);
  virtual void ReservedHook();
  // Called when a stall's wait ends.
  virtual void EndStall(int64_t resource);
  virtual bool GetStatus(int i);
  virtual void Reset();
  virtual void ClearHalt();

  virtual void SetOrigin(int64_t x, int64_t y);
  virtual void SetOrigin(const std::pair<int64_t, int64_t>& origin);
  virtual int64_t GetOrigin(int dim) const;
  // A write of scalar position `index` (0 x, 1 y). The functional model ignores it; a core that
  // runs traversal loops, whose counters are the positions, moves its origin.
  virtual void WriteScalarPosition(int index, int64_t value);
  virtual void SetIsFirst(bool x, bool y);
  virtual bool IsFirst(int dim) const;
  // Whether grid accesses (input, output, accumulation) address their memories at the buffer
  // coordinates the hardware reaches, floor((scale x coordinate + offset) / divisor), so that a
  // memory holds a whole image; by default (the functional model) they address it relative to the
  // lane's own pixel, which every lane reads alike.
  bool absolute_grid_coordinates() const { return absolute_grid_coordinates_; }
  void set_absolute_grid_coordinates(bool absolute) { absolute_grid_coordinates_ = absolute; }

  virtual void SetJumpTarget(int64_t index);
  virtual void SetPc(int64_t index);
  virtual int64_t GetPc() const;
  virtual void SetCurrentIndex(int64_t index);
  virtual int64_t GetCurrentIndex() const;
  virtual int64_t GetStopPc() const;
  virtual void SetProgram(Program* program);
  virtual Program* GetProgram() const;
  virtual void SetInstruction(int64_t index, Instruction* instruction);
  // 0 (the first ISA version): multiply-accumulate results are cut to 16 bits and votes are
  // taken per lane group.
  virtual int32_t GetIsaVersion() const;

  virtual int32_t GetWidth() const;
  virtual int32_t GetHeight() const;
  // (0, 0, width, height).
  virtual std::array<int32_t, 4> GetLaneArray() const;
  // (x, x + width - 1, y, y + height - 1).
  virtual std::array<int64_t, 4> GetLaneRange(int64_t x, int64_t y) const;
  virtual int32_t GetHaloWidth() const;
  virtual int32_t GetHaloHeight() const;
  virtual int64_t GetLaneId(const ExecutionContext& context) const;
  virtual std::pair<int32_t, int32_t> GetLaneCoordinates(int64_t id) const;
  virtual int32_t GetGroupWidth() const;
  virtual int32_t GetGroupHeight() const;
  virtual int32_t GetGroupSize() const;

  // Start, then Step until halted.
  virtual void Run(Program* program);
  // Binds the program and numbers its instructions in list order.
  virtual void Start(Program* program);
  // Executes the instruction at pc; returns halted.
  virtual bool Step();
  // Once for a scalar instruction, else once per lane of the array (x outer, y inner).
  virtual void ExecuteInstruction(Instruction* instruction);
  void ExecuteInLane(const ExecutionContext& context, Instruction* instruction);

  virtual void SetId(int32_t id);
  // Register writes are logged to `stream` (not owned); only before a program is set.
  virtual void StartLogging(std::ostream* stream);
  virtual void StopLogging();
  virtual void SetObserver(InstructionObserver* observer);
  virtual void SetStopPc(int64_t index);
  // Called at Start and after every step that did not stall.
  virtual void StepHook();
  virtual void LogOperand(int64_t pc, const Operand* operand, int width);
  virtual void LogInstruction(int64_t pc, const Instruction* instruction);
  virtual void LogStep(const Instruction* instruction, int64_t pc);
  virtual void LogLaunch();
  virtual void LogRegister(int64_t pc, const std::string& name, int width, const Array2d<int64_t>& values);

  // An invalid program (division by zero, a width an opcode cannot take, ...): the instruction
  // produces no value, the processor halts and keeps the message. Constant evaluation declines.
  virtual void ReportInvalidProgram(const std::string& message);
  // A fatal check of the lane semantics that a program failed, with the check's text: the process
  // stops with it (as the compiler's checks do), unless the processor runs programs from outside
  // (set_report_fatal_checks): then the program is reported invalid with that text.
  void FailCheck(const std::string& message);
  void set_report_fatal_checks(bool report) { report_fatal_checks_ = report; }
  bool invalid_program() const { return invalid_program_; }
  const std::string& invalid_program_message() const { return invalid_program_message_; }

  int32_t id() const { return id_; }
  bool halted() const { return halted_; }
  bool stalled() const { return stalled_; }
  bool assertion_failed() const { return assertion_failed_; }
  Instruction* current_instruction() const { return current_instruction_; }
  const std::vector<Instruction*>& instructions() const { return instructions_; }
  // The link value that branch writes; the model never changes it from -1.
  int64_t link_value() const { return link_value_; }

  LineBufferModel* line_buffer_model() const { return line_buffer_model_; }
  void set_line_buffer_model(LineBufferModel* model) { line_buffer_model_ = model; }
  const InterruptCallback& interrupt_callback() const { return interrupt_callback_; }
  void set_interrupt_callback(InterruptCallback callback) { interrupt_callback_ = std::move(callback); }

  // The text of a value array as Dump prints it: hexadecimal cells of (width + 3) / 4 digits, or
  // fixed floats of two decimals in six characters with the fp flag; masked-off cells as dots.
  static std::string DumpText(const InstructionModifiers& modifiers, const Array2d<int64_t>& values,
                              const DumpMask* mask);

 protected:
  // Takes every register file once from the accessors above, so that RegisterMemory no longer asks
  // them. Only for a processor whose register accessors always answer the same memories (declared
  // final, the memories made before the call).
  void BindRegisterFiles();
  // Executes the instruction at lanes x < columns (outer), y < rows (inner): through its own lane
  // loop where it has one and no observer watches the lanes, else lane by lane.
  void ExecuteLanes(Instruction* instruction, int32_t columns, int32_t rows);

  int32_t id_;
  std::ostream* log_stream_ = nullptr;
  bool stalled_ = false;
  bool halted_ = false;
  bool assertion_failed_ = false;
  int32_t width_;
  int32_t height_;
  int32_t halo_width_;
  int32_t halo_height_;
  int64_t origin_[MAX_DIMENSIONS] = {0, 0};
  bool is_first_[MAX_DIMENSIONS] = {false, false};
  bool absolute_grid_coordinates_ = false;
  int64_t jump_target_ = -1;
  int64_t pc_ = 0;
  int64_t current_index_ = -1;
  int64_t stop_pc_ = -1;
  Program* program_ = nullptr;
  std::vector<Instruction*> instructions_;
  LineBufferModel* line_buffer_model_ = nullptr;
  InstructionObserver* observer_ = nullptr;
  InterruptCallback interrupt_callback_;
  Instruction* current_instruction_ = nullptr;
  int64_t link_value_ = -1;
  bool invalid_program_ = false;
  std::string invalid_program_message_;
  bool report_fatal_checks_ = false;

 private:
  Memory& LookUpRegisterMemory(int register_type);

  bool register_files_bound_ = false;
  Memory* register_files_[OPERAND_REGISTER_LAST] = {};
  MemoryView* register_views_[OPERAND_REGISTER_LAST] = {};
};

// The text of a grid of lane values as the processor's dumps print it (Processor::DumpText) for
// values `bits` wide, 16 or 32; `floating_point` prints them as half or single floats; cells the
// mask (may be null) disables print as dots. Other widths stop the program.
std::string FormatLaneValues(const Array2d<int64_t>& values, bool floating_point, int32_t bits, const DumpMask* mask);

#endif  // IPU_COMPILER_REPRESENTATION_PROCESSOR_H_
