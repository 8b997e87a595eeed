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

namespace {

void QuietLog(const char*, int, const char*, uint32_t, uint32_t, const char*, ...) {}

struct Entry {
  uint8_t type;
  std::vector<uint8_t> data;
};

std::vector<Entry> Entries(const uint8_t* data, size_t size) {
  std::vector<Entry> entries;
  size_t at = 0;
  while (at + 3 <= size && entries.size() < 32) {
    Entry e;
    e.type = data[at];
    const size_t want = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
    at += 3;
    const size_t take = std::min(want, size - at);
    e.data.assign(data + at, data + at + take);
    at += take;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<Entry> entries = Entries(data + 2, size - 2);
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
