// The pipeline's set-up passes, run by graph compilation and the driver on a pipeline read or built:
// the buffers and edges from the programs' buffer records (with the writers of declared rows split),
// the preload DMA stages, line-buffer ids, vISA-simulation preparation, traversal strides, DMA transfer
// heights and the combining of DMA stages. Members of Pipeline (representation/pipeline.h), built with
// the mapping library: they run the vISA preprocessor and read the translator's options, which the IR
// does not link. The file keeps the name of the pipeline's own source, which its checks and verbose
// lines carry.
#include "ipu/compiler/representation/pipeline.h"

#include <algorithm>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/representation/ipu_components.h"
#include "ipu/compiler/representation/pipeline_helpers.h"
#include "ipu/compiler/representation/pipeline_utils.h"
#include "ipu/compiler/representation/program_properties.h"
#include "ipu/compiler/representation/text_helpers.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/compiler/translation/visa_preprocessor.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/hal/linebuffer_size.h"
#include "ipu/hal/mipi_parameter_values_calculator.h"

namespace {

// The pipeline buffer kind and edge directions of one program buffer type.
struct TypeConnection {
  // One row of the table that turns a program's buffer use into graph edges. With both flags set,
  // the stage becomes a writer and a reader of the same buffer, as an accumulator needs.
  int32_t io_type;
  int32_t kind;
  bool writer;
  bool reader;
};

constexpr TypeConnection kTypeConnections[] = {
    {IO_OUTPUT, PipelineBuffer::INPUT_OUTPUT, true, false},
    {IO_ACCUMULATOR, PipelineBuffer::ACCUMULATOR, true, true},
    {IO_INPUT, PipelineBuffer::INPUT_OUTPUT, false, true},
    {IO_LUT, PipelineBuffer::LUT, false, true},
    {IO_CONSTANTS, PipelineBuffer::CONSTANTS, false, true},
    {IO_LOCAL, PipelineBuffer::LOCAL, true, true},
    {IO_BLOCK_CONSTANTS, PipelineBuffer::BLOCK_CONSTANTS, false, true},
    {IO_GROUP_LOCAL, PipelineBuffer::GROUP_LOCAL, true, true},
};

// A program can set either property without the other; SetTraversalStrides reads them separately
// for each axis.
constexpr char kCustomStrideXProperty[] = "__translator_option_custom_stride_x";
constexpr char kCustomStrideYProperty[] = "__translator_option_custom_stride_y";

}  // namespace

// Builds the graph from names alone: programs and DMA operations that use the same buffer name
// meet in one buffer. Edges come first, then the split by rows, and after that the dependencies,
// preferred mappings, DMA checks and topological order, which are all derived from the finished
// edges.
void Pipeline::ConnectStages() {
  std::map<std::string, PipelineBuffer*> buffers_by_name;
  auto get_buffer = [&](const std::string& name, int32_t kind) {
    auto it = buffers_by_name.find(name);
    if (it == buffers_by_name.end()) {
      PipelineBuffer* buffer = CreateBuffer(name, kind, -1);
      buffers_by_name.emplace(name, buffer);
      return buffer;
    }
    // INPUT_OUTPUT is the weakest kind and gives way to any other. A table that one program reads
    // as LUT stays a LUT when its load stage asks for INPUT_OUTPUT; between two more specific
    // kinds, the first one met remains.
    if (it->second->kind() == PipelineBuffer::INPUT_OUTPUT) it->second->set_kind(kind);
    return it->second;
  };

  for (PipelineStage* stage : stages_) {
    if (!stage->IsComputeStage()) continue;
    Program* program = stage->program();
    program->set_pipeline(this);
    const Program::BufferNamesByType names = program->FindIOBuffersByType();
    for (const TypeConnection& connection : kTypeConnections) {
      for (const std::string& name : names[connection.io_type]) {
        PipelineBuffer* buffer = get_buffer(name, connection.kind);
        if (connection.writer) buffer->AddWriter(stage);
        if (connection.reader) buffer->AddReader(stage);
      }
    }
  }
  for (PipelineStage* stage : stages_) {
    if (!stage->IsDmaStage()) continue;
    // A DMA operation names exactly one side. With an output name the stage writes the buffer, as
    // a load does; with an input name it reads it, as a store does.
    if (!stage->dma_operation()->output_name.empty()) {
      CHECK(stage->dma_operation()->input_name.empty());
      get_buffer(stage->dma_operation()->output_name, PipelineBuffer::INPUT_OUTPUT)->AddWriter(stage);
    } else {
      CHECK(!stage->dma_operation()->input_name.empty());
      get_buffer(stage->dma_operation()->input_name, PipelineBuffer::INPUT_OUTPUT)->AddReader(stage);
    }
  }
  // This needs the DMA edges made above, because it checks that an output DMA stage is the sole
  // reader. It comes before the dependencies are reset, so that these see the split buffers.
  SplitRowWriters();
  for (PipelineStage* stage : stages_) stage->dependencies().Reset(stage);
  for (PipelineBuffer* buffer : buffers_) {
    buffer->UpdatePreferredMapping();
    buffer->ApplyLbpSpanning();
  }
  CheckDmaStages();
  UpdateTopologicalOrder();
}

namespace {

bool ParseRow(const std::string& text, int32_t* row) {
  // Nine digits at most keep the value within 32 bits: 999999999 is below 2147483647. Signs,
  // spaces and empty text are refused as well.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *row = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
  return true;
}

// The rows each compute stage declares, by buffer name (entries already checked).
std::map<std::string, base::Range> DeclaredRows(const Program* program) {
  std::map<std::string, base::Range> declared;
  const ProgramProperties& properties = program->properties();
  if (!properties.HasStringProperty(kOutputRowsProperty)) return declared;
  for (const std::string& entry : properties.GetStringProperty(kOutputRowsProperty)) {
    std::string buffer, error;
    base::Range rows;
    // SplitRowWriters has run CheckOutputRows over the same entries, so a bad entry is normally
    // reported there, with the program's name.
    CHECK(ParseOutputRows(entry, &buffer, &rows, &error)) << error;
    declared[buffer] = rows;
  }
  return declared;
}

}  // namespace

// Reads one entry of the form buffer:first:last, both rows inclusive. "__b:0:15" gives __b and
// rows 0 to 15. The buffer and rows arguments are written only on success, and the error only on
// failure.
bool ParseOutputRows(const std::string& entry, std::string* buffer, base::Range* rows, std::string* error) {
  const auto fail = [&](const std::string& why) {
    *error = std::string("Invalid value '") + entry + "' for program property " + kOutputRowsProperty + ": " + why;
    return false;
  };
  const size_t first_colon = entry.find(':');
  // When the first colon is missing, its npos is passed on, so the test below covers entries with
  // no colon and with one. A third colon is refused too, which means a buffer name can't contain
  // one.
  const size_t second_colon = first_colon == std::string::npos ? first_colon : entry.find(':', first_colon + 1);
  if (second_colon == std::string::npos || entry.find(':', second_colon + 1) != std::string::npos) {
    return fail("expected <buffer>:<first row>:<last row>");
  }
  if (first_colon == 0) return fail("empty buffer name");
  base::Range parsed;
  if (!ParseRow(entry.substr(first_colon + 1, second_colon - first_colon - 1), &parsed.first) ||
      !ParseRow(entry.substr(second_colon + 1), &parsed.last)) {
    return fail("rows must be decimal numbers below 10^9");
  }
  if (parsed.last < parsed.first) return fail("the last row is above the first");
  // Rows 0 to 15 pass because 0 and 16 are multiples of 4; rows 0 to 14 fail because 15 is not.
  if (parsed.first % 4 != 0 || (parsed.last + 1) % 4 != 0) {
    return fail("the first row and the row after the last must be multiples of 4");
  }
  *buffer = entry.substr(0, first_colon);
  *rows = parsed;
  return true;
}

// Reports the first problem through the error text and changes nothing in the pipeline. The first
// pass collects the declared rows, the second looks for compute stages that read such a buffer,
// and the third compares the rows of different writers.
bool Pipeline::CheckOutputRows(std::string* error) const {
  // Buffer name -> the stages declaring rows of it, with their rows.
  std::map<std::string, std::vector<std::pair<const PipelineStage*, base::Range>>> writers;
  for (const PipelineStage* stage : stages_) {
    if (!stage->IsComputeStage()) continue;
    const Program* program = stage->program();
    const ProgramProperties& properties = program->properties();
    if (!properties.HasStringProperty(kOutputRowsProperty)) continue;
    // Only plain outputs count, so declaring rows of an accumulator is refused as a buffer the
    // program does not write.
    const std::set<std::string> outputs = program->FindIOBuffersByType()[IO_OUTPUT];
    std::set<std::string> named;
    for (const std::string& entry : properties.GetStringProperty(kOutputRowsProperty)) {
      std::string buffer;
      base::Range rows;
      // The parser leaves its message in the same string, and the program's name is then put in
      // front of it.
      if (!ParseOutputRows(entry, &buffer, &rows, error)) {
        *error = "program " + program->name() + ": " + *error;
        return false;
      }
      if (outputs.count(buffer) == 0) {
        *error = "program " + program->name() + " declares rows of " + buffer + ", which it does not write";
        return false;
      }
      // A second entry would make the rows ambiguous, since DeclaredRows keeps one range for each
      // buffer name.
      if (!named.insert(buffer).second) {
        *error = "program " + program->name() + " declares the rows of " + buffer + " twice";
        return false;
      }
      writers[buffer].emplace_back(stage, rows);
    }
  }
  // Such an output goes out through its DMA stage only: no compute stage reads it.
  for (const PipelineStage* stage : stages_) {
    if (!stage->IsComputeStage()) continue;
    const Program::BufferNamesByType names = stage->program()->FindIOBuffersByType();
    for (int32_t type : {IO_INPUT, IO_ACCUMULATOR, IO_LUT, IO_CONSTANTS, IO_BLOCK_CONSTANTS}) {
      for (const std::string& name : names[type]) {
        if (writers.count(name) == 0) continue;
        *error = "program " + stage->program()->name() + " reads " + name +
                 ", whose writers declare their rows: only its output DMA stage may read it";
        return false;
      }
    }
  }
  for (const auto& entry : writers) {
    const auto& list = entry.second;
    for (size_t i = 0; i < list.size(); ++i) {
      for (size_t j = i + 1; j < list.size(); ++j) {
        // Ranges are inclusive: 0 to 15 and 16 to 31 pass, while 0 to 15 and 12 to 31 share rows
        // 12 to 15 and fail. Gaps between writers are not looked at.
        if (!list[i].second.DoesIntersect(list[j].second)) continue;
        std::ostringstream os;
        os << "programs " << list[i].first->program()->name() << " and " << list[j].first->program()->name()
           << " write overlapping rows of " << entry.first << ": " << list[i].second.first << ".."
           << list[i].second.last << " and " << list[j].second.first << ".." << list[j].second.last;
        *error = os.str();
        return false;
      }
    }
  }
  return true;
}

// Gives each writer of a shared output a buffer of its own, so that every resulting buffer has one
// writer. Three stages writing rows 0 to 15, 16 to 31 and 32 to 47 of one output end as three
// buffers with the same name, all read by the same DMA stage.
void Pipeline::SplitRowWriters() {
  std::string error;
  CHECK(CheckOutputRows(&error)) << error;
  // The list grows while it is walked.
  const std::vector<PipelineBuffer*> buffers = buffers_;
  for (PipelineBuffer* buffer : buffers) {
    // Copied because RemoveWriter below changes the buffer's own list.
    const std::vector<PipelineStage*> writers(buffer->writers().begin(), buffer->writers().end());
    // A buffer with a single writer is left whole, and its written rows are not set here even when
    // the program declares them.
    if (writers.size() < 2) continue;
    std::vector<base::Range> rows;
    for (const PipelineStage* writer : writers) {
      // Stopping early leaves fewer rows than writers, and the size comparison after the loop
      // relies on that.
      if (!writer->IsComputeStage()) break;
      const std::map<std::string, base::Range> declared = DeclaredRows(writer->program());
      const auto it = declared.find(buffer->name());
      if (it == declared.end()) break;
      rows.push_back(it->second);
    }
    // Writers that do not all declare their rows stay one buffer, which GetUniqueWriter refuses.
    if (rows.size() != writers.size()) continue;
    CHECK(buffer->kind() == PipelineBuffer::INPUT_OUTPUT && buffer->readers().size() == 1 &&
          buffer->readers()[0]->IsOutputDmaStage())
        << "The stages writing their rows of " << buffer->name() << " must be its only writers and an output DMA "
        << "stage its only reader: " << buffer->ToString();
    PipelineStage* dma_stage = buffer->readers()[0];
    // The existing buffer stays with the first writer; new buffers are made from the second one
    // on.
    buffer->set_written_rows(rows[0]);
    for (size_t i = 1; i < writers.size(); ++i) {
      PipelineBuffer* part = CreateBuffer(buffer->name(), buffer->kind());
      buffer->RemoveWriter(writers[i]);
      part->AddWriter(writers[i]);
      part->AddReader(dma_stage);
      part->set_written_rows(rows[i]);
    }
  }
}

// The direction of a DMA stage is read from which side has no buffers. A stage linked to nothing
// counts as an input stage here and stops at the consumer check.
void Pipeline::CheckDmaStages() const {
  for (const PipelineStage* stage : stages_) {
    if (!stage->IsDmaStage()) continue;
    const std::vector<PipelineStage*> producers = stage->GetProducerStages();
    const std::vector<PipelineStage*> consumers = stage->GetConsumerStages();
    if (stage->input_buffers().empty()) {
      CHECK(producers.empty());
      CHECK(!consumers.empty()) << "Input DMA stage has no consumer: " << stage->ToString();
      CHECK(!stage->dma_operation()->output_name.empty()) << stage->ToString();
    } else if (stage->output_buffers().empty()) {
      CHECK(!producers.empty()) << "Ouptut DMA stage has no producer: " << stage->ToString();
      CHECK(consumers.empty());
      CHECK(stage->dma_operation()->output_name.empty()) << stage->ToString();
    }
  }
}

// Adds a load stage for each constant, LUT or block-constant buffer that no DMA stage writes yet.
// It has to run before ConnectStages, which creates the buffers and draws the edges of the new
// stages.
void Pipeline::CreatePreloadDmaStages() {
  CHECK(buffers_.empty());
  // The stage list grows while it is walked.
  const std::vector<PipelineStage*> stages = stages_;
  for (const PipelineStage* stage : stages) {
    if (!stage->IsComputeStage()) continue;
    const Program::BufferNamesByType names = stage->program()->FindIOBuffersByType();
    for (int32_t type : {IO_CONSTANTS, IO_LUT, IO_BLOCK_CONSTANTS}) {
      for (const std::string& name : names[type]) {
        // A buffer that already has a load stage is skipped, so a table shared by several programs
        // is loaded once.
        if (FindDmaStageByOutputName(name) != nullptr) continue;
        preload_dma_operations_.push_back(CreateDmaOperation(name));
        // The stage receives a plain pointer, while the operation itself is owned by
        // preload_dma_operations_ and has to live as long as the stage.
        CreateDmaStage(preload_dma_operations_.back().get());
      }
    }
  }
  UpdatePreloadBufferLists();
}

// Writes into each program the names of its buffers that are filled by preloading. The property is
// replaced even when the list comes out empty.
void Pipeline::UpdatePreloadBufferLists() {
  std::set<std::string> preloaded;
  for (const PipelineStage* stage : dma_stages_) {
    // A missing memory-side description is what marks a DMA stage as a preload. Such a stage must
    // name an output, so a store without a description stops at the check below.
    if (stage->dma_operation()->buffer != nullptr) continue;
    const std::string& buffer_name = stage->dma_operation()->output_name;
    CHECK(!buffer_name.empty());
    preloaded.insert(buffer_name);
  }
  for (PipelineStage* stage : compute_stages_) {
    Program* program = stage->program();
    std::vector<std::string> list;
    for (const std::string& name : program->GetIOBufferNames()) {
      if (preloaded.count(name) != 0) list.push_back(name);
    }
    if (program->properties().HasStringProperty(representation::kPreloadBufferList)) {
      LOG(INFO) << "WARNING: Over-writing existing preload buffer list.";
    }
    program->properties().SetStringProperty(representation::kPreloadBufferList, list);
  }
}

namespace {

// A vISA program read without buffer records declares them from its I/O instructions.
void DeclareBufferRecords(Program* program) {
  if (program->io_buffers().empty() && program->Type() == PROGRAM_VISA) translation::PreprocessVisaProgram(program);
}

}  // namespace

// Returns the names of all buffers used by the compute stages; a name shared by several programs
// appears once. Programs without records get them here as a side effect.
std::set<std::string> Pipeline::PrepareForVisaSimulation() {
  std::set<std::string> names;
  for (PipelineStage* stage : compute_stages_) {
    Program* program = stage->program();
    DeclareBufferRecords(program);
    for (const InputOutputBuffer& record : program->io_buffers()) names.insert(record.name_);
  }
  return names;
}

// Numbers the buffers from 0 in the order in which their names first appear, and stores the number
// in each record. If the first program uses __a and __b and the second __b and __c, they get 0 and
// 1, then 1 and 2: equal names share an id across programs.
void Pipeline::AssignLineBufferIds() {
  std::map<std::string, int32_t> numbers;
  for (PipelineStage* stage : stages_) {
    if (!stage->IsComputeStage()) continue;
    Program* program = stage->program();
    DeclareBufferRecords(program);
    for (size_t i = 0; i < program->io_buffers().size(); ++i) {
      InputOutputBuffer& record = program->GetIOBuffer(static_cast<int64_t>(i));
      const int32_t next = static_cast<int32_t>(numbers.size());
      // emplace keeps an existing entry, so the new number is used only for a name not seen before
      // and the ids have no gaps.
      const int32_t number = numbers.emplace(record.name_, next).first->second;
      record.GetLineBufferAddress().lb_id = number;
    }
  }
}

// Sets how far each program advances per step, and the size of each DMA stage's transfer. Programs
// step by the size of the SIMD array unless their own properties say otherwise.
void Pipeline::SetTraversalStrides(const IpuDescription& description, const translation::TranslatorOptions& options) {
  for (PipelineStage* stage : compute_stages_) {
    Program* program = stage->program();
    int32_t x = description.stp_desc.simd_width_;
    int32_t y = description.stp_desc.simd_height_;
    const ProgramProperties& properties = program->properties();
    if (properties.HasIntegerProperty(kCustomStrideXProperty))
      x = properties.GetIntegerProperty(kCustomStrideXProperty);
    if (properties.HasIntegerProperty(kCustomStrideYProperty))
      y = properties.GetIntegerProperty(kCustomStrideYProperty);
    VLOG(1) << "Traversal stride: x = " << x << ", y = " << y;
    TraversalMethod& method = program->traversal_method();
    method.type = TraversalMethod::FIXED_RASTER_SCAN;
    method.stride_x = x;
    method.stride_y = y;
  }
  // An option of 0 means unset, and the height of the SIMD array is used in its place.
  const int32_t height = options.dma_transfer_region_height_rows_ != 0 ? options.dma_transfer_region_height_rows_
                                                                       : description.stp_desc.simd_height_;
  for (PipelineStage* stage : dma_stages_) {
    DmaOperation* operation = stage->dma_operation();
    DmaTransferRegion dma_transfer_region;
    dma_transfer_region.height = height;
    if (!stage->IsMipiStage()) {
      dma_transfer_region.width = options.dma_transfer_region_width_words_;
    } else {
      // MIPI stages take their width from the layout of the IPU-side buffer and not from the
      // options, so that buffer has to be set by now.
      CHECK_LE(dma_transfer_region.height, 32);
      CHECK(operation->ipu_buffer != nullptr);
      const bool is_input = stage->input_buffers().empty();
      const MipiParameterValuesCalculator calculator(*operation->ipu_buffer, is_input ? 1 : 0);
      dma_transfer_region.width = calculator.GetSegmentWordsPerRow();
    }
    operation->transfer_region = dma_transfer_region;
  }
}

// Fits the height of each DMA transfer to the smallest vertical step among the stages it exchanges
// buffers with. It reads heights that SetTraversalStrides fills in, so it has to run after it.
// Heights change during the walk: a DMA stage next to another one sees the neighbour's new height
// if that one came first.
void Pipeline::AdjustDmaTransferHeights(const IpuDescription& description,
                                        const translation::TranslatorOptions& options) {
  const DmaDescription& dma_desc = description.dma_desc;
  for (PipelineStage* stage : stages_) {
    if (!stage->IsDmaStage()) continue;
    // A stage that reads a pipeline buffer is an output stage. This picks the limit as well as the
    // side on which neighbours are looked up.
    const bool has_inputs = !stage->input_buffers().empty();
    int32_t limit;
    if (stage->IsMipiStage()) {
      limit = has_inputs ? dma_desc.max_mipi_output_stripe_height : dma_desc.max_mipi_input_stripe_height;
    } else {
      limit = has_inputs ? dma_desc.max_dram_output_stripe_height : dma_desc.max_dram_input_stripe_height;
    }
    // The maximum stands for "nothing found"; if it is still there after the loops, the stage
    // shares no buffer with a neighbour and the check stops.
    int stripe_height = std::numeric_limits<int>::max();
    const std::vector<PipelineStage*> neighbours = has_inputs ? stage->GetProducerStages() : stage->GetConsumerStages();
    for (const PipelineStage* neighbour : neighbours) {
      const std::vector<PipelineBuffer*> shared =
          has_inputs ? neighbour->GetOutputBuffersReadBy(stage) : stage->GetOutputBuffersReadBy(neighbour);
      for (const PipelineBuffer* buffer : shared) {
        const int32_t step = neighbour->IsDmaStage() ? neighbour->dma_operation()->transfer_region.height
                                                     : neighbour->GetBufferTraversalStride(buffer).second;
        stripe_height = std::min(stripe_height, step);
      }
    }
    CHECK_NE(stripe_height, std::numeric_limits<int>::max())
        << "Stage has no producer or consumer." << stage->ToString();
    const int32_t multiple = options.dma_transfer_sheet_height_rows_;
    CHECK_GT(multiple, 0);
    // Rounds up to a multiple of the sheet height: 20 rows with sheets of 8 give (20 + 7) / 8 * 8
    // = 24. The sum is taken in 64 bits so that adding the multiple can't overflow.
    const int32_t rounded = static_cast<int32_t>((int64_t{stripe_height} + multiple - 1) / multiple * multiple);
    // When the rounded height is over the limit, the stage keeps the height it had; nothing is
    // clamped.
    if (rounded <= limit) {
      VLOG(1) << "Updating transfer region height for " << stage->dma_operation()->name << " to " << rounded;
      stage->dma_operation()->transfer_region.height = rounded;
    }
  }
}

namespace {

// True for a MIPI stage whose one consumer is an output DMA stage to memory that has no other
// producer. The two IPU-side layouts must also have the same size and match as 16-bit packing.
bool CanCombineWithConsumer(const PipelineStage* stage) {
  const std::vector<PipelineStage*> consumers = stage->GetConsumerStages();
  if (consumers.size() != 1) return false;
  const PipelineStage* consumer = consumers.front();
  const std::vector<PipelineStage*> producers = consumer->GetProducerStages();
  // The pairing has to be exclusive in both directions, or combining would pull in stages that
  // also serve others.
  if (producers.size() != 1 || producers.front() != stage) return false;
  if (!stage->IsDmaStage() || !stage->IsMipiStage()) return false;
  if (!consumer->IsDmaStage() || !consumer->output_buffers().empty() || consumer->IsMipiStage()) return false;
  const BufferDescription* source = stage->dma_operation()->ipu_buffer.get();
  const BufferDescription* destination = consumer->dma_operation()->ipu_buffer.get();
  if (source == nullptr || destination == nullptr) return false;
  if (source->ComputeSize() != destination->ComputeSize()) return false;
  return MipiParameterValuesCalculator(*source, 2).IsPackedAs16BitBuffer(*destination);
}

}  // namespace

void Pipeline::CombineDmaStages() {
  for (PipelineStage* stage : stages_) {
    if (!stage->IsDmaStage() || !stage->input_buffers().empty() || !CanCombineWithConsumer(stage)) continue;
    // The test above has established that there is exactly one consumer, so taking the front is
    // enough.
    PipelineStage* consumer = stage->GetConsumerStages().front();
    // The link is made on both sides, so either stage leads to its partner.
    stage->AddCombinedStage(consumer);
    consumer->AddCombinedStage(stage);
  }
}

// Stages that write a pipeline buffer must arrive with both split values at zero. For the
// remaining DMA stages the values are cleared instead of checked, so a split set earlier on an
// output stage is lost here.
void Pipeline::CheckDmaSplits() {
  for (PipelineStage* stage : dma_stages_) {
    if (!stage->output_buffers().empty()) {
      CHECK_EQ(stage->dma_operation()->split_width, 0);
      CHECK_EQ(stage->dma_operation()->split_boundary, 0);
    } else {
      stage->dma_operation()->split_width = 0;
      stage->dma_operation()->split_boundary = 0;
    }
  }
}
