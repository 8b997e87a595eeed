// The AF table that every tuning library fills the same way: one row per use case, keyed by use
// case with the sensor-mode wildcard, named "<sensor> AF <use case>"; Preview, Snapshot and ZSL
// share the first blob, Video and Liveshot the second, and Video60fps (where the sensor has it)
// has a third. The default key is the Preview row.
#ifndef CAMERA_SUPPORT_TUNING_AF_TUNING_TABLE_H_
#define CAMERA_SUPPORT_TUNING_AF_TUNING_TABLE_H_

#include "camera/support/tuning/vtuning_manager.h"

void PopulateAFTable(VTuningData& data, const char* sensor, const unsigned char* const* blobs,
                     bool withVideo60fps);

#endif  // CAMERA_SUPPORT_TUNING_AF_TUNING_TABLE_H_
