// Tuning manager of the IMX355 sensor tuning library.
#include <iterator>

#include "camera/support/tuning/af_tuning_table.h"
#include "camera/support/tuning/tuning_blobs.h"
#include "camera/support/tuning/vtuning_manager.h"

// Differs from the base only in the rows it provides: five sensor modes for chromatix and the
// shared use-case rows for autofocus.
class VTuningManager_imx355 : public VTuningManager {
 public:
  ~VTuningManager_imx355() override;
  void PopulateChromatixData(VTuningData& data) override;
  void PopulateAFTuningData(VTuningData& data) override;
};

VTuningManager_imx355::~VTuningManager_imx355() = default;

void VTuningManager_imx355::PopulateChromatixData(VTuningData& data) {
  const unsigned char* const* blob = kVTuningBlobs.chromatix;
  // Modes 2 and 4 carry the same name but point to separate blobs, so a header's name alone does
  // not tell which row was found.
  const VTuningRow rows[] = {
      {makeKey(static_cast<uint16_t>(0), kTuningWildcardUsecase), "IMX355 Full", blob[0]},
      {makeKey(static_cast<uint16_t>(1), kTuningWildcardUsecase), "IMX355 16:9 30fps", blob[1]},
      {makeKey(static_cast<uint16_t>(2), kTuningWildcardUsecase), "IMX355 720p 30fps", blob[2]},
      {makeKey(static_cast<uint16_t>(3), kTuningWildcardUsecase), "IMX355 1080p 30fps", blob[3]},
      {makeKey(static_cast<uint16_t>(4), kTuningWildcardUsecase), "IMX355 720p 30fps", blob[4]},
  };
  static_assert(std::size(rows) == 5, "one blob per row");
  // Sensor modes above 4 match no row and get "IMX355 Full", the row of mode 0, after an error is
  // logged.
  PopulateTuningTable(data, makeKey(static_cast<uint16_t>(0), kTuningWildcardUsecase), rows,
                      std::size(rows), kChromatixBlobSize);
}

void VTuningManager_imx355::PopulateAFTuningData(VTuningData& data) {
  // Only the first two AF blobs are read here, because the row that uses the third is left out.
  PopulateAFTable(data, "IMX355", kVTuningBlobs.af, /*withVideo60fps=*/false);
}

// The new manager starts with empty tables; the caller has to run LoadTuningData before asking for
// headers.
extern "C" __attribute__((visibility("default"))) int CreateTuningManager(VTuningManager** out) {
  return CreateTuningManagerOf<VTuningManager_imx355>(out);
}
