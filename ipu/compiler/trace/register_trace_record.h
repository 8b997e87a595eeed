// Register-trace records: the lines "REGISTER " + record that the functional model writes for every
// traced register write, and the locations the trace analysis prints. The text form is the format
// of trace files.
#ifndef IPU_COMPILER_TRACE_REGISTER_TRACE_RECORD_H_
#define IPU_COMPILER_TRACE_REGISTER_TRACE_RECORD_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

// A point in the execution of a pipeline: a register at a program counter of a stage.
struct TraceLocation {
  std::string stage;
  int64_t pc = -1;  // -1: none
  std::string reg;

  bool operator<(const TraceLocation& other) const {
    return std::tie(stage, pc, reg) < std::tie(other.stage, other.pc, other.reg);
  }
  bool operator==(const TraceLocation& other) const {
    return stage == other.stage && pc == other.pc && reg == other.reg;
  }
};

// One traced register value: `rows` x `columns` lane values, row after row.
struct RegisterTraceRecord {
  // The value of a lane that holds nothing defined.
  static constexpr int64_t kUndefined = INT64_MAX;

  TraceLocation location;
  int launch = -1;        // -1: none
  TraceLocation source;   // shown when its pc is not -1
  int bits = 0;
  int columns = 0;
  int rows = 0;
  std::vector<int64_t> values;
};

// "stage:" stage " pc:" pc " reg:" reg.
void PrintRegisterTraceLocation(std::ostream& os, const TraceLocation& location);
std::ostream& operator<<(std::ostream& os, const TraceLocation& location);

// The location, " bits:" and the width, the source location in parentheses, " launch:" and the
// launch, then the values in hexadecimal (only the first when all agree in their low bits; several
// rows on lines of their own). Leaves the stream in decimal with the fill ' '.
void PrintRegisterTraceRecord(std::ostream& os, const RegisterTraceRecord& record);
std::ostream& operator<<(std::ostream& os, const RegisterTraceRecord& record);

#endif  // IPU_COMPILER_TRACE_REGISTER_TRACE_RECORD_H_
