/*
 * Pins down node order, distances, routes and starting pools on small networks whose answers can
 * be counted by hand, mostly a ring of 6 and a mesh of 10. Distances are tested in both
 * directions, and ring routes are compared with the distance formula, so the two ways of measuring
 * a ring guard each other. Cloning is tested by changing the source afterwards, and the death
 * tests cover ids out of range, an unset node order and unsupported requests.
 */
#include "ipu/hal/noc_description.h"

#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/hal/clone_ptr.h"
#include "ipu/hal/value_types_test_util.h"

namespace {

using ::testing::ElementsAre;

const char kFile[] = "noc_description.cc";

// Sets the node count before building the order, since the order depends on it. Passing false for
// initialize gives a network whose order is still empty, which the tests of missing setup need.
template <typename Noc>
Noc Make(int32_t nodes, bool initialize = true) {
  Noc noc;
  noc.set_num_noc_nodes(nodes);
  if (initialize) noc.InitializeClockwiseIds();
  return noc;
}

TEST(NocDescriptionTest, ClockwiseOrderPutsOddNodesOnOneSide) {
  EXPECT_THAT(Make<BidirRingNocDescription>(6).clockwise_ids(),
              ElementsAre(0, 1, 3, 5, 4, 2, 0, 1, 3, 5, 4, 2, 0));
  EXPECT_THAT(Make<BidirRingNocDescription>(5).clockwise_ids(),
              ElementsAre(0, 1, 3, 4, 2, 0, 1, 3, 4, 2, 0));
  // With one node there are no odd or even ids to add, so what remains is node 0, its repeat and
  // the closing 0.
  EXPECT_THAT(Make<WideMeshNocDescription>(1).clockwise_ids(), ElementsAre(0, 0, 0));
  BidirRingNocDescription fresh;
  EXPECT_EQ(fresh.num_noc_nodes(), 0);
  EXPECT_TRUE(fresh.clockwise_ids().empty());
}

TEST(NocDescriptionTest, RingDistancesAndHops) {
  const BidirRingNocDescription ring = Make<BidirRingNocDescription>(6);
  struct Case {
    int32_t a, b, distance;
  };
  // Round this ring the nodes run 0, 1, 3, 5, 4, 2. Nodes 0 and 5 are opposite each other, 3 links
  // either way, while 2 and 5 are 2 links apart by way of 4 and not 4 links by way of 0.
  const Case cases[] = {{0, 2, 1}, {1, 4, 3}, {1, 5, 2}, {0, 5, 3}, {0, 1, 1},
                        {3, 3, 0}, {2, 5, 2}, {4, 0, 2}, {5, 4, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(ring.GetNodeDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
    EXPECT_EQ(ring.GetNodeDistance(c.b, c.a), c.distance) << c.b << " " << c.a;
  }
  // One link lies between nodes 1 and 0, and the hop count adds one.
  EXPECT_EQ(ring.GetStpToLbpHops(1, 0), 2);
  EXPECT_EQ(ring.GetLbpToStpHops(0, 1), 2);
  EXPECT_EQ(ring.GetStpToLbpHops(5, 1), 3);
  EXPECT_EQ(ring.GetDmaToLbpHops(0, 4), 3);
  EXPECT_EQ(ring.GetLbpToDmaHops(4, 0), 3);
  EXPECT_EQ(ring.GetPoolNodeId(3), 3);
  EXPECT_EQ(ring.GetBasePoolId(4, 1, 8), 4);
}

TEST(NocDescriptionTest, RingPathsTakeTheShorterWay) {
  const BidirRingNocDescription ring = Make<BidirRingNocDescription>(6);
  using Hops = std::vector<NocHop>;
  EXPECT_EQ(ring.GetNocPath(0, 2), (Hops{{0, 2}}));
  // Three hops either way: the clockwise path wins the tie.
  EXPECT_EQ(ring.GetNocPath(1, 4), (Hops{{1, 3}, {3, 5}, {5, 4}}));
  // This clockwise route passes the start of the ring, so it runs from the first lap of the
  // doubled order into the second.
  EXPECT_EQ(ring.GetNocPath(2, 1), (Hops{{2, 0}, {0, 1}}));
  EXPECT_EQ(ring.GetNocPath(4, 1), (Hops{{4, 2}, {2, 0}, {0, 1}}));
  // Here the reverse walk wins with 2 links; clockwise would take 4, through nodes 4, 2 and 0.
  EXPECT_EQ(ring.GetNocPath(5, 1), (Hops{{5, 3}, {3, 1}}));
  EXPECT_TRUE(ring.GetNocPath(3, 3).empty());
  // For all 36 pairs, the length of the walked route must equal the distance formula. A change to
  // the node order or to the formula alone would show up here.
  for (int32_t from = 0; from < 6; ++from) {
    for (int32_t to = 0; to < 6; ++to) {
      EXPECT_EQ(static_cast<int32_t>(ring.GetNocPath(from, to).size()),
                ring.GetNodeDistance(from, to))
          << from << " -> " << to;
    }
  }
}

TEST(NocDescriptionTest, WideMeshDistancesAndBasePools) {
  const WideMeshNocDescription mesh = Make<WideMeshNocDescription>(10);
  struct Case {
    int32_t a, b, distance;
  };
  // Columns come from (node + 1) / 2: node 9 is in column 5, so it is 5 links from node 0 with no
  // row change. Nodes 3 and 4 share column 2 and differ by the row change alone.
  const Case cases[] = {{3, 4, 1}, {0, 2, 1}, {1, 4, 2}, {2, 4, 1},
                        {0, 1, 1}, {0, 9, 5}, {7, 7, 0}, {1, 2, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(mesh.GetNodeDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
    EXPECT_EQ(mesh.GetNodeDistance(c.b, c.a), c.distance) << c.b << " " << c.a;
  }
  EXPECT_EQ(mesh.GetStpToLbpHops(3, 4), 2);
  EXPECT_EQ(mesh.GetDmaToLbpHops(0, 9), 6);
  // 8 storage nodes, 2 slices: a spanning line buffer starts on an odd pool or on pool 0.
  EXPECT_EQ(mesh.GetBasePoolId(4, 2, 8), 3);
  EXPECT_EQ(mesh.GetBasePoolId(5, 2, 8), 5);
  // The last start that fits is 8 - 2 = 6, and since 6 is even it moves down to 5.
  EXPECT_EQ(mesh.GetBasePoolId(7, 2, 8), 5);
  EXPECT_EQ(mesh.GetBasePoolId(0, 2, 8), 0);
  EXPECT_EQ(mesh.GetBasePoolId(6, 1, 8), 6);
  EXPECT_EQ(mesh.GetBasePoolId(-3, 1, 8), -3);  // one slice: returned unchanged
}

TEST(NocDescriptionTest, ClonesAreIndependent) {
  BidirRingNocDescription ring = Make<BidirRingNocDescription>(6);
  std::unique_ptr<NocDescription> clone = ring.Clone();
  ASSERT_NE(dynamic_cast<BidirRingNocDescription*>(clone.get()), nullptr);
  // Shrinking the source and rebuilding its order would alter the clone if the two shared the
  // count or the list.
  ring.set_num_noc_nodes(3);
  ring.InitializeClockwiseIds();
  EXPECT_EQ(clone->num_noc_nodes(), 6);
  EXPECT_THAT(clone->clockwise_ids(), ElementsAre(0, 1, 3, 5, 4, 2, 0, 1, 3, 5, 4, 2, 0));
  EXPECT_THAT(ring.clockwise_ids(), ElementsAre(0, 1, 2, 0, 1, 2, 0));

  base::clone_ptr<NocDescription> held(std::make_unique<WideMeshNocDescription>(
      Make<WideMeshNocDescription>(4)));
  // Copying the holder must copy the object inside with its concrete type, although the holder
  // knows just the base class.
  base::clone_ptr<NocDescription> copy = held;
  ASSERT_NE(dynamic_cast<WideMeshNocDescription*>(copy.get()), nullptr);
  EXPECT_NE(copy.get(), held.get());
  held->set_num_noc_nodes(9);
  EXPECT_EQ(copy->num_noc_nodes(), 4);
  base::clone_ptr<NocDescription> empty;
  // Assigning an empty holder must drop the object held before.
  copy = empty;
  EXPECT_FALSE(copy);
}

TEST(NocDescriptionDeathTest, RangeChecks) {
  const BidirRingNocDescription ring = Make<BidirRingNocDescription>(6);
  EXPECT_FATAL(ring.GetStpToLbpHops(0, 1), kFile, "Check failed: stp_id >= kFirstStpId (0 vs. 1) ");
  EXPECT_FATAL(ring.GetStpToLbpHops(6, 1), kFile,
               "Check failed: stp_id < num_noc_nodes_ (6 vs. 6) ");
  // The arguments arrive in the opposite order, yet the message still names lbp_id, because the
  // call is forwarded with the two swapped.
  EXPECT_FATAL(ring.GetLbpToStpHops(7, 1), kFile,
               "Check failed: lbp_id < num_noc_nodes_ (7 vs. 6) ");
  EXPECT_FATAL(ring.GetDmaToLbpHops(1, 2), kFile, "Check failed: dma_id == 0 (1 vs. 0) ");
  EXPECT_FATAL(ring.GetLbpToDmaHops(6, 0), kFile,
               "Check failed: lbp_id < num_noc_nodes_ (6 vs. 6) ");
  // The order is left unbuilt because building it for zero nodes is itself fatal, as the last of
  // these three checks shows.
  const BidirRingNocDescription empty = Make<BidirRingNocDescription>(0, false);
  EXPECT_FATAL(empty.GetStpToLbpHops(1, 0), kFile, "Check failed: num_noc_nodes_ > 0 (0 vs. 0) ");
  EXPECT_FATAL(empty.GetDmaToLbpHops(0, 0), kFile, "Check failed: num_noc_nodes_ > 0 (0 vs. 0) ");
  EXPECT_FATAL(Make<BidirRingNocDescription>(0), kFile,
               "Check failed: num_noc_nodes_ > 0 (0 vs. 0) ");
  EXPECT_FATAL(ring.GetNodeDistance(-1, 2), kFile, "Check failed: (noc1 >= 0) && (noc2 >= 0) ");
  // A negative pool id is below the upper bound, so it gets as far as the distance calculation
  // before it is refused.
  EXPECT_FATAL(ring.GetStpToLbpHops(1, -1), kFile, "Check failed: (noc1 >= 0) && (noc2 >= 0) ");
  const WideMeshNocDescription mesh = Make<WideMeshNocDescription>(10);
  EXPECT_FATAL(mesh.GetNodeDistance(3, -2), kFile, "Check failed: (noc1 >= 0) && (noc2 >= 0) ");
}

TEST(NocDescriptionDeathTest, SpanningAndPaths) {
  const BidirRingNocDescription ring = Make<BidirRingNocDescription>(6);
  EXPECT_FATAL(ring.GetBasePoolId(2, 2, 8), kFile,
               "Check failed: num_slices == 1 (2 vs. 1) Line buffer spanning not supported by NOC");
  const WideMeshNocDescription mesh = Make<WideMeshNocDescription>(10);
  // Nine slices in 8 pools pull the start back to 8 - 9 = -1. The move to an odd pool applies to
  // positive starts, so -1 reaches the check unchanged.
  EXPECT_FATAL(mesh.GetBasePoolId(4, 9, 8), kFile, "Check failed: base_pool_id >= 0 (-1 vs. 0) ");
  EXPECT_FATAL(mesh.GetBasePoolId(-2, 2, 8), kFile, "Check failed: base_pool_id >= 0 (-2 vs. 0) ");
  EXPECT_FATAL(mesh.GetNocPath(0, 1), kFile,
               "Check failed: false WideMeshNocDescription:GetNocPath() not implemented");
  const BidirRingNocDescription uninitialized = Make<BidirRingNocDescription>(6, false);
  EXPECT_FATAL(uninitialized.GetNocPath(0, 2), kFile,
               "Check failed: !clockwise_ids_.empty() InitializeClockwiseIds() was not called");
  // One check covers both ends of the route, so a bad source and a bad target give the same text.
  const std::string outside =
      "Check failed: (from >= 0) && (from < num_noc_nodes_) && (to >= 0) && (to < num_noc_nodes_) ";
  EXPECT_FATAL(ring.GetNocPath(6, 2), kFile, outside);
  EXPECT_FATAL(ring.GetNocPath(0, -1), kFile, outside);
}

}  // namespace
