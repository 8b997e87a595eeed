/*
 * Walks a program's instruction list once to estimate how often each word runs, adds up the core
 * memory of its buffers, and keeps the results as text rows plus a profile. Translate drives this,
 * and EstimateCycles derives the counts from a stack of loop multipliers. Summary, Table and
 * Profile only format what is stored, so their content depends on earlier Translate or AddRow
 * calls.
 */
#include "ipu/compiler/analysis/resource_analysis.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/isa_enums.h"

namespace translation {

namespace {

// Loops whose counter spans this much or more count as unknown.
constexpr double kMaxKnownRange = 32767;

// The slots of a word; a lone instruction stands for itself.
std::vector<const Instruction*> SlotsOf(const Instruction* word) {
  std::vector<const Instruction*> slots(word->Slots().begin(), word->Slots().end());
  if (slots.empty() && word->Opcode() != OPCODE_VLIW) slots.push_back(word);
  return slots;
}

// (r + 1) * m in 64 bits, saturating: the trip count below the range limit keeps this finite, but a
// deep nest multiplies.
int64_t Multiply(double range, int64_t multiplier) {
  // Bounds are inclusive, so a counter in [0, 9] has range 9 and makes 10 trips.
  const double product = (range + 1) * static_cast<double>(multiplier);
  // As a double the limit is 2^63, so a product below it fits the cast. The negated test also
  // sends NaN to the limit.
  if (!(product < static_cast<double>(std::numeric_limits<int64_t>::max()))) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(product);
}

}  // namespace

ResourceAnalysis::ResourceAnalysis(Program* program) : BaseTranslation(program) {}

ResourceAnalysis::~ResourceAnalysis() = default;

void ResourceAnalysis::AddRow(const std::string& name, const std::string& value) { rows_.emplace_back(name, value); }

void ResourceAnalysis::AddRow(const std::string& name, int64_t value) { AddRow(name, std::to_string(value)); }

void ResourceAnalysis::EstimateCycles() {
  // The 0 at the bottom makes words outside loops cost nothing.
  std::vector<int64_t> multipliers = {0};
  int64_t total = 0;
  for (const Instruction* word : program_->instructions()) {
    const std::vector<const Instruction*> slots = SlotsOf(word);
    for (const Instruction* slot : slots) {
      if (slot->Opcode() != OPCODE_loop) continue;
      const Bounds& bounds = program_->bounds()[slot->Output(1)->id()];
      const double range = bounds.max_ - bounds.min_;
      if (range < kMaxKnownRange) {
        // A parent of 0 counts as 1, or the bottom entry would wipe out an outermost loop: 4 trips
        // inside an unknown outer loop give 4.
        const int64_t top = multipliers.back();
        multipliers.push_back(Multiply(range, top > 1 ? top : 1));
      } else {
        // An unknown loop restarts the count instead of inheriting it: 0 when outermost, 1 when
        // nested, even inside a loop of 10.
        multipliers.push_back(multipliers.size() > 1 ? 1 : 0);
      }
    }
    // Read after the push and before the pop, so the loop and endloop words both count as part of
    // the body.
    const int64_t count = multipliers.back();
    profile_.push_back({static_cast<int32_t>(multipliers.size()), count, word});
    total = count > std::numeric_limits<int64_t>::max() - total ? std::numeric_limits<int64_t>::max() : total + count;
    for (const Instruction* slot : slots) {
      // An endloop without its loop keeps the top-level multiplier.
      if (slot->Opcode() == OPCODE_endloop && multipliers.size() > 1) multipliers.pop_back();
    }
  }
  AddRow("cycles", total);
}

void ResourceAnalysis::Translate() {
  AddRow("kernel", program_->name());
  EstimateCycles();
  AddRow("iram", static_cast<int64_t>(program_->instructions().size()));
  int64_t scalar_ram = 0;
  int64_t vector_ram = 0;
  for (const InputOutputBuffer& buffer : program_->io_buffers()) {
    // The type is checked before it picks a sum; only IO_CONSTANTS goes to scalar memory.
    if (buffer.type_ < 0 || buffer.type_ >= kNumInputOutputBufferTypes) LOG(FATAL) << "Unimplemented code ";
    // A record core memory mapping has not sized (-1) takes no memory.
    const int64_t size = buffer.core_memory_size_ > 0 ? buffer.core_memory_size_ : 0;
    (buffer.type_ == IO_CONSTANTS ? scalar_ram : vector_ram) += size;
  }
  AddRow("scalar_ram", scalar_ram);
  AddRow("vector_ram", vector_ram);
}

std::string ResourceAnalysis::Summary() const {
  std::string text;
  for (const auto& [name, value] : rows_) {
    if (!text.empty()) text += ", ";
    text += name + ":" + value;
  }
  return text;
}

std::string ResourceAnalysis::Table() const {
  std::string names;
  std::string values;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (i > 0) {
      names += ",";
      values += ",";
    }
    names += rows_[i].first;
    values += rows_[i].second;
  }
  return names + "\n" + values + "\n";
}

std::string ResourceAnalysis::Profile() const {
  std::string text;
  for (const ProfileEntry& entry : profile_) {
    char count[32];
    std::snprintf(count, sizeof(count), "%4lld", static_cast<long long>(entry.count));
    text += count;
    // Top-level words have depth 1, so they still get two blanks.
    text.append(2 * static_cast<size_t>(entry.depth), ' ');
    text += entry.word->ToString();
    text += "\n";
  }
  return text;
}

}  // namespace translation
