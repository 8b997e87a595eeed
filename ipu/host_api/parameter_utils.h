// The host API's dictionary between its parameter types, the compiler's data blobs, the buffer
// descriptions of host and IPU memory and the IPU memories: shape-to-description conversions, the
// check of a shape against the DMA limits, buffer numeric types and component widths of element
// types, descriptions of data blobs and their host memory. Memory entry sizes are the hardware
// abstraction's (GetMemoryEntrySizeBytes in ipu/hal/ipu_types.h).
#ifndef IPU_HOST_API_PARAMETER_UTILS_H_
#define IPU_HOST_API_PARAMETER_UTILS_H_

#include <cstdint>
#include <map>
#include <string>

#include "ipu/compiler/assembler/assembler_options.h"
#include "ipu/compiler/mapping/compiled_application.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/hal/hardware_setup.h"
#include "ipu/hal/ipu_types.h"
#include "ipu/hal/hal.h"
#include "ipu/hal/memory_identifier.h"
#include "ipu/host_api/api_common.h"
#include "ipu/host_api/device_configuration_timers.h"
#include "ipu/host_api/job.h"
#include "ipu/host_api/ram_image.h"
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

// --- Upload of data blobs and STP programs.
//
// Three roads: the vISA road writes blobs element by element into a simulator's named buffers; the
// CSR road writes blobs and programs through the HAL's register-level memory writes and processor
// set-up; the DMA road packs vector data into a vector memory image lent by the device, writes
// scalar data through registers and moves images (vector data and programs) with the device's last
// general DMA channel. Status results are 0 (ULX_SUCCESS) or 1 (ULX_FAILURE); bool results are true
// on success. Blob offsets and sizes come from compiled applications (rebuilt from files by the
// loader): every write into a vector memory image, the scalar staging buffer or a DMA target is
// checked against what it writes into first and refused with an ERROR naming the blob.

// The id of a fresh interrupt wait set, unique in the process (shared with the jobs' wait sets).
int64_t NextWaitSetId();

int TransferDataBlobsForVisaProgram(HalInterface* hal, mapping::CompiledApplication* application);
bool TransferBlobToVisaSimulator(HalInterface* hal, const mapping::DataBlob& blob, bool emulate_32bit_io);
int TransferDataBlobs(HalInterface* hal, mapping::CompiledApplication* application);
bool TransferBlobViaCsr(HalInterface* hal, const mapping::DataBlob& blob, bool emulate_32bit_io);
// The vector packing and upload are skipped for a job whose vector parameters are in place (its flag,
// set when this upload succeeds).
int TransferDataBlobsViaDma(UlxJob* job, UlxDevice* device, HalInterface* hal,
                            mapping::CompiledApplication* application, DeviceConfigurationTimers* timers);

// Packs a vector blob (extent 0 x extent 1 16-bit entries per plane, as the array) into the image at
// the location's byte offset: planes of 4 x 4 tiles of 32 bytes in row order. False (ERROR) when the
// planes would end past the image or the blob's host data is shorter than its entries.
bool WriteVectorBlobToVramImage(const StencilProcessorDescription& stp_desc, VectorRamImage* vram_image,
                                const mapping::DataBlob& data_blob, const mapping::MemoryLocation& location);
// Packs a broadcast blob into the image: chunks of lane-group lanes x partitions entries, one plane
// per chunk, unique lane-group rows packed and replicated over the plane. False (ERROR) when the
// planes would end past the image or the host data is shorter than the blob's entries.
bool WriteBroadcastBlobToVramImage(const StencilProcessorDescription& stp_desc, VectorRamImage* vram_image,
                                   const mapping::DataBlob& data_blob, const mapping::MemoryLocation& location);
// Writes 2 x `lane_group_columns` lane groups of `lanes_per_group` 16-bit lanes: (row, column 0),
// (row + 1, column 0), (row, column 1)...; each holds the chunk (one partition) or its partition's
// entries, zero-padded. Returns the position after them.
uint8_t* PackBroadcastLaneGroupRows(uint8_t* destination, const uint8_t* chunk, int64_t chunk_bytes,
                                    int32_t lanes_per_group, int32_t lane_group_row, int32_t lane_group_columns,
                                    int32_t partitions);

// The last general DMA channel of the device; a device without one stops the program.
int32_t GetStpUploadDmaChannel(UlxDevice* device);
// Moves the buffer (through its host copy to the device) into the STP memory of the location with
// one DMA transfer on `channel`. 1 when the copy fails or the location's offset is no multiple of 8.
int UploadToStpViaDma(UlxDevice* device, int32_t channel, UlxDeviceBufferHandle buffer,
                      const BufferDescription& source, const mapping::MemoryLocation& location,
                      bool notify_on_completion);
// Waits up to the job time-out for the channel's completion interrupt and acknowledges it. 1 (with
// an ERROR) when the wait fails; the device's unrecoverable state (-131) goes on with the
// acknowledgement.
int WaitForStpUploadCompletion(UlxDevice* device, HalInterface* hal, int32_t channel);
int ConfigureStpProgramsViaCsr(HalInterface* hal, const std::map<int32_t, assembler::ProgramBinary>& programs,
                               DeviceConfigurationTimers* timers);
int ConfigureStpProgramsViaDma(UlxDevice* device, HalInterface* hal,
                               const std::map<int32_t, UlxJob::DmaUploadProgram>& programs,
                               DeviceConfigurationTimers* timers);

#endif  // IPU_HOST_API_PARAMETER_UTILS_H_
