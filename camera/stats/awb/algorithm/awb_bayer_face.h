// Face-assisted white balance.
#ifndef CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FACE_H_
#define CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FACE_H_

#include "camera/stats/awb/awb_internal_control.h"

// (Re)initialises the face state of the extension record; returns 1.
int awb_bayer_face_init(_awb_internal_control* awb);

#endif  // CAMERA_STATS_AWB_ALGORITHM_AWB_BAYER_FACE_H_
