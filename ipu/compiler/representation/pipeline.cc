/*
 * Implements the graph that joins compute and DMA stages through the buffers they read and write.
 * A Pipeline owns the nodes and hands out raw pointers; stages and buffers hold lists of each
 * other, and both sides of a link must agree. On this graph the code answers questions of order,
 * traversal, buffer mapping and padding, and BufferDependencies records by name which inputs feed
 * an output. Stages and links come first, then UpdateTopologicalOrder; a change to the stages
 * calls for a new order. Broken rules mostly end in a fatal CHECK rather than an error value.
 */
#include "ipu/compiler/representation/pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/representation/text_helpers.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/hal/linebuffer_size.h"
#include "ipu/hal/mipi_parameter_values_calculator.h"

namespace {

template <typename Container, typename T>
bool Contains(const Container& container, const T& value) {
  return std::find(container.begin(), container.end(), value) != container.end();
}

// Erases every element equal to the value and keeps the order of the rest. An absent value leaves
// the container as it was, so callers that need the element to be there check for it first.
template <typename Container, typename T>
void RemoveAll(Container* container, const T& value) {
  container->erase(std::remove(container->begin(), container->end(), value), container->end());
}

// Keeps the list free of repeats and in first-seen order, by a linear search before each append.
// The order matters to callers that walk producers, consumers or dependency names.
template <typename T>
void AppendUnique(std::vector<T>* list, const T& value) {
  if (!Contains(*list, value)) list->push_back(value);
}

void PrintRegion(std::ostream& os, const base::ImageRegion& region) {
  os << "(" << region.left << "," << region.right << ":" << region.top << "," << region.bottom << ")";
}

// The position in the table is the numeric padding method, so the names must stay in the order of
// the method values. A value outside 0 to 6 prints as an empty string.
const char* PaddingName(int32_t method) {
  static const char* const kNames[] = {"no_pad",          "constant",       "periodic",    "symmetric",
                                       "mirror_image", "mirror_interior", "repeat_image"};
  return method >= 0 && method < 7 ? kNames[method] : "";
}

// Rounds the quotient of the magnitudes up: 10 over 4 gives (10 + 4 - 1) / 4 = 3, and 8 over 4
// gives 11 / 4 = 2. The divisor must not be zero, which Steps checks before calling.
int64_t CeilDivAbs(int64_t n, int64_t s) {
  const int64_t abs_n = n < 0 ? -n : n;
  const int64_t abs_s = s < 0 ? -s : s;
  return (abs_n + abs_s - 1) / abs_s;
}

// Steps of stride s over an extent n.
int32_t Steps(int64_t n, int64_t s) {
  // Both branches below amount to division rounded up. With equal signs the quotient is positive
  // and CeilDivAbs rounds it up, so 10 by 4 gives 3. With opposite signs integer division
  // truncates toward zero, which is also upward, so -10 by 4 gives -2. An empty extent gives 0.
  CHECK_NE(s, 0);
  if (n * s >= 1) return static_cast<int32_t>(CeilDivAbs(n, s));
  return static_cast<int32_t>(n / s);
}

// An entry of this property has three fields separated by colons: a buffer name prefix, the slice
// id width and the slice id lowest bit. ApplyLbpSpanning reads them.
constexpr char kLbpSpanningProperty[] = "__translator_option_lbp_spanning";

// The view of a program's properties that the mapping-consistency check reads: an absent mapped
// processor id reads as 0, so that the check reports the disagreement itself.
class MappedStpIdView {
 public:
  // Keeps a reference to the properties, not a copy, so the view must not outlive the program it
  // was made from.
  explicit MappedStpIdView(const ProgramProperties& properties) : properties_(properties) {}
  bool HasIntegerProperty(const char* name) const { return properties_.HasIntegerProperty(name); }
  int32_t GetIntegerProperty(const char* name) const {
    return properties_.HasIntegerProperty(name) ? properties_.GetIntegerProperty(name) : 0;
  }

 private:
  const ProgramProperties& properties_;
};

}  // namespace

// The name also serves as the output name, so FindDmaStageByOutputName can find a stage made from
// this operation at once. The input name is left as constructed; an operation that is to be found
// by its input needs it set by the caller.
std::unique_ptr<DmaOperation> CreateDmaOperation(const std::string& name) {
  auto operation = std::make_unique<DmaOperation>();
  operation->name = name;
  operation->output_name = name;
  return operation;
}

// ---------------------------------------------------------------------------------------------
// BufferDependencies

void BufferDependencies::Reset(PipelineStage* stage) {
  // A merged stage is refused because the rebuild below makes each output depend on all inputs,
  // which would wipe out the finer records that Merge gathered.
  CHECK(!stage->is_merged());
  stage_ = stage;
  dependencies_.clear();
  std::vector<std::string> input_names;
  for (const PipelineBuffer* input : stage->input_buffers()) input_names.push_back(input->name());
  for (const PipelineBuffer* output : stage->output_buffers()) dependencies_[output->name()] = input_names;
}

// Takes over the entries of another stage's record. The two must have no output in common, since
// one list would otherwise replace the other. The stage pointer stays as it is, so GetInputBuffers
// resolves the added names against this object's own stage, which must have those inputs by then.
void BufferDependencies::Merge(const BufferDependencies& other) {
  for (const auto& entry : other.dependencies_) {
    const std::string& output_buffer_name = entry.first;
    CHECK(dependencies_.find(output_buffer_name) == dependencies_.end());
    dependencies_[output_buffer_name] = entry.second;
  }
}

// An output not yet known gets a fresh entry through the map's operator[]. Adding the same input
// twice for one output is fatal, which keeps the list free of repeats.
void BufferDependencies::AddDependency(const std::string& input, const std::string& output) {
  std::vector<std::string>& input_names = dependencies_[output];
  CHECK(std::find(input_names.begin(), input_names.end(), input) == input_names.end());
  input_names.push_back(input);
}

// Takes a buffer out of the middle of a chain without losing what lies behind it. If C depends on
// B and B depends on A, removing B hands A on to C, so C now depends on A. An input that C already
// had is not added a second time.
void BufferDependencies::RemoveBuffer(const PipelineBuffer* buffer) {
  const std::string& name = buffer->name();
  // A copy, since the loop edits the lists in place and may reach the removed buffer's own entry
  // as well.
  std::vector<std::string> handed_on;
  auto own = dependencies_.find(name);
  if (own != dependencies_.end()) handed_on = own->second;
  for (auto& entry : dependencies_) {
    std::vector<std::string>& list = entry.second;
    if (!Contains(list, name)) continue;
    RemoveAll(&list, name);
    for (const std::string& input : handed_on) AppendUnique(&list, input);
  }
  dependencies_.erase(name);
}

// Unlike RemoveBuffer, this hands nothing on: the name vanishes from the input lists, and an entry
// whose last input goes stays in the map with an empty list, so HasDependencies still answers true
// for it.
void BufferDependencies::RemoveInput(const PipelineBuffer* buffer) {
  for (auto& entry : dependencies_) RemoveAll(&entry.second, buffer->name());
}

// Renames inputs, not the outputs that serve as keys. In each list that held the old name the new
// one goes to the end, so the order of GetInputBuffers can change.
void BufferDependencies::ReplaceInputName(const std::string& old_name, const std::string& new_name) {
  for (auto& entry : dependencies_) {
    std::vector<std::string>& list = entry.second;
    if (!Contains(list, old_name)) continue;
    RemoveAll(&list, old_name);
    list.push_back(new_name);
  }
}

// Turns the stored names back into buffers of the stage. An unknown output gives an empty list,
// but a recorded name that the stage no longer reads is fatal, so the record must be kept in step
// when inputs are removed or renamed.
std::vector<PipelineBuffer*> BufferDependencies::GetInputBuffers(const PipelineBuffer* output) const {
  std::vector<PipelineBuffer*> inputs;
  auto it = dependencies_.find(output->name());
  if (it == dependencies_.end()) return inputs;
  for (const std::string& name : it->second) {
    PipelineBuffer* buffer = stage_->FindInputBufferByName(name);
    CHECK(buffer);
    inputs.push_back(buffer);
  }
  return inputs;
}

bool BufferDependencies::HasDependencies(const PipelineBuffer* buffer) const {
  return dependencies_.count(buffer->name()) != 0;
}

// ---------------------------------------------------------------------------------------------
// PipelineNode

PipelineNode::PipelineNode(const char* prefix, int32_t id) : label_(prefix + std::to_string(id)), id_(id) {
  // A node starts with one unmapped slot. The constructor cannot size the list by num_slices,
  // because a virtual call from here would not reach the derived class; ResizeIpuNodes does that
  // later.
  ipu_nodes_.push_back(nullptr);
}

PipelineNode::~PipelineNode() = default;

bool PipelineNode::IsStage() const { return false; }

bool PipelineNode::IsBuffer() const { return false; }

// The slot list, not num_slices, sets the valid range, so a buffer whose slice width has changed
// needs ResizeIpuNodes before its new slices can be mapped. Mapping a slot again replaces the
// earlier node.
void PipelineNode::MapToIpuNode(mapping::IpuNode* ipu_node, int32_t slice_id) {
  CHECK_GE(slice_id, 0);
  CHECK_LT(slice_id, ipu_nodes_.size());
  ipu_nodes_[slice_id] = ipu_node;
}

void PipelineNode::UnmapIpuNode(int32_t slice_id) {
  CHECK_GE(slice_id, 0);
  CHECK_LT(slice_id, ipu_nodes_.size());
  ipu_nodes_[slice_id] = nullptr;
}

// Slots that survive the resize keep their mapping, new ones start as null, and mappings beyond
// the new size are dropped. A negative slice count, as a width of 31 gives, becomes an empty list,
// so mapping a slice then fails the range check.
void PipelineNode::ResizeIpuNodes() { ipu_nodes_.resize(static_cast<size_t>(std::max(num_slices(), 0))); }

mapping::IpuNode* PipelineNode::GetMappedIpuNode(int32_t slice_id) const {
  CHECK_GE(slice_id, 0);
  CHECK_LT(slice_id, ipu_nodes_.size());
  return ipu_nodes_[slice_id];
}

bool PipelineNode::HasMappedIpuNode(int32_t slice_id) const { return GetMappedIpuNode(slice_id) != nullptr; }

// ---------------------------------------------------------------------------------------------
// PipelineStage

PipelineStage::PipelineStage(int32_t id, Program* program) : PipelineNode("stage", id), kind_(COMPUTE), program_(program) {
  // GetInputBuffers looks names up through this pointer. The dependency record itself stays empty
  // until Reset, Merge or AddDependency fills it.
  dependencies_.set_stage(this);
}

PipelineStage::PipelineStage(int32_t id, DmaOperation* dma_operation)
    : PipelineNode("stage", id), kind_(DMA), dma_operation_(dma_operation) {
  dependencies_.set_stage(this);
}

PipelineStage::~PipelineStage() = default;

bool PipelineStage::IsStage() const { return true; }

int32_t PipelineStage::num_slices() const { return 1; }

// Fills in the stage's side of the link alone; the buffer's side needs its own AppendSuccessor
// call. PipelineBuffer::AddReader and AddWriter set both sides in one step. The kind check guards
// the unchecked downcast.
void PipelineStage::AppendPredecessor(PipelineNode* node) {
  CHECK(node->IsBuffer());
  input_buffers_.push_back(static_cast<PipelineBuffer*>(node));
}

void PipelineStage::AppendSuccessor(PipelineNode* node) {
  CHECK(node->IsBuffer());
  output_buffers_.push_back(static_cast<PipelineBuffer*>(node));
}

// The result can be null once DeletePrograms has run. Asking a DMA stage for its program is fatal,
// so callers test the stage kind first.
Program* PipelineStage::program() const {
  CHECK(!IsDmaStage());
  return program_;
}

void PipelineStage::set_program(Program* program) {
  CHECK(!IsDmaStage());
  program_ = program;
}

DmaOperation* PipelineStage::dma_operation() const {
  CHECK(IsDmaStage());
  return dma_operation_;
}

std::string PipelineStage::name() const {
  if (IsDmaStage()) return dma_operation_->name;
  return program_ != nullptr ? program_->name() : std::string();
}

void PipelineStage::SetMipi(int32_t tag, int32_t value) {
  mipi_tag_ = tag;
  mipi_value_ = value;
}

bool PipelineStage::IsSkipConfigureDmaStage() const { return IsDmaStage() && dma_operation_->skip_configure; }

void PipelineStage::AddCombinedStage(PipelineStage* stage) {
  CHECK(std::find(combined_stages_.begin(), combined_stages_.end(), stage) == combined_stages_.end());
  combined_stages_.push_back(stage);
}

std::string PipelineStage::ToString() const {
  std::ostringstream os;
  os << label_ << "(" << name() << ")" << (IsComputeStage() ? "[COMPUTE:" : "[DMA:");
  PrintRegion(os, image_region_);
  os << "]";
  // A compute stage whose program has been deleted can still be printed: the stride would be read
  // from the program, so it is left out, and name gives an empty string.
  if (IsDmaStage() || program_ != nullptr) {
    const std::pair<int32_t, int32_t> stride = GetTraversalStride();
    os << ", stride " << stride.first << ":" << stride.second;
  }
  if (IsComputeStage() && program_ != nullptr && program_->HasStartAddressAlignment()) {
    const StartAddressAlignment alignment = program_->GetStartAddressAlignment();
    os << ", align " << alignment.x_factor << ":" << alignment.y_factor << "/" << alignment.x_offset << ":"
       << alignment.y_offset;
  }
  if (IsDmaStage() && dma_operation_->buffer != nullptr && dma_operation_->split_width >= 1) {
    os << ", split " << dma_operation_->split_width << ":" << dma_operation_->split_boundary;
  }
  return os.str();
}

bool PipelineStage::HasInputBuffer(const PipelineBuffer* buffer) const { return Contains(input_buffers_, buffer); }

bool PipelineStage::HasOutputBuffer(const PipelineBuffer* buffer) const { return Contains(output_buffers_, buffer); }

PipelineBuffer* PipelineStage::FindInputBufferByName(const std::string& name) const {
  for (PipelineBuffer* buffer : input_buffers_) {
    if (buffer->name() == name) return buffer;
  }
  return nullptr;
}

PipelineBuffer* PipelineStage::FindOutputBufferByName(const std::string& name) const {
  for (PipelineBuffer* buffer : output_buffers_) {
    if (buffer->name() == name) return buffer;
  }
  return nullptr;
}

// Cuts the stage's side of the link and leaves the buffer's writer list alone.
// PipelineBuffer::RemoveWriter cuts both sides, and it needs both to be present.
void PipelineStage::RemoveOutputBuffer(PipelineBuffer* buffer) {
  CHECK(HasOutputBuffer(buffer));
  RemoveAll(&output_buffers_, buffer);
}

// A stage that reads back a buffer it writes itself is not counted as its own producer, and a
// stage that feeds several inputs is listed once, in the order it is first met.
std::vector<PipelineStage*> PipelineStage::GetProducerStages() const {
  std::vector<PipelineStage*> producers;
  for (const PipelineBuffer* buffer : input_buffers_) {
    for (PipelineStage* writer : buffer->writers()) {
      if (writer != this) AppendUnique(&producers, writer);
    }
  }
  return producers;
}

std::vector<PipelineStage*> PipelineStage::GetConsumerStages() const {
  std::vector<PipelineStage*> consumers;
  for (const PipelineBuffer* buffer : output_buffers_) {
    for (PipelineStage* reader : buffer->readers()) {
      if (reader != this) AppendUnique(&consumers, reader);
    }
  }
  return consumers;
}

namespace {

// Whether `target` is reachable from `start` through `next` (producers or consumers). Every stage is
// expanded once, so cycles end and shared ancestors are not walked again.
template <typename Next>
bool Reaches(const PipelineStage* start, const PipelineStage* target, Next next) {
  std::set<const PipelineStage*> visited{start};
  std::vector<const PipelineStage*> pending{start};
  while (!pending.empty()) {
    const PipelineStage* stage = pending.back();
    pending.pop_back();
    for (const PipelineStage* neighbour : next(stage)) {
      // The target is tested before the visited set, so a walk that comes back to its start can
      // still report it. A stage therefore depends on itself just when a cycle through another
      // stage leads back to it, since the neighbour lists leave the stage itself out.
      if (neighbour == target) return true;
      if (visited.insert(neighbour).second) pending.push_back(neighbour);
    }
  }
  return false;
}

}  // namespace

bool PipelineStage::DependsOn(const PipelineStage* other) const {
  return Reaches(this, other, [](const PipelineStage* stage) { return stage->GetProducerStages(); });
}

bool PipelineStage::IsUpstreamOf(const PipelineStage* other) const {
  return Reaches(this, other, [](const PipelineStage* stage) { return stage->GetConsumerStages(); });
}

std::vector<PipelineBuffer*> PipelineStage::GetOutputBuffersReadBy(const PipelineStage* stage) const {
  std::vector<PipelineBuffer*> buffers;
  for (PipelineBuffer* buffer : output_buffers_) {
    if (buffer->HasReader(stage)) AppendUnique(&buffers, buffer);
  }
  return buffers;
}

bool PipelineStage::HasInOutOrAccumInput() const {
  for (const PipelineBuffer* buffer : input_buffers_) {
    if (buffer->kind() == PipelineBuffer::INPUT_OUTPUT || buffer->kind() == PipelineBuffer::ACCUMULATOR) return true;
  }
  return false;
}

bool PipelineStage::HasInOutOrAccumOutput() const {
  for (const PipelineBuffer* buffer : output_buffers_) {
    if (buffer->kind() == PipelineBuffer::INPUT_OUTPUT || buffer->kind() == PipelineBuffer::ACCUMULATOR) return true;
  }
  return false;
}

std::pair<int32_t, int32_t> PipelineStage::GetTraversalStride() const {
  if (IsDmaStage()) return {dma_operation_->transfer_region.width, dma_operation_->transfer_region.height};
  return program()->GetTraversalStride();
}

// A program counts its stride in execution coordinates, so a rectangle of one stride at the origin
// is mapped into the buffer's own coordinates and its size taken. A DMA stage moves the same
// region on both sides and gets its stride back unchanged.
std::pair<int32_t, int32_t> PipelineStage::GetBufferTraversalStride(const PipelineBuffer* buffer) const {
  const std::pair<int32_t, int32_t> stride = GetTraversalStride();
  if (IsDmaStage()) return stride;
  const InputOutputBuffer* program_buffer = program()->GetIOBufferWithName(buffer->name());
  CHECK(program_buffer);
  const BufferRect size = program_buffer->MapExecutionToBufferSize(BufferRect{0, 0, stride.first, stride.second});
  return {size.width, size.height};
}

std::pair<int32_t, int32_t> PipelineStage::GetTraversalSteps() const {
  const std::pair<int32_t, int32_t> stride = GetTraversalStride();
  // Region bounds are inclusive, hence the + 1. A region from 0 to 9 is 10 wide, and with a stride
  // of 4 Steps counts 3 steps, the last one partly outside the region.
  const int64_t width = image_region_.right + 1 - image_region_.left;
  const int64_t height = image_region_.bottom + 1 - image_region_.top;
  return {Steps(width, stride.first), Steps(height, stride.second)};
}

TraversalMethod PipelineStage::GetTraversalMethod() const {
  if (IsComputeStage()) return program()->traversal_method();
  // A DMA stage has no program to ask, so a fixed raster scan is made up whose stride is the
  // transfer region, in line with what GetTraversalStride reports.
  TraversalMethod method;
  method.type = TraversalMethod::FIXED_RASTER_SCAN;
  method.stride_x = dma_operation_->transfer_region.width;
  method.stride_y = dma_operation_->transfer_region.height;
  return method;
}

// The area covered by the first step, with inclusive bounds: a left edge of 8 and a stride of 4
// give columns 8 to 11. It is not clipped to the image region, so it can reach past a region
// smaller than one stride.
base::ImageRegion PipelineStage::GetOriginStepRegion() const {
  const std::pair<int32_t, int32_t> stride = GetTraversalStride();
  return base::ImageRegion(image_region_.left, image_region_.left + stride.first - 1, image_region_.top,
                           image_region_.top + stride.second - 1);
}

// For a DMA stage the output is left untouched, so the caller must pass in a map that already has
// a sensible content.
void PipelineStage::FindIOBuffersByType(Program::BufferNamesByType* out) const {
  if (IsDmaStage()) return;
  *out = program()->FindIOBuffersByType();
}

// Inputs of a DMA stage count as implicitly updated without further test. For a compute stage the
// program's property must list the buffer by its full name, and a missing property means no. The
// buffer must be an input of this stage.
bool PipelineStage::IsImplicitlyUpdatedInput(const PipelineBuffer* input_buffer) const {
  CHECK(HasInputBuffer(input_buffer));
  if (IsDmaStage()) return true;
  const ProgramProperties& properties = program()->properties();
  if (!properties.HasStringProperty(representation::kImplicitUpdateInputBufferList)) return false;
  return Contains(properties.GetStringProperty(representation::kImplicitUpdateInputBufferList), input_buffer->name());
}

// The first field of an entry is compared as a prefix of the buffer name, so an entry that starts
// with lut applies to lut and to lut_1 as well. The first match in the list wins, which makes the
// order of entries matter. On failure the output string is not changed.
bool PipelineStage::FindBufferPropertyEntry(const std::string& buffer_name, const std::string& property,
                                            std::string* entry) const {
  const PipelineStage* stage = this;
  CHECK(stage->IsComputeStage());
  const ProgramProperties& properties = program()->properties();
  if (!properties.HasStringProperty(property)) return false;
  for (const std::string& candidate : properties.GetStringProperty(property)) {
    const std::vector<std::string> fields = SplitString(candidate, ':', true);
    if (fields.empty()) continue;
    const std::string& prefix = fields.front();
    if (buffer_name.compare(0, prefix.size(), prefix) == 0 && prefix.size() <= buffer_name.size()) {
      *entry = candidate;
      return true;
    }
  }
  return false;
}

mapping::ComputeNode* PipelineStage::GetMappedComputeNode() const {
  // A stage has a single slice, so its one slot holds the mapped node. The call is fatal while the
  // stage is unmapped or when the node is of another kind; HasMappedIpuNode tells beforehand
  // whether there is a node.
  CHECK(ipu_nodes_.size() == 1);
  mapping::IpuNode* ipu_node = ipu_nodes_[0];
  CHECK(ipu_node && ipu_node->IsComputeNode());
  return ipu_node->AsComputeNode();
}

mapping::DmaNode* PipelineStage::GetMappedDmaNode() const {
  CHECK(ipu_nodes_.size() == 1);
  mapping::IpuNode* ipu_node = ipu_nodes_[0];
  CHECK(ipu_node && ipu_node->IsDmaNode());
  return ipu_node->AsDmaNode();
}

// ---------------------------------------------------------------------------------------------
// PipelineBuffer

const char* PipelineBufferKindTag(int32_t kind) {
  // The position is the numeric buffer kind, so the tags must follow the order of the kind values.
  // Other values print as an empty string.
  static const char* const kTags[] = {"INOUT", "ACCUM", "LUT", "CONST", "LOCAL", "BLOCK_CONST", "GROUP_LOCAL", "INST"};
  return kind >= 0 && kind < 8 ? kTags[kind] : "";
}

PipelineBuffer::PipelineBuffer(int32_t id, const std::string& name, int32_t kind)
    : PipelineNode("buffer", id), kind_(kind), name_(name) {}

PipelineBuffer::~PipelineBuffer() = default;

bool PipelineBuffer::IsBuffer() const { return true; }

// The slice id width is a bit count: 0 gives one slice and 3 gives 8. The shift is done unsigned
// because shifting a signed 1 by 31 could overflow.
int32_t PipelineBuffer::num_slices() const {
  const int32_t width = preferred_mapping_.address.slice_id_width;
  CHECK(width >= 0 && width <= 31);
  // A width of 31 gives a count that does not fit: no slice can be mapped.
  return static_cast<int32_t>(static_cast<uint32_t>(1) << width);
}

void PipelineBuffer::AppendPredecessor(PipelineNode* node) {
  CHECK(node->IsStage());
  writers_.push_back(static_cast<PipelineStage*>(node));
}

void PipelineBuffer::AppendSuccessor(PipelineNode* node) {
  CHECK(node->IsStage());
  readers_.push_back(static_cast<PipelineStage*>(node));
}

void PipelineBuffer::SetPadding(const PaddingParameter& padding) {
  VLOG(1) << "Setting padding " << padding << " to buffer " << name_;
  padding_ = padding;
}

AbstractAddressing PipelineBuffer::GetAbstractAddressing() const {
  const LinebufferAccess& address = preferred_mapping_.address;
  // Bounds beyond the 32-bit range stick at its ends instead of wrapping: 3000000000 becomes
  // 2147483647. An unbounded range thus stays a very wide one and does not change sign.
  auto clamp = [](int64_t value) {
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(value, std::numeric_limits<int32_t>::min()),
                                                  std::numeric_limits<int32_t>::max()));
  };
  AbstractAddressing addressing;
  addressing.slice_id_width = address.slice_id_width;
  addressing.slice_id_lsb = address.slice_id_lsb;
  addressing.padding_mode = padding_.method;
  addressing.value_or_period = padding_.value_or_period;
  addressing.x_abstract_min = clamp(address.x_abstract_min);
  addressing.x_abstract_max = clamp(address.x_abstract_max);
  addressing.y_abstract_min = clamp(address.y_abstract_min);
  addressing.y_abstract_max = clamp(address.y_abstract_max);
  return addressing;
}

std::string PipelineBuffer::ToString() const {
  std::ostringstream os;
  os << label_ << "(" << name_ << ")[" << PipelineBufferKindTag(kind_) << ":";
  PrintRegion(os, image_region_);
  os << ",(" << component_range_.first << ":" << component_range_.last << "),";
  PrintBufferMapping(os, preferred_mapping_.mapping);
  // A buffer without a region or components takes no line buffer yet.
  const bool sized = image_region_.IsValid() && component_range_.GetLength() > 0;
  os << ", bytes " << (sized ? ComputeLineBufferSize(preferred_mapping_.mapping, image_region_, component_range_) : 0);
  os << "][Padding: " << PaddingName(padding_.method) << "(" << padding_.value_or_period << ")";
  PrintRegion(os, padding_.padding_region);
  os << "]";
  return os.str();
}

// Updates both sides of the link together. Nothing here looks for an existing link, so adding the
// same stage twice lists it twice; HasWriter can be asked first.
void PipelineBuffer::AddWriter(PipelineStage* stage) {
  stage->output_buffers_.push_back(this);
  writers_.push_back(stage);
}

void PipelineBuffer::AddReader(PipelineStage* stage) {
  stage->input_buffers_.push_back(this);
  readers_.push_back(stage);
}

// Both sides must know the link before it is cut, so a graph wired on one side alone is caught
// here. Repeated entries of the same pair go in one call.
void PipelineBuffer::RemoveWriter(PipelineStage* writer) {
  PipelineBuffer* buffer = this;
  CHECK(writer->HasOutputBuffer(buffer));
  CHECK(HasWriter(writer));
  RemoveAll(&writer->output_buffers_, buffer);
  RemoveAll(&writers_, writer);
}

void PipelineBuffer::RemoveReader(PipelineStage* reader) {
  PipelineBuffer* buffer = this;
  CHECK(reader->HasInputBuffer(buffer));
  CHECK(HasReader(reader));
  RemoveAll(&reader->input_buffers_, buffer);
  RemoveAll(&readers_, reader);
}

bool PipelineBuffer::HasWriter(const PipelineStage* stage) const { return Contains(writers_, stage); }

bool PipelineBuffer::HasReader(const PipelineStage* stage) const { return Contains(readers_, stage); }

bool PipelineBuffer::HasDmaWriter() const {
  return std::any_of(writers_.begin(), writers_.end(), [](const PipelineStage* s) { return s->IsDmaStage(); });
}

bool PipelineBuffer::HasDmaReader() const {
  return std::any_of(readers_.begin(), readers_.end(), [](const PipelineStage* s) { return s->IsDmaStage(); });
}

mapping::StorageNode* PipelineBuffer::GetMappedStorageNode(int32_t slice_id) const {
  CHECK_GE(slice_id, 0);
  CHECK_LT(slice_id, ipu_nodes_.size());
  mapping::IpuNode* ipu_node = ipu_nodes_[slice_id];
  CHECK(ipu_node && ipu_node->IsStorageNode());
  return ipu_node->AsStorageNode();
}

PipelineStage* PipelineBuffer::GetUniqueWriter() const {
  CHECK_LT(0, writers_.size()) << "No writer for buffer " << name_;
  // Finds the one writer that configures its transfer. The search starts from the first writer,
  // even if it is a DMA stage that skips configuration, and moves to the first one that does
  // configure. With writers skip A, B, skip C the result is B. If they all skip, A stays the
  // answer; a second configuring writer is fatal, and so is a buffer without writers.
  PipelineStage* unique_writer = writers_[0];
  for (PipelineStage* writer : writers_) {
    if (writer->IsSkipConfigureDmaStage()) continue;
    if (writer == unique_writer) continue;
    // Open: writers that do not all declare their rows stop here instead of being refused.
    CHECK(writer == unique_writer || unique_writer->IsSkipConfigureDmaStage())
        << "Multiple writers found that are not skipped dma stages.";
    unique_writer = writer;
  }
  return unique_writer;
}

PipelineStage* PipelineBuffer::GetUniqueReader() const {
  CHECK_EQ(1, readers_.size()) << "Non-unique reader for buffer " << name_;
  return readers_[0];
}

bool PipelineBuffer::HasUniqueReader() const { return readers_.size() == 1; }

// Ranks a reader by stage id, not by its place in the list, so the index does not depend on the
// order in which readers were linked. With reader ids 7, 3 and 5, stage 5 gets index 1, as one id
// lies below it. A stage that does not read the buffer is fatal.
int32_t PipelineBuffer::GetReaderIndex(const PipelineStage* reader) const {
  bool found = false;
  int32_t index = 0;
  for (const PipelineStage* other : readers_) {
    if (other->stage_id() == reader->stage_id()) found = true;
    if (other->stage_id() < reader->stage_id()) ++index;
  }
  CHECK(found) << "Cannot find reader " << reader->label() << " in " << label_;
  return index;
}

// Finds the reader's program-side record by the buffer name, so the two names must stay equal when
// a buffer is renamed. DMA stages have no such record, and callers filter them out first.
InputOutputBuffer* PipelineBuffer::GetReaderProgramBuffer(const PipelineStage* reader) const {
  CHECK(HasReader(reader));
  CHECK(!reader->IsDmaStage());
  InputOutputBuffer* program_buffer = reader->program()->GetIOBufferWithName(name_);
  CHECK(program_buffer);
  return program_buffer;
}

InputOutputBuffer* PipelineBuffer::GetWriterProgramBuffer(const PipelineStage* writer) const {
  CHECK(HasWriter(writer));
  CHECK(!writer->IsDmaStage());
  InputOutputBuffer* program_buffer = writer->program()->GetIOBufferWithName(name_);
  CHECK(program_buffer);
  return program_buffer;
}

int32_t PipelineBuffer::GetElementCount() const {
  // Bounds are inclusive: a region from 0 to 9 by 0 to 3 with 3 components holds 10 * 4 * 3 = 120
  // elements.
  const int32_t area = static_cast<int32_t>((image_region_.right + 1 - image_region_.left) *
                                            (image_region_.bottom + 1 - image_region_.top));
  return area * component_range_.GetLength();
}

// Gives the part of the image region that belongs to one slice, using the slice width, lowest bit,
// padding and bounds from GetAbstractAddressing. The slice size methods below build on it.
base::ImageRegion PipelineBuffer::GetSliceRegion(int32_t slice_id) const {
  return ConvertAbstractRegionToBufferRegion(GetAbstractAddressing(), image_region_, slice_id);
}

int32_t PipelineBuffer::GetSliceLineBufferSize(int32_t slice_id) const {
  return ComputeLineBufferSize(preferred_mapping_.mapping, GetSliceRegion(slice_id), component_range_);
}

int32_t PipelineBuffer::GetSliceSlidingLineBufferSize(int32_t slice_id) const {
  // The sliding part does not depend on the region; the region is still converted as for the
  // whole buffer.
  (void)GetSliceRegion(slice_id);
  return ComputeSlidingBufferSize(preferred_mapping_.mapping, component_range_);
}

int32_t PipelineBuffer::GetSliceFrameBufferSize(int32_t slice_id) const {
  return ComputeFrameBufferSize(preferred_mapping_.mapping, GetSliceRegion(slice_id), component_range_);
}

// Tells a mapping that has been chosen from one still at its defaults. The test depends on the
// type: a sliding mapping needs columns and at least one row in its frame and sliding parts
// together, so 8 columns with 0 frame rows and 2 sliding rows count. When the sizes do not settle
// it, a pool id other than -1 does.
bool PipelineBuffer::IsPreferredMappingSpecified() const {
  const BufferMapping& mapping = preferred_mapping_.mapping;
  switch (mapping.type) {
    case MAPPING_FULLWIDTH:
      if (mapping.fb_rows() >= 1) return true;
      break;
    case MAPPING_CONSTANT:
      if (mapping.num_entries() >= 1) return true;
      break;
    case MAPPING_SLIDING:
      if (mapping.sb_cols() >= 1 && mapping.fb_rows() + mapping.sb_rows() >= 1) return true;
      break;
    default:
      break;
  }
  return preferred_mapping_.address.pool_id != -1;
}

// While no mapping has been chosen yet, whatever comes is accepted. After that a new one must
// agree in everything but its pointer id, which may differ between the stages that share the
// buffer.
void PipelineBuffer::CheckMappingConsistent(const LineBufferMapping& mapping) const {
  if (!IsPreferredMappingSpecified()) return;
  CHECK(mapping.CompareExceptPtrId(preferred_mapping_))
      << "Inconsistent mappings for pipeline buffer: " << ToString()
      << ". Previously specified mapping: " << preferred_mapping_.ToString()
      << ", other specified mapping: " << mapping.ToString();
}

void PipelineBuffer::UpdatePreferredMapping() {
  auto take_from = [this](const PipelineStage* stage) {
    if (!stage->IsComputeStage()) return;
    const Program* program = stage->program();
    if (!program->IsLineBufferMapped(name_)) return;
    const LineBufferMapping& mapping = program->GetLineBufferMapping(name_);
    CheckMappingConsistent(mapping);
    preferred_mapping_ = mapping;
  };
  // Readers are visited before writers, and each mapping found replaces the one before it. They
  // have to agree except for the pointer id, so the id that stays is that of the last mapped stage
  // visited, a writer if one has a mapping.
  for (const PipelineStage* reader : readers_) take_from(reader);
  for (const PipelineStage* writer : writers_) take_from(writer);
  // The adopted mapping can bring another slice id width, so the slots are sized again before a
  // slice is mapped.
  ResizeIpuNodes();
}

// An entry lut:2:4 sets a slice id width of 2, hence 4 slots, and a lowest bit of 4. Without a
// matching entry the buffer keeps its address settings; an entry that does not split into three
// fields is fatal.
void PipelineBuffer::ApplyLbpSpanning() {
  std::string entry;
  if (!FindProgramPropertyEntry(kLbpSpanningProperty, &entry)) return;
  CountedVector<std::string> tokens;
  for (std::string& token : SplitString(entry, ':', true)) tokens.push_back(std::move(token));
  CHECK_EQ(tokens.size(), 3) << entry;
  preferred_mapping_.address.slice_id_width = std::atoi(tokens[1].c_str());
  // Follows the new width at once, as the slot count is derived from it. The range check in
  // num_slices also stops a width outside 0 to 31 here.
  ResizeIpuNodes();
  preferred_mapping_.address.slice_id_lsb = std::atoi(tokens[2].c_str());
}

// Asks the writers first and then the readers, so a writer's entry takes precedence over a
// reader's. DMA stages are passed over, because FindBufferPropertyEntry accepts compute stages
// alone.
bool PipelineBuffer::FindProgramPropertyEntry(const std::string& property, std::string* entry) const {
  auto find_in = [&](const PipelineStage* stage) {
    if (!stage->IsComputeStage() || !stage->program()->properties().HasStringProperty(property)) return false;
    return stage->FindBufferPropertyEntry(name_, property, entry);
  };
  for (const PipelineStage* writer : writers_) {
    if (find_in(writer)) return true;
  }
  for (const PipelineStage* reader : readers_) {
    if (find_in(reader)) return true;
  }
  return false;
}

// The pair holds base-2 logarithms, not counts: 4 partitions with granularity 2 come back as (2,
// 1). Compute readers must agree, since they share one buffer layout. With no compute reader the
// result is (0, 0), which stands for one partition and granularity 1.
std::pair<int32_t, int32_t> PipelineBuffer::GetPartitionParameters() const {
  bool first = true;
  std::pair<int32_t, int32_t> parameters(0, 0);
  for (const PipelineStage* reader : readers_) {
    if (reader->IsDmaStage()) continue;
    const InputOutputBuffer* program_buffer = GetReaderProgramBuffer(reader);
    const std::pair<int32_t, int32_t> reader_parameters(program_buffer->partition_parameters_.partition_bits_,
                                                        program_buffer->partition_parameters_.granularity_bits_);
    if (first) {
      parameters = reader_parameters;
      first = false;
      continue;
    }
    CHECK(parameters == reader_parameters);
  }
  return parameters;
}

bool PipelineBuffer::IsPreloadedByDma() const {
  // The empty test comes first, so a buffer without readers gives false and needs no writer,
  // whereas GetUniqueWriter is fatal without one. Past this point a DMA stage among the readers is
  // fatal, and the preload flag is taken from the last reader in the list.
  if (readers_.empty() || !GetUniqueWriter()->IsDmaStage()) return false;
  for (const PipelineStage* reader : readers_) CHECK(reader->IsComputeStage());
  return GetReaderProgramBuffer(readers_.back())->preload_;
}

bool PipelineBuffer::IsReadByWriter() const { return HasReader(GetUniqueWriter()); }

// True for a buffer that passes between exactly two stages, where the reader has been combined
// into the writer by AddCombinedStage. A second reader or writer rules it out.
bool PipelineBuffer::IsCombinedPassThrough() const {
  return writers_.size() == 1 && readers_.size() == 1 && Contains(writers_[0]->combined_stages(), readers_[0]);
}

// The modifier is read from the program-side records of the compute stages that touch the buffer.
// They must be of one mind, as a buffer is addressed either physically or abstractly; a mix is
// fatal. DMA stages have no say, and a buffer touched by them alone counts as abstract.
bool PipelineBuffer::UsesPhysicalAddressing() const {
  bool has_physical_addressing = false;
  bool has_abstract_addressing = false;
  auto note = [&](const InputOutputBuffer* record) {
    if (record->modifiers_.Has(INSTRUCTION_MODIFIER_phys)) {
      has_physical_addressing = true;
    } else {
      has_abstract_addressing = true;
    }
  };
  for (const PipelineStage* writer : writers_) {
    if (writer->IsComputeStage()) note(GetWriterProgramBuffer(writer));
  }
  for (const PipelineStage* reader : readers_) {
    if (reader->IsComputeStage()) note(GetReaderProgramBuffer(reader));
  }
  CHECK(!(has_physical_addressing && has_abstract_addressing)) << ToString();
  return has_physical_addressing;
}

// ---------------------------------------------------------------------------------------------
// Pipeline: nodes, ids and lookups

Pipeline::Pipeline() = default;

Pipeline::~Pipeline() = default;

// The pipeline keeps the operation, while the stage holds a plain pointer to it. The object sits
// behind a unique_ptr, so its address survives growth of the list. RemoveNode deletes the stage
// but leaves the operation in place.
PipelineStage* Pipeline::CreateOwnedDmaStage(std::unique_ptr<DmaOperation> dma_operation, int32_t stage_id) {
  CHECK(dma_operation != nullptr);
  owned_dma_operations_.push_back(std::move(dma_operation));
  return CreateDmaStage(owned_dma_operations_.back().get(), stage_id);
}

// An id of -1 asks for the next free one. An explicit id must be unused and not negative, and the
// counter moves past it: with the counter at 3, id 7 moves it to 8, while id 2 leaves it at 3.
// Later automatic ids thus cannot collide with explicit ones. TakeBufferId follows the same rule.
int32_t Pipeline::TakeStageId(int32_t stage_id) {
  if (stage_id == -1) return next_stage_id_++;
  CHECK_EQ(FindStageById(stage_id), nullptr);
  CHECK_GE(stage_id, 0);
  next_stage_id_ = std::max(next_stage_id_, stage_id + 1);
  return stage_id;
}

int32_t Pipeline::TakeBufferId(int32_t buffer_id) {
  if (buffer_id == -1) return next_buffer_id_++;
  CHECK_EQ(FindBufferById(buffer_id), nullptr);
  CHECK_GE(buffer_id, 0);
  next_buffer_id_ = std::max(next_buffer_id_, buffer_id + 1);
  return buffer_id;
}

// Names need not be unique: several buffers can share one, and FindBufferByName then gives the
// earliest created that is still present. The node list owns the buffer, and the returned pointer
// holds until RemoveNode.
PipelineBuffer* Pipeline::CreateBuffer(const std::string& name, int32_t kind, int32_t buffer_id) {
  buffer_id = TakeBufferId(buffer_id);
  auto buffer = std::make_unique<PipelineBuffer>(buffer_id, name, kind);
  PipelineBuffer* result = buffer.get();
  nodes_.push_back(std::move(buffer));
  buffers_.push_back(result);
  return result;
}

// The stage enters the owning list, the list of all stages and the list for its kind, but not the
// topological order. UpdateTopologicalOrder has to run before that order covers it.
PipelineStage* Pipeline::RegisterStage(std::unique_ptr<PipelineStage> stage) {
  PipelineStage* result = stage.get();
  nodes_.push_back(std::move(stage));
  stages_.push_back(result);
  (result->IsComputeStage() ? compute_stages_ : dma_stages_).push_back(result);
  return result;
}

PipelineStage* Pipeline::CreateComputeStage(Program* program, int32_t stage_id) {
  stage_id = TakeStageId(stage_id);
  CHECK(program);
  return RegisterStage(std::make_unique<PipelineStage>(stage_id, program));
}

PipelineStage* Pipeline::CreateDmaStage(DmaOperation* dma_operation, int32_t stage_id) {
  stage_id = TakeStageId(stage_id);
  CHECK(dma_operation);
  return RegisterStage(std::make_unique<PipelineStage>(stage_id, dma_operation));
}

// The clone gets its own id but shares the name and kind. Of the rest it takes just the padding
// and the slice split; stages are not linked to it, and the region and the mapping itself are left
// for the caller to set. Both buffers are marked as cloned.
PipelineBuffer* Pipeline::CloneBuffer(PipelineBuffer* buffer) {
  PipelineBuffer* clone = CreateBuffer(buffer->name(), buffer->kind());
  clone->padding_ = buffer->padding_;
  buffer->set_cloned(true);
  clone->set_cloned(true);
  clone->preferred_mapping_.address.slice_id_width = buffer->preferred_mapping_.address.slice_id_width;
  // Must come after the width is copied, or the clone would keep a single slot however many slices
  // the source has.
  clone->ResizeIpuNodes();
  clone->preferred_mapping_.address.slice_id_lsb = buffer->preferred_mapping_.address.slice_id_lsb;
  return clone;
}

// Drops the node from the pipeline's lists and then deletes it. Neighbouring nodes are not told,
// so links to it must be cut beforehand with RemoveReader and RemoveWriter, or they would point at
// freed memory.
void Pipeline::RemoveNode(PipelineNode* node) {
  if (node->IsStage()) {
    PipelineStage* stage = static_cast<PipelineStage*>(node);
    RemoveAll(&stages_, stage);
    RemoveAll(&compute_stages_, stage);
    RemoveAll(&dma_stages_, stage);
    // The order is rebuilt by the caller; it must not keep a pointer to a deleted stage meanwhile.
    RemoveAll(&topological_order_, stage);
  } else if (node->IsBuffer()) {
    RemoveAll(&buffers_, static_cast<PipelineBuffer*>(node));
  } else {
    LOG(FATAL) << "Unreachable code ";
  }
  auto it = std::find_if(nodes_.begin(), nodes_.end(),
                         [node](const std::unique_ptr<PipelineNode>& owned) { return owned.get() == node; });
  CHECK(it != nodes_.end());
  // Deletes the node, so this comes last: the kind queries and the list removals above still need
  // it alive or compare its pointer.
  nodes_.erase(it);
}

PipelineStage* Pipeline::FindStageById(int32_t stage_id) const {
  for (PipelineStage* stage : stages_) {
    if (stage->stage_id() == stage_id) return stage;
  }
  return nullptr;
}

PipelineBuffer* Pipeline::FindBufferById(int32_t buffer_id) const {
  for (PipelineBuffer* buffer : buffers_) {
    if (buffer->buffer_id() == buffer_id) return buffer;
  }
  return nullptr;
}

PipelineBuffer* Pipeline::FindBufferByName(const std::string& name) const {
  for (PipelineBuffer* buffer : buffers_) {
    if (buffer->name() == name) return buffer;
  }
  return nullptr;
}

// The scan goes on after a hit so that a second DMA stage with the same output name is caught as
// fatal, instead of one being picked by list order. No match gives null. The lookups by input name
// and by name work alike.
PipelineStage* Pipeline::FindDmaStageByOutputName(const std::string& name) const {
  PipelineStage* input_dma_stage = nullptr;
  for (PipelineStage* stage : dma_stages_) {
    if (stage->dma_operation()->output_name != name) continue;
    CHECK(!input_dma_stage);
    input_dma_stage = stage;
  }
  return input_dma_stage;
}

PipelineStage* Pipeline::FindDmaStageByInputName(const std::string& name) const {
  PipelineStage* output_dma_stage = nullptr;
  for (PipelineStage* stage : dma_stages_) {
    if (stage->dma_operation()->input_name != name) continue;
    CHECK(!output_dma_stage);
    output_dma_stage = stage;
  }
  return output_dma_stage;
}

PipelineStage* Pipeline::FindDmaStageByName(const std::string& name) const {
  PipelineStage* dma_stage = nullptr;
  for (PipelineStage* stage : dma_stages_) {
    if (stage->dma_operation()->name != name) continue;
    CHECK(!dma_stage);
    dma_stage = stage;
  }
  return dma_stage;
}

PipelineStage* Pipeline::FindStageByProgram(const Program* program) const {
  for (PipelineStage* stage : compute_stages_) {
    if (stage->program() == program) return stage;
  }
  return nullptr;
}

// The first compute stage sets the type and the others must match it. DMA stages have none, so a
// pipeline without compute stages reports PROGRAM_NONE.
int32_t Pipeline::GetProgramType() const {
  bool first = true;
  int32_t type = PROGRAM_NONE;
  for (const PipelineStage* stage : stages_) {
    if (stage->IsDmaStage()) continue;
    if (first) {
      type = stage->program()->Type();
      first = false;
      continue;
    }
    CHECK_EQ(type, stage->program()->Type()) << "Mixed program type detected in the pipeline.";
  }
  return type;
}

// The consistency check runs first and is fatal on a partly mapped pipeline; the allocation state
// of the first buffer is then taken as the answer. An empty pipeline cannot be asked.
bool Pipeline::IsMapped() const {
  CheckMappingConsistency();
  CHECK(!buffers_.empty());
  return buffers_.front()->IsAllocated();
}

void Pipeline::UpdateTopologicalOrder() {
  const std::unique_ptr<analysis::Graph<PipelineStage*>> graph = mapping::CreateStageGraph(this);
  // A cycle has no topological order, so it is accepted just for a mapped pipeline, where the
  // stages keep their creation order. An unmapped pipeline with a cycle is fatal.
  if (graph->HasCycle()) {
    CheckMappingConsistency();
    CHECK(IsMapped()) << "Pipeline shouldn't have cycles except in HISA path.";
    topological_order_ = stages_;
  } else {
    const std::list<PipelineStage*> order = graph->GetTopologicalOrder();
    topological_order_.assign(order.begin(), order.end());
  }
  // Both paths must give a full order; a stage that the graph left out would otherwise be skipped
  // by whoever walks it.
  CHECK_EQ(topological_order_.size(), stages_.size());
}

void Pipeline::CheckMappingConsistency() const {
  std::string error;
  if (!IsMappingConsistent(&error)) LOG(FATAL) << error;
}

// Reports the first disagreement in the error string and returns false; the string is not touched
// on success. CheckMappingConsistency turns the same result into a fatal error.
bool Pipeline::IsMappingConsistent(std::string* error) const {
  static constexpr char kPartial[] =
      "mapping information should not be specified in affinity mapping.partial mapping is not yet supported";
  // The first compute stage sets the expectation that the other stages and the buffers are
  // compared with. A processor id of -1 counts as unmapped, just like a missing one.
  bool is_mapped = false;
  if (!compute_stages_.empty()) {
    const ProgramProperties& first = compute_stages_.front()->program()->properties();
    is_mapped = first.HasIntegerProperty(representation::kMappedStpId) &&
                first.GetIntegerProperty(representation::kMappedStpId) != -1;
  }
  for (const PipelineStage* stage : compute_stages_) {
    const MappedStpIdView view(stage->program()->properties());
    const MappedStpIdView* properties = &view;
    // With an unmapped first stage, a later stage passes if it has no id or the id -1, while an id
    // of 3 is an error. With a mapped first stage, a stage that lacks the property is the error.
    if (!(properties->HasIntegerProperty(representation::kMappedStpId) == is_mapped ||
          (properties->GetIntegerProperty(representation::kMappedStpId) == -1 && !is_mapped))) {
      *error = std::string("Check failed: properties->HasIntegerProperty(representation::kMappedStpId) == is_mapped || "
                           "(properties->GetIntegerProperty(representation::kMappedStpId) == -1 && !is_mapped) ") +
               kPartial;
      return false;
    }
  }
  for (const PipelineBuffer* buffer : buffers_) {
    // Buffers that take no mapping are passed over, since their allocation state says nothing
    // about whether the pipeline is mapped.
    if (!mapping::DoesRequireMapping(buffer)) continue;
    if (buffer->IsAllocated() != is_mapped) {
      *error = std::string("Check failed: buffer->IsAllocated() == is_mapped ") + kPartial;
      return false;
    }
  }
  if (HasPartialManualImageRegionOverrides()) {
    *error = "Check failed: !HasPartialManualImageRegionOverrides() has partial manual buffer image region overrides.  "
             "This is not yet supported";
    return false;
  }
  return true;
}

// True for a mixture: one compute stage with overrides and one without. If none or all have them
// the result is false, and so it is without compute stages, as nothing was found.
bool Pipeline::HasPartialManualImageRegionOverrides() const {
  bool some = false;
  bool all = true;
  for (const PipelineStage* stage : compute_stages_) {
    const bool has = stage->program()->HasManualBufferImageRegionOverrides();
    some = some || has;
    all = all && has;
  }
  return some && !all;
}

bool Pipeline::HasManualImageRegionOverrides() const {
  CHECK(!HasPartialManualImageRegionOverrides())
      << "has partial manual buffer image region overrides.  This is not yet supported";
  for (const PipelineStage* stage : compute_stages_) {
    if (stage->program()->HasManualBufferImageRegionOverrides()) return true;
  }
  return false;
}

// Takes a snapshot of the output operands, keyed by operand id, with the program, position and
// text they have now. MapOperandTable later matches against it, so this must run before the
// programs are changed and while they still exist. A second call discards the first snapshot.
void Pipeline::IndexOperands() {
  operand_table_.clear();
  for (const PipelineStage* stage : compute_stages_) {
    const Program* program = stage->program();
    for (const Instruction* instruction : program->instructions()) {
      for (const Operand* output : instruction->Outputs()) {
        operand_table_[output->id()] = OperandRecord{program->name(), instruction->position(), output->ToString()};
      }
    }
  }
}

// Joins the snapshot with the present state by operand id. An operand recorded in program p at
// position 3, now at position 1 on node 2, maps (p, 3) to (2, 1), each with its text. An unmapped
// stage gives its program name as the placement. Operands created since the snapshot are left out,
// and so are those that have since gone.
std::map<OperandRecord, OperandRecord> Pipeline::MapOperandTable() const {
  std::map<OperandRecord, OperandRecord> mapped;
  for (const PipelineStage* stage : compute_stages_) {
    const Program* program = stage->program();
    const mapping::IpuNode* node = stage->GetMappedIpuNode(0);
    const std::string placement = node != nullptr ? std::to_string(node->id()) : program->name();
    for (const Instruction* instruction : program->instructions()) {
      for (const Operand* output : instruction->Outputs()) {
        auto it = operand_table_.find(output->id());
        if (it == operand_table_.end()) continue;
        mapped[it->second] = OperandRecord{placement, instruction->position(), output->ToString()};
      }
    }
  }
  return mapped;
}

void Pipeline::AddSymbolToPrograms(const std::string& name, int64_t value) {
  for (PipelineStage* stage : compute_stages_) stage->program()->AddSymbol(name, value, false);
}

// Frees the programs through the stages' raw pointers, so two stages must not share one, or it
// would be deleted twice. Clearing the pointer lets name and ToString still work; methods that
// read the program must not be called on these stages afterwards.
void Pipeline::DeletePrograms() {
  for (PipelineStage* stage : compute_stages_) {
    delete stage->program();
    stage->set_program(nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// The program's lookups of its pipeline's buffers

namespace {

// The buffer of that name that the program's stage reads or writes (several buffers share a name
// when several stages write their rows of one output), else the pipeline's first of that name.
PipelineBuffer* FindStageBuffer(const Pipeline& pipeline, const Program* program, const std::string& name) {
  if (const PipelineStage* stage = pipeline.FindStageByProgram(program)) {
    // Outputs are searched before inputs, so where a stage reads and writes different buffers of
    // one name, the written one is found.
    if (PipelineBuffer* buffer = stage->FindOutputBufferByName(name)) return buffer;
    if (PipelineBuffer* buffer = stage->FindInputBufferByName(name)) return buffer;
  }
  return pipeline.FindBufferByName(name);
}

}  // namespace

// A program outside a pipeline gets default padding, as there is no buffer to ask. Inside one, an
// unknown name is fatal and does not fall back to the default.
PaddingParameter Program::GetBufferPadding(const std::string& name) const {
  if (pipeline_ == nullptr) return PaddingParameter();
  const PipelineBuffer* pipeline_buffer = FindStageBuffer(*pipeline_, this, name);
  CHECK(pipeline_buffer != nullptr);
  return pipeline_buffer->padding();
}

bool Program::HasSingleReader(const std::string& name) const {
  // There is no sensible default for the reader count, so unlike GetBufferPadding this needs the
  // program to be in a pipeline.
  CHECK(pipeline_ != nullptr);
  const PipelineBuffer* pipeline_buffer = FindStageBuffer(*pipeline_, this, name);
  CHECK(pipeline_buffer != nullptr);
  return pipeline_buffer->HasUniqueReader();
}

// Null means that the program is in no pipeline, and callers must allow for it; a name missing
// from an existing pipeline is fatal instead.
PipelineBuffer* Program::GetPipelineBuffer(const std::string& name) const {
  if (pipeline_ == nullptr) return nullptr;
  PipelineBuffer* pipeline_buffer = FindStageBuffer(*pipeline_, this, name);
  CHECK(pipeline_buffer != nullptr);
  return pipeline_buffer;
}
