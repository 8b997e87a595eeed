// The text of register-trace records, the format of trace files.
#include "ipu/compiler/trace/register_trace_record.h"

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The location is the same for every record, so the expected texts share the prefix "stage:s0
// pc:12 reg:t3" and differ only in what a case varies.
RegisterTraceRecord Record(int bits, int columns, int rows, std::vector<int64_t> values) {
  RegisterTraceRecord record;
  record.location = TraceLocation{"s0", 12, "t3"};
  record.bits = bits;
  record.columns = columns;
  record.rows = rows;
  record.values = std::move(values);
  return record;
}

TEST(RegisterTraceRecordTest, Texts) {
  RegisterTraceRecord with_source = Record(16, 1, 1, {5});
  with_source.source = TraceLocation{"s1", 7, "t0"};
  // Copied from the record with a source, so its text also fixes the order: source, launch,
  // values.
  RegisterTraceRecord with_launch = with_source;
  with_launch.launch = 2;
  RegisterTraceRecord launch_only = Record(16, 1, 1, {5});
  // Launch 0 has to be printed, since only -1 stands for none.
  launch_only.launch = 0;
  // The cases cover each way values are laid out. 0x105 and 0x205 both mask to 05 at 8 bits and
  // collapse to one value; 18 at 4 bits is 18 & 15 = 2; the 2 x 2 record with distinct values
  // starts on a new line, while a single row stays on the first.
  const struct {
    RegisterTraceRecord record;
    std::string text;
  } kCases[] = {
      {Record(16, 2, 2, {5, 5, 5, 5}), "stage:s0 pc:12 reg:t3 bits:16 0005"},
      // Equal in the low bits counts as equal.
      {Record(8, 2, 1, {0x105, 0x205}), "stage:s0 pc:12 reg:t3 bits:8 05"},
      {Record(16, 2, 1, {1, 2}), "stage:s0 pc:12 reg:t3 bits:16 0001 0002"},
      {Record(16, 2, 2, {1, 2, 3, 4}), "stage:s0 pc:12 reg:t3 bits:16\n0001 0002\n0003 0004"},
      {Record(12, 2, 1, {RegisterTraceRecord::kUndefined, 0xabc}), "stage:s0 pc:12 reg:t3 bits:12 xxx abc"},
      {Record(64, 1, 1, {RegisterTraceRecord::kUndefined}), "stage:s0 pc:12 reg:t3 bits:64 xxxxxxxxxxxxxxxx"},
      {Record(16, 1, 1, {-1}), "stage:s0 pc:12 reg:t3 bits:16 ffff"},
      {Record(4, 1, 1, {18}), "stage:s0 pc:12 reg:t3 bits:4 2"},
      {Record(1, 3, 1, {1, 0, 1}), "stage:s0 pc:12 reg:t3 bits:1 1 0 1"},
      // An empty shape writes the first value alone.
      {Record(16, 0, 0, {9, 10}), "stage:s0 pc:12 reg:t3 bits:16 0009"},
      {Record(16, 0, 0, {}), "stage:s0 pc:12 reg:t3 bits:16"},
      {with_source, "stage:s0 pc:12 reg:t3 bits:16 (stage:s1 pc:7 reg:t0) 0005"},
      {with_launch, "stage:s0 pc:12 reg:t3 bits:16 (stage:s1 pc:7 reg:t0) launch:2 0005"},
      {launch_only, "stage:s0 pc:12 reg:t3 bits:16 launch:0 0005"},
  };
  for (const auto& c : kCases) {
    std::ostringstream os;
    os << c.record;
    EXPECT_EQ(os.str(), c.text);
    // The stream is left in decimal with the fill ' '.
    os << std::setw(4) << 26;
    // A stream left in hexadecimal would give 1a here, and one left with the fill '0' would give
    // 0026.
    EXPECT_EQ(os.str(), c.text + "  26");
  }
}

}  // namespace
