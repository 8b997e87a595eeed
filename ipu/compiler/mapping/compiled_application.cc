/*
 * Keeps the constant data of a compiled pipeline as blobs and answers where each blob and
 * parameter lies. A blob is built in order: shape and element type first, because parameter
 * indices are checked against the entry count, then parameters, locations and the host copy that
 * int16 reads and writes go through. CompiledApplication takes ownership of finished blobs,
 * numbers them, and derives per-processor and vector-memory lists from their locations on request.
 * Broken rules in these operations stop the program, so the Validate functions at the end test
 * similar rules beforehand and report a reason instead.
 */
#include "ipu/compiler/mapping/compiled_application.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>

#include "base/logging.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/hal/ipu_types.h"

// Lives outside the mapping namespace, like ParameterInfo itself, so that argument-dependent
// lookup finds it. The flags are turned into ints, which keeps the text at 0 or 1 even on a stream
// set to boolalpha.
std::ostream& operator<<(std::ostream& os, const ParameterInfo& info) {
  return os << "[" << info.data_type << ":early " << (info.early ? 1 : 0) << ":scalar "
            << (info.scalar ? 1 : 0) << ":size " << info.size << "]";
}

namespace mapping {

using common::hardware::MemoryType;

// ---------------------------------------------------------------------------------------------
// CompiledMemoryBlob

CompiledMemoryBlob::CompiledMemoryBlob(const std::string& name) : name_(name) {}

// Only a copy handed over through SetHostMemory is freed, with delete[] to match its new[]
// allocation. An owned null address stops the program here.
CompiledMemoryBlob::~CompiledMemoryBlob() {
  if (owns_host_memory_) {
    CHECK(host_address_);
    delete[] host_address_;
  }
}

bool CompiledMemoryBlob::IsDataBlob() const { return false; }

// All locations of a blob share one memory type but may lie on different nodes.
// IndexBlobsByLocation relies on this when it sorts a blob by the first location it sees.
void CompiledMemoryBlob::AddLocation(const MemoryLocation& location) {
  for (const MemoryLocation& l : locations_) {
    CHECK_NE(location, l);
    CHECK(location.memory_identifier.type == l.memory_identifier.type);
  }
  locations_.push_back(location);
}

// The old copy is freed before the new address is stored, so `address` must not be the copy the
// blob already owns. Replacing a copy also requires the old one to have a size above zero.
void CompiledMemoryBlob::SetHostMemory(uint8_t* address, int32_t size_in_bytes) {
  if (owns_host_memory_) {
    CHECK(host_size_in_bytes_ > 0);
    CHECK(host_address_);
    delete[] host_address_;
  } else {
    CHECK(!host_address_);
    CHECK(0 == host_size_in_bytes_);
  }
  host_address_ = address;
  host_size_in_bytes_ = size_in_bytes;
  owns_host_memory_ = true;
}

DataBlob* CompiledMemoryBlob::ToDataBlob() {
  DataBlob* data_blob = IsDataBlob() ? static_cast<DataBlob*>(this) : nullptr;
  CHECK(data_blob);
  return data_blob;
}

const DataBlob* CompiledMemoryBlob::ToDataBlob() const {
  // Casting away const is harmless because the other overload only tests the kind of blob and
  // changes nothing.
  return const_cast<CompiledMemoryBlob*>(this)->ToDataBlob();
}

std::ostream& operator<<(std::ostream& os, const CompiledMemoryBlob& blob) {
  os << "[" << blob.name() << ":";
  if (!blob.IsDataBlob()) LOG(FATAL) << "Unreachable code ";
  const DataBlob* data_blob = blob.ToDataBlob();
  os << data_blob->buffer_name() << ":data:" << data_blob->data_type() << ":";
  if (blob.host_address() != nullptr) {
    // Without the cast the stream would take the uint8_t pointer for a character string and print
    // the bytes it points to.
    os << static_cast<const void*>(blob.host_address()) << ":";
  } else {
    os << "null:";
  }
  os << "size " << blob.host_size_in_bytes() << ":";
  for (const MemoryLocation& location : blob.locations()) os << location << ":";
  return os << "]";
}

// ---------------------------------------------------------------------------------------------
// DataBlob

DataBlob::DataBlob(const std::string& name, const std::string& buffer_name)
    : CompiledMemoryBlob(name), buffer_name_(buffer_name) {}

bool DataBlob::IsDataBlob() const { return true; }

// Must come before SetExtent, which accepts only indices below this count. Extents are left as
// they are, so a dimension without a SetExtent call keeps 0 and makes num_entries() 0.
void DataBlob::SetDimensions(int32_t num_dimensions) {
  CHECK_LE(num_dimensions, kMaxDimensions);
  dimensions_ = num_dimensions;
}

void DataBlob::SetExtent(int32_t index, int32_t extent) {
  CHECK_LT(index, dimensions_);
  extents_[index] = extent;
}

// The product is tested after each factor. With non-negative extents both operands then fit 31
// bits, so the 64-bit multiplication cannot overflow before the check sees it. Extents 64 and 4
// give 1, 64, 256.
int32_t DataBlob::num_entries() const {
  int64_t entries = 1;
  for (int32_t i = 0; i < dimensions_; ++i) {
    entries *= extents_[i];
    CHECK_LE(entries, INT32_MAX);
  }
  return static_cast<int32_t>(entries);
}

// The shape must be set first: a blob without dimensions counts one entry and accepts no index
// above 0. Repeating a name with the same index changes nothing, as emplace keeps the present
// entry. Several names may share one index.
void DataBlob::AddParameter(const std::string& parameter_name, int32_t base_index) {
  if (HasParameter(parameter_name)) {
    CHECK_EQ(data_parameter_to_location_map_.at(parameter_name), base_index);
  }
  CHECK_LT(base_index, num_entries()) << parameter_name;
  data_parameter_to_location_map_.emplace(parameter_name, base_index);
}

bool DataBlob::HasParameter(const std::string& parameter_name) const {
  return data_parameter_to_location_map_.count(parameter_name) != 0;
}

int32_t DataBlob::GetParameterLocation(const std::string& parameter_name) const {
  auto iter = data_parameter_to_location_map_.find(parameter_name);
  CHECK(iter != data_parameter_to_location_map_.end());
  return iter->second;
}

// The map leads from name to index, so the reverse lookup scans all entries. An index without a
// name stops the program, so callers must ask only for indices that were entered.
std::string DataBlob::GetParameterName(int32_t base_index) const {
  for (const auto& entry : data_parameter_to_location_map_) {
    if (entry.second == base_index) return entry.first;
  }
  LOG(FATAL) << "Unreachable code ";
  return std::string();
}

std::string DataBlob::GetSingleParameterName() const {
  CHECK(data_parameter_to_location_map_.size() == 1);
  return data_parameter_to_location_map_.begin()->first;
}

std::vector<std::string> DataBlob::GetParameterNames() const {
  std::vector<std::string> names;
  for (const auto& entry : data_parameter_to_location_map_) names.push_back(entry.first);
  return names;
}

// Common guard of the int16 reads and writes. The index is widened before adding 1 so that
// INT32_MAX does not overflow. Index 3 needs (3 + 1) * 2 = 8 bytes of host copy; a blob without
// one has size 0 and fails for index 0 already.
void DataBlob::CheckInt16Entry(int32_t index) const {
  CHECK(common::software::DATA_TYPE_INT16 == data_type_);
  CHECK(index < num_entries());
  CHECK(index >= 0);
  // The whole 16-bit entry must lie inside the host copy.
  CHECK((int64_t{index} + 1) * common::software::GetDataTypeSizeInBytes(data_type_) <=
        host_size_in_bytes());
}

// A parameter based at entry 4 with `array_index` 2 writes entry 6, at byte 12. The bounds tested
// are those of the blob, since a parameter's own length is not stored here.
void DataBlob::UpdateParameter(const std::string& parameter_name, int16_t value, int32_t array_index) {
  VLOG(1) << "Updating parameter in int16: name " << parameter_name << " value " << value
          << " array_index " << array_index << " in " << name();
  CHECK(HasParameter(parameter_name));
  UpdateParameterInt16(value, GetParameterLocation(parameter_name) + array_index);
}

void DataBlob::UpdateParameterInt16(int16_t value, int32_t index) {
  VLOG(1) << "Updating parameter in int16: value " << value << ", index " << index << " in " << name();
  CheckInt16Entry(index);
  // The host copy is a plain byte array, so memcpy is used to avoid relying on its alignment for
  // int16_t.
  std::memcpy(host_address() + int64_t{index} * 2, &value, sizeof(value));
}

int16_t DataBlob::ReadParameter(const std::string& parameter_name, int32_t index) const {
  VLOG(1) << "Reading parameter in int16: name " << parameter_name << ", index " << index;
  CHECK(common::software::DATA_TYPE_INT16 == data_type_);
  CHECK(HasParameter(parameter_name));
  // The sum is formed in 64 bits and compared with INT32_MAX before the cast below, so a large
  // index cannot wrap round to a valid entry.
  const int64_t entry = int64_t{GetParameterLocation(parameter_name)} + index;
  CHECK(entry <= INT32_MAX);
  CheckInt16Entry(static_cast<int32_t>(entry));
  int16_t value = 0;
  std::memcpy(&value, host_address() + entry * 2, sizeof(value));
  return value;
}

bool DataBlob::IsIpuParamsBlob() const {
  static const char kSuffix[] = ".ipu_params";
  const size_t suffix_length = sizeof(kSuffix) - 1;
  // The suffix has 11 characters. Names of 10 or fewer are rejected first, because the unsigned
  // subtraction would wrap for them; a name that is just the suffix counts as a match.
  return buffer_name_.size() > suffix_length - 1 &&
         buffer_name_.compare(buffer_name_.size() - suffix_length, suffix_length, kSuffix) == 0;
}

// ---------------------------------------------------------------------------------------------
// CompiledApplication

CompiledApplication::CompiledApplication(int32_t program_type) : program_type_(program_type) {}

// `blobs_` is the owning list. The id map and the lists made by IndexBlobsByLocation hold the same
// pointers without owning them.
CompiledApplication::~CompiledApplication() {
  for (CompiledMemoryBlob* blob : blobs_) delete blob;
}

// Ids count up from 0, so a blob's id is also its position in `blobs_`. Add a blob only once, as
// the destructor deletes every entry. The location lists do not include the new blob until
// IndexBlobsByLocation runs again, which the cleared flag records.
void CompiledApplication::AddDataBlob(DataBlob* blob) {
  blob->id_ = next_data_blob_id_++;
  auto pair = data_blob_by_id_map_.emplace(blob->id_, blob);
  CHECK(pair.second);
  blobs_.push_back(blob);
  blobs_indexed_ = false;
}

CompiledMemoryBlob* CompiledApplication::GetDataBlob(int32_t id) const {
  auto it = data_blob_by_id_map_.find(id);
  CHECK(it != data_blob_by_id_map_.end());
  return it->second;
}

std::vector<CompiledMemoryBlob*> CompiledApplication::GetBlobsWithParameter(
    const std::string& parameter_name) const {
  std::vector<CompiledMemoryBlob*> found;
  for (CompiledMemoryBlob* blob : blobs_) {
    if (blob->HasParameter(parameter_name)) found.push_back(blob);
  }
  return found;
}

CompiledMemoryBlob* CompiledApplication::FindBlob(const common::hardware::NodeIdentifier& node,
                                                  const std::string& parameter_name) const {
  for (CompiledMemoryBlob* blob : blobs_) {
    for (const MemoryLocation& location : blob->locations()) {
      if (location.memory_identifier.node == node) {
        if (blob->HasParameter(parameter_name)) return blob;
        // The parameter test does not depend on the location, so further locations on the same
        // node could not change the answer.
        break;
      }
    }
  }
  return nullptr;
}

bool CompiledApplication::HasParameter(const std::string& parameter_name) const {
  return parameter_infos_.count(parameter_name) != 0;
}

// Stricter than the blob's AddParameter: a name already present stops the program even with equal
// information, so test HasParameter first. This map is separate from the names inside the blobs,
// and neither is updated from the other.
void CompiledApplication::AddParameter(const std::string& parameter_name, const ParameterInfo& info) {
  CHECK(!HasParameter(parameter_name));
  parameter_infos_.emplace(parameter_name, info);
}

const ParameterInfo& CompiledApplication::GetParameterInfo(const std::string& parameter_name) const {
  CHECK(HasParameter(parameter_name));
  return parameter_infos_.at(parameter_name);
}

// Give the blobs their locations before calling this; AddLocation does not clear the indexed flag.
// The lists are rebuilt from empty, so repeated calls do not duplicate entries.
void CompiledApplication::IndexBlobsByLocation(int32_t num_stps) {
  stp_scalar_constants_.clear();
  vector_memory_blobs_.clear();
  for (CompiledMemoryBlob* blob : blobs_) {
    if (!blob->IsDataBlob()) continue;
    DataBlob* data_blob = blob->ToDataBlob();
    for (const MemoryLocation& location : blob->locations()) {
      const MemoryType type = location.memory_identifier.type;
      if (type == common::hardware::STP_VECTOR_MEMORY ||
          type == common::hardware::STP_VECTOR_BROADCAST_MEMORY) {
        vector_memory_blobs_.push_back(data_blob);
        // One entry per blob is enough here, however many processors hold it, and its other
        // locations have the same memory type. Scalar blobs differ: they get one placement for
        // each location.
        break;
      }
      if (type == common::hardware::STP_SCALAR_CONSTANT_MEMORY ||
          type == common::hardware::STP_SCALAR_DATA_MEMORY) {
        const int32_t stp_id = location.memory_identifier.node.id;
        CHECK_GE(stp_id, 1);
        CHECK_LE(stp_id, num_stps);
        // The outer list grows only to the highest processor id met. A first placement on
        // processor 3 creates three lists and goes into index 2, leaving the first two empty.
        if (stp_scalar_constants_.size() < static_cast<size_t>(stp_id)) {
          stp_scalar_constants_.resize(stp_id);
        }
        stp_scalar_constants_[stp_id - 1].emplace_back(data_blob, location);
      }
    }
  }
  for (std::vector<ScalarPlacement>& placements : stp_scalar_constants_) {
    std::stable_sort(placements.begin(), placements.end(),
                     [](const ScalarPlacement& a, const ScalarPlacement& b) {
                       return a.second.offset < b.second.offset;
                     });
  }
  blobs_indexed_ = true;
}

// Ids beyond the list are a normal case, because the list ends at the highest processor with a
// placement, not at the device's processor count.
bool CompiledApplication::HasStpScalarConstants(int32_t stp_id) const {
  CHECK(stp_id >= 1);
  if (stp_scalar_constants_.size() < static_cast<size_t>(stp_id)) return false;
  return !stp_scalar_constants_[stp_id - 1].empty();
}

// Stops the program for ids beyond the list, so ask HasStpScalarConstants first. The reference is
// valid only until the next IndexBlobsByLocation call.
const std::vector<CompiledApplication::ScalarPlacement>& CompiledApplication::GetStpScalarConstants(
    int32_t stp_id) const {
  CHECK(stp_id >= 1);
  CHECK(stp_id <= static_cast<int64_t>(stp_scalar_constants_.size()));
  return stp_scalar_constants_[stp_id - 1];
}

// ---------------------------------------------------------------------------------------------
// Checks of recreated applications

namespace {

// Returning false lets each check set its reason and leave in one statement. A null `error` drops
// the reason.
bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

}  // namespace

bool ValidateBlobShape(int64_t dimensions, const std::vector<int64_t>& extents, std::string* error) {
  if (dimensions < 0 || dimensions > DataBlob::kMaxDimensions) {
    return Fail(error, "blob has " + std::to_string(dimensions) + " dimensions, at most " +
                           std::to_string(DataBlob::kMaxDimensions) + " are allowed");
  }
  if (static_cast<int64_t>(extents.size()) != dimensions) {
    return Fail(error, "blob has " + std::to_string(dimensions) + " dimensions but " +
                           std::to_string(extents.size()) + " extents");
  }
  int64_t entries = 1;
  for (size_t i = 0; i < extents.size(); ++i) {
    if (extents[i] < 0) {
      return Fail(error, "blob extent " + std::to_string(i) + " is negative: " + std::to_string(extents[i]));
    }
    // Dividing instead of multiplying detects the excess before it happens. For extents 65536 and
    // 32768 the second step compares 65536 with 2147483647 / 32768 = 65535 and fails. Zero is
    // excluded from the division; once an extent is 0 the product stays 0.
    if (extents[i] > INT32_MAX || (extents[i] != 0 && entries > INT32_MAX / extents[i])) {
      return Fail(error, "blob extents give more than " + std::to_string(INT32_MAX) + " entries");
    }
    entries *= extents[i];
  }
  return true;
}

// Takes the raw 64-bit number so that it can be tested before being converted to the enum. The
// range test depends on the sized types being consecutive from INT8 to FLOAT32.
bool ValidateBlobDataType(int64_t data_type, std::string* error) {
  if (data_type < common::software::DATA_TYPE_INT8 || data_type > common::software::DATA_TYPE_FLOAT32) {
    return Fail(error, "blob data type " + std::to_string(data_type) + " has no element size");
  }
  return true;
}

int64_t GetBlobMemorySizeBytes(MemoryType type, const IpuDescription& ipu_description) {
  const StencilProcessorDescription& stp = ipu_description.stp_desc;
  const int64_t entry_size = GetMemoryEntrySizeBytes(type);
  switch (type) {
    case common::hardware::STP_SCALAR_CONSTANT_MEMORY:
      return int64_t{stp.const_memory_entries_} * entry_size;
    case common::hardware::STP_SCALAR_DATA_MEMORY:
      return int64_t{stp.scalar_memory_entries_} * entry_size;
    case common::hardware::STP_VECTOR_MEMORY:
    case common::hardware::STP_VECTOR_BROADCAST_MEMORY:
      // Each entry of these memories holds one element per SIMD lane, hence the width and height
      // factors. With 128 entries, 16 x 16 lanes and 2 bytes per element the size is 65536 bytes.
      // Starting with an int64_t keeps the whole product in 64 bits.
      return int64_t{stp.private_memory_entries_} * stp.simd_width_ * stp.simd_height_ * entry_size;
    default:
      return -1;
  }
}

bool ValidateBlobLocations(const std::vector<MemoryLocation>& locations,
                           const IpuDescription& ipu_description, std::string* error) {
  for (size_t i = 0; i < locations.size(); ++i) {
    const MemoryLocation& location = locations[i];
    std::ostringstream text;
    text << "blob location " << location << ": ";
    const common::hardware::MemoryIdentifier& memory = location.memory_identifier;
    if (memory.node.type != common::hardware::STP_NODE) {
      return Fail(error, text.str() + "not on a stencil processor");
    }
    if (memory.node.id < 1 || memory.node.id > ipu_description.num_stps) {
      return Fail(error, text.str() + "the device has stencil processors 1 to " +
                             std::to_string(ipu_description.num_stps));
    }
    // The type is confined to the known range first, because GetBlobMemorySizeBytes asks for the
    // entry size before its switch turns away other memories. Both routes end in -1 and the same
    // refusal.
    const int64_t size = memory.type >= common::hardware::STP_INSTRUCTION_MEMORY &&
                                 memory.type <= common::hardware::LBP_MEMORY
                             ? GetBlobMemorySizeBytes(memory.type, ipu_description)
                             : -1;
    if (size < 0) return Fail(error, text.str() + "not a memory that holds data blobs");
    // Valid offsets run from 0 to size - 1. Only the start is tested, as the blob's length is not
    // passed in.
    if (location.offset < 0 || location.offset >= size) {
      return Fail(error, text.str() + "offset outside the memory of " + std::to_string(size) + " bytes");
    }
    // Comparing with every earlier location covers each pair once and applies the rules of
    // AddLocation, so an accepted list can be added to an empty blob without stopping the program.
    for (size_t j = 0; j < i; ++j) {
      if (locations[j].memory_identifier.type != memory.type) {
        return Fail(error, text.str() + "in another memory than the blob's first location");
      }
      if (locations[j] == location) return Fail(error, text.str() + "listed twice");
    }
  }
  return true;
}

// The blob's shape must already be set, since the index is compared with num_entries().
// HasParameter is asked first because GetParameterLocation stops the program for an unknown name.
bool ValidateBlobParameter(const DataBlob& blob, const std::string& parameter_name, int64_t base_index,
                           std::string* error) {
  if (base_index < 0 || base_index >= blob.num_entries()) {
    return Fail(error, "parameter " + parameter_name + " at index " + std::to_string(base_index) +
                           " outside blob " + blob.name() + " of " + std::to_string(blob.num_entries()) +
                           " entries");
  }
  if (blob.HasParameter(parameter_name) && blob.GetParameterLocation(parameter_name) != base_index) {
    return Fail(error, "parameter " + parameter_name + " listed at two indices in blob " + blob.name());
  }
  return true;
}

// The type is checked first because the needed size is computed from it: 256 int16 entries need
// 512 bytes. A larger buffer is accepted up to INT32_MAX, the most SetHostMemory can take as a
// size.
bool ValidateHostMemorySize(const DataBlob& blob, int64_t size_in_bytes, std::string* error) {
  if (!ValidateBlobDataType(blob.data_type(), error)) return false;
  const int64_t needed =
      int64_t{blob.num_entries()} * common::software::GetDataTypeSizeInBytes(blob.data_type());
  if (size_in_bytes < needed || size_in_bytes > INT32_MAX) {
    return Fail(error, "host memory of " + std::to_string(size_in_bytes) + " bytes for blob " + blob.name() +
                           " of " + std::to_string(needed) + " bytes");
  }
  return true;
}

}  // namespace mapping
