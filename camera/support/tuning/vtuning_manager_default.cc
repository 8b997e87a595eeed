// Tuning manager of the default tuning library.
#include <iterator>

#include "camera/support/tuning/af_tuning_table.h"
#include "camera/support/tuning/tuning_blobs.h"
#include "camera/support/tuning/vtuning_manager.h"

// Supplies only the table contents; the base class calls both overrides from LoadTuningData and
// does every lookup itself.
class VTuningManager_default : public VTuningManager {
 public:
  ~VTuningManager_default() override;
  void PopulateChromatixData(VTuningData& data) override;
  void PopulateAFTuningData(VTuningData& data) override;
};

VTuningManager_default::~VTuningManager_default() = default;

void VTuningManager_default::PopulateChromatixData(VTuningData& data) {
  const unsigned char* const* blob = kVTuningBlobs.chromatix;
  const VTuningRow rows[] = {
      {makeKey(static_cast<uint16_t>(0), kTuningWildcardUsecase), "Default Full", blob[0]},
      {makeKey(static_cast<uint16_t>(1), kTuningWildcardUsecase), "Default 16:9 30fps", blob[1]},
      {makeKey(static_cast<uint16_t>(2), kTuningWildcardUsecase), "Default 720P 30fps", blob[2]},
      {makeKey(static_cast<uint16_t>(3), kTuningWildcardUsecase), "Default 1080p 60fps", blob[3]},
  };
  // Guards the row count at compile time only; the chromatix array must itself hold at least four
  // blobs, since rows read indexes 0 to 3.
  static_assert(std::size(rows) == 4, "one blob per row");
  // The default key is the row of sensor mode 0, so an unlisted mode such as 7 ends at "Default
  // Full".
  PopulateTuningTable(data, makeKey(static_cast<uint16_t>(0), kTuningWildcardUsecase), rows,
                      std::size(rows), kChromatixBlobSize);
}

void VTuningManager_default::PopulateAFTuningData(VTuningData& data) {
  // Without a Video60fps row, that use case misses every candidate and falls back to the Preview
  // row, which uses blob 0.
  PopulateAFTable(data, "Default", kVTuningBlobs.af, /*withVideo60fps=*/false);
}

extern "C" __attribute__((visibility("default"))) int CreateTuningManager(VTuningManager** out) {
  return CreateTuningManagerOf<VTuningManager_default>(out);
}
