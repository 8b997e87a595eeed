// IpuHardwareHal: the hardware abstraction over one open descriptor of the IPU device node.
//
// Every operation is one or more requests to the device's driver (through the platform's
// device-file seam). Threads may share an instance: the DMA channel table and the cached wait
// record are guarded by a lock, which is never held while a request blocks.
//
// The command processor builds its own revision of this source (IPU_HAL_CMDRUNNER_REVISION), against
// its base library and its hardware setup (ipu/command/hal/hardware_setup.h). It differs in these
// points: the capability request is the one of the device node that is open; failed requests that
// are logged as errors also carry the system's text for the error; arguments that break a check of
// the DMA, line-buffer and MIPI set-ups are refused with -EINVAL (the check's text logged) rather than
// stopping the program, since they come from the processor's clients; and it has the operations
// ReleaseBulkResources and one unnamed no-op more.
#ifndef IPU_HAL_IPU_HARDWARE_HAL_H_
#define IPU_HAL_IPU_HARDWARE_HAL_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/hal/hal.h"
#if defined(IPU_HAL_CMDRUNNER_REVISION)
#include "ipu/command/base/commandlineflags.h"
#include "ipu/command/hal/hardware_setup.h"
#else
#include "base/commandlineflags.h"
#include "ipu/hal/hardware_setup.h"
#endif

// Pad unaligned or short SRAM writes with zeros instead of a read-modify-write; sent with every
// linear write.
DECLARE_bool(sram_write_pad_to_align);

class IpuHardwareHal : public HalInterface {
 public:
  // Takes ownership of `fd` (an open descriptor of the IPU device); `ipu_desc` must outlive the HAL.
  IpuHardwareHal(int fd, const IpuDescription* ipu_desc);
#if defined(IPU_HAL_CMDRUNNER_REVISION)
  // `capabilities_request` is the capability request of the node that `fd` is open on.
  IpuHardwareHal(int fd, const IpuDescription* ipu_desc, unsigned long capabilities_request);
#endif
  ~IpuHardwareHal() override;
  IpuHardwareHal(const IpuHardwareHal&) = delete;
  IpuHardwareHal& operator=(const IpuHardwareHal&) = delete;

  // Device. Initialize reads the capabilities and sizes the DMA channel table; it must precede any
  // DMA operation. A successful reset of the IPU, of the DMA engine or of one channel also forgets
  // the read-back that the reset channels were waiting for.
  int Initialize() override;
  int UnnamedOperation0() override { LOG(FATAL) << "Unimplemented code "; }
  int ResetIpu() override;
  int ResetDma() override;
  int ResetDmaChannel(int32_t dma_id, int32_t channel_id) override;

  // DMA. The DMA id must be 0. AttachDmaBuffer answers -EINVAL for a channel id outside the
  // channel table.
  int AttachDmaBuffer(int32_t dma_id, int32_t channel_id,
                      const ulx_hal::DmaChannelConfig& dma_channel_config, bool auto_start,
                      bool notify_on_done) override;
  int StartDmaTransfer(int32_t dma_id, int32_t channel_id) override;
  // Interrupt id -1 unbinds.
  int BindDmaInterrupt(int32_t dma_id, int32_t channel_id, int32_t interrupt_id) override;
  int WriteToBuffer(const BufferDescription& buffer, void* dst_address, size_t size,
                    const void* data) override;
  int ReadFromBuffer(const BufferDescription& buffer, const void* src_address, size_t size,
                     void* data) override;

  // Stencil processors (ids from 1).
  int StartProcessor(int32_t stp_id) override;
  int StopProcessor(int32_t stp_id) override;
  int GetProgramState(int32_t stp_id, ProcessorState* state) override;
  int GetProgramCounter(int32_t stp_id, int32_t* program_counter) override;
  int UnnamedQuery0() override { return NotImplemented(); }
  int UnnamedQuery1() override { return NotImplemented(); }
  int UnnamedQuery2() override { return NotImplemented(); }
  int GetAllProcessorStates(uint64_t* enabled_mask, uint64_t* stalled_mask) override;
  int ResumeProcessor(int32_t stp_id) override;
  int ResetProcessor(int32_t stp_id) override;
  int ResetAllProcessors() override;

  // Interrupts. WaitForInterrupts answers 0, -ENOMEM, -ECANCELED or the driver's -errno; after a
  // successful wait it reads back the data of finished DMA transfers into host memory.
  int PollInterrupt(const ulx_hal::WaitInterrupts& wait_interrupts,
                    ulx_hal::TriggeredInterrupts* triggered_interrupts) override;
  int WaitForInterrupts(const ulx_hal::WaitInterrupts& wait_interrupts,
                        ulx_hal::TriggeredInterrupts* triggered_interrupts) override;
  bool WaitForAllStpsIdle() override;

  // Performance monitors.
  int PerformanceMonitorAllocate(proto::PerformanceMonitorBlock block) override;
  int PerformanceMonitorRelease(proto::PerformanceMonitorBlock block) override;
  int PerformanceMonitorConfigWrite(proto::PerformanceMonitorBlock block, int32_t core_id,
                                    int32_t counter_id,
                                    const proto::PerformanceMonitorConfig& config) override;
  int PerformanceMonitorValueRead(proto::PerformanceMonitorBlock block, int32_t core_id,
                                  int32_t counter_id, PerformanceMonitorValue* value) override;
  int PerformanceMonitorValueWrite(proto::PerformanceMonitorBlock block, int32_t core_id,
                                   int32_t counter_id, const PerformanceMonitorValue& value) override;
  int PerformanceMonitorEnable(proto::PerformanceMonitorBlock block, int32_t core_id, bool enable,
                               int32_t channel_id_0, int32_t channel_id_1,
                               int32_t rd_pointer) override;

  bool GetProcessorIdle(int32_t stp_id) override;
  // The driver acknowledges interrupts when a wait delivers them.
  int AcknowledgeInterrupts(uint64_t /*interrupt_mask*/) override { return 0; }

  int SetupLineBuffer(int32_t lbp_id, int32_t lb_id, const LinebufferConfig& config) override;
  int UnnamedOperation1() override { return 0; }
  int UnnamedOperation2() override { return 0; }

  int ConfigureMipiInputStream(int32_t stream_id, const ulx_hal::MipiStreamConfig& stream_config,
                               bool enable) override;
  int EnableMipiInputStream(int32_t stream_id, int32_t count, bool flag) override;
  int EnableMipiInputStreams(const std::vector<int32_t>& stream_ids, int32_t count,
                             bool flag) override;
  int EnableAllMipiInputStreams(int32_t count, bool flag) override;
  int DisableMipiInputStream(int32_t stream_id) override;
  int DisableMipiInputStreams(const std::vector<int32_t>& stream_ids) override;
  int DisableAllMipiInputStreams() override;
  int ResetMipiInputStream(int32_t stream_id) override;
  int CleanupMipiInputStream(int32_t stream_id) override;
#if defined(IPU_HAL_CMDRUNNER_REVISION)
  int UnnamedOperation3() override { return 0; }
  int UnnamedOperation4() override { return 0; }
  int UnnamedOperation5() override { return 0; }
  int UnnamedOperation6() override { return 0; }
#else
  // The device binds a stream's interrupts itself: the hooks have nothing to do.
  int MipiInputInterruptHookA(int32_t) override { return 0; }
  int MipiInputInterruptHookB(int32_t) override { return 0; }
  int MipiInputInterruptReleaseA(int32_t) override { return 0; }
  int MipiInputInterruptReleaseB(int32_t) override { return 0; }
#endif
  int BindMipiInputStreamInterrupt(int32_t stream_id, int32_t interrupt_id) override;
  int UnnamedOperation7() override { LOG(FATAL) << "Unimplemented code "; }

  int ConfigureMipiOutputStream(int32_t stream_id, const ulx_hal::MipiStreamConfig& stream_config,
                                bool enable) override;
  int EnableMipiOutputStream(int32_t stream_id, int32_t count, bool flag) override;
  int EnableMipiOutputStreams(const std::vector<int32_t>& stream_ids, int32_t count,
                              bool flag) override;
  int EnableAllMipiOutputStreams(int32_t count, bool flag) override;
  int DisableMipiOutputStream(int32_t stream_id) override;
  int DisableMipiOutputStreams(const std::vector<int32_t>& stream_ids) override;
  int DisableAllMipiOutputStreams() override;
  int ResetMipiOutputStream(int32_t stream_id) override;
  int CleanupMipiOutputStream(int32_t stream_id) override;
#if defined(IPU_HAL_CMDRUNNER_REVISION)
  int UnnamedOperation8() override { return 0; }
  int UnnamedOperation9() override { return 0; }
#else
  int MipiOutputInterruptHook(int32_t) override { return 0; }
  int MipiOutputInterruptRelease(int32_t) override { return 0; }
#endif
  int UnnamedOperation10() override { LOG(FATAL) << "Unimplemented code "; }
  int BindMipiOutputStreamInterrupt(int32_t stream_id, int32_t interrupt_id) override;
  int UnnamedOperation11() override { return 0; }

  int BindStpInterrupt(int32_t stp_id, int32_t interrupt_id) override;
  int SetupStencilProcessor(int32_t stp_id, const std::string& program_text) override;
  int SetupStencilProcessor(int32_t stp_id, const std::vector<uint8_t>& program_image) override;
  int ClearStpPcHistogram(uint64_t stp_mask) override;
  int EnableStpPcHistogram(uint64_t stp_mask) override;
  int ReadStpPcHistogram(int32_t stp_id, StpPcHistogram* histogram) override;
  int SetStpProgramName(int32_t /*stp_id*/, const std::string& /*program_name*/) override {
    return 0;
  }
  int WriteNamedBuffer(int32_t /*stp_id*/, const std::string& /*buffer_name*/, int32_t /*index*/,
                       int32_t /*x*/, int32_t /*y*/, int32_t /*value*/) override {
    LOG(FATAL) << "Unimplemented code " << "Named buffers are not supported in hardware HAL";
  }
  // Memories. The source of a write and the destination of a read must be host memory. Vector
  // transfers (vector memory, sheet, spill, vector, shift and temp registers) move one sheet of
  // 16-bit lanes per plane, one lane group per request; the sheet is the processor's array, with
  // its halo for the sheet memory and the shift registers.
  int WriteBlobToMemory(const BufferDescription& source,
                        const common::hardware::MemoryIdentifier& memory) override;
  int ReadBlobFromMemory(const common::hardware::MemoryIdentifier& memory, int32_t size_bytes,
                         const common::hardware::MemoryRegion& destination) override;
  // One linear write of the whole source into the line-buffer pool memory at the identifier's
  // offset.
  int WriteBlobToLineBufferMemory(const BufferDescription& source,
                                  const common::hardware::MemoryIdentifier& memory);

  // Resources: 0 or -errno. Allocation failures log at WARNING, release failures at ERROR.
  int AllocateProcessor(int32_t stp_id) override;
  int AllocateLineBufferPool(int32_t lbp_id) override;
  int AllocateDmaChannel(int32_t channel_id) override;
  int AllocateInterrupt(int32_t interrupt_id) override;
  int AllocateMipiInputStream(int32_t stream_id) override;
  int AllocateMipiOutputStream(int32_t stream_id) override;
  int AllocateBulkResources(uint64_t stp_id_mask, uint64_t lbp_id_mask,
                            uint64_t dma_channel_id_mask, uint64_t interrupt_id_mask,
                            int64_t timeout_ns) override;
#if defined(IPU_HAL_CMDRUNNER_REVISION)
  int UnnamedOperation15() override { return 0; }
#endif
  int ReleaseProcessor(int32_t stp_id) override;
  int FreeLineBufferPool(int32_t lbp_id) override;
  int ReleaseDmaChannel(int32_t channel_id) override;
  int ReleaseInterrupt(int32_t interrupt_id) override;
  int ReleaseMipiInputStream(int32_t stream_id) override;
  int ReleaseMipiOutputStream(int32_t stream_id) override;
#if defined(IPU_HAL_CMDRUNNER_REVISION)
  // Also forgets the read-backs that the released DMA channels were waiting for.
  int ReleaseBulkResources() override;
#endif

  void* UnnamedQuery3() override { return nullptr; }
  void* UnnamedQuery4() override { return nullptr; }
  int UnnamedOperation12() override { LOG(FATAL) << "Unimplemented code "; }
  int UnnamedOperation13() override { LOG(FATAL) << "Unimplemented code "; }
  int UnnamedOperation14() override { LOG(FATAL) << "Unimplemented code "; }
  void* UnnamedQuery5() override { return nullptr; }
  void OnDeviceDelete() override {}

 private:
  // A host buffer waiting for the data of a DMA transfer into DRAM.
  struct DmaChannelEntry {
    void* buf = nullptr;
    int64_t len_bytes = 0;
  };

  static int NotImplemented() {
    LOG(ERROR) << "Not implemented";
    return 0;
  }

  // Issues a request whose argument is the value itself: 0, or -errno (errno is left set).
  int IssueValue(unsigned long request, int64_t value);
  // Issues a request with the address of its record.
  int IssueRecord(unsigned long request, void* record);
  // Reads back the data of finished DMA transfers into their host buffers.
  int DrainDmaReadBacks();
  // Forgets the pending read-back of every channel, or of one.
  void ForgetDmaReadBacks();
  void ForgetDmaReadBack(int32_t channel_id);
  // Takes the cached wait record for the wait set (building it anew for another set) and returns a
  // copy of it to wait on; empty when no memory is left.
  std::vector<uint8_t> TakeWaitRecord(const ulx_hal::WaitInterrupts& wait_interrupts);
  // Keeps what the driver wrote into the copy, while the cache still belongs to the same set.
  void KeepWaitRecord(uint64_t mask, const std::vector<uint8_t>& record);

  // Memory transfers of the stencil processors.
  int WriteStpLinear(const BufferDescription& source,
                     const common::hardware::MemoryIdentifier& memory);
  int WriteStpVector(const BufferDescription& source,
                     const common::hardware::MemoryIdentifier& memory);
  int WriteStpBroadcast(const BufferDescription& source,
                        const common::hardware::MemoryIdentifier& memory);
  int ReadStpVector(const common::hardware::MemoryIdentifier& memory, int32_t size_bytes,
                    const common::hardware::MemoryRegion& destination);
  // The plane field of the first vector of a vector transfer.
  int32_t FirstVectorPlane(const common::hardware::MemoryIdentifier& memory) const;

  // The input (`input` true) and output twins of the MIPI stream operations.
  int ConfigureMipiStream(bool input, int32_t stream_id,
                          const ulx_hal::MipiStreamConfig& stream_config, bool enable);
  int EnableMipiStreams(bool input, uint32_t mask, int32_t count, bool flag);
  int DisableMipiStreams(bool input, uint32_t mask);
  int ResetOrCleanupMipiStream(bool input, bool reset, int32_t stream_id);
  int BindMipiStreamInterrupt(bool input, int32_t stream_id, int32_t interrupt_id);

  const IpuDescription* ipu_desc_;
  unsigned long capabilities_request_;
  // Guards the DMA channel table, the channel count and the cached wait record.
  std::mutex mutex_;
  std::vector<DmaChannelEntry> dma_channels_;
  int fd_;
  uint32_t num_dma_channels_ = 0;
  uint64_t wait_mask_ = 0;
  void* wait_record_ = nullptr;
  size_t wait_record_size_ = 0;
};

#endif  // IPU_HAL_IPU_HARDWARE_HAL_H_
