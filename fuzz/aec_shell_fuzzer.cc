// The exposure plug-in's shell with lists from the host: create lists, destroy lists, parameter
// set lists, frames (input and output lists), get queries and vendor-tag queries, each entry as
// large as the host states.
// The input is:
//   byte 0: the call (modulo 6: 0 a creation, 1 a destroy, 2 a parameter set, 3 a vendor-tag query,
//   4 a frame, 5 a get query);
//   byte 1: the camera whose object a destroy, set, frame or get addresses (modulo 8; sets, frames
//   and gets create the camera first when it is not open), or the query's size word;
//   then entries, each: type (u8), size (u16, little-endian), then that many bytes of data (cut
//   short at the end of the input). A create entry of type 0 carries the host's log function in
//   place of its data (the host hands a function there, never bytes).
//
// Host records that carry pointers get them from the harness, pointing at buffers as large as the
// host contract says, with the rest of the record from the input: the tuning record (its mode list
// over the entry's own bytes, a scripted tuning manager), the touch-ROI and face lists (ten records
// from the entry's bytes), the Bayer grid and the Bayer exposure grid (regions for the largest grid
// the record may state), the histogram pointers, the output buffers (sizes from the input, never
// beyond the buffers) and the exposure-set entries. Video-HDR luma entries are the entry's bytes. Frame entries of type 6 (the statistics handle) pass no handle: the
// harness has no camera host.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "camera/stats/aec/camxae.h"
#include "camera/stats/aec/common/aec_tuning_types.h"
#include "camera/support/tuning/vtuning_manager.h"
#include "fuzz/fuzz_support.h"
#include "platform/camera/stats_bayer_grid.h"

namespace {

void QuietLog(const char*, int, const char*, uint32_t, uint32_t, const char*, ...) {}

using Entry = fuzz_support::TypedEntry;

// Answers every tuning request with the blob the harness made of the input's bytes (or none).
class ScriptedManager : public VTuningManager {
 public:
  VTuningHeader GetChromatixData(ChiTuningMode*, uint32_t) override {
    return VTuningHeader(blob.empty() ? nullptr : blob.data(), "fuzz", blob.size());
  }
  void PopulateChromatixData(VTuningData&) override {}
  void PopulateAFTuningData(VTuningData&) override {}
  std::vector<uint8_t> blob;
};

template <typename T>
T ReadAt(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset < bytes.size()) std::memcpy(&value, bytes.data() + offset, std::min(sizeof(T), bytes.size() - offset));
  return value;
}

template <typename T>
void WriteAt(std::vector<uint8_t>* bytes, size_t offset, T value) {
  if (bytes->size() >= offset + sizeof(T)) std::memcpy(bytes->data() + offset, &value, sizeof(T));
}

CamX::AECCustomData* OpenCamera(uint32_t camera) {
  if (CamX::g_aec_instances[camera] != nullptr) return CamX::g_aec_instances[camera];
  ChiCameraInfo info{0, camera, 0, {0, 0}, 0};
  ChiAlgoListEntry list[] = {{reinterpret_cast<void*>(&QuietLog), 8, kChiAecCreateLog},
                             {&info, sizeof(info), kChiAecCreateCameraInfo}};
  ChiAlgoList createList{list, 2, 0};
  ChiAECAlgorithm* algo = nullptr;
  CamX::CreateAECAlgoHandler(&createList, &algo);
  return reinterpret_cast<CamX::AECCustomData*>(algo);
}

// Buffers the harness points host records at.
struct HostBuffers {
  ScriptedManager manager;
  std::vector<uint8_t> records = std::vector<uint8_t>(10 * 20);
  std::vector<uint8_t> regions = std::vector<uint8_t>(CamX::kAecStatsPlaneRegions * 48);
  std::vector<uint32_t> bins = std::vector<uint32_t>(65536);
  std::vector<uint8_t> outputs[5] = {std::vector<uint8_t>(1240), std::vector<uint8_t>(40), std::vector<uint8_t>(20),
                                     std::vector<uint8_t>(8), std::vector<uint8_t>(24)};
  std::vector<uint8_t> exposureSets = std::vector<uint8_t>(3 * 32);
  std::deque<std::vector<uint8_t>> modeLists;
};

HostBuffers& Buffers() {
  static HostBuffers buffers;
  return buffers;
}

// Points the pointer-carrying set records at harness buffers.
void FixSetEntry(Entry* e) {
  HostBuffers& b = Buffers();
  switch (e->type) {
    case 1: {
      // The mode list and the blob are the entry's own bytes, kept for the whole input.
      b.modeLists.push_back(e->data);
      const std::vector<uint8_t>& modes = b.modeLists.back();
      // A tuning blob: the entry's bytes repeated to a length its first two bytes choose, from
      // none of the exposure section to all the groups after it.
      b.manager.blob.clear();
      if (!e->data.empty()) {
        const size_t cut = e->data.size() >= 2 ? static_cast<size_t>(e->data[0] | e->data[1] << 8) : 0;
        b.manager.blob.resize(kAecTuningSectionOffset + cut % (kAecTuningExtendedBytes + 1));
        for (size_t i = 0; i < b.manager.blob.size(); ++i) b.manager.blob[i] = e->data[i % e->data.size()];
      }
      ChiTuningRecord record{};
      record.pTuningModes = modes.data();
      record.numTuningModes = std::min(ReadAt<uint32_t>(modes, 16), static_cast<uint32_t>(modes.size() / 8));
      record.pTuningManager = ReadAt<uint8_t>(modes, 0) % 4 == 0 ? nullptr : &b.manager;
      e->data.assign(reinterpret_cast<uint8_t*>(&record), reinterpret_cast<uint8_t*>(&record) + sizeof(record));
      break;
    }
    case 9:
    case 10: {
      if (e->data.size() < 12) break;
      std::fill(b.records.begin(), b.records.end(), 0);
      std::memcpy(b.records.data(), e->data.data() + 12, std::min(b.records.size(), e->data.size() - 12));
      WriteAt<const void*>(&e->data, 0, b.records.data());
      break;
    }
    default: break;
  }
}

void RunFrame(CamX::AECCustomData* instance, std::vector<Entry>& entries, uint8_t sizes) {
  HostBuffers& b = Buffers();
  std::vector<ChiAlgoListEntry> list;
  for (Entry& e : entries) {
    if ((e.type == kChiAecInputBayerGrid || e.type == kChiAecInputBayerExposure) &&
        e.data.size() >= sizeof(StatsBayerGrid)) {
      WriteAt<const uint8_t*>(&e.data, offsetof(StatsBayerGrid, regionData),
                              ReadAt<uint8_t>(e.data, 60) % 8 == 0 ? nullptr : b.regions.data());
    }
    if (e.type == kChiAecInputBayerHist && e.data.size() >= sizeof(StatsBayerHist)) {
      for (int i = 0; i < 4; ++i) WriteAt<const uint32_t*>(&e.data, 8 + 8 * i, b.bins.data());
      WriteAt<uint32_t>(&e.data, 4, ReadAt<uint32_t>(e.data, 4) % 65537);
    }
    void* pointer = e.data.empty() ? nullptr : e.data.data();
    if (e.type == kChiAecInputStatsHandle) pointer = nullptr;
    list.push_back({pointer, static_cast<uint32_t>(e.data.size()), e.type});
  }
  ChiAlgoList inputs{list.data(), static_cast<uint32_t>(list.size()), 0};
  ChiAecExposureSets sets{b.exposureSets.data(), 3u + (sizes & 1u), (sizes & 2u) != 0 ? 16u : 32u, 0, 0};
  std::memcpy(b.outputs[4].data(), &sets, sizeof(sets));
  ChiAlgoOutputEntry outputs[5];
  for (uint32_t t = 0; t < 5; ++t) {
    const uint32_t full = static_cast<uint32_t>(b.outputs[t].size());
    outputs[t] = {b.outputs[t].data(), (sizes & (4u << (t % 5))) != 0 ? full - 1 : full, 0, t, 0};
  }
  ChiAlgoOutputList outputList{outputs, 5, 0};
  instance->algo.AECProcess(&instance->algo, &inputs, &outputList);
}

void RunGet(CamX::AECCustomData* instance, std::vector<Entry>& entries, uint8_t type) {
  HostBuffers& b = Buffers();
  std::vector<ChiAlgoGetInput> inputs;
  for (Entry& e : entries) {
    // A snapshot request is three words; shorter entries are padded by the harness.
    if (e.type == 1 && e.data.size() < sizeof(ChiAecSnapshotQuery)) e.data.resize(sizeof(ChiAecSnapshotQuery));
    inputs.push_back({e.type, 0, e.data.empty() ? nullptr : e.data.data()});
  }
  ChiAecExposureSets sets{b.exposureSets.data(), 3, 32, 0, 0};
  std::memcpy(b.outputs[4].data(), &sets, sizeof(sets));
  // A get numbers its outputs apart from a frame: each of its types gets the buffer of that output,
  // the exposure sets the one that holds the host's sets record (the frame info buffer goes out
  // under a type the get does not know).
  struct GetOutput {
    uint32_t type;
    size_t buffer;
  };
  constexpr GetOutput kGetOutputs[5] = {{kChiAecGetOutputFrameControl, 1},
                                        {kChiAecGetOutputExposureSets, 4},
                                        {kChiAecGetOutputLEDCurrents, 3},
                                        {kChiAecGetOutputExifInfo, 2},
                                        {8, 0}};
  ChiAlgoOutputEntry outputs[6];
  for (uint32_t t = 0; t < 5; ++t) {
    std::vector<uint8_t>& buffer = b.outputs[kGetOutputs[t].buffer];
    outputs[t] = {buffer.data(), static_cast<uint32_t>(buffer.size()), 0, kGetOutputs[t].type, 0};
  }
  outputs[5] = {nullptr, 0, 0, 9, 0};
  ChiAlgoGetParam query{type, 0, inputs.data(), static_cast<uint32_t>(inputs.size()), 0, outputs, 6, 0};
  instance->algo.AECGetParam(&instance->algo, &query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<Entry> entries = fuzz_support::TypedEntries(data + 2, size - 2);
  Buffers().modeLists.clear();
  const uint32_t camera = data[1] % CamX::kAecMaxCameras;
  switch (data[0] % 6) {
    case 0: {
      std::vector<ChiAlgoListEntry> list;
      for (Entry& e : entries) {
        void* pointer = e.data.empty() ? nullptr : e.data.data();
        if (e.type == kChiAecCreateLog && pointer != nullptr) pointer = reinterpret_cast<void*>(&QuietLog);
        list.push_back({pointer, static_cast<uint32_t>(e.data.size()), e.type});
      }
      ChiAlgoList createList{list.data(), static_cast<uint32_t>(list.size()), 0};
      ChiAECAlgorithm* algo = nullptr;
      CamX::CreateAECAlgoHandler(&createList, &algo);
      break;
    }
    case 1: {
      std::vector<ChiAlgoDestroyEntry> list;
      for (Entry& e : entries) {
        list.push_back({e.type, 0, e.data.empty() ? nullptr : e.data.data(), static_cast<uint32_t>(e.data.size()), 0});
      }
      ChiAlgoDestroyList destroyList{list.data(), static_cast<uint32_t>(list.size()), 0};
      CamX::AECCustomData* instance = CamX::g_aec_instances[camera];
      AECDestroy(instance != nullptr ? &instance->algo : nullptr, &destroyList);
      break;
    }
    case 2: {
      CamX::AECCustomData* instance = OpenCamera(camera);
      if (instance == nullptr) break;
      std::vector<ChiAlgoListEntry> list;
      for (Entry& e : entries) {
        FixSetEntry(&e);
        list.push_back({e.data.empty() ? nullptr : e.data.data(), static_cast<uint32_t>(e.data.size()), e.type});
      }
      ChiAlgoList setList{list.data(), static_cast<uint32_t>(list.size()), 0};
      instance->algo.AECSetParam(&instance->algo, &setList);
      break;
    }
    case 4: {
      CamX::AECCustomData* instance = OpenCamera(camera);
      if (instance != nullptr) RunFrame(instance, entries, data[1] >> 3);
      break;
    }
    case 5: {
      CamX::AECCustomData* instance = OpenCamera(camera);
      if (instance != nullptr) RunGet(instance, entries, data[1] >> 3);
      break;
    }
    case 3: {
      ChiQueryVendorTag query{data[1], 0, nullptr};
      AECNodeQueryVendorTag(&query);
      break;
    }
  }
  return 0;
}
