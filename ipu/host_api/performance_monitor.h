// The hardware performance counters of one job.
//
// The IPU counts events in five kinds of block (bus interface, MMU, DMA, line-buffer pools and STPs);
// each block instance has 4 counters (DMA) or 2 (the others) and is enabled with one block
// configuration (channel 0, channel 1, read pointer) at a time. A job's monitor collects counter
// requests, programs and clears them in one pass before the run, enables the instances, and after the
// run disables them and reads the values. Every hardware access goes through the device's HAL.
#ifndef IPU_HOST_API_PERFORMANCE_MONITOR_H_
#define IPU_HOST_API_PERFORMANCE_MONITOR_H_

#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "ipu/hal/hal.h"
#include "ipu/host_api/ulx_api.h"
#include "host_sw/api/proto/performance_monitor_config.pb.h"

struct PerformanceMonitorOperation {
  bool inv = false;
  int32_t sel = 0;
  int32_t match = 0;
  int32_t mask = 0;
};

// One counter request for one block instance.
struct PerformanceMonitorCounterConfig {
  int32_t block = 0;  // proto::PerformanceMonitorBlock
  int32_t core_id = 0;
  int32_t mode = 0;  // proto::PerformanceMonitorMode
  PerformanceMonitorOperation dec;
  PerformanceMonitorOperation inc;
  int32_t threshold = 0;
  int32_t channel_id_0 = 0;
  int32_t channel_id_1 = 0;
  int32_t rd_pointer = 0;

  // Block, core, channel 0, channel 1, read pointer, mode, dec.inv, the dec triple (sel, match,
  // mask), inc.inv, the inc triple, threshold.
  bool operator<(const PerformanceMonitorCounterConfig& other) const;
};

class PerformanceMonitor {
 public:
  static constexpr int32_t kStatusOutOfRange = 1;
  static constexpr int32_t kStatusNotConfigured = 1;
  static constexpr int32_t kStatusNoValue = 6;

  // The device must outlive the monitor.
  explicit PerformanceMonitor(UlxDevice* device) : device_(device) {}
  PerformanceMonitor(const PerformanceMonitor&) = delete;
  PerformanceMonitor& operator=(const PerformanceMonitor&) = delete;

  // Adds a request: 0, or 1 when a field is out of range (nothing is added). Allocates the block.
  int32_t AddConfig(const PerformanceMonitorCounterConfig& config);
  // Programs the pending requests of the blocks in `block_mask` (bit b: block b) and enables their
  // instances: 0, or 1 when the requests do not fit in one pass (nothing is enabled then).
  int32_t Configure(int32_t block_mask);
  // Disables the enabled instances and reads every programmed counter: 0.
  int32_t Collect();
  // The value read for `config`: 0, or 6 when there is none.
  int32_t GetValue(const PerformanceMonitorCounterConfig& config,
                   PerformanceMonitorValue* value) const;
  // Gives back every allocated block and forgets everything.
  void Release();
  // Instances of a block: STPs, LBPs, or 1 for the other blocks.
  int32_t NumInstances(int32_t block) const;

  // Counters per instance of a block.
  static int32_t NumCounters(int32_t block);

 private:
  using BlockConfig = std::tuple<int32_t, int32_t, int32_t>;  // channel 0, channel 1, read pointer
  using Instance = std::pair<int32_t, int32_t>;               // block, core
  using CounterConfigSet = std::set<PerformanceMonitorCounterConfig>;
  using BlockConfigMap = std::map<BlockConfig, CounterConfigSet>;

  bool InRange(const PerformanceMonitorCounterConfig& config) const;
  int32_t AllocateBlock(int32_t block);

  UlxDevice* device_;
  int32_t allocated_blocks_ = 0;
  std::map<Instance, BlockConfigMap> pending_;
  std::map<Instance, BlockConfig> in_use_;
  std::map<PerformanceMonitorCounterConfig, int32_t> counters_;
  std::map<PerformanceMonitorCounterConfig, PerformanceMonitorValue> values_;
};

#endif  // IPU_HOST_API_PERFORMANCE_MONITOR_H_
