/*
 * Finds, for each buffer of a program, the instructions that read or write it, the x-loop
 * iteration each sheet access belongs to and the pixel region it covers. Create picks one of two
 * subclasses, depending on whether a traversal loop exists, and runs Analyze. That first records a
 * raw iteration and region per instruction through the subclass's ComputeAccessRegion, then
 * assigns base iterations per buffer and unites the regions shifted to them. The query methods
 * read the maps this leaves behind. The two functions at the end each run an analysis of their own
 * and write its results into the program.
 */
#include "ipu/compiler/analysis/traversal_loop_info.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/logging.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/lane_math.h"
#include "ipu/compiler/translation/block_util.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/ipu_types.h"

namespace analysis {
namespace {

[[maybe_unused]] constexpr int kInputBuffer = 0;
// Positions of the inputs of sheet instructions; inputs 5 to 7 are also tested on sheet transfers
// when access events are collected.
constexpr int kInputAddressX = 1;
constexpr int kInputAddressY = 2;
constexpr int kInputEnable = 4;
constexpr int kInputFlag5 = 5;
constexpr int kInputFlag6 = 6;
constexpr int kInputFlag7 = 7;
constexpr int kInputSkipX = 8;
constexpr int kInputSkipY = 9;
constexpr int kInputWidth = 10;
constexpr int kInputHeight = 11;
constexpr int kLoopOutputCounter = 1;

// The region periodic padding of period 0 makes every access read.
constexpr int64_t kWideRegionLow = -16384;
constexpr int64_t kWideRegionHighX = 16384;
constexpr int64_t kWideRegionHighY = 16383;

bool IsSheetAccess(const Instruction* inst) {
  return inst->Opcode() == OPCODE_ldsheet || inst->Opcode() == OPCODE_stsheet;
}

// Whether input `index` exists and is the constant 0.
bool IsConstantZero(const Instruction* inst, int index) {
  // A missing input is not a constant 0, so an instruction with too few inputs does not count as
  // switched off.
  return static_cast<int>(inst->Inputs().size()) > index && inst->IsConstantInt(index, 0);
}

translation::OperandWithOffset SplitAddress(const Instruction* inst, int index) {
  return translation::GetOperandWithOffset(inst->Input(index));
}

// A value expressed as a loop counter with factor 1 plus an offset whose bounds come from the
// program's value bounds.
class Coordinate {
 public:
  explicit Coordinate(const Operand* counter) { state_.target = counter; }
  bool Make(const Operand* base) {
    // A null counter makes every call fail, which is how a kernel access without a surrounding y
    // loop is caught.
    if (base == nullptr || state_.target == nullptr) return false;
    // Scale 1 is required because the region is moved along with the counter by whole strides; a
    // base such as twice the counter is refused.
    return translation::ComputeValueBounds(&state_, base) && state_.scale == 1;
  }
  const Bounds& bounds() const { return state_.offset; }

 private:
  translation::LinearValueBounds state_;
};

std::string OperandText(const Operand* operand) { return operand != nullptr ? operand->ToString() : "null"; }

void SetAccessRegion(BufferAccessRegion* access, const base::ImageRegion& region) {
  // Both ends are inclusive.
  access->x_low = region.left;
  access->x_high = region.right;
  access->y_low = region.top;
  access->y_high = region.bottom;
}

void UniteRegion(base::ImageRegion* into, const base::ImageRegion& region) {
  // An invalid region acts as the empty set, so the first valid one is copied instead of being
  // merged with meaningless edges. Otherwise the result is the bounding box: columns 0..2 and 8..9
  // unite to 0..9, gap included.
  if (!into->IsValid()) {
    *into = region;
    return;
  }
  if (!region.IsValid()) return;
  into->left = std::min(into->left, region.left);
  into->top = std::min(into->top, region.top);
  into->right = std::max(into->right, region.right);
  into->bottom = std::max(into->bottom, region.bottom);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Common part

TraversalLoopInfo::TraversalLoopInfo(Program* program) : program_(program) {}
TraversalLoopInfo::~TraversalLoopInfo() = default;

std::unique_ptr<TraversalLoopInfo> TraversalLoopInfo::Create(Program* program) {
  // GetBufferAccessEvents orders accesses by position(), so positions are renumbered before
  // anything is analyzed.
  translation::UpdateInstructionPositions(program);
  Instruction* loop = translation::FindTraversalLoop(program, 0);
  std::unique_ptr<TraversalLoopInfo> info;
  if (loop != nullptr) {
    info.reset(new PipelinedLoopInfo(program, loop));
  } else {
    info.reset(new NoTraversalLoopInfo(program));
  }
  // Analyze calls virtual methods of the subclass, so it runs on the finished object and not in
  // the base constructor.
  info->Analyze();
  return info;
}

bool TraversalLoopInfo::IsInstructionInteresting(const Instruction* inst) {
  // An enable input that is not a constant may be on at run time, so it still counts as an access.
  return IsSheetAccess(inst) && !inst->HasModifier(INSTRUCTION_MODIFIER_phys) && !IsConstantZero(inst, kInputEnable);
}

// Asking for an index without an entry is fatal, since a silently created entry would look like a
// buffer without accesses.
BufferAccessInfo& TraversalLoopInfo::Entry(int64_t buffer_index, bool is_input) {
  auto& map = is_input ? input_buffer_access_info_ : output_buffer_access_info_;
  auto it = map.find(buffer_index);
  CHECK(it != map.end()) << "No buffer " << buffer_index;
  return it->second;
}

const BufferAccessInfo& TraversalLoopInfo::GetBufferAccessInfo(int64_t buffer_index, bool is_input) const {
  const auto& map = is_input ? input_buffer_access_info_ : output_buffer_access_info_;
  auto it = map.find(buffer_index);
  CHECK(it != map.end()) << "No buffer " << buffer_index;
  return it->second;
}

void TraversalLoopInfo::Analyze() {
  const int64_t num_buffers = static_cast<int64_t>(program_->io_buffers().size());
  // Each buffer gets an entry in both maps, even if nothing reads or writes it, so later lookups
  // by index succeed.
  for (int64_t i = 0; i < num_buffers; ++i) {
    input_buffer_access_info_[i].is_input = true;
    output_buffer_access_info_[i].is_input = false;
  }

  // Value bounds are inferred first because ComputeAccessRegion uses them to widen kernel accesses
  // with a variable offset.
  translation::BoundsInference bounds(program_);
  bounds.Translate();

  for (Instruction* inst : program_->instructions()) {
    const int32_t opcode = inst->Opcode();
    if (opcode != OPCODE_ldsheet && opcode != OPCODE_stsheet && opcode != OPCODE_commit && opcode != OPCODE_consume) {
      continue;
    }
    if (inst->HasModifier(INSTRUCTION_MODIFIER_phys) || IsConstantZero(inst, kInputEnable)) continue;
    const bool sheet_access = IsSheetAccess(inst);
    // Loads and consumes go to the input map, stores and commits to the output map.
    const bool is_read = opcode == OPCODE_ldsheet || opcode == OPCODE_consume;
    for (int64_t index : GetAccessedBuffers(inst)) {
      BufferAccessInfo& info = Entry(index, is_read);
      // Commits and consumes are listed in accesses but not here, so they affect neither regions
      // nor iterations.
      if (sheet_access) info.sheet_accesses.push_back(inst);
      info.accesses.push_back(inst);
    }
    // Done once per instruction, however many buffers it touches; the record is keyed by the
    // instruction.
    if (sheet_access) ComputeAccessRegion(inst);
  }

  // This second pass starts only when all raw iterations are recorded, since a base iteration
  // depends on the other accesses of the same buffer.
  base_iterations_.clear();
  for (int64_t i = 0; i < num_buffers; ++i) {
    AnalyzeBufferAccesses(&Entry(i, true));
    AnalyzeBufferAccesses(&Entry(i, false));
  }
}

void TraversalLoopInfo::RecordAccess(const Instruction* inst, int32_t iteration, const base::ImageRegion& region) {
  instruction_access_info_.emplace(inst, InstructionAccessInfo{iteration, region});
}

// Walks the list backwards with a running minimum, so bases never fall from one access to the next
// and never exceed an instruction's own iteration. Raw iterations 0, 2, 1 with seed 1 become 0, 1,
// 1.
void TraversalLoopInfo::AssignBaseIterations(const std::vector<Instruction*>& list, int32_t seed) {
  int32_t running = seed;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    running = std::min(running, instruction_access_info_.at(*it).iteration);
    // emplace keeps the base an instruction already got through an earlier buffer.
    base_iterations_.emplace(*it, running);
  }
}

void TraversalLoopInfo::AnalyzeBufferAccesses(BufferAccessInfo* info) {
  // A buffer without sheet accesses keeps its initial iterations and region.
  if (info->sheet_accesses.empty()) return;

  std::vector<Instruction*> postloop;
  std::vector<Instruction*> rest;
  // Postloop accesses are split off because their minimum must not pull down the bases of the
  // accesses before them.
  for (Instruction* inst : info->sheet_accesses) {
    (IsPostloopInstruction(inst) ? postloop : rest).push_back(inst);
  }
  if (!postloop.empty()) {
    // The last postloop access seeds the walk with its own iteration, so it keeps that as its
    // base.
    AssignBaseIterations(postloop, instruction_access_info_.at(postloop.back()).iteration);
  }
  if (!rest.empty()) {
    bool has_kernel = false;
    // Only kernel accesses set this minimum; preloop ones are in the same list but do not take
    // part.
    int32_t min_kernel = 0;
    for (Instruction* inst : info->sheet_accesses) {
      if (!IsKernelInstruction(inst)) continue;
      const int32_t iteration = instruction_access_info_.at(inst).iteration;
      min_kernel = has_kernel ? std::min(min_kernel, iteration) : iteration;
      has_kernel = true;
    }
    // With kernel accesses, no base can be more than one above the smallest kernel iteration.
    // Kernel iterations 0 and 3 give seed 1 and bases 0 and 1; the access at 3 then has its region
    // moved two strides to the right. Without kernel accesses the last one seeds the walk with its
    // own iteration.
    const int32_t seed = has_kernel ? min_kernel + 1 : instruction_access_info_.at(rest.back()).iteration;
    AssignBaseIterations(rest, seed);
  }

  for (Instruction* inst : info->sheet_accesses) {
    // Has to follow the assignments above: GetIteration returns 0 for an instruction without a
    // base, and GetIterationInfo shifts by the distance from it.
    const int32_t base = GetIteration(inst);
    info->iterations.Union(base::Range(base, base));
    UniteRegion(&info->access_region, GetIterationInfo(inst));
  }

  if (VLOG_IS_ON(2)) {
    VLOG(2) << "Buffer access information: ";
    for (Instruction* inst : info->sheet_accesses) {
      VLOG(2) << "Instruction iteration: " << instruction_access_info_.at(inst).iteration
              << ", base iteration: " << GetIteration(inst) << ", inst: " << inst->ToString();
    }
  }

  // In list order the base may stay or go up by one; a drop, or a jump of two or more, is fatal.
  for (size_t i = 1; i < info->sheet_accesses.size(); ++i) {
    const int32_t diff = GetIteration(info->sheet_accesses[i]) - GetIteration(info->sheet_accesses[i - 1]);
    CHECK(diff == 0 || diff == 1) << "Invalid base iteration difference: " << diff;
  }
}

// Instructions without a base count as iteration 0. GetBufferAccessEvents relies on this for sheet
// transfers, which get no base.
int32_t TraversalLoopInfo::GetIteration(const Instruction* inst) const {
  auto it = base_iterations_.find(inst);
  return it == base_iterations_.end() ? 0 : it->second;
}

// Gives the region as seen from the base iteration. With raw iteration 2, base 0 and an x stride
// of 4, columns 0..3 become 8..11; rows stay, since iterations count steps in x only.
base::ImageRegion TraversalLoopInfo::GetIterationInfo(const Instruction* inst) const {
  CHECK(IsInstructionInteresting(inst));
  const InstructionAccessInfo& access = instruction_access_info_.at(inst);
  base::ImageRegion region = access.access_region;
  const int32_t diff = access.iteration - GetIteration(inst);
  // Holds because the running minimum that became the base includes the instruction's own
  // iteration.
  CHECK(diff >= 0);
  if (diff > 0) {
    const int64_t shift = static_cast<int64_t>(diff) * program_->GetTraversalStride().first;
    region.left += shift;
    region.right += shift;
  }
  return region;
}

// Uses raw iterations, not bases. A buffer without kernel accesses gives 0, the same as one whose
// smallest iteration is 0.
int32_t TraversalLoopInfo::GetMinIteration(int64_t buffer_index, bool is_input) const {
  bool found = false;
  int32_t min_iteration = 0;
  for (Instruction* inst : GetBufferAccessInfo(buffer_index, is_input).sheet_accesses) {
    if (!IsKernelInstruction(inst)) continue;
    const int32_t iteration = instruction_access_info_.at(inst).iteration;
    min_iteration = found ? std::min(min_iteration, iteration) : iteration;
    found = true;
  }
  return min_iteration;
}

std::map<int32_t, Instruction*> TraversalLoopInfo::GetAccessesByIteration(int64_t buffer_index, bool is_input) const {
  std::map<int32_t, Instruction*> result;
  for (Instruction* inst : GetBufferAccessInfo(buffer_index, is_input).sheet_accesses) {
    // Later accesses overwrite earlier ones, so each base iteration maps to its last access in
    // list order.
    result[GetIteration(inst)] = inst;
  }
  return result;
}

std::vector<Instruction*> TraversalLoopInfo::FilterSheetAccesses(
    int64_t buffer_index, bool is_input, bool (TraversalLoopInfo::*test)(const Instruction*) const) const {
  std::vector<Instruction*> result;
  for (Instruction* inst : GetBufferAccessInfo(buffer_index, is_input).sheet_accesses) {
    // The pointers refer to virtual methods, so the call reaches the subclass's version. Their
    // check that the instruction is interesting holds, because Analyze filters sheet_accesses by
    // the same conditions.
    if ((this->*test)(inst)) result.push_back(inst);
  }
  return result;
}

std::vector<Instruction*> TraversalLoopInfo::GetPreloopAccesses(int64_t buffer_index, bool is_input) const {
  return FilterSheetAccesses(buffer_index, is_input, &TraversalLoopInfo::IsPreloopInstruction);
}

std::vector<Instruction*> TraversalLoopInfo::GetKernelAccesses(int64_t buffer_index, bool is_input) const {
  return FilterSheetAccesses(buffer_index, is_input, &TraversalLoopInfo::IsKernelInstruction);
}

std::vector<Instruction*> TraversalLoopInfo::GetPostloopAccesses(int64_t buffer_index, bool is_input) const {
  return FilterSheetAccesses(buffer_index, is_input, &TraversalLoopInfo::IsPostloopInstruction);
}

// Builds one position range per buffer name for reads and one for writes, then turns the ends of
// each range into start and finish events sorted by position. The flag only changes which sheet
// transfers take part; ordinary sheet accesses count for both values.
std::vector<BufferAccessEvent> TraversalLoopInfo::GetBufferAccessEvents(bool flag) const {
  std::map<std::string, base::Range> reads;
  std::map<std::string, base::Range> writes;
  for (Instruction* inst : program_->instructions()) {
    bool counts = IsInstructionInteresting(inst);
    if (!counts && IsSheetTransfer(inst) && static_cast<int>(inst->Inputs().size()) > kInputFlag7) {
      // A transfer takes part if input 5 is not constant 0 and input 7 is. Input 6 then picks the
      // list: constant 0 goes with flag true, anything else with flag false.
      counts = !IsConstantZero(inst, kInputFlag5) && IsConstantZero(inst, kInputFlag7) &&
               IsConstantZero(inst, kInputFlag6) == flag;
    }
    if (!counts) continue;
    const int32_t iteration = GetIteration(inst);
    // Accesses of a negative iteration leave no trace in the events.
    if (iteration < 0) continue;
    const int32_t position = inst->position();
    auto& map = inst->IsLoad() ? reads : writes;
    for (InputOutputBuffer* buffer : GetAccessedBufferRecords(inst)) {
      auto it = map.find(buffer->name_);
      // Iteration 0 widens the range, while a later iteration only opens one for a buffer not seen
      // yet. Accesses at positions 12 and 20 in iteration 0 and at 30 in iteration 1 give 12..20;
      // the last one alone would give 30..30.
      if (iteration == 0) {
        if (it == map.end()) {
          map.emplace(buffer->name_, base::Range(position, position));
        } else {
          it->second.Union(base::Range(position, position));
        }
      } else if (it == map.end()) {
        map.emplace(buffer->name_, base::Range(position, position));
      }
    }
  }

  // The map orders entries by name and then event type, and that order decides ties below.
  std::map<std::pair<std::string, BufferAccessType>, int32_t> ends;
  for (const auto& [name, range] : reads) {
    ends[{name, BUFFER_READ_START}] = range.first;
    ends[{name, BUFFER_READ_FINISH}] = range.last;
  }
  for (const auto& [name, range] : writes) {
    ends[{name, BUFFER_WRITE_START}] = range.first;
    ends[{name, BUFFER_WRITE_FINISH}] = range.last;
  }
  std::vector<std::pair<int32_t, BufferAccessEvent>> ordered;
  for (const auto& [key, position] : ends) ordered.push_back({position, BufferAccessEvent{key.first, key.second}});
  // The sort must be stable: a buffer with a single access has start and finish at the same
  // position, and the pair has to keep its map order.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<BufferAccessEvent> events;
  events.reserve(ordered.size());
  for (auto& entry : ordered) events.push_back(std::move(entry.second));
  return events;
}

// ---------------------------------------------------------------------------------------------
// With an x traversal loop

PipelinedLoopInfo::PipelinedLoopInfo(Program* program, Instruction* loop)
    : TraversalLoopInfo(program),
      loop_(loop),
      outer_loop_(loop->block_head()),
      preloop_counter_(translation::GetLoopStart(loop)),
      kernel_counter_(loop->Output(kLoopOutputCounter)),
      postloop_counter_(translation::GetBlockEnd(loop)->Output(kLoopOutputCounter)) {}

// A preloop access stands beside the x loop, not in it, and addresses x from the value the loop
// starts with. Sharing the block alone is not enough, as postloop accesses share it too.
bool PipelinedLoopInfo::IsPreloopInstruction(const Instruction* inst) const {
  CHECK(IsInstructionInteresting(inst));
  return inst->block_head() == loop_->block_head() && SplitAddress(inst, kInputAddressX).base == preloop_counter_;
}

// Told from a preloop access only by the address base, which here is the counter output of the
// loop's end instruction.
bool PipelinedLoopInfo::IsPostloopInstruction(const Instruction* inst) const {
  CHECK(IsInstructionInteresting(inst));
  return inst->block_head() == loop_->block_head() && SplitAddress(inst, kInputAddressX).base == postloop_counter_;
}

bool PipelinedLoopInfo::IsKernelInstruction(const Instruction* inst) const {
  CHECK(IsInstructionInteresting(inst));
  // Decided by the enclosing block alone; whether the address base fits the loop counter is
  // checked in ComputeAccessRegion.
  return translation::IsSurroundingOrSameBlock(loop_, inst);
}

// The inverse of the split in ComputeAccessRegion: turns an iteration back into a counter plus an
// offset in strides.
translation::OperandWithOffset PipelinedLoopInfo::GetAddressX(const Instruction* inst, int32_t iteration) {
  const int64_t sx = program_->GetTraversalStride().first;
  if (IsPreloopInstruction(inst)) return {preloop_counter_, sx * iteration};
  if (IsKernelInstruction(inst)) return {kernel_counter_, sx * iteration};
  // Offset 0 from the postloop counter is iteration 1, so one stride is taken off. With stride 4,
  // iteration 3 gives offset 8.
  if (IsPostloopInstruction(inst)) return {postloop_counter_, sx * (static_cast<int64_t>(iteration) - 1)};
  LOG(FATAL) << "Unreachable code ";
  return {};
}

translation::OperandWithOffset PipelinedLoopInfo::GetAddressY(int32_t iteration) {
  const int64_t sy = program_->GetTraversalStride().second;
  // The x loop may have no enclosing block head, and then there is no y counter to address from.
  CHECK(outer_loop_ != nullptr) << "No y traversal loop around the x loop";
  return {outer_loop_->Output(kLoopOutputCounter), sy * iteration};
}

// Splits the x offset into an iteration and a rest within one stride, then builds the region from
// the rest, the skips and the sizes. The instruction must be a preloop, kernel or postloop access;
// any other address base is fatal.
void PipelinedLoopInfo::ComputeAccessRegion(Instruction* inst) {
  CHECK(IsPreloopInstruction(inst) || IsKernelInstruction(inst) || IsPostloopInstruction(inst))
      << "Address X operand has invalid base: " << inst->ToString();
  const bool kernel = IsKernelInstruction(inst);
  const bool postloop = IsPostloopInstruction(inst);
  const InputOutputBuffer* buffer = GetAccessedBuffer(inst);

  const translation::OperandWithOffset addr_x = SplitAddress(inst, kInputAddressX);
  const auto [sx, sy] = program_->GetTraversalStride();
  (void)sy;
  // Floor division keeps the rest non-negative for a positive stride: offset -3 with stride 4 is
  // iteration -1 and rest 1, where truncation would give iteration 0 and rest -3.
  const int64_t it = lane_math::FloorDiv(addr_x.offset, sx);
  // Matches the minus one in GetAddressX for the postloop counter.
  int64_t iteration = postloop ? it + 1 : it;

  const PaddingParameter padding = program_->GetBufferPadding(buffer->name_);
  // Returns before the address bases are expressed through the loop counters, so those checks do
  // not apply to such buffers.
  if (padding.method == PADDING_PERIODIC && padding.value_or_period == 0) {
    RecordAccess(inst, static_cast<int32_t>(iteration),
                 base::ImageRegion(kWideRegionLow, kWideRegionHighX, kWideRegionLow, kWideRegionHighY));
    return;
  }

  int64_t x = addr_x.offset - it * sx;
  const translation::OperandWithOffset addr_y = SplitAddress(inst, kInputAddressY);
  int64_t y = addr_y.offset;
  // Rounds down as well, so a row offset of -1 with divisor 2 stays at -1 instead of becoming 0.
  if (buffer->IsFractional()) y = lane_math::FloorDiv(y, buffer->divisor_y_);
  int32_t skip_x = static_cast<int32_t>(inst->ReadConstantInput(kInputSkipX));
  int32_t skip_y = static_cast<int32_t>(inst->ReadConstantInput(kInputSkipY));
  int32_t width = static_cast<int32_t>(inst->ReadConstantInput(kInputWidth));
  int32_t height = static_cast<int32_t>(inst->ReadConstantInput(kInputHeight));

  // In the kernel the address base may be the counter plus a value known only by its bounds, so
  // the region grows to cover all its values. With skip 0, width 16 and an offset in [-1, 2] the
  // columns run from x - 1 to x + 17.
  if (kernel) {
    Coordinate coord_x(kernel_counter_);
    CHECK(coord_x.Make(addr_x.base)) << inst->ToString() << " " << OperandText(addr_x.base);
    // Without an outer loop the counter is null, Make fails, and the check below stops the
    // program.
    Coordinate coord_y(outer_loop_ != nullptr ? outer_loop_->Output(kLoopOutputCounter) : nullptr);
    CHECK(coord_y.Make(addr_y.base)) << inst->ToString() << " " << OperandText(addr_y.base);
    skip_x = static_cast<int32_t>(skip_x + coord_x.bounds().min_);
    width = static_cast<int32_t>(width + coord_x.bounds().max_);
    skip_y = static_cast<int32_t>(skip_y + coord_y.bounds().min_);
    height = static_cast<int32_t>(height + coord_y.bounds().max_);
    // A varying x offset ties the access to no single iteration, so the full offset goes into the
    // region and the iteration becomes 0. Offset 8 with stride 4 is then x 8 in iteration 0, not x
    // 0 in iteration 2.
    if (coord_x.bounds().Range() != 0) {
      x = addr_x.offset;
      iteration = 0;
    }
  }

  // Width and height are measured from the address, not from the skipped start: skip 2 and width
  // 16 cover x + 2 to x + 15, which is 14 columns.
  const base::ImageRegion access_region(x + skip_x, x + width - 1, y + skip_y, y + height - 1);
  CHECK(access_region.IsValid()) << "Instruction has invalid access region: " << inst->ToString();
  RecordAccess(inst, static_cast<int32_t>(iteration), access_region);
}

// ---------------------------------------------------------------------------------------------
// Without a traversal loop

NoTraversalLoopInfo::NoTraversalLoopInfo(Program* program) : TraversalLoopInfo(program) {}

// Without a traversal loop nothing comes before or after it, so preloop and postloop lists stay
// empty and all interesting accesses count as kernel ones.
bool NoTraversalLoopInfo::IsPreloopInstruction(const Instruction* inst) const {
  CHECK(IsInstructionInteresting(inst));
  return false;
}

bool NoTraversalLoopInfo::IsPostloopInstruction(const Instruction* inst) const {
  CHECK(IsInstructionInteresting(inst));
  return false;
}

// The result is true either way; a base that is present but not scalar is fatal.
bool NoTraversalLoopInfo::IsKernelInstruction(const Instruction* inst) const {
  CHECK(IsInstructionInteresting(inst));
  const translation::OperandWithOffset addr_x = SplitAddress(inst, kInputAddressX);
  if (addr_x.base == nullptr) return true;
  CHECK(addr_x.base->IsScalar());
  return true;
}

// Looks for scalar position operands among all inputs, index 0 for x and 1 for y. Within one
// instruction the first match counts, but each later instruction with a match replaces the earlier
// choice, so the last one in the program wins.
void NoTraversalLoopInfo::FindLoopCounters() {
  for (Instruction* inst : program_->instructions()) {
    Operand* x = nullptr;
    Operand* y = nullptr;
    for (Operand* input : inst->Inputs()) {
      if (input == nullptr || !input->IsScalar() || !input->IsPosition()) continue;
      if (input->Index() == 0 && x == nullptr) x = input;
      if (input->Index() == 1 && y == nullptr) y = input;
    }
    if (x != nullptr) loop_counter_x_ = x;
    if (y != nullptr) loop_counter_y_ = y;
  }
}

translation::OperandWithOffset NoTraversalLoopInfo::GetAddressX(const Instruction* inst, int32_t iteration) {
  (void)inst;
  // The search runs on the first request and its result is kept. A program that reads no such
  // position operand ends in the check below.
  if (loop_counter_x_ == nullptr) FindLoopCounters();
  CHECK(loop_counter_x_ != nullptr);
  return {loop_counter_x_, static_cast<int64_t>(program_->GetTraversalStride().first) * iteration};
}

translation::OperandWithOffset NoTraversalLoopInfo::GetAddressY(int32_t iteration) {
  if (loop_counter_y_ == nullptr) FindLoopCounters();
  CHECK(loop_counter_y_ != nullptr);
  return {loop_counter_y_, static_cast<int64_t>(program_->GetTraversalStride().second) * iteration};
}

// With no loop to step through, the whole offset stays in the region and the iteration is 0.
void NoTraversalLoopInfo::ComputeAccessRegion(Instruction* inst) {
  CHECK(IsKernelInstruction(inst)) << "Address X operand has invalid base: " << inst->ToString();
  const InputOutputBuffer* buffer = GetAccessedBuffer(inst);
  const int64_t x = SplitAddress(inst, kInputAddressX).offset;
  const int64_t y = SplitAddress(inst, kInputAddressY).offset;
  // A divisor of 2 or more extends the far edge by divisor - 1: width 16 at offset 0 with no skip
  // and divisor 2 covers columns 0..16. Smaller divisors add nothing.
  const int64_t dx = buffer->divisor_x_ >= 2 ? buffer->divisor_x_ - 1 : 0;
  const int64_t dy = buffer->divisor_y_ >= 2 ? buffer->divisor_y_ - 1 : 0;
  const int64_t skip_x = inst->ReadConstantInput(kInputSkipX);
  const int64_t skip_y = inst->ReadConstantInput(kInputSkipY);
  const int64_t width = inst->ReadConstantInput(kInputWidth);
  const int64_t height = inst->ReadConstantInput(kInputHeight);
  const base::ImageRegion access_region(x + skip_x, x + width + dx - 1, y + skip_y, y + height + dy - 1);
  CHECK(access_region.IsValid()) << "Instruction has invalid access region: " << inst->ToString();
  RecordAccess(inst, 0, access_region);
}

// ---------------------------------------------------------------------------------------------
// Results stored in the program

void UpdateBufferAccessRegions(Program* program) {
  std::unique_ptr<TraversalLoopInfo> info = TraversalLoopInfo::Create(program);
  const int64_t num_buffers = static_cast<int64_t>(program->io_buffers().size());
  for (int64_t i = 0; i < num_buffers; ++i) {
    InputOutputBuffer& buffer = program->GetIOBuffer(i);
    // An accumulator passes both this test and the next, as it is read and written.
    if (buffer.type_ == IO_INPUT || buffer.type_ == IO_ACCUMULATOR) {
      const BufferAccessInfo& in = info->GetBufferAccessInfo(i, true);
      SetAccessRegion(&buffer.in_access_, in.access_region);
      // The region is stored in any case, but the iteration only when there was an access, so an
      // untouched buffer keeps its earlier value. The first element is the smallest base
      // iteration.
      if (in.access_region.IsValid()) buffer.input_access_iteration_ = in.iterations.first;
    }
    if (buffer.type_ == IO_ACCUMULATOR || buffer.type_ == IO_OUTPUT) {
      const BufferAccessInfo& out = info->GetBufferAccessInfo(i, false);
      SetAccessRegion(&buffer.out_access_, out.access_region);
      if (out.access_region.IsValid()) buffer.output_access_iteration_ = out.iterations.first;
    }
  }
}

void StoreBufferAccessLists(Program* program) {
  std::unique_ptr<TraversalLoopInfo> info = TraversalLoopInfo::Create(program);
  const auto store = [](const std::vector<BufferAccessEvent>& events, Program::BufferAccessList* list) {
    // Old events are dropped first, so a repeated call replaces the lists instead of extending
    // them.
    list->clear();
    for (const BufferAccessEvent& event : events) list->emplace_back(event.buffer_name, event.type);
  };
  // List 1 takes the transfers whose input 6 is constant 0, list 2 the others; both come from the
  // same analysis.
  store(info->GetBufferAccessEvents(true), &program->buffer_access_list_1());
  store(info->GetBufferAccessEvents(false), &program->buffer_access_list_2());
  // Set last, when both lists are filled.
  program->set_has_buffer_access_lists(true);
}

}  // namespace analysis
