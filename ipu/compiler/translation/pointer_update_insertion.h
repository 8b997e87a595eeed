// Pointer update insertion (phase "pointer_update_insertion"): a line buffer keeps a read pointer
// per reader and a write pointer per writer. A sheet access moves its side's pointer only when its
// update flags say so (an implicit update); otherwise a separate update does it, `consume` on the
// read side and `commit` on the write side. This pass gives every buffer of a kernel its updates:
// per traversal step, per traversal row and once at the end of the frame, each followed by its
// stall, and orders the buffer's accesses around them.
//
// Sheet access inputs: 0 buffer, 1 and 2 the x and y position, 3 the plane, 4 the enable, 5 the
// x-update flag, 6 the y-update flag, 7 the final-update flag; ldsheet and stsheet go on with skip
// x, skip y, width and height (8 to 11).
#ifndef IPU_COMPILER_TRANSLATION_POINTER_UPDATE_INSERTION_H_
#define IPU_COMPILER_TRANSLATION_POINTER_UPDATE_INSERTION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class PointerUpdateInsertion : public BaseTranslation {
 public:
  // Whether some existing access of a buffer side already updates the x pointer, the y pointer
  // or the final state (its input 5, 6 or 7 is not the constant 0).
  struct BufferUpdateState {
    bool update_x = false;
    bool update_y = false;
    bool update_final = false;
  };

  // The enable and the two update flags of a new update.
  struct UpdateFlags {
    Operand* enable = nullptr;
    Operand* update_x = nullptr;
    Operand* update_y = nullptr;
  };

  PointerUpdateInsertion(Program* program, const StencilProcessorDescription& description,
                         const TranslatorOptions& options);
  ~PointerUpdateInsertion() override;

  void Translate() override;

  // consume, commit, and a line-buffer access whose input 5 is not the constant 0.
  static bool IsPointerUpdate(const Instruction* inst);

  // The steps of Translate, in its order; each needs the ones before it.
  void Prepare();
  void CollectUpdateFlags();
  // The per-access updates of one side of buffer `buffer_index`.
  void InsertBufferUpdates(int64_t buffer_index, bool read_side);
  // The read-side per-access update of an accumulator buffer.
  void InsertAccumulatorUpdate(int64_t buffer_index);
  // One update per traversal row, before the y loop's block end.
  void InsertRowUpdate(int64_t buffer_index, bool read_side);
  // One update at the end of the frame.
  void InsertFinalUpdate(int64_t buffer_index, bool read_side);
  // Every update waits for the buffer's accesses before it; every access after an update waits
  // for the update.
  void OrderBufferAccesses();

  bool CanUpdateImplicitly(const InputOutputBuffer& buffer, const std::map<int32_t, Instruction*>& entries,
                           bool read_side);
  bool CanUpdateAccessImplicitly(Instruction* access, Instruction* outer);
  void InsertAccessUpdate(InputOutputBuffer* buffer, Instruction* access, int32_t iteration, bool implicit);
  // The row the pointer of the side moves to after a traversal step.
  OperandWithOffset GetUpdateY(const InputOutputBuffer& buffer, bool read_side);
  // The instruction before which the update of `access` goes.
  Instruction* FindUpdatePosition(Instruction* access);
  // A consume (or commit) of `buffer` before `position`, followed directly by its stall.
  Instruction* CreatePointerUpdate(InputOutputBuffer* buffer, Instruction* position, bool consume, Operand* x,
                                   Operand* y, Operand* enable, int update_x, int update_y, int final_update);
  // min(operand, image edge less the padding) in x or y for a buffer with padding pixels; the
  // operand itself otherwise.
  Operand* ClampToPadding(const InputOutputBuffer& buffer, Instruction* position, Operand* operand, bool axis_x);
  UpdateFlags ComputeUpdateFlags(const InputOutputBuffer& buffer, Instruction* position, Operand** enable,
                                 int update_x, int update_y, int final_update);
  // Lets a reader's update happen only at or below the buffer's update bound.
  void GateLoadUpdate(Instruction* inst);

  // The outermost block start that encloses `access` inside the traversal loop, or `access`
  // itself when it lies directly in the loop's body.
  static Instruction* OutermostBlockInsideTraversalLoop(Instruction* access);

  const std::vector<std::string>& implicit_inputs() const { return implicit_inputs_; }
  const std::vector<std::string>& implicit_outputs() const { return implicit_outputs_; }
  const BufferUpdateState& state(int64_t buffer_index, bool read_side) { return states_[buffer_index][read_side]; }

 private:
  Operand* SymbolOperand(const std::string& name);
  Operand* Materialize(Instruction* position, const OperandWithOffset& value);
  bool IsImplicit(const InputOutputBuffer& buffer, bool read_side) const;

  StencilProcessorDescription description_;
  TranslatorOptions options_;
  Instruction* loop_x_ = nullptr;
  Instruction* loop_y_ = nullptr;
  Instruction* loop_x_end_ = nullptr;
  Instruction* loop_y_end_ = nullptr;
  std::unique_ptr<analysis::TraversalLoopInfo> loop_info_;
  std::vector<std::string> implicit_inputs_;
  std::vector<std::string> implicit_outputs_;
  // Buffer index -> side (true: read) -> state.
  std::map<int64_t, std::map<bool, BufferUpdateState>> states_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_POINTER_UPDATE_INSERTION_H_
