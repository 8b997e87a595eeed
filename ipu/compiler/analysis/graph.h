// A small directed graph over node pointers: insertion-ordered nodes and edges, a breadth-first
// topological order, a strongly-connected-component cycle test, longest distances and paths, and a
// text dump. The graph does not own its nodes.
#ifndef IPU_COMPILER_ANALYSIS_GRAPH_H_
#define IPU_COMPILER_ANALYSIS_GRAPH_H_

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/indexed_list.h"
#include "base/logging.h"

namespace analysis {

template <typename T>
class Graph {
 public:
  Graph() = default;
  explicit Graph(const std::list<T>& nodes) {
    for (const T& node : nodes) AddNode(node);
  }
  explicit Graph(const std::vector<T>& nodes) {
    for (const T& node : nodes) AddNode(node);
  }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  void AddNode(T node) {
    CHECK(source_to_dest_map_.count(node) == 0) << "Duplicate node: ";
    node_index_[node] = static_cast<int>(nodes_.size());
    nodes_.push_back(node);
    source_to_dest_map_[node];
    dest_to_source_map_[node];
  }

  // Both ends must be nodes; an edge added twice is listed twice.
  void AddEdge(T source, T dest) {
    CHECK(source_to_dest_map_.count(source) > 0) << "Source doesn't exist in graph: " << source;
    CHECK(source_to_dest_map_.count(dest) > 0) << "Dest doesn't exist in graph";
    edges_.emplace_back(source, dest);
    source_to_dest_map_[source].push_back(dest);
    dest_to_source_map_[dest].push_back(source);
  }

  const std::list<T>& nodes() const { return nodes_; }
  const std::list<std::pair<T, T>>& edges() const { return edges_; }
  const base::IndexedList<T>& GetSuccessors(T node) const { return source_to_dest_map_.at(node); }
  const base::IndexedList<T>& GetPredecessors(T node) const { return dest_to_source_map_.at(node); }

  // Every node once: first the nodes without predecessors in insertion order, then breadth first,
  // a queued node being placed once all its predecessors are. Stops the program on a cycle.
  std::list<T> GetTopologicalOrder() const {
    std::list<T> topological_order;
    std::set<T> visited;
    std::list<T> queue;
    auto place = [&](T node) {
      visited.insert(node);
      topological_order.push_back(node);
      for (const T& successor : source_to_dest_map_.at(node)) queue.push_back(successor);
    };
    for (const T& node : nodes_) {
      if (dest_to_source_map_.at(node).empty()) place(node);
    }
    while (!queue.empty()) {
      const T node = queue.front();
      queue.pop_front();
      if (visited.count(node) != 0) continue;
      bool ready = true;
      for (const T& predecessor : dest_to_source_map_.at(node)) {
        if (visited.count(predecessor) == 0) {
          ready = false;
          break;
        }
      }
      if (ready) place(node);
    }
    CHECK_EQ(topological_order.size(), nodes_.size());
    return topological_order;
  }

  // The strongly connected components of at least two nodes, in completion order; each lists its
  // nodes in the order they left the search stack.
  std::list<std::list<T>> GetStronglyConnectedComponents() const {
    std::map<T, NodeInfo> info;
    for (const T& node : nodes_) info[node] = NodeInfo();
    SccState state{info, 0, {}, {}};
    for (const T& node : nodes_) {
      if (!state.info[node].IsIndexDefined()) Visit(node, &state);
    }
    return state.components;
  }

  bool HasCycle() const { return !GetStronglyConnectedComponents().empty(); }

  // Longest distances between all pairs; the graph must be acyclic.
  void ComputeMaxDistances() {
    const int n = static_cast<int>(nodes_.size());
    max_distances_.reset(new Matrix(n));
    Matrix& d = *max_distances_;
    const std::list<T> order = GetTopologicalOrder();
    std::vector<T> placed;
    for (const T& u : order) {
      const int ui = node_index_.at(u);
      d.at(ui, ui) = 0;
      for (const T& v : source_to_dest_map_.at(u)) d.at(ui, node_index_.at(v)) = 1;
      for (const T& w : placed) {
        const int wi = node_index_.at(w);
        if (d.at(wi, ui) < 0) continue;
        for (const T& v : source_to_dest_map_.at(u)) {
          const int vi = node_index_.at(v);
          if (d.at(wi, ui) >= d.at(wi, vi)) d.at(wi, vi) = d.at(wi, ui) + 1;
        }
      }
      placed.push_back(u);
    }
  }

  // The stored longest distance from source to dest: -1 when unreachable.
  int GetMaxDistance(T source, T dest) const {
    CHECK(max_distances_ != nullptr);
    return max_distances_->at(node_index_.at(source), node_index_.at(dest));
  }

  // A longest path from source to dest (both included); empty when dest is unreachable.
  std::list<T> GetLongestPath(T source, T dest) const {
    std::list<T> path;
    if (GetMaxDistance(source, dest) < 0) return path;
    T current = source;
    while (true) {
      path.push_back(current);
      if (current == dest) break;
      int max_distance = -1;
      T next = current;
      for (const T& successor : source_to_dest_map_.at(current)) {
        const int distance = GetMaxDistance(successor, dest);
        if (distance > max_distance) {
          max_distance = distance;
          next = successor;
        }
      }
      CHECK_GT(max_distance, -1);
      current = next;
    }
    return path;
  }

  // "Graph: ", one "  node: " line per node and one "  edge: a -> b" line per edge; a node's name
  // is what `name_of` gives.
  template <typename NameOf>
  std::string ToString(NameOf name_of) const {
    std::ostringstream os;
    os << "Graph: \n";
    for (const T& node : nodes_) os << "  node: " << name_of(node) << "\n";
    for (const auto& edge : edges_) os << "  edge: " << name_of(edge.first) << " -> " << name_of(edge.second) << "\n";
    return os.str();
  }

 private:
  struct NodeInfo {
    int index = -1;
    int lowlink = -1;
    bool on_stack = false;
    bool IsIndexDefined() const { return index != -1; }
  };
  struct SccState {
    std::map<T, NodeInfo>& info;
    int next_index;
    std::list<T> stack;
    std::list<std::list<T>> components;
  };
  class Matrix {
   public:
    explicit Matrix(int n) : n_(n), values_(static_cast<size_t>(n) * static_cast<size_t>(n), -1) {}
    int& at(int row, int column) {
      CHECK(row >= 0 && row < n_ && column >= 0 && column < n_);
      return values_[static_cast<size_t>(row) * static_cast<size_t>(n_) + static_cast<size_t>(column)];
    }
    int at(int row, int column) const { return const_cast<Matrix*>(this)->at(row, column); }

   private:
    int n_;
    std::vector<int> values_;
  };

  // Tarjan's search from v with an explicit stack of (node, next successor), so that a deep graph
  // cannot overflow the call stack. Successors are taken in edge order, as the recursive search
  // would take them, so the components come out in the same order.
  void Visit(T root, SccState* state) const {
    struct Frame {
      T node;
      typename base::IndexedList<T>::const_iterator next_successor;
      typename base::IndexedList<T>::const_iterator end;
    };
    auto enter = [state](T v) {
      NodeInfo& info = state->info[v];
      CHECK(!info.IsIndexDefined());
      info.index = state->next_index;
      info.lowlink = state->next_index;
      ++state->next_index;
      state->stack.push_front(v);
      info.on_stack = true;
    };
    std::vector<Frame> frames;
    auto push = [&](T v) {
      enter(v);
      const base::IndexedList<T>& successors = source_to_dest_map_.at(v);
      frames.push_back(Frame{v, successors.begin(), successors.end()});
    };
    push(root);
    while (!frames.empty()) {
      Frame& frame = frames.back();
      const T v = frame.node;
      if (frame.next_successor != frame.end) {
        const T w = *frame.next_successor;
        ++frame.next_successor;
        NodeInfo& w_info = state->info[w];
        if (!w_info.IsIndexDefined()) {
          push(w);  // `frame` is not used after this
        } else if (w_info.on_stack) {
          NodeInfo& v_info = state->info[v];
          if (w_info.index < v_info.lowlink) v_info.lowlink = w_info.index;
        }
        continue;
      }
      // All successors of v are done: close its component, then report its lowlink to its parent.
      frames.pop_back();
      NodeInfo& v_info = state->info[v];
      if (!frames.empty()) {
        NodeInfo& parent_info = state->info[frames.back().node];
        if (v_info.lowlink < parent_info.lowlink) parent_info.lowlink = v_info.lowlink;
      }
      if (v_info.lowlink != v_info.index) continue;
      std::list<T> component;
      while (true) {
        const T w = state->stack.front();
        state->stack.pop_front();
        state->info[w].on_stack = false;
        component.push_back(w);
        if (w == v) break;
      }
      if (component.size() >= 2) state->components.push_back(component);
    }
  }

  std::list<T> nodes_;
  std::map<T, int> node_index_;
  std::list<std::pair<T, T>> edges_;
  std::map<T, base::IndexedList<T>> source_to_dest_map_;
  std::map<T, base::IndexedList<T>> dest_to_source_map_;
  std::unique_ptr<Matrix> max_distances_;
};

}  // namespace analysis

#endif  // IPU_COMPILER_ANALYSIS_GRAPH_H_
