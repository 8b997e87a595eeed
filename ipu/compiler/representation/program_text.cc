// The text form of a program: header directives, label lines and instructions, and writing it to a
// file.
#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/program.h"

namespace {

// A bound as the reader takes it back without loss: an integral value as a decimal integer,
// anything else in exponent form with the fewest digits that give the same double (an infinite
// value as an exponent too large for a double, which reads back as infinite).
std::string BoundText(double value) {
  if (std::isinf(value)) return value > 0 ? "1.0e9999" : "-1.0e9999";
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    return std::to_string(static_cast<int64_t>(value));
  }
  char text[64];
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(text, sizeof(text), "%.*e", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

// Whether the instruction, or one of its slots, opens (closes) a block.
bool OpensBlock(const Instruction* inst) {
  if (inst->IsBlockStart()) return true;
  for (const Instruction* slot : inst->Slots()) {
    if (slot->IsBlockStart()) return true;
  }
  return false;
}

bool ClosesBlock(const Instruction* inst) {
  if (inst->IsBlockEnd()) return true;
  for (const Instruction* slot : inst->Slots()) {
    if (slot->IsBlockEnd()) return true;
  }
  return false;
}

}  // namespace

std::string Program::HeaderToString() const {
  std::ostringstream os;
  for (const std::string& comment : comments_) os << "// " << comment << "\n";
  os << "[" << name_ << "]\n";
  switch (type_) {
    case PROGRAM_VISA:
      os << "!visa\n";
      break;
    case PROGRAM_PISA:
      os << "!pisa\n";
      break;
    case PROGRAM_NONE:
      LOG(FATAL) << "Not valid to create header string for PROGRAM_NONE type";
      break;
    default:
      LOG(FATAL) << "Unimplemented/Invalid program type: " << type_;
      break;
  }
  for (const InputOutputBuffer& buffer : buffers_) {
    os << ".buffer " << buffer.ToString() << "\n";
    if (buffer.HasLineBufferAddress()) os << ".buffer_mapping " << buffer.line_buffer_mapping_.ToString() << "\n";
  }
  os << symbol_table_.ToString();
  os << properties_.ToString();
  for (const auto& entry : symbol_bounds_) {
    os << ".symbol_bound " << entry.first << " " << BoundText(entry.second.min_) << " "
       << BoundText(entry.second.max_) << "\n";
  }
  return os.str();
}

std::string Program::ToString(bool print_numbers, bool indent) const {
  std::vector<std::pair<int64_t, std::string>> labels;
  for (const auto& entry : symbol_table_.symbols()) {
    if (entry.second.kind == SYMBOL_LABEL) labels.emplace_back(entry.second.value, entry.first);
  }
  std::sort(labels.begin(), labels.end());

  std::ostringstream os;
  os << HeaderToString();
  size_t next_label = 0;
  int64_t index = 0;
  int level = 0;
  char number[32];
  for (const Instruction* inst : instructions_) {
    // Labels before the first instruction that they do not point past.
    while (next_label < labels.size() && labels[next_label].first <= index) {
      os << labels[next_label++].second << ":\n";
    }
    if (print_numbers) {
      snprintf(number, sizeof(number), "%6" PRId64 ", ", index);
      os << number;
    }
    if (indent) {
      if (ClosesBlock(inst) && level > 0) --level;
      os << std::string(2 * static_cast<size_t>(level), ' ');
      if (OpensBlock(inst)) ++level;
    }
    os << inst->ToString() << ";\n";
    ++index;
  }
  // Labels at or past the end of the code: the reader gives them the instruction count.
  while (next_label < labels.size()) os << labels[next_label++].second << ":\n";
  return os.str();
}

bool Program::WriteToFile(const std::string& path) const { return WriteStringToFile(path, ToString(false, true)); }

bool Program::WriteStringToFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    LOG(ERROR) << "Failed to create output file " << path << ": " << base_logging::StrError(errno);
    return false;
  }
  size_t written = 0;
  bool ok = true;
  while (written < text.size()) {
    struct iovec iovec_buffer;
    iovec_buffer.iov_base = const_cast<char*>(text.data() + written);
    iovec_buffer.iov_len = text.size() - written;
    const ssize_t count = writev(fd, &iovec_buffer, 1);
    if (count < 0) {
      if (errno == EINTR) continue;
      LOG(ERROR) << "Failed to write output file " << path << ": " << base_logging::StrError(errno);
      ok = false;
      break;
    }
    written += static_cast<size_t>(count);
  }
  if (close(fd) != 0 && ok) {
    LOG(ERROR) << "Failed to write output file " << path << ": " << base_logging::StrError(errno);
    ok = false;
  }
  return ok;
}
