// The compiled application: what the host must place in IPU memory before a compiled pipeline runs.
// One data blob per constant buffer, lookup table or block-constant buffer, each with the IPU memory
// locations it occupies, the named parameters inside it and a host copy of its contents; and every
// parameter name of the pipeline's programs with its type information.
#ifndef IPU_COMPILER_MAPPING_COMPILED_APPLICATION_H_
#define IPU_COMPILER_MAPPING_COMPILED_APPLICATION_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ipu/compiler/representation/data_type.h"
#include "ipu/compiler/representation/partition_parameters.h"
#include "ipu/hal/memory_identifier.h"

struct IpuDescription;

// Type information of one parameter of an application, compared field by field.
struct ParameterInfo {
  common::software::DataType data_type = common::software::DATA_TYPE_UNKNOWN;
  bool early = false;
  bool scalar = false;
  int32_t size = 0;

  bool operator==(const ParameterInfo& o) const {
    return data_type == o.data_type && early == o.early && scalar == o.scalar && size == o.size;
  }
  bool operator!=(const ParameterInfo& o) const { return !(*this == o); }
};

// "[" type ":early " 0/1 ":scalar " 0/1 ":size " size "]", e.g. "[int16:early 1:scalar 0:size 0]".
std::ostream& operator<<(std::ostream& os, const ParameterInfo& info);

namespace mapping {

// A place in one IPU memory: the node, the memory of that node and the byte offset in it.
using MemoryLocation = common::hardware::MemoryLocation;

class DataBlob;

// The base of a blob: its name, its host copy and the IPU memories holding it.
class CompiledMemoryBlob {
 public:
  explicit CompiledMemoryBlob(const std::string& name);
  CompiledMemoryBlob(const CompiledMemoryBlob&) = delete;
  CompiledMemoryBlob& operator=(const CompiledMemoryBlob&) = delete;
  // Frees an owned host copy.
  virtual ~CompiledMemoryBlob();

  virtual bool IsDataBlob() const;
  virtual void UpdateParameter(const std::string& parameter_name, int16_t value, int32_t array_index) = 0;
  virtual int16_t ReadParameter(const std::string& parameter_name, int32_t index) const = 0;
  virtual bool HasParameter(const std::string& parameter_name) const = 0;
  virtual std::vector<std::string> GetParameterNames() const = 0;

  // Appends a location; it must differ from every location held and be in the same memory type.
  void AddLocation(const MemoryLocation& location);
  // Hands the blob a host copy of `size_in_bytes` bytes allocated with new[]; the blob owns it from
  // then on and frees the one it owned before. A blob that owns nothing must hold nothing.
  void SetHostMemory(uint8_t* address, int32_t size_in_bytes);
  // This blob as a data blob; another kind of blob stops the program.
  DataBlob* ToDataBlob();
  const DataBlob* ToDataBlob() const;

  uint8_t* host_address() const { return host_address_; }
  int32_t host_size_in_bytes() const { return host_size_in_bytes_; }
  bool owns_host_memory() const { return owns_host_memory_; }
  const std::string& name() const { return name_; }
  int32_t id() const { return id_; }
  const std::vector<MemoryLocation>& locations() const { return locations_; }

 private:
  friend class CompiledApplication;

  std::string name_;
  uint8_t* host_address_ = nullptr;
  int32_t host_size_in_bytes_ = 0;
  bool owns_host_memory_ = false;
  int32_t id_ = -1;
  std::vector<MemoryLocation> locations_;
};

// "[" name ":" buffer name ":data:" type ":" (address ":" or "null:") "size " bytes ":" and each
// location followed by ":", then "]". A blob that is no data blob stops the program.
std::ostream& operator<<(std::ostream& os, const CompiledMemoryBlob& blob);

// The blob of one constant buffer, lookup table or block-constant buffer: up to four dimensions of
// elements of one type, with named parameters at element indices.
class DataBlob : public CompiledMemoryBlob {
 public:
  static constexpr int32_t kMaxDimensions = 4;

  // No type, 0 dimensions, extents 0, no parameters, partition parameters 0 and 0.
  DataBlob(const std::string& name, const std::string& buffer_name);

  bool IsDataBlob() const override;
  // Writes `value` at the parameter's base index + `array_index` (int16 blobs only).
  void UpdateParameter(const std::string& parameter_name, int16_t value, int32_t array_index) override;
  // Reads the entry at the parameter's base index + `index` (int16 blobs only).
  int16_t ReadParameter(const std::string& parameter_name, int32_t index) const override;
  bool HasParameter(const std::string& parameter_name) const override;
  // In name order.
  std::vector<std::string> GetParameterNames() const override;

  void SetDimensions(int32_t num_dimensions);
  void SetExtent(int32_t index, int32_t extent);
  int32_t dimensions() const { return dimensions_; }
  int32_t extent(int32_t index) const { return extents_[index]; }
  // The product of the first dimensions() extents; 1 without dimensions.
  int32_t num_entries() const;
  common::software::DataType data_type() const { return data_type_; }
  void set_data_type(common::software::DataType type) { data_type_ = type; }
  const std::string& buffer_name() const { return buffer_name_; }
  const PartitionParameters& partition_parameters() const { return partition_parameters_; }
  void set_partition_parameters(const PartitionParameters& p) { partition_parameters_ = p; }

  // Enters the parameter at `base_index`; a name already present must have that index.
  void AddParameter(const std::string& parameter_name, int32_t base_index);
  int32_t GetParameterLocation(const std::string& parameter_name) const;
  // The first parameter name (in name order) at `base_index`.
  std::string GetParameterName(int32_t base_index) const;
  // The only parameter name.
  std::string GetSingleParameterName() const;
  // Writes `value` as the index-th 16-bit entry of the host copy.
  void UpdateParameterInt16(int16_t value, int32_t index);
  // Whether the buffer name ends in ".ipu_params" (and is at least that long).
  bool IsIpuParamsBlob() const;

 private:
  // Checks that `index` is an int16 entry inside the blob and inside the host copy.
  void CheckInt16Entry(int32_t index) const;

  std::string buffer_name_;
  common::software::DataType data_type_ = common::software::DATA_TYPE_UNKNOWN;
  int32_t dimensions_ = 0;
  int32_t extents_[kMaxDimensions] = {};
  std::map<std::string, int32_t> data_parameter_to_location_map_;
  PartitionParameters partition_parameters_;
};

// The blobs and parameters of one compiled pipeline. Owns its blobs.
class CompiledApplication {
 public:
  using ScalarPlacement = std::pair<DataBlob*, MemoryLocation>;

  explicit CompiledApplication(int32_t program_type);
  CompiledApplication(const CompiledApplication&) = delete;
  CompiledApplication& operator=(const CompiledApplication&) = delete;
  ~CompiledApplication();

  // Takes ownership of `blob` and gives it the next id.
  void AddDataBlob(DataBlob* blob);
  const std::vector<CompiledMemoryBlob*>& blobs() const { return blobs_; }
  CompiledMemoryBlob* GetDataBlob(int32_t id) const;
  // The blobs holding the parameter, in insertion order.
  std::vector<CompiledMemoryBlob*> GetBlobsWithParameter(const std::string& parameter_name) const;
  // The first blob, in insertion order, that has a location on `node` and the parameter; null when
  // there is none.
  CompiledMemoryBlob* FindBlob(const common::hardware::NodeIdentifier& node,
                               const std::string& parameter_name) const;

  bool HasParameter(const std::string& parameter_name) const;
  void AddParameter(const std::string& parameter_name, const ParameterInfo& info);
  const ParameterInfo& GetParameterInfo(const std::string& parameter_name) const;
  const std::map<std::string, ParameterInfo>& parameter_infos() const { return parameter_infos_; }

  // Rebuilds the lists of vector-memory blobs and of scalar placements per stencil processor (ids 1
  // to `num_stps`) from the blobs; each processor's placements are sorted by offset, equal offsets
  // keeping insertion order.
  void IndexBlobsByLocation(int32_t num_stps);
  bool HasStpScalarConstants(int32_t stp_id) const;
  const std::vector<ScalarPlacement>& GetStpScalarConstants(int32_t stp_id) const;
  const std::vector<DataBlob*>& vector_memory_blobs() const { return vector_memory_blobs_; }

  int32_t program_type() const { return program_type_; }
  bool emulate_32bit_io() const { return emulate_32bit_io_; }
  void set_emulate_32bit_io(bool emulate) { emulate_32bit_io_ = emulate; }
  bool blobs_indexed() const { return blobs_indexed_; }

 private:
  int32_t program_type_;
  int32_t next_data_blob_id_ = 0;
  std::map<std::string, ParameterInfo> parameter_infos_;
  std::vector<CompiledMemoryBlob*> blobs_;
  std::map<int32_t, CompiledMemoryBlob*> data_blob_by_id_map_;
  std::vector<std::vector<ScalarPlacement>> stp_scalar_constants_;
  std::vector<DataBlob*> vector_memory_blobs_;
  bool emulate_32bit_io_ = false;
  bool blobs_indexed_ = false;
};

// Checks of an application recreated from a file, run before the values reach the blob operations
// (whose checks stop the program). Each returns false with a one-line reason in `error` when the
// value is not acceptable.
//
// A blob's shape: at most kMaxDimensions dimensions, one extent per dimension, each non-negative,
// with a product that fits an int32.
bool ValidateBlobShape(int64_t dimensions, const std::vector<int64_t>& extents, std::string* error);
// A blob's element type: one of the eight sized types.
bool ValidateBlobDataType(int64_t data_type, std::string* error);
// A blob's locations on the device: each on a stencil processor 1 .. num_stps, in a memory that
// holds blobs (scalar constant, scalar data, vector or vector broadcast), at a byte offset inside
// that memory; all in one memory type and no two equal.
bool ValidateBlobLocations(const std::vector<MemoryLocation>& locations,
                           const IpuDescription& ipu_description, std::string* error);
// A parameter of a blob: a base index inside the blob, and the same index when the name is there.
bool ValidateBlobParameter(const DataBlob& blob, const std::string& parameter_name, int64_t base_index,
                           std::string* error);
// Host memory for SetHostMemory: at least num_entries() elements of the blob's type.
bool ValidateHostMemorySize(const DataBlob& blob, int64_t size_in_bytes, std::string* error);
// The byte size of one memory of a stencil processor that blobs occupy; -1 for other memories.
int64_t GetBlobMemorySizeBytes(common::hardware::MemoryType type, const IpuDescription& ipu_description);

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_COMPILED_APPLICATION_H_
