// Kernel fusion: the kernel side of merging two compute stages. The upstream kernel (or, when the
// upstream has a start-address alignment, the downstream one) is shifted so that what the upstream
// writes for a sheet is there before the downstream reads it, the two start-address alignments are
// reconciled, and the downstream instructions are appended to the upstream program behind a memory
// barrier on the buffers between them.
#ifndef IPU_COMPILER_TRANSLATION_KERNEL_FUSION_H_
#define IPU_COMPILER_TRANSLATION_KERNEL_FUSION_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/shift_amount.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

// x factor ":" y factor "/" x offset ":" y offset.
std::ostream& operator<<(std::ostream& os, const StartAddressAlignment& alignment);

// One pair of kernels to fuse; the programs are not owned.
struct KernelFusion {
  Program* upstream = nullptr;
  Program* downstream = nullptr;
  StencilProcessorDescription stp_desc;
  // The downstream inputs that the upstream writes, filled by ComputeFusionShift.
  std::vector<std::string> fused_buffer_names;
};

// The shift the upstream kernel needs so that, for one sheet, the downstream reads nothing the
// upstream has not written yet.
ShiftAmount ComputeFusionShift(KernelFusion* fusion);
// Moves every grid access (input, output and accumulating instructions) by the shift.
void ShiftProgram(Program* program, const ShiftAmount& shift);
// With both programs aligned, the alignments must be equal; the downstream's are then removed.
void MergeStartAddressAlignment(KernelFusion* fusion);
// Appends the downstream kernel to the upstream one: the upstream's terminate goes, a barrier on
// the fused buffers follows, then the downstream instructions, symbols, traversal and properties;
// the upstream is preprocessed again.
void FuseKernels(KernelFusion* fusion);
// Shift, fuse and verify. The downstream program is left empty for its owner to delete.
void AlignKernelsForFusion(KernelFusion* fusion);
void AlignKernelsForFusion(Program* upstream, Program* downstream, const StencilProcessorDescription& stp_desc);

// Shifts one kernel by a multiple of L, the least common multiple of its output divisors, so that
// its smallest constant output offset (in execution pixels) lies in [0, L). A program without
// outputs, or whose outputs already start there, is left alone.
class KernelOutputNormalization : public BaseTranslation {
 public:
  explicit KernelOutputNormalization(Program* program) : BaseTranslation(program) {}
  ~KernelOutputNormalization() override;
  void Translate() override;
  // The shift Translate applies.
  ShiftAmount ComputeShift() const;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_KERNEL_FUSION_H_
