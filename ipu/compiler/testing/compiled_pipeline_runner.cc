#include "ipu/compiler/testing/compiled_pipeline_runner.h"

#include <errno.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <tuple>

#include "base/logging.h"
#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/mapping/ipu_components.h"
#include "ipu/compiler/mapping/linebuffer_utils.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/hal/interrupt_config.h"
#include "ipu/hal/linebuffer_utils.h"
#include "ipu/host_api/dma_stage_utils.h"
#include "ipu/host_api/parameter_utils.h"
#include "platform/ipu/stencil_execution.h"
#include "platform/ipu_core/stencil_core.h"

namespace compiler_testing {
namespace {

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
  if (is_output) {
    channel.lb_address.ptr_id = buffer->GetReaderIndex(stage);
    NormalizeLinebufferAddress(ipu_desc.lbp_desc, &channel.lb_address);
  }
  // The rows and columns of the channel's region that lie in the image: a store's region may reach
  // above the image by the rows its stage runs ahead, which hold no pixels of it.
  base::ImageRegion region = GetDmaChannelRegions(stage).at(buffer);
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
  channel.buffer_description.width_ =
      std::min<int64_t>(region.right - region.left + 1, image.width_ - channel.image_offset.x);
  channel.buffer_description.height_ =
      std::min<int64_t>(region.bottom - region.top + 1, image.height_ - channel.image_offset.y);
  return channel;
}

}  // namespace

std::map<int32_t, assembler::ProgramBinary> AssembleMappedPrograms(const mapping::IpuTarget& target, int isa_version) {
  assembler::Assembler assembler(isa_version);
  assembler::AssemblerOptions options;
  options.isa_version = isa_version;
  assembler.SetOptions(options);
  assembler.Initialize();
  std::map<int32_t, assembler::ProgramBinary> programs;
  for (mapping::ComputeNode* node : target.compute_nodes()) {
    if (node->mapped_stages().empty()) continue;
    CHECK(node->mapped_stages().size() == 1);
    programs[node->id()] = assembler.Assemble(node->mapped_stages().front()->program());
  }
  return programs;
}

CompiledPipelineRunner::CompiledPipelineRunner(HalInterface* hal, const IpuDescription* ipu_desc)
    : hal_(hal), ipu_desc_(ipu_desc) {}

int CompiledPipelineRunner::Run(const CompiledPipeline& compiled, const std::map<std::string, BufferDescription>& images,
                                absl::Duration timeout, std::string* error) {
  error->clear();
  const int result = RunHeld(compiled, images, timeout, error);
  ReleaseAll();
  return result;
}

void CompiledPipelineRunner::ReleaseAll() {
  for (int32_t stp : stps_) {
    hal_->StopProcessor(stp);
    hal_->ReleaseProcessor(stp);
  }
  for (int32_t channel : channels_) {
    // Forgets the set-up and a read-back that a failed run left waiting.
    hal_->ResetDmaChannel(kDmaId, channel);
    hal_->ReleaseDmaChannel(channel);
  }
  for (int32_t interrupt : interrupts_) hal_->ReleaseInterrupt(interrupt);
  for (int32_t lbp : lbps_) hal_->FreeLineBufferPool(lbp);
  stps_.clear();
  lbps_.clear();
  channels_.clear();
  interrupts_.clear();
}

int CompiledPipelineRunner::RunHeld(const CompiledPipeline& compiled,
                                    const std::map<std::string, BufferDescription>& images, absl::Duration timeout,
                                    std::string* error) {
  const InterruptDescription& interrupt_desc = ipu_desc_->interrupt_desc;
  int result = 0;
  // Processors, with their interrupts bound.
  for (const auto& [stp, binary] : compiled.programs) {
    if ((result = hal_->AllocateProcessor(stp)) != 0) return *error = Failed("stp" + std::to_string(stp) + " allocation", result), result;
    stps_.push_back(stp);
    const int32_t interrupt = interrupt_desc.GetStpInterruptId(stp);
    if ((result = hal_->AllocateInterrupt(interrupt)) != 0) return *error = Failed("interrupt allocation", result), result;
    interrupts_.push_back(interrupt);
    if ((result = hal_->BindStpInterrupt(stp, interrupt)) != 0) return *error = Failed("interrupt binding", result), result;
  }
  // Line buffers.
  for (mapping::StorageNode* storage : compiled.target->storage_nodes()) {
    if (storage->mapped_slices().empty()) continue;
    if ((result = hal_->AllocateLineBufferPool(storage->id())) != 0) {
      return *error = Failed("lbp" + std::to_string(storage->id()) + " allocation", result), result;
    }
    lbps_.push_back(storage->id());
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
  // Programs and data blobs.
  for (const auto& [stp, binary] : compiled.programs) {
    if ((result = hal_->SetupStencilProcessor(stp, binary.bytes)) != 0) {
      return *error = Failed("program load of stp" + std::to_string(stp), result), result;
    }
  }
  if (compiled.application != nullptr) {
    for (const mapping::CompiledMemoryBlob* blob : compiled.application->blobs()) {
      const BufferDescription source =
          DataBlobToBufferDescription(*blob->ToDataBlob(), false, compiled.application->emulate_32bit_io());
      for (const mapping::MemoryLocation& location : blob->locations()) {
        common::hardware::MemoryIdentifier memory = location.memory_identifier;
        memory.offset = location.offset;
        if ((result = hal_->WriteBlobToMemory(source, memory)) != 0) {
          return *error = Failed("blob write of " + blob->name(), result), result;
        }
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
    const bool is_output = stage->output_buffers().empty();
    const std::vector<PipelineBuffer*>& buffers = is_output ? stage->input_buffers() : stage->output_buffers();
    const std::vector<int32_t>& channel_ids = dma_node->GetChannelIds(stage);
    CHECK(channel_ids.size() == buffers.size()) << stage->name();
    for (size_t i = 0; i < buffers.size(); ++i) {
      const auto image = images.find(buffers[i]->name());
      if (image == images.end()) {
        *error = "No host image for " + buffers[i]->name();
        return -EINVAL;
      }
      const int32_t channel = channel_ids[i];
      if ((result = hal_->AllocateDmaChannel(channel)) != 0) return *error = Failed("DMA channel allocation", result), result;
      channels_.push_back(channel);
      const int32_t interrupt = interrupt_desc.GetDmaInterruptId(channel);
      if ((result = hal_->AllocateInterrupt(interrupt)) != 0) return *error = Failed("interrupt allocation", result), result;
      interrupts_.push_back(interrupt);
      const ulx_hal::DmaChannelConfig config =
          TransferChannel(*ipu_desc_, compiled, stage, buffers[i], is_output, image->second);
      if ((result = hal_->AttachDmaBuffer(kDmaId, channel, config, false, true)) != 0) {
        return *error = Failed("DMA set-up of " + buffers[i]->name(), result), result;
      }
      if ((result = hal_->BindDmaInterrupt(kDmaId, channel, interrupt)) != 0) {
        return *error = Failed("DMA interrupt binding", result), result;
      }
      wait.AddWaitInterrupt(interrupt, 1, false);
      transfers.push_back(channel);
    }
  }
  for (int32_t stp : stps_) wait.AddWaitInterrupt(interrupt_desc.GetStpInterruptId(stp), 0, true);
  wait.set_timeout(timeout);
  wait.set_initialized(true);

  for (int32_t stp : stps_) {
    if ((result = hal_->StartProcessor(stp)) != 0) return *error = Failed("start of stp" + std::to_string(stp), result), result;
  }
  for (int32_t channel : transfers) {
    if ((result = hal_->StartDmaTransfer(kDmaId, channel)) != 0) return *error = Failed("DMA start", result), result;
  }
  ulx_hal::TriggeredInterrupts triggered;
  triggered.SetInterruptDescription(&interrupt_desc);
  result = hal_->WaitForInterrupts(wait, &triggered);
  for (const ulx_hal::StpInterruptRecord& record : triggered.stp_interrupts()) {
    *error = "stp" + std::to_string(record.stp_id) + " stopped (interrupt error " +
             std::to_string(record.interrupt.error) + ")";
    return record.interrupt.error != 0 ? -record.interrupt.error : -EIO;
  }
  if (result == -ETIMEDOUT) {
    *error = "The transfers did not finish in time:";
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
  for (const ulx_hal::InterruptRecord& record : triggered.history()) {
    if (record.error != 0) {
      *error = "interrupt " + std::to_string(record.interrupt_id) + " reports error " + std::to_string(record.error);
      return -record.error;
    }
  }
  return 0;
}

namespace {

// The line buffers of the functional model: every pixel a transfer writes; a pixel never written
// reads 0.
class PixelPort : public platform::LineBufferPort {
 public:
  using Address = std::pair<int32_t, int32_t>;
  bool Read(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t y, int64_t* value,
            std::string*) override {
    const auto it = pixels_.find({pool, line_buffer, component, x, y});
    *value = it == pixels_.end() ? 0 : it->second;
    return true;
  }
  bool Write(int32_t pool, int32_t line_buffer, int64_t component, int64_t x, int64_t y, int64_t value,
             std::string*) override {
    pixels_[{pool, line_buffer, component, x, y}] = value;
    return true;
  }
  void Fill(const Address& line_buffer, const Image& image) {
    for (const auto& entry : image) {
      pixels_[{line_buffer.first, line_buffer.second, 0, entry.first.first, entry.first.second}] = entry.second;
    }
  }
  Image Get(const Address& line_buffer) const {
    Image image;
    for (const auto& [key, value] : pixels_) {
      if (std::get<0>(key) == line_buffer.first && std::get<1>(key) == line_buffer.second && std::get<2>(key) == 0) {
        image[{std::get<3>(key), std::get<4>(key)}] = value;
      }
    }
    return image;
  }

 private:
  std::map<std::tuple<int32_t, int32_t, int64_t, int64_t, int64_t>, int64_t> pixels_;
};

struct ProgramDeleter {
  void operator()(Program* program) const { DeleteProgramAndOperands(program); }
};

}  // namespace

bool RunOnFunctionalModel(const CompiledPipeline& compiled, int isa_version, int32_t transaction_register_base,
                          const platform::IpuMemoryLayout& layout, const std::map<std::string, Image>& inputs,
                          std::map<std::string, Image>* outputs, std::string* error, int64_t max_steps) {
  // The line buffer of every buffer, from the records of the stages that read or write it.
  std::map<std::string, PixelPort::Address> line_buffers;
  for (PipelineStage* stage : compiled.pipeline->compute_stages()) {
    for (const InputOutputBuffer& record : stage->program()->io_buffers()) {
      if (!record.HasLineBufferAddress()) continue;
      const LinebufferAccess& access = record.GetLineBufferAddress();
      line_buffers.emplace(record.name_, PixelPort::Address{access.pool_id, access.lb_id});
    }
  }
  PixelPort port;
  for (const auto& [name, image] : inputs) {
    const auto it = line_buffers.find(name);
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
  for (PipelineStage* stage : compiled.pipeline->topological_order()) {
    if (stage->IsDmaStage()) continue;
    const mapping::IpuNode* node = stage->GetMappedIpuNode();
    CHECK(node != nullptr) << stage->name();
    const auto binary = compiled.programs.find(node->id());
    CHECK(binary != compiled.programs.end()) << stage->name();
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
    if (core.GetPc() != restart) {
      *error = stage->name() + " did not reach the end of its traversal: " + core.invalid_program_message();
      return false;
    }
  }
  for (const auto& [name, address] : line_buffers) (*outputs)[name] = port.Get(address);
  return true;
}

}  // namespace compiler_testing
