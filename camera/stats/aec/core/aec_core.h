// The exposure core's life cycle and per-frame loop.
#ifndef CAMERA_STATS_AEC_CORE_AEC_CORE_H_
#define CAMERA_STATS_AEC_CORE_AEC_CORE_H_

#include <cstdint>

#include "camera/stats/aec/core/aec_core_types.h"

// Creates a zero-filled core with its exposure table and custom-data block: 0 created, 2 failed.
int32_t aec_init(_aec_internal_control** core);
// Releases the core and the blocks it owns; a null core is accepted. Always 0.
int32_t aec_deinit(_aec_internal_control* core);
// The byte size of `_aec_internal_control` as the core knows it; 0 for a null argument.
uint32_t aec_get_object_size(const _aec_internal_control* core);

// One frame: 0 done, 1 failed.
int32_t aec_process(_aec_internal_control* aec, const aec_core_input_type* input, aec_core_output_type* output);
// The algorithm steps of a preview or video frame: 1 done, 0 failed.
int32_t aec_process_preview_and_video(_aec_internal_control* aec);

// The live core whose handle (`self_ref`) is `handle`, or null. A peer is named by its handle and
// found here, so a core never keeps an address into another camera's state.
_aec_internal_control* aec_core_find_peer(uint64_t handle);

// Runs `read` on the live core `handle` while it is not processing a frame, holding the registry so that
// the core can neither start a frame nor be destroyed meanwhile. 0 read, 1 no such core, 2 busy.
enum AecPeerAccess : int32_t { kAecPeerRead = 0, kAecPeerMissing = 1, kAecPeerBusy = 2 };
AecPeerAccess aec_core_read_idle_peer(uint64_t handle, void (*read)(const _aec_internal_control* peer, void* context),
                                      void* context);

// Marks the core `handle` as processing (or done with it), for aec_core_read_idle_peer; marks nest.
void aec_core_mark_processing(uint64_t handle, bool processing);

// Marks a core busy for the life of one call of an entry point that changes or reads its state
// (`aec_process`, `aec_set_param`, `aec_get_param`), so that a peer never copies it half-changed.
class AecCoreBusyMark {
 public:
  explicit AecCoreBusyMark(const _aec_internal_control* aec);
  ~AecCoreBusyMark();
  AecCoreBusyMark(const AecCoreBusyMark&) = delete;
  AecCoreBusyMark& operator=(const AecCoreBusyMark&) = delete;

 private:
  uint64_t handle_;
};

namespace aec_core_testing {
// Makes aec_get_object_size report `size` (0 restores the true size), to exercise the size check.
void ReportObjectSize(uint32_t size);
}  // namespace aec_core_testing

#endif  // CAMERA_STATS_AEC_CORE_AEC_CORE_H_
