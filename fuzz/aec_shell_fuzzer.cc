// The exposure plug-in's shell with lists from the host: create lists, destroy lists, parameter
// set lists and vendor-tag queries, each entry as large as the host states.
// The input is:
//   byte 0: the call (modulo 4: 0 a creation, 1 a destroy, 2 a parameter set, 3 a vendor-tag query);
//   byte 1: the camera whose object a destroy or set addresses (modulo 8), or the query's size word;
//   then entries, each: type (u8), size (u16, little-endian), then that many bytes of data (cut
//   short at the end of the input). A create entry of type 0 carries the host's log function in
//   place of its data (the host hands a function there, never bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "camera/stats/aec/camxae.h"
#include "fuzz/fuzz_support.h"

namespace {

void QuietLog(const char*, int, const char*, uint32_t, uint32_t, const char*, ...) {}

using Entry = fuzz_support::TypedEntry;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<Entry> entries = fuzz_support::TypedEntries(data + 2, size - 2);
  const uint32_t camera = data[1] % CamX::kAecMaxCameras;
  switch (data[0] % 4) {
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
      CamX::AECCustomData* instance = CamX::g_aec_instances[camera];
      if (instance == nullptr) break;
      std::vector<ChiAlgoListEntry> list;
      for (Entry& e : entries) {
        list.push_back({e.data.empty() ? nullptr : e.data.data(), static_cast<uint32_t>(e.data.size()), e.type});
      }
      ChiAlgoList setList{list.data(), static_cast<uint32_t>(list.size()), 0};
      instance->algo.AECSetParam(&instance->algo, &setList);
      break;
    }
    default: {
      ChiQueryVendorTag query{data[1], 0, nullptr};
      AECNodeQueryVendorTag(&query);
      break;
    }
  }
  return 0;
}
