// The compiler's picture of one IPU application: a directed graph of stages and buffers.
//
// A compute stage runs one kernel Program on a stencil processor; a DMA stage runs one DmaOperation
// that moves an image between memory (or a MIPI stream) and the line buffers. A PipelineBuffer is a
// named image buffer: the stages that write it are its writers, those that read it its readers.
// Edges only join a stage and a buffer and are recorded on both ends. The pipeline owns its nodes,
// hands out stage and buffer ids and keeps a topological order of its stages; stages do not own
// their programs or DMA operations, and nodes do not own the IPU nodes they are mapped to.
#ifndef IPU_COMPILER_REPRESENTATION_PIPELINE_H_
#define IPU_COMPILER_REPRESENTATION_PIPELINE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ipu/compiler/representation/line_buffer_mapping.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/hal/buffer_description.h"
#include "ipu/hal/common.h"
#include "ipu/hal/ipu_types.h"

struct IpuDescription;
class PipelineBuffer;
class PipelineStage;
class Pipeline;

namespace mapping {
class IpuNode;
class ComputeNode;
class StorageNode;
class DmaNode;
}  // namespace mapping

namespace translation {
struct TranslatorOptions;
}  // namespace translation

// A vector whose size is a signed 32-bit count, so that counts compare with ids and constants in
// checks.
template <typename T>
class CountedVector : public std::vector<T> {
 public:
  int32_t size() const { return static_cast<int32_t>(std::vector<T>::size()); }
};

// The part of the image one DMA transfer step moves; width and height are the DMA stage's stride.
struct DmaTransferRegion {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The role of a DMA stage in a gather transfer: the coordinate stage and the data stage of one FIFO
// run on an even channel and the odd one after it.
struct GatherChannelInfo {
  enum Type : int32_t { kGatherCoordinate = 0, kGatherData = 1 };

  bool present = false;
  int32_t type = kGatherCoordinate;
  int32_t block_width = 0;
  int32_t block_height = 0;
  int32_t fifo_id = 0;
  // The gathered image as it lies in memory, first the one a static gather allocates; default
  // descriptions (1 x 1 x 1, 16 bits, no memory) until a gather sets them.
  BufferDescription buffer_descriptions[2];
};

// What a DMA stage runs. An input DMA writes the pipeline buffer `output_name`, an output DMA reads
// `input_name`. The record owns its buffer descriptions.
struct DmaOperation {
  std::string name;
  // The memory-side image; null for a DMA that preloads a constant buffer.
  std::unique_ptr<BufferDescription> buffer;
  // The same image as the IPU sees it after the transfer's data conversion; may be null.
  std::unique_ptr<BufferDescription> ipu_buffer;
  std::string input_name;
  std::string output_name;
  int32_t origin_x = 0;
  int32_t origin_y = 0;
  DmaTransferRegion transfer_region;
  int32_t split_width = 0;
  int32_t split_boundary = 0;
  bool gather_mode = false;
  // The stage is not configured and does not count as a writer.
  bool skip_configure = false;
  GatherChannelInfo gather_channel_info;
  // Dimensions of the transferred image (1 to 4) and rows per DMA stripe (0: the engine's default),
  // as the host API's transfer node gives them.
  int32_t num_dimensions = 0;
  int32_t dma_stripe_height = 0;
};

// A record named `name` that writes the pipeline buffer `name`; no descriptions, all numbers 0.
std::unique_ptr<DmaOperation> CreateDmaOperation(const std::string& name);

// For each output buffer of one stage, the input buffers its content is computed from, by name.
class BufferDependencies {
 public:
  using DependencyMap = std::map<std::string, std::vector<std::string>>;

  // Every output of the stage depends on every input (inputs in connection order, duplicates kept).
  void Reset(PipelineStage* stage);
  // Adds every entry of `other`; an output name present here already stops the program.
  void Merge(const BufferDependencies& other);
  // Appends `input` to the list of `output`; the same pair twice stops the program.
  void AddDependency(const std::string& input, const std::string& output);
  // Removes the buffer as an input and as an output; outputs that depended on it depend on what it
  // depended on.
  void RemoveBuffer(const PipelineBuffer* buffer);
  // Removes the buffer from every list of inputs; its own entry as an output stays.
  void RemoveInput(const PipelineBuffer* buffer);
  // In every list holding `old_name`: removes every `old_name` and appends `new_name` once.
  void ReplaceInputName(const std::string& old_name, const std::string& new_name);
  // The stage's input buffers that `output` depends on, in list order.
  std::vector<PipelineBuffer*> GetInputBuffers(const PipelineBuffer* output) const;
  bool HasDependencies(const PipelineBuffer* buffer) const;

  PipelineStage* stage() const { return stage_; }
  void set_stage(PipelineStage* stage) { stage_ = stage; }
  const DependencyMap& dependencies() const { return dependencies_; }

 private:
  PipelineStage* stage_ = nullptr;
  DependencyMap dependencies_;
};

// Base of stages and buffers.
class PipelineNode {
 public:
  virtual ~PipelineNode();
  PipelineNode(const PipelineNode&) = delete;
  PipelineNode& operator=(const PipelineNode&) = delete;

  virtual bool IsStage() const;
  virtual bool IsBuffer() const;
  // One line of text (also used in failure messages).
  virtual std::string ToString() const = 0;
  // Stores the IPU node of a slice ("slice_id < ipu_nodes_.size()").
  virtual void MapToIpuNode(mapping::IpuNode* ipu_node, int32_t slice_id);
  virtual void UnmapIpuNode(int32_t slice_id);
  virtual int32_t num_slices() const = 0;
  // One IPU-node slot per slice: new slots are empty, surplus ones dropped.
  virtual void ResizeIpuNodes();
  // The one-sided edge operations that rebuild a graph list by list: a stage's predecessors are
  // its input buffers and its successors its output buffers; a buffer's are its writers and readers.
  virtual void AppendPredecessor(PipelineNode* node) = 0;
  virtual void AppendSuccessor(PipelineNode* node) = 0;

  mapping::IpuNode* GetMappedIpuNode(int32_t slice_id = 0) const;
  bool HasMappedIpuNode(int32_t slice_id = 0) const;
  const std::vector<mapping::IpuNode*>& ipu_nodes() const { return ipu_nodes_; }

  // "stage" or "buffer" and the id.
  const std::string& label() const { return label_; }
  const base::ImageRegion& image_region() const { return image_region_; }
  void set_image_region(const base::ImageRegion& region) { image_region_ = region; }
  bool is_cloned() const { return cloned_; }
  void set_cloned(bool cloned) { cloned_ = cloned; }

 protected:
  PipelineNode(const char* prefix, int32_t id);

  std::string label_;
  base::ImageRegion image_region_;
  CountedVector<mapping::IpuNode*> ipu_nodes_;
  bool cloned_ = false;
  int32_t id_;
};

class PipelineStage : public PipelineNode {
 public:
  enum Kind : int32_t { COMPUTE = 0, DMA = 1 };

  PipelineStage(int32_t id, Program* program);
  PipelineStage(int32_t id, DmaOperation* dma_operation);
  ~PipelineStage() override;

  bool IsStage() const override;
  std::string ToString() const override;
  int32_t num_slices() const override;
  void AppendPredecessor(PipelineNode* node) override;
  void AppendSuccessor(PipelineNode* node) override;

  int32_t stage_id() const { return id_; }
  int32_t kind() const { return kind_; }
  bool IsComputeStage() const { return kind_ == COMPUTE; }
  bool IsDmaStage() const { return kind_ == DMA; }
  // Compute stages only.
  Program* program() const;
  void set_program(Program* program);
  // DMA stages only.
  DmaOperation* dma_operation() const;
  // The program's name or the DMA operation's name.
  std::string name() const;
  bool is_merged() const { return merged_; }
  void set_merged(bool merged) { merged_ = merged; }
  const std::vector<PipelineBuffer*>& input_buffers() const { return input_buffers_; }
  const std::vector<PipelineBuffer*>& output_buffers() const { return output_buffers_; }
  std::vector<PipelineStage*>& combined_stages() { return combined_stages_; }
  const std::vector<PipelineStage*>& combined_stages() const { return combined_stages_; }
  BufferDependencies& dependencies() { return dependencies_; }
  const BufferDependencies& dependencies() const { return dependencies_; }
  // A stage the host API made for a MIPI transfer node carries tag 1 and a value from that node.
  bool IsMipiStage() const { return mipi_tag_ == 1; }
  // A DMA stage whose transfer goes through a MIPI interface; the value is the interface index.
  bool IsMipiDmaStage() const { return IsDmaStage() && IsMipiStage(); }
  int32_t GetMipiInterfaceIndex() const { return mipi_value_; }
  // A DMA stage without input (output) buffers.
  bool IsInputDmaStage() const { return IsDmaStage() && input_buffers_.empty(); }
  bool IsOutputDmaStage() const { return IsDmaStage() && output_buffers_.empty(); }
  void SetMipi(int32_t tag, int32_t value);
  int32_t mipi_value() const { return mipi_value_; }
  bool IsSkipConfigureDmaStage() const;
  // Appends a stage combined with this one; it must not be listed yet.
  void AddCombinedStage(PipelineStage* stage);

  // --- Edges ---
  bool HasInputBuffer(const PipelineBuffer* buffer) const;
  bool HasOutputBuffer(const PipelineBuffer* buffer) const;
  PipelineBuffer* FindInputBufferByName(const std::string& name) const;
  PipelineBuffer* FindOutputBufferByName(const std::string& name) const;
  // Removes every occurrence from the outputs only; the buffer keeps its writer entries.
  void RemoveOutputBuffer(PipelineBuffer* buffer);

  // --- Neighbours ---
  // The distinct writers of the input buffers (readers of the output buffers), other than this
  // stage, in buffer then writer (reader) order.
  std::vector<PipelineStage*> GetProducerStages() const;
  std::vector<PipelineStage*> GetConsumerStages() const;
  // Whether `other` is reachable upstream (downstream) through producer (consumer) stages.
  bool DependsOn(const PipelineStage* other) const;
  bool IsUpstreamOf(const PipelineStage* other) const;
  // The output buffers that `stage` reads, in output order, each once.
  std::vector<PipelineBuffer*> GetOutputBuffersReadBy(const PipelineStage* stage) const;
  bool HasInOutOrAccumInput() const;
  bool HasInOutOrAccumOutput() const;

  // --- Traversal ---
  // (x, y) step of the stage in its own coordinates.
  std::pair<int32_t, int32_t> GetTraversalStride() const;
  // The step in the coordinates of `buffer`.
  std::pair<int32_t, int32_t> GetBufferTraversalStride(const PipelineBuffer* buffer) const;
  // Steps (x, y) that cover the image region.
  std::pair<int32_t, int32_t> GetTraversalSteps() const;
  TraversalMethod GetTraversalMethod() const;
  // The region one step covers at the origin.
  base::ImageRegion GetOriginStepRegion() const;

  // --- Programs ---
  // The program's buffer names by type; a DMA stage leaves `out` unchanged.
  void FindIOBuffersByType(Program::BufferNamesByType* out) const;
  bool IsImplicitlyUpdatedInput(const PipelineBuffer* input_buffer) const;
  // The first entry of the string property whose first ':'-field begins `buffer_name`; false when
  // there is none.
  bool FindBufferPropertyEntry(const std::string& buffer_name, const std::string& property, std::string* entry) const;
  mapping::ComputeNode* GetMappedComputeNode() const;
  mapping::DmaNode* GetMappedDmaNode() const;

 private:
  friend class Pipeline;
  friend class PipelineBuffer;

  int32_t kind_;
  Program* program_ = nullptr;
  DmaOperation* dma_operation_ = nullptr;
  bool merged_ = false;
  std::vector<PipelineBuffer*> input_buffers_;
  std::vector<PipelineBuffer*> output_buffers_;
  std::vector<PipelineStage*> combined_stages_;
  BufferDependencies dependencies_;
  int32_t mipi_tag_ = 0;
  int32_t mipi_value_ = 0;
};

class PipelineBuffer : public PipelineNode {
 public:
  enum Kind : int32_t {
    INPUT_OUTPUT = 0,
    ACCUMULATOR = 1,
    LUT = 2,
    CONSTANTS = 3,
    LOCAL = 4,
    BLOCK_CONSTANTS = 5,
    GROUP_LOCAL = 6,
    INSTRUCTIONS = 7,
  };

  PipelineBuffer(int32_t id, const std::string& name, int32_t kind);
  ~PipelineBuffer() override;

  bool IsBuffer() const override;
  std::string ToString() const override;
  // 2 to the power of the preferred mapping's slice_id_width.
  int32_t num_slices() const override;
  void AppendPredecessor(PipelineNode* node) override;
  void AppendSuccessor(PipelineNode* node) override;

  int32_t buffer_id() const { return id_; }
  int32_t kind() const { return kind_; }
  void set_kind(int32_t kind) { kind_ = kind; }
  const std::string& name() const { return name_; }
  void set_name(const std::string& name) { name_ = name; }
  const std::vector<PipelineStage*>& writers() const { return writers_; }
  const std::vector<PipelineStage*>& readers() const { return readers_; }
  const PaddingParameter& padding() const { return padding_; }
  // Copies method, value and region.
  void SetPadding(const PaddingParameter& padding);
  const base::Range& component_range() const { return component_range_; }
  void set_component_range(const base::Range& range) { component_range_ = range; }
  LineBufferMapping& preferred_mapping() { return preferred_mapping_; }
  const LineBufferMapping& preferred_mapping() const { return preferred_mapping_; }
  // The line-buffer size of the preferred mapping.
  const LineBufferSize& preferred_size() const { return preferred_mapping_.mapping; }
  bool IsAllocated() const { return preferred_mapping_.address.pool_id != -1; }
  // The abstract addressing of the line-buffer mapping: slice field and in-image ranges of the
  // preferred mapping's address, and the buffer's padding.
  AbstractAddressing GetAbstractAddressing() const;

  // --- Edges (both ends) ---
  void AddWriter(PipelineStage* stage);
  void AddReader(PipelineStage* stage);
  void RemoveWriter(PipelineStage* writer);
  void RemoveReader(PipelineStage* reader);
  bool HasWriter(const PipelineStage* stage) const;
  bool HasReader(const PipelineStage* stage) const;
  bool HasDmaWriter() const;
  bool HasDmaReader() const;

  // --- Queries ---
  mapping::StorageNode* GetMappedStorageNode(int32_t slice_id) const;
  // The one writer that is not a skip-configure DMA stage, or the first writer when all are.
  PipelineStage* GetUniqueWriter() const;
  PipelineStage* GetUniqueReader() const;
  bool HasUniqueReader() const;
  // The number of readers whose stage id is below that of `reader`.
  int32_t GetReaderIndex(const PipelineStage* reader) const;
  InputOutputBuffer* GetReaderProgramBuffer(const PipelineStage* reader) const;
  InputOutputBuffer* GetWriterProgramBuffer(const PipelineStage* writer) const;
  // Width x height of the image region times the number of components.
  int32_t GetElementCount() const;
  int32_t GetSliceLineBufferSize(int32_t slice_id) const;
  int32_t GetSliceSlidingLineBufferSize(int32_t slice_id) const;
  int32_t GetSliceFrameBufferSize(int32_t slice_id) const;
  // Stops the program when `mapping` contradicts a specified preferred mapping.
  void CheckMappingConsistent(const LineBufferMapping& mapping) const;
  // Takes the preferred mapping from the compute readers' and writers' programs.
  void UpdatePreferredMapping();
  // Applies the "__translator_option_lbp_spanning" entry of the programs to the slice fields.
  void ApplyLbpSpanning();
  // The first entry of the string property among the writers' and then the readers' programs that
  // names this buffer; false when there is none.
  bool FindProgramPropertyEntry(const std::string& property, std::string* entry) const;
  // The partition parameters shared by the compute readers' records; (0, 0) without any.
  std::pair<int32_t, int32_t> GetPartitionParameters() const;
  bool IsPreloadedByDma() const;
  bool IsReadByWriter() const;
  bool IsCombinedPassThrough() const;
  // Whether the compute stages address the buffer physically; all of them must agree.
  bool UsesPhysicalAddressing() const;
  bool HasPhysicalAddressing() const { return UsesPhysicalAddressing(); }
  int32_t GetNumConsumers() const { return static_cast<int32_t>(readers_.size()); }
  // The rows its one writer writes when several stages write the rows they declare of one output
  // (one buffer per writer, all of the same name and read by the output's DMA stage, each moving
  // its own rows); empty for every other buffer.
  const base::Range& written_rows() const { return written_rows_; }
  void set_written_rows(const base::Range& rows) { written_rows_ = rows; }

 private:
  friend class Pipeline;
  friend class PipelineStage;

  // Whether the preferred mapping has been given (a size or a pool).
  bool IsPreferredMappingSpecified() const;
  // The image region converted to buffer coordinates for one slice.
  base::ImageRegion GetSliceRegion(int32_t slice_id) const;

  int32_t kind_;
  std::string name_;
  CountedVector<PipelineStage*> writers_;
  CountedVector<PipelineStage*> readers_;
  PaddingParameter padding_;
  base::Range component_range_;
  LineBufferMapping preferred_mapping_;
  base::Range written_rows_;
};

// The program property through which a stage declares the rows it writes of an output buffer that
// other stages write too: entries "<buffer>:<first row>:<last row>", decimal, the first row and the
// row after the last a multiple of 4 (the DMA moves whole sheets of 4 rows).
inline constexpr const char kOutputRowsProperty[] = "__output_rows";

// Parses one entry of kOutputRowsProperty; false with the reason in `error` for a malformed one.
// Defined with the set-up passes (mapping/pipeline.cc, ipu_compiler_mapping).
bool ParseOutputRows(const std::string& entry, std::string* buffer, base::Range* rows, std::string* error);

// The dump tag of a buffer kind ("INOUT", "ACCUM", ...); "" for any other value.
const char* PipelineBufferKindTag(int32_t kind);

// One output operand of a program as the operand table records it.
struct OperandRecord {
  std::string name;
  int64_t position = 0;
  std::string text;

  bool operator<(const OperandRecord& o) const {
    return std::tie(name, position, text) < std::tie(o.name, o.position, o.text);
  }
  bool operator==(const OperandRecord& o) const {
    return name == o.name && position == o.position && text == o.text;
  }
};

class Pipeline {
 public:
  using OperandTable = std::map<int32_t, OperandRecord>;

  Pipeline();
  // Deletes every node; programs and DMA operations are not the pipeline's, except the operations
  // of the preload DMA stages it created.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // --- Nodes ---
  // Id -1 takes a fresh id; an explicit id must be free and not negative.
  PipelineBuffer* CreateBuffer(const std::string& name, int32_t kind, int32_t buffer_id = -1);
  PipelineStage* CreateComputeStage(Program* program, int32_t stage_id = -1);
  PipelineStage* CreateDmaStage(DmaOperation* dma_operation, int32_t stage_id = -1);
  // A DMA stage for an operation that a transformation made; the pipeline keeps the operation.
  PipelineStage* CreateOwnedDmaStage(std::unique_ptr<DmaOperation> dma_operation, int32_t stage_id = -1);
  // A buffer with a fresh id, the same name, kind, padding and line-buffer-pool spanning.
  PipelineBuffer* CloneBuffer(PipelineBuffer* buffer);
  // A compute stage with a fresh id running `stage`'s program cloned with `clone_number` (the
  // caller owns the clone); merged flag and dependency map are copied, edges are not. The stage
  // must be a compute stage that is not mapped. Defined with the text reader (ipu_compiler_parser).
  PipelineStage* CloneStage(PipelineStage* stage, int32_t clone_number);
  // Unregisters and deletes the node; edges are the caller's business.
  void RemoveNode(PipelineNode* node);

  // --- Lookups ---
  PipelineStage* FindStageById(int32_t stage_id) const;
  PipelineBuffer* FindBufferById(int32_t buffer_id) const;
  PipelineBuffer* FindBufferByName(const std::string& name) const;
  PipelineStage* FindDmaStageByOutputName(const std::string& name) const;
  PipelineStage* FindDmaStageByInputName(const std::string& name) const;
  PipelineStage* FindDmaStageByName(const std::string& name) const;
  PipelineStage* FindStageByProgram(const Program* program) const;
  // The program type shared by every compute stage; PROGRAM_NONE without compute stages.
  int32_t GetProgramType() const;
  bool IsMapped() const;
  void UpdateTopologicalOrder();

  const std::vector<PipelineStage*>& stages() const { return stages_; }
  const std::vector<PipelineStage*>& compute_stages() const { return compute_stages_; }
  const std::vector<PipelineStage*>& dma_stages() const { return dma_stages_; }
  const std::vector<PipelineBuffer*>& buffers() const { return buffers_; }
  const std::vector<PipelineStage*>& topological_order() const { return topological_order_; }
  std::vector<std::string>& comments() { return comments_; }
  // The pipeline's name (the graph's, as the host API gives it); empty by default. The compiler's
  // dump files are named after it.
  const std::string& name() const { return name_; }
  void set_name(const std::string& name) { name_ = name; }
  const OperandTable& operand_table() const { return operand_table_; }
  OperandTable& mutable_operand_table() { return operand_table_; }

  // --- Dumps ---
  // The debug listing: every stage with its DMA operation and its input and output buffers.
  std::string ToString() const;
  // The graphviz graph of the stages and buffers; `simple` shows only image and accumulator
  // buffers and the stages that do not merely preload another buffer.
  std::string ToDotString(bool simple) const;
  // Writes ToDotString to `path`; false (and an error log) when the file cannot be written.
  bool ToDot(const std::string& path, bool simple) const;
  // The comment lines, then the text of every compute stage's program: the text the reader takes
  // back (without `print_numbers`).
  void WritePipelineText(std::ostream& os, bool print_numbers) const;
  // The pipeline text without numbers, written to `path`; false (and an error log) on failure.
  bool WritePipelineTextFile(const std::string& path) const;
  // WritePipelineTextFile(base_path + ".visa") for a vISA pipeline, else base_path + ".pisa".
  bool DumpPipelineText(const std::string& base_path) const;
  // The same after the symbols read by the slots of the programs' VLIW words were replaced by
  // their constant values (in the programs themselves). Defined with the text reader
  // (ipu_compiler_parser), which links the toolkit that resolves them.
  void WriteResolvedPipelineText(std::ostream& os, bool print_numbers);
  bool WriteResolvedPipelineTextFile(const std::string& path);
  bool DumpResolvedPipelineText(const std::string& base_path);

  // --- Set-up passes ---
  // ConnectStages down to CheckDmaSplits are defined with the mapping (mapping/pipeline.cc,
  // ipu_compiler_mapping): they run the vISA preprocessor and read the translator's options.
  // Buffers and edges from the programs' buffer records, DMA edges by name, dependency maps,
  // preferred mappings, DMA checks and the topological order.
  void ConnectStages();
  // Whether the programs' row declarations (kOutputRowsProperty) hold: each entry well formed and
  // naming an output buffer of its program, no compute stage reading a buffer whose rows are
  // declared, and the writers that declare rows of one buffer declaring disjoint rows; false with
  // the reason in `error`. ConnectStages stops on what this refuses.
  bool CheckOutputRows(std::string* error) const;
  // One input DMA stage per constant, LUT and block-constant buffer that no DMA stage writes.
  void CreatePreloadDmaStages();
  void UpdatePreloadBufferLists();
  // Numbers buffer names over the whole pipeline (0, 1, ... in order of first appearance) into the
  // line-buffer ids of the programs' records; a vISA program without records is preprocessed first.
  void AssignLineBufferIds();
  // The preparation for running the vISA programs on a simulator instead of compiling them: every
  // vISA compute-stage program without buffer records is preprocessed (its records declared from
  // its I/O instructions, as AssignLineBufferIds does); returns the buffer names of all compute
  // stages' records.
  std::set<std::string> PrepareForVisaSimulation();
  void SetTraversalStrides(const IpuDescription& description, const translation::TranslatorOptions& options);
  void AdjustDmaTransferHeights(const IpuDescription& description, const translation::TranslatorOptions& options);
  void CombineDmaStages();
  // Every input DMA stage (no input buffers) has consumers, no producers and the name of the
  // buffer it writes; every output DMA stage (no output buffers) has producers, no consumers and
  // no written-buffer name. ConnectStages ends with this check.
  void CheckDmaStages() const;
  void CheckDmaSplits();
  // A mapping by hand must be whole: every compute stage names its processor and every buffer
  // that needs a line buffer names its pool, or none does; manual image regions likewise. Stops the
  // program otherwise.
  void CheckMappingConsistency() const;
  // The same test without stopping: false with the failed check's text in `error`.
  bool IsMappingConsistent(std::string* error) const;
  bool HasManualImageRegionOverrides() const;
  void IndexOperands();
  // The operand map a compiled graph keeps: each indexed output operand of the compute stages ->
  // the same operand placed on its stage's mapped processor (the processor id, or the program
  // name of an unmapped stage).
  std::map<OperandRecord, OperandRecord> MapOperandTable() const;
  void AddSymbolToPrograms(const std::string& name, int64_t value);
  void DeletePrograms();

 private:
  PipelineStage* RegisterStage(std::unique_ptr<PipelineStage> stage);
  int32_t TakeStageId(int32_t stage_id);
  int32_t TakeBufferId(int32_t buffer_id);
  bool HasPartialManualImageRegionOverrides() const;
  // Gives each of the stages that write their declared rows of one output its own buffer of the
  // output's name, all read by the output's DMA stage (ConnectStages).
  void SplitRowWriters();

  std::vector<std::unique_ptr<PipelineNode>> nodes_;
  int32_t next_stage_id_ = 0;
  int32_t next_buffer_id_ = 0;
  std::vector<PipelineStage*> stages_;
  std::vector<PipelineStage*> compute_stages_;
  std::vector<PipelineStage*> dma_stages_;
  std::vector<PipelineBuffer*> buffers_;
  std::vector<PipelineStage*> topological_order_;
  std::vector<std::string> comments_;
  std::string name_;
  OperandTable operand_table_;
  // The operations of the preload DMA stages made by CreatePreloadDmaStages.
  std::vector<std::unique_ptr<DmaOperation>> preload_dma_operations_;
  // The operations of the DMA stages made by CreateOwnedDmaStage.
  std::vector<std::unique_ptr<DmaOperation>> owned_dma_operations_;
};

#endif  // IPU_COMPILER_REPRESENTATION_PIPELINE_H_
