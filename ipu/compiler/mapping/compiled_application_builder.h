// Builds the compiled application of a mapped pipeline: a data blob for every constant buffer, lookup
// table or block-constant buffer that a DMA stage fills without a line buffer, placed where its
// readers' programs expect it in stencil-processor memory, and the parameters of every compute
// stage's program.
#ifndef IPU_COMPILER_MAPPING_COMPILED_APPLICATION_BUILDER_H_
#define IPU_COMPILER_MAPPING_COMPILED_APPLICATION_BUILDER_H_

#include <map>
#include <string>
#include <vector>

#include "base/indexed_list.h"
#include "ipu/compiler/mapping/compiled_application.h"
#include "ipu/compiler/representation/program_symbol_table.h"

class Instruction;
class Operand;
class Pipeline;
class PipelineBuffer;
class PipelineStage;
struct IpuDescription;

namespace mapping {

// The application of a pipeline that has been mapped, its line buffers sized and its programs
// translated; owned by the caller.
CompiledApplication* BuildCompiledApplication(Pipeline* pipeline, const IpuDescription* ipu_description);

class CompiledApplicationBuilder {
 public:
  CompiledApplicationBuilder() = default;
  CompiledApplicationBuilder(const CompiledApplicationBuilder&) = delete;
  CompiledApplicationBuilder& operator=(const CompiledApplicationBuilder&) = delete;
  virtual ~CompiledApplicationBuilder();

  // A new application, owned by the caller.
  virtual CompiledApplication* Build() = 0;
};

class BuilderForPipeline : public CompiledApplicationBuilder {
 public:
  BuilderForPipeline(int32_t program_type, Pipeline* pipeline, const IpuDescription* ipu_description);
  ~BuilderForPipeline() override;

  CompiledApplication* Build() override;

  // The blob of a constant, lookup-table or block-constant buffer with a location per reader.
  void CreateDataBlob(PipelineBuffer* buffer);
  // Logs the blob and hands it to the application.
  void AddDataBlob(DataBlob* blob);
  // The parameters of a compute stage's program: its buffer and external symbols and the symbol
  // operands of its instructions.
  void AddStageParameters(PipelineStage* stage);
  void AddBufferSymbolParameter(PipelineStage* stage, const SymbolInfo& info);
  void AddExternalSymbolParameter(PipelineStage* stage, const SymbolInfo& info);
  void AddInstructionParameters(PipelineStage* stage, const base::IndexedList<std::string>& names);
  // Enters the parameter; a name already entered must carry the same information.
  void RegisterParameter(const std::string& parameter_name, const ParameterInfo& parameter_info);
  // Appends the symbol inputs of the instruction and of its VLIW slots; pseudo-instructions add none.
  static void CollectSymbolOperands(const Instruction* inst, std::vector<const Operand*>* operands);

 private:
  int32_t program_type_;
  CompiledApplication* application_ = nullptr;
  Pipeline* pipeline_;
  const IpuDescription* ipu_description_;
  std::map<PipelineBuffer*, DataBlob*> data_blobs_;
};

}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_COMPILED_APPLICATION_BUILDER_H_
