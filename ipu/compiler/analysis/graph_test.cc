#include "ipu/compiler/analysis/graph.h"

#include <list>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/representation/ir_test_util.h"

namespace {

// Nodes are the addresses of these names.
struct Node {
  const char* name;
};
Node a{"a"}, b{"b"}, c{"c"}, d{"d"}, e{"e"};

std::string Names(const std::list<Node*>& nodes) {
  std::string text;
  for (const Node* node : nodes) text += node->name;
  return text;
}

using GraphTest = ir_testing::FatalTextTest;

TEST_F(GraphTest, TopologicalOrderIsBreadthFirstFromTheSources) {
  struct Case {
    const char* name;
    std::vector<Node*> nodes;
    std::vector<std::pair<Node*, Node*>> edges;
    const char* order;
  } cases[] = {
      {"empty", {}, {}, ""},
      {"no edges keeps insertion order", {&c, &a, &b}, {}, "cab"},
      {"diamond: d queued twice, placed once", {&a, &b, &c, &d}, {{&a, &b}, {&a, &c}, {&b, &d}, {&c, &d}}, "abcd"},
      {"sources first", {&d, &c, &b, &a}, {{&a, &d}, {&c, &b}}, "cabd"},
      // e is dropped when first taken from the queue (d not placed) and queued again by d.
      {"late predecessor", {&a, &b, &c, &d, &e}, {{&a, &e}, {&a, &b}, {&b, &c}, {&c, &d}, {&d, &e}}, "abcde"},
      {"duplicate edge", {&a, &b}, {{&a, &b}, {&a, &b}}, "ab"},
  };
  for (const Case& test : cases) {
    analysis::Graph<Node*> graph(test.nodes);
    for (const auto& edge : test.edges) graph.AddEdge(edge.first, edge.second);
    EXPECT_EQ(Names(graph.GetTopologicalOrder()), test.order) << test.name;
    EXPECT_FALSE(graph.HasCycle()) << test.name;
  }
}

TEST_F(GraphTest, CyclesAreStronglyConnectedComponents) {
  analysis::Graph<Node*> graph(std::vector<Node*>{&a, &b, &c, &d});
  graph.AddEdge(&a, &b);
  graph.AddEdge(&b, &a);
  graph.AddEdge(&b, &c);
  graph.AddEdge(&c, &d);
  graph.AddEdge(&d, &c);
  const std::list<std::list<Node*>> components = graph.GetStronglyConnectedComponents();
  ASSERT_EQ(components.size(), 2u);
  // Completed first is the component found deepest; nodes in the order they left the stack.
  EXPECT_EQ(Names(components.front()), "dc");
  EXPECT_EQ(Names(components.back()), "ba");
  EXPECT_TRUE(graph.HasCycle());
  EXPECT_EXIT(graph.GetTopologicalOrder(), ::testing::KilledBySignal(SIGABRT),
              ir_testing::FatalRegex("graph.h", "Check failed: topological_order.size() == nodes_.size() (0 vs. 4) "));
}

TEST_F(GraphTest, DeepGraphsAreSearchedWithoutRecursion) {
  // A chain far deeper than a call stack would take, closed into one cycle, plus a two-node cycle
  // reached from its middle and a self-loop (not a component of two nodes).
  const int kDepth = 200000;
  analysis::Graph<int> graph;
  for (int i = 0; i < kDepth + 3; ++i) graph.AddNode(i);
  for (int i = 0; i + 1 < kDepth; ++i) graph.AddEdge(i, i + 1);
  graph.AddEdge(kDepth - 1, 0);
  graph.AddEdge(kDepth / 2, kDepth);
  graph.AddEdge(kDepth, kDepth + 1);
  graph.AddEdge(kDepth + 1, kDepth);
  graph.AddEdge(kDepth + 2, kDepth + 2);
  const std::list<std::list<int>> components = graph.GetStronglyConnectedComponents();
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(components.front(), (std::list<int>{kDepth + 1, kDepth}));
  ASSERT_EQ(components.back().size(), static_cast<size_t>(kDepth));
  EXPECT_EQ(components.back().front(), kDepth - 1);
  EXPECT_EQ(components.back().back(), 0);
}

TEST_F(GraphTest, LongestDistancesAndPaths) {
  analysis::Graph<Node*> graph(std::vector<Node*>{&a, &b, &c, &d});
  graph.AddEdge(&a, &c);  // the shortcut comes first
  graph.AddEdge(&a, &b);
  graph.AddEdge(&b, &c);
  graph.AddEdge(&b, &c);  // listed twice, changes nothing
  graph.ComputeMaxDistances();
  EXPECT_EQ(graph.GetMaxDistance(&a, &c), 2);
  EXPECT_EQ(graph.GetMaxDistance(&c, &a), -1);
  EXPECT_EQ(graph.GetMaxDistance(&b, &b), 0);
  EXPECT_EQ(graph.GetMaxDistance(&a, &d), -1);
  EXPECT_EQ(Names(graph.GetLongestPath(&a, &c)), "abc");
  EXPECT_EQ(Names(graph.GetLongestPath(&a, &a)), "a");
  EXPECT_EQ(Names(graph.GetLongestPath(&a, &d)), "");

  // Two successors reach the destination equally far: the edge added first wins.
  analysis::Graph<Node*> tie(std::vector<Node*>{&a, &b, &c, &d});
  tie.AddEdge(&a, &c);
  tie.AddEdge(&a, &b);
  tie.AddEdge(&b, &d);
  tie.AddEdge(&c, &d);
  tie.ComputeMaxDistances();
  EXPECT_EQ(Names(tie.GetLongestPath(&a, &d)), "acd");
}

TEST_F(GraphTest, DumpAndMisuse) {
  analysis::Graph<Node*> graph(std::vector<Node*>{&a, &b});
  graph.AddEdge(&a, &b);
  EXPECT_EQ(graph.ToString([](const Node* node) { return node->name; }),
            "Graph: \n  node: a\n  node: b\n  edge: a -> b\n");
  EXPECT_FATAL(graph.AddNode(&a), "graph.h", "Check failed: source_to_dest_map_.count(node) == 0 Duplicate node: ");
  EXPECT_FATAL(graph.AddEdge(&a, &c), "graph.h", "Check failed: source_to_dest_map_.count(dest) > 0 Dest doesn't exist in graph");
}

}  // namespace
