// The order in which a pipeline stage starts and finishes reading and writing its line buffers, as
// the pipeline runner replays it.
#ifndef IPU_COMPILER_ANALYSIS_BUFFER_ACCESS_UTILS_H_
#define IPU_COMPILER_ANALYSIS_BUFFER_ACCESS_UTILS_H_

#include <tuple>

#include "base/indexed_list.h"
#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/pipeline.h"

namespace analysis {

struct BufferAccessPair {
  PipelineBuffer* buffer = nullptr;  // not owned
  BufferAccessType type = BUFFER_READ_START;

  bool operator<(const BufferAccessPair& o) const {
    return std::tie(buffer, type) < std::tie(o.buffer, o.type);
  }
  bool operator==(const BufferAccessPair& o) const { return buffer == o.buffer && type == o.type; }
};

using BufferAccessList = base::IndexedList<BufferAccessPair>;

// The stage's access list: the default list for a DMA stage; the program's stored event list (the
// first when `flag`, else the second) when it has them; otherwise the start events of its
// line-buffer accesses in program order followed by the finish events of its buffers, or the
// default list when it touches no line buffer.
BufferAccessList GetBufferAccessList(const PipelineStage* stage, bool flag);

// Start and finish of each written INPUT_OUTPUT or ACCUMULATOR buffer in output order, then of each
// such read buffer in input order.
BufferAccessList GetDefaultBufferAccessList(const PipelineStage* stage);

// Appends the start events of one line-buffer access (a read start, a write start, or both) that
// the list does not hold yet.
void AddInstructionBufferAccess(const PipelineStage* stage, const Instruction* inst, BufferAccessList* list);

}  // namespace analysis

#endif  // IPU_COMPILER_ANALYSIS_BUFFER_ACCESS_UTILS_H_
