// Which register values of a program are live at the same time, and how strongly two values
// conflict: the register allocator prices a register for a value by the weights between the value
// and the values that already name that register.
#ifndef IPU_COMPILER_BACK_END_CONFLICT_GRAPH_H_
#define IPU_COMPILER_BACK_END_CONFLICT_GRAPH_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <unordered_map>

class Instruction;
class Operand;
class Program;

namespace translation {

// The printed name of a register type ("Temp", "Shift", ...).
const char* RegisterTypeName(int register_type);

class ConflictGraph {
 public:
  // Weight of two values live at the same time, and of two different inputs of one instruction.
  static constexpr int kOverlapWeight = 1;
  static constexpr int kCoInputWeight = 10000;
  // Operand ids packed into one weight key must be below 2^kMaxBitWidth.
  static constexpr int kMaxBitWidth = 30;

  // A register value named by its definition: the producing instruction and the output index.
  class Node {
   public:
    explicit Node(const Operand* operand);
    Operand* AsOperand() const;
    Instruction* producer() const { return producer_; }
    int output_index() const { return output_index_; }
    bool operator==(const Node& other) const {
      return producer_ == other.producer_ && output_index_ == other.output_index_;
    }
    bool operator!=(const Node& other) const { return !(*this == other); }
    // By the producer's instruction id, then the output index.
    bool operator<(const Node& other) const;

   private:
    Instruction* producer_;
    int output_index_;
  };
  struct NodeHash {
    size_t operator()(const Node& node) const;
  };
  using NodeSet = std::set<Node>;

  ConflictGraph();

  // Both directions keep the larger of the stored and the given weight.
  void AddConflict(const Node& one, const Node& two, int weight);
  // 0 for a pair never added; inserts nothing.
  int GetWeight(const Node& one, const Node& two) const;
  int GetWeight(const Operand* one, const Operand* two) const;
  bool HasNode(const Node& node) const { return conflict_list_.count(node) != 0; }
  const NodeSet& GetConflicts(const Node& node) const;
  // Drops the node's set and the node from every other set; weights stay.
  void RemoveNode(const Node& node);
  size_t weight_count() const { return conflict_weights_.size(); }

  // The graph of the program's register values of the given types (an empty set: every type).
  static std::unique_ptr<ConflictGraph> BuildConflictGraph(const Program* program, const std::set<int>& register_types);

 private:
  static uint64_t Key(int32_t id_one, int32_t id_two);

  std::unordered_map<uint64_t, int> conflict_weights_;
  std::unordered_map<Node, NodeSet, NodeHash> conflict_list_;
};

std::ostream& operator<<(std::ostream& os, const ConflictGraph::Node& node);

}  // namespace translation

#endif  // IPU_COMPILER_BACK_END_CONFLICT_GRAPH_H_
