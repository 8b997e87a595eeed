// The camera pipeline library stand-in: the library's entry points over a per-test script.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/camera/rivlet/rivlet_api.h"
#include "platform/camera/rivlet/rivlet_script.h"

// A node and, in computing mode, what it was sent and has computed.
struct RivNodeObject {
  int32_t kind = 0;
  struct Samples {
    // Times are in nanoseconds. They arrive in a separate send from the rates, so the four lists
    // can differ in length until Compute takes the shortest.
    std::vector<int64_t> times;
    std::vector<float> rates[3];
  };
  struct Result {
    std::vector<float> grid;  // 825 x values, then 825 y values
    float transform[9];
  };
  // Used until ids 19 and 20 are sent: 4.4 / 5.6 of the 65536-unit grid width gives a focal length
  // of about 51493 grid units.
  float focal_length_mm = 4.4f;
  float sensor_width_mm = 5.6f;
  // Emptied by Compute as frames are integrated, so no sample counts twice.
  std::map<int64_t, Samples> samples;  // by frame
  std::map<int64_t, Result> results;   // by frame
  std::map<int64_t, std::array<int32_t, 4>> crops;  // crop region sent for a frame (warping nodes)
  // Lets a frame processed after a later one still get its own angle.
  std::map<int64_t, std::array<double, 3>> angles;  // integrated angle after each frame's samples
  // False until the first sample, which only sets last_time: an angle step needs two times.
  bool integrating = false;
  int64_t last_time = 0;
  double angle[3] = {0, 0, 0};
  // Set once per node. Rotations are measured from it, so the frame that sets it comes out
  // unrotated.
  bool have_reference = false;
  double reference[3] = {0, 0, 0};
};

namespace platform {
namespace camera {
namespace rivlet {
namespace {

// Largest payload the stand-in copies into its record or out of its script.
constexpr uint64_t kMaxPayload = 1u << 24;

// One mutex guards all of this. The script functions and entry points take it; Keep and Compute
// run with it held and must not lock it again, as std::mutex is not recursive.
struct State {
  std::mutex mutex;
  std::set<int32_t> failing_kinds;
  std::set<std::string> refused;
  std::map<std::pair<int32_t, int64_t>, std::vector<uint8_t>> receives;
  std::vector<OutsideCall> calls;
  // Owns the live nodes. A handle is looked up here before it is dereferenced, so an unknown or
  // destroyed one is recorded but not followed.
  std::set<RivNodeObject*> nodes;
  bool computing = false;
  float margin = 0.1f;
};

// Allocated once and never freed, so no destructor runs at exit and late calls still find the
// state.
State& S() {
  static auto* state = new State;
  return *state;
}

int64_t H(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// Bytes of `count` values of `type`, or 0 when the arguments give no sound size.
uint64_t PayloadBytes(int32_t type, int32_t count) {
  // The product is taken in 64 bits: at most 16 bytes times 2^31 values, far from overflow. A
  // payload over the limit counts as 0 rather than being cut short. Example: type 2 with count
  // 1650 gives 6600.
  const uint64_t size = ValueSize(type);
  if (size == 0 || count <= 0) return 0;
  const uint64_t bytes = size * static_cast<uint64_t>(count);
  return bytes > kMaxPayload ? 0 : bytes;
}

std::vector<uint8_t> Copy(const void* data, uint64_t bytes) {
  if (data == nullptr || bytes == 0) return {};
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + bytes);
}

constexpr int32_t kGridId = 13;
constexpr int32_t kMarginId = 33;
constexpr int32_t kTransformId = 53;
constexpr int32_t kCropRegionId = 55;
// Both edges carry points, so 33 x 25 points span 32 x 24 cells, each 2048 units square at zero
// margin (65536 / 32 and 49152 / 24).
constexpr int kColumns = 33;
constexpr int kRows = 25;
constexpr float kGridWidth = 65536.0f;
constexpr float kGridHeight = 49152.0f;

// Nodes that compute in computing mode: warping (3) and stabilisation (4).
bool Computes(const RivNodeObject* node) { return node->kind == 3 || node->kind == 4; }

// Keeps what a computing node needs from one send (callers hold the state's lock).
void Keep(RivNodeObject* node, int32_t tag_id, int32_t type, int32_t count, int64_t frame, const void* data) {
  // A nonzero payload size means at least one whole value is present and bounds the resizes below.
  if (data == nullptr || count <= 0 || PayloadBytes(type, count) == 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (tag_id == 19 && type == 2) std::memcpy(&node->focal_length_mm, bytes, 4);
  if (tag_id == 20 && type == 2) std::memcpy(&node->sensor_width_mm, bytes, 4);
  if (tag_id >= 28 && tag_id <= 30 && type == 2) {
    // Ids 28, 29 and 30 become axes 0, 1 and 2. Whichever of the ids 28 to 31 comes first creates
    // the frame's entry; sending one again replaces that list.
    auto& rates = node->samples[frame].rates[tag_id - 28];
    rates.resize(static_cast<size_t>(count));
    std::memcpy(rates.data(), bytes, 4 * static_cast<size_t>(count));
  }
  if (tag_id == 31 && type == 3) {
    auto& times = node->samples[frame].times;
    times.resize(static_cast<size_t>(count));
    std::memcpy(times.data(), bytes, 8 * static_cast<size_t>(count));
  }
  if (tag_id == kCropRegionId && type == 1 && count >= 4) {
    std::array<int32_t, 4> crop;
    std::memcpy(crop.data(), bytes, sizeof(crop));
    // The map is ordered by frame, so the pruning below drops the lowest frame numbers first and
    // keeps 64.
    node->crops[frame] = crop;
    while (node->crops.size() > 64) node->crops.erase(node->crops.begin());
  }
}

// The crop a warping node's frame keeps: the region it was sent for the frame with `margin` of its
// width and height taken off each side (in 64 bits, so no outside value overflows).
std::vector<uint8_t> KeptCrop(const std::array<int32_t, 4>& crop, float margin) {
  // With margin 0.1, a region of {0, 0, 4000, 3000} gives dx 400 and dy 300, and so {400, 300,
  // 3200, 2400}.
  const int64_t dx = static_cast<int64_t>(std::llround(static_cast<double>(crop[2]) * margin));
  const int64_t dy = static_cast<int64_t>(std::llround(static_cast<double>(crop[3]) * margin));
  // An origin near the int32 limit plus its shift may not fit 32 bits, so the result saturates
  // instead of wrapping.
  const auto clamp = [](int64_t v) {
    return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, v)));
  };
  const int32_t kept[4] = {clamp(int64_t{crop[0]} + dx), clamp(int64_t{crop[1]} + dy), clamp(int64_t{crop[2]} - 2 * dx),
                           clamp(int64_t{crop[3]} - 2 * dy)};
  std::vector<uint8_t> bytes(sizeof(kept));
  std::memcpy(bytes.data(), kept, sizeof(kept));
  return bytes;
}

// Integrates the samples of every frame up to `frame` not integrated yet, in frame order (pass 2
// of look-ahead frames may come out of order; the sends come in order), then computes the frame's
// grid and transform (callers hold the lock).
void Compute(RivNodeObject* node, int64_t frame, float margin) {
  // First entry after `frame`, so the loop includes `frame` itself. If frames 3, 4 and 5 are
  // waiting and 5 is processed first, all three are integrated and no motion is lost.
  const auto last = node->samples.upper_bound(frame);
  for (auto it = node->samples.begin(); it != last; ++it) {
    const auto& s = it->second;
    // Only indexes present in all four lists are used. A frame lacking one list adds no rotation
    // but still gets an angle entry below.
    const size_t n = std::min({s.times.size(), s.rates[0].size(), s.rates[1].size(), s.rates[2].size()});
    for (size_t i = 0; i < n; ++i) {
      const int64_t t = s.times[i];
      if (!node->integrating) {
        node->integrating = true;
        node->last_time = t;
        continue;
      }
      // Drops repeated or backward times, so batches of neighbouring frames may overlap without
      // counting an interval twice.
      if (t <= node->last_time) continue;
      // Nanoseconds to seconds. A step of 5000000 ns at a rate of 0.2 adds 0.001 to the angle; the
      // rate at the interval's end stands for the whole interval.
      const double dt = static_cast<double>(t - node->last_time) * 1e-9;
      for (int a = 0; a < 3; ++a) {
        // One NaN or infinity would stay in the running angle for good, so that axis skips the
        // interval while the time still moves on.
        if (std::isfinite(s.rates[a][i])) node->angle[a] += s.rates[a][i] * dt;
      }
      node->last_time = t;
    }
    node->angles[it->first] = {node->angle[0], node->angle[1], node->angle[2]};
    // The stream's reference: the angle after the first frame's samples.
    if (!node->have_reference) {
      node->have_reference = true;
      std::copy(node->angle, node->angle + 3, node->reference);
    }
  }
  // Processing a frame again then finds nothing to integrate and reads its stored angle.
  node->samples.erase(node->samples.begin(), last);
  auto at = node->angles.find(frame);
  // A frame without samples of its own takes the latest integrated angle.
  const std::array<double, 3> angle =
      at != node->angles.end() ? at->second : std::array<double, 3>{node->angle[0], node->angle[1], node->angle[2]};
  // Reached when no samples have come yet: the angle is still zero and becomes the reference.
  if (!node->have_reference) {
    node->have_reference = true;
    std::copy(angle.begin(), angle.end(), node->reference);
  }
  double rotation[3];
  for (int a = 0; a < 3; ++a) rotation[a] = angle[a] - node->reference[a];
  // A zero, negative or NaN sensor width gives 0, which turns the shift off and leaves only the
  // roll.
  const double ratio = node->sensor_width_mm > 0 ? node->focal_length_mm / node->sensor_width_mm : 0.0;
  const double focal = std::isfinite(ratio) ? ratio * kGridWidth : 0.0;
  // Share of each side the crop keeps: margin 0.1 gives 0.8. SetComputing holds the margin below
  // 0.5, so this stays positive.
  const double keep = 1.0 - 2.0 * margin;
  const double theta = -rotation[2];
  const double c = std::cos(theta), sn = std::sin(theta);
  // The rotated crop's extent, then the counter-shift kept inside the frame.
  const double hx = 0.5 * keep * kGridWidth, hy = 0.5 * keep * kGridHeight;
  // Half the width and height of the box around the rotated crop. Unrotated with margin 0.1 these
  // are 26214.4 and 19660.8.
  const double ex = std::fabs(c) * hx + std::fabs(sn) * hy, ey = std::fabs(sn) * hx + std::fabs(c) * hy;
  // Room left for shifting, 6553.6 and 4915.2 in that case. A large roll can push the box past the
  // frame; the limit is then 0, not negative, which would turn the clamp below inside out.
  const double lx = std::max(0.0, kGridWidth / 2 - ex), ly = std::max(0.0, kGridHeight / 2 - ey);
  // Small-angle shift against the motion: 0.01 on axis 0 with the default lens gives about -515
  // units, while 0.2 gives about -10299 and is held at -6553.6.
  double tx = -focal * rotation[0], ty = -focal * rotation[1];
  // Must come before the clamp, which would turn a NaN into the lower limit, a full shift, instead
  // of none.
  if (!std::isfinite(tx)) tx = 0;
  if (!std::isfinite(ty)) ty = 0;
  tx = std::min(lx, std::max(-lx, tx));
  ty = std::min(ly, std::max(-ly, ty));
  RivNodeObject::Result& r = node->results[frame];
  r.grid.assign(2 * kColumns * kRows, 0.0f);
  for (int i = 0; i < kRows; ++i) {
    for (int j = 0; j < kColumns; ++j) {
      // Centred coordinates: j = 0, 16 and 32 give -0.5, 0 and 0.5 of the kept width.
      const double x = (j / 32.0 - 0.5) * keep * kGridWidth;
      const double y = (i / 24.0 - 0.5) * keep * kGridHeight;
      // Rotate about the centre, then shift. The middle point (i = 12, j = 16) lands at index 412
      // for x and 1237 for y, and holds just tx and ty.
      r.grid[kColumns * i + j] = static_cast<float>(c * x - sn * y + tx);
      r.grid[kColumns * kRows + kColumns * i + j] = static_cast<float>(sn * x + c * y + ty);
    }
  }
  // Here `keep` is folded into the rotation, because the transform takes centred full-frame
  // coordinates. The corner (32768, 24576) therefore maps to the grid's last point.
  const float m[9] = {static_cast<float>(c * keep), static_cast<float>(-sn * keep), static_cast<float>(tx),
                      static_cast<float>(sn * keep), static_cast<float>(c * keep),  static_cast<float>(ty),
                      0, 0, 1};
  std::copy(m, m + 9, r.transform);
  // Results of frames long gone are not kept.
  while (node->results.size() > 64) node->results.erase(node->results.begin());
  while (node->angles.size() > 64) node->angles.erase(node->angles.begin());
}

}  // namespace

uint32_t ValueSize(int32_t type) {
  // Indexed by type; the range check runs first, so a negative or unknown type never reads the
  // table.
  static const uint32_t kSizes[] = {1, 4, 4, 8, 8, 16, 4, 8};
  return type >= 0 && type < 8 ? kSizes[type] : 0;
}

void Reset() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failing_kinds.clear();
  s.refused.clear();
  s.receives.clear();
  s.calls.clear();
  // Handles a caller still holds dangle after this. Destroying one later is only recorded, since
  // the set no longer lists it.
  for (RivNodeObject* n : s.nodes) delete n;
  s.nodes.clear();
  s.computing = false;
  s.margin = 0.1f;
}

void SetComputing(bool on, float margin) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().computing = on;
  // NaN or a margin outside 0 to 0.5 (0.5 excluded) becomes 0. Process and receive calls read the
  // margin afresh, so set it before the stream starts.
  S().margin = std::isfinite(margin) && margin >= 0.0f && margin < 0.5f ? margin : 0.0f;
}

void FailCreate(int32_t kind, bool fail) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (fail) {
    S().failing_kinds.insert(kind);
  } else {
    S().failing_kinds.erase(kind);
  }
}

void RefuseProperty(const std::string& name, bool refuse) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (refuse) {
    S().refused.insert(name);
  } else {
    S().refused.erase(name);
  }
}

void ScriptReceive(int32_t tag_id, int64_t frame, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Replaces an earlier answer for the same pair. Receives don't use it up, and an empty vector
  // counts as an answer that writes nothing.
  S().receives[{tag_id, frame}] = std::move(bytes);
}

std::vector<OutsideCall> Calls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  // A copy made under the lock, so later calls don't change what the caller holds.
  return S().calls;
}

int LiveNodes() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return static_cast<int>(S().nodes.size());
}

}  // namespace rivlet
}  // namespace camera
}  // namespace platform

using platform::camera::OutsideCall;
using namespace platform::camera::rivlet;  // NOLINT

extern "C" {

__attribute__((visibility("default"))) int32_t RivNodeInitStatic(int32_t kind) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{"RivNodeInitStatic", {kind}, "", {}});
  return 0;
}

__attribute__((visibility("default"))) RivNodeHandle RivNodeCreate(int32_t kind) {
  std::lock_guard<std::mutex> lock(S().mutex);
  RivNodeObject* node = nullptr;
  if (S().failing_kinds.count(kind) == 0) {
    node = new RivNodeObject;
    node->kind = kind;
    S().nodes.insert(node);
  }
  // A failed creation is recorded too, with the null handle.
  S().calls.push_back(OutsideCall{"RivNodeCreate", {kind, H(node)}, "", {}});
  return node;
}

__attribute__((visibility("default"))) bool RivNodeSetProperty(RivNodeHandle node, const char* name, int32_t type,
                                                               int32_t count, int32_t reserved, const void* value) {
  std::lock_guard<std::mutex> lock(S().mutex);
  const std::string text = name != nullptr ? name : "";
  // Recorded before the decision, so refused properties also show in the record.
  S().calls.push_back(OutsideCall{"RivNodeSetProperty", {H(node), type, count, reserved}, text,
                                  Copy(value, PayloadBytes(type, count))});
  return node != nullptr && name != nullptr && S().refused.count(text) == 0;
}

__attribute__((visibility("default"))) int32_t RivNodeHALSetupFrameDimension(RivNodeHandle node,
                                                                             const RivPortDimension* ports,
                                                                             int32_t count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  OutsideCall call{"RivNodeHALSetupFrameDimension", {H(node), count}, "", {}};
  // With a count outside 1 to 16 the ports are not read, and only the handle and count are
  // recorded.
  if (ports != nullptr && count > 0 && count <= 16) {
    for (int32_t i = 0; i < count; ++i) {
      const RivPortDimension& p = ports[i];
      // Bounded by the given length, so the name needs no terminator. The separator follows even a
      // null name, keeping names in step with ports.
      if (p.port_name != nullptr) call.text += std::string(p.port_name, strnlen(p.port_name, p.port_name_length));
      call.text += ";";
      // Four numbers per port after the handle and count: the width of port 1 is args[8].
      call.args.insert(call.args.end(), {p.port_name_length, p.reserved, p.width, p.height});
    }
  }
  S().calls.push_back(std::move(call));
  return node != nullptr ? 0 : -1;
}

__attribute__((visibility("default"))) int32_t SendDataToRivNode(RivNodeHandle node, int32_t tag_id, int32_t type,
                                                                 int32_t count, int32_t reserved, int64_t frame,
                                                                 const void* data) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{"SendDataToRivNode", {H(node), tag_id, type, count, reserved, frame}, "",
                                  Copy(data, PayloadBytes(type, count))});
  // Data sent while computing is off is recorded but not kept for Compute, so switch it on before
  // sending.
  if (S().computing && node != nullptr && S().nodes.count(node) != 0) Keep(node, tag_id, type, count, frame, data);
  return node != nullptr ? 0 : -1;
}

__attribute__((visibility("default"))) int32_t RivNodeBindFrame(RivNodeHandle node, const char* port, int64_t frame,
                                                                const void* riv_frame) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Reads a fixed 128 bytes, so a non-null record must be at least that long.
  S().calls.push_back(OutsideCall{"RivNodeBindFrame", {H(node), frame}, port != nullptr ? port : "",
                                  Copy(riv_frame, 128)});
  return node != nullptr ? 0 : -1;
}

__attribute__((visibility("default"))) int32_t RivNodeHALCallProcessFrame(RivNodeHandle node, int64_t frame) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{"RivNodeHALCallProcessFrame", {H(node), frame}, "", {}});
  // The set lookup must stay ahead of Computes, which dereferences the handle.
  if (S().computing && node != nullptr && S().nodes.count(node) != 0 && Computes(node)) {
    Compute(node, frame, S().margin);
  }
  return node != nullptr ? 0 : -1;
}

__attribute__((visibility("default"))) int32_t ReceiveDataFromRivNode(RivNodeHandle node, int32_t tag_id,
                                                                      int32_t type, int32_t count, int32_t reserved,
                                                                      int64_t frame, void* destination) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{"ReceiveDataFromRivNode", {H(node), tag_id, type, count, reserved, frame}, "", {}});
  // The script is keyed by data id and frame, not by node, so two nodes asking for the same pair
  // get the same answer.
  auto it = S().receives.find({tag_id, frame});
  if (node == nullptr || destination == nullptr) return -1;
  const std::vector<uint8_t>* answer = it != S().receives.end() ? &it->second : nullptr;
  std::vector<uint8_t> computed;
  const bool computes = answer == nullptr && S().computing && S().nodes.count(node) != 0 && Computes(node);
  if (computes && node->kind == 3 && tag_id == kCropRegionId && type == 1) {
    auto crop = node->crops.find(frame);
    if (crop != node->crops.end()) computed = KeptCrop(crop->second, S().margin);
  } else if (computes && type == 2) {
    auto result = node->results.find(frame);
    // The margin needs no processed frame, unlike the grid and the transform.
    if (tag_id == kMarginId) {
      computed.resize(4);
      std::memcpy(computed.data(), &S().margin, 4);
    } else if (tag_id == kGridId && result != node->results.end()) {
      computed.resize(4 * result->second.grid.size());
      std::memcpy(computed.data(), result->second.grid.data(), computed.size());
    } else if (tag_id == kTransformId && result != node->results.end()) {
      computed.resize(sizeof(result->second.transform));
      std::memcpy(computed.data(), result->second.transform, computed.size());
    }
  }
  if (!computed.empty()) answer = &computed;
  if (answer == nullptr) return -1;
  // Asking for fewer bytes cuts the answer: count 825 of the 1650-value grid gives the x values
  // alone. Asking for more leaves the rest of the destination untouched, and the call still
  // returns 0.
  const uint64_t bytes = std::min<uint64_t>(PayloadBytes(type, count), answer->size());
  if (bytes > 0) std::memcpy(destination, answer->data(), bytes);
  return 0;
}

__attribute__((visibility("default"))) void RivNodeDestroy(RivNodeHandle node) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().calls.push_back(OutsideCall{"RivNodeDestroy", {H(node)}, "", {}});
  // Erasing first makes a null handle or a second destroy harmless to the heap: nothing is erased,
  // so nothing is deleted.
  if (S().nodes.erase(node) != 0) delete node;
}

}  // extern "C"
