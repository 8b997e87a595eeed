#include "ipu/compiler/translation/loop_merging.h"

#include <utility>

#include "base/logging.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/instruction_cluster.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// The import slot of `block` holding `operand`, or -1.
int ImportIndexOf(const Instruction* block, const Operand* operand) {
  for (int i = GetBlockImportIndex(block); i < static_cast<int>(block->Inputs().size()); ++i) {
    if (block->Input(i) == operand) return i;
  }
  return -1;
}

// Whether `operand` is imported into `block` as a pure import.
bool IsPureLoopImport(const Instruction* block, const Operand* operand) {
  const int index = ImportIndexOf(block, operand);
  return index >= 0 && translation::IsPureLoopImport(block, index);
}

// Whether anything inside `block` (at any depth) reads `operand` directly.
bool IsReadInside(const Instruction* block, const Operand* operand) {
  for (const Instruction* consumer : operand->consumers_) {
    if (IsSurroundingBlock(block, consumer)) return true;
  }
  return false;
}

}  // namespace

LoopMerging::LoopMerging(Program* program, const StencilProcessorDescription& description)
    : BaseTranslation(program), description_(description), dependencies_(program), equivalence_(program) {}

LoopMerging::~LoopMerging() = default;

void LoopMerging::Translate() {
  BlockNode root;
  std::vector<BlockNode*> stack = {&root};
  for (Instruction* inst : program_->instructions()) {
    if (inst->IsBlockStart()) {
      auto child = std::make_unique<BlockNode>();
      child->block = inst;
      BlockNode* raw = child.get();
      stack.back()->children.push_back(std::move(child));
      stack.push_back(raw);
    } else if (inst->IsBlockEnd() && stack.size() > 1) {
      stack.pop_back();
    }
  }
  CHECK(stack.size() == 1);
  UpdateInstructionPositions(program_);
  dependencies_.Clear();
  if (MergeSiblings(&root)) {
    ScheduleProgram(description_, TranslatorOptions(), program_);
  }
}

bool LoopMerging::MergeSiblings(BlockNode* node) {
  bool merged = false;
  auto& children = node->children;
  size_t cursor = 0;
  while (cursor + 1 < children.size()) {
    Instruction* a = children[cursor]->block;
    Instruction* b = children[cursor + 1]->block;
    bool mergeable = false;
    if (a->Opcode() == OPCODE_loop && b->Opcode() == OPCODE_loop) {
      mergeable = CanMergeLoops(a, b);
    } else if (a->Opcode() == OPCODE_if && b->Opcode() == OPCODE_if) {
      mergeable = CanMergeIfs(a, b);
    }
    if (!mergeable) {
      ++cursor;
      continue;
    }
    MergeBlocks(a, b);
    // The merge rewired inputs and moved code: remembered answers and positions are stale.
    dependencies_.Clear();
    UpdateInstructionPositions(program_);
    std::unique_ptr<BlockNode> next = std::move(children[cursor + 1]);
    children.erase(children.begin() + static_cast<long>(cursor) + 1);
    for (auto& grandchild : next->children) children[cursor]->children.push_back(std::move(grandchild));
    merged = true;
  }
  for (auto& child : children) merged = MergeSiblings(child.get()) || merged;
  return merged;
}

bool LoopMerging::ImportsMatch(Instruction* a, Instruction* b) const {
  for (int i = GetBlockImportIndex(b); i < static_cast<int>(b->Inputs().size()); ++i) {
    Operand* e = b->Input(i);
    if (e->producer() == GetBlockEnd(a) && GetBlockEnd(a)->GetOutputIndex(e) < GetBlockImportIndex(a)) return false;
    if (translation::IsPureLoopImport(b, i)) continue;
    if (e->producer() == GetBlockEnd(a)) continue;
    if (ImportIndexOf(a, e) < 0) continue;
    // `b` carries a value that `a` imports too: `a` must only pass it through unread, since its
    // body would otherwise read the value `b` carries instead of the one it was given.
    if (!IsPureLoopImport(a, e) || IsReadInside(a, e)) return false;
  }
  return true;
}

bool LoopMerging::CanMergeLoops(Instruction* a, Instruction* b) {
  if (a->block_head() != b->block_head()) return false;
  if (!AreOperandsEqual(program_, a->Input(2), b->Input(2))) return false;
  if (!AreOperandsEqual(program_, a->Input(3), b->Input(3))) return false;
  if (!AreOperandsEqual(program_, GetLoopStart(a), GetLoopStart(b))) return false;
  if (dependencies_.DependsOn(b, a)) return false;
  return ImportsMatch(a, b);
}

bool LoopMerging::CanMergeIfs(Instruction* a, Instruction* b) {
  if (a->block_head() != b->block_head()) return false;
  if (!equivalence_.AreOperandsEquivalent(a->Input(1), b->Input(1))) return false;
  const Instruction* end_a = GetBlockEnd(a);
  for (int j = GetBlockImportIndex(a); j < static_cast<int>(end_a->Outputs().size()); ++j) {
    const Operand* output = end_a->Output(j);
    if (IsBlockPlaceholder(output) || !b->HasInput(output)) continue;
    for (const Instruction* consumer : output->consumers_) {
      if (consumer != b) return false;
    }
  }
  return ImportsMatch(a, b);
}

void LoopMerging::MergeBlocks(Instruction* block_a, Instruction* block_b) {
  Instruction* endblock_a = GetBlockEnd(block_a);
  Instruction* endblock_b = GetBlockEnd(block_b);
  const int first_import = GetBlockImportIndex(block_b);

  // 1. The body of b moves to the end of a's body.
  std::vector<Instruction*> body;
  for (Instruction* inst = program_->Next(block_b); inst != endblock_b; inst = program_->Next(inst)) {
    body.push_back(inst);
  }
  for (Instruction* inst : body) {
    program_->MoveBefore(endblock_a, inst);
    if (inst->block_head() == block_b) inst->set_block_head(block_a);
  }
  const auto in_a = [block_a](const Instruction* consumer) { return consumer->block_head() == block_a; };

  // 2. The imports of b, from the last down, joined with a's by operand.
  for (int i = static_cast<int>(block_b->Inputs().size()) - 1; i >= first_import; --i) {
    Operand* e = block_b->Input(i);
    const int j = e->producer() == endblock_a ? endblock_a->GetOutputIndex(e) : -1;
    const int k = ImportIndexOf(block_a, e);
    if (j >= 0) {
      // b reads a result of a: the moved body reads the value of the current pass through a.
      if (translation::IsPureLoopImport(block_b, i)) {
        ReplaceOperandIf(endblock_a->Output(j), endblock_a->Input(j), in_a);
      } else {
        ReplaceOperand(block_b->Output(i), endblock_a->Input(j));
        {
          const int i = j;  // the pair of a that b reads
          CHECK(endblock_a->Output(i)->consumers_.size() == 1);
        }
        ReplaceInput(endblock_a, j, endblock_b->Input(i));
        SwapOutputs(endblock_a, j, endblock_b, i);
        // The old result now belongs to b's block end, which goes below: b stops reading it.
        RemoveInput(block_b, i);
      }
    } else if (k >= 0) {
      if (translation::IsPureLoopImport(block_b, i)) continue;
      CHECK(IsPureLoopImport(block_a, block_b->Input(i)));
      ReplaceOperandIf(block_a->Input(k), block_b->Output(i), in_a);
      MoveOutput(block_b, i, block_a, k);
      MoveOutput(endblock_b, i, endblock_a, k);
      ReplaceInput(endblock_a, k, endblock_b->Input(i));
    } else {
      // New to a: the pair moves over.
      block_a->AddInput(e);
      endblock_a->AddInput(endblock_b->Input(i));
      MoveOutput(block_b, i, block_a, -1);
      MoveOutput(endblock_b, i, endblock_a, -1);
    }
  }

  // 3. One counter for both bodies, and one final counter after the loop.
  if (block_a->Opcode() == OPCODE_loop) {
    ReplaceOperand(block_b->Output(1), block_a->Output(1));
    if (!endblock_b->Output(1)->IsConstant() && !endblock_b->Output(1)->consumers_.empty()) {
      ReplaceOperand(endblock_b->Output(1), endblock_a->Output(1));
    }
  }

  // 4. b and its block end go.
  RemoveInstructionAndRelease(endblock_b, false);
  RemoveInstructionAndRelease(block_b, true);
}

}  // namespace translation
