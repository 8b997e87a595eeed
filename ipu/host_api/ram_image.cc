/*
 * Creates the device buffers behind memory images, describes their layout and fills instruction
 * images through a host mapping. The order is Allocate, SetDescription, Lock, write, Unlock:
 * SetDescription needs the buffer in order to share it and replaces the whole description, so it
 * must come before Lock stores the mapped address there. A vector image carries a second
 * description of the same buffer, in its own width, height and planes, and Setup takes the buffer
 * size from that one.
 */
#include "ipu/host_api/ram_image.h"

#include <cstring>
#include <fstream>

#include "base/logging.h"
#include "ipu/host_api/memory_allocator.h"
#include "ipu/host_api/ulx_device_buffer.h"

void StpRamImage::Allocate(uint64_t size_bytes) {
  UlxDeviceBufferHandle handle = nullptr;
  const UlxError err = UlxCreateDeviceBufferManaged(UlxOskelGetMemoryAllocator(), size_bytes,
                                                    kUlxDefaultDeviceBufferAlignment, 2, 2, &handle);
  CHECK(ULX_SUCCESS == err);
  // The handle is boxed so that copies of the pointer share one count. The deleter needs the box
  // to release the device buffer, so the box goes last.
  buffer_ = std::shared_ptr<UlxDeviceBufferHandle>(new UlxDeviceBufferHandle(handle), [](UlxDeviceBufferHandle* h) {
    UlxDeleteDeviceBuffer(*h);
    delete h;
  });
}

void StpRamImage::SetDescription(uint64_t size_bytes) {
  // Counts 16-bit elements and divides them over four rows, rounding up: 64 bytes are 32 elements,
  // so the width is 8.
  const int64_t width = static_cast<int64_t>((size_bytes / 2 + 3) / 4);
  description_ = BufferDescription(DmaBufferLayout::Create(width, 4, 1, 16));
  description_.memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  description_.layout_ = BUFFER_LAYOUT_TILED;
  description_.shareable_ = false;
  description_.share_fd_ = -1;
  int32_t share_fd = -1;
  // Failing to share is tolerated: the description then stays unshareable with descriptor -1.
  if (UlxShareDeviceBuffer(*buffer_, &share_fd) == ULX_SUCCESS) {
    description_.shareable_ = true;
    description_.share_offset_bytes_ = 0;
    description_.share_fd_ = share_fd;
  }
}

void StpRamImage::Lock() {
  void* host_address = nullptr;
  const UlxError err = UlxLockDeviceBuffer(*buffer_, &host_address);
  CHECK(ULX_SUCCESS == err);
  description_.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  description_.base_address_ = static_cast<int64_t>(reinterpret_cast<uintptr_t>(host_address));
  locked_ = true;
}

void StpRamImage::Unlock() {
  const UlxError err = UlxUnlockDeviceBuffer(*buffer_);
  CHECK(ULX_SUCCESS == err);
  locked_ = false;
}

BufferDescription InstructionRamImage::ImageDescriptionForHost() {
  LOG(FATAL) << "Unimplemented code " << "ImageDescriptionForHost should not be used for " << "InstructionRam buffers";
  return BufferDescription();
}

void VectorRamImage::Lock() {
  StpRamImage::Lock();
  host_description_.memory_space_ = BUFFER_MEMORY_SPACE_HOST;
  // Both descriptions cover one buffer, so the address just mapped is copied over.
  host_description_.base_address_ = description_.base_address_;
}

void VectorRamImage::Setup(int64_t width, int64_t height, int64_t planes) {
  host_description_ = BufferDescription(DmaBufferLayout::Create(width, height, planes, 16));
  host_description_.memory_space_ = BUFFER_MEMORY_SPACE_NONE;
  host_description_.share_fd_ = -1;
  host_description_.layout_ = BUFFER_LAYOUT_TILED;
  host_description_.ComputeLayout();
  const uint64_t size = static_cast<uint64_t>(host_description_.ComputeSize());
  Allocate(size);
  SetDescription(size);
  initialized_ = true;
}

void LoadInstructionRamImage(StpRamImage* image, const std::vector<uint8_t>& program) {
  const uint64_t n = program.size();
  // n is the divisor of the wrap below, so an empty program must stop here.
  CHECK(n > 0);
  // 40 bytes become 71 / 32 * 32 = 64.
  const uint64_t size = (n + 31) / 32 * 32;
  image->Allocate(size);
  image->SetDescription(size);
  image->Lock();
  auto* bytes = reinterpret_cast<uint8_t*>(image->description_.base_address_);
  // XOR with 15 mirrors the index inside its 16-byte group: byte 0 takes program[15]. With n = 40,
  // byte 32 asks for 47 and wraps to program[7].
  for (uint64_t i = 0; i < size; ++i) bytes[i] = program[(i ^ 15) % n];
  image->Unlock();
  image->initialized_ = true;
}

UlxError LoadInstructionRamImageFromFile(StpRamImage* image, const std::string& path, uint64_t size_bytes) {
  // The file must hold the image (its first `size_bytes` bytes; any further bytes are not read):
  // checked before the image is touched.
  std::ifstream fin(path, std::ios::binary | std::ios::ate);
  // Opened at the end, so tellg gives the file length.
  if (!fin || static_cast<uint64_t>(fin.tellg()) < size_bytes) {
    LOG(ERROR) << "Error reading: " << path << " " << size_bytes;
    return ULX_INVALID_ARGUMENT;
  }
  fin.seekg(0);
  std::vector<char> buffer(size_bytes, 0);
  if (!fin.read(buffer.data(), static_cast<std::streamsize>(size_bytes))) {
    LOG(ERROR) << "Error reading: " << path << " " << size_bytes;
    return ULX_INVALID_ARGUMENT;
  }
  image->Allocate(size_bytes);
  image->SetDescription(size_bytes);
  image->Lock();
  // Copied straight, without the byte reversal used for assembled programs.
  memcpy(reinterpret_cast<void*>(image->description_.base_address_), buffer.data(), size_bytes);
  image->Unlock();
  return ULX_SUCCESS;
}
