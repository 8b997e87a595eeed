// The host API's dictionary between its parameter types, the compiler's data blobs, the buffer
// descriptions of host and IPU memory and the IPU memories: shape-to-description conversions, the
// check of a shape against the DMA limits, buffer numeric types and component widths of element
// types, descriptions of data blobs and their host memory. Memory entry sizes are the hardware
// abstraction's (GetMemoryEntrySizeBytes in ipu/hal/ipu_types.h).
#ifndef IPU_HOST_API_PARAMETER_UTILS_H_
#define IPU_HOST_API_PARAMETER_UTILS_H_

#include <string>

#include "ipu/compiler/mapping/compiled_application.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/hal/ipu_types.h"
#include "ipu/hal/memory_identifier.h"
#include "ipu/host_api/api_common.h"
#include "ipu/host_api/ulx_api.h"

// A linear description of the shape with no memory: width, height, planes and components per
// plane from dimensions 0 to 3 (1 where the shape has fewer). Every used dimension must be of kind
// ULX_ACTUAL_SIZE; 0 or more than 4 dimensions, and an extent the description's signed 64-bit
// size arithmetic cannot hold, stop.
BufferDescription ShapeToBufferDescription(const UlxShape& shape, int bits_per_component);

// Whether the planes (dimension 2) and components per plane (dimension 3) are within the DMA
// limits of the IPU description; logs at ERROR and returns false when not.
bool ShapeFitsHardwareLimits(const UlxParameterType& type, const IpuDescription& ipu_description);

// SINT, UINT or FLOAT for the processor types and UINT10/UINT12 (with `allow_storage_types`).
BufferNumericType NumericTypeToBufferNumericType(UlxNumericType ulx_numeric_type,
                                                 bool allow_storage_types);
// 8, 16 or 32 for the processor types, 10 and 12 for UINT10 and UINT12.
int NumericTypeBitsPerComponent(UlxNumericType ulx_numeric_type, bool allow_storage_types);

// The host description of a late parameter's value: its shape (every minimum 0) with components
// of the element type's width, in host memory at the parameter's value pointer.
BufferDescription ParameterTypeToBufferDescription(const UlxParameterSetting& parameter);

// The description of a data blob's host data: 1 to 3 dimensions of components as wide as the
// larger of the blob's element and an entry of the memory of its first location. With
// `emulate_32bit_io`, 32-bit components become twice as many 16-bit ones. With `allocate` the
// description gets fresh host memory of its size (the caller owns it); otherwise it describes the
// blob's own host copy, which must hold the whole description.
BufferDescription DataBlobToBufferDescription(const mapping::DataBlob& data_blob, bool allocate,
                                              bool emulate_32bit_io);

// Gives every data blob of the application that owns no host memory a zeroed host copy, as large
// as its description (DataBlobToBufferDescription) needs. Returns 0.
int AllocateDataBlobHostMemory(mapping::CompiledApplication* application);

struct JobPayload;
class UlxJob;

// The layout of a transfer node's data in its device buffer: the node's shape and storage type,
// its layout code, the buffer's host mapping plus the payload's offset (no memory for a MIPI
// transfer), the gather description's strides for a gathering input (unless `ignore_gather`), and
// the payload's strides. Element types, conversions, layouts and strides the node cannot have stop
// the program.
BufferDescription PatchImageDataStorage(const JobPayload& payload, bool ignore_gather);

// Copies host data between two descriptions: bytes when the component widths are equal (the source
// at least as large), else component by component into a wider destination of the same geometry.
void CopyBufferData(const BufferDescription& source, const BufferDescription& dest);

// Gives every data blob of the job's application that holds the parameter fresh host memory filled
// from the parameter's value, widening into memories of wider entries. Every blob is checked before
// any changes: a blob whose type differs from the parameter's gives ULX_NOT_SUPPORTED (with an ERROR
// line) and leaves all blobs as they were. A name no blob holds and shapes that do not match stop
// the program. Clears the job's vector-parameters flag when a vector memory blob changed.
UlxError SetLateBoundParameter(UlxJob* job, const UlxParameterSetting& parameter);

// Writes a 16-bit scalar parameter into every blob holding it (`stp_id` -1) or into the blob on that
// STP; a name no blob holds changes nothing. A value outside int16 stops the program.
void SetDataBlobParameterInt16(UlxJob* job, int32_t stp_id, const std::string& name, int64_t value);

#endif  // IPU_HOST_API_PARAMETER_UTILS_H_
