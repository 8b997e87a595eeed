// The graph executor's front end: reads a front-end configuration (".cfg", protobuf text format),
// chooses the hardware configuration, acquires the device (whole, or the slice a vdev_cfg file
// describes) and creates the allocator of the device buffers. Every host-API call is logged "Calling "
// + its text and "Completed" at verbosity 1 and stops the process when it fails; the front end never
// answers an error status. Its log lines carry the source "host_sw/tester/api_frontend".
#ifndef IPU_HOST_API_TESTER_FRONTEND_H_
#define IPU_HOST_API_TESTER_FRONTEND_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipu/hal/buffer_description.h"
#include "ipu/host_api/graph.h"
#include "ipu/host_api/node.h"
#include "ipu/host_api/ulx_api.h"
#include "simulator/proto/frontend_config.pb.h"

// The host-API calls of the front end; each has one text, logged before the call and checked after
// it (the device-buffer call logs its constants by name and checks them by value).
enum class FrontendCall : int32_t {
  kGetMemoryAllocator,
  kDeleteMemoryAllocator,
  kDeleteDevice,
  kDeleteGraph,
  kDeviceSetTraceDir,
  kDefaultCreateTransferNodeInfoOfStage,
  kDefaultCreateTransferNodeInfo,
  kCreateTransferNode,
  kCreateTransferNodeWithGatherInfo,
  kCreateInternalNode,
  kCreateDeviceBufferManaged,
  kCompileGraph,
  kSaveCompiledGraph,
  kDeleteCompiledGraph,
  kLoadPrecompiledGraph,
  kLockDeviceBuffer,
  kUnlockDeviceBuffer,
};
// The text logged after "Calling ".
const char* FrontendCallText(FrontendCall call);
// The text checked after "ULX_SUCCESS == ".
const char* FrontendCheckText(FrontendCall call);

// Logs "Calling " + the call's text, stops the process with "Check failed: ULX_SUCCESS == " + the
// checked text unless `status` is ULX_SUCCESS, then logs "Completed". `call_status` makes the call.
template <typename Call>
void CallFrontendUlx(FrontendCall call, Call&& call_status);
void LogFrontendCalling(FrontendCall call);
void CheckFrontendStatus(FrontendCall call, UlxError status);
template <typename Call>
void CallFrontendUlx(FrontendCall call, Call&& call_status) {
  LogFrontendCalling(call);
  CheckFrontendStatus(call, call_status());
}

// One image buffer of an execution stage: the image as the pipeline sees it and as the DMA moves it
// (which sizes the device buffer), its transfer node and its device buffer. Inputs passed as
// parameters have neither node nor device buffer but host memory in `dma_desc_` (the stage's to
// free); MIPI streams have no memory and carry the marker kMipiDeviceBufferMarker.
struct ApiBuffer {
  BufferDescription semantic_desc_;
  BufferDescription dma_desc_;
  int32_t dma_stripe_height_ = -1;  // -1: the parameter gives none
  UlxNode* node_ = nullptr;
  UlxDeviceBufferHandle device_buffer_ = nullptr;
  int32_t is_mipi_ = 0;  // 1 for a MIPI stream
};
// The device buffer of a MIPI stream: a marker that is never used as a buffer.
inline UlxDeviceBufferHandle MipiDeviceBufferMarker() {
  return reinterpret_cast<UlxDeviceBufferHandle>(uintptr_t{0xDEADBEEF});
}

// The host-API objects of one pipeline run, built from one test by CreateExecutionStage: a buffer
// per input and output image, an internal node per padded intermediate buffer, a parameter setting
// per symbol and the compile options. The settings and options point into the stage (symbol
// values, names and folders), so a stage is neither copied nor moved. The host memory of inputs
// passed as parameters is freed with the stage; nodes, device buffers and the compiled graph are
// the owner's to delete.
struct ExecutionStage {
  ExecutionStage() = default;
  ~ExecutionStage();
  ExecutionStage(const ExecutionStage&) = delete;
  ExecutionStage& operator=(const ExecutionStage&) = delete;

  std::map<std::string, ApiBuffer> input_parameters;
  std::map<std::string, ApiBuffer> output_parameters;
  std::vector<UlxParameterSetting> late_bound_parameters;
  std::map<std::string, UlxNode*> internal_nodes;
  UlxCompiledGraph* compiled_graph = nullptr;
  std::vector<UlxParameterSetting> compile_parameters;
  // The values and names the parameter settings point to; lists, so that their addresses never move.
  std::list<int64_t> symbol_values;
  std::list<std::string> symbol_names;
  std::vector<UlxCompileOption> compile_options;
  std::string output_folder;
  // The value of option 1 (the dump folder), held while the options point to it.
  std::string dump_folder;
  // Inputs whose line-buffer overrides do not skip the DMA configuration.
  int32_t num_dma_inputs = 0;
};

// Deletes the host-API objects a stage made (its transfer and internal nodes, device buffers other
// than MIPI markers, and the compiled graph) and clears their handles; host memory of parameter
// inputs stays with the stage.
void DeleteStageObjects(ExecutionStage* stage);

// A padding as the host API's nodes take it.
struct FrontendPadding {
  int32_t kind = 0;
  int32_t value = 0;
  int32_t period = 0;
};

// The padding of a configuration's padding parameter: CONSTANT 0 is kind 0; CONSTANT v is kind 1 with
// value v; PERIODIC 1 is kind 2 with period 1; PERIODIC p is kind 3 with period p. DO_NOT_PAD and
// SYMMETRIC stop the process.
FrontendPadding ConvertPadding(const proto::PaddingParameter& parameter);
// The internal node of a padded intermediate buffer: the parameter's inclusive region as a
// two-dimensional shape of kind 1 (padding fields 0); stops the process without a region.
UlxInternalNodeInfo MakeInternalNodeInfo(const proto::PaddingParameter& parameter);
// The host API's element type of a description's numeric type and width; stops the process for
// float widths other than 16 and 32 and for widths other than 8, 10, 12, 16 and 32.
UlxNumericType GetUlxNumericType(const BufferDescription& description);
// The IEEE single-precision bits of f; a zero or subnormal gives a zero of f's sign, a NaN the NaN of
// f's sign with mantissa 0x7FFFFF.
uint32_t FloatToSingleBits(float f);
// False without gather mode; else the gather information of the parameter's channel configuration
// (defaults when absent). A FIFO id of 8 or more stops the process.
bool GetGatherInfo(const proto::ImageParameter& parameter, UlxGatherInfo* gni);
// The MIPI link, virtual channel and data type of a MIPI image; stops the process for another one.
void FillMipiInfo(const proto::ImageParameter* parameter, UlxTransferNodeInfo* tni);

class Frontend {
 public:
  Frontend();
  // Destroys the members only: the device, allocator and graph are the owner's to delete.
  virtual ~Frontend();
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // The own stage's compiled graph (no caller in the front end).
  virtual UlxCompiledGraph*& compiled_graph() { return execution_stage_.compiled_graph; }
  // The stage that CreateExecutionStage fills and SetupPipeline compiles: the own stage.
  virtual ExecutionStage& execution_stage() { return execution_stage_; }
  // Whether stages connect buffers between launches (`connect_between_launches`).
  virtual bool ConnectsBuffersBetweenLaunches() const { return false; }

  // Reads a front-end configuration; stops the process when the file cannot be opened or parsed.
  static std::unique_ptr<proto::FrontendConfig> ParseFrontendConfig(const std::string& path);

  // Sets the hardware configuration path by the first rule that applies: already set; the flag
  // hwcfg; the IPU device node "/dev/tessarel"; the configuration's hardware_config_file; the
  // default file under TESSAREL_IPU_TOP (which must then be set).
  void SelectHardwareConfiguration(const proto::FrontendConfig& config);
  void CreateBufferAllocator(UlxMemoryAllocatorType allocator_type);
  void DeleteBufferAllocator();
  // Acquires the device: the vdev_cfg slice when a vdev_cfg path is set, else all processors with the
  // MIPI streams the test's image parameters use per link; then resets it and sets its trace folder.
  // A device that is not acquired (reported by the virtual device) leaves device() null.
  void CreateDevice(const proto::TestConfig& test);
  // The MIPI stream counts per link of the test's inputs and outputs that are MIPI images; stops the
  // process on a negative link id.
  static void CountMipiStreams(const proto::TestConfig& test, std::vector<int32_t>* mpi_streams,
                               std::vector<int32_t>* mpo_streams);
  void DeleteDevice();
  // The global and intermediate-buffer padding of the test's image_border_padding_config, when it
  // has one; stops the process for a configuration the front end cannot use.
  void SetupPadding(const proto::TestConfig& test);
  void DeleteGraph();
  // Fills execution_stage() from the test: the padding, the inputs (host memory for parameter
  // inputs, else a transfer node and a device buffer, or the buffer of an earlier stage's output),
  // the outputs, the internal nodes of the padded intermediate buffers, the symbols and the compile
  // options. Every refusal stops the process; returns true.
  bool CreateExecutionStage(const proto::TestConfig& test);
  // The compile information of execution_stage(): the device, its compile parameters and options.
  void FillCompileGraphInfo(UlxCompileGraphInfo* cgi);
  // Builds the stage of the test and compiles its pipeline (the ISA file named by the test, with the
  // compiler options added; transfer nodes only for an IO-only test) into the stage's compiled
  // graph; with the flag save_pcg also saves it as a precompiled graph. With load_pcg the stage's
  // compiled graph is loaded from the precompiled graph file instead (with both flags: compiled,
  // saved, deleted and loaded back from the file just written). Every failure stops the process;
  // returns true.
  bool SetupPipeline(const proto::TestConfig& test);
  // Inserts the translator option properties (the front end's, then the test's compiler options)
  // after every vISA program header of the text that begins at offset 6 or later.
  void AddCompilerOptions(const proto::TestConfig& test, std::string* pipeline_text) const;
  // The folder and file name of the test's precompiled graph by the flags save_pcg, load_pcg and
  // pcg_file_path; both empty when neither save_pcg nor load_pcg is set.
  void GetPcgPaths(const std::string& test_name, std::string* pcg_base_path,
                   std::string* pcg_file_name) const;
  // Fills the stage's input named by the image data (nothing for a MIPI stream) from its values,
  // test pattern or file, converted into the buffer's format; data from a ".txt" file is also
  // written as "<name>.loaded.txt" into the dump folder, when one is given. Returns true.
  bool LoadInputData(const proto::ImageData& image_data, const std::string& dump_folder);
  // Writes the image data into `image` (host memory is given when it has none): values at x = 0, 1,
  // ... of row 0, component 0; a test pattern; or the image file found among the input base paths,
  // which replaces the image (an image file that does not load leaves zeros of the image's format).
  // Stops the process for an unknown pattern, more values than the image is wide, and image data
  // without any of the three. Returns true.
  bool FillImageData(const proto::ImageData& image_data, BufferDescription* image);
  // Maps the buffer's device buffer into the process and points both descriptions at it; unmaps
  // it. Buffers without a device buffer are left as they are.
  void LockBuffer(ApiBuffer* api_buffer);
  void UnlockBuffer(ApiBuffer* api_buffer);
  // The transfer node information of a DMA description: defaults, layout code, element and storage
  // types, the global padding, the shape and the DMA stripe height (-1: none). A 10- or 12-bit
  // description is stored as uint10 or uint12 and converted to element type uint16 (low bits). Stops
  // the process for RAW12 and for a negative stripe height.
  void FillTransferNodeInfo(const BufferDescription& dma_desc, UlxTransferNodeInfo* tni,
                            int32_t dma_stripe_height) const;
  // A DRAM image gets a managed device buffer of the description's size (MIPI flag 0); a MIPI image
  // gets the marker and no memory (MIPI flag 1). Returns the MIPI flag.
  int32_t AllocateDeviceBuffer(const BufferDescription* buffer_desc,
                               proto::ImageParameter::IoType io_type,
                               UlxDeviceBufferHandle* device_buffer_ptr);
  // Buffers shared between launches, when this front end connects them and the image parameter has
  // connect_between_launches. An output is registered under the file name of every golden image of
  // the test's first input set that names it. An input takes over, from the output registered under
  // the file name of every input image of that set that names it, the two descriptions, the device
  // buffer and the MIPI flag; the process stops when no output registered that file name or when
  // the producer's semantic description has another format. True when the input is connected (its
  // device buffer is then the producer's, or none when no image names it), false when the caller
  // allocates one.
  void RegisterOutputForLaterStages(const proto::TestConfig& test, const proto::ImageParameter& output,
                                    const ApiBuffer& api_buffer);
  bool ConnectInputToProducers(const proto::TestConfig& test, const proto::ImageParameter& input,
                               ApiBuffer* api_buffer) const;
  const std::map<std::string, ApiBuffer>& buffers_by_filename() const { return buffers_by_filename_; }
  // The first input base path under which `name` exists, else the last candidate; "" without base
  // paths.
  std::string FindInputFile(const std::string& name) const;
  UlxMemoryAllocator* GetBufferAllocator() const { return buffer_allocator_; }

  UlxDevice* device() const { return device_; }
  UlxGraph* graph() const { return graph_; }
  const std::string& hardware_config_path() const { return hardware_config_path_; }
  void set_hardware_config_path(const std::string& path) { hardware_config_path_ = path; }
  void set_input_base_paths(std::vector<std::string> paths) { input_base_paths_ = std::move(paths); }
  const std::vector<std::string>& input_base_paths() const { return input_base_paths_; }
  void set_output_base_path(const std::string& path) { output_base_path_ = path; }
  const std::string& output_base_path() const { return output_base_path_; }
  void set_vdev_cfg_path(const std::string& path) { vdev_cfg_path_ = path; }
  const std::string& vdev_cfg_path() const { return vdev_cfg_path_; }
  const FrontendPadding& global_padding() const { return global_padding_; }
  const std::map<std::string, UlxInternalNodeInfo>& intermediate_buffer_padding() const {
    return intermediate_buffer_padding_;
  }
  std::map<std::string, int32_t>* mutable_translator_options() { return &translator_options_; }
  bool pass_output_folder() const { return pass_output_folder_; }
  void set_pass_output_folder(bool pass) { pass_output_folder_ = pass; }

 protected:
  UlxDevice* device_ = nullptr;
  UlxMemoryAllocator* buffer_allocator_ = nullptr;
  UlxGraph* graph_ = nullptr;
  std::vector<std::string> input_base_paths_;
  std::string output_base_path_;
  std::string hardware_config_path_;
  std::string vdev_cfg_path_;
  FrontendPadding global_padding_;
  std::map<std::string, UlxInternalNodeInfo> intermediate_buffer_padding_;
  std::map<std::string, int32_t> translator_options_;
  ExecutionStage execution_stage_;
  bool pass_output_folder_ = true;
  // Outputs that later stages take over as inputs, by file name.
  std::map<std::string, ApiBuffer> buffers_by_filename_;

 private:
  // The transfer node of an input or output image (MIPI or DRAM by its io type) with the stripe
  // width, into api_buffer->node_.
  void CreateTransferNode(const proto::ImageParameter& parameter, int32_t stripe_width, bool is_output,
                          ApiBuffer* api_buffer);
  // The parameter setting of one symbol, appended to the late-bound or compile parameters.
  void AddSymbol(const proto::Symbol& symbol, ExecutionStage* stage);
};

#endif  // IPU_HOST_API_TESTER_FRONTEND_H_
