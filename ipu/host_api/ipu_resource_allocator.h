// The IPU resources a device holds: stencil processors (STPs), line-buffer pools (LBPs), DMA channels,
// interrupts and MIPI input and output streams with the DMA channel that serves each stream.
//
// The kernel driver grants each resource to one owner among the processes that open the IPU. An
// allocator asks the HAL for the resources once (one allocating operation), remembers the ids it holds
// and binds their interrupts. Destroying it frees only its lists: the device's HAL and hardware setup
// close their handles on the IPU node afterwards, which gives everything back.
#ifndef IPU_HOST_API_IPU_RESOURCE_ALLOCATOR_H_
#define IPU_HOST_API_IPU_RESOURCE_ALLOCATOR_H_

#include <cstdint>
#include <vector>

#include "absl/time/time.h"
#include "ipu/hal/hal.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/host_api/ulx_api.h"

// Numbers of core resources wanted.
struct IpuCoreResourceCounts {
  int32_t num_stps = 0;
  int32_t num_lbps = 0;
  int32_t num_dma_channels = 0;
};

// Streams wanted per MIPI interface: entry i is the number of streams on interface i.
struct IpuMipiStreamCounts {
  std::vector<int32_t> input;
  std::vector<int32_t> output;
};

// Core resources by id.
struct IpuCoreResourceIds {
  std::vector<int32_t> stp_ids;
  std::vector<int32_t> lbp_ids;
  std::vector<int32_t> dma_channel_ids;
};

// MIPI streams by id.
struct IpuMipiStreamIds {
  std::vector<int32_t> input;
  std::vector<int32_t> output;
};

class IpuResourceAllocator {
 public:
  virtual ~IpuResourceAllocator() = default;

  virtual UlxError TryAllocateAllCoreResources() = 0;
  virtual UlxError AllocateAvailableCoreResources() = 0;
  virtual UlxError AllocateAvailableResources() = 0;
  virtual UlxError AllocateAvailableCoreResourcesWithMipi(const IpuMipiStreamCounts& mipi) = 0;
  virtual UlxError AllocateNumberOfResources(const IpuCoreResourceCounts& core,
                                             const IpuMipiStreamCounts& mipi, bool best_effort) = 0;
  virtual UlxError AllocateSpecificResources(const IpuCoreResourceIds& core,
                                             const IpuMipiStreamIds& mipi) = 0;
  virtual UlxError AllocateAllCoreResourcesBlocking(absl::Duration timeout) = 0;
  virtual UlxError AllocateSpecificCoreResourcesBlocking(const IpuCoreResourceIds& core,
                                                         absl::Duration timeout) = 0;
  virtual UlxError BindInterrupts() = 0;
};

class SimpleIpuResourceAllocator : public IpuResourceAllocator {
 public:
  enum AllocState : int32_t { kAllocNotAlloc = 0, kAllocSuccess = 1, kAllocFailed = 2 };

  // Both must outlive the allocator.
  SimpleIpuResourceAllocator(const IpuDescription* ipu_desc, HalInterface* hal)
      : ipu_desc_(ipu_desc), hal_(hal) {}
  SimpleIpuResourceAllocator(const SimpleIpuResourceAllocator&) = delete;
  SimpleIpuResourceAllocator& operator=(const SimpleIpuResourceAllocator&) = delete;
  ~SimpleIpuResourceAllocator() override = default;

  // A blocking allocation of every core resource that does not wait.
  UlxError TryAllocateAllCoreResources() override;
  // Best effort: every core resource that is free, no MIPI stream.
  UlxError AllocateAvailableCoreResources() override;
  // Best effort for the core resources, strict for every stream of every MIPI interface (only the
  // first output interface when the output interfaces share their DMA channels).
  UlxError AllocateAvailableResources() override;
  // Best effort for the core resources, strict for the given MIPI counts.
  UlxError AllocateAvailableCoreResourcesWithMipi(const IpuMipiStreamCounts& mipi) override;
  // MIPI streams first (always strict), then the core counts: free ids in ascending order, skipping
  // ids another owner holds. Best effort succeeds with what the core step could take.
  UlxError AllocateNumberOfResources(const IpuCoreResourceCounts& core,
                                     const IpuMipiStreamCounts& mipi, bool best_effort) override;
  // Exactly the listed ids; fails at once when one is held elsewhere.
  UlxError AllocateSpecificResources(const IpuCoreResourceIds& core,
                                     const IpuMipiStreamIds& mipi) override;
  // Every core resource of the IPU, waiting in the driver up to `timeout` until all are free.
  UlxError AllocateAllCoreResourcesBlocking(absl::Duration timeout) override;
  // The listed core ids, waiting in the driver up to `timeout` until all are free.
  UlxError AllocateSpecificCoreResourcesBlocking(const IpuCoreResourceIds& core,
                                                 absl::Duration timeout) override;
  // Binds the interrupts of what is held; ULX_INVALID_ARGUMENT before a successful allocation. A
  // failed bind unbinds what was bound, releases everything and answers ULX_FAILURE.
  UlxError BindInterrupts() override;

  // The lists; each stops the program unless the allocation succeeded.
  const std::vector<int32_t>& stp_ids() const { return Checked(stp_ids_); }
  const std::vector<int32_t>& lbp_ids() const { return Checked(lbp_ids_); }
  const std::vector<int32_t>& dma_channel_ids() const { return Checked(dma_channel_ids_); }
  const std::vector<int32_t>& mipi_input_dma_channel_ids() const { return Checked(mipi_input_dma_channel_ids_); }
  const std::vector<int32_t>& mipi_output_dma_channel_ids() const { return Checked(mipi_output_dma_channel_ids_); }
  const std::vector<int32_t>& mipi_input_interrupt_ids() const { return Checked(mipi_input_interrupt_ids_); }
  const std::vector<int32_t>& mipi_output_interrupt_ids() const { return Checked(mipi_output_interrupt_ids_); }
  // Also without a successful allocation (for tests and diagnostics).
  const std::vector<int32_t>& interrupt_ids() const { return interrupt_ids_; }
  const std::vector<int32_t>& mipi_input_stream_ids() const { return mipi_input_stream_ids_; }
  const std::vector<int32_t>& mipi_output_stream_ids() const { return mipi_output_stream_ids_; }
  AllocState alloc_state() const { return static_cast<AllocState>(alloc_state_); }

  // Blocking allocation of the listed ids (see AllocateSpecificCoreResourcesBlocking).
  UlxError WaitForSpecificCoreResources(const std::vector<int32_t>& stp_ids,
                                        const std::vector<int32_t>& lbp_ids,
                                        const std::vector<int32_t>& dma_channel_ids,
                                        absl::Duration timeout);

 private:
  // What one step took before it is moved onto the member lists.
  struct Taken;

  UlxError AllocateMipiByCount(const IpuMipiStreamCounts& mipi);
  UlxError AllocateCoreByCount(const IpuCoreResourceCounts& core, bool best_effort);
  UlxError AllocateMipiById(const IpuMipiStreamIds& mipi);
  UlxError AllocateCoreById(const IpuCoreResourceIds& core);
  // The DMA channel that serves a stream, or -1 when the id lies outside every interface.
  int32_t MipiDmaChannel(bool output, int32_t stream_id) const;
  int32_t StpInterrupt(int32_t stp_id) const;
  int32_t MipiInterrupt(bool output, int32_t stream_id) const;
  // Takes a MIPI stream and its interrupt together (each refused exactly when the other is, a fatal
  // check otherwise); whether the stream was refused.
  bool AllocateMipiStreamAndInterrupt(bool output, int32_t stream);
  bool HeldForMipi(int32_t dma_channel_id) const;
  void ReleaseTaken(Taken* taken);
  void ReleaseMipiLists();
  void ReleaseAllLists();
  UlxError Finish(UlxError status);
  // `list`, once the allocation succeeded.
  const std::vector<int32_t>& Checked(const std::vector<int32_t>& list) const;
  // Moves what a MIPI step took onto the member lists.
  void KeepMipi(Taken* taken);

  int32_t alloc_state_ = kAllocNotAlloc;
  const IpuDescription* ipu_desc_;
  HalInterface* hal_;
  std::vector<int32_t> stp_ids_;
  std::vector<int32_t> lbp_ids_;
  std::vector<int32_t> dma_channel_ids_;
  std::vector<int32_t> interrupt_ids_;
  std::vector<int32_t> mipi_input_stream_ids_;
  std::vector<int32_t> mipi_output_stream_ids_;
  std::vector<int32_t> mipi_input_dma_channel_ids_;
  std::vector<int32_t> mipi_output_dma_channel_ids_;
  std::vector<int32_t> mipi_input_interrupt_ids_;
  std::vector<int32_t> mipi_output_interrupt_ids_;
  // The MIPI interrupts of the streams held, so that a failed step can give them back.
  std::vector<int32_t> mipi_stream_interrupt_ids_;
};

#endif  // IPU_HOST_API_IPU_RESOURCE_ALLOCATOR_H_
