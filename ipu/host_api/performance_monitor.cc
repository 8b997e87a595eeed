/*
 * Moves counter requests through a chain of maps: AddConfig checks a request and files it in
 * pending_ under its instance and block configuration, Configure programs it into a numbered
 * hardware counter and keeps the number in counters_, and Collect reads that counter into values_
 * for GetValue. The whole request is the key at each step, so a value is found only with the same
 * fields that were added. The calls belong in that order, and Release empties all the maps.
 */
#include "ipu/host_api/performance_monitor.h"

#include "base/logging.h"
#include "ipu/host_api/device.h"

namespace {

constexpr int32_t kNumBlocks = 5;
// Inclusive, unlike kNumBlocks: mode 6 is accepted and 7 is not, hence the + 1 in InRange.
constexpr int32_t kMaxMode = 6;

// Each field takes part, because sets and maps treat requests with equal keys as one and a field
// left out would merge different requests. The order also decides which counter a request gets in
// Configure.
auto Key(const PerformanceMonitorCounterConfig& c) {
  return std::make_tuple(c.block, c.core_id, c.channel_id_0, c.channel_id_1, c.rd_pointer, c.mode,
                         c.dec.inv, std::make_tuple(c.dec.sel, c.dec.match, c.dec.mask), c.inc.inv,
                         std::make_tuple(c.inc.sel, c.inc.match, c.inc.mask), c.threshold);
}

// Unsigned comparison: negative values are out of range.
bool Below(int32_t value, int64_t limit) {
  // The cast turns -1 into 4294967295, above the limits used here, so one comparison covers both
  // ends. A negative limit counts as 0 and admits nothing.
  return static_cast<uint32_t>(value) < static_cast<uint64_t>(limit < 0 ? 0 : limit);
}

bool OperationInRange(const PerformanceMonitorOperation& op) {
  return Below(op.sel, 64) && Below(op.match, 16) && Below(op.mask, 16);
}

void CheckBlock(int32_t block) {
  if (block < 0 || block >= kNumBlocks) LOG(FATAL) << "Unreachable code ";
}

proto::PerformanceMonitorOp ToProto(const PerformanceMonitorOperation& op) {
  proto::PerformanceMonitorOp out;
  out.set_inv(op.inv);
  out.set_sel(op.sel);
  out.set_match(op.match);
  out.set_mask(op.mask);
  return out;
}

}  // namespace

bool PerformanceMonitorCounterConfig::operator<(const PerformanceMonitorCounterConfig& other) const {
  return Key(*this) < Key(other);
}

int32_t PerformanceMonitor::NumCounters(int32_t block) {
  return block == proto::PERFORMANCE_MONITOR_DMA ? 4 : 2;
}

int32_t PerformanceMonitor::NumInstances(int32_t block) const {
  switch (block) {
    case proto::PERFORMANCE_MONITOR_STP:
      return device_->ipu_desc().num_stps;
    case proto::PERFORMANCE_MONITOR_LBP:
      return device_->ipu_desc().num_lbps;
    default:
      return 1;
  }
}

bool PerformanceMonitor::InRange(const PerformanceMonitorCounterConfig& c) const {
  if (!Below(c.block, kNumBlocks)) return false;
  // STP instances count from 1.
  const int32_t first_core = c.block == proto::PERFORMANCE_MONITOR_STP ? 1 : 0;
  const int32_t num_channels = device_->ipu_desc().dma_desc.num_channels;
  // With 8 STPs, core 8 gives 8 - 1 = 7 and passes, while core 9 gives 8 and core 0 gives -1, and
  // both fail.
  return Below(c.core_id - first_core, NumInstances(c.block)) && c.core_id >= first_core &&
         Below(c.mode, kMaxMode + 1) && OperationInRange(c.dec) && OperationInRange(c.inc) &&
         Below(c.threshold, 256) && Below(c.channel_id_0, num_channels) &&
         Below(c.channel_id_1, num_channels) && Below(c.rd_pointer, 256);
}

int32_t PerformanceMonitor::AllocateBlock(int32_t block) {
  // These blocks succeed without a HAL call and leave no bit in allocated_blocks_, so Release
  // gives nothing back for them.
  if (block == proto::PERFORMANCE_MONITOR_LBP || block == proto::PERFORMANCE_MONITOR_STP) return 0;
  if (allocated_blocks_ & (1 << block)) return 0;
  CheckBlock(block);
  const int r =
      device_->hal()->PerformanceMonitorAllocate(static_cast<proto::PerformanceMonitorBlock>(block));
  if (r != 0) {
    LOG(ERROR) << "PerformanceMonitorAllocate(" << block << ")==" << base_logging::StrError(-r);
    return 1;
  }
  // Set only after the HAL succeeded, so a refused block is requested again by the next AddConfig
  // for it.
  allocated_blocks_ |= 1 << block;
  return 0;
}

int32_t PerformanceMonitor::AddConfig(const PerformanceMonitorCounterConfig& config) {
  device_->CheckInitialized();
  if (!InRange(config)) return kStatusOutOfRange;
  AllocateBlock(config.block);
  pending_[{config.block, config.core_id}]
          [{config.channel_id_0, config.channel_id_1, config.rd_pointer}]
              .insert(config);
  return 0;
}

// Takes one block configuration per instance, the smallest pending one, and at most as many of its
// requests as the instance has counters. Three requests on one STP instance fill counters 0 and 1
// and leave one in pending_, so the call returns 1.
int32_t PerformanceMonitor::Configure(int32_t block_mask) {
  device_->CheckInitialized();
  HalInterface* hal = device_->hal();
  for (auto entry = pending_.begin(); entry != pending_.end();) {
    const int32_t block = entry->first.first;
    const int32_t core_id = entry->first.second;
    if (!(block_mask & (1 << block))) {
      ++entry;
      continue;
    }
    CheckBlock(block);
    BlockConfigMap& block_config_map = entry->second;
    CHECK(!block_config_map.empty());
    auto smallest = block_config_map.begin();
    in_use_[entry->first] = smallest->first;
    CounterConfigSet& counter_config_set = smallest->second;
    CHECK(!counter_config_set.empty());
    const auto pmon_block = static_cast<proto::PerformanceMonitorBlock>(block);
    for (int32_t i = 0; i < NumCounters(block) && !counter_config_set.empty(); ++i) {
      const PerformanceMonitorCounterConfig config = *counter_config_set.begin();
      if (config.mode < 0 || config.mode > kMaxMode) LOG(FATAL) << "Unreachable code ";
      proto::PerformanceMonitorConfig hw;
      hw.set_block(pmon_block);
      hw.set_mode(static_cast<proto::PerformanceMonitorMode>(config.mode));
      *hw.mutable_dec() = ToProto(config.dec);
      *hw.mutable_inc() = ToProto(config.inc);
      hw.set_threshold(config.threshold);
      hw.set_label("");
      hal->PerformanceMonitorConfigWrite(pmon_block, core_id, i, hw);
      hal->PerformanceMonitorValueWrite(pmon_block, core_id, i, PerformanceMonitorValue());
      counters_[config] = i;
      counter_config_set.erase(counter_config_set.begin());
    }
    // Drained sets and maps are removed at once, which keeps the two CHECKs above true on a later
    // call.
    if (counter_config_set.empty()) block_config_map.erase(smallest);
    if (block_config_map.empty()) {
      entry = pending_.erase(entry);
    } else {
      ++entry;
    }
  }
  // Requests for blocks outside the mask are still pending too, so they fail the pass just like
  // those that found no counter.
  if (!pending_.empty()) {
    LOG(ERROR) << "Specified performance monitor configs cannot be configured in a single shot.";
    return kStatusNotConfigured;
  }
  // Enabling waits until the whole pass is known to fit and the counters have been programmed and
  // reset.
  for (const auto& [instance, block_config] : in_use_) {
    hal->PerformanceMonitorEnable(static_cast<proto::PerformanceMonitorBlock>(instance.first),
                                  instance.second, true, std::get<0>(block_config),
                                  std::get<1>(block_config), std::get<2>(block_config));
  }
  return 0;
}

int32_t PerformanceMonitor::Collect() {
  device_->CheckInitialized();
  HalInterface* hal = device_->hal();
  // Instances are disabled before the reads, so the values come from stopped counters.
  for (const auto& entry : in_use_) {
    CheckBlock(entry.first.first);
    hal->PerformanceMonitorEnable(static_cast<proto::PerformanceMonitorBlock>(entry.first.first),
                                  entry.first.second, false, 0, 0, 0);
  }
  in_use_.clear();
  for (const auto& [config, index] : counters_) {
    PerformanceMonitorValue value;
    hal->PerformanceMonitorValueRead(static_cast<proto::PerformanceMonitorBlock>(config.block),
                                     config.core_id, index, &value);
    values_[config] = value;
  }
  counters_.clear();
  return 0;
}

int32_t PerformanceMonitor::GetValue(const PerformanceMonitorCounterConfig& config,
                                     PerformanceMonitorValue* value) const {
  device_->CheckInitialized();
  auto it = values_.find(config);
  // `*value` is left untouched when there is no entry.
  if (it == values_.end()) return kStatusNoValue;
  *value = it->second;
  return 0;
}

void PerformanceMonitor::Release() {
  device_->CheckInitialized();
  for (int32_t b = 0; b < 32; ++b) {
    if (!(allocated_blocks_ & (1 << b))) continue;
    CheckBlock(b);
    device_->hal()->PerformanceMonitorRelease(static_cast<proto::PerformanceMonitorBlock>(b));
  }
  allocated_blocks_ = 0;
  pending_.clear();
  in_use_.clear();
  counters_.clear();
  values_.clear();
}
