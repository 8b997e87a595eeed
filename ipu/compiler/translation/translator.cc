#include "ipu/compiler/translation/translator.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/logging.h"

namespace translation {
namespace {

std::atomic<bool> debug_output{false};

}  // namespace

void SetDebugOutput(bool on) { debug_output.store(on, std::memory_order_relaxed); }

bool IsDebugOutputOn() { return debug_output.load(std::memory_order_relaxed); }

int64_t PhaseDumper::RealTimeNowUs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

PhaseDumper::PhaseDumper(const Program& program, const TranslatorOptions& options, Clock clock)
    : program_(program), enabled_(!options.dump_path_.empty()), dump_path_(options.dump_path_), clock_(clock) {
  if (enabled_) last_time_us_ = clock_();
}

void PhaseDumper::DumpPhase(const std::string& phase_name) {
  if (!enabled_) return;
  const int64_t now = clock_();
  const int64_t elapsed_us = now - last_time_us_;
  last_time_us_ = clock_();
  VLOG(1) << elapsed_us / 1000 << " " << phase_name;

  std::string program_name = program_.name();
  std::replace(program_name.begin(), program_name.end(), '/', '_');
  char number[16];
  snprintf(number, sizeof(number), "%04d", phase_number_);
  const std::string path = dump_path_ + "/" + program_name + "_" + number + "_" + phase_name + ".tmp.visa";
  ++phase_number_;

  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file) return;
  file << program_.ToString(false, true);
}

}  // namespace translation
