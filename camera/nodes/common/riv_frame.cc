// The frame description of a host image list and the HAL pixel format of a ChiFormat value.
#include "camera/nodes/common/vlor_chi_utils.h"

using veviroru_zozurez_oravor::common::RivFrame;

uint32_t VlorChiUtils::ChiFormatToHALFormat(uint32_t chi_format) {
  switch (chi_format) {
    case 1:
    case 15: return 0x10D;
    case 3: return 0x109;
    case 12: return 0x7FA30C09;
    case 13: return 0x7FA30C06;
    default: return 0x11F;
  }
}

RivFrame VlorChiUtils::ConvertRivFrame(const ChiImageList* image_list) {
  RivFrame frame;
  if (image_list == nullptr) return frame;
  const ChiImageList& list = *image_list;
  uint32_t planes = list.numberOfPlanes;
  // The cut keeps the address loop at the end inside pAddr.
  if (planes > kChiMaxPlanes) {
    __android_log_print(ANDROID_LOG_ERROR, kVlorNoLogTag, "Image list has %u planes; only %u are described.", planes,
                        kChiMaxPlanes);
    planes = kChiMaxPlanes;
  }
  const ChiImage& image = list.images[0];
  frame.format = ChiFormatToHALFormat(list.format);
  frame.address = reinterpret_cast<uint64_t>(image.pAddr[0]);
  frame.planes = planes;
  frame.width[0] = list.width;
  frame.height[0] = list.height;
  if (list.format == kChiFormatYUV420NV12 || list.format == kChiFormatFDYUV420NV12) {
    // Fills every slot whatever the plane count says, so a reader must go by frame.planes to know
    // which ones count.
    for (uint32_t p = 0; p < kChiMaxPlanes; ++p) {
      frame.width[p] = list.planes[p].width;
      frame.height[p] = list.planes[p].height;
      frame.stride[p] = list.planes[p].planeStride;
      frame.scanline[p] = list.planes[p].sliceHeight;
    }
  } else {
    // Words 32 and 36 of the list: the first two format parameters.
    frame.stride[0] = list.planes[0].width;
    // For the other formats these two fields carry stride and scanline, not dimensions. The
    // dimensions come from the list itself, and the slots after the first keep their defaults.
    frame.scanline[0] = list.planes[0].height;
  }
  frame.planeAddress[0] = reinterpret_cast<uint64_t>(image.pAddr[0]);
  // Starts at 1 because slot 0 is set even when the list reports no planes.
  for (uint32_t p = 1; p < planes; ++p) frame.planeAddress[p] = reinterpret_cast<uint64_t>(image.pAddr[p]);
  return frame;
}
