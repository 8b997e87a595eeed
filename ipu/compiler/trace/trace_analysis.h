// Rename files of traced jobs: for every stencil processor (STP) a traced job launches, a file that
// names the pipeline stage it runs and ties the registers of its register-trace records back to
// the registers, program counters and stages they stand for.
#ifndef IPU_COMPILER_TRACE_TRACE_ANALYSIS_H_
#define IPU_COMPILER_TRACE_TRACE_ANALYSIS_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <tuple>

#include "ipu/compiler/trace/register_trace_record.h"

// What runs on one STP in a traced job.
struct TraceStage {
  std::string name;    // the stage's name
  int32_t number = 0;  // shown after "@" when not 0
  int32_t launch = 0;  // the traced launches this STP had before
};

// Writes "stp<id>_launch<launch>.rename" in `trace_dir` for every entry of `stages` (by STP id):
// the line "NAME " name (with "@" and the number when it is not 0), then one line
// "<key> <location>" per entry of `renames` whose location's stage text begins with the decimal
// STP id (text without leading digits counts as STP 0); entries of STPs without a stage are
// dropped. A file that cannot be written is logged and skipped: the result is then false.
bool PrintTraceAnalysis(const std::map<int32_t, TraceStage>& stages,
                        const std::map<TraceLocation, TraceLocation>& renames, const std::string& trace_dir);

#endif  // IPU_COMPILER_TRACE_TRACE_ANALYSIS_H_
