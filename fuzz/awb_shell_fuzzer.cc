// The white-balance plug-in's shell with lists and records from the host: the per-frame input and
// output lists, parameter set lists and get records, each entry as large as the host states.
// The input is:
//   byte 0: the call (modulo 3: 0 a frame, 1 a parameter set, 2 a parameter get);
//   byte 1: for a get, the get type (modulo 10); for a frame, the output types asked (bit k: type k,
//           and bit 7 halves every output buffer);
//   then entries, each: type (u8), size (u16, little-endian), then that many bytes of data (cut
//   short at the end of the input). Frame entries of type 1 become a statistics grid whose header
//   and regions come from the data; pointers inside set records are cleared (the host hands its
//   own pointers there). Get entries give the output buffers (their data is the buffer size).
// One algorithm object, created through the host stand-in with a generated tuning, serves every
// input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "camera/stats/awb/awb_chi_shell.h"
#include "camera/stats/awb/awb_core_test_support.h"
#include "fuzz/fuzz_support.h"
#include "platform/camera/camera_host.h"

namespace {

struct Fixture {
  camera_host::CameraHost host;
  ChiAWBAlgorithm* algo = nullptr;
  std::unique_ptr<awb_algo_tuning_adapter> adapter;
};

Fixture& Shared() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    made->host.AttachEntry(ChiAWBAlgorithmEntry);
    camera_host::OpenOptions o;
    if (made->host.Open(o, &made->algo) != 0 || made->algo == nullptr) abort();
    auto* object = reinterpret_cast<CamX::AWBInternalDataType*>(made->algo);
    auto* iface = static_cast<_awb_interface_t*>(object->interfaceHandle);
    made->adapter = awb_testing::GeneratedAdapter(0);
    made->adapter->frame_skip_enable = 0;
    made->adapter->cfs_enable = 0;
    if (awb_testing::LoadTuning(static_cast<_awb_internal_control*>(iface->handle), made->adapter.get()) != 0) abort();
    made->host.metadata().SetStatic(camera_host::kTagLensFacing, {1, 0, 0, 0});
    return made;
  }();
  return *f;
}

using Entry = fuzz_support::TypedEntry;

void ClearPointer(std::vector<uint8_t>& d, size_t offset) {
  if (d.size() >= offset + 8) std::memset(d.data() + offset, 0, 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Fixture& f = Shared();
  CamX::AWBModuleState& m = CamX::AWBModule();
  m.g_awbFlashState = 0;
  m.g_awbPrevFlashState = 0;
  m.g_awbFlashType = 0;
  m.g_awbFlashOutputState = 0;
  std::vector<Entry> entries = fuzz_support::TypedEntries(data + 2, size - 2);
  std::vector<ChiAlgoListEntry> list;
  std::vector<std::unique_ptr<StatsBayerGrid>> grids;
  std::vector<std::vector<uint8_t>> regions;

  switch (data[0] % 3) {
    case 0: {
      for (Entry& e : entries) {
        if (e.type == 1 && e.data.size() >= 8) {
          auto grid = std::make_unique<StatsBayerGrid>();
          grid->horizontalRegions = e.data[0];
          grid->verticalRegions = e.data[1];
          grid->totalRegions = static_cast<uint32_t>(e.data[0]) * e.data[1];
          grid->regionWidth = e.data[2];
          grid->regionHeight = e.data[3];
          grid->bitDepth = e.data[4];
          grid->flags = (e.data[5] & 1) != 0 ? kStatsBayerGridTwoSetsFlag : 0u;
          grid->bitDepthNotTaken = e.data[6] & 1u;
          regions.emplace_back(static_cast<size_t>(grid->totalRegions) * grid->RecordBytes(), 0);
          const size_t payload = e.data.size() - 8;
          if (payload > 0) {
            for (size_t k = 0; k < regions.back().size(); ++k) regions.back()[k] = e.data[8 + k % payload];
          }
          grid->regionData = regions.back().data();
          grids.push_back(std::move(grid));
          list.push_back({grids.back().get(), static_cast<uint32_t>(sizeof(StatsBayerGrid)), 1});
        } else if (e.type != 1) {
          list.push_back({e.data.empty() ? nullptr : e.data.data(), static_cast<uint32_t>(e.data.size()), e.type});
        }
      }
      const uint8_t asked = data[1];
      std::vector<std::vector<uint8_t>> buffers;
      std::vector<ChiAlgoOutputEntry> outputs;
      buffers.reserve(13);
      for (uint32_t t = 0; t < 13; ++t) {
        if (t < 7 && (asked & (1u << t)) == 0) continue;
        uint32_t bytes = std::max<uint32_t>(AWBOutputDataBytes(t), 16);
        if ((asked & 0x80u) != 0) bytes /= 2;
        buffers.emplace_back(bytes, 0);
        outputs.push_back({buffers.back().data(), bytes, 0, t, 0});
      }
      ChiAlgoList inputs{list.data(), static_cast<uint32_t>(list.size()), 0};
      ChiAlgoOutputList out{outputs.data(), static_cast<uint32_t>(outputs.size()), 0};
      f.algo->AWBProcess(f.algo, &inputs, &out);
      break;
    }
    case 1: {
      for (Entry& e : entries) {
        if (e.type == 1) ClearPointer(e.data, 64);  // the sensor name
        if (e.type == 3) {
          ClearPointer(e.data, 8);   // the mode list
          ClearPointer(e.data, 24);  // the tuning manager
        }
        list.push_back({e.data.empty() ? nullptr : e.data.data(), static_cast<uint32_t>(e.data.size()), e.type});
      }
      ChiAlgoList params{list.data(), static_cast<uint32_t>(list.size()), 0};
      f.algo->AWBSetParam(f.algo, &params);
      break;
    }
    default: {
      std::vector<std::vector<uint8_t>> buffers;
      std::vector<ChiAlgoOutputEntry> outputs;
      buffers.reserve(entries.size() + 13);
      // The nested output list of get types 1 and 2.
      std::vector<ChiAlgoOutputEntry> nested;
      for (uint32_t t = 0; t < 13; ++t) {
        buffers.emplace_back(std::max<uint32_t>(AWBOutputDataBytes(t), 4), 0);
        nested.push_back({buffers.back().data(), static_cast<uint32_t>(buffers.back().size()), 0, t, 0});
      }
      ChiAlgoOutputList nestedList{nested.data(), static_cast<uint32_t>(nested.size()), 0};
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i == 1 && entries[i].data.size() >= 1 && (entries[i].data[0] & 1) != 0) {
          outputs.push_back({&nestedList, sizeof(nestedList), 0, 0, 0});
          continue;
        }
        buffers.emplace_back(entries[i].data.size(), 0);
        outputs.push_back({buffers.back().empty() ? nullptr : buffers.back().data(),
                           static_cast<uint32_t>(buffers.back().size()), 0, 0, 0});
      }
      m.g_awbFlashOutputState = (data[1] & 0x80u) != 0 ? 2 : 0;
      ChiAlgoGetParam get{};
      get.type = data[1] % 10u;
      get.pOutputs = outputs.empty() ? nullptr : outputs.data();
      get.outputCount = static_cast<uint32_t>(outputs.size());
      f.algo->AWBGetParam(f.algo, &get);
      break;
    }
  }
  return 0;
}
