// Debug publication of the exposure plug-in after a frame: the developer tags (debug-meta mode 1) and
// the core's debug record as the EXIF debug blob or, with the capture-dump switch on, a capture file
// (mode 2).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "camera/common/float_to_integer.h"
#include "camera/stats/aec/camxae.h"
#include "camera/stats/aec/camxae_log.h"
#include "camera/stats/aec/core/algorithm/aec_get.h"
#include "platform/path_root.h"

namespace CamX {

namespace {

// Hands diagnostics of a processed frame to the host, reading what the frame left in core_output
// and in the core. One path packs output fields into four-byte tags; the other asks the core for
// its own record and either publishes it as one tag or writes it to disk, depending on
// g_fatp_dump_enable. Both must run after the frame's output is in place, since they use its
// values and frame id.
constexpr const char* kDevSection = "com.vellor.orbel.experimental2016";
constexpr const char* kExifSection = "com.vellor.orbel.experimental2018";

// Writes all `size` bytes; false on an error.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress. After a
    // partial write, say 3000 of 5000 bytes, it goes on with the remaining 2000.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One 4-byte tag value: a float, or an integer.
union TagWord {
  float f;
  int32_t i;
  uint32_t u;
};

}  // namespace

// The index in v ties each value to its name in kAecDevCamDebugTagNames, so both must change
// together: v[1], the adjusted luma, goes out as devcamdebug_aec_comp_luma.
void populateDevCamDebugMetaAec(AECCustomData* instance) {
  using camera_common::float_to_integer;
  const aec_core_output_type& o = instance->core_output;
  TagWord v[kAecDevCamDebugTags];
  v[0].i = float_to_integer<int32_t>(o.target_luma);
  v[1].i = float_to_integer<int32_t>(o.adjust_luma);
  v[2].u = o.avg_luma;
  v[3].i = float_to_integer<int32_t>(o.cur_luma);
  v[4].u = o.line_count;
  v[5].f = o.real_gain;
  v[6].u = o.exp_index;
  v[7].f = o.lux_idx;
  v[8].f = o.hdr_long_gain;
  v[9].u = o.hdr_long_line_count;
  v[10].f = o.hdr_short_gain;
  v[11].u = o.hdr_short_line_count;
  v[12].f = o.hdr_exposure_ratio;
  v[13].f = o.hdr_line_ratio;
  v[14].f = o.drc_gain;
  v[15].f = o.drc_ratio_gain;
  // The four ratios fill 16 to 19 and the three motion values 20 to 22, which completes the 23
  // tags.
  for (int i = 0; i < 4; ++i) v[16 + i].f = o.drc_ratios[i];
  for (int i = 0; i < 3; ++i) v[20 + i].f = o.motion[i];
  AecPublishItem items[kAecDevCamDebugTags];
  // The items only point into v, which therefore has to live until AecPublishTags returns.
  for (uint32_t i = 0; i < kAecDevCamDebugTags; ++i) items[i] = {kDevSection, kAecDevCamDebugTagNames[i], &v[i], 4};
  AecPublishTags(instance, items, kAecDevCamDebugTags);
}

void populateExifDebugMetaAec(AECCustomData* instance) {
  // Zeroed first, so bytes the core does not fill go out as zeros.
  uint8_t blob[kAecExifDebugBlobBytes] = {};
  aec_get_param_query_t query{AEC_GET_META_INFO, kAecExifDebugBlobBytes};
  aec_get_param_output_t answer{};
  answer.meta.buffer = blob;
  if (aec_get_param(instance->core, &query, &answer) != 0) {
    AEC_SHELL_CORE_LOG(kAecLogError, "debug data fetch failed");
  }
  // The size is 0 before the host sets its interface and after the last camera closes. This check
  // also guards the capture file.
  if (g_ChiAlgoInterface.size == 0 || instance->stats_handle == nullptr) {
    AEC_SHELL_INFO(" ERROR: g_ChiAlgoInterface.size == 0!");
    return;
  }
  const long long frame = static_cast<long long>(instance->core_output.frame_id);
  if (g_fatp_dump_enable != 1) {
    const AecPublishItem item{kExifSection, "aecDebugBlob", blob, kAecExifDebugBlobBytes};
    AecPublishTags(instance, &item, 1);
    return;
  }
  const std::string path = AecCaptureDebugPath(frame);
  // Created afresh, never through a link, readable by the camera group only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  // A missing folder or a link at the path ends here, and the frame is skipped without a log line.
  if (fd < 0) return;
  // The file is an 8-byte marker followed by the 5000-byte blob, 5008 bytes in all.
  const bool written = WriteAll(fd, "aecDebug", 8) && WriteAll(fd, blob, sizeof(blob));
  ::close(fd);
  if (written) {
    AEC_SHELL_INFO("Dump complete %lld", frame);
  } else {
    AEC_SHELL_ERROR("Dump of %s incomplete", path.c_str());
  }
}

std::string AecCaptureDebugPath(long long frameId) {
  char name[96];
  // The longest frame number takes 20 characters, giving 61 plus the terminator, well within 96.
  // Frame 30 gives AEC_CaptureDebug_30.bin.
  Utils::SNPrintF(name, sizeof(name), "/data/vendor/camera/AEC_CaptureDebug_%lld.bin", frameId);
  return platform::PathUnderRoot(name);
}

// A surplus name fails to compile, but a missing one leaves a null pointer at the end.
const char* const kAecDevCamDebugTagNames[kAecDevCamDebugTags] = {
    "devcamdebug_aec_target_luma",       "devcamdebug_aec_comp_luma",
    "devcamdebug_aec_avg_luma",          "devcamdebug_aec_cur_luma",
    "devcamdebug_aec_linecount",         "devcamdebug_aec_real_gain",
    "devcamdebug_aec_exp_index",         "devcamdebug_aec_lux_idx",
    "devcamdebug_aec_l_real_gain",       "devcamdebug_aec_l_linecount",
    "devcamdebug_aec_s_real_gain",       "devcamdebug_aec_s_linecount",
    "devcamdebug_aec_hdr_sensitivity_ratio", "devcamdebug_aec_hdr_exp_time_ratio",
    "devcamdebug_aec_total_drc_gain",    "devcamdebug_aec_color_drc_gain",
    "devcamdebug_aec_gtm_ratio",         "devcamdebug_aec_ltm_ratio",
    "devcamdebug_aec_la_ratio",          "devcamdebug_aec_gamma_ratio",
    "devcamdebug_aec_camera_motion_dx",  "devcamdebug_aec_camera_motion_dy",
    "devcamdebug_aec_subject_motion",
};

}  // namespace CamX
