/*
 * Builds the autofocus rows from a fixed use-case list and passes them to PopulateTuningTable. The
 * names are copied into the table there, so the local strings may go afterwards, but the blob
 * pointers are kept as they are.
 */
#include "camera/support/tuning/af_tuning_table.h"

#include <string>
#include <vector>

#include "camera/support/tuning/tuning_blobs.h"

void PopulateAFTable(VTuningData& data, const char* sensor, const unsigned char* const* blobs,
                     bool withVideo60fps) {
  struct Row {
    ChiModeUsecaseSubModeType usecase;
    const char* name;
    int blob;
  };
  static constexpr Row kRows[] = {
      {ChiModeUsecaseSubModePreview, "Preview", 0},   {ChiModeUsecaseSubModeSnapshot, "Snapshot", 0},
      {ChiModeUsecaseSubModeVideo, "Video", 1},       {ChiModeUsecaseSubModeZSL, "ZSL", 0},
      {ChiModeUsecaseSubModeLiveshot, "Liveshot", 1}, {ChiModeUsecaseSubModeVideo60fps, "Video60fps", 2},
  };
  // Video60fps has to stay the last row, because leaving it out just shortens the count; blobs[2]
  // is then not read.
  const size_t count = withVideo60fps ? 6 : 5;
  std::vector<std::string> names;
  std::vector<VTuningRow> rows;
  // The rows hold c_str() pointers into these strings. Without the reserve, a growing vector could
  // move the strings and leave earlier rows with dangling names.
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    names.push_back(std::string(sensor) + " AF " + kRows[i].name);
    rows.push_back({VTuningManager::makeKey(kRows[i].usecase, kTuningWildcard), names.back().c_str(),
                    blobs[kRows[i].blob]});
  }
  PopulateTuningTable(data, VTuningManager::makeKey(ChiModeUsecaseSubModePreview, kTuningWildcard),
                      rows.data(), rows.size(), kAFBlobSize);
}
