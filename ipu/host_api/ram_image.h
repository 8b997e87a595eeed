// Instruction and vector memory images of a stencil processor: device buffers laid out exactly as the
// target memory, with the description that tells the DMA and the upload code where the image lives.
// An instruction image holds an STP program (from an assembled program or an image file); a vector
// image holds parameter data, and each device keeps a pool of them for uploads.
#ifndef IPU_HOST_API_RAM_IMAGE_H_
#define IPU_HOST_API_RAM_IMAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipu/hal/buffer_description.h"
#include "ipu/host_api/ulx_api.h"

class StpRamImage {
 public:
  StpRamImage() = default;
  virtual ~StpRamImage() = default;

  // Locks the buffer: the description points at its host mapping.
  virtual void Lock();
  virtual void Unlock();
  // The image as the host sees it (vector images only).
  virtual BufferDescription ImageDescriptionForHost() = 0;
  // A device buffer of `size_bytes` from the session's allocator (alignment 64, heap 2, flags 2).
  virtual void Allocate(uint64_t size_bytes);
  // Four rows of 16-bit elements covering the buffer, tiled, with the buffer's shared descriptor.
  virtual void SetDescription(uint64_t size_bytes);

  // The name of the program an instruction image holds (empty for vector images).
  const std::string& name() const { return name_; }
  void set_name(const std::string& name) { name_ = name; }
  bool initialized() const { return initialized_; }
  bool locked() const { return locked_; }
  const BufferDescription& description() const { return description_; }
  UlxDeviceBufferHandle buffer() const { return buffer_ ? *buffer_ : nullptr; }

 protected:
  friend void LoadInstructionRamImage(StpRamImage* image, const std::vector<uint8_t>& program);
  friend UlxError LoadInstructionRamImageFromFile(StpRamImage* image, const std::string& path, uint64_t size_bytes);

  // Deletes the handle (UlxDeleteDeviceBuffer) when the last owner lets go.
  std::shared_ptr<UlxDeviceBufferHandle> buffer_;
  BufferDescription description_;
  std::string name_;
  bool initialized_ = false;
  bool locked_ = false;
};

class InstructionRamImage : public StpRamImage {
 public:
  // Stops the program: an instruction image has no host description.
  BufferDescription ImageDescriptionForHost() override;
};

class VectorRamImage : public StpRamImage {
 public:
  void Lock() override;
  BufferDescription ImageDescriptionForHost() override { return host_description_; }
  // Gives the image memory for `planes` planes of width x height 16-bit elements, tiled.
  void Setup(int64_t width, int64_t height, int64_t planes);

 private:
  BufferDescription host_description_;
};

// Fills an instruction image from an assembled program: the image is the program rounded up to whole
// 32-byte words, each 16-byte group byte-reversed, indices past the program's end wrapping to its
// start. The image ends unlocked and initialised.
void LoadInstructionRamImage(StpRamImage* image, const std::vector<uint8_t>& program);
// Fills an instruction image from the first `size_bytes` bytes of an image file, which holds the
// image as it lies in memory (bytes beyond are ignored). A file that cannot be read, or is shorter,
// is refused (ULX_INVALID_ARGUMENT, with the line "Error reading: <path> <size>") before the image is
// touched.
UlxError LoadInstructionRamImageFromFile(StpRamImage* image, const std::string& path, uint64_t size_bytes);

#endif  // IPU_HOST_API_RAM_IMAGE_H_
