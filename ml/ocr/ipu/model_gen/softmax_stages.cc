#include "ml/ocr/ipu/model_gen/softmax_stages.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ml/ocr/ipu/model_gen/program_parts.h"
#include "ml/ocr/ipu/model_gen/stage_writer.h"

namespace ocr_ipu_model_gen {

namespace {

// The doubling high multiply of two run-time values.
std::string EmitProduct(StageWriter* w, const std::string& a, const std::string& b) {
  const auto [low, high] = EmitSplit(w, b);
  return EmitDoublingHighMul(w, a, low, high, w->Op("shl.b32.s", {high, "1"}));
}

// x 2^k saturated to the int32 range (k 1 or 2): x clamped to [-2^31 >> k, (2^31 - 1) >> k]
// shifted, and 2^k - 1 more for an x above the range (which then gives 2^31 - 1).
std::string EmitSaturatingShiftLeft(StageWriter* w, const std::string& x, int k) {
  const int64_t high = (int64_t{1} << (31 - k)) - 1;
  const std::string clamped =
      w->Op("min.b32.s", {w->Op("max.b32.s", {x, Number(-(int64_t{1} << (31 - k)))}), Number(high + 1)});
  const std::string above = w->Op("shr.b32.s", {w->Op("sub.b32.s", {Number(high), clamped}), "31"});
  const std::string shifted = w->Op("shl.b32.s", {w->Op("min.b32.s", {clamped, Number(high)}), Number(k)});
  return w->Op("add.b32.s", {shifted, w->Op("and.b32.s", {above, Number((1 << k) - 1)})});
}

}  // namespace

std::vector<uint16_t> SoftmaxTablePlanes(const quantized_ops::SoftmaxParams& params) {
  int32_t exp_raw[256];
  int32_t accum_raw[256];
  quantized_ops::SoftmaxTables(params, exp_raw, accum_raw);
  std::vector<uint16_t> values(kSoftmaxTablePlanes * kPlane);
  for (size_t d = 0; d < kPlane; ++d) {
    const uint32_t e = static_cast<uint32_t>(exp_raw[d]);
    const uint32_t a = static_cast<uint32_t>(accum_raw[d]);
    values[d] = static_cast<uint16_t>(e & 0xffff);
    values[kPlane + d] = static_cast<uint16_t>(e >> 16);
    values[2 * kPlane + d] = static_cast<uint16_t>(a & 0xffff);
    values[3 * kPlane + d] = static_cast<uint16_t>(a >> 16);
  }
  return values;
}

namespace {

// `value` of every lane combined by `op` across the 16 x 16 lanes, the result in every lane; the
// values are not negative, and a lane shift brings 0 from past the grid's edge. A maximum
// (`totals` false) takes the lanes 8, 4, 2 and 1 away on both sides along each axis. A total takes
// those on one side, which leaves it in lane (0, 0) and parts of it in the others, and then spreads
// it by their unsigned maximum from lane (0, 0) on (the parts are not above it).
std::string EmitAcrossLanes(StageWriter* w, std::string value, const std::string& op, const std::string& bits,
                            bool totals) {
  auto shifted = [&](int axis, int by) {
    return w->Op("shift" + bits, {value, axis == 0 ? Number(by) : "0", axis == 0 ? "0" : Number(by)});
  };
  for (int axis = 0; axis < 2; ++axis) {
    for (int s = kLanes / 2; s >= 1; s /= 2) {
      for (int side : {1, -1}) {
        if (!totals || side > 0) value = w->Op(op, {value, shifted(axis, side * s)});
      }
    }
  }
  if (!totals) return value;
  for (int axis = 0; axis < 2; ++axis) {
    for (int s = 1; s < kLanes; s *= 2) value = w->Op("max" + bits, {value, shifted(axis, -s)});
  }
  return value;
}

}  // namespace

int SoftmaxLogitPlanes(int classes) {
  return (classes + static_cast<int>(kPlane) - 1) / static_cast<int>(kPlane);
}

int SoftmaxLinesPerLogitBuffer(int classes) {
  return std::min(kSoftmaxLines, kLoopedBufferPlanes / SoftmaxLogitPlanes(classes));
}

int ReplicaLinesPerLogitBuffer(int classes) {
  return kLoopedBufferPlanes / SoftmaxLogitPlanes(classes);
}

std::string ReplicaStepLogits(const std::string& replica) {
  return replica.empty() ? kReplicaStepLogits : kReplicaStepLogits + replica + "_";
}

std::vector<std::string> ReplicaStepLogitBuffers(int classes, int lines, int steps, const std::string& replica) {
  return SoftmaxLogitBuffers(ReplicaStepLogits(replica), classes, steps * lines, ReplicaLinesPerLogitBuffer(classes));
}

std::vector<std::string> SoftmaxLogitBuffers(const std::string& name, int classes, int lines, int per_buffer) {
  if (per_buffer == 0) per_buffer = SoftmaxLinesPerLogitBuffer(classes);
  if (lines <= per_buffer) return {name};
  std::vector<std::string> names;
  for (int k = 0; k * per_buffer < lines; ++k) names.push_back(name + Number(k));
  return names;
}

namespace {

// The input buffer lines of SoftmaxLogitBuffers of `name`, from id *id on.
std::string LineBufferLines(const std::string& name, int classes, int lines, int* id, int per_buffer = 0) {
  const int planes = SoftmaxLogitPlanes(classes);
  if (per_buffer == 0) per_buffer = SoftmaxLinesPerLogitBuffer(classes);
  const std::vector<std::string> buffers = SoftmaxLogitBuffers(name, classes, lines, per_buffer);
  std::string text;
  for (size_t k = 0; k < buffers.size(); ++k) {
    const int buffer_lines = std::min(per_buffer, lines - static_cast<int>(k) * per_buffer);
    text += BufferLine(buffers[k], "IN", (*id)++, 0, buffer_lines * planes) + "\n";
  }
  return text;
}

// The maximum of a line's logits in every lane: of each lane's classes, then of all lanes (no
// logit is below 0).
std::string EmitRowMax(LoopWriter* l, StageWriter* w, const LinePlanes& line, int planes) {
  const std::vector<std::string> lane_max = l->Temps(1);
  const LoopWriter::Loop over_planes = l->Open(planes, 1, {w->Op("mov.b16", {"0"})}, lane_max);
  const std::vector<std::string> after_max = l->Temps(1);
  l->Close(over_planes, {w->Op("max.b16", {lane_max[0], line.Plane(over_planes.counter)})}, after_max);
  return EmitAcrossLanes(w, after_max[0], "max.b16", ".b16", false);
}

// A line's sum of exponentials in every lane, cut at 2^31 - 1, from its logits (0 past the last
// of `classes` classes), their maximum `row_max`, and `accum` (accum_raw of the lane's difference
// 16 y + x, 32 bits): lane d counts the classes of difference d, each class's logit read for all
// lanes, and the counts times accum_raw are summed across the lanes.
std::string EmitLineSum(LoopWriter* l, StageWriter* w, const LinePlanes& line, int classes, const std::string& row_max,
                        const std::string& accum) {
  const int planes = SoftmaxLogitPlanes(classes);
  const int padding = planes * static_cast<int>(kPlane) - classes;
  const std::string difference = w->Op("add.b16", {w->Op("shl.b16", {"y", "4"}), "x"});
  // Each plane's 4 x 4 blocks, each class of a block read for all lanes (each takes 1 from every
  // lane but the one of its difference).
  const std::vector<std::string> plane_count = l->Temps(1);
  const LoopWriter::Loop plane = l->Open(planes, 1, {w->Op("mov.b16", {"0"})}, plane_count);
  const std::vector<std::string> block_count = l->Temps(1);
  const LoopWriter::Loop block = l->Open(kLanes, 1, plane_count, block_count);
  const std::vector<std::string> reads = line.Reads(plane.counter);
  const std::string block_x = l->Scalar("shl.b16", {l->Scalar("and.b16", {block.counter, "3"}), "2"});
  const std::string block_y = l->Scalar("shl.b16", {l->Scalar("shr.b16", {block.counter, "2"}), "2"});
  std::string count = block_count[0];
  for (int u = 0; u < kLoopedGroup * kLoopedGroup; ++u) {
    const std::string q = line.Lane(reads, l->Scalar("add.b16", {block_x, Number(u % kLoopedGroup)}),
                                    l->Scalar("add.b16", {block_y, Number(u / kLoopedGroup)}));
    const std::string d = w->Op("sub.b16", {row_max, q});
    count = w->Op("sub.b16", {count, w->Op("min.b16", {w->Op("absd.b16", {difference, d}), "1"})});
  }
  const std::vector<std::string> after_block = l->Temps(1);
  l->Close(block, {count}, after_block);
  const std::vector<std::string> after_plane = l->Temps(1);
  l->Close(plane, after_block, after_plane);
  // The zeros past the last class were counted at the difference of the maximum.
  count = w->Op("add.b16", {after_plane[0], Number(planes * static_cast<int>(kPlane))});
  if (padding > 0) {
    const std::string other = w->Op("min.b16", {w->Op("absd.b16", {difference, row_max}), "1"});
    count = w->Op("sub.b16", {count, w->Op("mul.b16", {w->Op("sub.b16", {"1", other}), Number(padding)})});
  }
  const std::string sum = w->Op("mul.b32.s", {w->Op("pack.b32", {count, "0"}), accum});
  return w->Op("min.b32", {EmitAcrossLanes(w, sum, "add.b32", ".b32", true), "2147483647"});
}

}  // namespace

std::string SoftmaxSumStage(const std::string& stage_name, const std::string& logits, int classes, int lines,
                            const std::string& tables, const std::string& sums) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  CHECK(classes >= 1 && classes < 8192) << "classes " << classes;
  const int planes = SoftmaxLogitPlanes(classes);
  const int per_buffer = SoftmaxLinesPerLogitBuffer(classes);
  const std::vector<std::string> buffers = SoftmaxLogitBuffers(logits, classes, lines);
  StageWriter w;
  LoopWriter l(&w);
  const std::string accum = w.Op("pack.b32", {l.Read(tables, "2"), l.Read(tables, "3")});
  for (size_t k = 0; k < buffers.size(); ++k) {
    const int first = static_cast<int>(k) * per_buffer;
    // One line of the buffer an iteration: its planes from first_plane on.
    const LoopWriter::Loop line = l.Open(std::min(per_buffer, lines - first), 1, {}, {});
    const LinePlanes planes_of_line(&l, &w, buffers[k], l.Scalar("mul.b16", {line.counter, Number(planes)}));
    const std::string row_max = EmitRowMax(&l, &w, planes_of_line, planes);
    const std::string sum = EmitLineSum(&l, &w, planes_of_line, classes, row_max, accum);
    const std::string low = "t" + Number(w.NewTemp());
    const std::string high = "t" + Number(w.NewTemp());
    w.Line("unpack.b16 " + low + ", " + high + " <- " + sum + ";");
    const std::string low_plane = l.Scalar("shl.b16", {l.Scalar("add.b16", {line.counter, Number(first)}), "1"});
    l.Write(sums, low_plane, low);
    l.Write(sums, l.Scalar("add.b16", {low_plane, "1"}), high);
    l.Close(line, {}, {});
  }
  w.Line("terminate.b16;");
  std::string header = "[" + stage_name + "]\n!visa\n";
  int id = 0;
  header += LineBufferLines(logits, classes, lines, &id);
  header += BufferLine(tables, "IN", id++, 0, kSoftmaxTablePlanes) + "\n";
  header += BufferLine(sums, "OUT", id++, 0, 2 * lines) + "\n";
  return header + SheetAlignment() + w.text();
}

namespace {

// What a line's scores take from its sum of exponentials (the same in every lane): the
// reciprocal's scale and the bits of the sum over 1.
struct SumScale {
  std::string scale;
  std::string over;
};

SumScale EmitSumScale(StageWriter* w, const std::string& sum) {
  // The sum brought into [2^31, 2^32) by its leading zeros (1 .. 12), less 2^31: the x of
  // 1 / (1 + x) in [0, 1).
  const std::string zeros = w->Op("clz.b32", {sum});
  const std::string x = w->Op("and.b32", {w->Op("shl.b32", {sum, zeros}), "2147483647"});
  // Half the denominator, rounded: (x + 2^31 - 1 + 1) / 2.
  const std::string half = w->Op("add.b32.s", {w->Op("shr.b32", {x, "1"}), "1073741824"});
  // Newton-Raphson with 2 integer bits: 48/17 - 32/17 half, then three steps.
  std::string r = w->Op("add.b32.s", {EmitProduct(w, half, "-1010580540"), "1515870810"});
  for (int step = 0; step < 3; ++step) {
    const std::string one_minus = w->Op("sub.b32.s", {"536870912", EmitProduct(w, half, r)});
    r = w->Op("add.b32.s", {r, EmitSaturatingShiftLeft(w, EmitProduct(w, r, one_minus), 2)});
  }
  // Bits of the sum over 1 (12 integer bits): 12 - zeros, 0 .. 11.
  return {EmitSaturatingShiftLeft(w, r, 1), w->Op("sub.b32.s", {"12", zeros})};
}

// The score of the exponential `exp` (exp_raw of its difference) in a line of sum scale `s`.
std::string EmitScore(StageWriter* w, const SumScale& s, const std::string& exp) {
  // The product rounded by 2^(23 + over): its top bits from bit 22, plus half of 2^(1 + over),
  // shifted by 1 + over; non-negative throughout.
  const std::string top = w->Op("shr.b32", {EmitProduct(w, s.scale, exp), "22"});
  const std::string rounded =
      w->Op("shr.b32", {w->Op("add.b32.s", {top, w->Op("shl.b32", {"1", s.over})}), w->Op("add.b32.s", {s.over, "1"})});
  return w->Op("min.b32.s", {rounded, "255"});
}

// exp_raw of the difference of logit `logit` in a line of maximum `row_max`, looked up in the table
// `exp_table` of `differences` differences (in every lane its own entry; a difference past them
// takes the last pair, 0).
std::string EmitTableExp(StageWriter* w, const std::string& row_max, const std::string& logit,
                         const std::string& exp_table, int differences) {
  const std::string difference = w->Op("sub.b16", {row_max, logit});
  const std::string entry = w->Op("shl.b16", {w->Op("min.b16", {difference, Number(differences)}), "1"});
  const std::string low = w->Op("lut.b16", {exp_table, entry});
  const std::string high = w->Op("lut.b16", {exp_table, w->Op("add.b16", {entry, "1"})});
  return w->Op("pack.b32", {low, high});
}

// The score of a class of logit `logit` in a line of maximum `row_max` and sum scale `s`
// (EmitTableExp).
std::string EmitClassScore(StageWriter* w, const SumScale& s, const std::string& row_max, const std::string& logit,
                           const std::string& exp_table, int differences) {
  return EmitScore(w, s, EmitTableExp(w, row_max, logit, exp_table, differences));
}

// A line's sum from planes 2 j and 2 j + 1 of `sums` (j the scalar `line`).
std::string ReadSum(LoopWriter* l, StageWriter* w, const std::string& sums, const std::string& line) {
  const std::string low_plane = l->Scalar("shl.b16", {line, "1"});
  return w->Op("pack.b32", {l->Read(sums, low_plane), l->Read(sums, l->Scalar("add.b16", {low_plane, "1"}))});
}

}  // namespace

std::string SoftmaxScoreStage(const std::string& stage_name, const std::string& sums, const std::string& tables,
                              const std::string& output, int lines) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  StageWriter w;
  LoopWriter l(&w);
  // One line an iteration (the lines unrolled pass the instruction memory from 8 lines on).
  const LoopWriter::Loop loop = l.Open(lines, 1, {}, {});
  const std::string exp = w.Op("pack.b32", {l.Read(tables, "0"), l.Read(tables, "1")});
  const SumScale scale = EmitSumScale(&w, ReadSum(&l, &w, sums, loop.counter));
  l.Write(output, loop.counter, EmitScore(&w, scale, exp));
  l.Close(loop, {}, {});
  w.Line("terminate.b16;");
  return "[" + stage_name + "]\n!visa\n" + BufferLine(sums, "IN", 0, 0, 2 * lines) + "\n" +
         BufferLine(tables, "IN", 1, 0, kSoftmaxTablePlanes) + "\n" + BufferLine(output, "OUT", 2, 0, lines) + "\n" +
         w.text();
}

namespace {

// The exponentials of the 256 differences, how many of the first can score above 0, and how many
// add to the sum (accum_raw above 0).
struct ExpTable {
  int32_t exp_raw[256];
  int differences = 0;
  int summed = 0;
};

ExpTable ScoringExponentials(const quantized_ops::SoftmaxParams& params) {
  ExpTable table;
  int32_t accum_raw[256];
  quantized_ops::SoftmaxTables(params, table.exp_raw, accum_raw);
  while (table.differences < 256 && table.exp_raw[table.differences] >= kSoftmaxLeastScoringExp) ++table.differences;
  for (int d = 0; d < 256; ++d) {
    if (accum_raw[d] != 0) table.summed = d + 1;
  }
  return table;
}

}  // namespace

int SoftmaxExpTableDifferences(const quantized_ops::SoftmaxParams& params) {
  return ScoringExponentials(params).differences;
}

int SoftmaxSumTableDifferences(const quantized_ops::SoftmaxParams& params) {
  return ScoringExponentials(params).summed;
}

std::vector<uint16_t> SoftmaxExpTable(const quantized_ops::SoftmaxParams& params) {
  return SoftmaxExpTable(params, SoftmaxExpTableDifferences(params));
}

std::vector<uint16_t> SoftmaxExpTable(const quantized_ops::SoftmaxParams& params, int differences) {
  CHECK(differences >= 0 && differences <= 256) << "differences " << differences;
  const ExpTable table = ScoringExponentials(params);
  const int32_t* exp_raw = table.exp_raw;
  std::vector<uint16_t> entries(2 * (differences + 1));  // the last pair 0
  for (int d = 0; d < differences; ++d) {
    const uint32_t e = static_cast<uint32_t>(exp_raw[d]);
    entries[2 * d] = static_cast<uint16_t>(e & 0xffff);
    entries[2 * d + 1] = static_cast<uint16_t>(e >> 16);
  }
  return entries;
}

std::string ClassScoresStage(const std::string& stage_name, const std::string& logits, int classes, int lines,
                             const std::string& sums, const std::string& exp_table, int differences,
                             const std::string& scores) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  CHECK(differences >= 0 && differences <= kSoftmaxMaxTableDifferences) << "differences " << differences;
  CHECK(classes >= 1 && classes < 8192) << "classes " << classes;
  const int planes = SoftmaxLogitPlanes(classes);
  const int per_buffer = SoftmaxLinesPerLogitBuffer(classes);
  const std::vector<std::string> in_buffers = SoftmaxLogitBuffers(logits, classes, lines);
  const std::vector<std::string> out_buffers = SoftmaxLogitBuffers(scores, classes, lines);
  StageWriter w;
  LoopWriter l(&w);
  for (size_t k = 0; k < in_buffers.size(); ++k) {
    const int first = static_cast<int>(k) * per_buffer;
    // One line of the buffer an iteration: its planes from first_plane on.
    const LoopWriter::Loop line = l.Open(std::min(per_buffer, lines - first), 1, {}, {});
    const std::string first_plane = l.Scalar("mul.b16", {line.counter, Number(planes)});
    const std::string row_max = EmitRowMax(&l, &w, LinePlanes(&l, &w, in_buffers[k], first_plane), planes);
    const SumScale scale = EmitSumScale(&w, ReadSum(&l, &w, sums, l.Scalar("add.b16", {line.counter, Number(first)})));
    // Each class's exponential looked up by its own difference, in every lane its own.
    const LoopWriter::Loop plane = l.Open(planes, 1, {}, {});
    const std::string at = l.Scalar("add.b16", {first_plane, plane.counter});
    l.Write(out_buffers[k], at, EmitClassScore(&w, scale, row_max, l.Read(in_buffers[k], at), exp_table, differences));
    l.Close(plane, {}, {});
    l.Close(line, {}, {});
  }
  w.Line("terminate.b16;");
  std::string header = "[" + stage_name + "]\n!visa\n";
  int id = 0;
  header += LineBufferLines(logits, classes, lines, &id);
  header += BufferLine(sums, "IN", id++, 0, 2 * lines) + "\n";
  header += BufferLine(exp_table, "LUT", id++, 0, 2 * (differences + 1)) + "\n";
  for (size_t k = 0; k < out_buffers.size(); ++k) {
    const int buffer_lines = std::min(per_buffer, lines - static_cast<int>(k) * per_buffer);
    header += BufferLine(out_buffers[k], "OUT", id++, 0, buffer_lines * planes) + "\n";
  }
  return header + SheetAlignment() + w.text();
}

int LineLogitsInputs(int classes, int block) {
  const int planes = std::min(static_cast<int>(kPlane), classes - block * static_cast<int>(kPlane));
  return (planes + kLoopedBufferPlanes - 1) / kLoopedBufferPlanes;
}

std::string LineLogitsStage(const std::string& stage_name, const std::string& logits, int classes, int block, int lines,
                            const std::string& output) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  CHECK(block >= 0 && block < SoftmaxLogitPlanes(classes)) << "block " << block << " of " << classes << " classes";
  const int first_class = block * static_cast<int>(kPlane);
  const int inputs = LineLogitsInputs(classes, block);
  StageWriter w;
  LoopWriter l(&w);
  // Line j's block, carried through the loops over the input buffers: each plane's logit of line j
  // (read at the line's cell for all lanes) placed at the class's own lane.
  std::vector<std::string> placed;
  for (int j = 0; j < lines; ++j) placed.push_back(w.Op("mov.b16", {"0"}));
  std::string header = "[" + stage_name + "]\n!visa\n";
  for (int i = 0; i < inputs; ++i) {
    const int planes = std::min(kLoopedBufferPlanes, classes - first_class - i * kLoopedBufferPlanes);
    const std::string buffer = logits + Number(i);
    header += BufferLine(buffer, "IN", i, 0, planes) + "\n";
    const std::vector<std::string> inside = l.Temps(lines);
    const LoopWriter::Loop plane = l.Open(planes, 1, placed, inside);
    const std::string value = l.Read(buffer, plane.counter);
    // The class's lane: (t mod 16, 4 i + t / 16) for plane t of buffer i.
    const std::string lane_x = l.Scalar("and.b16", {plane.counter, "15"});
    const std::string lane_y = l.Scalar("add.b16", {l.Scalar("shr.b16", {plane.counter, "4"}), Number(4 * i)});
    const std::string at = w.Op(
        "sub.b16",
        {"1",
         w.Op("min.b16", {w.Op("add.b16", {w.Op("absd.b16", {"x", lane_x}), w.Op("absd.b16", {"y", lane_y})}), "1"})});
    std::vector<std::string> next;
    for (int j = 0; j < lines; ++j) {
      const std::string logit = l.Lane(value, Number(j % kLanes), Number(j / kLanes));
      next.push_back(w.Op("add.b16", {inside[j], w.Op("mul.b16", {at, logit})}));
    }
    placed = l.Temps(lines);
    l.Close(plane, next, placed);
  }
  for (int j = 0; j < lines; ++j) l.Write(output, Number(j), placed[j]);
  w.Line("terminate.b16;");
  header += BufferLine(output, "OUT", inputs, 0, lines) + "\n";
  return header + SheetAlignment() + w.text();
}

std::vector<std::string> TopClassesRankBuffers(const std::string& stage_name, int lines) {
  std::vector<std::string> names;
  for (int k = 0; k * kTopClassesLinesPerRankBuffer < lines; ++k)
    names.push_back("__" + stage_name + "_ranks" + Number(k));
  return names;
}

namespace {

// The selection's key of class `cls` (a vector) of score `score`: score x 8192 + 8191 - class, 0
// for a class of `classes` or more.
std::string EmitClassKey(StageWriter* w, const std::string& score, const std::string& cls, int classes) {
  // All ones for a class of the step, 0 past the last.
  const std::string valid = w->Op("shr.b16.s", {w->Op("sub.b16", {cls, Number(classes)}), "15"});
  const std::string key_low = w->Op(
      "and.b16",
      {w->Op("or.b16", {w->Op("shl.b16", {w->Op("and.b16", {score, "7"}), "13"}), w->Op("sub.b16", {"8191", cls})}),
       valid});
  const std::string key_high = w->Op("and.b16", {w->Op("shr.b16", {score, "3"}), valid});
  return w->Op("pack.b32", {key_low, key_high});
}

// The classes of plane `p` (a scalar) of a line: 256 p + 16 y + x, y the row within the sheet.
std::string EmitPlaneClasses(LoopWriter* l, StageWriter* w, const std::string& p) {
  return w->Op("add.b16",
               {w->Op("add.b16", {w->Op("shl.b16", {EmitSheetRow(w), "4"}), "x"}), l->Scalar("shl.b16", {p, "8"})});
}

// One round of a line's selection: the largest of the keys below `last` (32 bits, every lane the
// same) that `key_of_plane` gives for each of the line's planes (a scalar), in every lane.
template <typename KeyOfPlane>
std::string EmitRound(LoopWriter* l, StageWriter* w, int planes, KeyOfPlane key_of_plane, const std::string& last) {
  const std::vector<std::string> lane_best = l->Temps(1);
  const LoopWriter::Loop plane = l->Open(planes, 1, {w->Op("mov.b32.s", {"0"})}, lane_best);
  const std::string key = key_of_plane(plane.counter);
  const std::string below = w->Op("shr.b32.s", {w->Op("sub.b32.s", {key, last}), "31"});
  const std::vector<std::string> after_plane = l->Temps(1);
  l->Close(plane, {w->Op("max.b32.s", {lane_best[0], w->Op("and.b32", {key, below})})}, after_plane);
  return EmitAcrossLanes(w, after_plane[0], "max.b32.s", ".b32", false);
}

// The class and the score of the key `top` of round `round` (a scalar) placed at the round's values
// 2 i and 2 i + 1 of the line's 32: row `first_row` + i / 8 (a scalar or a number), columns
// 2 (i mod 8) and the next; 0 elsewhere. Key 0 (no class) gives kNoClass (all ones) and score 0.
std::string EmitPlacedRank(LoopWriter* l, StageWriter* w, const std::string& top, const std::string& round,
                           const std::string& first_row) {
  const std::string top_low = "t" + Number(w->NewTemp());
  const std::string top_high = "t" + Number(w->NewTemp());
  w->Line("unpack.b16 " + top_low + ", " + top_high + " <- " + top + ";");
  const std::string none = w->Op("sub.b16", {"1", w->Op("min.b16", {w->Op("or.b16", {top_low, top_high}), "1"})});
  const std::string top_class =
      w->Op("or.b16", {w->Op("sub.b16", {"8191", w->Op("and.b16", {top_low, "8191"})}), w->Op("sub.b16", {"0", none})});
  const std::string top_score = w->Op("or.b16", {w->Op("shr.b16", {top_low, "13"}), w->Op("shl.b16", {top_high, "3"})});
  const std::string column = l->Scalar("shl.b16", {l->Scalar("and.b16", {round, "7"}), "1"});
  const std::string at_row =
      w->Op("absd.b16", {EmitSheetRow(w), l->Scalar("add.b16", {l->Scalar("shr.b16", {round, "3"}), first_row})});
  auto at = [&](const std::string& lane_x) {
    return w->Op("sub.b16",
                 {"1", w->Op("min.b16", {w->Op("add.b16", {w->Op("absd.b16", {"x", lane_x}), at_row}), "1"})});
  };
  return w->Op("add.b16", {w->Op("mul.b16", {at(column), top_class}),
                           w->Op("mul.b16", {at(l->Scalar("add.b16", {column, "1"})), top_score})});
}

}  // namespace

std::string TopClassesStage(const std::string& stage_name, const std::string& scores, int classes, int lines,
                            const std::string& output) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  // The lowest key of a class, 8191 - class for a score of 0, must stay above the 0 of no class.
  CHECK(classes >= 1 && classes < 8191) << "classes " << classes;
  const int planes = SoftmaxLogitPlanes(classes);
  const int per_buffer = SoftmaxLinesPerLogitBuffer(classes);
  const std::vector<std::string> buffers = SoftmaxLogitBuffers(scores, classes, lines);
  const std::vector<std::string> ranks = TopClassesRankBuffers(stage_name, lines);
  StageWriter w;
  LoopWriter l(&w);
  // The lines one after the other, each line's planes at run time. The rounds' loop carries the last
  // key alone (written when the compiler took no loop in a loop that carries more), so each round writes
  // its two values to a plane of their own, rank i of line j to plane 16 (j mod 4) + i of rank
  // buffer j / 4, 0 elsewhere; the second stage adds the planes up.
  for (int j = 0; j < lines; ++j) {
    const std::string& buffer = buffers[j / per_buffer];
    const int first_plane = (j % per_buffer) * planes;
    // Round i: the key of rank i, below the key of rank i - 1 (the first below 2^21, above every key).
    const std::vector<std::string> last = l.Temps(1);
    const LoopWriter::Loop round = l.Open(kTopClasses, 1, {w.Op("mov.b32.s", {"2097152"})}, last);
    const std::string top = EmitRound(
        &l, &w, planes,
        [&](const std::string& p) {
          const std::string score = l.Read(buffer, l.Scalar("add.b16", {p, Number(first_plane)}));
          return EmitClassKey(&w, score, EmitPlaneClasses(&l, &w, p), classes);
        },
        last[0]);
    const int first_rank = kTopClasses * (j % kTopClassesLinesPerRankBuffer);
    l.Write(ranks[j / kTopClassesLinesPerRankBuffer], l.Scalar("add.b16", {round.counter, Number(first_rank)}),
            EmitPlacedRank(&l, &w, top, round.counter, Number(2 * j)));
    l.Close(round, {top}, l.Temps(1));
  }
  w.Line("terminate.b16;");
  std::string text = "[" + stage_name + "_rounds]\n!visa\n";
  int id = 0;
  text += LineBufferLines(scores, classes, lines, &id);
  auto rank_planes = [&](size_t k) {
    return kTopClasses *
           std::min(kTopClassesLinesPerRankBuffer, lines - static_cast<int>(k) * kTopClassesLinesPerRankBuffer);
  };
  for (size_t k = 0; k < ranks.size(); ++k) text += BufferLine(ranks[k], "OUT", id++, 0, rank_planes(k)) + "\n";
  text += SheetAlignment() + w.text();

  // The sum of the rank planes.
  StageWriter sw;
  LoopWriter sl(&sw);
  std::string values = sw.Op("mov.b16", {"0"});
  for (size_t k = 0; k < ranks.size(); ++k) {
    const std::vector<std::string> inside = sl.Temps(1);
    const LoopWriter::Loop loop = sl.Open(rank_planes(k), 1, {values}, inside);
    const std::vector<std::string> after = sl.Temps(1);
    sl.Close(loop, {sw.Op("add.b16", {inside[0], sl.Read(ranks[k], loop.counter)})}, after);
    values = after[0];
  }
  sl.Write(output, "0", values);
  sw.Line("terminate.b16;");
  text += "[" + stage_name + "]\n!visa\n";
  id = 0;
  for (size_t k = 0; k < ranks.size(); ++k) text += BufferLine(ranks[k], "IN", id++, 0, rank_planes(k)) + "\n";
  text += BufferLine(output, "OUT", id++, 0, 1) + "\n";
  return text + sw.text();
}

std::string StepSummaryStage(const std::string& stage_name, const std::string& logits, int classes, int lines,
                             const std::string& exp_table, int differences, const std::string& output, int steps,
                             int lines_per_buffer) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  CHECK(steps >= 1) << "steps " << steps;
  CHECK(differences >= 0 && differences <= 256) << "differences " << differences;
  // The lowest key of a class, 8191 - class for a score of 0, must stay above the 0 of no class.
  CHECK(classes >= 1 && classes < 8191) << "classes " << classes;
  StageWriter w;
  LoopWriter l(&w);
  const LoopWriter::Loop step = l.Open(steps, 1, {}, {});
  // One line an iteration, its buffer and planes chosen at run time; the loop carries the step's
  // output plane, to which each line's rounds add their values.
  const std::vector<std::string> rows = l.Temps(1);
  const LoopWriter::Loop line = l.Open(lines, 1, {w.Op("mov.b16", {"0"})}, rows);
  const LinePlanes in_buffers(&l, &w, logits, classes, steps * lines,
                              l.Scalar("add.b16", {l.Scalar("mul.b16", {step.counter, Number(lines)}), line.counter}),
                              lines_per_buffer);
  // A line whose buffer is chosen at run time reads every buffer at each of its planes; its loops
  // read the planes three times, so they take them from lane memory, where they are gathered once.
  const bool gathered = SoftmaxLogitBuffers(logits, classes, steps * lines, lines_per_buffer).size() > 1;
  if (gathered) {
    const LoopWriter::Loop plane = l.Open(SoftmaxLogitPlanes(classes), 1, {}, {});
    l.Store(kStepSummaryLine, plane.counter, in_buffers.Plane(plane.counter));
    l.Close(plane, {}, {});
  }
  const std::string summed_rows =
      EmitLineSummary(&l, &w, gathered ? LinePlanes::InLaneMemory(&l, &w, kStepSummaryLine, "0") : in_buffers, classes,
                      exp_table, differences, line.counter, rows[0]);
  const std::vector<std::string> after_lines = l.Temps(1);
  l.Close(line, {summed_rows}, after_lines);
  l.Write(output, step.counter, after_lines[0]);
  l.Close(step, {}, {});
  w.Line("terminate.b16;");
  std::string header = "[" + stage_name + "]\n!visa\n";
  int id = 0;
  header += LineBufferLines(logits, classes, steps * lines, &id, lines_per_buffer);
  header += BufferLine(exp_table, "LUT", id++, 0, 2 * (differences + 1)) + "\n";
  header += BufferLine(output, "OUT", id++, 0, steps) + "\n";
  return header + SheetAlignment() + w.text();
}

std::string StepLogitsStage(const std::string& stage_name, const std::string& source, int classes, int lines, int steps,
                            const std::string& output) {
  CHECK(lines >= 1 && lines <= kSoftmaxLines) << "lines " << lines;
  CHECK(steps >= 1) << "steps " << steps;
  CHECK(classes >= 1 && classes < 8191) << "classes " << classes;
  const int planes = SoftmaxLogitPlanes(classes);
  const int per_buffer = ReplicaLinesPerLogitBuffer(classes);
  const int total = steps * lines;
  const std::vector<std::string> buffers = SoftmaxLogitBuffers(output, classes, total, per_buffer);
  StageWriter w;
  LoopWriter l(&w);
  // A buffer's lines in a loop, its planes in a loop within; line n's source line n mod 8, at run
  // time.
  for (size_t k = 0; k < buffers.size(); ++k) {
    const int first = static_cast<int>(k) * per_buffer;
    const int count = std::min(per_buffer, total - first);
    const LoopWriter::Loop line = l.Open(count, 1, {}, {});
    const std::string n = l.Scalar("add.b16", {line.counter, Number(first)});
    const LinePlanes from(&l, &w, source, classes, kSoftmaxLines, l.Scalar("and.b16", {n, Number(kSoftmaxLines - 1)}));
    const std::string factor = l.Scalar("add.b16", {l.Scalar("shl.b16", {n, "1"}), "1"});
    const std::string offset = l.Scalar("mul.b16", {n, "37"});
    const std::string base = l.Scalar("mul.b16", {line.counter, Number(planes)});
    const LoopWriter::Loop plane = l.Open(planes, 1, {}, {});
    const std::string mixed =
        w.Op("and.b16", {w.Op("add.b16", {w.Op("mul.b16", {from.Plane(plane.counter), factor}), offset}), "255"});
    const std::string valid =
        w.Op("shr.b16.s", {w.Op("sub.b16", {EmitPlaneClasses(&l, &w, plane.counter), Number(classes)}), "15"});
    l.Write(buffers[k], l.Scalar("add.b16", {base, plane.counter}), w.Op("and.b16", {mixed, valid}));
    l.Close(plane, {}, {});
    l.Close(line, {}, {});
  }
  w.Line("terminate.b16;");
  std::string text = "[" + stage_name + "]\n!visa\n";
  int id = 0;
  text += LineBufferLines(source, classes, kSoftmaxLines, &id);
  for (size_t k = 0; k < buffers.size(); ++k) {
    const int count = std::min(per_buffer, total - static_cast<int>(k) * per_buffer);
    text += BufferLine(buffers[k], "OUT", id++, 0, count * planes) + "\n";
  }
  return text + SheetAlignment() + w.text();
}

uint8_t StepLogit(uint8_t source_logit, int line) {
  return static_cast<uint8_t>((source_logit * (2 * line + 1) + 37 * line) & 255);
}

std::string EmitLineSummary(LoopWriter* l, StageWriter* w, const LinePlanes& line, int classes,
                            const std::string& exp_table, int differences, const std::string& line_index,
                            const std::string& rows, const std::string& scores, const std::string& scores_first,
                            const std::string& scores_shift) {
  const int planes = SoftmaxLogitPlanes(classes);
  const std::string row_max = EmitRowMax(l, w, line, planes);
  // The sum: each class's accum_raw, exp_raw of its own difference rounded by 2^12 (gemmlowp's
  // rescale to 12 integer bits), the table holding every difference whose accum_raw is above 0;
  // summed over the line's planes in each lane (the positions past the last class left out), then
  // across the lanes in unsigned 32 bits, and cut at 2^31 - 1.
  const std::vector<std::string> lane_sum = l->Temps(1);
  const LoopWriter::Loop summed = l->Open(planes, 1, {w->Op("mov.b32.s", {"0"})}, lane_sum);
  const std::string exp = EmitTableExp(w, row_max, line.Plane(summed.counter), exp_table, differences);
  const std::string term = w->Op("shr.b32", {w->Op("add.b32", {exp, "2048"}), "12"});
  const std::string classes_of_plane = EmitPlaneClasses(l, w, summed.counter);
  const std::string valid = w->Op("shr.b16.s", {w->Op("sub.b16", {classes_of_plane, Number(classes)}), "15"});
  const std::vector<std::string> after_sum = l->Temps(1);
  l->Close(summed, {w->Op("add.b32", {lane_sum[0], w->Op("and.b32", {term, w->Op("pack.b32", {valid, valid})})})},
           after_sum);
  const std::string sum = w->Op("min.b32", {EmitAcrossLanes(w, after_sum[0], "add.b32", ".b32", true), "2147483647"});
  const SumScale scale = EmitSumScale(w, sum);
  // The line's scores in lane memory, entry p for plane p.
  const LoopWriter::Loop plane = l->Open(planes, 1, {}, {});
  std::string score = EmitClassScore(w, scale, row_max, line.Plane(plane.counter), exp_table, differences);
  const std::string score_entry =
      scores_first == "0" ? plane.counter : l->Scalar("add.b16", {scores_first, plane.counter});
  if (!scores_shift.empty()) {
    // The score (0 .. 255) into its byte, the entry's other byte as it was.
    const std::string kept =
        w->Op("and.b16", {l->Load(scores, score_entry), l->Scalar("shr.b16", {"65280", scores_shift})});
    score = w->Op("or.b16", {kept, w->Op("shl.b16", {score, scores_shift})});
  }
  l->Store(scores, score_entry, score);
  l->Close(plane, {}, {});
  // Round i: the key of rank i, below the key of rank i - 1 (the first below 2^21, above every key).
  const std::vector<std::string> round_values = l->Temps(2);
  const LoopWriter::Loop round = l->Open(kTopClasses, 1, {w->Op("mov.b32.s", {"2097152"}), rows}, round_values);
  const std::string top = EmitRound(
      l, w, planes,
      [&](const std::string& p) {
        const std::string at = scores_first == "0" ? p : l->Scalar("add.b16", {scores_first, p});
        const std::string plane_classes = EmitPlaneClasses(l, w, p);
        const std::string entry = l->Load(scores, at);
        return EmitClassKey(w, scores_shift.empty() ? entry : LaneByte(w, entry, scores_shift), plane_classes, classes);
      },
      round_values[0]);
  const std::string placed = EmitPlacedRank(l, w, top, round.counter, l->Scalar("shl.b16", {line_index, "1"}));
  const std::vector<std::string> after_rounds = l->Temps(2);
  l->Close(round, {top, w->Op("add.b16", {round_values[1], placed})}, after_rounds);
  return after_rounds[1];
}

}  // namespace ocr_ipu_model_gen
