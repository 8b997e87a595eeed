// A data blob recreated from a precompiled graph, as the loader fills it: the shape, element type,
// locations, parameters and host memory come from the input and go through the loader's checks;
// whatever passes them is entered into a blob and an application and used as the host uses them
// (parameter reads and writes, indexing by location, lookups, the text form) without reaching a
// fatal check. Layout: dimensions, extents (8 bytes each), data type, location count and locations
// (node kind, node id, memory type, offset), parameter count and parameters (name byte, base index),
// host size, then parameter writes (parameter number, value).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ipu/compiler/mapping/compiled_application.h"
#include "ipu/hal/hardware_setup.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <typename T>
  T Take() {
    T value{};
    const size_t n = size_ - pos_ < sizeof(T) ? size_ - pos_ : sizeof(T);
    std::memcpy(&value, data_ + pos_, n);
    pos_ += n;
    return value;
  }
  bool empty() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The fuzzer's own bound on host memory it hands out.
constexpr int64_t kMaxHostBytes = 1 << 16;

IpuDescription Device() {
  IpuDescription desc;
  desc.num_stps = 4;
  desc.stp_desc.scalar_memory_entries_ = 256;
  desc.stp_desc.const_memory_entries_ = 128;
  desc.stp_desc.private_memory_entries_ = 8;
  desc.stp_desc.simd_width_ = 16;
  desc.stp_desc.simd_height_ = 16;
  return desc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const IpuDescription device = Device();
  Reader in(data, size);
  std::string error;

  const int64_t dimensions = in.Take<int8_t>();
  std::vector<int64_t> extents;
  for (int64_t i = 0; i < dimensions && i < 8; ++i) extents.push_back(in.Take<int64_t>());
  if (!mapping::ValidateBlobShape(dimensions, extents, &error)) return 0;
  const int64_t data_type = in.Take<int8_t>();
  if (!mapping::ValidateBlobDataType(data_type, &error)) return 0;

  auto blob = std::make_unique<mapping::DataBlob>("fuzz.data", "fuzz");
  blob->set_data_type(static_cast<common::software::DataType>(data_type));
  blob->SetDimensions(static_cast<int32_t>(dimensions));
  for (size_t i = 0; i < extents.size(); ++i) blob->SetExtent(static_cast<int32_t>(i), static_cast<int32_t>(extents[i]));

  std::vector<mapping::MemoryLocation> locations(in.Take<uint8_t>() % 8);
  for (mapping::MemoryLocation& location : locations) {
    location.memory_identifier.node.type = static_cast<common::hardware::NodeType>(in.Take<int8_t>());
    location.memory_identifier.node.id = in.Take<int32_t>();
    location.memory_identifier.type = static_cast<common::hardware::MemoryType>(in.Take<int32_t>());
    location.offset = in.Take<int32_t>();
  }
  if (!mapping::ValidateBlobLocations(locations, device, &error)) return 0;
  for (const mapping::MemoryLocation& location : locations) blob->AddLocation(location);

  std::vector<std::string> names;
  const int parameters = in.Take<uint8_t>() % 8;
  for (int p = 0; p < parameters; ++p) {
    const std::string name(1, static_cast<char>('a' + in.Take<uint8_t>() % 4));
    const int64_t base_index = in.Take<int64_t>();
    if (!mapping::ValidateBlobParameter(*blob, name, base_index, &error)) return 0;
    blob->AddParameter(name, static_cast<int32_t>(base_index));
    names.push_back(name);
  }

  const int64_t host_bytes = in.Take<int64_t>();
  if (!mapping::ValidateHostMemorySize(*blob, host_bytes, &error)) return 0;
  if (host_bytes > kMaxHostBytes) return 0;
  blob->SetHostMemory(new uint8_t[host_bytes](), static_cast<int32_t>(host_bytes));

  // Writes and reads at each parameter's own entry.
  if (blob->data_type() == common::software::DATA_TYPE_INT16) {
    while (!in.empty() && !names.empty()) {
      const std::string& name = names[in.Take<uint8_t>() % names.size()];
      const int16_t value = in.Take<int16_t>();
      blob->UpdateParameter(name, value, 0);
      if (blob->ReadParameter(name, 0) != value) __builtin_trap();
    }
  }

  std::ostringstream text;
  text << *blob;
  mapping::CompiledApplication application(1);
  mapping::DataBlob* held = blob.release();
  application.AddDataBlob(held);
  application.IndexBlobsByLocation(device.num_stps);
  for (int32_t stp = 1; stp <= device.num_stps; ++stp) {
    if (application.HasStpScalarConstants(stp)) application.GetStpScalarConstants(stp);
    for (const std::string& name : names) {
      if (application.FindBlob({common::hardware::STP_NODE, stp}, name) == nullptr &&
          !locations.empty() && locations[0].memory_identifier.node.id == stp) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
