// The motion hook of the exposure plug-in: the per-request enable, the call into libmotionexpo with
// the frame's statistics planes, and the publication of the three results.
#include <cstring>

#include "camera/stats/aec/camxae.h"
#include "camera/stats/aec/camxae_log.h"
#include "camera/support/motion/motion_estimation.h"

namespace CamX {

// When non-null, aec_estimate_motion calls this instead of me::EstimateMotion, with the same
// arguments and the same result rule: 1 means the output holds an estimate.
AecEstimateMotionFunction g_aec_estimate_motion_for_test = nullptr;

namespace {
constexpr const char* kMotionSection = "com.vellor.orbel.experimental2017";
}  // namespace

// The flag is cleared first, so a failed lookup or read leaves motion detection off. Only a stored
// byte of exactly 1 enables it; a 2, for example, yields 0.
void getMotionDetectionEnable(AECCustomData* instance, uint8_t* enable) {
  *enable = 0;
  if (g_ChiAlgoInterface.size == 0 || instance->stats_handle == nullptr) {
    AEC_SHELL_CORE_LOG(kAecLogError, "ERROR: g_ChiAlgoInterface.size == 0!");
    return;
  }
  uint32_t tag = 0;
  if (!AecTagId(kMotionSection, "stats.motion_detection_enable", &tag)) {
    AEC_SHELL_CORE_LOG(kAecLogError, "Input vendor tag stats.motion_detection_enable id(%u) not found", tag);
    return;
  }
  // Added after the lookup, so the id logged when the read fails includes this flag.
  tag |= kChiTagFlagInternal;
  const void* data = nullptr;
  uint32_t size = 0;
  // The read is keyed by core_output.frame_id, which must already hold the wanted frame's id.
  if (AecReadTag(instance->stats_handle, tag, instance->core_output.frame_id, kChiMetadataRequest, 1, &data, &size)) {
    *enable = *static_cast<const uint8_t*>(data) == 1 ? 1 : 0;
    AEC_SHELL_CORE_LOG(kAecLogWarning, "stats.motion_detection_enable %d", static_cast<int>(*enable));
  } else {
    AEC_SHELL_CORE_LOG(kAecLogError, "Input vendor tag stats.motion_detection_enable id(%u) not found", tag);
  }
}

void populateEstimateMotionMeta(AECCustomData* instance) {
  // The items point straight into core_output.motion, so its three floats must be filled before
  // this call; each size of 4 is one float in bytes.
  const float* m = instance->core_output.motion;
  const AecPublishItem items[3] = {
      {kMotionSection, "stats.camera_motion_x", &m[0], 4},
      {kMotionSection, "stats.camera_motion_y", &m[1], 4},
      {kMotionSection, "stats.subject_motion", &m[2], 4},
  };
  AecPublishTags(instance, items, 3);
}

}  // namespace CamX

int32_t aec_estimate_motion(const aec_core_input_type* input, const uint32_t (*planes)[CamX::kAecStatsPlaneRegions],
                            aec_core_output_type* output) {
  namespace me = wireless_android_learning_ruvo::motionestimation;
  // A null argument returns 0 before any write, so output->motion keeps its earlier values, unlike
  // a failed estimate.
  if (input == nullptr || planes == nullptr || output == nullptr) return 0;
  me::motion_estimate_param_t param{};
  me::motion_estimate_output_t out{};
  const int w = static_cast<int>(input->stats.bg.num_regions_h);
  const int h = static_cast<int>(input->stats.bg.num_regions_v);
  const int rc = CamX::g_aec_estimate_motion_for_test != nullptr
                     ? CamX::g_aec_estimate_motion_for_test(w, h, planes, &param, &out)
                     : me::EstimateMotion(w, h, planes, &param, &out);
  // Any code other than 1, even another positive one, discards out and stores the fallback 0, 0,
  // 1.
  if (rc == 1) {
    output->motion[0] = out.camera_motion_x;
    output->motion[1] = out.camera_motion_y;
    output->motion[2] = out.subject_motion_score;
  } else {
    output->motion[0] = 0.0f;
    output->motion[1] = 0.0f;
    output->motion[2] = 1.0f;
  }
  return rc;
}
