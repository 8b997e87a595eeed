/*
 * Builds ready-to-run networks from a registered name and the caller's weights bytes. Static
 * objects put a factory callback for each listed network into the registry before main.
 * CreateKernletModel then looks the name up, measures the buffer against its own header, runs the
 * factory and offers the new network an aligned copy of the blob. That copy stays with its smart
 * pointer until the network accepts it, so a refusal frees it on return. Bad arguments are logged
 * and answered with null, whereas a factory that yields null stops the process.
 */
#include "ocr/glyphon/segmentation/kernlet_model_interface.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/callback.h"
#include "base/logging.h"
#include "ocr/glyphon/segmentation/kernlet_conv_front_ends.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"
#include "ocr/glyphon/segmentation/registerer.h"

namespace ocr {
namespace glyphon {

typedef registration::Registerer<KernletModelInterface> KernletRegisterer;

void AlignedFree::operator()(uint8_t* p) const { free(p); }

AlignedBlob AlignedAlloc(size_t alignment, size_t size) {
  void* p = nullptr;
  // posix_memalign may answer null for a size of 0, so an empty request asks for one byte and a
  // null result keeps meaning failure.
  if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) return AlignedBlob();
  return AlignedBlob(static_cast<uint8_t*>(p));
}

std::unique_ptr<KernletModelInterface> CreateKernletModel(const std::string& name,
                                                          const uint8_t* data, size_t size) {
  if (KernletRegisterer::Get()->Find(name) == nullptr) {
    LOG(ERROR) << name;
    return nullptr;
  }
  if (data == nullptr || size == 0) {
    LOG(ERROR) << "Invalid weights data buffer";
    return nullptr;
  }
  // The blob is the client's: it must hold its header, and the payload the header declares, before
  // a network reads either (a negative declared size is left to the network to refuse).
  if (size < static_cast<size_t>(kWeightsHeaderBytes)) {
    LOG(ERROR) << "Weights data buffer too short: " << size << " bytes, less than the "
               << kWeightsHeaderBytes << "-byte header";
    return nullptr;
  }
  const int32_t declared = DeclaredPayloadSize(data);
  // The subtraction cannot wrap, as size is at least the header here. It sets a minimum only: a
  // 32704-byte buffer declaring 32640 just passes (32704 - 64), and extra bytes are accepted and
  // copied too.
  if (declared >= 0 && size - kWeightsHeaderBytes < static_cast<size_t>(declared)) {
    LOG(ERROR) << "Weights data buffer too short: " << size << " bytes, the blob declares "
               << int64_t{kWeightsHeaderBytes} + declared;
    return nullptr;
  }
  std::unique_ptr<KernletModelInterface> model(KernletRegisterer::Get()->GetEntry(name).factory->Run());
  CHECK(model != nullptr);
  if (model->UsesExternalWeights()) {
    AlignedBlob copy = AlignedAlloc(model->ScratchAlignment(), size);
    if (copy == nullptr) {
      LOG(ERROR) << "Could not allocate " << size << " bytes for the weights";
      return nullptr;
    }
    memcpy(copy.get(), data, size);
    LOG(INFO) << "Loaded weights from data buffer, size " << size;
    if (!model->SetExternalWeights(copy.get())) {
      LOG(ERROR) << "Failed setting weights from external weights source.";
      return nullptr;
    }
    copy.release();  // the network owns it now
  }
  return model;
}

namespace {

// A constructor has no address to take, so this gives each network type a plain function for the
// table.
template <typename Network>
KernletModelInterface* MakeNetwork() {
  return new Network;
}

// One registration per network: registers before main, removes the name at exit.
class KernletRegistration {
 public:
  KernletRegistration(KernletNetworkIndex index, KernletModelInterface* (*factory)())
      : name_(kKernletNetworks[index].registered_name) {
    ResultCallback<KernletModelInterface*>* callback = NewPermanentCallback(factory);
    // A permanent callback does not delete itself after Run, so one that the registry turns down
    // must be deleted here.
    if (!KernletRegisterer::Get()->Register(name_, callback, kKernletNetworks[index].wrapper_path)) {
      delete callback;
    }
  }
  ~KernletRegistration() { delete KernletRegisterer::Get()->Unregister(name_); }

 private:
  const char* name_;
};

// The registered networks.
const KernletRegistration kRegistrations[] = {
    {kKernletJaConv, &MakeNetwork<KernletJaConv>},
    {kKernletLatinConvQuant, &MakeNetwork<KernletLatinConvQuant>},
    {kKernletZhConv, &MakeNetwork<KernletZhConv>},
    {kKernletRpnDetectorGraySpaceToDepthQuantized,
     &MakeNetwork<KernletRpnDetectorGraySpaceToDepthQuantized>},
    {kKernletRpnDetectorGraySpaceToDepthQuantizedV2,
     &MakeNetwork<KernletRpnDetectorGraySpaceToDepthQuantizedV2>},
    {kKernletRpnDetectorGraySpaceToDepthMiniQuantized,
     &MakeNetwork<KernletRpnDetectorGraySpaceToDepthMiniQuantized>},
};

}  // namespace

}  // namespace glyphon
}  // namespace ocr
