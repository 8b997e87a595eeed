/*
 * Turns the debug message of a stencil processor into text. FormatStpDebugMessage walks the
 * message's arguments: quoted pieces are copied, and the others go through ParseDebugOperand, are
 * read from the device by ReadOperand and are rendered as a grid of lanes. The prefix table
 * settles which memory an operand names and how large its grid is. A failure on the way is logged
 * and ends the walk, keeping the text gathered so far.
 */
#include "ipu/host_api/debug.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/array2d.h"
#include "base/logging.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/host_api/job.h"

namespace {

using common::hardware::MemoryType;

// halo asks for the sheet size that includes the border lanes; scalar overrides it and makes the
// operand a single 1 x 1 value.
struct PrefixInfo {
  MemoryType memory_type;
  bool halo;
  bool scalar;
};

// Built on first use, kept until exit.
const std::map<std::string, PrefixInfo>& PrefixTable() {
  // The map is allocated and never deleted, so no destructor runs at exit while other code might
  // still look up a prefix.
  static const auto* const table = new std::map<std::string, PrefixInfo>{
      {"t", {common::hardware::STP_TEMP_REGISTER, false, false}},
      {"s", {common::hardware::STP_SHIFT_REGISTER, true, false}},
      {"spill", {common::hardware::STP_SPILL_MEMORY, false, false}},
      {"sheet", {common::hardware::STP_SHEET_MEMORY, true, false}},
      {"sspill", {common::hardware::STP_SCALAR_DATA_MEMORY, false, true}},
      {"sconst", {common::hardware::STP_SCALAR_CONSTANT_MEMORY, false, true}},
  };
  return *table;
}

// The length test is what lets TextPiece subtract 2 without wrapping. Only the opening quote is
// looked at; a lone quote counts as an operand and is refused by the parser.
bool IsText(const std::string& argument) { return argument.size() >= 2 && argument[0] == '"'; }

// The text piece without its quotes, with every backslash-n a line end.
std::string TextPiece(const std::string& argument) {
  const std::string inner = argument.substr(1, argument.size() - 2);
  std::string text;
  for (size_t i = 0; i < inner.size(); ++i) {
    // Other backslash sequences, and a backslash at the very end, are copied unchanged.
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == 'n') {
      text += '\n';
      ++i;
    } else {
      text += inner[i];
    }
  }
  return text;
}

// The 16-bit values of one operand: a width x height read of its memory at index x width x height x 2.
bool ReadOperand(HalInterface* hal, int32_t stp_id, const DebugOperand& operand, int64_t width, int64_t height,
                 std::vector<uint16_t>* values) {
  BufferDescription buffer = DmaBufferLayout::Create(width, height, 1, 16);
  const int64_t read_size = width * height * 2;
  // The values land in a tightly packed vector, so the layout must add no row padding. Scalar
  // reads are not held to this.
  if (!operand.scalar) CHECK(read_size == buffer.ComputeSize());
  const int64_t offset = static_cast<int64_t>(operand.index) * read_size;
  // The offset is in bytes and is narrowed to int32_t below. Working in 64 bits first lets a large
  // index show up here: sconst12 gives 12 x 2 = 24.
  if (offset > INT32_MAX) {
    LOG(ERROR) << "STP debug operand " << operand.prefix << operand.index << " lies outside the memory";
    return false;
  }
  values->assign(static_cast<size_t>(width * height), 0);
  const int result = hal->ReadBlobFromMemory(
      common::hardware::MemoryIdentifier(common::hardware::STP_NODE, stp_id, operand.memory_type,
                                         static_cast<int32_t>(offset)),
      static_cast<int32_t>(read_size), common::hardware::MemoryRegion{common::hardware::HOST_DRAM, values->data()});
  if (result != 0) {
    LOG(ERROR) << "STP debug operand " << operand.prefix << operand.index << " of stp " << stp_id
               << " could not be read, error = " << result;
    return false;
  }
  return true;
}

}  // namespace

// Splits the token into leading letters and trailing digits, then looks the letters up. The
// operand is written only on success. An empty token gets as far as the table and fails there as
// an unknown prefix.
bool ParseDebugOperand(const std::string& op, DebugOperand* operand, std::string* error) {
  size_t i = 0;
  while (i < op.size() && !isdigit(static_cast<unsigned char>(op[i]))) {
    if (!isalpha(static_cast<unsigned char>(op[i]))) {
      *error = "Only alphanum are legal: '" + op + "'";
      return false;
    }
    ++i;
  }
  const std::string prefix = op.substr(0, i);
  uint64_t index = 0;
  for (size_t j = i; j < op.size(); ++j) {
    if (!isdigit(static_cast<unsigned char>(op[j]))) {
      *error = "All characters must be consumed: '" + op + "'";
      return false;
    }
    index = index * 10 + static_cast<uint64_t>(op[j] - '0');
    // Checking after each digit keeps a long digit string from overflowing: the index is at most
    // 2147483647 before it is multiplied by ten.
    if (index > INT32_MAX) {
      *error = "Index too large: '" + op + "'";
      return false;
    }
  }
  const auto& table = PrefixTable();
  const auto it = table.find(prefix);
  if (it == table.end()) {
    *error = "Unknown operand prefix: '" + op + "'";
    return false;
  }
  operand->prefix = prefix;
  operand->index = index;
  operand->memory_type = it->second.memory_type;
  operand->halo = it->second.halo;
  operand->scalar = it->second.scalar;
  return true;
}

std::string FormatStpDebugMessage(int32_t stp_id, int32_t message_id, UlxJob* job) {
  const UlxCompiledGraph::InterruptInfo& info = job->compiled_graph()->interrupt_infos[stp_id][message_id];
  std::string text;
  const std::vector<std::string>& arguments = info.arguments;
  for (size_t e = 0; e < arguments.size();) {
    if (IsText(arguments[e])) {
      text += TextPiece(arguments[e]);
      ++e;
      continue;
    }
    job->device()->CheckInitialized();
    DebugOperand low;
    std::string error;
    if (!ParseDebugOperand(arguments[e], &low, &error)) {
      LOG(ERROR) << "STP debug message " << message_id << " of stp " << stp_id << ": " << error;
      break;
    }
    DebugOperand high;
    bool paired = false;
    // A second operand that does not parse, or is of the other scalar class, is not an error here.
    // It is left for the next round of the loop, which handles it alone and reports it if it is
    // bad.
    if (info.code == 32 && e + 1 < arguments.size() && !IsText(arguments[e + 1])) {
      std::string ignored;
      paired = ParseDebugOperand(arguments[e + 1], &high, &ignored) && high.scalar == low.scalar;
    }
    e += paired ? 2 : 1;
    // Both halves must have the same grid size, so the halo is shown only if both operands have
    // one.
    const bool halo = paired ? low.halo && high.halo : low.halo;
    const StencilProcessorDescription& stp = job->device()->ipu_target()->ipu_desc().stp_desc;
    const int64_t width = low.scalar ? 1 : stp.GetSheetWidth(halo);
    const int64_t height = low.scalar ? 1 : stp.GetSheetHeight(halo);
    std::vector<uint16_t> low_values;
    std::vector<uint16_t> high_values;
    if (!ReadOperand(job->hal(), stp_id, low, width, height, &low_values) ||
        (paired && !ReadOperand(job->hal(), stp_id, high, width, height, &high_values))) {
      break;
    }
    Array2d<int64_t> grid(static_cast<int32_t>(width), static_cast<int32_t>(height));
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; ++x) {
        const size_t i = static_cast<size_t>(y * width + x);
        int64_t value = low_values[i];
        // The first operand is the low half: 0x0003 followed by 0x0005 gives 0x00050003. The
        // 64-bit sum keeps a high half of 0x8000 or more positive.
        if (paired) value += int64_t{high_values[i]} << 16;
        grid(static_cast<int32_t>(x), static_cast<int32_t>(y)) = value;
      }
    }
    text += FormatLaneValues(grid, false, paired ? 32 : 16, nullptr);
  }
  return text;
}

void PrintStpDebugMessage(int32_t stp_id, int32_t message_id, UlxJob* job) {
  const std::string text = FormatStpDebugMessage(stp_id, message_id, job);
  // Writing by length means the text is never taken as a format string; the flush brings it out
  // even without a line end.
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}
