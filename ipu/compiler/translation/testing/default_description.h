// The stencil processor that tests and fuzz targets compile for. Header-only, so that a target
// without the test framework can use it.
#ifndef IPU_COMPILER_TRANSLATION_TESTING_DEFAULT_DESCRIPTION_H_
#define IPU_COMPILER_TRANSLATION_TESTING_DEFAULT_DESCRIPTION_H_

#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {
namespace testing {

// The description with default settings: 16 x 16 lanes with a 4 x 4 halo, lane groups of 4 x 2
// (8 lanes per memory bank), Temp 6, Shift 4, Predicate 10 (Temp plus Shift), ScalarTemp and
// ScalarPredicate 14, Interlock 8, vote delay 6, ISA version 0, transaction register base 2048,
// 1024 scalar and 256 constant entries, 256 private entries per lane of which 64 hold sheets (the
// rest spills), and the sheet-generator flags off except the unimplemented-field check.
inline StencilProcessorDescription DefaultStencilProcessorDescription() {
  StencilProcessorDescription d;
  d.simd_width_ = 16;
  d.simd_height_ = 16;
  d.halo_width_ = 4;
  d.halo_height_ = 4;
  d.lane_group_width_ = 4;
  d.lane_group_height_ = 2;
  d.lanes_per_sram_bank_ = d.lane_group_width_ * d.lane_group_height_;
  d.max_shift_x_ = 4;
  d.max_shift_y_ = 4;
  d.scalar_memory_entries_ = 1024;
  d.const_memory_entries_ = 256;
  d.private_memory_entries_ = 256;
  d.private_memory_halo_entries_ = 64;
  d.instruction_memory_entries_ = 4096;
  d.vote_delay_cycles_ = 6;
  d.isa_version_ = 0;
  d.transaction_register_base_ = 2048;
  d.lbp_spanning_supported_ = false;
  d.padding_supported_ = false;
  d.check_unimplemented_fields_ = true;
  d.number_of_register_[OPERAND_REGISTER_Temp] = 6;
  // The Shift registers come first in the vector register file; the Predicate file holds both.
  d.number_of_register_[OPERAND_REGISTER_Shift] = 4;
  d.number_of_register_[OPERAND_REGISTER_Predicate] =
      d.number_of_register_[OPERAND_REGISTER_Temp] + d.number_of_register_[OPERAND_REGISTER_Shift];
  d.number_of_register_[OPERAND_REGISTER_ScalarTemp] = 14;
  d.number_of_register_[OPERAND_REGISTER_ScalarPredicate] = 14;
  d.number_of_register_[OPERAND_REGISTER_Interlock] = 8;
  d.number_of_register_[OPERAND_REGISTER_Spill] = d.private_memory_entries_ - d.private_memory_halo_entries_;
  d.number_of_register_[OPERAND_REGISTER_ScalarSpill] = d.scalar_memory_entries_;
  d.number_of_register_[OPERAND_REGISTER_Sheet] = d.private_memory_halo_entries_;
  d.number_of_register_[OPERAND_REGISTER_SheetGenerator] = 16;
  return d;
}

}  // namespace testing
}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_TESTING_DEFAULT_DESCRIPTION_H_
