/*
 * Finds which register values are live together in one walk over the instruction list from its
 * end, and records how strongly each pair conflicts. AddConflict fills two tables: neighbour sets
 * keyed by Node, that is producer and output index, and weights keyed by operand ids. A weight can
 * therefore be read through another operand with the same id, and it survives RemoveNode.
 */
#include "ipu/compiler/back_end/conflict_graph.h"

#include <algorithm>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"

namespace translation {

ConflictGraph::Node::Node(const Operand* operand) {
  CHECK(operand->IsRegister());
  CHECK(operand->producer_ != nullptr);
  producer_ = operand->producer_;
  output_index_ = producer_->GetOutputIndex(operand);
  CHECK(output_index_ != -1);
}

// Looked up through the producer on each call, so the node stands for whatever operand is in that
// output position now; the producer must outlive the node.
Operand* ConflictGraph::Node::AsOperand() const { return producer_->Output(output_index_); }

// NodeSet treats two nodes as one when neither is less, so producers need distinct ids. Ordering
// by id rather than by address keeps iteration the same in every run.
bool ConflictGraph::Node::operator<(const Node& other) const {
  if (producer_->id() != other.producer_->id()) return producer_->id() < other.producer_->id();
  return output_index_ < other.output_index_;
}

size_t ConflictGraph::NodeHash::operator()(const Node& node) const {
  return static_cast<size_t>(node.output_index()) ^ static_cast<size_t>(node.producer()->id());
}

std::ostream& operator<<(std::ostream& os, const ConflictGraph::Node& node) {
  return os << node.AsOperand()->ToString() << "[" << static_cast<const void*>(node.producer()) << ":"
            << node.output_index() << "]";
}

ConflictGraph::ConflictGraph() {
  conflict_weights_.max_load_factor(1.0);
  conflict_list_.max_load_factor(1.0);
}

uint64_t ConflictGraph::Key(int32_t id_one, int32_t id_two) {
  CHECK(id_one < 1 << kMaxBitWidth) << id_one;
  CHECK(id_two < 1 << kMaxBitWidth) << id_two;
  // With ids from 0 to 2^30 - 1 the two halves cannot overlap: Key(1, 2) is 2^30 + 2 and Key(2, 1)
  // is 2^31 + 1.
  return (static_cast<uint64_t>(id_one) << kMaxBitWidth) + static_cast<uint64_t>(id_two);
}

const char* RegisterTypeName(int register_type) {
  // Indexed by the register type's number, so the order must match that enumeration.
  static const char* const kNames[] = {"NONE",        "Temp",    "Shift",          "Predicate", "ScalarTemp",
                                       "ScalarPredicate", "Broadcast", "Bypass",   "PredicateBypass", "Interlock",
                                       "Spill",       "ScalarSpill", "ScalarConst", "Sheet",    "SheetGenerator",
                                       "Handle",      "Vote"};
  if (register_type < 0 || register_type >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "Unknown";
  return kNames[register_type];
}

void ConflictGraph::AddConflict(const Node& one, const Node& two, int weight) {
  CHECK(one != two) << one << " " << two;
  CHECK(one.AsOperand()->RegisterType() == two.AsOperand()->RegisterType())
      << RegisterTypeName(one.AsOperand()->RegisterType()) << " " << RegisterTypeName(two.AsOperand()->RegisterType());
  const int32_t a = one.AsOperand()->id();
  const int32_t b = two.AsOperand()->id();
  // Stored under both orders, so GetWeight needs no sorting of the ids. A new entry starts at 0,
  // and the maximum keeps a co-input weight of 10000 from being lowered by a later overlap of 1.
  for (const uint64_t key : {Key(a, b), Key(b, a)}) {
    int& stored = conflict_weights_[key];
    stored = std::max(stored, weight);
  }
  conflict_list_[one].insert(two);
  conflict_list_[two].insert(one);
}

int ConflictGraph::GetWeight(const Operand* one, const Operand* two) const {
  const auto it = conflict_weights_.find(Key(one->id(), two->id()));
  return it == conflict_weights_.end() ? 0 : it->second;
}

int ConflictGraph::GetWeight(const Node& one, const Node& two) const {
  return GetWeight(one.AsOperand(), two.AsOperand());
}

const ConflictGraph::NodeSet& ConflictGraph::GetConflicts(const Node& node) const {
  const auto iter = conflict_list_.find(node);
  // A value without conflicts has no entry and stops the program here, so ask HasNode first.
  CHECK(iter != conflict_list_.end()) << node;
  return iter->second;
}

void ConflictGraph::RemoveNode(const Node& node) {
  conflict_list_.erase(node);
  // Visits every remaining set; a neighbour left with an empty set still counts as a node.
  for (auto& entry : conflict_list_) entry.second.erase(node);
}

std::unique_ptr<ConflictGraph> ConflictGraph::BuildConflictGraph(const Program* program,
                                                                 const std::set<int>& register_types) {
  auto graph = std::make_unique<ConflictGraph>();
  const auto takes_part = [&](const Operand* operand) {
    return operand->IsRegister() && operand->producer_ != nullptr &&
           (register_types.empty() || register_types.count(operand->RegisterType()) != 0);
  };
  // Ordered by id so that the graph is the same every run.
  const auto by_id = [](const Operand* a, const Operand* b) { return a->id() < b->id(); };
  std::set<Operand*, decltype(by_id)> live(by_id);
  const Program::InstructionList& list = program->instructions();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Instruction* inst = *it;
    // Outputs leave the live set before inputs enter it, so an input last read here does not
    // conflict with the output and may share its register.
    for (Operand* output : inst->Outputs()) {
      if (takes_part(output)) live.erase(output);
    }
    std::vector<Operand*> noted;
    for (Operand* input : inst->Inputs()) {
      // An input that is already live is read again later, and its overlaps were recorded when it
      // or the other value entered the set.
      if (!takes_part(input) || live.count(input) != 0) continue;
      if (std::find(noted.begin(), noted.end(), input) != noted.end()) continue;
      for (Operand* other : live) {
        if (other->RegisterType() == input->RegisterType()) {
          graph->AddConflict(Node(input), Node(other), kOverlapWeight);
        }
      }
      // Held back from `live` until all inputs are seen, so inputs that enter together get no
      // overlap weight from each other; the pair loop below gives them theirs.
      noted.push_back(input);
    }
    live.insert(noted.begin(), noted.end());
    const std::vector<Operand*>& inputs = inst->Inputs();
    // Covers inputs that were already live too. For "add.b16 t5 <- t3, t4" with t1 live across it,
    // t3 and t4 each get 1 against t1 and 10000 against each other. A register read twice gets no
    // conflict with itself.
    for (size_t i = 0; i < inputs.size(); ++i) {
      for (size_t j = 0; j < inputs.size(); ++j) {
        if (i == j || !takes_part(inputs[i]) || !takes_part(inputs[j]) || inputs[i] == inputs[j]) continue;
        if (inputs[i]->RegisterType() != inputs[j]->RegisterType()) continue;
        graph->AddConflict(Node(inputs[i]), Node(inputs[j]), kCoInputWeight);
      }
    }
  }
  return graph;
}

}  // namespace translation
