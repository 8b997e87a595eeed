/*
 * Replaces a tree of sel instructions that picks one of several loaded values with a single load
 * whose operands are picked instead. CollectTrees gathers the trees into trees_, CanOptimize tests
 * each one, and OptimizeTree rewrites those that pass, relying on the tested conditions and
 * stopping the program where its own checks fail. For each load operand that differs between the
 * leaves, the tree is cloned to choose that operand, and the new load takes over the tree's
 * result. A closing Scalarize run moves the cloned selects to the scalar unit.
 */
#include "ipu/compiler/translation/select_tree_optimization.h"

#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/scalarize.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// The modifier bits compared between the leaves of a tree.
constexpr uint32_t kComparedModifierBits = (1u << 27) - 1;

}  // namespace

// Records the root but adds no instruction to the cluster; Create fills it.
SelectTree::SelectTree(Instruction* root)
    : InstructionCluster(root->block_head(), root->program(), root->block_head()), root_(root) {}

// Add gathers the root ahead of the selects that feed it, so the cluster is put in id order once
// the whole tree is in.
std::unique_ptr<SelectTree> SelectTree::Create(Instruction* root) {
  std::unique_ptr<SelectTree> tree(new SelectTree(root));
  tree->Add(root);
  tree->SortById();
  return tree;
}

// Follows inputs 1 and 2, the selected values, and not the predicate at input 0. The walk stays
// within the root's program and block, and the Contains test keeps a select reached along two
// paths from being added twice.
void SelectTree::Add(Instruction* select) {
  CHECK(select->Opcode() == OPCODE_sel);
  InstructionCluster::Add(select);
  for (int i = 1; i <= 2; ++i) {
    Instruction* producer = select->Input(i)->producer();
    if (producer != nullptr && producer->Opcode() == OPCODE_sel && producer->program() == program_ &&
        producer->block_head() == loop_ && !Contains(producer)) {
      Add(producer);
    }
  }
}

// CollectTrees logs a tree before CanOptimize has tested it, so a live-in without a producer must
// be printable here.
std::string SelectTree::ToString() const {
  std::ostringstream os;
  os << "## Select Tree: root " << root_ << "\n";
  os << InstructionCluster::ToString();
  os << "Predicate inputs: ";
  const std::vector<OperandUse> live_ins = LiveIns();
  for (const OperandUse& live_in : live_ins) {
    if (live_in.first->IsPredicate()) os << live_in.first << " ";
  }
  os << "\nNon predicate inputs: \n";
  for (const OperandUse& live_in : live_ins) {
    if (live_in.first->IsPredicate()) continue;
    os << "  " << live_in.first << ": ";
    if (live_in.first->producer() != nullptr) {
      os << live_in.first->producer();
    } else {
      os << "null";
    }
    os << "\n";
  }
  return os.str();
}

// Holds only for a tree with exactly one live-out, which CanOptimize tests before OptimizeTree
// gets here.
Operand* SelectTree::GetLiveOut() const {
  std::vector<OperandUse> live_outs = LiveOuts();
  CHECK(live_outs.size() == 1);
  return live_outs.front().first;
}

std::vector<OperandUse> SelectTree::GetDataInputs() const {
  std::vector<OperandUse> inputs;
  for (const OperandUse& live_in : LiveIns()) {
    if (!live_in.first->IsPredicate()) inputs.push_back(live_in);
  }
  return inputs;
}

// Predicates map to themselves, so the clone makes the same choices as the tree; the other
// live-ins go through `map`, and the clone writes `result` in place of the live-out. The tree must
// still own its live-out when this runs.
std::vector<Instruction*> SelectTree::CloneWithInputs(
    Operand* result, const std::function<Operand*(Operand*, Instruction*)>& map) const {
  std::map<Operand*, Operand*> operand_map;
  for (const OperandUse& live_in : LiveIns()) {
    Instruction* use = live_in.second;
    CHECK(use->Opcode() == OPCODE_sel);
    operand_map[live_in.first] = live_in.first == use->Input(0) ? live_in.first : map(live_in.first, use);
  }
  operand_map[GetLiveOut()] = result;
  ClusterCloner cloner(*this, operand_map);
  return cloner.Clone();
}

// Walking backward meets a select before the selects that feed it in straight-line code, so the
// outermost one becomes the root and the inner ones are skipped as taken. A select without exactly
// one consumer starts no tree, but its inputs may still start their own.
void SelectTreeOptimization::CollectTrees() {
  trees_.clear();
  const Program::InstructionList& instructions = program_->instructions();
  for (auto it = instructions.rbegin(); it != instructions.rend(); ++it) {
    Instruction* inst = *it;
    if (inst->Opcode() != OPCODE_sel) continue;
    bool taken = false;
    for (const auto& tree : trees_) taken = taken || tree->Contains(inst);
    if (taken || inst->Output(0)->consumers().size() != 1) continue;
    trees_.push_back(SelectTree::Create(inst));
    VLOG(2) << "Creating select tree: " << trees_.back()->ToString();
  }
}

bool SelectTreeOptimization::CanOptimize(const SelectTree& tree) const {
  VLOG(2) << "Can optimize select tree? " << tree.ToString();
  const std::vector<OperandUse> live_ins = tree.LiveIns();
  for (const OperandUse& live_in : live_ins) {
    // A cloned select can become scalar only if all its inputs are scalar, the predicate included.
    if (live_in.first->IsPredicate() && !live_in.first->IsScalar()) {
      VLOG(2) << "  Not optimizing: predicate is not scalar.";
      return false;
    }
  }
  Instruction* first_producer = nullptr;
  for (const OperandUse& live_in : live_ins) {
    if (live_in.first->IsPredicate()) continue;
    Operand* value = live_in.first;
    Instruction* use = live_in.second;
    CHECK(use->Opcode() == OPCODE_sel);
    Instruction* producer = value->producer();
    if (producer == nullptr) {
      VLOG(2) << "  Not optimizing: live-in has no producer.";
      return false;
    }
    if (producer->Opcode() != OPCODE_input) {
      VLOG(2) << "  Not optimizing: has non 'input' instruction: " << producer;
      return false;
    }
    // The merged load gets the tree's live-out as its one data output, so a second result of a
    // leaf would have no place.
    if (producer->GetNumDataOutputs() > 1) {
      VLOG(2) << "  Not optimizing: 'input' instruction has multiple outputs: " << producer;
      return false;
    }
    // Another reader would still need the old load after the merge.
    if (value->consumers().size() > 1) {
      VLOG(2) << "  Not optimizing: 'input' instruction has multiple consumers: " << producer;
      return false;
    }
    if (first_producer != nullptr) {
      CHECK(producer->GetNumDataInputs() == first_producer->GetNumDataInputs());
      for (int i = 0; i < producer->GetNumDataInputs(); ++i) {
        // Operands 0, 3 and 7 may differ between leaves; OptimizeTree selects those. The others
        // must be the very same operand, compared by pointer.
        if (i == 0 || i == 3 || i == 7) continue;
        if (producer->Input(i) != first_producer->Input(i)) {
          VLOG(2) << "  Not optimizing: 'input' instructions have different operands: " << producer << " vs "
                  << first_producer;
          return false;
        }
      }
      // Loads that differ only in bits 27 and up still pass; the merged load takes the first
      // leaf's modifiers.
      if ((producer->modifiers().bits() & kComparedModifierBits) !=
          (first_producer->modifiers().bits() & kComparedModifierBits)) {
        VLOG(2) << "  Not optimizing: 'input' instructions have different modifiers: " << producer << " vs "
                << first_producer;
        return false;
      }
      const InputOutputBuffer* buffer = GetInputOutputBuffer(producer);
      const InputOutputBuffer* first_buffer = GetInputOutputBuffer(first_producer);
      if (!buffer->HasSameConfigurations(*first_buffer)) {
        VLOG(2) << "  Not optimizing: buffers have different access pattern: " << buffer->ToString() << " vs "
                << first_buffer->ToString();
        return false;
      }
    }
    // Each leaf is compared with the one before it; as operand and modifier equality carries along
    // the chain, all leaves agree.
    first_producer = producer;
  }
  const std::vector<OperandUse> live_outs = tree.LiveOuts();
  if (live_outs.size() != 1) {
    VLOG(2) << "  Not optimizing: multiple live-outs for the tree.";
    return false;
  }
  if (live_outs.front().first->IsScalar()) {
    VLOG(2) << "  Not optimizing: live-out is scalar.";
    return false;
  }
  return true;
}

namespace {

// The `input` producing a data live-in.
Instruction* LeafProducer(Operand* value) {
  Instruction* producer = value->producer();
  CHECK(producer != nullptr);
  CHECK(producer->Opcode() == OPCODE_input);
  return producer;
}

}  // namespace

void SelectTreeOptimization::OptimizeTree(SelectTree* tree) {
  VLOG(2) << "Optimizing tree: " << tree->ToString();
  Instruction* root = tree->root();
  std::vector<Instruction*> producers;
  for (const OperandUse& live_in : tree->GetDataInputs()) producers.push_back(LeafProducer(live_in.first));
  CHECK(!producers.empty());
  Instruction* first = producers.front();
  const int count = first->GetNumDataInputs();
  std::vector<int> differing;
  // Leaves that differ only at operand 3 give {3} and one clone of the tree. Identical leaves give
  // an empty list, and the load then needs no select.
  for (int i = 0; i < count; ++i) {
    for (Instruction* producer : producers) {
      if (producer->Input(i) != first->Input(i)) {
        differing.push_back(i);
        break;
      }
    }
  }
  Instruction* load = CreateInstruction(first->Opcode());
  load->set_modifiers(first->modifiers());
  // Starts from the first leaf's operands; the differing ones are replaced below.
  for (int i = 0; i < count; ++i) load->AddInput(first->Input(i));
  for (Instruction* producer : producers) MoveNonDataInputs(producer, load);
  program_->InsertAfter(root, load);
  for (int index : differing) {
    VLOG(2) << "  Creating a new select tree for input at " << index;
    Operand* selected = CreateTempOrScalarTemp(true);
    std::vector<Instruction*> copies = tree->CloneWithInputs(selected, [index](Operand* value, Instruction*) {
      Instruction* producer = LeafProducer(value);
      CHECK(producer->Input(index)->IsScalar());
      return producer->Input(index);
    });
    // Each clone is placed right after the root and so ahead of the load that reads it. For {3, 7}
    // the order becomes root, clone for 7, clone for 3, load.
    Instruction* position = root;
    for (Instruction* copy : copies) {
      program_->InsertAfter(position, copy);
      position = copy;
    }
    ReplaceInput(load, index, selected);
  }
  // Done after the cloning, since CloneWithInputs looks up the live-out too. Moving the operand
  // itself leaves its consumers untouched.
  Operand* live_out = tree->GetLiveOut();
  RemoveOutput(root, root->GetOutputIndex(live_out));
  load->AddOutput(live_out);
  VLOG(2) << "  New input instruction: " << load;
  RemoveInstructionAndRelease(root, true);
  tree->Clear();
}

// Scalarize runs even when no tree was rewritten, and without a refusal set: a program that
// broadcasts a vector to a scalar with an unaligned start address stops there.
void SelectTreeOptimization::Translate() {
  CollectTrees();
  for (const auto& tree : trees_) {
    if (CanOptimize(*tree)) OptimizeTree(tree.get());
  }
  // The copied trees read scalar predicates and scalar operands: they move to the scalar unit.
  Scalarize(program_).Translate();
  // Scalarize inserts and removes instructions after numbering them, so the positions are renewed.
  UpdateInstructionPositions(program_);
}

}  // namespace translation
