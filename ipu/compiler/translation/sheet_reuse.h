// Sheet reuse (phase "sheet_reuse"): in a loop that walks the image in x, the sheet an access at x
// offset o loads in one iteration is the sheet an access at o - step needs in the next. The later
// load is replaced by a register the loop carries: loaded once before the loop, then handed on,
// shifted as the two loads' own shifts require, from each iteration to the next.
#ifndef IPU_COMPILER_TRANSLATION_SHEET_REUSE_H_
#define IPU_COMPILER_TRANSLATION_SHEET_REUSE_H_

#include <cstdint>
#include <utility>

#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/sheet_repository.h"
#include "ipu/compiler/translation/shift_insertion.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class SheetReuse : public BaseTranslation {
 public:
  SheetReuse(const StencilProcessorDescription& description, Program* program);
  ~SheetReuse() override;

  void Translate() override;

  // Replaces the loads of `consumer_key` by the sheets of `producer_key` carried from the
  // previous iteration of the consumer's loop.
  void ReuseSheets(const AccessKey& producer_key, const AccessKey& consumer_key);
  // The shift (dx, dy) that turns the producer's sheet into the consumer's: the difference of the
  // loads' own shifts modulo the sheet's lanes and halo. A null producer load stands for one
  // without shifts.
  std::pair<int64_t, int64_t> GetCarriedShift(const Instruction* producer_ldsheet,
                                              const Instruction* consumer_ldsheet) const;

  // Hands the carried sheets of forwarded or assembled producers to the shift chaining.
  bool chain_shifts_ = false;
  // The repository takes in sheet stores too, so stored sheets are carried as well.
  bool include_stores_ = false;

 private:
  const int32_t reuse_limit_ = 16;
  StencilProcessorDescription stp_desc_;
  SheetRepository repository_;
  ShiftOptimization shift_optimization_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_SHEET_REUSE_H_
