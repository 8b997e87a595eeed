// Looping stages on the simulated IPU, every output value compared with the host's: values kept in
// lane memory by loops that carry nothing (stored in one loop and loaded in the next or after it,
// sums kept in cells across iterations and nested loops), and a two-stage pipeline whose second
// stage looks up each lane's entry of the first stage's tables by broadcasting their lanes inside
// nested loops; lane memory kept from one sheet of a traversal to the next; and a DRAM input whose
// planes are several grids tall read at a row offset chosen at run time.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"

namespace ocr_ipu_model_gen {
namespace {

using PlaneSet = std::vector<std::vector<uint16_t>>;  // plane, then position y * 16 + x

class LoopedLaneAccessTest : public ocr_ipu_model_gen_testing::LayerRunTest {
 protected:
  // Compiles `text` between `inputs` and the output "__b", runs it once and expects its planes.
  void ExpectOutput(const std::string& text, const std::vector<GraphInput>& inputs, const PlaneSet& expected) {
    const std::vector<GraphOutput> outputs = {{"__b", static_cast<int>(expected.size())}};
    ASSERT_EQ(CompileGraph(text, inputs, outputs), ULX_SUCCESS);
    const std::vector<uint16_t> out = RunJob(inputs, outputs)[0];
    ASSERT_EQ(out.size(), expected.size() * kPositions);
    int wrong = 0;
    for (size_t k = 0; k < out.size(); ++k) wrong += out[k] != expected[k / kPositions][k % kPositions];
    EXPECT_EQ(wrong, 0) << "of " << out.size();
  }
};

std::string BufferLine(const std::string& name, const char* kind, int id, int planes) {
  return ".buffer " + name + " " + kind + "[" + std::to_string(id) + "].b16 1/1:1/1 [0..0][0..0][0.." +
         std::to_string(planes - 1) + "][0..4294967295][0..4294967295] -1 -1 16\n";
}

// A loop over st<counter> from 0 below `end` around `body`, carrying nothing (st<counter>0 holds
// its start).
std::string Loop(int counter, int end, const std::string& body) {
  const std::string c = "st" + std::to_string(counter);
  const std::string n = std::to_string(counter);
  const std::string bounds = std::to_string(end) + ", 1";
  return "mov.b16 " + c + "0 <- 0;\nloop.b16 handle" + n + ", " + c + ", null, null <- null, " + c + "0, " + bounds +
         ";\n" + body + "endloop.b16 null, " + c + "1, null, null <- handle" + n + ", " + c + ", " + bounds + ";\n";
}

std::string Read(const std::string& out, const std::string& buffer, const std::string& plane) {
  return "input.b16 " + out + " <- " + buffer + ", x, 1, 0, 1, y, 1, 0, 1, " + plane + ";\n";
}

std::string Write(const std::string& buffer, const std::string& plane, const std::string& value) {
  return "output.b16 " + buffer + ", x, 1, 0, 1, y, 1, 0, 1, " + plane + " <- " + value + ";\n";
}

// `count` planes of random values below `limit` from `seed`.
PlaneSet RandomPlaneSet(int count, uint32_t limit, uint32_t seed) {
  std::mt19937 rng(seed);
  PlaneSet planes(count, std::vector<uint16_t>(256));
  for (std::vector<uint16_t>& plane : planes) {
    for (uint16_t& v : plane) v = static_cast<uint16_t>(rng() % limit);
  }
  return planes;
}

std::vector<uint16_t> Flat(const PlaneSet& planes) {
  std::vector<uint16_t> values;
  for (const std::vector<uint16_t>& plane : planes) values.insert(values.end(), plane.begin(), plane.end());
  return values;
}

// Lane memory at constant entries in loops that carry no value: each stage reads four planes of
// "__a" and writes "__b".
TEST_F(LoopedLaneAccessTest, LaneMemoryInLoopsThatCarryNothingHoldsTheStoredValues) {
  struct Case {
    const char* what;
    std::string body;
    std::function<PlaneSet(const PlaneSet&)> expected;  // of the input planes
  };
  const auto each = [](int count, const std::function<uint16_t(int, size_t)>& value) {
    PlaneSet planes(count, std::vector<uint16_t>(256));
    for (int p = 0; p < count; ++p) {
      for (size_t i = 0; i < 256; ++i) planes[p][i] = value(p, i);
    }
    return planes;
  };
  const Case cases[] = {
      {"stored in one loop, loaded in the next",
       Loop(2, 4, Read("t20", "__a", "st2") + "store.b16 __m, 0 <- t20;\n") +
           Loop(3, 4, Read("t30", "__a", "st3") + "load.b16 t31 <- __m, 0;\nadd.b16 t32 <- t31, t30;\n" +
                          Write("__b", "st3", "t32")),
       [&](const PlaneSet& a) {
         return each(4, [&](int p, size_t i) { return static_cast<uint16_t>(a[3][i] + a[p][i]); });
       }},
      {"a running sum kept in a cell",
       "mov.b16 t10 <- 0;\nstore.b16 __m, 1 <- t10;\n" +
           Loop(2, 4, Read("t20", "__a", "st2") + "load.b16 t21 <- __m, 1;\nadd.b16 t22 <- t21, t20;\n"
                                                  "store.b16 __m, 1 <- t22;\n" + Write("__b", "st2", "t22")),
       [&](const PlaneSet& a) {
         return each(4, [&](int p, size_t i) {
           uint16_t sum = 0;
           for (int k = 0; k <= p; ++k) sum = static_cast<uint16_t>(sum + a[k][i]);
           return sum;
         });
       }},
      {"a sum and a maximum in two cells over nested loops, loaded after them",
       "mov.b16 t10 <- 0;\nstore.b16 __m, 0 <- t10;\nstore.b16 __m, 3 <- t10;\n" +
           Loop(2, 2,
                Loop(3, 2, "shl.b16 st4 <- st2, 1;\nadd.b16 st5 <- st4, st3;\n" + Read("t30", "__a", "st5") +
                               "load.b16 t31 <- __m, 0;\nadd.b16 t32 <- t31, t30;\nstore.b16 __m, 0 <- t32;\n"
                               "load.b16 t33 <- __m, 3;\nmax.b16 t34 <- t33, t30;\nstore.b16 __m, 3 <- t34;\n")) +
           "load.b16 t40 <- __m, 0;\nload.b16 t41 <- __m, 3;\n" + Write("__b", "0", "t40") + Write("__b", "1", "t41"),
       [&](const PlaneSet& a) {
         return each(2, [&](int p, size_t i) {
           uint16_t sum = 0;
           uint16_t top = 0;
           for (int k = 0; k < 4; ++k) {
             sum = static_cast<uint16_t>(sum + a[k][i]);
             top = std::max(top, a[k][i]);
           }
           return p == 0 ? sum : top;
         });
       }},
      {"stored in a loop, loaded after it",
       Loop(2, 4, Read("t20", "__a", "st2") + "shl.b16 t21 <- t20, 1;\nstore.b16 __m, 2 <- t21;\n") +
           "load.b16 t40 <- __m, 2;\n" + Write("__b", "0", "t40"),
       [&](const PlaneSet& a) { return each(1, [&](int, size_t i) { return static_cast<uint16_t>(a[3][i] * 2); }); }},
  };
  const PlaneSet a = RandomPlaneSet(4, 65536, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PlaneSet expected = c.expected(a);
    const std::string text = "[k]\n!visa\n" + BufferLine("__a", "IN", 0, 4) +
                             BufferLine("__b", "OUT", 1, static_cast<int>(expected.size())) + c.body + "terminate.b16;\n";
    ExpectOutput(text, {{"__a", 4, 0, Flat(a)}}, expected);
  }
}

// The first stage writes two tables of 256 entries, a plane each (entry y * 16 + x at lane
// (x, y)); the second gives each lane entry key[lane] of each table, the keys a plane of "__k". It
// reads table j in a loop over the tables, and broadcasts each of its lanes in turn inside loops
// nested in that one, selecting the lane whose entry the key names; the blocks of four lanes
// square are visited one an iteration of the innermost loop (16 iterations: the block load stays
// in it), or a row of blocks a loop with its blocks an iteration of the innermost (4 iterations:
// the blocks of a row are loaded before it).
TEST_F(LoopedLaneAccessTest, LanesOfAnotherStagesPlaneBroadcastInNestedLoopsSelectTheKeyedEntries) {
  std::string tables = "[tables]\n!visa\n" + BufferLine("__a", "IN", 0, 2) + BufferLine("__t", "OUT", 1, 2);
  for (const char* j : {"0", "1"}) {
    tables += Read(std::string("t1") + j, "__a", j) + "mul.b16 t2" + j + " <- t1" + j + ", 3;\nadd.b16 t3" + j +
              " <- t2" + j + ", 7;\n" + Write("__t", j, std::string("t3") + j);
  }
  tables += "terminate.b16;\n";
  // The selection among the 16 lanes of the block at (st<bx>, st<by>), from `acc` into t<to>.
  const auto select_block = [](const std::string& bx, const std::string& by, const std::string& acc, int to) {
    std::string text;
    std::string value = acc;
    for (int u = 0; u < 16; ++u) {
      const std::string n = std::to_string(100 + u);
      const std::string lane_x = "st" + n + "1";
      const std::string lane_y = "st" + n + "2";
      const std::string entry = "st" + n + "3";
      text += "add.b16 " + lane_x + " <- " + bx + ", " + std::to_string(u % 4) + ";\nadd.b16 " + lane_y + " <- " + by +
              ", " + std::to_string(u / 4) + ";\nbroadcast.b16.s st" + n + "4 <- t1, " + lane_x + ", " + lane_y +
              ", 16, 16;\nshl.b16 st" + n + "5 <- " + lane_y + ", 4;\nadd.b16 " + entry + " <- st" + n + "5, " +
              lane_x + ";\nseq.b16 p" + std::to_string(1 + u % 2) + " <- t2, " + entry + ";\nsel.b16 t" + n +
              "6 <- p" + std::to_string(1 + u % 2) + ", st" + n + "4, " + value + ";\n";
      value = "t" + n + "6";
    }
    return text + "mov.b16 t" + std::to_string(to) + " <- " + value + ";\n";
  };
  struct Case {
    const char* what;
    std::string blocks;  // from table j in t1 and the keys in t2 to the entries in t9, in the loop over j
  };
  const Case cases[] = {
      {"a block an iteration",
       "mov.b16 t3 <- 0;\nmov.b16 st30 <- 0;\n"
       "loop.b16 handle3, st3, null, null, t4 <- null, st30, 16, 1, t3;\n"
       "and.b16 st31 <- st3, 3;\nshl.b16 st32 <- st31, 2;\nshr.b16 st33 <- st3, 2;\nshl.b16 st34 <- st33, 2;\n" +
           select_block("st32", "st34", "t4", 5) +
           "endloop.b16 null, st35, null, null, t9 <- handle3, st3, 16, 1, t5;\n"},
      {"a row of blocks a loop, a block an iteration",
       "mov.b16 t3 <- 0;\nmov.b16 st30 <- 0;\n"
       "loop.b16 handle3, st3, null, null, t4 <- null, st30, 4, 1, t3;\n"
       "shl.b16 st31 <- st3, 2;\nmov.b16 st40 <- 0;\n"
       "loop.b16 handle4, st4, null, null, t6 <- null, st40, 4, 1, t4;\n"
       "shl.b16 st41 <- st4, 2;\n" +
           select_block("st41", "st31", "t6", 7) +
           "endloop.b16 null, st42, null, null, t8 <- handle4, st4, 4, 1, t7;\n"
           "endloop.b16 null, st35, null, null, t9 <- handle3, st3, 4, 1, t8;\n"},
  };
  const PlaneSet a = RandomPlaneSet(2, 65536, 11);
  const PlaneSet keys = RandomPlaneSet(1, 256, 12);
  PlaneSet expected(2, std::vector<uint16_t>(256));
  for (int j = 0; j < 2; ++j) {
    for (size_t i = 0; i < 256; ++i) expected[j][i] = static_cast<uint16_t>(a[j][keys[0][i]] * 3 + 7);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string lookup =
        "[lookup]\n!visa\n" + BufferLine("__t", "IN", 0, 2) + BufferLine("__k", "IN", 1, 1) +
        BufferLine("__b", "OUT", 2, 2) +
        ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
        ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n" +
        Read("t2", "__k", "0") + Loop(2, 2, Read("t1", "__t", "st2") + c.blocks + Write("__b", "st2", "t9")) +
        "terminate.b16;\n";
    ExpectOutput(tables + lookup, {{"__a", 2, 0, Flat(a)}, {"__k", 1, 0, Flat(keys)}}, expected);
  }
}

// A traversal over several sheets, one below the other (a replica's steps one a sheet): lane
// memory keeps its values from one sheet to the next. Each sheet writes what its lanes' cell holds
// and adds the sheet's input to it; the first sheet's cell is set from the input alone.
TEST_F(LoopedLaneAccessTest, LaneMemoryKeepsItsValuesFromOneSheetToTheNext) {
  constexpr int kSheets = 4;
  // t4 is 0 on the first sheet (y < 16), else 1: the first sheet drops what the cell held before.
  const std::string text =
      "[sheets]\n!visa\n" + BufferLine("__a", "IN", 0, 1) + BufferLine("__b", "OUT", 1, 1) +
      ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
      ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n" +
      Read("t1", "__a", "0") +
      "load.b16 t2 <- __m, 0;\nshr.b16 t3 <- y, 4;\nmin.b16 t4 <- t3, 1;\nmul.b16 t5 <- t2, t4;\n" +
      Write("__b", "0", "t5") + "add.b16 t6 <- t5, t1;\nstore.b16 __m, 0 <- t6;\nterminate.b16;\n";
  const PlaneSet a = RandomPlaneSet(1, 1000, 21);
  std::vector<uint16_t> input(kSheets * kPositions);
  std::vector<uint16_t> expected(kSheets * kPositions);
  for (int s = 0; s < kSheets; ++s) {
    for (size_t i = 0; i < kPositions; ++i) {
      input[s * kPositions + i] = static_cast<uint16_t>(a[0][i] + s);
      expected[s * kPositions + i] = s == 0 ? 0 : static_cast<uint16_t>(expected[(s - 1) * kPositions + i] +
                                                                        input[(s - 1) * kPositions + i]);
    }
  }
  const std::vector<GraphInput> inputs = {{"__a", 1, 0, input, kGrid, kGrid * kSheets}};
  const std::vector<GraphOutput> outputs = {{"__b", 1, 16, kGrid, kGrid * kSheets}};
  ASSERT_EQ(CompileGraph(text, inputs, outputs), ULX_SUCCESS);
  const std::vector<uint16_t> out = RunJob(inputs, outputs)[0];
  ASSERT_EQ(out.size(), expected.size());
  for (int s = 0; s < kSheets; ++s) {
    int wrong = 0;
    for (size_t i = 0; i < kPositions; ++i) wrong += out[s * kPositions + i] != expected[s * kPositions + i];
    EXPECT_EQ(wrong, 0) << "sheet " << s;
  }
}

// A DRAM input of 64 planes each `sheets` grids tall (one input in place of `sheets` inputs of 64
// planes), read in a loop at the sheet's rows (16 s, a scalar register) and at a plane chosen at
// run time: sheet s of plane (7 s + 3) mod 64 into output plane s. (Nine sheets of 64 planes do
// not map onto the device: more than a line-buffer pool takes.)
TEST_F(LoopedLaneAccessTest, ATallInputReadAtARunTimeRowOffsetGivesEachSheet) {
  for (const int sheets : {1, 4, 8}) {
    SCOPED_TRACE(std::to_string(sheets) + " sheets");
    const std::string body =
        "shl.b16 st2 <- st0, 4;\nshl.b16 st3 <- st0, 3;\nsub.b16 st4 <- st3, st0;\nadd.b16 st5 <- st4, 3;\n"
        "and.b16 st6 <- st5, 63;\ninput.b16 t1 <- __t, x, 1, 0, 1, y, 1, st2, 1, st6;\n" + Write("__b", "st0", "t1");
    const std::string text =
        "[tall]\n!visa\n.buffer __t IN[0].b16 1/1:1/1 [0..0][0.." + std::to_string(kGrid * (sheets - 1)) +
        "][0..63][0..4294967295][0..4294967295] -1 -1 16\n" + BufferLine("__b", "OUT", 1, sheets) +
        ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
        ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n" +
        Loop(0, sheets, body) + "terminate.b16;\n";
    // Plane p's sheet s at rows 16 s .. 16 s + 15 of the plane.
    const std::vector<uint16_t> values = Flat(RandomPlaneSet(64 * sheets, 65536, 31 + sheets));
    PlaneSet expected(sheets, std::vector<uint16_t>(kPositions));
    for (int s = 0; s < sheets; ++s) {
      const size_t plane = (7 * s + 3) % 64;
      std::copy_n(values.begin() + (plane * sheets + s) * kPositions, kPositions, expected[s].begin());
    }
    ExpectOutput(text, {{"__t", 64, 0, values, kGrid, kGrid * sheets}}, expected);
  }
}

// A DRAM input larger than the grid whose reads take only its first grid, while broadcasts take
// lanes past it (lane rows or columns of its later grids, constant or chosen by a loop's counter):
// the transfer must bring every position a broadcast reads, not only those the reads reach. Each
// output plane is the read plus the lanes' values, against the host's.
TEST_F(LoopedLaneAccessTest, LanesPastTheGridsThatTheReadsTakeAreTransferred) {
  struct Case {
    const char* what;
    int width;   // of the input, in grids
    int height;  // of the input, in grids
    int outputs;
    std::string body;  // reads of planes 0 and 1 into t1 and t2, then to the output planes
    // Output plane k's value at (x, y), from the input's plane p at (c, r).
    std::function<uint16_t(const std::function<uint16_t(int, int, int)>& at, int k, int x, int y)> expected;
  };
  const std::string reads = Read("t1", "__t", "0") + Read("t2", "__t", "1");
  const Case cases[] = {
      {"lane rows of the second grid", 1, 2, 1,
       reads + "broadcast.b16.s st5 <- t1, 3, 17, 16, 16;\nbroadcast.b16.s st6 <- t2, 14, 18, 16, 16;\n"
               "add.b16 t3 <- t1, st5;\nsub.b16 t4 <- t3, st6;\n" + Write("__b", "0", "t4"),
       [](const auto& at, int, int x, int y) {
         return static_cast<uint16_t>(at(0, x, y) + at(0, 3, 17) - at(1, 14, 18));
       }},
      {"lane columns of the second and third grids", 3, 1, 1,
       reads + "broadcast.b16.s st5 <- t1, 21, 2, 16, 16;\nbroadcast.b16.s st6 <- t2, 40, 13, 16, 16;\n"
               "add.b16 t3 <- t1, st5;\nsub.b16 t4 <- t3, st6;\n" + Write("__b", "0", "t4"),
       [](const auto& at, int, int x, int y) {
         return static_cast<uint16_t>(at(0, x, y) + at(0, 21, 2) - at(1, 40, 13));
       }},
      {"a lane column chosen by a loop's counter, 12 k + 16", 4, 1, 4,
       reads + Loop(2, 4, "mul.b16 st3 <- st2, 12;\nadd.b16 st4 <- st3, 16;\n"
                          "broadcast.b16.s st5 <- t2, st4, 6, 16, 16;\nadd.b16 t3 <- t1, st5;\n" +
                              Write("__b", "st2", "t3")),
       [](const auto& at, int k, int x, int y) { return static_cast<uint16_t>(at(0, x, y) + at(1, 12 * k + 16, 6)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int width = kGrid * c.width;
    const int height = kGrid * c.height;
    const std::string text =
        "[lanes]\n!visa\n.buffer __t IN[0].b16 1/1:1/1 [0.." + std::to_string(width - kGrid) + "][0.." +
        std::to_string(height - kGrid) + "][0..1][0..4294967295][0..4294967295] -1 -1 16\n" +
        BufferLine("__b", "OUT", 1, c.outputs) +
        ".property __start_address_alignment_x = 16\n.property __start_address_alignment_y = 16\n"
        ".property __start_address_alignment_x_offset = 0\n.property __start_address_alignment_y_offset = 0\n" +
        c.body + "terminate.b16;\n";
    const std::vector<uint16_t> values = Flat(RandomPlaneSet(2 * c.width * c.height, 65536, 41));
    const auto at = [&](int plane, int column, int row) {
      return values[(static_cast<size_t>(plane) * height + row) * width + column];
    };
    PlaneSet expected(c.outputs, std::vector<uint16_t>(kPositions));
    for (int k = 0; k < c.outputs; ++k) {
      for (size_t i = 0; i < kPositions; ++i) expected[k][i] = c.expected(at, k, i % kGrid, i / kGrid);
    }
    ExpectOutput(text, {{"__t", 2, 0, values, width, height}}, expected);
  }
}

}  // namespace
}  // namespace ocr_ipu_model_gen
