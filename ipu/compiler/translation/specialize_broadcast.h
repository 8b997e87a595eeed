// Broadcast specialisation (phase "translate_broadcast"): a broadcast of a value that an `input`
// load reads becomes a network-on-chip block load (`ldsheet` of a 4 x 4 data block, shared by every
// broadcast of the same block) and a `vldu` that selects the element; block loads in short loops
// are then preloaded before the loop. A broadcast of a scalar becomes a plain copy.
#ifndef IPU_COMPILER_TRANSLATION_SPECIALIZE_BROADCAST_H_
#define IPU_COMPILER_TRANSLATION_SPECIALIZE_BROADCAST_H_

#include <map>
#include <string>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/sheet_repository.h"
#include "ipu/hal/hardware_setup.h"

// Writes the instruction's printed form ("nullptr" for none) into a log message.
base_logging::LogMessage& operator<<(base_logging::LogMessage& message, const Instruction* instruction);

namespace translation {

// Output 0 of a scalar instruction; any other instruction is fatal ("instruction->IsScalar()").
Operand* GetScalarOutput(Instruction* instruction);

class SpecializeBroadcast : public BaseTranslation {
 public:
  // The most loop iterations whose block loads are preloaded before the loop.
  static constexpr int64_t kMaxPreloadIterations = 4;

  SpecializeBroadcast(Program* program, const StencilProcessorDescription& description);
  ~SpecializeBroadcast() override;

  // Infers alignments, rewrites every broadcast, then preloads the block loads of short loops.
  void Translate() override;

  // Without a refusal a broadcast that no block load can serve (a scaled buffer, a run-time offset
  // not known to be a multiple of the block size, a single-element block off a block corner) is
  // fatal; with one it ends the pass: `refusal` receives why, naming program and buffer, and the
  // program is left part-rewritten, not to be translated further.
  void set_refusal(std::string* refusal) { refusal_ = refusal; }
  // Whether the pass ended with a refusal.
  bool refused() const { return refused_; }

  // Replaces the broadcast of an `input` load's value by a block load (shared per block key) and a
  // `vldu` of the element; broadcasts whose scope the rewrite cannot serve are left alone.
  void SpecializeInputBroadcast(Instruction* broadcast);
  // Moves a block load out of the short loop around it: one load of every iteration's elements
  // before the loop, and element counter * 16 + index selected inside. Loads that do not qualify
  // stay.
  void PreloadBlockBeforeLoop(Instruction* load);

  // The block loads made so far and their stalls, by block key.
  const std::map<AccessKey, std::pair<Instruction*, Instruction*>>& blocks() const { return blocks_; }

 private:
  // Whether `load` inside `loop` meets every condition of the preload.
  bool CanPreload(Instruction* loop, Instruction* load, Instruction* stall) const;
  // Ends the pass with `why` about the broadcast of `input`'s value when a refusal is set (true);
  // false leaves the caller's fatal check.
  bool Refuse(const Instruction* input, const std::string& why);
  // Ends the pass when a refusal is set and the broadcast reads a lane of a computed vector that
  // neither the scalar unit can compute again nor the vector lanes can serve (true).
  bool RefuseComputedBroadcast(const Instruction* broadcast);

  StencilProcessorDescription stp_desc_;
  std::map<AccessKey, std::pair<Instruction*, Instruction*>> blocks_;
  std::string* refusal_ = nullptr;
  bool refused_ = false;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_SPECIALIZE_BROADCAST_H_
