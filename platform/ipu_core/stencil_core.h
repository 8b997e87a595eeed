// The execution core of a simulated stencil processor: the functional model of the compiler's IR
// with real storage behind it.
//
// StencilCore is a Processor whose memories hold values: one register file per register type (the
// vector types with one entry per lane of the array and its halo, the scalar types shared by all
// lanes), a local and a data memory per lane, the shared scalar memory, the constant and table
// memories, the input, output and accumulator memories addressed by buffer coordinates, settable
// statuses, lane groups, an ISA version, I/O starts that complete after a set number of steps, and a
// line-buffer model (LineBufferStore) that keeps the pixels that sheet and vector transfers move.
//
// Block instructions carry their values as register allocation would make them alike (the block
// start's import k, its export k, and the block end's import k and export k share one register):
// after the word that holds a block_start, its imports go to its exports when the program enters
// the block, or to the block end's exports when it skips the block; after the word that holds a
// block_end, its imports go to the block start's imports (the next pass over the block reads them
// there) and to its own exports. So loops and ifs lowered to block pairs, before and after their
// branches become delayed branch words, run as their structured forms do, before any allocation.
// On an allocated program the copies change nothing.
//
// An access outside a memory, a program counter past the end of the program and every invalid
// program the lane semantics find stop the core with a message (invalid_program_message()); they
// never abort the process that hosts it.
#ifndef PLATFORM_IPU_CORE_STENCIL_CORE_H_
#define PLATFORM_IPU_CORE_STENCIL_CORE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ipu/compiler/representation/memory.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/compiler/representation/sheet_generator_registers.h"

class BundleLanes;
namespace execution {
class ArithmeticLanes;
class WideLanes;
}  // namespace execution

namespace platform {

// Receives the message of an access that a memory refuses.
using MemoryFaultHandler = std::function<void(const std::string& message)>;

// Elements addressed by (index, lane x, lane y) within fixed bounds: `elements` per lane over
// `columns` by `rows` lanes. With `shared_by_lanes` the lane coordinates are ignored and every lane
// sees the same elements. Elements start at 0; any element inside the bounds is readable.
class BoundedMemory : public Memory {
 public:
  BoundedMemory(std::string name, uint32_t elements, uint32_t columns, uint32_t rows, bool shared_by_lanes,
                MemoryFaultHandler on_fault);
  // The view points into the memory's own storage.
  BoundedMemory(const BoundedMemory&) = delete;
  BoundedMemory& operator=(const BoundedMemory&) = delete;

  int64_t Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) override;
  void Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) override;
  bool IsReadable(uint32_t index, uint32_t x, uint32_t y) override;
  using Memory::IsReadable;
  using Memory::Read;
  using Memory::Write;

  // Direct access for the host (loading programs' data, reading results); the same bounds apply.
  int64_t Get(uint32_t index, uint32_t x = 0, uint32_t y = 0) const;
  void Set(uint32_t index, uint32_t x, uint32_t y, int64_t value);
  void Fill(int64_t value);
  uint32_t elements() const { return elements_; }
  // Element `index` of every lane, lane (x, y) at x + y * columns() (one lane when shared); the
  // element must exist. For the host's bulk copies.
  int64_t* ElementLanes(uint32_t index);
  uint32_t columns() const { return columns_; }
  // While writes are held back, reads see the values from before them; ApplyHeldWrites makes them,
  // in their order.
  void HoldWrites() {
    holding_ = true;
    own_view_.holding = true;
  }
  void ApplyHeldWrites();
  bool holding() const { return holding_; }

 private:
  bool Contains(uint32_t index, uint32_t x, uint32_t y) const {
    return index < elements_ && (shared_by_lanes_ || (x < columns_ && y < rows_));
  }
  // Element after element, each over all lanes (row after row): the lanes of one instruction
  // reach neighbouring words.
  size_t Offset(uint32_t index, uint32_t x, uint32_t y) const {
    if (shared_by_lanes_) return index;
    return (static_cast<size_t>(index) * rows_ + y) * columns_ + x;
  }
  void Fault(const char* what, uint32_t index, uint32_t x, uint32_t y, const char* caller);

  std::string name_;
  uint32_t elements_;
  uint32_t columns_;
  uint32_t rows_;
  bool shared_by_lanes_;
  MemoryFaultHandler on_fault_;
  std::vector<int64_t> values_;
  bool holding_ = false;
  std::vector<std::pair<size_t, int64_t>> held_;  // (offset, value)
  // values_ never changes its size, so the view's pointer stays valid.
  MemoryView own_view_;
};

// Elements addressed by any (index, x, y); unwritten elements read 0 and every element is readable.
// With `ignore_lanes` the x and y of an access are ignored (memories shared by all lanes).
class SparseMemory : public Memory {
 public:
  explicit SparseMemory(bool ignore_lanes) : ignore_lanes_(ignore_lanes) {}

  int64_t Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) override;
  void Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) override;
  bool IsReadable(uint32_t index, uint32_t x, uint32_t y) override;
  using Memory::IsReadable;
  using Memory::Read;
  using Memory::Write;

  int64_t Get(uint32_t index, uint32_t x = 0, uint32_t y = 0) const;
  void Set(uint32_t index, uint32_t x, uint32_t y, int64_t value);
  bool Has(uint32_t index, uint32_t x = 0, uint32_t y = 0) const;
  size_t size() const { return values_.size(); }
  // Every written element by (index, x, y).
  const std::map<std::tuple<uint32_t, uint32_t, uint32_t>, int64_t>& values() const { return values_; }

 private:
  std::tuple<uint32_t, uint32_t, uint32_t> Key(uint32_t index, uint32_t x, uint32_t y) const;

  bool ignore_lanes_;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, int64_t> values_;
};

// A line-buffer model that keeps pixels: every buffer (by index in the program's buffer list) is a
// sparse image of planes. A sheet store writes stored operand k at lane (x, y) to pixel
// (x0 + x, y0 + y) of plane z0 + k, where (x0, y0, z0) are the access coordinates; a sheet read
// fills destination k the same way (the halo lanes of shift-class destinations included, mirrored
// within the sheet by flip_x and flip_y); a vector transfer moves operand k between the lanes of
// the request's block and the pixels (x, y) of plane k. Commits and consumes are counted; the
// handle outputs receive 0 (the transfer is done) and a consume answers 0.
// Open: the IR's ldsheet and stsheet use this store, not the device's pool memory.
class LineBufferStore : public LineBufferModel {
 public:
  void SheetStore(const ExecutionContext& context, Operand* output, const std::vector<Operand*>& stored,
                  const LineBufferAccess& access, const std::array<int64_t, 3>& sheet_position,
                  const LineBufferFlags& flags) override;
  void Commit(const ExecutionContext& context, Operand* target, const LineBufferAccess& access,
              const LineBufferFlags& flags) override;
  void Read(const ExecutionContext& context, Operand* output, const std::vector<Operand*>& destinations,
            const LineBufferRequest& request) override;
  void Write(const ExecutionContext& context, Operand* output, const std::vector<Operand*>& sources,
             const LineBufferRequest& request) override;
  int64_t Consume(const ExecutionContext& context, const LineBufferRequest& request) override;

  int64_t GetPixel(int64_t buffer, int64_t plane, int64_t x, int64_t y) const;
  void SetPixel(int64_t buffer, int64_t plane, int64_t x, int64_t y, int64_t value);
  bool HasPixel(int64_t buffer, int64_t plane, int64_t x, int64_t y) const;
  int64_t commits(int64_t buffer) const;
  int64_t consumes(int64_t buffer) const;

  // (buffer, plane, x, y) of a pixel.
  using PixelKey = std::tuple<int64_t, int64_t, int64_t, int64_t>;
  // Every pixel held, and the commit and consume counts by buffer.
  const std::map<PixelKey, int64_t>& pixels() const { return pixels_; }
  const std::map<int64_t, int64_t>& commit_counts() const { return commits_; }
  const std::map<int64_t, int64_t>& consume_counts() const { return consumes_; }

 private:
  std::map<PixelKey, int64_t> pixels_;
  std::map<int64_t, int64_t> commits_;
  std::map<int64_t, int64_t> consumes_;
};

struct StencilCoreConfig {
  int32_t id = 0;
  // Lanes of the array and the extra halo columns and rows of shift-class registers.
  int32_t width = 16;
  int32_t height = 16;
  int32_t halo_width = 4;
  int32_t halo_height = 4;
  int32_t group_width = 1;
  int32_t group_height = 1;
  int32_t isa_version = 0;
  // Entries of every register file.
  uint32_t registers = 256;
  // Words of the per-lane local and data memories and of the shared scalar memory.
  uint32_t local_memory_words = 4096;
  uint32_t data_memory_words = 4096;
  uint32_t scalar_memory_words = 4096;
  // Steps after which a started I/O completes and clears its interlock register.
  int64_t io_latency_steps = 0;
  // The scalar-memory address of SheetGenerator register 0 (the sheet generator's transaction
  // registers): scalar stores and loads at this address and the registers after it reach the
  // SheetGenerator register file, as machine code writes a transfer's words (the memory-move
  // lowering makes every SheetGenerator mov an stu there). -1: no such window, scalar accesses
  // reach the scalar memory only.
  int64_t transaction_register_base = -1;
  // Whether the Sheet registers are the first entries of the per-lane data memory (the lane RAM),
  // as machine code addresses them once the memory-move lowering has placed sheets there; then a
  // sheet-generator transfer with a target reaches the data memory too. Otherwise they are a
  // register file of their own. A read into scalar registers (destination 3) fills the scalar
  // memory either way, from 16 times its entry on: the ScalarSpill registers, 16 per 4 x 4 block,
  // block after block, each block's pixels row after row.
  bool sheets_in_data_memory = false;
  // Whether an instruction whose outputs may be shift-class (a shift-register load, a neighbour
  // read; `Instruction::OutputsAllowShiftOutput`) executes on the halo lanes too, as the hardware
  // does, so that a chain of neighbour reads finds the halo it shifted in. The functional model
  // executes the array's lanes only.
  bool execute_in_halo = false;
  // Steps after a vote before a status read sees its result (0 and 1: the next step).
  int32_t vote_delay = 0;
  // Whether grid accesses address the input, output and accumulator memories at buffer coordinates
  // (Processor::absolute_grid_coordinates), so that they hold whole images and a program can run
  // sheet after sheet at moving origins over them. Off: lane-relative, as the functional model.
  bool absolute_grid_coordinates = false;
  // Output buffers that are input buffers too, as one line buffer that a kernel writes and a later
  // part of it (or a later sheet) reads: output buffer id -> input buffer id, the numbers of the
  // two records within their types. A pixel written to component c of the output buffer is written
  // to component c of the input buffer as well. Empty: input and output memories are apart.
  std::map<int64_t, int64_t> linked_outputs;
};

// The vote status as the vote unit delivers it: a write reaches the register file `delay` steps
// after the step that made it (Tick ends a step); reads see the register file.
class DelayedVoteMemory : public Memory {
 public:
  DelayedVoteMemory(BoundedMemory* registers, int32_t delay) : registers_(registers), delay_(delay) {}

  int64_t Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) override;
  void Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) override;
  bool IsReadable(uint32_t index, uint32_t x, uint32_t y) override;
  using Memory::IsReadable;
  using Memory::Read;
  using Memory::Write;

  void Tick();

 private:
  BoundedMemory* registers_;
  int32_t delay_;
  // Entry -> (value, steps until it lands).
  std::map<uint32_t, std::pair<int64_t, int32_t>> pending_;
};

// The line buffers that the sheet generator's transfers reach: entry `component` of pixel (x, y) of
// line buffer `line_buffer` of pool `pool`. False with a message when the access is refused (a line
// buffer that does not exist or has no layout, a pixel or component outside its row).
class LineBufferPort {
 public:
  virtual ~LineBufferPort();
  virtual bool Read(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t y, int64_t* value,
                    std::string* message) = 0;
  virtual bool Write(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t y, int64_t value,
                     std::string* message) = 0;
  // `count` pixels of row y, from column x on, `step` columns apart: Read (Write) of each in turn
  // until one is refused. The pixels moved. Default: pixel by pixel.
  virtual int64_t ReadRun(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t step,
                          int64_t count, int64_t y, int64_t* values, std::string* message);
  virtual int64_t WriteRun(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t step,
                           int64_t count, int64_t y, const int64_t* values, std::string* message);
  // Called before the pixels of a transfer move: whether rows `first_row` to `last_row` (buffer
  // coordinates) of the line buffer can move now through read pointer `pointer` (a read waits for
  // rows not yet written, a write for rows its readers have not freed). A transfer that is not
  // ready waits, with its interlock busy, and asks again after every step. Default: always ready.
  virtual bool BeginTransfer(int32_t pool, int32_t line_buffer, int32_t pointer, bool write, int64_t first_row,
                             int64_t last_row);
  // The same for the block of columns `first_column` to `last_column` of those rows, which a line
  // buffer paced along x (a sliding window) needs. Default: BeginTransfer of the rows.
  virtual bool BeginBlockTransfer(int32_t pool, int32_t line_buffer, int32_t pointer, bool write,
                                  int64_t first_column, int64_t last_column, int64_t first_row, int64_t last_row);
  // The pointer updates of a transfer once its pixels have moved (word 9): on a write a commit of
  // the rows written, on a read a consume of the rows read, along x, y and the frame, the pointer
  // moving to (`to_x`, `to_y`): for a transfer of no pixels with updates (a bare commit or
  // consume) its position; for a write the column past the block it wrote on its first row; for a
  // read the block's first pixel. Default: nothing.
  virtual void UpdatePointers(int32_t pool, int32_t line_buffer, int32_t pointer, bool write, bool x, bool y,
                              bool frame, int64_t to_x, int64_t to_y);
};

// The scalar memory as a program addresses it: the sheet generator's transaction registers at
// [base, base + register count) and the scalar memory everywhere else (the window hides the scalar
// entries it covers).
class TransactionWindowMemory : public Memory {
 public:
  TransactionWindowMemory(BoundedMemory* scalar, BoundedMemory* sheet_generator, int64_t base)
      : scalar_(scalar), sheet_generator_(sheet_generator), base_(base) {}

  int64_t Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) override;
  void Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) override;
  bool IsReadable(uint32_t index, uint32_t x, uint32_t y) override;
  using Memory::IsReadable;
  using Memory::Read;
  using Memory::Write;

 private:
  // The memory that holds `index`, with `index` made relative to it.
  BoundedMemory* Route(uint32_t* index) const;

  BoundedMemory* scalar_;
  BoundedMemory* sheet_generator_;
  int64_t base_;
};

// The output memory with some output buffers linked to input buffers
// (StencilCoreConfig::linked_outputs): a write reaches the output memory and, for a linked buffer,
// the same component and pixel of its input buffer in the input memory.
class LinkedOutputMemory : public Memory {
 public:
  LinkedOutputMemory(SparseMemory* output, SparseMemory* input, std::map<int64_t, int64_t> links)
      : output_(output), input_(input), links_(std::move(links)) {}

  int64_t Read(uint32_t index, uint32_t x, uint32_t y, const char* caller) override;
  void Write(uint32_t index, uint32_t x, uint32_t y, int64_t value, const char* caller) override;
  bool IsReadable(uint32_t index, uint32_t x, uint32_t y) override;
  using Memory::IsReadable;
  using Memory::Read;
  using Memory::Write;

 private:
  SparseMemory* output_;
  SparseMemory* input_;
  std::map<int64_t, int64_t> links_;
};

// One I/O start as the core received it.
struct IoStart {
  int64_t interlock = 0;
  std::array<int64_t, 3> values = {0, 0, 0};
  std::array<bool, 3> flags = {false, false, false};
};

class StencilCore : public Processor {
 public:
  explicit StencilCore(const StencilCoreConfig& config);
  ~StencilCore() override;

  // The register files are fixed for the core's life: the processor keeps them in a table.
  Memory& TempMemory() final { return *temp_; }
  Memory& ShiftMemory() final { return *shift_; }
  Memory& PredicateMemory() final { return *predicate_; }
  Memory& ScalarTempMemory() final { return *scalar_temp_; }
  Memory& ScalarPredicateMemory() final { return *scalar_predicate_; }
  Memory& BroadcastMemory() final { return *broadcast_; }
  Memory& BypassMemory() final { return *bypass_; }
  Memory& PredicateBypassMemory() final { return *predicate_bypass_; }
  Memory& InterlockMemory() final { return *interlock_; }
  Memory& SpillMemory() final { return *spill_; }
  Memory& ScalarSpillMemory() final { return *scalar_spill_; }
  Memory& ScalarConstMemory() final { return *scalar_const_; }
  Memory& SheetMemory() final { return config_.sheets_in_data_memory ? *data_ : *sheet_; }
  Memory& SheetGeneratorMemory() final { return *sheet_generator_; }
  Memory& HandleMemory() final { return *handle_; }
  Memory& VoteMemory() final { return *delayed_vote_; }
  Memory& LocalMemory() override { return *local_; }
  Memory& ConstantMemory() override { return constant_; }
  Memory& TableMemory() override { return table_; }
  Memory& AccumulatorMemory() override { return accumulator_; }
  Memory& InputMemory() override { return input_; }
  Memory& OutputMemory() override;
  // With a transaction-register base, the scalar memory seen through that window.
  Memory& ScalarMemory() override;
  Memory& DataMemory() override { return *data_; }

  int32_t GetIsaVersion() const override { return config_.isa_version; }
  int32_t GetGroupWidth() const override { return config_.group_width; }
  int32_t GetGroupHeight() const override { return config_.group_height; }
  bool GetStatus(int i) override;
  void SetStatus(int i, bool value);
  // Scalar positions 0 and 1 are the core's origin: a traversal loop that writes its counter
  // moves the origin along that axis (positions of other indices are not written).
  void WriteScalarPosition(int index, int64_t value) override;

  // Records the start and sets the interlock register to the steps until completion (0 at once).
  // With a line-buffer port, the start also moves the pixels of its sheet-generator transfer: the
  // SheetGenerator registers interlock x 16 + 0 .. 9 hold the transfer's words (pool, line buffer,
  // flips, direction, array position, register entry, target, block size). A read (destination set,
  // no source) fills lane ((array_x + i) mod (width + halo width), (array_y + j) mod (height + halo
  // height)) of register entry ram_rf_address (the shift
  // registers, or the sheet registers with target) with entry `value2` of pixel (value0 + i,
  // value1 + j) for i below x_size and j below y_size (counted from the other edge along a flipped
  // axis); a write (source set, no destination) moves the same lanes to the same pixels. A transfer
  // of no pixels (a commit or consume of the pointers) moves nothing; a transfer's pointer updates
  // reach the port once its pixels have moved: each is word 9's update bit when its preserve_ptr
  // bit (word 5) is set (the compiler knew it), else the start's run-time flag. A transfer that is both or
  // neither, a block larger than the array and its halo (it would land on its own lanes round the
  // ring), and an access the port refuses stop the core
  // with a message. A transfer whose rows the port says are not ready waits with its interlock
  // register at 1 (a stall on it waits too) and moves at the end of the first step at which they
  // are; a later start on the same interlock replaces a waiting one.
  void StartIo(int64_t interlock_index, int64_t value0, int64_t value1, int64_t value2,
               const std::array<bool, 3>& flags) override;
  // Also forgets the I/O in progress and the transfers waiting for their rows, whose interlock
  // registers it clears.
  void Reset() override;
  // Loading a program, or an instruction of it, also forgets what the core found out about the
  // instructions it executed (see InstructionPlan).
  void Start(Program* program) override;
  void SetProgram(Program* program) override;
  void SetInstruction(int64_t index, Instruction* instruction) override;
  // A program counter past the end of the program stops the core instead of the process. Every
  // step, stalled or not, counts the pending I/O down; a completed one clears its interlock register.
  bool Step() override;
  // Executes an instruction (a word with its slots; with execute_in_halo, on the halo lanes too
  // where the instruction allows it), then moves the values of the block instructions in it (see
  // the head of this file).
  void ExecuteInstruction(Instruction* instruction) override;
  // Runs the program until it halts or `max_steps` steps have been made; true when it halted without
  // an invalid program or a failed assertion.
  bool RunFor(Program* program, int64_t max_steps);

  // The register file of a type (1 to 16) with direct access for the host.
  BoundedMemory& Registers(int register_type);
  BoundedMemory& local_memory() { return *local_; }
  BoundedMemory& data_memory() { return *data_; }
  BoundedMemory& scalar_memory() { return *scalar_; }
  SparseMemory& constant_memory() { return constant_; }
  SparseMemory& table_memory() { return table_; }
  SparseMemory& accumulator_memory() { return accumulator_; }
  SparseMemory& input_memory() { return input_; }
  SparseMemory& output_memory() { return output_; }
  LineBufferStore& line_buffers() { return line_buffers_; }
  // Where sheet-generator transfers go; null (the default) records I/O starts without moving pixels.
  // The port must outlive the core's use of it.
  void set_line_buffer_port(LineBufferPort* port) { line_buffer_port_ = port; }
  const std::vector<IoStart>& io_starts() const { return io_starts_; }
  // Steps made since the last RunFor began.
  int64_t steps() const { return steps_; }
  // The lane operations of the steps the core executed from its plans (no observer watching):
  // each slot (or instruction) counts the lanes it executed at, 1 when executed once for all lanes.
  uint64_t lane_operations() const { return lane_operations_; }
  const StencilCoreConfig& config() const { return config_; }

 private:
  std::unique_ptr<BoundedMemory> VectorFile(const char* name, uint32_t elements);
  std::unique_ptr<BoundedMemory> ScalarFile(const char* name, uint32_t elements);
  // The copies of one block_start or block_end that the word just executed held.
  void CarryBlockValues(Instruction* block);
  // Copies sources[k] to targets[k] for every pair with a data source and a register target,
  // reading every source before writing any target.
  void CarryValues(const std::vector<Operand*>& sources, const std::vector<Operand*>& targets);
  // The register file that a neighbour read of the instruction (or of a slot of the word) reads and
  // the same slot also writes, or null: its lanes must all read the register before any writes it.
  BoundedMemory* InPlaceNeighbourRead(Instruction* instruction);

  // How ExecuteInstruction executes an instruction or a slot of a word: once for all lanes, at the
  // array's lanes, or at the array's and the halo's.
  enum class LaneMode : uint8_t { kOnce, kArray, kArrayAndHalo };
  LaneMode LaneModeOf(Instruction* instruction) const;
  // What executing an instruction of the program at the top level asks of its operands and slots,
  // which do not change while the program runs: found at its first step after the program was
  // loaded, then used at every step that executes it (no observer watching). A word runs its slots
  // here, as its Execute would through ExecuteInstruction.
  // The members of a part executed once from their resolved operands, in order.
  using OncePart = std::vector<std::pair<Instruction*, std::unique_ptr<execution::ArithmeticLanes>>>;
  // The lane loop of a part executed at the array's lanes (and the halo's), its operands resolved
  // once: a plain arithmetic instruction, a wide one (not a wide packed pair) or a bundle of two
  // plain ones, as their ExecuteLanes would run them; none when the part is of another kind, an
  // operand does not resolve or the plan holds a file back.
  struct LaneLoop {
    std::unique_ptr<execution::ArithmeticLanes> arithmetic;
    std::unique_ptr<execution::WideLanes> wide;
    std::unique_ptr<BundleLanes> bundle;
    // The bundle's lane array.
    std::vector<int64_t> scratch;
    bool Run(int32_t columns, int32_t rows) const;
  };
  struct InstructionPlan {
    Instruction* instruction = nullptr;  // null: not found out yet
    BoundedMemory* held = nullptr;
    bool word = false;
    // The instruction itself (word false) or the word's slots, each with its lane mode.
    std::vector<std::pair<Instruction*, LaneMode>> parts;
    // By part: a nop that writes nothing, whose operands resolved (once or at the lanes): it reads
    // them and changes nothing, so the step only counts it (1: effectless).
    std::vector<uint8_t> effectless;
    // By part: a plain arithmetic instruction executed once whose operands are all one element
    // shared by the lanes, resolved, or a bundle of two such members, each resolved (none when the
    // plan holds a file back); else empty.
    std::vector<OncePart> once;
    // By part: the lane loop of a part executed at the lanes (see LaneLoop).
    std::vector<LaneLoop> loops;
    // The block instructions whose values move once the instruction has executed.
    std::vector<Instruction*> blocks;
  };
  // The plan of the instruction at the program counter the step executes, made when missing.
  const InstructionPlan& PlanOf(Instruction* instruction);
  void ExecutePlanned(const InstructionPlan& plan);
  OncePart ResolveOncePart(Instruction* instruction);
  LaneLoop ResolveLaneLoop(Instruction* instruction, LaneMode mode);
  void ExecutePart(Instruction* instruction, LaneMode mode, const OncePart& once, const LaneLoop& loop);
  // Part `i` of `plan`: ExecutePart, or for an effectless part what it leaves behind.
  void ExecutePlannedPart(const InstructionPlan& plan, size_t i);
  // The lanes a part of `mode` executes at (kArray or kArrayAndHalo).
  std::pair<int32_t, int32_t> LanesOf(LaneMode mode) const;
  void ForgetPlans();

  StencilCoreConfig config_;
  MemoryFaultHandler on_fault_;
  std::unique_ptr<BoundedMemory> temp_, shift_, predicate_, scalar_temp_, scalar_predicate_, broadcast_, bypass_,
      predicate_bypass_, interlock_, spill_, scalar_spill_, scalar_const_, sheet_, sheet_generator_, handle_, vote_;
  std::unique_ptr<DelayedVoteMemory> delayed_vote_;
  std::unique_ptr<BoundedMemory> local_, data_, scalar_;
  std::unique_ptr<TransactionWindowMemory> transaction_window_;
  SparseMemory constant_{true};
  SparseMemory table_{true};
  SparseMemory accumulator_{false};
  SparseMemory input_{false};
  SparseMemory output_{false};
  std::unique_ptr<LinkedOutputMemory> linked_output_;
  // A sheet-generator transfer as its start received it: its words and coordinates.
  struct SheetTransfer {
    SheetGeneratorRegisters words{false, false, false};
    int64_t x = 0;
    int64_t y = 0;
    int64_t component = 0;
    uint64_t order = 0;  // when it started, among the transfers that waited
    // The pointer updates (x, y, frame) that the start gives at run time; a word-9 update whose
    // preserve_ptr bit is clear takes its value from here.
    std::array<bool, 3> run_time_updates{};
  };
  // Transfers of one side of a line buffer move in the order they start (a commit waits for the
  // writes started before it): the key of that queue.
  static std::tuple<int32_t, int32_t, bool, int32_t> QueueKey(const SheetTransfer& transfer);
  // The transfer started on `interlock_index` from its words, or false (the program stopped) when
  // the words describe no transfer.
  bool DecodeTransfer(int64_t interlock_index, int64_t x, int64_t y, int64_t component, SheetTransfer* transfer);
  // Moves the pixels of a transfer through the port and applies its pointer updates; false when
  // its rows are not ready (nothing moved).
  bool TransferSheet(int64_t interlock_index, const SheetTransfer& transfer);
  // Marks the I/O on `interlock_index` complete after the configured latency.
  void CompleteIo(int64_t interlock_index);

  LineBufferStore line_buffers_;
  LineBufferPort* line_buffer_port_ = nullptr;
  std::array<bool, 8> statuses_ = {};
  std::vector<IoStart> io_starts_;
  // Interlock register -> steps until the I/O completes.
  std::map<int64_t, int64_t> pending_io_;
  // Interlock register -> the transfer waiting for its rows.
  std::map<int64_t, SheetTransfer> waiting_transfers_;
  // Step's lists of the waiting transfers by start and of the queues found blocked.
  std::vector<std::pair<uint64_t, int64_t>> waiting_by_start_;
  std::vector<std::tuple<int32_t, int32_t, bool, int32_t>> blocked_queues_;
  uint64_t transfers_started_ = 0;
  int64_t steps_ = 0;
  uint64_t lane_operations_ = 0;
  // Nesting of ExecuteInstruction calls: a word executes its slots through it.
  int execute_depth_ = 0;
  // By program index.
  std::vector<InstructionPlan> plans_;
  // Whether Step is executing the instruction at current_index_.
  bool stepping_ = false;
};

}  // namespace platform

#endif  // PLATFORM_IPU_CORE_STENCIL_CORE_H_
