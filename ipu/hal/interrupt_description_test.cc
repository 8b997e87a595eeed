/*
 * Checks how InterruptDescription lays interrupt ids out in consecutive blocks and maps an id back
 * to its kind and unit. Each test numbers a description through one helper, then reads its fields
 * or calls its conversions, and the expected ids are worked out by hand from the block sizes. The
 * death test compares whole check messages, operand text included, so rewording a check in the
 * implementation means changing the strings as well.
 */
#include "ipu/hal/interrupt_description.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "ipu/hal/value_types_test_util.h"

namespace {

using common::hardware::IpuInterruptType;

const char kFile[] = "interrupt_description.cc";

// Arguments follow the id order. Inputs and outputs are counted in streams, not interfaces, so two
// interfaces of 4 streams are passed as 8. The BIF and MMU take one id each and have no parameter.
InterruptDescription Numbered(int32_t dma, int32_t stps, int32_t inputs, int32_t outputs) {
  InterruptDescription d;
  d.NumberInterrupts(dma, stps, inputs, outputs);
  return d;
}

TEST(InterruptDescriptionTest, NumberingPutsOneBlockPerKind) {
  // 16 DMA channels, 4 stencil processors, two input interfaces of 4 streams, one output stream.
  const InterruptDescription d = Numbered(16, 4, 8, 1);
  // Running sums of the block sizes: 0 + 16 = 16, 16 + 4 = 20 for the BIF, 21 for the MMU, 22 + 8
  // = 30, and 30 + 1 = 31 ids in all.
  EXPECT_EQ(d.first_dma_channel_interrupt, 0);
  EXPECT_EQ(d.first_stp_interrupt, 16);
  EXPECT_EQ(d.bif_interrupt, 20);
  EXPECT_EQ(d.mmu_interrupt, 21);
  EXPECT_EQ(d.first_mipi_input_interrupt, 22);
  EXPECT_EQ(d.first_mipi_output_interrupt, 30);
  EXPECT_EQ(d.num_interrupts, 31);

  // The starts of absent MIPI blocks stay 0 in a fresh description. Since 0 is also the id of the
  // first DMA channel, a start of 0 must not be read as a real MIPI id.
  const InterruptDescription none = Numbered(16, 8, 0, 0);
  EXPECT_EQ(none.bif_interrupt, 24);
  EXPECT_EQ(none.mmu_interrupt, 25);
  EXPECT_EQ(none.num_interrupts, 26);
  EXPECT_EQ(none.first_mipi_input_interrupt, 0);
  EXPECT_EQ(none.first_mipi_output_interrupt, 0);

  // Without inputs the outputs follow the MMU directly: 2 + 2 + 1 + 1 = 6, and 6 + 3 = 9.
  const InterruptDescription outputs_only = Numbered(2, 2, 0, 3);
  EXPECT_EQ(outputs_only.first_mipi_input_interrupt, 0);
  EXPECT_EQ(outputs_only.first_mipi_output_interrupt, 6);
  EXPECT_EQ(outputs_only.num_interrupts, 9);

  // An empty block keeps the first id it had.
  InterruptDescription renumbered = Numbered(16, 4, 8, 1);
  // Only 22 ids remain, so both leftover starts, 22 and 30, lie at or past the end and no valid id
  // can fall into either block.
  renumbered.NumberInterrupts(16, 4, 0, 0);
  EXPECT_EQ(renumbered.first_mipi_input_interrupt, 22);
  EXPECT_EQ(renumbered.first_mipi_output_interrupt, 30);
  EXPECT_EQ(renumbered.num_interrupts, 22);
}

TEST(InterruptDescriptionTest, EveryIdHasItsKind) {
  const InterruptDescription d = Numbered(16, 4, 8, 1);
  for (int32_t id = 0; id < d.num_interrupts; ++id) {
    IpuInterruptType expected = IpuInterruptType::UNKNOWN_INTERRUPT;
    // The limits are literals rather than the fields of `d`, so a wrongly numbered field cannot
    // make both sides agree.
    if (id < 16) expected = IpuInterruptType::DMA_CHANNEL_INTERRUPT;
    else if (id < 20) expected = IpuInterruptType::STP_INTERRUPT;
    else if (id == 20) expected = IpuInterruptType::BIF_INTERRUPT;
    else if (id == 21) expected = IpuInterruptType::MMU_INTERRUPT;
    else if (id < 30) expected = IpuInterruptType::MIPI_INPUT_INTERRUPT;
    else expected = IpuInterruptType::MIPI_OUTPUT_INTERRUPT;
    EXPECT_EQ(d.GetInterruptType(id), expected) << id;
  }
  // Without output streams the input block runs to the end.
  const InterruptDescription inputs_only = Numbered(2, 2, 3, 0);
  // Inputs take ids 6 to 8. The output start is 0 here, so comparing an id with it unconditionally
  // would class id 8 as an output.
  EXPECT_EQ(inputs_only.GetInterruptType(8), IpuInterruptType::MIPI_INPUT_INTERRUPT);
  // Ids past the MMU of an IPU without streams are of no kind.
  InterruptDescription spare = Numbered(2, 2, 0, 0);
  // Numbering gives 6 ids. Raising the count by hand lets id 7 pass the range check and reach the
  // case where no block matches.
  spare.num_interrupts = 8;
  EXPECT_EQ(spare.GetInterruptType(7), IpuInterruptType::UNKNOWN_INTERRUPT);
}

TEST(InterruptDescriptionTest, IdsAndUnitsConvertBothWays) {
  const InterruptDescription d = Numbered(16, 4, 8, 1);
  // Stencil processors count from 1 while DMA channels and streams count from 0, so processor 3 is
  // 16 + 3 - 1 = 18 but stream 7 is 22 + 7 = 29.
  EXPECT_EQ(d.GetStpInterruptId(1), 16);
  EXPECT_EQ(d.GetStpInterruptId(3), 18);
  EXPECT_EQ(d.GetStpId(18), 3);
  EXPECT_EQ(d.GetDmaInterruptId(5), 5);
  EXPECT_EQ(d.GetMipiInputInterruptId(7), 29);
  EXPECT_EQ(d.GetMipiInputStreamIndex(29), 7);
  EXPECT_EQ(d.GetMipiOutputInterruptId(0), 30);
  EXPECT_EQ(d.GetMipiOutputStreamIndex(30), 0);
  // The unit-to-id conversions check nothing.
  EXPECT_EQ(d.GetStpInterruptId(9), 24);
}

TEST(InterruptDescriptionTest, KindsPrintTheirTexts) {
  const std::pair<IpuInterruptType, const char*> cases[] = {
      {IpuInterruptType::UNKNOWN_INTERRUPT, "Unknown interrupt"},
      {IpuInterruptType::DMA_CHANNEL_INTERRUPT, "dma_channel_interrupt"},
      {IpuInterruptType::STP_INTERRUPT, "stp_interrupt"},
      {IpuInterruptType::BIF_INTERRUPT, "bif_interrupt"},
      {IpuInterruptType::MMU_INTERRUPT, "mmu_interrupt"},
      {IpuInterruptType::MIPI_INPUT_INTERRUPT, "mipi_input_interrupt"},
      {IpuInterruptType::MIPI_OUTPUT_INTERRUPT, "mipi_output_interrupt"},
      {static_cast<IpuInterruptType>(7), "Unknown interrupt"},
      {static_cast<IpuInterruptType>(-1), "Unknown interrupt"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    os << c.first;
    EXPECT_EQ(os.str(), c.second);
  }
}

TEST(InterruptDescriptionDeathTest, ConversionsCheckTheKind) {
  const InterruptDescription d = Numbered(16, 4, 8, 1);
  EXPECT_FATAL(d.GetStpId(3), kFile,
               "Check failed: common::hardware::IpuInterruptType::STP_INTERRUPT == "
               "get_interrupt_type(interrupt_id) (stp_interrupt vs. dma_channel_interrupt) ");
  EXPECT_FATAL(d.GetMipiInputStreamIndex(30), kFile,
               "Check failed: common::hardware::IpuInterruptType::MIPI_INPUT_INTERRUPT == "
               "get_interrupt_type(interrupt_id) (mipi_input_interrupt vs. mipi_output_interrupt) ");
  EXPECT_FATAL(d.GetMipiOutputStreamIndex(21), kFile,
               "Check failed: common::hardware::IpuInterruptType::MIPI_OUTPUT_INTERRUPT == "
               "get_interrupt_type(interrupt_id) (mipi_output_interrupt vs. mmu_interrupt) ");
  // Valid ids run from 0 to 30; 31 equals the count and is the first one refused at the upper end.
  EXPECT_FATAL(d.GetInterruptType(-1), kFile, "Check failed: interrupt_id >= 0 (-1 vs. 0) ");
  EXPECT_FATAL(d.GetInterruptType(31), kFile,
               "Check failed: interrupt_id < num_interrupts (31 vs. 31) ");
  // The range check comes before the kind check, so an id past the end reports its range even
  // through a conversion.
  EXPECT_FATAL(d.GetStpId(40), kFile, "Check failed: interrupt_id < num_interrupts (40 vs. 31) ");
}

}  // namespace
