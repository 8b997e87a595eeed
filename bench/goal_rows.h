// Goals that the ratio table cannot carry (bench::SetGoal puts a goal on a group's own ratio): a goal
// on the system's own time, or on a pair of benchmarks of different groups. Each benchmark of a goal
// records its time per iteration (the best of its runs), and once the benchmarks have run a second
// table gives every goal's row in the form of the ratio table, with the goal and whether this run
// met it.
//
// A goal is on the ratio of the system's time to its baseline's ("ratio <= 10") or on the system's
// own time per iteration ("system <= 0.5 s").
#ifndef BENCH_GOAL_ROWS_H_
#define BENCH_GOAL_ROWS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"

namespace bench {

class GoalRows {
 public:
  static GoalRows& Get() {
    static GoalRows* rows = new GoalRows;
    return *rows;
  }
  // The time per iteration of `name` in one run; the best run counts.
  void Record(const std::string& name, double seconds) {
    auto it = best_.find(name);
    if (it == best_.end() || seconds < it->second) best_[name] = seconds;
  }
  // A goal on system / baseline (`max_ratio`), or with `max_system_seconds` above 0 on the system's
  // time. Names as Record's.
  void Add(const std::string& benchmark, const std::string& system, const std::string& baseline, double max_ratio,
           double max_system_seconds = 0) {
    goals_.push_back(Goal{benchmark, system, baseline, max_ratio, max_system_seconds});
  }
  // Prints the table (nothing when no goal has both times).
  void Print() const {
    bool header = false;
    for (const Goal& goal : goals_) {
      const auto system = best_.find(goal.system);
      const auto baseline = best_.find(goal.baseline);
      if (system == best_.end() || baseline == best_.end() || baseline->second <= 0) continue;
      if (!header) {
        printf("\nGoals (time per iteration, the best of each benchmark's runs):\n\n");
        printf("| benchmark | baseline | system | baseline time | ratio | goal | runs |\n");
        printf("|---|---|---|---|---|---|---|\n");
        header = true;
      }
      const double ratio = system->second / baseline->second;
      char text[64];
      if (goal.max_system_seconds > 0) {
        snprintf(text, sizeof(text), "system <= %s", FormatTime(goal.max_system_seconds).c_str());
      } else {
        snprintf(text, sizeof(text), "ratio <= %.3g", goal.max_ratio);
      }
      const bool reached =
          goal.max_system_seconds > 0 ? system->second <= goal.max_system_seconds : ratio <= goal.max_ratio;
      // The baseline by its path, as the ratio table names it.
      const size_t slash = goal.baseline.find('/');
      const std::string path = slash == std::string::npos ? goal.baseline : goal.baseline.substr(slash + 1);
      printf("| %s | %s | %s | %s | %.3g | %s: %s | |\n", goal.benchmark.c_str(), path.c_str(),
             FormatTime(system->second).c_str(), FormatTime(baseline->second).c_str(), ratio, reached ? "met" : "missed", text);
    }
  }

 private:
  struct Goal {
    std::string benchmark;
    std::string system;
    std::string baseline;
    double max_ratio;
    double max_system_seconds;
  };
  std::map<std::string, double> best_;
  std::vector<Goal> goals_;
};

// Measures the loop of a benchmark: Record(name, time per iteration) when it goes away.
class GoalTimer {
 public:
  explicit GoalTimer(std::string name) : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
  GoalTimer(const GoalTimer&) = delete;
  GoalTimer& operator=(const GoalTimer&) = delete;
  void set_iterations(int64_t iterations) { iterations_ = iterations; }
  ~GoalTimer() {
    if (iterations_ <= 0) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    GoalRows::Get().Record(name_, seconds / static_cast<double>(iterations_));
  }

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  int64_t iterations_ = 0;
};

}  // namespace bench

#endif  // BENCH_GOAL_ROWS_H_
