/*
 * Compiles small test pipelines down to program binaries and runs them in two ways: on a device
 * through the HAL, and step by step on a functional core model. PipelineCompilation fills a
 * CompiledPipeline with borrowed pointers and assembled programs, which both ways take as input.
 * On the device, Load comes before Execute, which may be repeated, and Release ends the sequence;
 * the runner's lists of held ids carry the state between them. Failures travel as a negative errno
 * or false, with a text beside it. The functional run needs no HAL and passes pixels between
 * stages through one shared PixelPort.
 */
#include "ipu/compiler/testing/compiled_pipeline_runner.h"

#include <errno.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "base/logging.h"
#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/mapping/compiled_application_builder.h"
#include "ipu/compiler/mapping/ipu_components.h"
#include "ipu/compiler/mapping/pipeline_helpers.h"
#include "ipu/compiler/mapping/linebuffer_utils.h"
#include "ipu/compiler/representation/parser_test_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/driver_interface.h"
#include "ipu/compiler/translation/pipeline_translation.h"
#include "ipu/hal/interrupt_config.h"
#include "ipu/hal/simulated_ipu_capabilities.h"
#include "ipu/hal/ipu_hardware_setup.h"
#include "ipu/hal/ipu_runtime_hwcfg.h"
#include "ipu/hal/linebuffer_utils.h"
#include "ipu/host_api/dma_stage_utils.h"
#include "ipu/host_api/parameter_utils.h"
#include "platform/device_files.h"
#include "platform/ipu/stencil_execution.h"
#include "platform/ipu_core/pixel_port.h"
#include "platform/ipu_core/stencil_core.h"

namespace compiler_testing {
namespace {

// A single id is enough because ExecuteHeld insists on exactly one DMA node in the target.
constexpr int32_t kDmaId = 0;

std::string Failed(const std::string& what, int result) { return what + " failed: " + std::to_string(result); }

// The DMA channel of a whole-image transfer of `buffer`, moved by DMA stage `stage`.
ulx_hal::DmaChannelConfig TransferChannel(const IpuDescription& ipu_desc, const CompiledPipeline& compiled,
                                          PipelineStage* stage, PipelineBuffer* buffer, bool is_output,
                                          const BufferDescription& image) {
  ulx_hal::DmaChannelConfig channel;
  channel.source_terminal = is_output ? ulx_hal::DMA_CHANNEL_TERMINAL_LBP : ulx_hal::DMA_CHANNEL_TERMINAL_DRAM;
  channel.destination_terminal = is_output ? ulx_hal::DMA_CHANNEL_TERMINAL_DRAM : ulx_hal::DMA_CHANNEL_TERMINAL_LBP;
  channel.lb_address = BufferLinebufferAddress(buffer);
  // A store is one of possibly several readers of the buffer, so the address must name this
  // stage's own read pointer. The address is normalised after that, because the pointer id has
  // just changed.
  if (is_output) {
    channel.lb_address.ptr_id = buffer->GetReaderIndex(stage);
    NormalizeLinebufferAddress(ipu_desc.lbp_desc, &channel.lb_address);
  }
  // The rows and columns of the channel's region that lie in the image: a store's region may reach
  // above the image by the rows its stage runs ahead, which hold no pixels of it.
  base::ImageRegion region = GetDmaChannelRegions(stage).at(buffer);
  // The region's bounds are inclusive, so the last column is width - 1 and the last row is height
  // - 1.
  region.left = std::max<int64_t>(region.left, 0);
  region.top = std::max<int64_t>(region.top, 0);
  region.right = std::min<int64_t>(region.right, image.width_ - 1);
  region.bottom = std::min<int64_t>(region.bottom, image.height_ - 1);
  channel.lb_offset = {0, 0};
  channel.image_offset = {static_cast<int32_t>(region.left), static_cast<int32_t>(region.top)};
  std::pair<int32_t, int32_t> sheet;
  GetDmaSheetDimensions(stage, is_output ? 0 : 1, compiled.default_dma_sheet, &sheet);
  channel.sheet_size = {sheet.first, sheet.second};
  channel.stripe_height = GetDmaStripeHeight(stage);
  // Without MIPI streams both directions may keep the most NoC requests outstanding.
  channel.noc_outstanding = ipu_desc.dma_desc.max_noc_outstanding;
  channel.retry_interval = ipu_desc.dma_desc.default_retry_interval;
  channel.buffer_description = image;
  // Only the extent is narrowed; the other fields stay those of the whole image. For a 64x48 image
  // and a store region of rows -2 to 47, the top was clamped to 0, and the height becomes min(47 -
  // 0 + 1, 48 - 0) = 48.
  channel.buffer_description.width_ =
      std::min<int64_t>(region.right - region.left + 1, image.width_ - channel.image_offset.x);
  channel.buffer_description.height_ =
      std::min<int64_t>(region.bottom - region.top + 1, image.height_ - channel.image_offset.y);
  return channel;
}

}  // namespace

// The map is keyed by node id, which Load uses as the processor number and RunOnFunctionalModel
// uses to find a stage's binary. Nodes without a stage get no entry, so Load does not allocate
// their processors.
std::map<int32_t, assembler::ProgramBinary> AssembleMappedPrograms(const mapping::IpuTarget& target, int isa_version) {
  assembler::Assembler assembler(isa_version);
  assembler::AssemblerOptions options;
  options.isa_version = isa_version;
  assembler.SetOptions(options);
  assembler.Initialize();
  std::map<int32_t, assembler::ProgramBinary> programs;
  for (mapping::ComputeNode* node : target.compute_nodes()) {
    if (node->mapped_stages().empty()) continue;
    // A processor holds one program, so a second stage on the same node would have no place in the
    // map.
    CHECK(node->mapped_stages().size() == 1);
    programs[node->id()] = assembler.Assemble(node->mapped_stages().front()->program());
  }
  return programs;
}

// Defined here so that the header can do with a forward declaration and need not include the
// parser's test support.
struct PipelineCompilation::Parsed {
  explicit Parsed(const std::string& text) : pipeline(text) {}
  parser_testing::ParsedPipeline pipeline;
};

// Stops at the first failure with error_ set. After a text that does not read, pipeline_ is still
// null and pipeline() must not be called; after a failed target the pipeline exists but is not
// compiled, and compiled_ keeps its null pointers.
PipelineCompilation::PipelineCompilation(const std::string& pipeline_text, const std::vector<Transfer>& transfers,
                                         const IpuDescription& description,
                                         const translation::TranslatorOptions& options)
    : parsed_(std::make_unique<Parsed>(pipeline_text)), description_(description) {
  if (!parsed_->pipeline.ok()) {
    error_ = parsed_->pipeline.error();
    return;
  }
  pipeline_ = &parsed_->pipeline.pipeline();
  for (const Transfer& transfer : transfers) {
    // operations_ owns the operation, while CreateDmaStage gets only the raw pointer.
    operations_.push_back(CreateDmaOperation((transfer.is_input ? "load_" : "store_") + transfer.buffer));
    DmaOperation* operation = operations_.back().get();
    // A load produces the buffer and a store consumes it, so just one of the two names is filled
    // in and the other stays empty.
    operation->output_name = transfer.is_input ? transfer.buffer : "";
    operation->input_name = transfer.is_input ? "" : transfer.buffer;
    operation->buffer =
        std::make_unique<BufferDescription>(DmaBufferLayout::Create(transfer.width, transfer.height, 1, 16));
    pipeline_->CreateDmaStage(operation);
  }
  mapping::IpuResources resources;
  // Processor ids count from 1 and pool ids from 0: with 4 of each, the processors are 1 to 4 and
  // the pools 0 to 3.
  for (int32_t s = 1; s <= description_.num_stps; ++s) resources.stp_ids.push_back(s);
  for (int32_t l = 0; l < description_.num_lbps; ++l) resources.lbp_ids.push_back(l);
  resources.dma.core_dma_channels = {0, 1, 2, 3};
  target_ = mapping::CreateIpuTarget(description_, description_.dma_desc, resources, &error_);
  if (target_ == nullptr) return;
  // ok() goes by error_ being empty, so a text left there beside a usable target must not count as
  // a failure.
  error_.clear();

  // Graph compilation's steps.
  translation::TranslatorOptions pipeline_options = options;
  // Works on a copy, so the caller's options stay as they were given; the default DMA sheet stored
  // at the end is taken from this copy.
  translation::ParseTranslatorOptionProperties(pipeline_, &pipeline_options);
  pipeline_->ConnectStages();
  translation::InitializePipeline(pipeline_, description_, pipeline_options, true);
  translation::TransformPipeline(pipeline_, description_, pipeline_options);
  translation::TranslatePipeline(pipeline_, description_, options, true);
  translation::PostProcessPipeline(pipeline_, description_, target_.get(), pipeline_options);
  mapping::SetMetaImageRegionSymbols(pipeline_, true);
  // The programs have to be in their final form before AssembleMappedPrograms encodes them below.
  for (PipelineStage* stage : pipeline_->compute_stages()) translation::FinalizeProgram(stage->program());
  CHECK(target_->dma_nodes().size() == 1);
  // ExecuteHeld later asks this same node for the channel ids of each DMA stage.
  target_->dma_nodes().front()->AllocateStageResources();
  application_.reset(mapping::BuildCompiledApplication(pipeline_, &description_));
  // These are borrowed pointers: the parsed pipeline, the target and the application belong to
  // this object, so a copy of compiled_ must not be used after it is gone.
  compiled_.pipeline = pipeline_;
  compiled_.target = target_.get();
  compiled_.application = application_.get();
  compiled_.programs = AssembleMappedPrograms(*target_, description_.isa_version);
  compiled_.default_dma_sheet = {pipeline_options.dma_transfer_region_width_words_,
                                 pipeline_options.dma_transfer_sheet_height_rows_};
}

// Defaulted here rather than in the header, because deleting parsed_ needs the complete type
// Parsed.
PipelineCompilation::~PipelineCompilation() = default;

translation::TranslatorOptions PointerUpdateOptions(bool affinity_mapper) {
  translation::TranslatorOptions options;
  options.enable_sliding_buffer_ = false;
  options.generate_final_pisa_ = true;
  options.insert_traversal_code_ = true;
  options.insert_pointer_updates_ = true;
  options.use_affinity_mapper_ = affinity_mapper;
  options.dump_path_.clear();
  return options;
}

translation::TranslatorOptions PresetOptions(int preset) {
  translation::TranslatorOptions options;
  // The preset is applied first; the settings after it must have the last word over whatever it
  // chose.
  options.FromPreset(preset);
  options.enable_sliding_buffer_ = false;
  options.dump_path_.clear();
  return options;
}

// Unrolls the nine neighbours into pairs of an input and an addition. The first pair reads t1 at
// (-1, -1) and computes t2 = 0 + t1, the second reads t3 and computes t4 = t2 + t3, and the ninth
// ends in t18, which is written out.
std::string BoxSumKernel(const std::string& name, const std::string& in, const std::string& out) {
  std::string text = "[" + name + "]\n!visa\n";
  int temp = 1;
  std::string sum = "0";
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      // The declarators are evaluated from left to right, so the pixel gets the odd number and the
      // running sum the even one after it.
      const std::string t = "t" + std::to_string(temp++), s = "t" + std::to_string(temp++);
      text += "input.b16 " + t + " <- " + in + ", x, 1, " + std::to_string(x) + ", 1, y, 1, " + std::to_string(y) +
              ", 1, 0;\nadd.b16 " + s + " <- " + sum + ", " + t + ";\n";
      sum = s;
    }
  }
  return text + "output.b16 " + out + ", x, 1, 0, 1, y, 1, 0, 1, 0 <- " + sum + ";\nterminate;\n";
}

// An input pixel of 83 gives 83 >> 3 = 10 and then 10 + 5 = 15.
std::string ScaleKernel(const std::string& name, const std::string& in, const std::string& out) {
  return "[" + name + "]\n!visa\ninput.b16 t1 <- " + in + ", x, 1, 0, 1, y, 1, 0, 1, 0;\n" +
         "shr.b16 t2 <- t1, 3;\nadd.b16 t3 <- t2, 5;\noutput.b16 " + out +
         ", x, 1, 0, 1, y, 1, 0, 1, 0 <- t3;\nterminate;\n";
}

CompiledPipelineRunner::CompiledPipelineRunner(HalInterface* hal, const IpuDescription* ipu_desc)
    : hal_(hal), ipu_desc_(ipu_desc) {}

int CompiledPipelineRunner::Run(const CompiledPipeline& compiled, const std::map<std::string, BufferDescription>& images,
                                absl::Duration timeout, std::string* error) {
  int result = Load(compiled, error);
  if (result == 0) result = Execute(compiled, images, timeout, error);
  // Runs after a failure too, and leaves the text in `error` untouched.
  Release();
  return result;
}

void CompiledPipelineRunner::ReleaseChannels() {
  for (int32_t channel : channels_) {
    // Forgets the set-up and a read-back that a failed run left waiting.
    hal_->ResetDmaChannel(kDmaId, channel);
    hal_->ReleaseDmaChannel(channel);
    // DMA interrupts are derived from the channel id and are not kept in interrupts_, which holds
    // those of the processors. Execute can thus give them back while the processors keep theirs.
    hal_->ReleaseInterrupt(ipu_desc_->interrupt_desc.GetDmaInterruptId(channel));
  }
  // Emptying the list makes a second call harmless: Execute releases the channels, and Release
  // calls this again.
  channels_.clear();
}

// Goes by the lists alone, so it works after a partial Load and does nothing when called twice.
// Each processor is stopped before it is released, even if Execute has stopped it already.
void CompiledPipelineRunner::Release() {
  ReleaseChannels();
  for (int32_t stp : stps_) {
    hal_->StopProcessor(stp);
    hal_->ReleaseProcessor(stp);
  }
  for (int32_t interrupt : interrupts_) hal_->ReleaseInterrupt(interrupt);
  for (int32_t lbp : lbps_) hal_->FreeLineBufferPool(lbp);
  stps_.clear();
  lbps_.clear();
  interrupts_.clear();
}

// Does not clean up after a failure: what was obtained so far stays in the lists until the caller
// calls Release, as Run does.
int CompiledPipelineRunner::Load(const CompiledPipeline& compiled, std::string* error) {
  error->clear();
  const InterruptDescription& interrupt_desc = ipu_desc_->interrupt_desc;
  int result = 0;
  // Processors, with their interrupts bound, and their programs.
  for (const auto& [stp, binary] : compiled.programs) {
    // The comma expression stores the text first and then yields `result` as the value returned;
    // the other early returns of this form work alike.
    if ((result = hal_->AllocateProcessor(stp)) != 0) return *error = Failed("stp" + std::to_string(stp) + " allocation", result), result;
    // Recorded straight after the allocation, so that Release finds the processor even if one of
    // the next steps fails.
    stps_.push_back(stp);
    const int32_t interrupt = interrupt_desc.GetStpInterruptId(stp);
    if ((result = hal_->AllocateInterrupt(interrupt)) != 0) return *error = Failed("interrupt allocation", result), result;
    interrupts_.push_back(interrupt);
    if ((result = hal_->BindStpInterrupt(stp, interrupt)) != 0) return *error = Failed("interrupt binding", result), result;
    if ((result = hal_->SetupStencilProcessor(stp, binary.bytes)) != 0) {
      return *error = Failed("program load of stp" + std::to_string(stp), result), result;
    }
  }
  for (mapping::StorageNode* storage : compiled.target->storage_nodes()) {
    // A pool without slices has no line buffer to set up, so it is left unallocated.
    if (storage->mapped_slices().empty()) continue;
    if ((result = hal_->AllocateLineBufferPool(storage->id())) != 0) {
      return *error = Failed("lbp" + std::to_string(storage->id()) + " allocation", result), result;
    }
    lbps_.push_back(storage->id());
  }
  // Data blobs at their locations.
  if (compiled.application != nullptr) {
    for (const mapping::CompiledMemoryBlob* blob : compiled.application->blobs()) {
      const BufferDescription source =
          DataBlobToBufferDescription(*blob->ToDataBlob(), false, compiled.application->emulate_32bit_io());
      // A blob may live in several places, and each of them gets its own write. The offset is kept
      // beside the memory identifier, so it is merged into a copy first.
      for (const mapping::MemoryLocation& location : blob->locations()) {
        common::hardware::MemoryIdentifier memory = location.memory_identifier;
        memory.offset = location.offset;
        if ((result = hal_->WriteBlobToMemory(source, memory)) != 0) {
          return *error = Failed("blob write of " + blob->name(), result), result;
        }
      }
    }
  }
  return 0;
}

int CompiledPipelineRunner::Execute(const CompiledPipeline& compiled,
                                    const std::map<std::string, BufferDescription>& images, absl::Duration timeout,
                                    std::string* error) {
  error->clear();
  // The first failure is what the caller sees: the clean-up below neither changes this result nor
  // checks its own.
  const int result = ExecuteHeld(compiled, images, timeout, error);
  // Processors and pools stay allocated for another Execute; only the channels, which are set up
  // anew in each run, are given back.
  for (int32_t stp : stps_) hal_->StopProcessor(stp);
  ReleaseChannels();
  return result;
}

// Needs a preceding Load, whose stps_ it starts and watches. It returns from the middle on failure
// and leaves stopping the processors and releasing the channels to Execute.
int CompiledPipelineRunner::ExecuteHeld(const CompiledPipeline& compiled,
                                        const std::map<std::string, BufferDescription>& images,
                                        absl::Duration timeout, std::string* error) {
  const InterruptDescription& interrupt_desc = ipu_desc_->interrupt_desc;
  int result = 0;
  // Line buffers, set up afresh: their flow control starts from the top of the image.
  for (mapping::StorageNode* storage : compiled.target->storage_nodes()) {
    for (const mapping::BufferSlice& slice : storage->mapped_slices()) {
      const LinebufferConfig config = ComputeLinebufferConfig(slice.buffer, slice.slice_id);
      const int32_t lb_id = storage->GetLineBufferId(slice.buffer, slice.slice_id);
      if ((result = hal_->SetupLineBuffer(storage->id(), lb_id, config)) != 0) {
        std::ostringstream text;
        text << "line buffer set-up of " << slice.buffer->name() << " (" << config << ")";
        return *error = Failed(text.str(), result), result;
      }
    }
  }
  // DMA transfers: one channel for each buffer a DMA stage moves.
  CHECK(compiled.target->dma_nodes().size() == 1);
  const mapping::DmaNode* dma_node = compiled.target->dma_nodes().front();
  ulx_hal::WaitInterrupts wait(&interrupt_desc);
  std::vector<int32_t> transfers;
  for (PipelineStage* stage : compiled.pipeline->stages()) {
    if (!stage->IsDmaStage()) continue;
    // A DMA stage that fills no buffer of the pipeline is a store to host memory; otherwise it is
    // a load.
    const bool is_output = stage->output_buffers().empty();
    const std::vector<PipelineBuffer*>& buffers = is_output ? stage->input_buffers() : stage->output_buffers();
    const std::vector<int32_t>& channel_ids = dma_node->GetChannelIds(stage);
    // Channels and buffers are paired by position, so the two lists must be equally long.
    CHECK(channel_ids.size() == buffers.size()) << stage->name();
    for (size_t i = 0; i < buffers.size(); ++i) {
      // Images are looked up by buffer name. One that no DMA stage asks for is ignored, while a
      // missing one ends the run before anything has been started.
      const auto image = images.find(buffers[i]->name());
      if (image == images.end()) {
        *error = "No host image for " + buffers[i]->name();
        return -EINVAL;
      }
      const int32_t channel = channel_ids[i];
      if ((result = hal_->AllocateDmaChannel(channel)) != 0) return *error = Failed("DMA channel allocation", result), result;
      // Recorded before the interrupt is allocated, so that any failure from here on still gets
      // the channel reset and released.
      channels_.push_back(channel);
      const int32_t interrupt = interrupt_desc.GetDmaInterruptId(channel);
      if ((result = hal_->AllocateInterrupt(interrupt)) != 0) return *error = Failed("interrupt allocation", result), result;
      const ulx_hal::DmaChannelConfig config =
          TransferChannel(*ipu_desc_, compiled, stage, buffers[i], is_output, image->second);
      if ((result = hal_->AttachDmaBuffer(kDmaId, channel, config, false, true)) != 0) {
        return *error = Failed("DMA set-up of " + buffers[i]->name(), result), result;
      }
      if ((result = hal_->BindDmaInterrupt(kDmaId, channel, interrupt)) != 0) {
        return *error = Failed("DMA interrupt binding", result), result;
      }
      // Each transfer has to raise its interrupt once before the wait is complete.
      wait.AddWaitInterrupt(interrupt, 1, false);
      transfers.push_back(channel);
    }
  }
  // A processor's interrupt is not waited for, hence the count of 0, but it ends the wait early if
  // it comes.
  for (int32_t stp : stps_) wait.AddWaitInterrupt(interrupt_desc.GetStpInterruptId(stp), 0, true);
  wait.set_timeout(timeout);
  wait.set_initialized(true);

  // Nothing starts until all line buffers and channels are set up, so a failed set-up returns with
  // no processor running.
  for (int32_t stp : stps_) {
    if ((result = hal_->StartProcessor(stp)) != 0) return *error = Failed("start of stp" + std::to_string(stp), result), result;
  }
  for (int32_t channel : transfers) {
    if ((result = hal_->StartDmaTransfer(kDmaId, channel)) != 0) return *error = Failed("DMA start", result), result;
  }
  ulx_hal::TriggeredInterrupts triggered;
  triggered.SetInterruptDescription(&interrupt_desc);
  result = hal_->WaitForInterrupts(wait, &triggered);
  // Looked at before `result`, because a stopped processor explains a failed run better than the
  // outcome of the wait. The first record decides.
  for (const ulx_hal::StpInterruptRecord& record : triggered.stp_interrupts()) {
    *error = "stp" + std::to_string(record.stp_id) + " stopped (interrupt error " +
             std::to_string(record.interrupt.error) + ")";
    // A stop without an error code is still a failure here, since the kernels are meant to loop
    // until the host stops them. Codes are positive in the record and negated for the caller: 5
    // becomes -5.
    return record.interrupt.error != 0 ? -record.interrupt.error : -EIO;
  }
  if (result == -ETIMEDOUT) {
    *error = "The transfers did not finish in time:";
    // The states are read now, before Execute stops the processors, so that they show where each
    // one hung. A stall is reported in preference to running, and a processor whose state cannot
    // be read is left out.
    for (int32_t stp : stps_) {
      ProcessorState state;
      if (hal_->GetProgramState(stp, &state) == 0) {
        *error += " stp" + std::to_string(stp) + (state.stalled ? " stalled" : state.enabled ? " running" : " idle") +
                  " at " + std::to_string(state.pc) + ";";
      }
    }
    return result;
  }
  if (result != 0) return *error = Failed("interrupt wait", result), result;
  // The wait itself can succeed although an interrupt arrived with an error, so the history is
  // searched as well.
  for (const ulx_hal::InterruptRecord& record : triggered.history()) {
    if (record.error != 0) {
      *error = "interrupt " + std::to_string(record.interrupt_id) + " reports error " + std::to_string(record.error);
      return -record.error;
    }
  }
  return 0;
}

SimulatedIpuWithHal::~SimulatedIpuWithHal() {
  // The HAL works on the device, so it goes before the device is unregistered.
  hal_.reset();
  if (!path_.empty()) platform::UnregisterDevice(path_);
}

// Meant to be called once per object. On failure, what was built so far is left to the destructor,
// and the accessors must not be relied on.
bool SimulatedIpuWithHal::Open(const std::string& path, int hardware_id, std::shared_ptr<platform::DeviceClock> clock,
                               std::string* error) {
  if (!HasIpuRuntimeHwConfig(hardware_id)) {
    *error = "No hardware configuration " + std::to_string(hardware_id);
    return false;
  }
  device_ = std::make_shared<platform::SimulatedIpu>(SimulatedIpuCapabilities(hardware_id), std::move(clock));
  if (!platform::EnableStencilExecution(*device_)) {
    *error = "The simulated IPU cannot execute programs of hardware id " + std::to_string(hardware_id);
    return false;
  }
  platform::RegisterDevice(path, device_);
  // Set only once the device is registered: the destructor takes a non-empty path as the sign that
  // there is something to unregister.
  path_ = path;
  auto setup = std::make_unique<IpuHardwareSetup>();
  int result = setup->ConfigureHardware(path);
  if (result != 0) return *error = Failed("hardware configuration", result), false;
  // Kept only after the configuration succeeded; until then the local pointer frees the set-up on
  // return.
  setup_ = std::move(setup);
  hal_ = setup_->CreateHal();
  if (hal_ == nullptr) return *error = "No hardware abstraction", false;
  if ((result = hal_->Initialize()) != 0) return *error = Failed("HAL initialisation", result), false;
  transaction_register_base_ = GetIpuRuntimeHwConfig(hardware_id)
                                   .stencil_processor_config.sheet_generator_config.transaction_register_base;
  return true;
}

namespace {

// Lets a unique_ptr free the operands along with the program, which a plain delete expression
// would not ask for.
struct ProgramDeleter {
  void operator()(Program* program) const { DeleteProgramAndOperands(program); }
};

}  // namespace

bool RunOnFunctionalModel(const CompiledPipeline& compiled, int isa_version, int32_t transaction_register_base,
                          const platform::IpuMemoryLayout& layout, const std::map<std::string, Image>& inputs,
                          std::map<std::string, Image>* outputs, std::string* error, int64_t max_steps) {
  // The line buffer of every buffer, from the records of the stages that read or write it.
  std::map<std::string, platform::PixelPort::Address> line_buffers;
  for (PipelineStage* stage : compiled.pipeline->compute_stages()) {
    for (const InputOutputBuffer& record : stage->program()->io_buffers()) {
      // Records without a line-buffer address have no pixels in the port and are passed over.
      if (!record.HasLineBufferAddress()) continue;
      const LinebufferAccess& access = record.GetLineBufferAddress();
      // A buffer turns up once for its writer and again for each reader; emplace keeps the first
      // address and ignores the later ones.
      line_buffers.emplace(record.name_, platform::PixelPort::Address{access.pool_id, access.lb_id});
    }
  }
  platform::PixelPort port;
  for (const auto& [name, image] : inputs) {
    const auto it = line_buffers.find(name);
    // An input that no compute stage's record names has nowhere to go, so it is reported rather
    // than dropped.
    if (it == line_buffers.end()) {
      *error = "No line buffer holds " + name;
      return false;
    }
    port.Fill(it->second, image);
  }
  assembler::Disassembler disassembler;
  assembler::AssemblerOptions options;
  options.isa_version = isa_version;
  disassembler.SetOptions(options);
  disassembler.Initialize();
  // Each stage runs to its end before the next one starts, so a reader must come after the writers
  // of its inputs.
  for (PipelineStage* stage : compiled.pipeline->topological_order()) {
    // The port stands in for the transfers: inputs were filled in above, and stored buffers are
    // read from it at the end.
    if (stage->IsDmaStage()) continue;
    const mapping::IpuNode* node = stage->GetMappedIpuNode();
    CHECK(node != nullptr) << stage->name();
    const auto binary = compiled.programs.find(node->id());
    CHECK(binary != compiled.programs.end()) << stage->name();
    // Runs what the binary decodes to, not the stage's own program, so an error in the encoding
    // shows up in the pixels.
    std::unique_ptr<Program, ProgramDeleter> program(disassembler.Disassemble(binary->second));
    CHECK(program != nullptr) << stage->name();
    platform::StencilCore core(
        platform::ExecutionCoreConfig(static_cast<uint32_t>(node->id()), isa_version, transaction_register_base, layout));
    core.set_report_fatal_checks(true);
    core.set_line_buffer_port(&port);
    core.Start(program.get());
    // One pass over the traversal: up to the word that branches back to the start.
    const int64_t restart = static_cast<int64_t>(program->instructions().size()) - 2;
    int64_t step = 0;
    for (; step < max_steps && core.GetPc() != restart; ++step) {
      if (core.Step() || core.invalid_program()) break;
    }
    // This one test covers a fault, an early stop and the use of all `max_steps`, since each
    // leaves the counter elsewhere.
    if (core.GetPc() != restart) {
      *error = stage->name() + " did not reach the end of its traversal: " + core.invalid_program_message();
      return false;
    }
  }
  // Reached only when all stages finished, so a failed run leaves `outputs` as it was. Inputs and
  // intermediate buffers are returned along with the final ones.
  for (const auto& [name, address] : line_buffers) (*outputs)[name] = port.Get(address);
  return true;
}

}  // namespace compiler_testing
