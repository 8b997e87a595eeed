// com.vellor.stats.pdlibwrapper: the phase-detection library the camera host loads. It passes the
// library's lifecycle on to the host's platform PD library and, for dense-PD sensors, computes the
// defocus itself with the device maker's PDAF core library. Both are opened when this library is
// loaded and closed when it is unloaded. One wrapper per process, no locks: calls must not overlap.
#ifndef CAMERA_SUPPORT_PDLIBWRAPPER_PD_LIB_WRAPPER_H_
#define CAMERA_SUPPORT_PDLIBWRAPPER_PD_LIB_WRAPPER_H_

#include "camera/support/pdlibwrapper/vlor_pd_output.h"
#include "platform/camera/chi_pd_library.h"

extern "C" {
// Fills the host's callback table (at least 48 bytes) and lets the platform library fill the
// wrapper's own table.
void ChiPDLibraryEntry(CHIPDLibraryCallbacks* callbacks);
// Creates the wrapper object once per process and the platform library's object on every call.
CDKResult CreatePDLib(CHIPDLib** out, const PDLibCreateParams* params);
CDKResult CreatePDLibWrapper(CHIPDLib** out, const PDLibCreateParams* params);
}

namespace vellor {
namespace pdaf {

// The wrapper object's four slots.
CDKResult PDLibInitialize(CHIPDLib* self, const PDLibCreateParams* params);
void PDLibDestroy(CHIPDLib* self, const PDLibDestroyParamList* params);
CDKResult PDLibConfigure(CHIPDLib* self, const PDLibConfigParams* params);
CDKResult PDLibProcess(CHIPDLib* self, const PDLibInputs* inputs, PDLibOutputs* outputs);

}  // namespace pdaf
}  // namespace vellor

#endif  // CAMERA_SUPPORT_PDLIBWRAPPER_PD_LIB_WRAPPER_H_
