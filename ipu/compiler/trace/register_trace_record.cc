/*
 * Writes a trace record as text: location, width, optional source and launch, then the lane
 * values. Values are masked to the register's width both when they are compared and when they are
 * printed, so bits above the width neither show nor make lanes differ.
 */
#include "ipu/compiler/trace/register_trace_record.h"

#include <iomanip>

namespace {

uint64_t LowBits(int64_t value, int bits) {
  // Shifting a 64-bit one by 64 is undefined, so full width returns early. The unsigned cast keeps
  // the two's complement bits: -1 at 16 bits gives ffff.
  if (bits >= 64) return static_cast<uint64_t>(value);
  if (bits <= 0) return 0;
  return static_cast<uint64_t>(value) & ((uint64_t{1} << bits) - 1);
}

void PrintValue(std::ostream& os, int64_t value, int bits) {
  // Rounds up to whole hex digits: 12 bits take 3, 1 bit takes 1.
  const int digits = (bits + 3) / 4;
  // Tested on the whole value, before masking would turn the marker into ordinary digits.
  if (value == RegisterTraceRecord::kUndefined) {
    os << std::string(static_cast<size_t>(digits > 16 ? 16 : (digits < 0 ? 0 : digits)), 'x');
    return;
  }
  os << std::hex << std::setfill('0') << std::setw(digits) << LowBits(value, bits) << std::dec << std::setfill(' ');
}

}  // namespace

void PrintRegisterTraceLocation(std::ostream& os, const TraceLocation& location) {
  os << "stage:" << location.stage << " pc:" << location.pc << " reg:" << location.reg;
}

std::ostream& operator<<(std::ostream& os, const TraceLocation& location) {
  PrintRegisterTraceLocation(os, location);
  return os;
}

void PrintRegisterTraceRecord(std::ostream& os, const RegisterTraceRecord& record) {
  PrintRegisterTraceLocation(os, record.location);
  os << " bits:" << record.bits;
  if (record.source.pc != -1) {
    os << " (";
    PrintRegisterTraceLocation(os, record.source);
    os << ")";
  }
  if (record.launch != -1) os << " launch:" << record.launch;
  const std::vector<int64_t>& values = record.values;
  if (values.empty()) return;
  const size_t count = static_cast<size_t>(record.rows) * static_cast<size_t>(record.columns);
  bool all_equal = true;
  // Bounded by both sizes, as `values` may hold fewer lanes than the shape asks for.
  for (size_t i = 0; i < count && i < values.size(); ++i) {
    if (LowBits(values[i], record.bits) != LowBits(values.front(), record.bits)) all_equal = false;
  }
  // A shape without lanes or with too few values also prints just the first value, which keeps the
  // indexing below in range.
  if (record.columns <= 0 || record.rows <= 0 || all_equal || values.size() < count) {
    os << ' ';
    PrintValue(os, values.front(), record.bits);
    return;
  }
  os << (record.rows == 1 ? ' ' : '\n');
  for (int y = 0; y < record.rows; ++y) {
    for (int x = 0; x < record.columns; ++x) {
      if (x != 0) os << ' ';
      PrintValue(os, values[static_cast<size_t>(y) * static_cast<size_t>(record.columns) + static_cast<size_t>(x)],
                 record.bits);
    }
    // No line end follows the last row; the caller ends the record.
    if (y + 1 < record.rows) os << std::endl;
  }
  os << std::dec << std::setfill(' ');
}

std::ostream& operator<<(std::ostream& os, const RegisterTraceRecord& record) {
  PrintRegisterTraceRecord(os, record);
  return os;
}
