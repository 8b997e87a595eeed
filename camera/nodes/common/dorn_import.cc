// Import of a request's buffers into the buffer library (warping node only).
#include "camera/nodes/common/vlor_chi_utils.h"
#include "platform/camera/dorn/dorn_api.h"

namespace {

// Each image is imported as one region, starting at its first plane and described by that plane's
// descriptor: planes of 1000 and 500 bytes give one import of 1500.
void ImportList(const ChiImageList* list) {
  if (list == nullptr) return;
  uint32_t planes = list->numberOfPlanes;
  // The counts come from the host, so they are cut to the maximum before they bound the loops over
  // the list's arrays.
  if (planes > kChiMaxPlanes) {
    __android_log_print(ANDROID_LOG_ERROR, kVlorNoLogTag, "Image list has %u planes; only %u are imported.", planes,
                        kChiMaxPlanes);
    planes = kChiMaxPlanes;
  }
  uint32_t images = list->imageCount;
  if (images > kChiMaxImagesPerList) {
    __android_log_print(ANDROID_LOG_ERROR, kVlorNoLogTag, "Image list has %u images; only %u are imported.", images,
                        kChiMaxImagesPerList);
    images = kChiMaxImagesPerList;
  }
  // The size is taken as 32 bits, as the library takes it.
  uint32_t total = 0;
  // Unsigned addition, so a sum past 32 bits wraps.
  for (uint32_t p = 0; p < planes; ++p) total += static_cast<uint32_t>(list->planeSize[p]);
  for (uint32_t k = 0; k < images; ++k) {
    const ChiImage& image = list->images[k];
    DornImportView(reinterpret_cast<uint64_t>(image.pAddr[0]), image.fd[0], total);
  }
}

}  // namespace

// Inputs go first, then outputs. Either array may be null, and so may a single entry, which
// ImportList skips.
void VlorChiUtils::ImportFramesToDorn(const ChiNodeProcessRequestInfo* process_request_info) {
  if (process_request_info == nullptr) return;
  const ChiNodeProcessRequestInfo& request = *process_request_info;
  if (request.phInputBuffer != nullptr) {
    for (uint32_t i = 0; i < request.inputNum; ++i) ImportList(request.phInputBuffer[i]);
  }
  if (request.phOutputBuffer != nullptr) {
    for (uint32_t i = 0; i < request.outputNum; ++i) ImportList(request.phOutputBuffer[i]);
  }
}
