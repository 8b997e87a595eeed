// The functional model of one stencil processor, as far as operands and instructions read and
// write through it: the register memories, the lane array, origin and lane ids, the program.
#ifndef IPU_COMPILER_REPRESENTATION_PROCESSOR_H_
#define IPU_COMPILER_REPRESENTATION_PROCESSOR_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <utility>
#include <vector>

class Instruction;
class Memory;
class Processor;
class Program;

// The processor and one lane in which operands are read and written and instructions execute.
// A scalar instruction runs once with both coordinates at kAllLanes.
struct ExecutionContext {
  static constexpr int32_t kAllLanes = -32768;

  Processor* processor_ = nullptr;
  int32_t x = kAllLanes;
  int32_t y = kAllLanes;
};

class Processor {
 public:
  static constexpr int MAX_DIMENSIONS = 2;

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

  // The register file of a register type; the inaccessible memory outside 1 to 16.
  Memory& RegisterMemory(int register_type);
  // Reads one register element with the caller name "unknown".
  virtual int64_t ReadRegister(int register_type, uint32_t index, uint32_t x, uint32_t y);

  virtual void SetOrigin(int64_t x, int64_t y);
  virtual void SetOrigin(const std::pair<int64_t, int64_t>& origin);
  virtual int64_t GetOrigin(int dim) const;
  virtual void SetIsFirst(bool x, bool y);
  virtual bool IsFirst(int dim) const;

  virtual void SetProgram(Program* program);
  virtual Program* GetProgram() const;

  virtual int32_t GetWidth() const;
  virtual int32_t GetHeight() const;
  virtual int32_t GetHaloWidth() const;
  virtual int32_t GetHaloHeight() const;
  virtual int64_t GetLaneId(const ExecutionContext& context) const;
  virtual std::pair<int32_t, int32_t> GetLaneCoordinates(int64_t id) const;
  virtual int32_t GetGroupWidth() const;
  virtual int32_t GetGroupHeight() const;
  virtual int32_t GetGroupSize() const;

  virtual void SetId(int32_t id);
  int32_t id() const { return id_; }

 protected:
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
  int64_t jump_target_ = -1;
  int64_t pc_ = 0;
  int64_t current_index_ = -1;
  int64_t stop_pc_ = -1;
  Program* program_ = nullptr;
  std::vector<Instruction*> instructions_;
  Instruction* current_instruction_ = nullptr;
};

#endif  // IPU_COMPILER_REPRESENTATION_PROCESSOR_H_
