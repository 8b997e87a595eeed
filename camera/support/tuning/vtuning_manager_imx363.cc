// Tuning manager of the IMX363 sensor tuning library.
#include <iterator>

#include "camera/support/tuning/af_tuning_table.h"
#include "camera/support/tuning/tuning_blobs.h"
#include "camera/support/tuning/vtuning_manager.h"

// Provides rows for eleven sensor modes, 0 to 10, and the full set of six AF use cases, including
// Video60fps.
class VTuningManager_imx363 : public VTuningManager {
 public:
  ~VTuningManager_imx363() override;
  void PopulateChromatixData(VTuningData& data) override;
  void PopulateAFTuningData(VTuningData& data) override;
};

VTuningManager_imx363::~VTuningManager_imx363() = default;

void VTuningManager_imx363::PopulateChromatixData(VTuningData& data) {
  const unsigned char* const* blob = kVTuningBlobs.chromatix;
  // The index in each row is both the sensor mode and the blob position, so reordering the blobs
  // means changing the rows too. A sensor entry of value 0x1000A is cut to its low 16 bits, 10,
  // and finds "IMX363 720p 30fps".
  const VTuningRow rows[] = {
      {makeKey(static_cast<uint16_t>(0), kTuningWildcardUsecase), "IMX363 Full", blob[0]},
      {makeKey(static_cast<uint16_t>(1), kTuningWildcardUsecase), "IMX363 4K 30fps", blob[1]},
      {makeKey(static_cast<uint16_t>(2), kTuningWildcardUsecase), "IMX363 4K 60fps", blob[2]},
      {makeKey(static_cast<uint16_t>(3), kTuningWildcardUsecase), "IMX363 2x2 60fps", blob[3]},
      {makeKey(static_cast<uint16_t>(4), kTuningWildcardUsecase), "IMX363 120fps", blob[4]},
      {makeKey(static_cast<uint16_t>(5), kTuningWildcardUsecase), "IMX363 240fps", blob[5]},
      {makeKey(static_cast<uint16_t>(6), kTuningWildcardUsecase), "IMX363 LLV 30fps", blob[6]},
      {makeKey(static_cast<uint16_t>(7), kTuningWildcardUsecase), "IMX363 LLV 60fps", blob[7]},
      {makeKey(static_cast<uint16_t>(8), kTuningWildcardUsecase), "IMX363 Dynamic 24:60fps", blob[8]},
      {makeKey(static_cast<uint16_t>(9), kTuningWildcardUsecase), "IMX363 AR 30fps", blob[9]},
      {makeKey(static_cast<uint16_t>(10), kTuningWildcardUsecase), "IMX363 720p 30fps", blob[10]},
  };
  static_assert(std::size(rows) == 11, "one blob per row");
  // Mode 0 doubles as the default, so a mode list without a sensor entry also ends at "IMX363
  // Full".
  PopulateTuningTable(data, makeKey(static_cast<uint16_t>(0), kTuningWildcardUsecase), rows,
                      std::size(rows), kChromatixBlobSize);
}

void VTuningManager_imx363::PopulateAFTuningData(VTuningData& data) {
  // Needs three AF blobs. Video60fps in any sensor mode matches its wildcard row and gets blob 2,
  // whereas Video gets blob 1.
  PopulateAFTable(data, "IMX363", kVTuningBlobs.af, /*withVideo60fps=*/true);
}

// On a return of 0 `*out` is left unwritten, so the caller must check the result before using the
// pointer. On 1 the caller owns the manager.
extern "C" __attribute__((visibility("default"))) int CreateTuningManager(VTuningManager** out) {
  return CreateTuningManagerOf<VTuningManager_imx363>(out);
}
