// Core memory mapping: gives every program buffer its entries in the stencil processor's memories.
// Input buffers take sheet entries (at the top of the sheet area), constant buffers scalar memory,
// every other buffer vector memory (type regions from the top down). When too little vector memory
// is left for spills, sheet entries become spill space and the program property
// "__reserve_sheet_as_spill" grows by their number.
#ifndef IPU_COMPILER_TRANSLATION_CORE_MEMORY_MAPPER_H_
#define IPU_COMPILER_TRANSLATION_CORE_MEMORY_MAPPER_H_

#include <array>
#include <cstdint>
#include <string>

#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/translation/base_translation.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

class CoreMemoryMapper : public BaseTranslation {
 public:
  CoreMemoryMapper(Program* program, const StencilProcessorDescription& description,
                   const TranslatorOptions& options);
  ~CoreMemoryMapper() override;

  void Translate() override;

  // With a refusal set, a program whose buffers the memories cannot hold (a table that is not
  // preloaded, more vector memory than the processor has) ends the mapping without a fatal:
  // `refusal` receives why and refused() is true. Without one those are fatal checks.
  void set_refusal(std::string* refusal) { refusal_ = refusal; }
  bool refused() const { return refused_; }

  // The entries `buffer` needs.
  int32_t ComputeRequiredSlots(const InputOutputBuffer& buffer) const;
  // Hands sheet entries to the spill area when the gap between the sheet area and the lowest vector
  // region is small; moves the input region down by as many entries.
  void ReserveSheetsForSpill(std::array<int32_t, kNumInputOutputBufferTypes>& type_entries);

  // After Translate: a local buffer of a pipeline stage that took no lane memory (more entries than
  // "local_buffer_threshold") can only be served by a line buffer of the pipeline, which exists
  // for a buffer between merged stages; one that only this program declares has none. Empty when
  // every local buffer has its place, else why not (the first such buffer).
  std::string UnplacedLocalBuffer() const;

  // What the mapping left for the back end's spill-slot files, read after Translate:
  // the sheet entries left free below the input buffers,
  int32_t sheet_slot_count() const { return sheet_entry_top_; }
  // the entries between the sheet area and the lowest vector region (after sheet entries were
  // handed over to spilling),
  int32_t spill_slot_count() const { return vector_entry_top_ - sheet_entries_; }
  // and the scalar entries available for spilling: the scalar memory's own entries, at most what
  // the constant buffers left free.
  int32_t scalar_slot_count() const;

 private:
  StencilProcessorDescription description_;
  TranslatorOptions options_;
  std::array<int32_t, kNumInputOutputBufferTypes> type_entries_ = {};
  int32_t vector_entry_top_ = 0;
  int32_t sheet_entry_top_ = 0;
  int32_t scalar_entry_top_ = 0;
  int32_t sheet_entries_ = 0;
  std::string* refusal_ = nullptr;
  bool refused_ = false;

  // Refuses the program with `reason` when a refusal is set (true), else stops with it.
  bool Refuse(const std::string& reason);
  // Why a lookup table of the program cannot be read (one that is not preloaded), or "".
  std::string UnreadableTable() const;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_CORE_MEMORY_MAPPER_H_
