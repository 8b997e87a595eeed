// The compiler's named options. This record carries the options that the pipeline representation
// reads; the full option set, its presets, setting by name and printing come with the translator
// driver.
#ifndef IPU_COMPILER_TRANSLATION_TRANSLATOR_OPTIONS_H_
#define IPU_COMPILER_TRANSLATION_TRANSLATOR_OPTIONS_H_

#include <cstdint>
#include <string>

namespace translation {

struct TranslatorOptions {
  // The folder of every dump file; empty turns the dumps off.
  std::string dump_path_ = ".";
  // Width in words of the transfer region of a DMA stage that is not a MIPI stage.
  int32_t dma_transfer_region_width_words_ = 64;
  // The multiple that DMA transfer heights are rounded up to; positive.
  int32_t dma_transfer_sheet_height_rows_ = 4;
  // Height in rows of every DMA transfer region; 0 derives it from the hardware and the neighbours.
  int32_t dma_transfer_region_height_rows_ = 0;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_TRANSLATOR_OPTIONS_H_
