// Grid accumulation lowering: the atomic grid accumulates (`aadd`, `aaddfp`) become lane-private
// accumulation into local-memory arrays that live across the sheets of the image, and the end of the
// kernel combines the lanes' partial sums and writes a grid cell once the last sheet that covers it
// has been processed.
//
// A scalar component index keeps one partial sum per lane and component in the row array ("<buffer>.row")
// and reduces it with log-step shifts. A vector component index (a histogram) adds with the machine's
// diverged accumulate into the diverged array ("<buffer>.diverged"), whose entries the lanes of a lane
// group share; the flush moves the counts into the row array in lane order and writes them raw.
#ifndef IPU_COMPILER_TRANSLATION_ACCUMULATE_SUBSAMPLE_H_
#define IPU_COMPILER_TRANSLATION_ACCUMULATE_SUBSAMPLE_H_

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

// What the first accumulate of a buffer fixes; every later one must match it.
struct GridBufferInfo {
  bool valid_ = false;
  std::string buffer_name_;
  int64_t buffer_id_ = -1;
  InstructionModifiers modifiers_;
  int opcode_ = 0;
  int64_t divisor_x_ = 0;
  int64_t divisor_y_ = 0;
  int64_t offset_x_ = 0;
  int64_t offset_y_ = 0;
  int component_count_ = -1;
  int32_t group_id_ = 0;

  // Fills the record from the first accumulate (true), or checks a later one against it (false).
  // Either way both scales must be 1 and the accumulate's group id is recorded.
  bool MatchOrInitialize(const StencilProcessorDescription& stp_desc, Program* program, const Instruction* aadd);
};

class AccumulateSubsample : public BaseTranslation {
 public:
  AccumulateSubsample(Program* program, const StencilProcessorDescription& description);
  ~AccumulateSubsample() override;

  void Translate() override;

 private:
  struct RowBufferStatus {
    GridBufferInfo info;
    Instruction* last_instruction_ = nullptr;
  };
  struct DivergedBufferStatus {
    GridBufferInfo info;
    Instruction* last_instruction_ = nullptr;
    InstructionModifiers diverged_modifiers_;
    bool integer_accumulation_ = false;
    int64_t max_increment_sum_ = 0;
    int64_t min_increment_sum_ = 0;
    Operand* flush_condition_ = nullptr;
    Operand* last_sheet_condition_ = nullptr;
    Operand* last_sheet_condition_y_ = nullptr;
  };
  // (y condition, x condition, last-sheet condition).
  using LastSheetCondition = std::tuple<Operand*, Operand*, Operand*>;

  void AccumulateRow(Instruction* aadd);
  void AccumulateDiverged(Instruction* aadd);
  void InitializeRowArray(const GridBufferInfo& info);
  void InitializeDivergedArrays(const DivergedBufferStatus& status);
  // A loop from 0 to `count` storing 0 into every entry of `array`, before the preamble's end.
  void ZeroInitializeArray(Operand* array, int64_t count, const InstructionModifiers& modifiers);
  // The "__preamble" block before the program's first instruction (found or made).
  Instruction* PreambleEnd();
  LastSheetCondition CreateLastSheetCondition(Instruction* position, int64_t divisor_x, int64_t divisor_y);
  void EmitRowOutputs();
  void AlignStartAddress();
  void EmitDivergedFlush();
  void EmitDivergedFlushLoop(DivergedBufferStatus* status, Instruction* if_block);
  void EmitDivergedFlushRound(DivergedBufferStatus* status, Instruction* outer_loop, Operand* outer_index,
                              Operand* mask, Operand* mask_after);
  // Writes the carried next mask and next accumulator that the inner loop's body must produce.
  void EmitDivergedTranspose(DivergedBufferStatus* status, Instruction* inner_loop, Operand* outer_index,
                             Operand* inner_index, Operand* mask, Operand* next_mask, Operand* accumulator,
                             Operand* next_accumulator);
  void EmitDivergedRowOutput(DivergedBufferStatus* status, Instruction* position, Operand* sum, Operand* index);
  Operand* AddLaneShifted(Instruction* position, Operand* value, int64_t dx, int64_t dy,
                          const InstructionModifiers& modifiers);

  Operand* RowArray(const GridBufferInfo& info);
  Operand* DivergedArray(const GridBufferInfo& info);

  StencilProcessorDescription stp_desc_;
  int64_t num_lane_groups_ = 0;
  std::map<int64_t, RowBufferStatus> row_buffers_;
  std::map<int64_t, DivergedBufferStatus> diverged_buffers_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_ACCUMULATE_SUBSAMPLE_H_
