/*
 * Reserves processors, line buffer pools, DMA channels, MIPI streams and their interrupts through
 * the HAL, and keeps the ids in member lists for binding and release. Requests by count or by id
 * take the MIPI part first, then the core part; new ids wait in a Taken until their part succeeds,
 * then move to the member lists. The blocking path hands the core request to the HAL as bit masks
 * in one call. The outcome lands in alloc_state_, which must be kAllocSuccess before interrupts
 * are bound.
 */
#include "ipu/host_api/ipu_resource_allocator.h"

#include <algorithm>
#include <string>

#include "base/logging.h"

namespace {

// Processor ids count from 1, while line buffer pools and DMA channels count from 0: with 8
// processors the valid ids are 1 to 8.
constexpr int32_t kFirstStpId = 1;

bool Contains(const std::vector<int32_t>& ids, int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Emptying the source makes this a move of ownership: an id sits in one list at a time, so a later
// release of the source cannot give it back twice.
void Append(std::vector<int32_t>* to, std::vector<int32_t>* from) {
  to->insert(to->end(), from->begin(), from->end());
  from->clear();
}

// Releases every id of `ids` in order and empties the list. A refused release stops the program.
template <typename Release>
void ReleaseList(const char* kind, const char* what, std::vector<int32_t>* ids, Release release) {
  for (int32_t id : *ids) {
    if (release(id) != 0) {
      LOG(ERROR) << kind << id << ": unable to release " << what;
      CHECK(false);
    }
  }
  ids->clear();
}

}  // namespace

// Ids obtained from the HAL but not yet owned by the allocator's member lists. It has no
// destructor that releases them, so each path out of an allocation must either append them to the
// members or pass them to ReleaseTaken; otherwise they stay reserved with no record.
struct SimpleIpuResourceAllocator::Taken {
  // These interrupts belong to both the processors and the core DMA channels; a single list is
  // enough because release needs nothing but the number.
  std::vector<int32_t> stps, lbps, dma_channels, interrupts;
  std::vector<int32_t> mipi_in, mipi_out, mipi_in_dma, mipi_out_dma, mipi_in_int, mipi_out_int;
  // Interrupts of the streams themselves, for both directions, apart from the interrupts of the
  // DMA channels that serve the streams.
  std::vector<int32_t> mipi_stream_int;
};

// Turns the final status into the allocation state and passes it through, so callers can write
// "return Finish(status)". Anything but ULX_SUCCESS counts as failed, and the CHECK at the start
// of the next request then stops the program.
UlxError SimpleIpuResourceAllocator::Finish(UlxError status) {
  alloc_state_ = status == ULX_SUCCESS ? kAllocSuccess : kAllocFailed;
  return status;
}

// Processor ids start at 1, so the first id must be subtracted: with first_stp_interrupt at 32,
// processor 1 has interrupt 32 and processor 3 has 34.
int32_t SimpleIpuResourceAllocator::StpInterrupt(int32_t stp_id) const {
  return ipu_desc_->interrupt_desc.first_stp_interrupt + stp_id - kFirstStpId;
}

// Takes a stream together with its own interrupt and returns true when they were refused, not when
// they were obtained. Both calls are made even if the first is refused, because the two results
// are compared: a stream without its interrupt, or the reverse, stops the program. Callers
// therefore never have half a pair to undo.
bool SimpleIpuResourceAllocator::AllocateMipiStreamAndInterrupt(bool output, int32_t stream) {
  const int32_t stream_irq = MipiInterrupt(output, stream);
  const bool stream_err =
      (output ? hal_->AllocateMipiOutputStream(stream) : hal_->AllocateMipiInputStream(stream)) != 0;
  const bool int_err = hal_->AllocateInterrupt(stream_irq) != 0;
  if (output) {
    const bool mipi_out_alloc_err = stream_err, int_alloc_err = int_err;
    CHECK(mipi_out_alloc_err == int_alloc_err);
  } else {
    const bool mipi_in_alloc_err = stream_err, int_alloc_err = int_err;
    CHECK(mipi_in_alloc_err == int_alloc_err);
  }
  return stream_err;
}

// Stream ids run across all interfaces of one direction, so the id itself is the offset: with a
// first output interrupt of 20, output stream 5 has interrupt 25.
int32_t SimpleIpuResourceAllocator::MipiInterrupt(bool output, int32_t stream_id) const {
  return (output ? ipu_desc_->interrupt_desc.first_mipi_output_interrupt
                 : ipu_desc_->interrupt_desc.first_mipi_input_interrupt) +
         stream_id;
}

// Finds the interface whose stream range holds the id and keeps the stream's offset within it. If
// an interface starts at stream 4 with 4 streams and at DMA channel 8, stream 6 maps to channel
// 10. An id outside every range gives -1, which callers must test before using it as a channel.
int32_t SimpleIpuResourceAllocator::MipiDmaChannel(bool output, int32_t stream_id) const {
  const auto& interfaces =
      output ? ipu_desc_->mipi_desc.output_interfaces : ipu_desc_->mipi_desc.input_interfaces;
  for (const MipiInterfaceDescription& interface : interfaces) {
    if (stream_id >= interface.first_stream_id &&
        stream_id < interface.first_stream_id + interface.num_streams) {
      return interface.first_dma_channel_id + (stream_id - interface.first_stream_id);
    }
  }
  return -1;
}

// Looks at the member lists alone, so channels still waiting in a Taken are not seen. The MIPI
// part of a request must have reached KeepMipi before the core part asks.
bool SimpleIpuResourceAllocator::HeldForMipi(int32_t dma_channel_id) const {
  return Contains(mipi_input_dma_channel_ids_, dma_channel_id) ||
         Contains(mipi_output_dma_channel_ids_, dma_channel_id);
}

// Gives back whatever the Taken holds and leaves it empty; empty lists cost nothing, so a partly
// filled Taken can be passed at any point of an allocation. A refusal by the HAL ends the program
// in ReleaseList, so this returns only after everything was released.
void SimpleIpuResourceAllocator::ReleaseTaken(Taken* t) {
  HalInterface* hal = hal_;
  auto stp = [hal](int32_t id) { return hal->ReleaseProcessor(id); };
  auto lbp = [hal](int32_t id) { return hal->FreeLineBufferPool(id); };
  auto dma = [hal](int32_t id) { return hal->ReleaseDmaChannel(id); };
  auto irq = [hal](int32_t id) { return hal->ReleaseInterrupt(id); };
  auto in = [hal](int32_t id) { return hal->ReleaseMipiInputStream(id); };
  auto out = [hal](int32_t id) { return hal->ReleaseMipiOutputStream(id); };
  ReleaseList("stp", "processor", &t->stps, stp);
  ReleaseList("lbp", "line buffer pool", &t->lbps, lbp);
  ReleaseList("dma_ch", "dma channel", &t->dma_channels, dma);
  ReleaseList("int", "interrupt", &t->interrupts, irq);
  ReleaseList("mipi_in", "mipi in stream", &t->mipi_in, in);
  ReleaseList("mipi_out", "mipi out stream", &t->mipi_out, out);
  ReleaseList("dma_ch", "dma channel", &t->mipi_in_dma, dma);
  ReleaseList("dma_ch", "dma channel", &t->mipi_out_dma, dma);
  ReleaseList("int", "interrupt", &t->mipi_in_int, irq);
  ReleaseList("int", "interrupt", &t->mipi_out_int, irq);
  ReleaseList("int", "interrupt", &t->mipi_stream_int, irq);
}

// The swaps empty the member lists before the first release, so no id remains there that has
// already gone back to the HAL. Core ids are left untouched, which lets a failed core part undo
// just the MIPI part that came before it.
void SimpleIpuResourceAllocator::ReleaseMipiLists() {
  Taken t;
  t.mipi_in.swap(mipi_input_stream_ids_);
  t.mipi_out.swap(mipi_output_stream_ids_);
  t.mipi_in_dma.swap(mipi_input_dma_channel_ids_);
  t.mipi_out_dma.swap(mipi_output_dma_channel_ids_);
  t.mipi_in_int.swap(mipi_input_interrupt_ids_);
  t.mipi_out_int.swap(mipi_output_interrupt_ids_);
  t.mipi_stream_int.swap(mipi_stream_interrupt_ids_);
  ReleaseTaken(&t);
}

void SimpleIpuResourceAllocator::ReleaseAllLists() {
  Taken t;
  t.stps.swap(stp_ids_);
  t.lbps.swap(lbp_ids_);
  t.dma_channels.swap(dma_channel_ids_);
  t.interrupts.swap(interrupt_ids_);
  ReleaseTaken(&t);
  ReleaseMipiLists();
}

// Makes the allocator the owner of a finished MIPI request. Called once every stream of the
// request has its DMA channel and interrupts, so the member lists never show a partial request.
void SimpleIpuResourceAllocator::KeepMipi(Taken* taken) {
  Append(&mipi_input_stream_ids_, &taken->mipi_in);
  Append(&mipi_output_stream_ids_, &taken->mipi_out);
  Append(&mipi_input_dma_channel_ids_, &taken->mipi_in_dma);
  Append(&mipi_output_dma_channel_ids_, &taken->mipi_out_dma);
  Append(&mipi_input_interrupt_ids_, &taken->mipi_in_int);
  Append(&mipi_output_interrupt_ids_, &taken->mipi_out_int);
  Append(&mipi_stream_interrupt_ids_, &taken->mipi_stream_int);
}

// Asks for every core resource or none, with a timeout of zero nanoseconds handed to the HAL.
UlxError SimpleIpuResourceAllocator::TryAllocateAllCoreResources() {
  return AllocateAllCoreResourcesBlocking(absl::ZeroDuration());
}

// The empty MIPI request passes through the MIPI step without taking a stream, leaving just the
// best-effort core part.
UlxError SimpleIpuResourceAllocator::AllocateAvailableCoreResources() {
  return AllocateAvailableCoreResourcesWithMipi(IpuMipiStreamCounts());
}

// Asks for every stream of each interface plus whatever core resources are free. Best effort
// covers the core part alone: if a single requested MIPI stream is refused, the whole call fails.
UlxError SimpleIpuResourceAllocator::AllocateAvailableResources() {
  IpuMipiStreamCounts mipi;
  for (const MipiInterfaceDescription& interface : ipu_desc_->mipi_desc.input_interfaces) {
    mipi.input.push_back(interface.num_streams);
  }
  const auto& outputs = ipu_desc_->mipi_desc.output_interfaces;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // When output interfaces share DMA channels, the same channels cannot serve a second
    // interface, so all streams are asked of the first. Two outputs of 4 streams each give the
    // counts {4, 0} when shared and {4, 4} otherwise.
    const bool shared = ipu_desc_->mipi_desc.mipi_output_interfaces_share_dma_channels && i > 0;
    mipi.output.push_back(shared ? 0 : outputs[i].num_streams);
  }
  return AllocateAvailableCoreResourcesWithMipi(mipi);
}

UlxError SimpleIpuResourceAllocator::AllocateAvailableCoreResourcesWithMipi(
    const IpuMipiStreamCounts& mipi) {
  // The full totals act as upper limits here, since best effort accepts any smaller number.
  IpuCoreResourceCounts all;
  all.num_stps = ipu_desc_->num_stps;
  all.num_lbps = ipu_desc_->num_lbps;
  all.num_dma_channels = ipu_desc_->dma_desc.num_channels;
  return AllocateNumberOfResources(all, mipi, /*best_effort=*/true);
}

// MIPI goes first because its streams are tied to fixed DMA channels, while the core part can use
// any channel left over. If the core part then fails, it has already released its own ids, and the
// MIPI ids kept in the members are released here.
UlxError SimpleIpuResourceAllocator::AllocateNumberOfResources(const IpuCoreResourceCounts& core,
                                                               const IpuMipiStreamCounts& mipi,
                                                               bool best_effort) {
  CHECK(kAllocNotAlloc == alloc_state_);
  UlxError status = AllocateMipiByCount(mipi);
  if (status != ULX_SUCCESS) return Finish(status);
  status = AllocateCoreByCount(core, best_effort);
  if (status != ULX_SUCCESS) ReleaseMipiLists();
  return Finish(status);
}

// Element i of each count list is the number of streams wanted from interface i. More entries than
// interfaces stops the program; fewer entries leave the remaining interfaces alone. A shortfall on
// one interface releases the streams of all earlier ones too, in both directions.
UlxError SimpleIpuResourceAllocator::AllocateMipiByCount(const IpuMipiStreamCounts& mipi) {
  const int32_t mipi_in_count = static_cast<int32_t>(mipi.input.size());
  const int32_t mipi_out_count = static_cast<int32_t>(mipi.output.size());
  CHECK(mipi_in_count >= 0);
  CHECK(mipi_in_count <= ipu_desc_->mipi_desc.num_mipi_input_interfaces);
  CHECK(mipi_out_count >= 0);
  CHECK(mipi_out_count <= ipu_desc_->mipi_desc.num_mipi_output_interfaces);
  Taken taken;
  for (const bool output : {false, true}) {
    const std::vector<int32_t>& wanted = output ? mipi.output : mipi.input;
    const auto& interfaces =
        output ? ipu_desc_->mipi_desc.output_interfaces : ipu_desc_->mipi_desc.input_interfaces;
    for (size_t i = 0; i < wanted.size() && i < interfaces.size(); ++i) {
      const MipiInterfaceDescription& interface = interfaces[i];
      int32_t got = 0;
      // Refused streams are passed over and later ones tried. With 2 wanted of 4 streams and
      // stream 0 in use, streams 1 and 2 are taken and the loop ends at got == 2.
      for (int32_t k = 0; k < interface.num_streams && got < wanted[i]; ++k) {
        const int32_t stream = interface.first_stream_id + k;
        const int32_t stream_irq = MipiInterrupt(output, stream);
        const bool stream_err = AllocateMipiStreamAndInterrupt(output, stream);
        if (stream_err) continue;
        // Stream k of an interface is served by channel k of that interface, so a busy channel
        // rules out its stream and no other channel is tried.
        const int32_t channel = interface.first_dma_channel_id + k;
        const bool dma_alloc_err = hal_->AllocateDmaChannel(channel) != 0;
        const bool int_alloc_err = hal_->AllocateInterrupt(channel) != 0;
        // Channel and interrupt must be granted or refused together; after this check one flag
        // speaks for both.
        CHECK(dma_alloc_err == int_alloc_err);
        if (dma_alloc_err) {
          // The stream cannot be served: give it back at once.
          Taken stream_only;
          (output ? stream_only.mipi_out : stream_only.mipi_in).push_back(stream);
          // The stream's interrupt was obtained along with it and has to go back as well, or it
          // would stay reserved without a stream.
          stream_only.mipi_stream_int.push_back(stream_irq);
          ReleaseTaken(&stream_only);
          continue;
        }
        (output ? taken.mipi_out : taken.mipi_in).push_back(stream);
        (output ? taken.mipi_out_dma : taken.mipi_in_dma).push_back(channel);
        (output ? taken.mipi_out_int : taken.mipi_in_int).push_back(channel);
        taken.mipi_stream_int.push_back(stream_irq);
        ++got;
      }
      // A count of 0 never enters the loop above and passes here, so it is a valid way to skip an
      // interface.
      if (got < wanted[i]) {
        LOG(ERROR) << "mipi" << ": unable to allocate " << wanted[i]
                   << " streams (dma channels & interrupts)"
                   << (output ? " for mipi output interface " : " for mipi input interface ") << i;
        ReleaseTaken(&taken);
        return ULX_RESOURCES_UNAVAILABLE;
      }
    }
  }
  KeepMipi(&taken);
  return ULX_SUCCESS;
}

// Takes the lowest free ids of each kind until the count is met. Without best_effort, a shortfall
// in one kind releases everything taken so far; with it, the call succeeds with fewer ids,
// possibly none. Member lists change only at the end, after all three kinds have passed.
UlxError SimpleIpuResourceAllocator::AllocateCoreByCount(const IpuCoreResourceCounts& core,
                                                         bool best_effort) {
  CHECK(ipu_desc_);
  CHECK(hal_);
  Taken taken;
  int32_t got = 0;
  for (int32_t stp = kFirstStpId; stp < kFirstStpId + ipu_desc_->num_stps && got < core.num_stps;
       ++stp) {
    const bool processor_alloc_err = hal_->AllocateProcessor(stp) != 0;
    const bool int_alloc_err = hal_->AllocateInterrupt(StpInterrupt(stp)) != 0;
    CHECK(processor_alloc_err == int_alloc_err);
    // A processor in use elsewhere is skipped rather than treated as a failure; the count check
    // after the loop decides whether enough were found.
    if (processor_alloc_err) continue;
    taken.stps.push_back(stp);
    taken.interrupts.push_back(StpInterrupt(stp));
    ++got;
  }
  if (got < core.num_stps && !best_effort) {
    LOG(ERROR) << "stp" << ": unable to allocate " << core.num_stps << " processors";
    ReleaseTaken(&taken);
    return ULX_RESOURCES_UNAVAILABLE;
  }
  // The counter is used again for each kind, so it must go back to 0 or processors would count as
  // line buffer pools.
  got = 0;
  for (int32_t lbp = 0; lbp < ipu_desc_->num_lbps && got < core.num_lbps; ++lbp) {
    if (hal_->AllocateLineBufferPool(lbp) != 0) continue;
    taken.lbps.push_back(lbp);
    ++got;
  }
  if (got < core.num_lbps && !best_effort) {
    LOG(ERROR) << "lbp" << ": unable to allocate " << core.num_lbps << " line buffer pools";
    ReleaseTaken(&taken);
    return ULX_RESOURCES_UNAVAILABLE;
  }
  got = 0;
  for (int32_t channel = 0; channel < ipu_desc_->dma_desc.num_channels &&
                            got < core.num_dma_channels;
       ++channel) {
    // Channels obtained for this allocator's own MIPI streams are already in the member lists and
    // must not be listed again as core channels.
    if (HeldForMipi(channel)) continue;
    const bool dma_alloc_err = hal_->AllocateDmaChannel(channel) != 0;
    const bool int_alloc_err = hal_->AllocateInterrupt(channel) != 0;
    CHECK(dma_alloc_err == int_alloc_err);
    if (dma_alloc_err) continue;
    taken.dma_channels.push_back(channel);
    taken.interrupts.push_back(channel);
    ++got;
  }
  if (got < core.num_dma_channels && !best_effort) {
    LOG(ERROR) << "dma_ch" << ": unable to allocate " << core.num_dma_channels << " channels";
    ReleaseTaken(&taken);
    return ULX_RESOURCES_UNAVAILABLE;
  }
  Append(&stp_ids_, &taken.stps);
  Append(&lbp_ids_, &taken.lbps);
  Append(&dma_channel_ids_, &taken.dma_channels);
  Append(&interrupt_ids_, &taken.interrupts);
  return ULX_SUCCESS;
}

// Same order and same undo as the request by count, but every named id must be obtained: there is
// no best effort here.
UlxError SimpleIpuResourceAllocator::AllocateSpecificResources(const IpuCoreResourceIds& core,
                                                               const IpuMipiStreamIds& mipi) {
  CHECK(kAllocNotAlloc == alloc_state_);
  UlxError status = AllocateMipiById(mipi);
  if (status != ULX_SUCCESS) return Finish(status);
  status = AllocateCoreById(core);
  if (status != ULX_SUCCESS) ReleaseMipiLists();
  return Finish(status);
}

// Unlike the core ids, an unknown stream id is not fatal to the program: it is logged and refuses
// the request. The first refusal releases all streams taken before it, inputs as well as outputs.
UlxError SimpleIpuResourceAllocator::AllocateMipiById(const IpuMipiStreamIds& mipi) {
  Taken taken;
  for (const bool output : {false, true}) {
    for (int32_t stream : output ? mipi.output : mipi.input) {
      const int32_t channel = MipiDmaChannel(output, stream);
      bool refused = false;
      if (channel < 0) {
        LOG(ERROR) << (output ? "Invalid Mipi Output stream id: " : "Invalid Mipi Input stream id: ")
                   << stream;
        refused = true;
      } else {
        const int32_t stream_irq = MipiInterrupt(output, stream);
        const bool stream_err = AllocateMipiStreamAndInterrupt(output, stream);
        if (stream_err) {
          refused = true;
        } else {
          (output ? taken.mipi_out : taken.mipi_in).push_back(stream);
          // The stream and its interrupt are recorded before the DMA channel is tried, so that the
          // shared refusal path below gives them back if the channel is busy.
          taken.mipi_stream_int.push_back(stream_irq);
          const bool dma_alloc_err = hal_->AllocateDmaChannel(channel) != 0;
          const bool int_alloc_err = hal_->AllocateInterrupt(channel) != 0;
          CHECK(dma_alloc_err == int_alloc_err);
          if (dma_alloc_err) {
            refused = true;
          } else {
            (output ? taken.mipi_out_dma : taken.mipi_in_dma).push_back(channel);
            (output ? taken.mipi_out_int : taken.mipi_in_int).push_back(channel);
          }
        }
      }
      if (refused) {
        LOG(ERROR) << "mipi" << ": unable to allocate "
                   << (output ? " specific streams (& dma channels & interrupts) for mipi output"
                              : " specific streams (& dma channels & interrupts) for mipi input");
        ReleaseTaken(&taken);
        return ULX_RESOURCES_UNAVAILABLE;
      }
    }
  }
  KeepMipi(&taken);
  return ULX_SUCCESS;
}

// An id out of range is a caller's error and stops the program, while an id in use returns
// ULX_RESOURCES_UNAVAILABLE after releasing what this call took. MIPI ids kept earlier are not
// touched here; the caller releases them.
UlxError SimpleIpuResourceAllocator::AllocateCoreById(const IpuCoreResourceIds& core) {
  CHECK(ipu_desc_);
  CHECK(hal_);
  const int32_t first_stp_id = kFirstStpId;
  const int32_t total_num_stps = ipu_desc_->num_stps;
  const int32_t total_num_lbps = ipu_desc_->num_lbps;
  const int32_t total_num_dma_channels = ipu_desc_->dma_desc.num_channels;
  Taken taken;
  for (int32_t stp_id : core.stp_ids) {
    CHECK(stp_id >= first_stp_id);
    CHECK(stp_id < first_stp_id + total_num_stps);
    const bool processor_alloc_err = hal_->AllocateProcessor(stp_id) != 0;
    const bool int_alloc_err = hal_->AllocateInterrupt(StpInterrupt(stp_id)) != 0;
    CHECK(processor_alloc_err == int_alloc_err);
    if (processor_alloc_err) {
      LOG(ERROR) << "stp" << ": unable to allocate specific processors";
      ReleaseTaken(&taken);
      return ULX_RESOURCES_UNAVAILABLE;
    }
    taken.stps.push_back(stp_id);
    taken.interrupts.push_back(StpInterrupt(stp_id));
  }
  for (int32_t lbp_id : core.lbp_ids) {
    CHECK(lbp_id >= 0);
    CHECK(lbp_id < total_num_lbps);
    if (hal_->AllocateLineBufferPool(lbp_id) != 0) {
      LOG(ERROR) << "lbp" << ": unable to allocate specific line buffer pools";
      ReleaseTaken(&taken);
      return ULX_RESOURCES_UNAVAILABLE;
    }
    taken.lbps.push_back(lbp_id);
  }
  for (int32_t dma_channel_id : core.dma_channel_ids) {
    CHECK(dma_channel_id >= 0);
    CHECK(dma_channel_id < total_num_dma_channels);
    const bool dma_alloc_err = hal_->AllocateDmaChannel(dma_channel_id) != 0;
    const bool int_alloc_err = hal_->AllocateInterrupt(dma_channel_id) != 0;
    CHECK(dma_alloc_err == int_alloc_err);
    if (dma_alloc_err) {
      LOG(ERROR) << "dma_ch" << ": unable to allocate specific channels";
      ReleaseTaken(&taken);
      return ULX_RESOURCES_UNAVAILABLE;
    }
    taken.dma_channels.push_back(dma_channel_id);
    taken.interrupts.push_back(dma_channel_id);
  }
  Append(&stp_ids_, &taken.stps);
  Append(&lbp_ids_, &taken.lbps);
  Append(&dma_channel_ids_, &taken.dma_channels);
  Append(&interrupt_ids_, &taken.interrupts);
  return ULX_SUCCESS;
}

// Spells out every core id of the chip, so the request fails as a whole if one of them cannot be
// had within the timeout. With 2 processors and 2 pools the lists are {1, 2} and {0, 1}.
UlxError SimpleIpuResourceAllocator::AllocateAllCoreResourcesBlocking(absl::Duration timeout) {
  IpuCoreResourceIds all;
  for (int32_t s = 0; s < ipu_desc_->num_stps; ++s) all.stp_ids.push_back(kFirstStpId + s);
  for (int32_t l = 0; l < ipu_desc_->num_lbps; ++l) all.lbp_ids.push_back(l);
  for (int32_t d = 0; d < ipu_desc_->dma_desc.num_channels; ++d) all.dma_channel_ids.push_back(d);
  return AllocateSpecificCoreResourcesBlocking(all, timeout);
}

UlxError SimpleIpuResourceAllocator::AllocateSpecificCoreResourcesBlocking(
    const IpuCoreResourceIds& core, absl::Duration timeout) {
  CHECK(kAllocNotAlloc == alloc_state_);
  return Finish(
      WaitForSpecificCoreResources(core.stp_ids, core.lbp_ids, core.dma_channel_ids, timeout));
}

// Translates the ids into one 64-bit mask per kind and requests them in a single HAL call, instead
// of one call per id. It does not touch alloc_state_; AllocateSpecificCoreResourcesBlocking does
// that through Finish. A negative timeout stops the program.
UlxError SimpleIpuResourceAllocator::WaitForSpecificCoreResources(
    const std::vector<int32_t>& stp_ids, const std::vector<int32_t>& lbp_ids,
    const std::vector<int32_t>& dma_channel_ids, absl::Duration timeout) {
  CHECK(ipu_desc_);
  CHECK(hal_);
  CHECK(timeout >= absl::ZeroDuration())
      << "Error: expected non-negative timeout; actual = " << timeout;
  const int32_t first_stp_id = kFirstStpId;
  const int32_t total_num_stps = ipu_desc_->num_stps;
  const int32_t total_num_lbps = ipu_desc_->num_lbps;
  const int32_t total_num_dma_channels = ipu_desc_->dma_desc.num_channels;
  const int32_t first_dma_interrupt = ipu_desc_->interrupt_desc.first_dma_channel_interrupt;
  uint64_t stp_mask = 0, lbp_mask = 0, dma_mask = 0, interrupt_mask = 0;
  for (int32_t stp_id : stp_ids) {
    CHECK(stp_id >= first_stp_id);
    CHECK(stp_id < first_stp_id + total_num_stps);
    // Shifting a 64-bit value by 64 or more is undefined in C++, so both bit numbers are checked
    // first. Processor 3 sets bit 3, value 8, in stp_mask; bit 0 stays clear because ids start at
    // 1.
    CHECK(stp_id < 64 && StpInterrupt(stp_id) < 64);
    stp_mask |= uint64_t{1} << stp_id;
    interrupt_mask |= uint64_t{1} << StpInterrupt(stp_id);
  }
  for (int32_t lbp_id : lbp_ids) {
    CHECK(lbp_id >= 0);
    CHECK(lbp_id < total_num_lbps);
    CHECK(lbp_id < 64);
    lbp_mask |= uint64_t{1} << lbp_id;
  }
  for (int32_t dma_channel_id : dma_channel_ids) {
    CHECK(dma_channel_id >= 0);
    CHECK(dma_channel_id < total_num_dma_channels);
    // Returning here needs no cleanup, because nothing has been requested from the HAL yet and the
    // masks are local.
    if (HeldForMipi(dma_channel_id)) {
      LOG(ERROR) << "dma_ch" << ": unable to allocate specific channel as"
                 << " it is allocated for MIPI";
      return ULX_RESOURCES_UNAVAILABLE;
    }
    CHECK(dma_channel_id < 64 && first_dma_interrupt + dma_channel_id < 64);
    dma_mask |= uint64_t{1} << dma_channel_id;
    interrupt_mask |= uint64_t{1} << (first_dma_interrupt + dma_channel_id);
  }
  // On refusal nothing is recorded or released, so this relies on the HAL keeping none of the
  // requested resources when the call fails.
  if (hal_->AllocateBulkResources(stp_mask, lbp_mask, dma_mask, interrupt_mask,
                                  absl::ToInt64Nanoseconds(timeout)) != 0) {
    LOG(ERROR) << "WaitForSpecificCoreResources failed; timeout value: " << timeout;
    return ULX_RESOURCES_UNAVAILABLE;
  }
  // The ids enter the member lists after the HAL has granted them, directly and without a Taken,
  // since no later step can fail.
  for (int32_t stp_id : stp_ids) {
    stp_ids_.push_back(stp_id);
    interrupt_ids_.push_back(StpInterrupt(stp_id));
  }
  lbp_ids_.insert(lbp_ids_.end(), lbp_ids.begin(), lbp_ids.end());
  for (int32_t dma_channel_id : dma_channel_ids) {
    dma_channel_ids_.push_back(dma_channel_id);
    interrupt_ids_.push_back(first_dma_interrupt + dma_channel_id);
  }
  return ULX_SUCCESS;
}

// Routes the interrupts of all held DMA channels and MIPI streams. It is all or nothing: one
// refused bind undoes the earlier ones, releases every resource, MIPI included, and marks the
// allocation as failed, so the allocator cannot be used as if it still held them.
UlxError SimpleIpuResourceAllocator::BindInterrupts() {
  if (alloc_state_ != kAllocSuccess) return ULX_INVALID_ARGUMENT;
  // Every bind as (kind, item, interrupt); the same list unbinds after a failure.
  enum Kind { kDma, kMipiIn, kMipiOut };
  struct Bind {
    Kind kind;
    int32_t item;
    int32_t interrupt;
  };
  std::vector<Bind> binds;
  for (int32_t channel : dma_channel_ids_) binds.push_back({kDma, channel, channel});
  for (int32_t stream : mipi_input_stream_ids_) {
    binds.push_back({kMipiIn, stream, MipiInterrupt(false, stream)});
  }
  for (int32_t stream : mipi_output_stream_ids_) {
    binds.push_back({kMipiOut, stream, MipiInterrupt(true, stream)});
  }
  // MIPI channels are ordinary DMA channels to the HAL, so they use the same kind as the core
  // channels; their streams were added separately above.
  for (int32_t channel : mipi_input_dma_channel_ids_) binds.push_back({kDma, channel, channel});
  for (int32_t channel : mipi_output_dma_channel_ids_) binds.push_back({kDma, channel, channel});
  // The interrupt is a separate argument so that one function can both bind, with the stored
  // number, and undo, with -1.
  auto apply = [this](const Bind& bind, int32_t interrupt) {
    switch (bind.kind) {
      case kDma:
        return hal_->BindDmaInterrupt(0, bind.item, interrupt);
      case kMipiIn:
        return hal_->BindMipiInputStreamInterrupt(bind.item, interrupt);
      case kMipiOut:
        return hal_->BindMipiOutputStreamInterrupt(bind.item, interrupt);
    }
    return -1;
  };
  size_t bound = 0;
  for (; bound < binds.size(); ++bound) {
    if (apply(binds[bound], binds[bound].interrupt) != 0) break;
  }
  if (bound == binds.size()) return ULX_SUCCESS;
  // The index "bound" is that of the refused bind, which is left out: if the third bind fails,
  // bound is 2 and entries 0 and 1 are undone. This happens before the release, while the channels
  // and streams still belong to this allocator.
  for (size_t i = 0; i < bound; ++i) apply(binds[i], -1);
  ReleaseAllLists();
  alloc_state_ = kAllocFailed;
  return ULX_FAILURE;
}

// Guards access to an id list: asking for it before a successful allocation, or after a failed
// one, stops the program instead of yielding an empty list. The result refers to the list passed
// in, not to a copy.
const std::vector<int32_t>& SimpleIpuResourceAllocator::Checked(
    const std::vector<int32_t>& list) const {
  CHECK(kAllocSuccess == alloc_state_);
  return list;
}
