// Test support of the tests that compile many graphs: the graphs compiled side by side on host
// threads. A compile maps its pipeline onto its device's target in place, so each thread compiles on
// a device of its own, with the resources of the device that runs the jobs, on a simulated IPU of
// its own (the same capabilities); each compiled graph then moves to the device that runs its jobs.
#ifndef IPU_HOST_API_SIDE_BY_SIDE_COMPILE_H_
#define IPU_HOST_API_SIDE_BY_SIDE_COMPILE_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "ipu/host_api/device.h"
#include "ipu/host_api/graph.h"
#include "platform/device_files.h"
#include "platform/ipu/simulated_ipu.h"

namespace host_api_testing {

class SideBySideCompiler {
 public:
  // As many threads as the host runs at once, at most 8.
  static int DefaultThreads() {
    return static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1u, 8u));
  }

  // `threads` devices of `num_stps` STPs, `num_lbps` LBPs and `num_dma_channels` DMA channels, on
  // simulated IPUs with `like`'s capabilities registered at `path`-compile-N.
  SideBySideCompiler(const platform::SimulatedIpu& like, const std::string& path, int32_t num_stps,
                     int32_t num_lbps, int32_t num_dma_channels, int threads = DefaultThreads()) {
    for (int i = 0; i < threads; ++i) {
      paths_.push_back(path + "-compile-" + std::to_string(i));
      platform::RegisterDevice(paths_.back(), std::make_shared<platform::SimulatedIpu>(like.capabilities()));
      UlxDeviceDescription description = {};
      description.resource_description_mode = ULX_NUMBER_OF_RESOURCES_DESCRIPTION;
      description.resources.number = {num_stps, num_lbps, num_dma_channels};
      description.io_resource_description_mode = ULX_NO_RESOURCES_DESCRIPTION;
      description.device_path = paths_.back().c_str();
      devices_.push_back(std::make_unique<UlxDevice>());
      EXPECT_EQ(devices_.back()->Initialize(description, absl::Seconds(1)), ULX_SUCCESS) << paths_.back();
    }
  }
  ~SideBySideCompiler() {
    devices_.clear();
    for (const std::string& path : paths_) platform::UnregisterDevice(path);
  }
  SideBySideCompiler(const SideBySideCompiler&) = delete;
  SideBySideCompiler& operator=(const SideBySideCompiler&) = delete;

  // Compiles every graph with `options`, the threads taking the graphs in turn: (*compiled)[i] is
  // graph i's compiled graph on `device` (null when its compile failed), and the result graph i's
  // status. The compiled graphs are the caller's; each graph must outlive its compiled graph.
  std::vector<UlxError> Compile(const std::vector<UlxGraph*>& graphs, const std::vector<UlxCompileOption>& options,
                                UlxDevice* device, std::vector<UlxCompiledGraph*>* compiled) {
    std::vector<UlxError> statuses(graphs.size(), ULX_FAILURE);
    compiled->assign(graphs.size(), nullptr);
    std::atomic<size_t> next{0};
    auto work = [&](UlxDevice* own) {
      UlxCompileGraphInfo info{own, nullptr, 0, options.data(), static_cast<int32_t>(options.size())};
      for (size_t i = next++; i < graphs.size(); i = next++) {
        statuses[i] = UlxCompileGraph(graphs[i], &info, &(*compiled)[i]);
      }
    };
    std::vector<std::thread> threads;
    for (const std::unique_ptr<UlxDevice>& own : devices_) threads.emplace_back(work, own.get());
    for (std::thread& thread : threads) thread.join();
    for (UlxCompiledGraph* graph : *compiled) {
      if (graph != nullptr) graph->device = device;
    }
    return statuses;
  }

 private:
  std::vector<std::string> paths_;
  std::vector<std::unique_ptr<UlxDevice>> devices_;
};

}  // namespace host_api_testing

#endif  // IPU_HOST_API_SIDE_BY_SIDE_COMPILE_H_
