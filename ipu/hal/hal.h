// HalInterface: the hardware abstraction of one IPU. Every IPU operation of the host API, the graph
// executor and the command processor goes through it.
//
// Operations return 0 or a negative errno value unless stated otherwise; argument errors of the
// caller are fatal checks. The virtual operations are declared in the order the implementations and
// their callers rely on, including the operations that have no name of their own here (Unnamed...:
// operations of other back ends, which the hardware abstraction answers as a no-op or refuses): keep
// the order when adding to it.
//
// The command processor builds its own revision of this interface (compiled with
// IPU_HAL_CMDRUNNER_REVISION): two more operations, the release of every resource the device granted
// and one after the bulk allocation that has no name here, and the names its callers use for a few
// of the operations.
#ifndef IPU_HAL_HAL_H_
#define IPU_HAL_HAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host_sw/api/proto/performance_monitor_config.pb.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/hal/dma_channel_config.h"
#include "ipu/hal/interrupt_config.h"
#include "ipu/hal/linebuffer_config.h"
#include "ipu/hal/memory_identifier.h"
#include "ipu/hal/mipi_stream_config.h"

// What GetProgramState reports of one stencil processor.
struct ProcessorState {
  bool enabled = false;
  bool stalled = false;
  int32_t pc = 0;
};

// One performance-monitor counter.
struct PerformanceMonitorValue {
  int64_t count = 0;
  int32_t accumulator = 0;
  bool count_overflow = false;
  bool accumulator_overflow = false;
  bool accumulator_underflow = false;
};

// The program-counter histogram of one stencil processor: the value the driver reports with it and
// one sample count per instruction-memory entry (per program counter).
struct StpPcHistogram {
  uint64_t value = 0;
  std::vector<uint32_t> counts;
};

class HalInterface {
 public:
  virtual ~HalInterface();

  // Device.
  virtual int Initialize() = 0;
  virtual int UnnamedOperation0() = 0;
  virtual int ResetIpu() = 0;
  virtual int ResetDma() = 0;
  virtual int ResetDmaChannel(int32_t dma_id, int32_t channel_id) = 0;

  // DMA.
  virtual int AttachDmaBuffer(int32_t dma_id, int32_t channel_id,
                              const ulx_hal::DmaChannelConfig& dma_channel_config, bool auto_start,
                              bool notify_on_done) = 0;
  virtual int StartDmaTransfer(int32_t dma_id, int32_t channel_id) = 0;
  virtual int BindDmaInterrupt(int32_t dma_id, int32_t channel_id, int32_t interrupt_id) = 0;
  // Host copies between a mapped buffer address and caller memory. `buffer` is not used.
  virtual int WriteToBuffer(const BufferDescription& buffer, void* dst_address, size_t size,
                            const void* data) = 0;
  virtual int ReadFromBuffer(const BufferDescription& buffer, const void* src_address, size_t size,
                             void* data) = 0;

  // Stencil processors.
  virtual int StartProcessor(int32_t stp_id) = 0;
  virtual int StopProcessor(int32_t stp_id) = 0;
  virtual int GetProgramState(int32_t stp_id, ProcessorState* state) = 0;
  virtual int GetProgramCounter(int32_t stp_id, int32_t* program_counter) = 0;
  virtual int UnnamedQuery0() = 0;
  virtual int UnnamedQuery1() = 0;
  virtual int UnnamedQuery2() = 0;
  // Bit i of each mask stands for processor i; either output may be null.
  virtual int GetAllProcessorStates(uint64_t* enabled_mask, uint64_t* stalled_mask) = 0;
  virtual int ResumeProcessor(int32_t stp_id) = 0;
  virtual int ResetProcessor(int32_t stp_id) = 0;
  virtual int ResetAllProcessors() = 0;

  // Interrupts.
  virtual int PollInterrupt(const ulx_hal::WaitInterrupts& wait_interrupts,
                            ulx_hal::TriggeredInterrupts* triggered_interrupts) = 0;
  virtual int WaitForInterrupts(const ulx_hal::WaitInterrupts& wait_interrupts,
                                ulx_hal::TriggeredInterrupts* triggered_interrupts) = 0;
  virtual bool WaitForAllStpsIdle() = 0;

  // Performance monitors.
  virtual int PerformanceMonitorAllocate(proto::PerformanceMonitorBlock block) = 0;
  virtual int PerformanceMonitorRelease(proto::PerformanceMonitorBlock block) = 0;
  virtual int PerformanceMonitorConfigWrite(proto::PerformanceMonitorBlock block, int32_t core_id,
                                            int32_t counter_id,
                                            const proto::PerformanceMonitorConfig& config) = 0;
  virtual int PerformanceMonitorValueRead(proto::PerformanceMonitorBlock block, int32_t core_id,
                                          int32_t counter_id, PerformanceMonitorValue* value) = 0;
  virtual int PerformanceMonitorValueWrite(proto::PerformanceMonitorBlock block, int32_t core_id,
                                           int32_t counter_id,
                                           const PerformanceMonitorValue& value) = 0;
  virtual int PerformanceMonitorEnable(proto::PerformanceMonitorBlock block, int32_t core_id,
                                       bool enable, int32_t channel_id_0, int32_t channel_id_1,
                                       int32_t rd_pointer) = 0;

  virtual bool GetProcessorIdle(int32_t stp_id) = 0;
  virtual int AcknowledgeInterrupts(uint64_t interrupt_mask) = 0;

  // Line buffers.
  virtual int SetupLineBuffer(int32_t lbp_id, int32_t lb_id, const LinebufferConfig& config) = 0;
  virtual int UnnamedOperation1() = 0;
  virtual int UnnamedOperation2() = 0;

  // MIPI input streams.
  virtual int ConfigureMipiInputStream(int32_t stream_id,
                                       const ulx_hal::MipiStreamConfig& stream_config,
                                       bool enable) = 0;
  virtual int EnableMipiInputStream(int32_t stream_id, int32_t count, bool flag) = 0;
  virtual int EnableMipiInputStreams(const std::vector<int32_t>& stream_ids, int32_t count,
                                     bool flag) = 0;
  virtual int EnableAllMipiInputStreams(int32_t count, bool flag) = 0;
  virtual int DisableMipiInputStream(int32_t stream_id) = 0;
  virtual int DisableMipiInputStreams(const std::vector<int32_t>& stream_ids) = 0;
  virtual int DisableAllMipiInputStreams() = 0;
  virtual int ResetMipiInputStream(int32_t stream_id) = 0;
  virtual int CleanupMipiInputStream(int32_t stream_id) = 0;
#if defined(IPU_HAL_CMDRUNNER_REVISION)
  virtual int UnnamedOperation3() = 0;
  virtual int UnnamedOperation4() = 0;
  virtual int UnnamedOperation5() = 0;
  virtual int UnnamedOperation6() = 0;
#else
  // Hooks of a job's MIPI input interrupts: called when they are bound (A, then B when A gave 0)
  // and when they are cleared.
  virtual int MipiInputInterruptHookA(int32_t stream_id) = 0;
  virtual int MipiInputInterruptHookB(int32_t stream_id) = 0;
  virtual int MipiInputInterruptReleaseA(int32_t stream_id) = 0;
  virtual int MipiInputInterruptReleaseB(int32_t stream_id) = 0;
#endif
  virtual int BindMipiInputStreamInterrupt(int32_t stream_id, int32_t interrupt_id) = 0;
  virtual int UnnamedOperation7() = 0;

  // MIPI output streams.
  virtual int ConfigureMipiOutputStream(int32_t stream_id,
                                        const ulx_hal::MipiStreamConfig& stream_config,
                                        bool enable) = 0;
  virtual int EnableMipiOutputStream(int32_t stream_id, int32_t count, bool flag) = 0;
  virtual int EnableMipiOutputStreams(const std::vector<int32_t>& stream_ids, int32_t count,
                                      bool flag) = 0;
  virtual int EnableAllMipiOutputStreams(int32_t count, bool flag) = 0;
  virtual int DisableMipiOutputStream(int32_t stream_id) = 0;
  virtual int DisableMipiOutputStreams(const std::vector<int32_t>& stream_ids) = 0;
  virtual int DisableAllMipiOutputStreams() = 0;
  virtual int ResetMipiOutputStream(int32_t stream_id) = 0;
  virtual int CleanupMipiOutputStream(int32_t stream_id) = 0;
#if defined(IPU_HAL_CMDRUNNER_REVISION)
  virtual int UnnamedOperation8() = 0;
  virtual int UnnamedOperation9() = 0;
#else
  // Hooks of a job's MIPI output interrupts, when they are bound and when they are cleared.
  virtual int MipiOutputInterruptHook(int32_t stream_id) = 0;
  virtual int MipiOutputInterruptRelease(int32_t stream_id) = 0;
#endif
  virtual int UnnamedOperation10() = 0;
  virtual int BindMipiOutputStreamInterrupt(int32_t stream_id, int32_t interrupt_id) = 0;
  virtual int UnnamedOperation11() = 0;

  // Stencil-processor programs and memories.
  virtual int BindStpInterrupt(int32_t stp_id, int32_t interrupt_id) = 0;
  virtual int SetupStencilProcessor(int32_t stp_id, const std::string& program_text) = 0;
  // The program text is sent with its terminating zero byte; a program image as its bytes.
  virtual int SetupStencilProcessor(int32_t stp_id, const std::vector<uint8_t>& program_image) = 0;
  // Masks have bit i for processor i.
  virtual int ClearStpPcHistogram(uint64_t stp_mask) = 0;
  virtual int EnableStpPcHistogram(uint64_t stp_mask) = 0;
  virtual int ReadStpPcHistogram(int32_t stp_id, StpPcHistogram* histogram) = 0;
  // Names a processor's program for simulators; no effect on hardware.
  virtual int SetStpProgramName(int32_t stp_id, const std::string& program_name) = 0;
  // One element of a named buffer of a simulator back end.
  virtual int WriteNamedBuffer(int32_t stp_id, const std::string& buffer_name, int32_t index,
                               int32_t x, int32_t y, int32_t value) = 0;
  // Moves the bytes of a host buffer into a stencil-processor or line-buffer-pool memory, and
  // `size_bytes` of such a memory into a host region: 0, -EOPNOTSUPP for what the back end cannot
  // move, or a negative errno.
  virtual int WriteBlobToMemory(const BufferDescription& source,
                                const common::hardware::MemoryIdentifier& memory) = 0;
  virtual int ReadBlobFromMemory(const common::hardware::MemoryIdentifier& memory,
                                 int32_t size_bytes,
                                 const common::hardware::MemoryRegion& destination) = 0;

  // Resource ownership.
  virtual int AllocateProcessor(int32_t stp_id) = 0;
  virtual int AllocateLineBufferPool(int32_t lbp_id) = 0;
  virtual int AllocateDmaChannel(int32_t channel_id) = 0;
  virtual int AllocateInterrupt(int32_t interrupt_id) = 0;
  virtual int AllocateMipiInputStream(int32_t stream_id) = 0;
  virtual int AllocateMipiOutputStream(int32_t stream_id) = 0;
  // STP ids start at 1: bit i of `stp_id_mask` stands for processor i.
  virtual int AllocateBulkResources(uint64_t stp_id_mask, uint64_t lbp_id_mask,
                                    uint64_t dma_channel_id_mask, uint64_t interrupt_id_mask,
                                    int64_t timeout_ns) = 0;
#if defined(IPU_HAL_CMDRUNNER_REVISION)
  virtual int UnnamedOperation15() = 0;
#endif
  virtual int ReleaseProcessor(int32_t stp_id) = 0;
  virtual int FreeLineBufferPool(int32_t lbp_id) = 0;
  virtual int ReleaseDmaChannel(int32_t channel_id) = 0;
  virtual int ReleaseInterrupt(int32_t interrupt_id) = 0;
  virtual int ReleaseMipiInputStream(int32_t stream_id) = 0;
  virtual int ReleaseMipiOutputStream(int32_t stream_id) = 0;
#if defined(IPU_HAL_CMDRUNNER_REVISION)
  // Gives back every resource the device granted to this client.
  virtual int ReleaseBulkResources() = 0;
#endif

  virtual void* UnnamedQuery3() = 0;
  virtual void* UnnamedQuery4() = 0;
  virtual int UnnamedOperation12() = 0;
  virtual int UnnamedOperation13() = 0;
  virtual int UnnamedOperation14() = 0;
  virtual void* UnnamedQuery5() = 0;
  // Called by the owner just before the hardware abstraction is deleted.
  virtual void OnDeviceDelete() = 0;

#if defined(IPU_HAL_CMDRUNNER_REVISION)
  // The command processor's names of five operations.
  int GetCapabilities() { return Initialize(); }
  int AcquirePerformanceMonitor(proto::PerformanceMonitorBlock block) {
    return PerformanceMonitorAllocate(block);
  }
  int ReleasePerformanceMonitor(proto::PerformanceMonitorBlock block) {
    return PerformanceMonitorRelease(block);
  }
  int BindMipiInputInterrupt(int32_t stream_id, int32_t interrupt_id) {
    return BindMipiInputStreamInterrupt(stream_id, interrupt_id);
  }
  int BindMipiOutputInterrupt(int32_t stream_id, int32_t interrupt_id) {
    return BindMipiOutputStreamInterrupt(stream_id, interrupt_id);
  }
#endif
};

#endif  // IPU_HAL_HAL_H_
