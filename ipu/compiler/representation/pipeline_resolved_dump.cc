// The pipeline text with the symbols of the programs' VLIW words resolved. Built with the text reader
// (ipu_compiler_parser), which links the toolkit that resolves them; the rest of the pipeline's dumps
// are in pipeline_dump.cc.
#include <sstream>
#include <string>

#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/translation/resolve_vliw_symbols.h"

void Pipeline::WriteResolvedPipelineText(std::ostream& os, bool print_numbers) {
  // Only scheduled programs are made of VLIW words; vISA programs keep their symbols.
  for (const PipelineStage* stage : compute_stages_) {
    if (stage->program()->Type() == PROGRAM_PISA) translation::ResolveVliwSymbols(stage->program());
  }
  WritePipelineText(os, print_numbers);
}

bool Pipeline::WriteResolvedPipelineTextFile(const std::string& path) {
  std::ostringstream os;
  WriteResolvedPipelineText(os, false);
  return Program::WriteStringToFile(path, os.str());
}

bool Pipeline::DumpResolvedPipelineText(const std::string& base_path) {
  return WriteResolvedPipelineTextFile(base_path + (GetProgramType() == PROGRAM_VISA ? ".visa" : ".pisa"));
}
