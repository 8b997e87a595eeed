#include "ipu/compiler/driver/translator_pipeline.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/machine_specific/emulate_32bit_arithmetic.h"
#include "ipu/compiler/machine_specific/emulate_32bit_io.h"
#include "ipu/compiler/machine_specific/emulate_8bit_arithmetic.h"
#include "ipu/compiler/machine_specific/emulate_8bit_io.h"
#include "ipu/compiler/machine_specific/emulate_floating_point.h"
#include "ipu/compiler/machine_specific/emulate_mirror_padding.h"
#include "ipu/compiler/machine_specific/emulate_repeat_image_padding.h"
#include "ipu/compiler/machine_specific/emulate_up_and_downsample.h"
#include "ipu/compiler/machine_specific/homogenize_operand_types.h"
#include "ipu/compiler/machine_specific/lower_array_transforms.h"
#include "ipu/compiler/machine_specific/lower_assemble.h"
#include "ipu/compiler/machine_specific/lower_division.h"
#include "ipu/compiler/machine_specific/lower_immediates.h"
#include "ipu/compiler/machine_specific/lower_math_macros.h"
#include "ipu/compiler/machine_specific/lower_memory_copy.h"
#include "ipu/compiler/machine_specific/lower_memory_move.h"
#include "ipu/compiler/machine_specific/lower_multiply.h"
#include "ipu/compiler/machine_specific/lower_position.h"
#include "ipu/compiler/machine_specific/lower_predicates.h"
#include "ipu/compiler/machine_specific/lower_select.h"
#include "ipu/compiler/machine_specific/lower_share_group.h"
#include "ipu/compiler/machine_specific/lower_sheet_accesses.h"
#include "ipu/compiler/machine_specific/lower_shift.h"
#include "ipu/compiler/machine_specific/lower_vote.h"
#include "ipu/compiler/machine_specific/sanitize_input_operands.h"
#include "ipu/compiler/memory_translation/translate_io_instructions.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/representation/program_properties_helper.h"
#include "ipu/compiler/translation/accumulate_subsample.h"
#include "ipu/compiler/translation/bit_width_optimization.h"
#include "ipu/compiler/translation/block_gate_insertion.h"
#include "ipu/compiler/translation/bounds_inference.h"
#include "ipu/compiler/translation/common_code_elimination.h"
#include "ipu/compiler/translation/constant_folding.h"
#include "ipu/compiler/translation/core_memory_mapper.h"
#include "ipu/compiler/translation/dead_code_elimination.h"
#include "ipu/compiler/translation/dead_store_elimination.h"
#include "ipu/compiler/translation/dynamic_input_emulation.h"
#include "ipu/compiler/translation/fractional_input_emulation.h"
#include "ipu/compiler/back_end/instruction_bundling.h"
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/io_dependency_insertion.h"
#include "ipu/compiler/translation/latency_estimator.h"
#include "ipu/compiler/translation/loop_invariant_hoisting.h"
#include "ipu/compiler/translation/loop_merging.h"
#include "ipu/compiler/translation/loop_pipelining.h"
#include "ipu/compiler/translation/loop_unrolling.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/looped_input_emulation.h"
#include "ipu/compiler/translation/lower_loops.h"
#include "ipu/compiler/translation/lower_table_lookup.h"
#include "ipu/compiler/translation/memory_dependency_insertion.h"
#include "ipu/compiler/translation/memory_footprint_reduction.h"
#include "ipu/compiler/translation/move_elimination.h"
#include "ipu/compiler/translation/parameter_buffer_allocation.h"
#include "ipu/compiler/translation/peep_hole_optimization.h"
#include "ipu/compiler/translation/pointer_update_insertion.h"
#include "ipu/compiler/back_end/register_allocation.h"
#include "ipu/compiler/translation/scalarize.h"
#include "ipu/compiler/translation/select_tree_optimization.h"
#include "ipu/compiler/translation/sheet_preload.h"
#include "ipu/compiler/translation/sheet_reuse.h"
#include "ipu/compiler/translation/shift_insertion.h"
#include "ipu/compiler/translation/software_pipelining.h"
#include "ipu/compiler/translation/specialize_broadcast.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/back_end/translator_back_end.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/compiler/translation/traversal_code_insertion.h"
#include "ipu/compiler/translation/visa_preprocessor.h"
#include "ipu/compiler/translation/working_set_scheduler.h"

namespace translation {
namespace {

// What the rows of one translation share.
struct Translation {
  Program* program;
  const StencilProcessorDescription& d;
  const TranslatorOptions& o;
  PhaseDumper* dumper;
  std::unique_ptr<CoreMemoryMapper> core_memory_mapper;
  // Row 80's pass, kept for its second step after the dump.
  std::unique_ptr<LowerSheetAccesses> sheet_accesses;
  // Evaluated once, after row 50.
  bool no_mirror = true;
  std::vector<Instruction*> loops;
  // Where a refusal goes (I/O translation's, the back end's; null: they are fatal), and whether
  // the translation was refused.
  std::string* refusal = nullptr;
  bool refused = false;
};

template <typename Pass, typename... Args>
void Run(Program* program, Args&&... args) {
  Pass pass(program, std::forward<Args>(args)...);
  pass.Translate();
}

// Move elimination with the flags of row 19 (false, false, true, true).
void EliminateMoves(Program* program) { Run<MoveElimination>(program, false, false, true, true); }

// The interlock registers the loop pipeliners may use.
int PipelinedAccessLimit(const StencilProcessorDescription& d) {
  return static_cast<int>(d.number_of_register_[OPERAND_REGISTER_Interlock]) - 2;
}

bool IsMirror(const PaddingParameter& padding) {
  return padding.method == PADDING_MIRROR_IMAGE || padding.method == PADDING_MIRROR_INTERIOR;
}

// No input or accumulator buffer of the program reads a mirror-padded pipeline buffer.
bool HoldsNoMirrorCondition(const Program* program) {
  if (program->pipeline() == nullptr) return true;
  for (const InputOutputBuffer& buffer : program->io_buffers()) {
    if (buffer.type_ != IO_INPUT && buffer.type_ != IO_ACCUMULATOR) continue;
    const PipelineBuffer* pipeline_buffer = program->GetPipelineBuffer(buffer.name_);
    CHECK(pipeline_buffer != nullptr);
    if (IsMirror(program->GetBufferPadding(buffer.name_))) return false;
  }
  return true;
}

// A local buffer left without memory would be read as a line buffer that it does not have: the
// translation is refused (fatal without a refusal).
void RefuseUnplacedLocalBuffers(Translation& t) {
  const std::string reason = t.core_memory_mapper->UnplacedLocalBuffer();
  if (reason.empty()) return;
  if (t.refusal == nullptr) LOG(FATAL) << reason;
  *t.refusal = reason;
  t.refused = true;
}

bool LoopPipeliningAllowed(const Translation& t) { return t.o.pipeline_loops_ && t.no_mirror; }

// One row: the gate over options and program (null: always), the steps, the steps after the dump,
// and what runs instead when the gate is off (without a dump). `before` runs whether the gate holds
// or not.
struct Row {
  VisaPhase phase;
  bool (*gate)(Translation&);
  void (*run)(Translation&);
  void (*after_dump)(Translation&) = nullptr;
  void (*otherwise)(Translation&) = nullptr;
  void (*before)(Translation&) = nullptr;
};

#define GATE(expr) [](Translation & t) -> bool { return (void)t, (expr); }
#define STEP(body) [](Translation & t) { (void)t; body; }

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {{1, "initial", "", ""}, nullptr, STEP()},
      {{2, "scalarize", "", ""},
       nullptr,
       STEP(RemoveTerminate(t.program); Scalarize pass(t.program); pass.set_refusal(t.refusal); pass.Translate();
            t.refused = pass.refused())},
      {{3, "eliminate_alignment_checks", "", ""}, nullptr, STEP(EliminateAlignmentChecks(t.program))},
      {{4, "fold_constants", "", "After constant folding (%ld):\n"}, nullptr, STEP(Run<ConstantFolding>(t.program))},
      {{5, "dead_code_elimination_1", "", ""}, nullptr, STEP(Run<DeadCodeElimination>(t.program))},
      {{6, "accumulate_subsample", "", "After AccumulateSubsample (%ld):\n"},
       nullptr,
       STEP(Run<AccumulateSubsample>(t.program, t.d))},
      {{7, "find_io_buffers", "", ""},
       nullptr,
       STEP(Run<BoundsInference>(t.program); RemoveRedundantClamps(t.program); Run<DeadCodeElimination>(t.program);
            DeriveIOBuffers(t.program, t.d, t.o); AlignInputBuffers(t.program, t.d, t.o))},
      {{8, "loop_unrolling", "unroll_loops", ""}, GATE(t.o.unroll_loops_), STEP(Run<LoopUnrolling>(t.program, t.o))},
      {{9, "local_memory", "", "After local memory preparation (%ld):\n"},
       nullptr,
       STEP(PrepareLocalMemory(t.program, t.o))},
      {{10, "inner_loop_merging", "pipeline_inner_loops", ""},
       GATE(t.o.pipeline_inner_loops_),
       STEP(Run<LoopMerging>(t.program, t.d))},
      {{11, "memory_dependencies", "", "After memory dependency insertion (%ld):\n"},
       nullptr,
       STEP(Run<IODependencyInsertion>(t.program))},
      {{12, "block_merging", "merge_blocks", ""}, GATE(t.o.merge_blocks_), STEP(Run<LoopMerging>(t.program, t.d))},
      {{13, "optimize_bitwidths", "", "After bitwidth optimization (%ld):\n"},
       nullptr,
       STEP(Run<BitWidthOptimization>(t.program))},
      {{14, "peephole", "", "After peep hole (%ld):\n"}, nullptr, STEP(Run<PeepHoleOptimization>(t.program, t.o))},
      {{15, "eliminate_common_code", "", "After common code elimination (%ld):\n"},
       nullptr,
       STEP(Run<CommonCodeElimination>(t.program, false))},
      {{16, "dump_dependency", "", ""}, nullptr, STEP(Run<DumpDependencyInsertion>(t.program))},
      {{17, "hoist_selects", "", "After select hosting (%ld):\n"},
       nullptr,
       STEP(HoistSelects(t.program); ScheduleProgram(t.d, t.o, t.program))},
      {{18, "second_peephole", "", "After instruction second peep hole (%ld):\n"},
       nullptr,
       STEP(Run<PeepHoleOptimization>(t.program))},
      {{19, "eliminate_moves", "", "After move elimination (%ld):\n"}, nullptr, STEP(EliminateMoves(t.program))},
      {{20, "insert_shifts", "", "After shift insertion (%ld):\n"},
       nullptr,
       STEP(ShiftInsertion pass(t.program, t.d); pass.set_skip_constant_positions(true); pass.Translate())},
      {{21, "lower_looped_shifts", "", "After shift lowering (%ld):\n"},
       nullptr,
       STEP(LoopedInputEmulation pass(t.program, t.d, t.o.register_map_local_memory_);
            pass.set_admit_partial_shift(true); pass.set_max_range(t.d.halo_width_); pass.Translate())},
      {{22, "hoist_inputs", "early_loop_hoisting", ""},
       GATE(t.o.early_loop_hoisting_),
       STEP(Run<LoopInvariantHoisting>(t.program))},
      {{23, "constant_folding", "", ""}, nullptr, STEP(Run<ConstantFolding>(t.program))},
      {{24, "select_tree_optimization", "optimize_select_tree", ""},
       GATE(t.o.optimize_select_tree_),
       STEP(Run<SelectTreeOptimization>(t.program))},
      {{25, "translate_broadcast", "", ""},
       nullptr,
       STEP(Run<IODependencyInsertion>(t.program); SpecializeBroadcast pass(t.program, t.d);
            pass.set_refusal(t.refusal); pass.Translate(); t.refused = pass.refused())},
      {{26, "sanitize_input_operands", "", ""}, nullptr, STEP(Run<SanitizeInputOperands>(t.program, t.o))},
      {{27, "32bit_io_emulation", "emulate_32bit", ""},
       GATE(t.o.emulate_32bit_),
       STEP(Run<Emulate32bitIO>(t.program); Run<IODependencyInsertion>(t.program))},
      {{28, "8bit_io_emulation", "emulate_8bit", ""}, GATE(t.o.emulate_8bit_), STEP(Run<Emulate8bitIO>(t.program, true))},
      {{29, "dynamic_input_emulation", "", "After dynamic input emulation (%ld):\n"},
       nullptr,
       STEP(DynamicInputEmulation pass(t.program, t.d, 16); pass.set_refusal(t.refusal); pass.Translate();
            t.refused = pass.refused())},
      {{30, "fractional_input_emulation", "", "After fractional input emulation (%ld):\n"},
       nullptr,
       STEP(Run<FractionalInputEmulation>(t.program, t.d))},
      {{31, "address_optimization", "", ""},
       nullptr,
       STEP(VerifyProgram(t.program, false);
            Run<AddressOptimization>(t.program, AddressOptimization::VirtualAddressInputs()))},
      {{32, "reorder_io", "", "After reordering I/O (%ld):\n"}, nullptr, STEP(ReorderIo(t.program, t.d, t.o))},
      {{33, "core_memory_mapping", "", ""},
       nullptr,
       STEP(VerifyProgram(t.program, false); if (t.o.shift_block_constants_) AddShiftedBlockConstantBuffers(t.program);
            t.core_memory_mapper = std::make_unique<CoreMemoryMapper>(t.program, t.d, t.o);
            t.core_memory_mapper->set_refusal(t.refusal); t.core_memory_mapper->Translate();
            t.refused = t.core_memory_mapper->refused(); if (!t.refused) RefuseUnplacedLocalBuffers(t))},
      {{34, "translate_io", "", "After I/O translation (%ld):\n"},
       nullptr,
       STEP(Run<IODependencyInsertion>(t.program); TranslateInputOutputInstructions io(t.program, t.d, t.o);
            io.set_refusal(t.refusal); io.Translate(); t.refused = io.refused();
            if (!t.refused) Run<IODependencyInsertion>(t.program))},
      {{35, "translate_atomics", "", ""}, nullptr, STEP(TranslateAtomics(t.program, t.d))},
      {{36, "lower_share_group", "", ""}, nullptr, STEP(Run<LowerShareGroup>(t.program, t.d))},
      {{37, "dead_code_elimination_2", "", ""}, nullptr, STEP(Run<DeadCodeElimination>(t.program))},
      {{38, "second_eliminate_common_code", "", "After common code elimination (%ld):\n"},
       nullptr,
       STEP(VerifyProgram(t.program, false); Run<CommonCodeElimination>(t.program, true))},
      {{39, "lower_position_operands", "", ""}, nullptr, STEP(Run<LowerPosition>(t.program))},
      {{40, "insert_traversal_code", "insert_traversal_code", "After inserting traversal code (%ld):\n"},
       GATE(t.o.insert_traversal_code_),
       STEP(Run<TraversalCodeInsertion>(t.program)),
       STEP(VerifyProgram(t.program, false))},
      {{41, "table_lookups", "", "After table lookups (%ld):\n"},
       nullptr,
       STEP(Run<LowerTableLookup>(t.program, t.d, t.o); Run<DeadCodeElimination>(t.program))},
      {{42, "vectorize_constant_loads", "", ""}, nullptr, STEP(Run<LoadVectorization>(t.program, 2))},
      {{43, "preload_sheets", "", ""}, nullptr, STEP(Run<SheetPreload>(t.program, t.o.preload_max_loop_iterations_))},
      {{44, "physical_address_optimization", "", ""},
       nullptr,
       STEP(Run<AddressOptimization>(t.program, AddressOptimization::PhysicalAddressInputs()))},
      {{45, "mega_ops_pre_sched", "", "After creating mega ops (%ld):\n"},
       nullptr,
       STEP(VerifyProgram(t.program, false); UpdateInstructionPositions(t.program))},
      {{46, "mega_ops", "", "After creating mega ops (%ld):\n"}, nullptr, STEP(ScheduleProgram(t.d, t.o, t.program))},
      {{47, "crack_mega_ops", "", ""}, nullptr, STEP(CrackMegaOps(t.program))},
      {{48, "hoist_sheet_loads", "", ""}, nullptr, STEP(Run<LoopInvariantHoisting>(t.program))},
      {{49, "lower_assemble", "lower_assemble", ""}, GATE(t.o.lower_assemble_), STEP(Run<LowerAssemble>(t.program, t.d))},
      {{50, "emulate_repeat_image_padding", "", ""},
       nullptr,
       STEP(Run<EmulateRepeatImagePadding>(t.program, t.d)),
       STEP(t.no_mirror = HoldsNoMirrorCondition(t.program))},
      {{51, "optimize_shifts", "optimize_shifts", ""},
       GATE(t.o.optimize_shifts_ && t.no_mirror),
       STEP(Run<ShiftOptimization>(t.program, t.d))},
      {{52, "sheet_reuse", "reuse_sheets and insert_traversal_code", "After creating sheet reuse (%ld):\n"},
       GATE(t.o.reuse_sheets_ && t.o.insert_traversal_code_),
       STEP(SheetReuse pass(t.d, t.program); pass.chain_shifts_ = t.o.optimize_shifts_ && t.no_mirror;
            pass.include_stores_ = t.o.reuse_forwarded_sheets_; pass.Translate())},
      {{53, "eliminate_dead_stores", "", "After dead store elimination (%ld):\n"},
       nullptr,
       STEP(Run<DeadStoreElimination>(t.program))},
      {{54, "component_store_pipelining", "pipeline_loops", "After Z loop pipelining (%ld):\n"},
       GATE(LoopPipeliningAllowed(t) && !(t.loops = FindSheetAccessLoops(t.program)).empty()),
       STEP(StaticLatencyEstimator estimator(t.d);
            LoopPipelining pass(t.program, &estimator, nullptr, PipelinedAccessLimit(t.d), false, true, true);
            for (Instruction* loop : t.loops) pass.PipelineLoop(loop))},
      {{55, "inner_loop_pipelining", "pipeline_loops and pipeline_inner_loops", "After inner loop pipelining (%ld):\n"},
       GATE(LoopPipeliningAllowed(t) && t.o.pipeline_inner_loops_ &&
            !(t.loops = FindSheetLoadLoops(t.program)).empty()),
       STEP(StaticLatencyEstimator estimator(t.d); for (Instruction* loop : t.loops) {
         if (!HasConstantLoopBounds(loop) || LoopUnrolling::TripCount(loop) < 3) continue;
         SoftwarePipelining pass(t.program, &estimator, loop);
         pass.Translate();
       } Run<ConstantFolding>(t.program);
            VerifyProgram(t.program, false))},
      {{56, "loop_pipelining", "pipeline_loops", "After loop pipelining (%ld):\n"},
       GATE(LoopPipeliningAllowed(t)),
       STEP(UpdateInstructionPositions(t.program); ScheduleProgram(t.d, t.o, t.program);
            StaticLatencyEstimator estimator(t.d); if (t.o.use_new_pipeliner_) {
              SoftwarePipelining pass(t.program, &estimator);
              pass.Translate();
            } else {
              LoopPipelining pass(t.program, &estimator, nullptr, PipelinedAccessLimit(t.d), true, true, true);
              pass.set_sheet_entries(GetAvailableSheetEntries(t.d, *t.program, t.o));
              pass.Translate();
            } Run<ConstantFolding>(t.program))},
      {{57, "memory_footprint_reduction", "memory_footprint_reduction", "After memory footprint reduction (%ld):\n"},
       GATE(t.o.memory_footprint_reduction_),
       STEP(Run<MemoryFootprintReduction>(t.program)),
       STEP(analysis::UpdateBufferAccessRegions(t.program)),
       nullptr,
       STEP(analysis::UpdateBufferAccessRegions(t.program))},
      {{58, "memory_dependency", "", "After memory dependency insertion (%ld):\n"},
       nullptr,
       STEP(Run<MemoryDependencyInsertion>(t.program))},
      {{59, "minimize_liveness", "minimize_liveness", "After liveness minimization (%ld):\n"},
       GATE(t.o.minimize_liveness_),
       STEP(MinimizeLiveness(t.d, t.o, t.program, true)),
       nullptr,
       STEP(ScheduleProgram(t.d, t.o, t.program))},
      {{60, "lower_multiply", "use_specialized_multiplies", ""},
       GATE(t.o.use_specialized_multiplies_),
       STEP(Run<LowerMultiply>(t.program))},
      {{61, "emulate_floating_point", "emulate_floating_point", "After floating point emulation (%ld):\n"},
       GATE(t.o.emulate_floating_point_ && HasFloatingPointInstructions(t.program)),
       STEP(EmulateFloatingPoint pass(t.program); RunPassAndReschedule(t.d, t.o, &pass, true))},
      {{62, "complex_math", "", "After complex math emulation (%ld):\n"},
       nullptr,
       STEP(Run<LowerMathMacros>(t.program, t.o.support_absadd_, t.o.tarvos_extended_isa_))},
      {{63, "emulate_32bit", "emulate_32bit", "After 32bit emulation (%ld):\n"},
       GATE(t.o.emulate_32bit_ && Has32bitInstructions(t.program)),
       STEP(Emulate32bitArithmetic pass(t.program, t.o.tarvos_extended_isa_);
            RunPassAndReschedule(t.d, t.o, &pass, false))},
      {{64, "emulate_8bit", "emulate_8bit", ""}, GATE(t.o.emulate_8bit_), STEP(Run<Emulate8bitArithmetic>(t.program))},
      {{65, "lower_divison", "", ""},
       nullptr,
       STEP(if (t.o.generate_final_pisa_) CheckNoWideModifiers(t.program);
            Run<LowerDivision>(t.program, t.o.support_absadd_))},
      {{66, "pointer_update_insertion", "insert_pointer_updates", "After inserting pointer updates (%ld):\n"},
       GATE(t.o.insert_pointer_updates_),
       STEP(Run<PointerUpdateInsertion>(t.program, t.d, t.o))},
      {{67, "replace_position_operands", "insert_traversal_code or generate_final_pisa",
        "After replacing position operands (%ld):\n"},
       GATE(t.o.insert_traversal_code_ || t.o.generate_final_pisa_),
       STEP(ReplacePositionOperands(t.program, !t.o.insert_traversal_code_)),
       nullptr,
       nullptr,
       STEP(if (t.dumper->enabled()) AnnotateStalls(t.program))},
      {{68, "eliminate_typed_moves", "", "After typed move elimination (%ld):\n"},
       nullptr,
       STEP(VerifyProgram(t.program, false); Run<MoveElimination>(t.program, false, false, false, true))},
      {{69, "lower_vote", "", ""}, nullptr, STEP(Run<LowerVote>(t.program, t.d))},
      {{70, "lower_dump", "lower_dump", "After LowerDump (%ld):\n"}, GATE(t.o.lower_dump_), STEP(Run<LowerDump>(t.program, t.d))},
      {{71, "emulate_mirror_padding", "", ""},
       nullptr,
       STEP(analysis::StoreBufferAccessLists(t.program); Run<EmulateMirrorPadding>(t.program, t.d))},
      {{72, "parameter_buffer_allocation", "", "After parameter buffer allocation (%ld):\n"},
       nullptr,
       STEP(Run<ParameterBufferAllocation>(t.program, t.d))},
      {{73, "homogenize_operand_types", "", "After homogenize operand types (%ld):\n"},
       nullptr,
       STEP(Run<HomogenizeOperandTypes>(t.program))},
      {{74, "fuse_instructions", "fuse_instructions", "After instruction fusion (%ld):\n"},
       GATE(t.o.fuse_instructions_),
       STEP(Run<InstructionFusion>(t.program))},
      {{75, "schedule_interlocks", "", "After interlock scheduling (%ld):\n"},
       nullptr,
       STEP(VerifyProgram(t.program, false); SchedulingAllocator interlocks(t.d, t.program);
            interlocks.AddRegisterType(OPERAND_REGISTER_Interlock,
                                       static_cast<int>(t.d.number_of_register_[OPERAND_REGISTER_Interlock]), true,
                                       3, 0, 0);
            interlocks.set_refusal(t.refusal); interlocks.Allocate(); t.refused = interlocks.refused())},
      {{76, "emulate_upsample", "", ""}, nullptr, STEP(Run<EmulateUpAndDownsample>(t.program, t.d, t.o))},
      {{77, "lower_array_transforms", "", ""}, nullptr, STEP(Run<LowerArrayTransforms>(t.program, t.d))},
      {{78, "lower_shift", "", ""},
       nullptr,
       STEP(LowerShift pass(t.program, t.d); pass.set_refusal(t.refusal); pass.Translate(); t.refused = pass.refused())},
      {{79, "lower_memory_copy", "generate_final_pisa", ""},
       GATE(t.o.generate_final_pisa_),
       STEP(Run<LowerMemoryCopy>(t.program)),
       STEP(VerifyProgram(t.program, false))},
      {{80, "lower_sheet_accesses", "generate_final_pisa", ""},
       GATE(t.o.generate_final_pisa_),
       STEP(t.sheet_accesses = std::make_unique<LowerSheetAccesses>(t.program, t.d, t.o);
            t.sheet_accesses->Translate()),
       STEP(VerifyProgram(t.program, false); t.sheet_accesses->AddRegisterWriteDependencies();
            t.sheet_accesses.reset())},
      {{81, "optimize_shg_writes", "generate_final_pisa", ""},
       GATE(t.o.generate_final_pisa_),
       STEP(Run<IdempotentWriteOptimization>(t.program, OPERAND_REGISTER_SheetGenerator)),
       STEP(VerifyProgram(t.program, false))},
      {{82, "make_patchable", "generate_final_pisa", ""},
       GATE(t.o.generate_final_pisa_),
       STEP(LowerMemoryMove(t.program, t.d, t.o).MakePatchable())},
      {{83, "lower_immediates", "generate_final_pisa", ""},
       GATE(t.o.generate_final_pisa_),
       STEP(const uint64_t lanes = static_cast<uint64_t>(t.d.lane_group_width_) *
                                   static_cast<uint64_t>(t.d.lane_group_height_);
            CHECK(lanes <= 32); Run<LowerImmediates>(t.program, static_cast<uint32_t>((uint64_t{1} << lanes) - 1)))},
      {{84, "lower_loops", "generate_final_pisa", ""}, GATE(t.o.generate_final_pisa_), STEP(Run<LowerLoops>(t.program))},
      {{85, "lower_select", "", ""}, nullptr, STEP(Run<LowerSelect>(t.program))},
      {{86, "lower_predicates", "", ""}, nullptr, STEP(Run<LowerPredicates>(t.program))},
      {{87, "final", "", ""},
       nullptr,
       STEP(t.refused = !TranslateBackEnd(t.program, t.d, t.o, *t.core_memory_mapper, t.dumper, t.refusal);
            if (!t.refused) FinalizeVliwSlots(t.program))},
  };
  return rows;
}

#undef GATE
#undef STEP

}  // namespace

const std::vector<VisaPhase>& VisaPhaseTable() {
  static const std::vector<VisaPhase> table = [] {
    std::vector<VisaPhase> phases;
    for (const Row& row : Rows()) phases.push_back(row.phase);
    return phases;
  }();
  return table;
}

void RunPassAndReschedule(const StencilProcessorDescription& description, const TranslatorOptions& options,
                          BaseTranslation* pass, bool working_set) {
  pass->Translate();
  Program* program = pass->program();
  Run<ConstantFolding>(program);
  Run<DeadCodeElimination>(program);
  EliminateMoves(program);
  VerifyProgram(program, false);
  UpdateInstructionPositions(program);
  if (working_set) {
    MinimizeLiveness(description, options, program, true);
  } else {
    ScheduleProgram(description, options, program);
  }
}

namespace {

void CheckExtendedIsaInstruction(const Instruction* inst) {
  CHECK(inst->Opcode() != OPCODE_satu && inst->Opcode() != OPCODE_shrw && inst->Opcode() != OPCODE_shlw &&
        (inst->Opcode() != OPCODE_avg || !inst->is_signed()))
      << inst->ToString() << " requires the Tarvos extended ISA";
}

void CheckNoWideModifiersOf(const Instruction* inst) {
  CHECK(!inst->HasModifier(INSTRUCTION_MODIFIER_b8)) << inst->ToString();
  CHECK(!inst->HasModifier(INSTRUCTION_MODIFIER_b32)) << inst->ToString();
  CHECK(!inst->HasModifier(INSTRUCTION_MODIFIER_b64)) << inst->ToString();
}

}  // namespace

void CheckExtendedIsaUse(const Program* program, const TranslatorOptions& options) {
  if (options.tarvos_extended_isa_) return;
  for (const Instruction* inst : program->instructions()) {
    CheckExtendedIsaInstruction(inst);
    for (const Instruction* slot : inst->Slots()) CheckExtendedIsaInstruction(slot);
  }
}

void CheckNoWideModifiers(const Program* program) {
  for (const Instruction* inst : program->instructions()) CheckNoWideModifiersOf(inst);
}

bool TranslateVisaProgram(Program* program, const StencilProcessorDescription& description,
                          const TranslatorOptions& options, std::string* refusal) {
  const int64_t start_us = PhaseDumper::RealTimeNowUs();
  if (!options.dump_path_.empty() && IsDebugOutputOn()) {
    printf("Translating vISA kernel to '%s'\n", program->name().c_str());
  }
  if (refusal != nullptr) {
    const std::string reason = UnnamedBufferAccessRefusal(program);
    if (!reason.empty()) {
      *refusal = reason;
      return false;
    }
  }
  VerifyProgram(program, false);
  SetDebugOutput(options.show_debug_output_);
  PhaseDumper dumper(*program, options);
  Translation t{program, description, options, &dumper, nullptr, nullptr, true, {}, refusal, false};
  for (const Row& row : Rows()) {
    if (row.before != nullptr) row.before(t);
    if (row.gate != nullptr && !row.gate(t)) {
      if (row.otherwise != nullptr) row.otherwise(t);
      continue;
    }
    row.run(t);
    if (t.refused) {
      fflush(stdout);
      return false;
    }
    if (IsDebugOutputOn() && row.phase.debug_line[0] != '\0') {
      printf(row.phase.debug_line, static_cast<long>(program->GetInstructionCount()));  // NOLINT(runtime/int)
    }
    dumper.DumpPhase(row.phase.name);
    if (row.after_dump != nullptr) row.after_dump(t);
  }
  CheckExtendedIsaUse(program, options);
  if (dumper.enabled()) {
    const int64_t elapsed_ms = (PhaseDumper::RealTimeNowUs() - start_us) / 1000;
    if (IsDebugOutputOn()) printf("Done %d ms\n", static_cast<int>(elapsed_ms));
    WriteAnnotatedListing(options, program);
  }
  fflush(stdout);
  return true;
}

}  // namespace translation
