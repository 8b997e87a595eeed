// Where each sheet access of a kernel program stands relative to its x traversal loop (before it,
// in it, or after it), in which traversal iteration it touches its buffer and which pixels it
// touches; per buffer and direction the accesses, their base iterations and the union of their
// regions. The memory passes query it; UpdateBufferAccessRegions and the access event lists store
// its results in the program.
//
// An object keeps pointers into its program: it must not outlive the program nor survive changes to
// its instructions. Create a fresh one whenever the program has changed.
#ifndef IPU_COMPILER_ANALYSIS_TRAVERSAL_LOOP_INFO_H_
#define IPU_COMPILER_ANALYSIS_TRAVERSAL_LOOP_INFO_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/hal/common.h"

namespace analysis {

struct InstructionAccessInfo {
  // The traversal iteration in which the access touches its buffer.
  int32_t iteration = 0;
  // The pixels touched (inclusive, buffer coordinates), relative to the traversal position of
  // `iteration`.
  base::ImageRegion access_region;
};

struct BufferAccessInfo {
  bool is_input = false;
  // ldsheet / stsheet of this direction, in program order.
  std::vector<Instruction*> sheet_accesses;
  // The sheet accesses plus the consumes or commits of this direction, in program order.
  std::vector<Instruction*> accesses;
  // The range of the sheet accesses' base iterations; (0, -1) when there is none.
  base::Range iterations{0, -1};
  // The union of the accesses' regions at their base iterations.
  base::ImageRegion access_region;
};

enum BufferAccessType {
  BUFFER_READ_START = 0,
  BUFFER_READ_FINISH = 1,
  BUFFER_WRITE_START = 2,
  BUFFER_WRITE_FINISH = 3,
};

struct BufferAccessEvent {
  std::string buffer_name;
  BufferAccessType type = BUFFER_READ_START;

  bool operator==(const BufferAccessEvent& o) const { return buffer_name == o.buffer_name && type == o.type; }
};

class TraversalLoopInfo {
 public:
  // A PipelinedLoopInfo when the program has an x traversal loop, else a NoTraversalLoopInfo;
  // already analysed. Runs bounds inference, so the program must not be a clone.
  static std::unique_ptr<TraversalLoopInfo> Create(Program* program);

  virtual ~TraversalLoopInfo();
  virtual bool IsPreloopInstruction(const Instruction* inst) const = 0;
  virtual bool IsKernelInstruction(const Instruction* inst) const = 0;
  virtual bool IsPostloopInstruction(const Instruction* inst) const = 0;
  // The x (y) address of the access in `iteration`: a loop counter and a constant offset.
  virtual translation::OperandWithOffset GetAddressX(const Instruction* inst, int32_t iteration) = 0;
  virtual translation::OperandWithOffset GetAddressY(int32_t iteration) = 0;

  // An ldsheet or stsheet without the phys modifier whose input 4 is not the constant 0.
  static bool IsInstructionInteresting(const Instruction* inst);

  // The base iteration; 0 for an instruction that is not interesting.
  int32_t GetIteration(const Instruction* inst) const;
  // The access region relative to the traversal position of the base iteration.
  base::ImageRegion GetIterationInfo(const Instruction* inst) const;
  const BufferAccessInfo& GetBufferAccessInfo(int64_t buffer_index, bool is_input) const;
  // The smallest iteration of the buffer's kernel sheet accesses; 0 when there is none.
  int32_t GetMinIteration(int64_t buffer_index, bool is_input) const;
  // Base iteration -> sheet access; a later access of the same base iteration replaces an earlier.
  std::map<int32_t, Instruction*> GetAccessesByIteration(int64_t buffer_index, bool is_input) const;
  std::vector<Instruction*> GetPreloopAccesses(int64_t buffer_index, bool is_input) const;
  std::vector<Instruction*> GetKernelAccesses(int64_t buffer_index, bool is_input) const;
  std::vector<Instruction*> GetPostloopAccesses(int64_t buffer_index, bool is_input) const;
  // The first and last positions at which each buffer is read and written, ordered by position,
  // then by buffer name and type. `flag` picks the flagged line-buffer accesses (input 6 the
  // constant 0 when true, not the constant 0 when false) that count besides the sheet accesses.
  std::vector<BufferAccessEvent> GetBufferAccessEvents(bool flag) const;

  const std::map<const Instruction*, InstructionAccessInfo>& instruction_access_info() const {
    return instruction_access_info_;
  }

 protected:
  explicit TraversalLoopInfo(Program* program);

  virtual void ComputeAccessRegion(Instruction* inst) = 0;
  void Analyze();
  void AnalyzeBufferAccesses(BufferAccessInfo* info);
  void AssignBaseIterations(const std::vector<Instruction*>& list, int32_t seed);
  // Records the access unless it already has an entry (the first computation stays).
  void RecordAccess(const Instruction* inst, int32_t iteration, const base::ImageRegion& region);
  BufferAccessInfo& Entry(int64_t buffer_index, bool is_input);
  std::vector<Instruction*> FilterSheetAccesses(int64_t buffer_index, bool is_input,
                                                bool (TraversalLoopInfo::*test)(const Instruction*) const) const;

  Program* program_;
  std::map<const Instruction*, InstructionAccessInfo> instruction_access_info_;
  std::map<const Instruction*, int32_t> base_iterations_;
  std::map<int64_t, BufferAccessInfo> input_buffer_access_info_;
  std::map<int64_t, BufferAccessInfo> output_buffer_access_info_;
};

// The program has an x traversal loop; software pipelining may have moved accesses before or after it.
class PipelinedLoopInfo : public TraversalLoopInfo {
 public:
  PipelinedLoopInfo(Program* program, Instruction* loop);

  bool IsPreloopInstruction(const Instruction* inst) const override;
  bool IsKernelInstruction(const Instruction* inst) const override;
  bool IsPostloopInstruction(const Instruction* inst) const override;
  translation::OperandWithOffset GetAddressX(const Instruction* inst, int32_t iteration) override;
  translation::OperandWithOffset GetAddressY(int32_t iteration) override;

 protected:
  void ComputeAccessRegion(Instruction* inst) override;

 private:
  Instruction* loop_;
  Instruction* outer_loop_;
  Operand* preloop_counter_;
  Operand* kernel_counter_;
  Operand* postloop_counter_;
};

// The program walks no traversal loop: every access is a kernel access at iteration 0.
class NoTraversalLoopInfo : public TraversalLoopInfo {
 public:
  explicit NoTraversalLoopInfo(Program* program);

  bool IsPreloopInstruction(const Instruction* inst) const override;
  bool IsKernelInstruction(const Instruction* inst) const override;
  bool IsPostloopInstruction(const Instruction* inst) const override;
  translation::OperandWithOffset GetAddressX(const Instruction* inst, int32_t iteration) override;
  translation::OperandWithOffset GetAddressY(int32_t iteration) override;

 protected:
  void ComputeAccessRegion(Instruction* inst) override;

 private:
  void FindLoopCounters();

  Operand* loop_counter_x_ = nullptr;
  Operand* loop_counter_y_ = nullptr;
};

// Writes every buffer record's input and output access regions and access iterations.
void UpdateBufferAccessRegions(Program* program);

// Stores GetBufferAccessEvents(true) and (false) as the program's two access lists and marks the
// program as having them.
void StoreBufferAccessLists(Program* program);

}  // namespace analysis

#endif  // IPU_COMPILER_ANALYSIS_TRAVERSAL_LOOP_INFO_H_
