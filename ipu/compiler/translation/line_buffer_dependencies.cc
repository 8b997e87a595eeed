/*
 * Strips the ordering edges of one instruction, then tests every former producer and reinserts an
 * edge for those that might touch the same data. The test compares buffer numbers first, then row
 * intervals, then the buffer's padding method, and last whether either side stores. Doubt keeps
 * the edge: different row bases, a row count not known as a constant, or an instruction that is no
 * line-buffer access.
 */
#include "ipu/compiler/translation/line_buffer_dependencies.h"

#include <vector>

#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/operand_with_offset.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/common.h"

namespace translation {
namespace {

constexpr int kRowInput = 2;
constexpr int kRowCountInput = 11;

// The rows [first, last] an access touches, and whether they are known.
struct RowRange {
  OperandWithOffset start;
  bool known_count = true;
  int64_t count = 1;
};

RowRange RowsOf(const Instruction* access) {
  RowRange rows;
  rows.start = GetOperandWithOffset(access->Input(kRowInput));
  // An access too short to have the count input keeps the default of one row.
  if (static_cast<int>(access->Inputs().size()) > kRowCountInput) {
    const OperandWithOffset count = GetOperandWithOffset(access->Input(kRowCountInput));
    // With a base the count depends on a run-time value, so the offset alone says nothing about
    // how many rows are touched.
    rows.known_count = count.base == nullptr;
    rows.count = count.offset;
  }
  return rows;
}

bool MayConflict(const Instruction* earlier, const Instruction* access) {
  if (!earlier->IsLineBufferAccess() || !access->IsLineBufferAccess()) return true;
  if (earlier->ReadConstantInput(0) != access->ReadConstantInput(0)) return false;
  const RowRange a = RowsOf(earlier);
  const RowRange b = RowsOf(access);
  // Offsets can be compared only from one common base; otherwise the rows are assumed to overlap.
  bool overlap = a.start.base != b.start.base || !a.known_count || !b.known_count;
  if (!overlap) {
    // A row count of 0 or less touches no row.
    const auto rows = [](const RowRange& r) {
      // Both ends are inclusive, hence the - 1: start 0 with count 4 gives [0, 3], which misses
      // [4, 7] but meets [3, 6].
      return r.count <= 0 ? base::Range() : base::Range(static_cast<int32_t>(r.start.offset),
                                                         static_cast<int32_t>(r.start.offset + r.count - 1));
    };
    overlap = rows(a).DoesIntersect(rows(b));
  }
  if (!overlap) {
    // Disjoint rows still count as overlapping when the padding method orders after
    // PADDING_CONSTANT. Both accesses use the same buffer by now, so looking up one is enough.
    const InputOutputBuffer* buffer = GetInputOutputBuffer(earlier);
    overlap = earlier->program()->GetBufferPadding(buffer->name_).method > PADDING_CONSTANT;
  }
  if (!overlap) return false;
  // Two reads never conflict.
  return earlier->IsStore() || access->IsStore();
}

}  // namespace

void PruneLineBufferDependencies(Instruction* instruction) {
  std::vector<Instruction*> producers;
  // Passing true also removes the dependency inputs, so an edge the loop does not reinsert is
  // gone.
  CollectDependencyProducers(instruction, &producers, true);
  for (Instruction* producer : producers) {
    const Instruction* earlier = producer;
    // A stall is judged by the access it waits for, but the edge goes back on the stall, so
    // `instruction` still follows the wait and not just the access.
    if (producer->Opcode() == OPCODE_stall && producer->Input(0)->producer() != nullptr) {
      earlier = producer->Input(0)->producer();
    }
    if (MayConflict(earlier, instruction)) InsertDependency(1, producer, instruction);
  }
}

}  // namespace translation
