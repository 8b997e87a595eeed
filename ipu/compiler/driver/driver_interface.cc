/*
 * Drives a pipeline of kernel programs through compilation: preparation, translation of the vISA
 * stages to pISA, an optional check of the assembler against the disassembler, then balancing,
 * pruning and mapping. Option overrides are stored as properties in the programs and are applied
 * to a TranslatorOptions by name, so they can be merged for the whole pipeline or kept apart per
 * stage. The steps change the Pipeline in place, and the caller must run InitializePipeline before
 * TranslatePipeline, because translation expects prepared programs. Dumps share one naming scheme
 * built on DumpPrefix. The one process-wide state is the round trip's test hook.
 */
#include "ipu/compiler/driver/driver_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/file_helpers.h"
#include "base/logging.h"
#include "ipu/compiler/assembler/assembler.h"
#include "ipu/compiler/assembler/disassembler.h"
#include "ipu/compiler/driver/translator_pipeline.h"
#include "ipu/compiler/mapping/gather_stage_extractor.h"
#include "ipu/compiler/mapping/image_region_calculator.h"
#include "ipu/compiler/mapping/ipu_target.h"
#include "ipu/compiler/mapping/pipeline_mapper.h"
#include "ipu/compiler/mapping/pipeline_pruner.h"
#include "ipu/compiler/mapping/spatial_load_balancer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/hal/symbol_names.h"
#include "ipu/host_api/tester/path_helpers.h"

namespace translation {
namespace {

// SetRoundTripEditForTesting's function.
RoundTripEditForTesting& RoundTripEdit() {
  // Created on the first call and never deleted, so the function object stays usable during
  // process exit whatever the order of static destruction.
  static RoundTripEditForTesting* edit = new RoundTripEditForTesting();
  return *edit;
}

constexpr char kOptionPrefix[] = "__translator_option_";
// sizeof counts the terminating NUL, hence the - 1: the prefix has 20 characters in an array of
// 21.
constexpr size_t kOptionPrefixLength = sizeof(kOptionPrefix) - 1;
// Makes MakeRangeSymbolName build step symbols, such as "__k.step.0" for a program named k.
constexpr int kRangeStep = 2;

// A name as part of a dump file name: "/" becomes "_", so the file stays in the dump folder.
std::string FileNamePart(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

std::string DumpPath(const TranslatorOptions& options, const std::string& file_name) {
  return JoinPathUnlessAbsolute(options.dump_path_, file_name);
}

// Writes `text` to the dump file; a file that cannot be opened is skipped without a message.
void WriteDumpFile(const std::string& path, const std::string& text) {
  // Mode "w" truncates, so a later dump under the same name replaces the earlier one.
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return;
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

std::string PrintedOptions(const TranslatorOptions& options) {
  std::ostringstream text;
  options.Print(text);
  return text.str();
}

std::string PipelineText(const Pipeline* pipeline) {
  std::ostringstream text;
  pipeline->WritePipelineText(text, false);
  return text.str();
}

// Writes `text` under `file_name` into the dump folder and, for a pISA pipeline dumped into a
// folder ending in "/graph0", into its parent folder too.
void WriteWithParentCopy(const Pipeline* pipeline, const TranslatorOptions& options, const std::string& file_name,
                         const std::string& text) {
  WriteDumpFile(DumpPath(options, file_name), text);
  const std::string& folder = options.dump_path_;
  const std::string graph0 = "/graph0";
  // The size test must come first: for a shorter folder the subtraction would wrap around and
  // compare would throw. For "/tmp/graph0" it compares from position 11 - 7 = 4. A folder written
  // with a trailing "/" does not match and gets no parent copy.
  if (pipeline->GetProgramType() == PROGRAM_PISA && folder.size() >= graph0.size() &&
      folder.compare(folder.size() - graph0.size(), graph0.size(), graph0) == 0) {
    WriteDumpFile(JoinPathUnlessAbsolute(ParentPath(folder), file_name), text);
  }
}

// Why the program cannot go through the assembler; empty when it can.
std::string ReasonNotToAssemble(const Program* program) {
  // The first obstacle found, in word and slot order, is the one returned. A program without
  // instructions passes.
  for (const Instruction* word : program->instructions()) {
    // This test precedes the slot loop, so a program still in vISA form is turned away here before
    // its slots are looked at.
    if (word->Opcode() != OPCODE_VLIW || word->Slots().size() != 4) {
      return "HW pISA requires 4 slots (missing generate_final_pisa?)";
    }
    for (const Instruction* slot : word->Slots()) {
      if (slot->HasModifier(INSTRUCTION_MODIFIER_b32)) return "32-bit instruction";
      if (slot->IsFloatingPoint()) return "FP instruction";
      if (slot->Opcode() == OPCODE_rem) return "rem instruction";
      if (slot->Opcode() == OPCODE_dump || slot->Opcode() == OPCODE_dumpc || slot->Opcode() == OPCODE_dump32) {
        return "DUMP instruction";
      }
    }
  }
  return "";
}

// Assembles every compute stage's program, disassembles and re-assembles it and compares the two
// binaries word by word (ReportAssemblyMismatches).
void RunAssemblerRoundTrip(const Pipeline* pipeline, const IpuDescription& description,
                           const TranslatorOptions& options) {
  assembler::AssemblerOptions assembler_options;
  assembler_options.isa_version = description.isa_version;
  // Symbols that graph compilation defines after mapping are encoded as 0 here.
  assembler_options.allow_undefined_symbols = true;
  assembler::Assembler assembler(description.isa_version);
  assembler.SetOptions(assembler_options);
  assembler.Initialize();
  assembler::Disassembler disassembler;
  disassembler.SetOptions(assembler_options);
  disassembler.Initialize();
  // Collected over all stages rather than stopping at the first, so that every differing stage is
  // reported before the CHECK below ends the process.
  bool mismatch = false;
  for (const PipelineStage* stage : pipeline->compute_stages()) {
    Program* program = stage->program();
    const std::string reason = ReasonNotToAssemble(program);
    if (!reason.empty()) {
      std::cerr << "Warning: Skipping assembler loop test for stage " << program->name() << ": " << reason << "\n";
      // The dump holds the whole pipeline, not just this stage, so a second skipped stage writes
      // the same file again.
      DumpPipelinePrograms(pipeline, options, "skipped_assembly");
      continue;
    }
    // The assembler rewrites pseudo slots of what it assembles: it works on a copy, so the compiled
    // program stays as it is.
    std::unique_ptr<Program> copy(program->Clone(program->clone_number()));
    CHECK(copy != nullptr) << "Cannot copy stage " << program->name();
    const assembler::ProgramBinary first = assembler.Assemble(copy.get());
    std::unique_ptr<Program> back(disassembler.Disassemble(first));
    CHECK(back != nullptr) << "Disassembly failed for stage " << program->name();
    if (RoundTripEdit()) RoundTripEdit()(back.get());
    const assembler::ProgramBinary second = assembler.Assemble(back.get());
    if (ReportAssemblyMismatches(program, back.get(), first.bytes, second.bytes, std::cerr)) mismatch = true;
    // release() gives up the unique_ptr's ownership first, so the program is freed once, together
    // with its operands. This has to follow the comparison, which still prints the instructions of
    // `back`.
    DeleteProgramAndOperands(back.release());
    DeleteProgramAndOperands(copy.release());
  }
  if (mismatch) {
    // Must come before the CHECK, which does not return.
    DumpPipelinePrograms(pipeline, options, "failed_assembly");
    CHECK(false) << "Re-assembled program does not match first assembly";
  }
}

}  // namespace

void SetRoundTripEditForTesting(RoundTripEditForTesting edit) { RoundTripEdit() = std::move(edit); }

bool ReportAssemblyMismatches(const Program* original, const Program* disassembled,
                              const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                              std::ostream& errors) {
  constexpr size_t kWordBytes = 16;
  // Copied into a vector so that a word number can be used as an index: instruction n is taken as
  // the text of word n.
  const std::vector<const Instruction*> original_list(original->instructions().begin(),
                                                      original->instructions().end());
  const std::vector<const Instruction*> disassembled_list(disassembled->instructions().begin(),
                                                          disassembled->instructions().end());
  bool mismatch = false;
  for (size_t word = 0; word * kWordBytes < first.size(); ++word) {
    const size_t at = word * kWordBytes;
    // The last word may be partial: 40 bytes give words at 0, 16 and 32 with lengths 16, 16 and 8.
    const size_t length = std::min(kWordBytes, first.size() - at);
    // The length test guards std::equal against reading past the end of `second`. With 48 bytes in
    // `first` and 47 in `second`, word 2 starts at 32, 32 + 16 exceeds 47, and the word counts as
    // different.
    const bool same =
        at + length <= second.size() && std::equal(first.begin() + at, first.begin() + at + length, second.begin() + at);
    if (same) continue;
    mismatch = true;
    errors << "Error: Mismatch in stage " << original->name() << ": VLIW " << word << ":\n";
    // Either program may have fewer instructions than there are words; the missing text is then
    // printed as empty.
    errors << "Original: " << (word < original_list.size() ? original_list[word]->ToString() : "") << "\n";
    errors << "Disassembled: " << (word < disassembled_list.size() ? disassembled_list[word]->ToString() : "")
           << "\n";
  }
  return mismatch;
}

// The extension is removed before the slashes are replaced: "/../up/graph.pb" becomes
// "/../up/graph" and then "_.._up_graph".
std::string DumpPrefix(const Pipeline* pipeline) {
  if (pipeline->name().empty()) return "pipeline";
  return FileNamePart(StripExtension(pipeline->name()));
}

void ApplyTranslatorOptionProperties(const Program* program, TranslatorOptions* options) {
  const ProgramProperties& properties = program->properties();
  const auto set = [&](const std::string& property, const std::string& value) {
    // Properties without the full prefix are skipped silently, since a program also carries
    // properties that are not options. "__translator_optio", with 18 characters, already fails the
    // size test.
    if (property.size() < kOptionPrefixLength || property.compare(0, kOptionPrefixLength, kOptionPrefix) != 0) {
      return;
    }
    const std::string name = property.substr(kOptionPrefixLength);
    if (name == "dump_path") {
      LOG(ERROR) << "Ignoring translator option property " << property << " of program " << program->name()
                 << ": the dump folder is not taken from a program";
      return;
    }
    options->SetOption(name, value);
  };
  // Integers are turned into text because SetOption takes text for both kinds. With
  // max_unrolled_visa_size given as 100 here and as "300" in the string loop below, the option
  // ends as 300.
  for (const auto& [property, value] : properties.integer_properties()) set(property, std::to_string(value));
  for (const auto& [property, values] : properties.string_properties()) {
    if (!values.empty()) set(property, values.front());
  }
}

// All stages write into the same object, so the last stage to set an option decides it: 6 from the
// first stage and 9 from the second leave 9. TranslatePipeline reads the properties again for each
// stage to keep their values apart.
void ParseTranslatorOptionProperties(const Pipeline* pipeline, TranslatorOptions* options) {
  for (const PipelineStage* stage : pipeline->compute_stages()) {
    ApplyTranslatorOptionProperties(stage->program(), options);
  }
}

void InitializePipeline(Pipeline* pipeline, const IpuDescription& description, const TranslatorOptions& options,
                        bool prepare_programs) {
  const std::string prefix = DumpPrefix(pipeline);
  if (!options.dump_path_.empty()) {
    // Written before any step below changes the pipeline, so it shows the input as received.
    WriteDumpFile(DumpPath(options, prefix + ".init"), PipelineText(pipeline));
    WriteDumpFile(DumpPath(options, prefix + ".translator_options.txt"), PrintedOptions(options));
  }
  const StencilProcessorDescription& d = description.stp_desc;
  // Runs before compute_stages() is read, so that the loop below prepares the stages as the
  // extraction leaves them.
  if (options.enable_dma_gather_) mapping::GatherStageExtractor(pipeline, &d).Transform();
  if (!prepare_programs) {
    pipeline->PrepareForVisaSimulation();
    return;
  }
  for (PipelineStage* stage : pipeline->compute_stages()) {
    Program* program = stage->program();
    if (program->Type() == PROGRAM_PISA) {
      PreparePisaProgram(program, d, options);
    } else {
      PrepareVisaProgram(program, d, options);
    }
  }
}

bool TranslatePipeline(Pipeline* pipeline, const IpuDescription& description, const TranslatorOptions& options,
                       bool link_programs, std::string* refusal) {
  // Covers pISA stages too, which the translation loop below skips. The stride is read before
  // translation rewrites the program.
  for (PipelineStage* stage : pipeline->compute_stages()) {
    Program* program = stage->program();
    const std::pair<int32_t, int32_t> stride = program->GetTraversalStride();
    program->AddSymbol(MakeRangeSymbolName(program->name(), kRangeStep, 0), stride.first, false);
    program->AddSymbol(MakeRangeSymbolName(program->name(), kRangeStep, 1), stride.second, false);
  }
  // Starts empty, so with propagate_bounds_ the first translated stage begins with no bounds.
  std::multimap<std::string, Bounds> running_bounds;
  bool round_trip = false;
  for (PipelineStage* stage : pipeline->topological_order()) {
    if (stage->IsDmaStage()) continue;
    Program* program = stage->program();
    if (program->Type() == PROGRAM_PISA) continue;
    // Replaces the map instead of merging into it: entries the program held before are dropped.
    if (options.propagate_bounds_) program->bounds_map() = running_bounds;
    // A fresh copy for each stage keeps one stage's overrides from reaching the next. For the same
    // reason the caller should pass options without the merged result of
    // ParseTranslatorOptionProperties, which already mixes the values of all stages.
    TranslatorOptions stage_options = options;
    ApplyTranslatorOptionProperties(program, &stage_options);
    if (!options.dump_path_.empty()) {
      WriteDumpFile(DumpPath(options, FileNamePart(stage->name()) + "." + FileNamePart(program->name()) +
                                          ".translator_options.txt"),
                    PrintedOptions(stage_options));
    }
    if (link_programs) program->set_pipeline(pipeline);
    if (!TranslateVisaProgram(program, description.stp_desc, stage_options, refusal)) {
      // Puts the stage's name before the reason already stored, as in "stage loc: the local buffer
      // ...". Later stages stay untranslated.
      if (refusal != nullptr) *refusal = "stage " + stage->name() + ": " + *refusal;
      return false;
    }
    running_bounds = program->bounds_map();
    // One stage asking is enough: the round trip then covers every compute stage, and it waits
    // until the loop has translated them all.
    if (stage_options.validate_pisa_) round_trip = true;
  }
  if (round_trip) {
    VLOG(1) << "Running assembler/disassembler test";
    RunAssemblerRoundTrip(pipeline, description, options);
    VLOG(1) << "Done";
  }
  return true;
}

void DumpPipelinePrograms(const Pipeline* pipeline, const TranslatorOptions& options, const std::string& suffix) {
  if (options.dump_path_.empty()) return;
  // Follows the pipeline's current form, so the same pipeline is dumped as ".visa" before
  // translation and as ".pisa" after it.
  const std::string extension = pipeline->GetProgramType() == PROGRAM_PISA ? ".pisa" : ".visa";
  WriteWithParentCopy(pipeline, options, DumpPrefix(pipeline) + "." + FileNamePart(suffix) + extension,
                      PipelineText(pipeline));
}

void DumpPipelineStagePrograms(Pipeline* pipeline, const TranslatorOptions& options, const std::string& suffix) {
  if (pipeline->GetProgramType() != PROGRAM_PISA || options.dump_path_.empty()) return;
  std::ostringstream text;
  pipeline->WriteResolvedPipelineText(text, false);
  // A suffix also used with DumpPipelinePrograms would give the same file name, and the later call
  // would replace the earlier dump.
  WriteWithParentCopy(pipeline, options, DumpPrefix(pipeline) + "." + FileNamePart(suffix) + ".pisa", text.str());
}

void DumpPipelineGraph(const Pipeline* pipeline, const TranslatorOptions& options) {
  // The other dump functions return quietly without a folder; here the caller has to test for one
  // first.
  CHECK(!options.dump_path_.empty());
  const std::string prefix = DumpPrefix(pipeline);
  WriteDumpFile(DumpPath(options, prefix + ".dot"), pipeline->ToDotString(false));
  WriteDumpFile(DumpPath(options, prefix + ".simple.dot"), pipeline->ToDotString(true));
}

void BalanceAndPrunePipeline(Pipeline* pipeline, mapping::IpuTarget* target, const TranslatorOptions& options) {
  // Cloning is done by the balancer, so a clone_pipeline_ of 1 or more enters this block even with
  // load balancing off. The image regions are calculated first, ahead of the balancer.
  if (options.do_spatial_load_balancing_ || options.clone_pipeline_ >= 1) {
    mapping::ImageRegionCalculator(pipeline, options).CalculateImageRegions();
    mapping::SpatialLoadBalancer(pipeline, target, options, options.clone_pipeline_).Transform();
  }
  if (options.prune_pipeline_) mapping::PipelinePruner(pipeline).Transform();
  // Comes last and regardless of the options above, so the DMA stages are added to the pipeline
  // that balancing and pruning leave.
  InsertParameterBufferDmaStages(options, pipeline);
}

void MapPipeline(Pipeline* pipeline, mapping::IpuTarget* target, const TranslatorOptions& options,
                 mapping::MappingStatus* mapping_status) {
  VLOG(1) << "Mapping pipeline onto the IPU";
  const std::unique_ptr<mapping::PipelineMapper> mapper = mapping::CreatePipelineMapper(pipeline, target, options);
  // The function returns nothing, so a caller that passes `mapping_status` must inspect it before
  // going on with the pipeline.
  if (mapping_status == nullptr) {
    mapper->MapPipeline();
  } else {
    *mapping_status = mapper->TryMapPipeline();
  }
}

}  // namespace translation
