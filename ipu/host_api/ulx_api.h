// The public entry functions of the IPU host API, their status codes and handle types.
//
// Callers outside the host API reach it only through these functions. Each entry forwards to its
// body unchanged and returns the body's status; it adds no checks, locking or logging. The caller
// owns every handle from its creation call to its deletion call.
#ifndef IPU_HOST_API_ULX_API_H_
#define IPU_HOST_API_ULX_API_H_

#include <cstdint>

#include "ipu/host_api/api_common.h"

// The status of every entry function. Where a job's wait meets several problems, the larger code
// is reported.
enum UlxError : int32_t {
  ULX_SUCCESS = 0,
  ULX_FAILURE = 1,
  ULX_INVALID_ARGUMENT = 2,
  ULX_RESOURCES_UNAVAILABLE = 3,
  ULX_OUT_OF_MEMORY = 4,
  ULX_TIMEOUT = 5,
  ULX_NOT_FOUND = 6,
  ULX_NOT_SUPPORTED = 7,
  ULX_MIPI_INPUT_OVERFLOW = 8,
  ULX_CANCELLED = 9,
};

// Opaque handles.
class UlxAbstractDevice;
using UlxDevice = UlxAbstractDevice;
class UlxMemoryAllocator;
class UlxDeviceBuffer;
using UlxDeviceBufferHandle = UlxDeviceBuffer*;
class UlxNode;
class UlxGraph;
class UlxCompiledGraph;
class UlxPrecompiledGraphs;
class UlxJob;

// Input structures, passed by pointer and owned by the caller for the duration of the call.
// How a device description asks for core resources (STPs, LBPs, DMA channels) and for MIPI streams.
enum UlxIoResourceDescriptionMode : int32_t {
  ULX_NO_RESOURCES_DESCRIPTION = 0,
  ULX_ALL_RESOURCES_DESCRIPTION = 1,
  ULX_NUMBER_OF_RESOURCES_DESCRIPTION = 2,
  ULX_SPECIFIC_RESOURCES_DESCRIPTION = 3,
  ULX_ALL_AVAILABLE_RESOURCES_DESCRIPTION = 4,
};

// What a caller asks a device to reserve. STP ids start at 1; LBP, DMA channel and MIPI stream ids
// at 0. Copied before use.
struct UlxDeviceDescription {
  int32_t resource_description_mode;  // UlxIoResourceDescriptionMode
  union {
    struct {
      int32_t num_stps;
      int32_t num_lbps;
      int32_t num_dma_channels;
    } number;
    struct {
      const int32_t* stp_ids;
      int32_t num_stp_ids;
      const int32_t* lbp_ids;
      int32_t num_lbp_ids;
      const int32_t* dma_channel_ids;
      int32_t num_dma_channel_ids;
    } specific;
  } resources;
  int32_t io_resource_description_mode;  // UlxIoResourceDescriptionMode
  union {
    struct {
      const int32_t* mipi_input_stream_counts;  // indexed by MIPI input interface
      int32_t num_mipi_input_stream_counts;
      const int32_t* mipi_output_stream_counts;
      int32_t num_mipi_output_stream_counts;
    } number;
    struct {
      const int32_t* mipi_input_stream_ids;
      int32_t num_mipi_input_stream_ids;
      const int32_t* mipi_output_stream_ids;
      int32_t num_mipi_output_stream_ids;
    } specific;
  } io_resources;
  const char* device_path;  // null or empty: "/dev/tessarel"
  // The hardware configuration the device's hardware setup reads; null or empty for the IPU's own.
  // A device node (the IPU node itself) stands for the IPU's own configuration and, without a
  // device path, is the node opened; any other path is a hardware configuration file (text-format
  // proto::HardwareConfig) describing the IPU at the device path.
  const char* hardware_config_path;
};
struct UlxTransferNodeInfo;
struct UlxInternalNodeInfo;
struct UlxGatherInfo;
struct UlxCompileGraphInfo;
struct UlxFinalizeBufferInfo;

// One value for a named pipeline symbol: a compile-time parameter (a scalar) or a late parameter of
// a job. `value` points to host memory holding the elements densely packed in the element type.
struct UlxParameterSetting {
  UlxNode* node;  // must be null
  const char* name;
  UlxParameterType type;
  const void* value;
};

// The type argument of UlxGetMemoryAllocator.
using UlxMemoryAllocatorType = int32_t;

constexpr uint32_t kUlxDefaultDeviceBufferAlignment = 64;
constexpr uint32_t kUlxDefaultDeviceBufferHeap = 0;

// Device.
// `argv` holds `argc` option strings in argument-vector form (the first is not parsed).
UlxError UlxGetDeviceWithOptionsBlocking(const UlxDeviceDescription* description, int32_t argc,
                                         char** argv, int64_t timeout_ns, UlxDevice** device);
UlxError UlxResetDevice(UlxDevice* device);
UlxError UlxDeleteDevice(UlxDevice* device);
UlxError UlxDeviceSetTraceDir(UlxDevice* device, const char* trace_dir);

// Graphs and compiled graphs.
UlxError UlxOskelCreateGraphHack(const char* pipeline_text, UlxNode** nodes,
                                 const char** node_names, int32_t num_nodes, UlxGraph** graph);
UlxError UlxCompileGraph(UlxGraph* graph, const UlxCompileGraphInfo* info,
                         UlxCompiledGraph** compiled_graph);
UlxError UlxDeleteCompiledGraph(UlxCompiledGraph* compiled_graph);
UlxError UlxSaveCompiledGraph(const char* store_path, const char* file_name,
                              const char* binary_dir, UlxCompiledGraph* compiled_graph);
UlxError UlxLoadPrecompiledGraph(const char* base_path, const char* file_name,
                                 const char* binary_dir, UlxNode** nodes, const char** node_names,
                                 int32_t num_nodes, const UlxCompileGraphInfo* info,
                                 UlxCompiledGraph** compiled_graph);
UlxError UlxPreloadPrecompiledGraphs(const char* base_path, const char* file_name,
                                     const char* binary_dir,
                                     UlxPrecompiledGraphs** precompiled_graphs);
UlxError UlxCreateCompiledGraph(UlxPrecompiledGraphs* precompiled_graphs, const char* graph_name,
                                UlxNode** nodes, const char** node_names, int32_t num_nodes,
                                const UlxCompileGraphInfo* info,
                                UlxCompiledGraph** compiled_graph);
UlxError UlxDeletePrecompiledGraphs(UlxPrecompiledGraphs* precompiled_graphs);
UlxError UlxDeleteGraph(UlxGraph* graph);

// Nodes.
UlxError UlxDefaultCreateTransferNodeInfo(UlxTransferNodeInfo* info);
UlxError UlxCreateTransferNode(const UlxTransferNodeInfo* info, UlxNode** node);
UlxError UlxCreateInternalNode(const UlxInternalNodeInfo* info, UlxNode** node);
UlxError UlxCreateTransferNodeWithGatherInfo(const UlxTransferNodeInfo* info,
                                             const UlxGatherInfo* gather_info, UlxNode** node);
UlxError UlxDeleteNode(UlxNode* node);

// Jobs.
UlxError UlxCreateJob(UlxCompiledGraph* compiled_graph, UlxJob** job);
UlxError UlxDeleteJob(UlxJob* job);
UlxError UlxSetLateParameters(UlxJob* job, const UlxParameterSetting* settings,
                              int32_t num_settings);

// Memory.
UlxError UlxGetMemoryAllocator(UlxMemoryAllocatorType type, UlxMemoryAllocator** allocator);
UlxError UlxDeleteMemoryAllocator(UlxMemoryAllocator* allocator);
UlxError UlxCreateDeviceBufferManaged(UlxMemoryAllocator* allocator, uint64_t size_bytes,
                                      uint32_t alignment, uint32_t heap, uint32_t flags,
                                      UlxDeviceBufferHandle* buffer);
UlxError UlxDeleteDeviceBuffer(UlxDeviceBufferHandle buffer);
UlxError UlxLockDeviceBuffer(UlxDeviceBufferHandle buffer, void** host_address);
UlxError UlxUnlockDeviceBuffer(UlxDeviceBufferHandle buffer);
UlxError UlxShareDeviceBuffer(UlxDeviceBufferHandle buffer, int32_t* share_fd);

// Running jobs.
UlxError UlxFinalizeBuffers(UlxJob* job, const UlxFinalizeBufferInfo* buffers,
                            int32_t num_buffers);
UlxError UlxExecuteJob(UlxJob* job);
UlxError UlxLoadDeviceConfig(UlxJob* job);
UlxError UlxUnloadDeviceConfig(UlxJob* job);
UlxError UlxEnqueueJob(UlxJob* job);
UlxError UlxWaitForCompletion(UlxJob* job);

#endif  // IPU_HOST_API_ULX_API_H_
