/*
 * Builds, by value, the description of a 16 x 16 lane array with a halo of 4 for tests, partly
 * from literals and partly from sizes computed out of them. Computed fields read fields assigned
 * further up, so the order of the assignments matters.
 */
#include "ipu/compiler/translation/testing/test_stencil_processor_description.h"

#include "ipu/compiler/representation/isa_enums.h"

namespace translation {
namespace testing {

StencilProcessorDescription TestStencilProcessorDescription() {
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
  d.number_of_register_[OPERAND_REGISTER_Temp] = 6;
  d.number_of_register_[OPERAND_REGISTER_Shift] = 4;
  // 6 + 4 = 10, so the predicate count follows when either register count changes.
  d.number_of_register_[OPERAND_REGISTER_Predicate] =
      d.number_of_register_[OPERAND_REGISTER_Temp] + d.number_of_register_[OPERAND_REGISTER_Shift];
  d.number_of_register_[OPERAND_REGISTER_ScalarTemp] = 14;
  d.number_of_register_[OPERAND_REGISTER_ScalarPredicate] = 14;
  d.number_of_register_[OPERAND_REGISTER_Interlock] = 8;
  // Spill slots and sheets share the private memory: 256 - 64 = 192 spill registers here and 64
  // sheet registers below fill its 256 entries exactly.
  d.number_of_register_[OPERAND_REGISTER_Spill] = d.private_memory_entries_ - d.private_memory_halo_entries_;
  d.number_of_register_[OPERAND_REGISTER_ScalarSpill] = d.scalar_memory_entries_;
  d.number_of_register_[OPERAND_REGISTER_Sheet] = d.private_memory_halo_entries_;
  d.number_of_register_[OPERAND_REGISTER_SheetGenerator] = 16;
  return d;
}

}  // namespace testing
}  // namespace translation
