/*
 * Drives CheckDmaChannelOffsets with accepted offsets, for which it must simply return, and with
 * refused ones, which must fail with the text of one particular check. Config and Unaligned
 * together build a channel with no reason for block alignment, so that a test can switch on one
 * reason at a time. The alignment helpers and the terminal names are tested directly.
 */
#include "ipu/hal/hal_interface.h"

#include "gtest/gtest.h"
#include "ipu/hal/value_types_test_util.h"

namespace {

using ulx_hal::DmaChannelConfig;

const char kFile[] = "hal_interface.cc";

// DRAM to LBP involves neither a MIPI nor an internal terminal, so the channel by itself gives no
// reason for block alignment.
DmaChannelConfig Config(int32_t image_x, int32_t image_y, int32_t lb_x, int32_t lb_y,
                        int64_t bits = 8) {
  DmaChannelConfig config;
  config.source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
  config.destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
  config.buffer_description = BufferDescription::Create(64, 64, 1, bits);
  config.image_offset = {image_x, image_y};
  config.lb_offset = {lb_x, lb_y};
  return config;
}

// A default DmaDescription asks for aligned offsets, which the tests below rely on; this one
// removes that reason.
DmaDescription Unaligned() {
  DmaDescription dma;
  dma.aligned_offsets = false;
  return dma;
}

TEST(CheckDmaChannelOffsetsTest, ByteBoundaryWithoutNocAlignment) {
  CheckDmaChannelOffsets(Config(2, 3, 1, 5, 12), Unaligned());  // 24 bits
  CheckDmaChannelOffsets(Config(3, 1, 1, 1, 8), Unaligned());
  // 3 * 12 = 36 bits and 36 % 8 = 4, the left-hand value in the message.
  EXPECT_FATAL(CheckDmaChannelOffsets(Config(3, 0, 0, 0, 12), Unaligned()), kFile,
               "Check failed: (image_offset.x * buffer_description.bits_per_component_) % 8 == 0 "
               "(4 vs. 0) Image offset must align to byte boundary");
}

TEST(CheckDmaChannelOffsetsTest, NocAlignmentWhereItApplies) {
  CheckDmaChannelOffsets(Config(4, 8, 12, 16), DmaDescription());
  // Each reason on its own makes the offsets align to the network on chip.
  DmaChannelConfig tiled = Config(2, 0, 0, 0);
  // The offset x = 2 at 8 bits is 16 bits, a whole number of bytes, so only the block check can
  // stop these channels.
  tiled.buffer_description = BufferDescription::CreateWithLayout(BUFFER_LAYOUT_TILED, 8, 8, 1, 8, 1);
  DmaChannelConfig gather = Config(2, 0, 0, 0);
  gather.gather_mode = true;
  DmaChannelConfig mipi_source = Config(2, 0, 0, 0);
  mipi_source.source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;
  DmaChannelConfig mipi_destination = Config(2, 0, 0, 0);
  mipi_destination.destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_MIPI;
  DmaChannelConfig internal_source = Config(2, 0, 0, 0);
  internal_source.source_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL;
  DmaChannelConfig internal_destination = Config(2, 0, 0, 0);
  internal_destination.destination_terminal = ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL;
  const std::string width = "Check failed: IsAlignedToNocWidth(image_offset.x) ";
  // Here the reason comes from the default DmaDescription. The six channels after it go with
  // Unaligned(), so the one field changed in each is what triggers the check.
  EXPECT_FATAL(CheckDmaChannelOffsets(Config(2, 0, 0, 0), DmaDescription()), kFile, width);
  EXPECT_FATAL(CheckDmaChannelOffsets(tiled, Unaligned()), kFile, width);
  EXPECT_FATAL(CheckDmaChannelOffsets(gather, Unaligned()), kFile, width);
  EXPECT_FATAL(CheckDmaChannelOffsets(mipi_source, Unaligned()), kFile, width);
  EXPECT_FATAL(CheckDmaChannelOffsets(mipi_destination, Unaligned()), kFile, width);
  EXPECT_FATAL(CheckDmaChannelOffsets(internal_source, Unaligned()), kFile, width);
  EXPECT_FATAL(CheckDmaChannelOffsets(internal_destination, Unaligned()), kFile, width);
  // The checks in their order.
  EXPECT_FATAL(CheckDmaChannelOffsets(Config(4, 2, 1, 1), DmaDescription()), kFile,
               "Check failed: IsAlignedToNocHeight(image_offset.y) ");
  // Both line-buffer offsets are misaligned, but x is checked first and is the one reported.
  EXPECT_FATAL(CheckDmaChannelOffsets(Config(4, 4, 1, 1), DmaDescription()), kFile,
               "Check failed: IsAlignedToNocWidth(linebuffer_offset.x) ");
  EXPECT_FATAL(CheckDmaChannelOffsets(Config(4, 4, 8, 6), DmaDescription()), kFile,
               "Check failed: IsAlignedToNocHeight(linebuffer_offset.y) ");
}

TEST(NocAlignmentTest, MultiplesOfFour) {
  EXPECT_TRUE(IsAlignedToNocWidth(0));
  // The remainder takes the sign of the dividend in C++: -8 % 4 is 0 and -3 % 4 is -3, so
  // comparing with 0 works for negative values too.
  EXPECT_TRUE(IsAlignedToNocWidth(-8));
  EXPECT_FALSE(IsAlignedToNocWidth(6));
  EXPECT_TRUE(IsAlignedToNocHeight(12));
  EXPECT_FALSE(IsAlignedToNocHeight(-3));
}

TEST(DmaChannelTerminalTest, Names) {
  EXPECT_STREQ(ulx_hal::DmaChannelTerminalName(ulx_hal::DMA_CHANNEL_TERMINAL_LBP), "LBP");
  EXPECT_STREQ(ulx_hal::DmaChannelTerminalName(ulx_hal::DMA_CHANNEL_TERMINAL_STP), "STP");
  EXPECT_STREQ(ulx_hal::DmaChannelTerminalName(ulx_hal::DMA_CHANNEL_TERMINAL_DRAM), "DRAM");
  EXPECT_STREQ(ulx_hal::DmaChannelTerminalName(ulx_hal::DMA_CHANNEL_TERMINAL_MIPI), "MIPI");
  EXPECT_STREQ(ulx_hal::DmaChannelTerminalName(ulx_hal::DMA_CHANNEL_TERMINAL_INTERNAL), "UNKNOWN");
}

}  // namespace
