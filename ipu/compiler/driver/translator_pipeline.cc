/*
 * Translates one vISA program by walking a fixed table of rows in order, each a phase with its
 * steps and, where needed, a gate and work around them. TranslateVisaProgram takes the rows one by
 * one; a shared Translation record carries the program, the options and what one row leaves for a
 * later one, such as the core memory mapper. Rows build on what earlier ones did, so moving one
 * can break another. A row may refuse the program, which ends the walk with false, while failed
 * checks end the process. The phase table offered to callers is drawn from the same rows.
 */
#include "ipu/compiler/driver/translator_pipeline.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/analysis/traversal_loop_info.h"
#include "ipu/compiler/back_end/instruction_bundling.h"
#include "ipu/compiler/back_end/register_allocation.h"
#include "ipu/compiler/back_end/translator_back_end.h"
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
#include "ipu/compiler/translation/instruction_scheduler.h"
#include "ipu/compiler/translation/io_dependency_insertion.h"
#include "ipu/compiler/translation/io_instruction_util.h"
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
#include "ipu/compiler/translation/scalarize.h"
#include "ipu/compiler/translation/select_tree_optimization.h"
#include "ipu/compiler/translation/sheet_preload.h"
#include "ipu/compiler/translation/sheet_reuse.h"
#include "ipu/compiler/translation/shift_insertion.h"
#include "ipu/compiler/translation/software_pipelining.h"
#include "ipu/compiler/translation/specialize_broadcast.h"
#include "ipu/compiler/translation/translator.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/compiler/translation/traversal_code_insertion.h"
#include "ipu/compiler/translation/visa_preprocessor.h"
#include "ipu/compiler/translation/working_set_scheduler.h"

namespace translation {
namespace {

// What the rows of one translation share.
struct Translation {
  Translation(Program* program, const StencilProcessorDescription& description, const TranslatorOptions& options,
              PhaseDumper* dumper, std::string* refusal)
      : program(program), description(description), options(options), dumper(dumper), refusal(refusal) {}

  Program* program;
  // The program, description, options and dumper are only borrowed: the record lives on the stack
  // of TranslateVisaProgram and must not outlast them.
  const StencilProcessorDescription& description;
  const TranslatorOptions& options;
  PhaseDumper* dumper;
  // Made by row 33 and dereferenced by row 87 for the back end, so row 33 must stay ungated and
  // come first.
  std::unique_ptr<CoreMemoryMapper> core_memory_mapper;
  // Row 80's pass, kept for its second step after the dump.
  std::unique_ptr<LowerSheetAccesses> sheet_accesses;
  // Evaluated once, after row 50.
  bool no_mirror = true;
  // Filled by the gates of rows 54 and 55 while they test whether there is a loop to work on, then
  // walked by the steps of the same row.
  std::vector<Instruction*> loops;
  // Where a refusal goes (I/O translation's, the back end's; null: they are fatal), and whether
  // the translation was refused.
  std::string* refusal = nullptr;
  // Read after a row's main steps only. The rows that can refuse overwrite it, which loses nothing
  // because the walk ends at the first refusal.
  bool refused = false;
};

// Builds a pass, runs it and drops it; extra arguments follow the program into the constructor.
// Passes that need a setter, a refusal target or a result read back are built by hand in their
// rows instead.
template <typename Pass, typename... Args>
void Run(Program* program, Args&&... args) {
  Pass pass(program, std::forward<Args>(args)...);
  pass.Translate();
}

// Move elimination with the flags of row 19 (false, false, true, true).
void EliminateMoves(Program* program) {
  Run<MoveElimination>(program, /*same_register_type=*/false, /*identical_only=*/false, /*strict_modifiers=*/true,
                       /*protect_block_imports=*/true);
}

// The interlock registers the loop pipeliners may use.
int PipelinedAccessLimit(const StencilProcessorDescription& d) {
  // Two registers are held back from the pipeliners: 8 interlock registers give a limit of 6. The
  // cast comes before the subtraction, so a count of 1 gives -1 and does not wrap.
  return static_cast<int>(d.number_of_register_[OPERAND_REGISTER_Interlock]) - 2;
}

// Both mirror methods count, since either one turns off shift optimisation and loop pipelining by
// way of no_mirror.
bool IsMirror(const PaddingParameter& padding) {
  return padding.method == PADDING_MIRROR_IMAGE || padding.method == PADDING_MIRROR_INTERIOR;
}

// No input or accumulator buffer of the program reads a mirror-padded pipeline buffer.
bool HoldsNoMirrorCondition(const Program* program) {
  // A program outside a pipeline has no pipeline buffers to look up, so it counts as free of
  // mirrors.
  if (program->pipeline() == nullptr) return true;
  for (const InputOutputBuffer& buffer : program->io_buffers()) {
    if (buffer.type_ != IO_INPUT && buffer.type_ != IO_ACCUMULATOR) continue;
    const PipelineBuffer* pipeline_buffer = program->GetPipelineBuffer(buffer.name_);
    // Inputs and accumulators are expected to be connected in the pipeline by now; one without a
    // pipeline buffer stops the process rather than passing as unpadded.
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
  // LOG(FATAL) ends the process, so the write below is reached only with a refusal to write to.
  if (t.refusal == nullptr) LOG(FATAL) << reason;
  *t.refusal = reason;
  t.refused = true;
}

bool LoopPipeliningAllowed(const Translation& t) {
  // The mirror flag is settled after row 50, so this answer is meaningful only from then on; rows
  // 54 to 56 ask for it.
  return t.options.pipeline_loops_ && t.no_mirror;
}

// One row of the table: its phase, the gate over options and program (null: always), the steps,
// the steps after the dump, and what runs instead when the gate is off (without a dump). `before`
// runs whether the gate holds or not. Rows are written Phase(number, name) followed by the parts
// they have: .When(gate text, gate), .Prints(debug line), .Runs(steps), .AfterDump(steps),
// .Otherwise(steps), .Before(steps).
struct Row {
  using Gate = bool (*)(Translation&);
  using Steps = void (*)(Translation&);

  // Each builder returns a changed copy and sets its own fields, so the calls can be chained in
  // any order: row 40 gives its debug line before its gate. The text only describes the gate in
  // the phase table; the function decides, and the two must be kept in step by hand.
  Row When(const char* text, Gate holds) const {
    Row row = *this;
    row.phase.gate = text;
    row.gate = holds;
    return row;
  }
  // The line becomes a printf format later and must take exactly one long, the instruction count.
  Row Prints(const char* line) const {
    Row row = *this;
    row.phase.debug_line = line;
    return row;
  }
  Row Runs(Steps steps) const { return With(&Row::run, steps); }
  Row AfterDump(Steps steps) const { return With(&Row::after_dump, steps); }
  Row Otherwise(Steps steps) const { return With(&Row::otherwise, steps); }
  Row Before(Steps steps) const { return With(&Row::before, steps); }

  VisaPhase phase;
  Gate gate = nullptr;
  // The walk calls this without a null test, so each row needs a Runs part, even an empty one as
  // in row 1.
  Steps run = nullptr;
  Steps after_dump = nullptr;
  Steps otherwise = nullptr;
  Steps before = nullptr;

 private:
  Row With(Steps Row::*part, Steps steps) const {
    Row row = *this;
    row.*part = steps;
    return row;
  }
};

Row Phase(int number, const char* name) {
  Row row;
  // Gate text and debug line start as empty strings, not null, because the walk looks at the first
  // character of the debug line.
  row.phase = {number, name, "", ""};
  return row;
}

const std::vector<Row>& Rows() {
  // Built on the first call and shared from then on. The steps are lambdas without captures, which
  // is what lets them convert to plain function pointers; whatever a row needs or hands on has to
  // go through Translation. The position in this list decides when a row runs, not its number.
  static const std::vector<Row> rows = {
      Phase(1, "initial").Runs([](Translation&) {}),
      Phase(2, "scalarize").Runs([](Translation& t) {
        RemoveTerminate(t.program);
        Scalarize pass(t.program);
        // The refusal target is set before Translate and the outcome read after it; rows 25, 29,
        // 33, 34 and 78 follow the same pattern.
        pass.set_refusal(t.refusal);
        pass.Translate();
        t.refused = pass.refused();
      }),
      Phase(3, "eliminate_alignment_checks").Runs([](Translation& t) { EliminateAlignmentChecks(t.program); }),
      Phase(4, "fold_constants").Prints("After constant folding (%ld):\n").Runs([](Translation& t) {
        Run<ConstantFolding>(t.program);
      }),
      Phase(5, "dead_code_elimination_1").Runs([](Translation& t) { Run<DeadCodeElimination>(t.program); }),
      Phase(6, "accumulate_subsample").Prints("After AccumulateSubsample (%ld):\n").Runs([](Translation& t) {
        Run<AccumulateSubsample>(t.program, t.description);
      }),
      Phase(7, "find_io_buffers").Runs([](Translation& t) {
        // Bounds are inferred before the redundant clamps are removed, and dead code is swept
        // before the buffer records are derived, so the records describe the reduced program.
        Run<BoundsInference>(t.program);
        RemoveRedundantClamps(t.program);
        Run<DeadCodeElimination>(t.program);
        DeriveIOBuffers(t.program, t.description, t.options);
        AlignInputBuffers(t.program, t.description, t.options);
      }),
      Phase(8, "loop_unrolling")
          .When("unroll_loops", [](Translation& t) { return t.options.unroll_loops_; })
          .Runs([](Translation& t) { Run<LoopUnrolling>(t.program, t.options); }),
      Phase(9, "local_memory").Prints("After local memory preparation (%ld):\n").Runs([](Translation& t) {
        PrepareLocalMemory(t.program, t.options);
      }),
      Phase(10, "inner_loop_merging")
          .When("pipeline_inner_loops", [](Translation& t) { return t.options.pipeline_inner_loops_; })
          .Runs([](Translation& t) { Run<LoopMerging>(t.program, t.description); }),
      Phase(11, "memory_dependencies").Prints("After memory dependency insertion (%ld):\n").Runs([](Translation& t) {
        // I/O dependencies are inserted here for the first time, and again in rows 25, 27 and 34,
        // around steps that work on I/O instructions.
        Run<IODependencyInsertion>(t.program);
      }),
      Phase(12, "block_merging")
          .When("merge_blocks", [](Translation& t) { return t.options.merge_blocks_; })
          .Runs([](Translation& t) { Run<LoopMerging>(t.program, t.description); }),
      Phase(13, "optimize_bitwidths").Prints("After bitwidth optimization (%ld):\n").Runs([](Translation& t) {
        Run<BitWidthOptimization>(t.program);
      }),
      Phase(14, "peephole").Prints("After peep hole (%ld):\n").Runs([](Translation& t) {
        Run<PeepHoleOptimization>(t.program, t.options);
      }),
      Phase(15, "eliminate_common_code").Prints("After common code elimination (%ld):\n").Runs([](Translation& t) {
        // Results from SRAM take part here; row 38 repeats the pass with them left out, once the
        // I/O instructions have been translated.
        Run<CommonCodeElimination>(t.program, /*skip_sram_results=*/false);
      }),
      Phase(16, "dump_dependency").Runs([](Translation& t) { Run<DumpDependencyInsertion>(t.program); }),
      Phase(17, "hoist_selects").Prints("After select hosting (%ld):\n").Runs([](Translation& t) {
        HoistSelects(t.program);
        ScheduleProgram(t.description, t.options, t.program);
      }),
      Phase(18, "second_peephole").Prints("After instruction second peep hole (%ld):\n").Runs([](Translation& t) {
        Run<PeepHoleOptimization>(t.program);
      }),
      Phase(19, "eliminate_moves").Prints("After move elimination (%ld):\n").Runs([](Translation& t) {
        EliminateMoves(t.program);
      }),
      Phase(20, "insert_shifts").Prints("After shift insertion (%ld):\n").Runs([](Translation& t) {
        ShiftInsertion pass(t.program, t.description);
        pass.set_skip_constant_positions(true);
        pass.Translate();
      }),
      Phase(21, "lower_looped_shifts").Prints("After shift lowering (%ld):\n").Runs([](Translation& t) {
        LoopedInputEmulation pass(t.program, t.description, t.options.register_map_local_memory_);
        pass.set_admit_partial_shift(true);
        pass.set_max_range(t.description.halo_width_);
        pass.Translate();
      }),
      Phase(22, "hoist_inputs")
          .When("early_loop_hoisting", [](Translation& t) { return t.options.early_loop_hoisting_; })
          .Runs([](Translation& t) { Run<LoopInvariantHoisting>(t.program); }),
      Phase(23, "constant_folding").Runs([](Translation& t) { Run<ConstantFolding>(t.program); }),
      Phase(24, "select_tree_optimization")
          .When("optimize_select_tree", [](Translation& t) { return t.options.optimize_select_tree_; })
          .Runs([](Translation& t) { Run<SelectTreeOptimization>(t.program); }),
      Phase(25, "translate_broadcast").Runs([](Translation& t) {
        Run<IODependencyInsertion>(t.program);
        SpecializeBroadcast pass(t.program, t.description);
        pass.set_refusal(t.refusal);
        pass.Translate();
        t.refused = pass.refused();
      }),
      Phase(26, "sanitize_input_operands").Runs([](Translation& t) {
        Run<SanitizeInputOperands>(t.program, t.options);
      }),
      Phase(27, "32bit_io_emulation")
          .When("emulate_32bit", [](Translation& t) { return t.options.emulate_32bit_; })
          .Runs([](Translation& t) {
            Run<Emulate32bitIO>(t.program);
            Run<IODependencyInsertion>(t.program);
          }),
      Phase(28, "8bit_io_emulation")
          .When("emulate_8bit", [](Translation& t) { return t.options.emulate_8bit_; })
          .Runs([](Translation& t) { Run<Emulate8bitIO>(t.program, /*mov_unsigned_loads=*/true); }),
      Phase(29, "dynamic_input_emulation").Prints("After dynamic input emulation (%ld):\n").Runs([](Translation& t) {
        DynamicInputEmulation pass(t.program, t.description, 16);
        pass.set_refusal(t.refusal);
        pass.Translate();
        t.refused = pass.refused();
      }),
      Phase(30, "fractional_input_emulation")
          .Prints("After fractional input emulation (%ld):\n")
          .Runs([](Translation& t) { Run<FractionalInputEmulation>(t.program, t.description); }),
      Phase(31, "address_optimization").Runs([](Translation& t) {
        // Verification at this point catches damage from the emulation rows before the address and
        // I/O rows build on it.
        VerifyProgram(t.program, /*allow_halo_compute=*/false);
        // The same pass runs in row 44 on physical address inputs; virtual ones are dealt with
        // here, ahead of the I/O translation.
        Run<AddressOptimization>(t.program, AddressOptimization::VirtualAddressInputs());
      }),
      Phase(32, "reorder_io").Prints("After reordering I/O (%ld):\n").Runs([](Translation& t) {
        ReorderIo(t.program, t.description, t.options);
      }),
      Phase(33, "core_memory_mapping").Runs([](Translation& t) {
        VerifyProgram(t.program, /*allow_halo_compute=*/false);
        // The shifted constant buffers have to exist before the mapper is built, so that it can
        // take them into account.
        if (t.options.shift_block_constants_) AddShiftedBlockConstantBuffers(t.program);
        // Kept in the shared record and not started through Run, because the back end in row 87
        // still needs the mapping.
        t.core_memory_mapper = std::make_unique<CoreMemoryMapper>(t.program, t.description, t.options);
        t.core_memory_mapper->set_refusal(t.refusal);
        t.core_memory_mapper->Translate();
        t.refused = t.core_memory_mapper->refused();
        // Skipped after a refusal by the mapper, so that its reason is not overwritten by a second
        // one.
        if (!t.refused) RefuseUnplacedLocalBuffers(t);
      }),
      Phase(34, "translate_io").Prints("After I/O translation (%ld):\n").Runs([](Translation& t) {
        // Translation of the I/O instructions starts from fresh dependencies and rewrites the
        // program, so they are inserted once more afterwards; a refused program is left as it is.
        Run<IODependencyInsertion>(t.program);
        TranslateInputOutputInstructions io(t.program, t.description, t.options);
        io.set_refusal(t.refusal);
        io.Translate();
        t.refused = io.refused();
        if (!t.refused) Run<IODependencyInsertion>(t.program);
      }),
      Phase(35, "translate_atomics").Runs([](Translation& t) { TranslateAtomics(t.program, t.description); }),
      Phase(36, "lower_share_group").Runs([](Translation& t) { Run<LowerShareGroup>(t.program, t.description); }),
      Phase(37, "dead_code_elimination_2").Runs([](Translation& t) { Run<DeadCodeElimination>(t.program); }),
      Phase(38, "second_eliminate_common_code")
          .Prints("After common code elimination (%ld):\n")
          .Runs([](Translation& t) {
            VerifyProgram(t.program, /*allow_halo_compute=*/false);
            Run<CommonCodeElimination>(t.program, /*skip_sram_results=*/true);
          }),
      Phase(39, "lower_position_operands").Runs([](Translation& t) { Run<LowerPosition>(t.program); }),
      Phase(40, "insert_traversal_code")
          .Prints("After inserting traversal code (%ld):\n")
          .When("insert_traversal_code", [](Translation& t) { return t.options.insert_traversal_code_; })
          .Runs([](Translation& t) { Run<TraversalCodeInsertion>(t.program); })
          .AfterDump([](Translation& t) { VerifyProgram(t.program, /*allow_halo_compute=*/false); }),
      Phase(41, "table_lookups").Prints("After table lookups (%ld):\n").Runs([](Translation& t) {
        Run<LowerTableLookup>(t.program, t.description, t.options);
        Run<DeadCodeElimination>(t.program);
      }),
      Phase(42, "vectorize_constant_loads").Runs([](Translation& t) { Run<LoadVectorization>(t.program, 2); }),
      Phase(43, "preload_sheets").Runs([](Translation& t) {
        Run<SheetPreload>(t.program, t.options.preload_max_loop_iterations_);
      }),
      Phase(44, "physical_address_optimization").Runs([](Translation& t) {
        Run<AddressOptimization>(t.program, AddressOptimization::PhysicalAddressInputs());
      }),
      Phase(45, "mega_ops_pre_sched").Prints("After creating mega ops (%ld):\n").Runs([](Translation& t) {
        // Row 45 prepares row 46: the instruction positions are brought up to date before the
        // scheduler runs. Both rows print the same debug line, so the output shows it twice.
        VerifyProgram(t.program, /*allow_halo_compute=*/false);
        UpdateInstructionPositions(t.program);
      }),
      Phase(46, "mega_ops").Prints("After creating mega ops (%ld):\n").Runs([](Translation& t) {
        ScheduleProgram(t.description, t.options, t.program);
      }),
      Phase(47, "crack_mega_ops").Runs([](Translation& t) { CrackMegaOps(t.program); }),
      Phase(48, "hoist_sheet_loads").Runs([](Translation& t) { Run<LoopInvariantHoisting>(t.program); }),
      Phase(49, "lower_assemble")
          .When("lower_assemble", [](Translation& t) { return t.options.lower_assemble_; })
          .Runs([](Translation& t) { Run<LowerAssemble>(t.program, t.description); }),
      Phase(50, "emulate_repeat_image_padding")
          .Runs([](Translation& t) { Run<EmulateRepeatImagePadding>(t.program, t.description); })
          .AfterDump([](Translation& t) { t.no_mirror = HoldsNoMirrorCondition(t.program); }),
      Phase(51, "optimize_shifts")
          .When("optimize_shifts", [](Translation& t) { return t.options.optimize_shifts_ && t.no_mirror; })
          .Runs([](Translation& t) { Run<ShiftOptimization>(t.program, t.description); }),
      Phase(52, "sheet_reuse")
          .Prints("After creating sheet reuse (%ld):\n")
          .When("reuse_sheets and insert_traversal_code",
                [](Translation& t) { return t.options.reuse_sheets_ && t.options.insert_traversal_code_; })
          .Runs([](Translation& t) {
            SheetReuse pass(t.description, t.program);
            // Shifts are chained under the same condition that lets row 51 optimise them, so the
            // two rows agree about mirror-padded programs.
            pass.chain_shifts_ = t.options.optimize_shifts_ && t.no_mirror;
            pass.include_stores_ = t.options.reuse_forwarded_sheets_;
            pass.Translate();
          }),
      Phase(53, "eliminate_dead_stores").Prints("After dead store elimination (%ld):\n").Runs([](Translation& t) {
        Run<DeadStoreElimination>(t.program);
      }),
      Phase(54, "component_store_pipelining")
          .Prints("After Z loop pipelining (%ld):\n")
          .When("pipeline_loops",
                [](Translation& t) {
                  // The gate does work of its own: it looks for the loops and keeps them in
                  // t.loops for the steps. The search is skipped when pipelining is off, and with
                  // no loop found the row leaves no dump and no debug line.
                  return LoopPipeliningAllowed(t) && !(t.loops = FindSheetAccessLoops(t.program)).empty();
                })
          .Runs([](Translation& t) {
            StaticLatencyEstimator estimator(t.description);
            // Loads are left alone here; the same pass in row 56 takes loads and stores together.
            LoopPipelining pass(t.program, &estimator, /*loop=*/nullptr, PipelinedAccessLimit(t.description),
                                /*pipeline_loads=*/false, /*pipeline_stores=*/true, /*predicate_loads=*/true);
            for (Instruction* loop : t.loops) pass.PipelineLoop(loop);
          }),
      Phase(55, "inner_loop_pipelining")
          .Prints("After inner loop pipelining (%ld):\n")
          .When("pipeline_loops and pipeline_inner_loops",
                [](Translation& t) {
                  return LoopPipeliningAllowed(t) && t.options.pipeline_inner_loops_ &&
                         !(t.loops = FindSheetLoadLoops(t.program)).empty();
                })
          .Runs([](Translation& t) {
            StaticLatencyEstimator estimator(t.description);
            for (Instruction* loop : t.loops) {
              // Loops of fewer than three iterations are passed over: a trip count of 2 is
              // skipped, 3 is pipelined. The bounds are tested first, so TripCount is asked only
              // about loops with constant bounds.
              if (!HasConstantLoopBounds(loop) || LoopUnrolling::TripCount(loop) < 3) continue;
              SoftwarePipelining pass(t.program, &estimator, loop);
              pass.Translate();
            }
            Run<ConstantFolding>(t.program);
            VerifyProgram(t.program, /*allow_halo_compute=*/false);
          }),
      Phase(56, "loop_pipelining")
          .Prints("After loop pipelining (%ld):\n")
          .When("pipeline_loops", [](Translation& t) { return LoopPipeliningAllowed(t); })
          .Runs([](Translation& t) {
            // The pipeliner starts from a fresh schedule, for which the instruction positions are
            // brought up to date first.
            UpdateInstructionPositions(t.program);
            ScheduleProgram(t.description, t.options, t.program);
            StaticLatencyEstimator estimator(t.description);
            // The option picks one of two pipeliners. SoftwarePipelining is given only the
            // estimator here, while LoopPipelining is also told the interlock limit and how many
            // sheet entries are available.
            if (t.options.use_new_pipeliner_) {
              SoftwarePipelining pass(t.program, &estimator);
              pass.Translate();
            } else {
              LoopPipelining pass(t.program, &estimator, /*loop=*/nullptr, PipelinedAccessLimit(t.description),
                                  /*pipeline_loads=*/true, /*pipeline_stores=*/true, /*predicate_loads=*/true);
              pass.set_sheet_entries(GetAvailableSheetEntries(t.description, *t.program, t.options));
              pass.Translate();
            }
            Run<ConstantFolding>(t.program);
          }),
      Phase(57, "memory_footprint_reduction")
          .Prints("After memory footprint reduction (%ld):\n")
          .When("memory_footprint_reduction", [](Translation& t) { return t.options.memory_footprint_reduction_; })
          .Runs([](Translation& t) { Run<MemoryFootprintReduction>(t.program); })
          .AfterDump([](Translation& t) { analysis::UpdateBufferAccessRegions(t.program); })
          .Before([](Translation& t) { analysis::UpdateBufferAccessRegions(t.program); }),
      Phase(58, "memory_dependency").Prints("After memory dependency insertion (%ld):\n").Runs([](Translation& t) {
        Run<MemoryDependencyInsertion>(t.program);
      }),
      Phase(59, "minimize_liveness")
          .Prints("After liveness minimization (%ld):\n")
          .When("minimize_liveness", [](Translation& t) { return t.options.minimize_liveness_; })
          .Runs([](Translation& t) { MinimizeLiveness(t.description, t.options, t.program, /*bottom_up=*/true); })
          .Otherwise([](Translation& t) { ScheduleProgram(t.description, t.options, t.program); }),
      Phase(60, "lower_multiply")
          .When("use_specialized_multiplies", [](Translation& t) { return t.options.use_specialized_multiplies_; })
          .Runs([](Translation& t) { Run<LowerMultiply>(t.program); }),
      Phase(61, "emulate_floating_point")
          .Prints("After floating point emulation (%ld):\n")
          .When("emulate_floating_point",
                [](Translation& t) {
                  // The option alone is not enough: without floating-point instructions the row is
                  // skipped, which saves the cleanup and scheduling behind it as well.
                  return t.options.emulate_floating_point_ && HasFloatingPointInstructions(t.program);
                })
          .Runs([](Translation& t) {
            EmulateFloatingPoint pass(t.program);
            // RunPassAndReschedule calls Translate itself, so the pass is only built here. The
            // working-set flag picks MinimizeLiveness as the scheduler; the 32-bit row passes
            // false and gets ScheduleProgram.
            RunPassAndReschedule(t.description, t.options, &pass, /*working_set=*/true);
          }),
      Phase(62, "complex_math").Prints("After complex math emulation (%ld):\n").Runs([](Translation& t) {
        Run<LowerMathMacros>(t.program, t.options.support_absadd_, t.options.tarvos_extended_isa_);
      }),
      Phase(63, "emulate_32bit")
          .Prints("After 32bit emulation (%ld):\n")
          .When("emulate_32bit",
                [](Translation& t) { return t.options.emulate_32bit_ && Has32bitInstructions(t.program); })
          .Runs([](Translation& t) {
            Emulate32bitArithmetic pass(t.program, t.options.tarvos_extended_isa_);
            RunPassAndReschedule(t.description, t.options, &pass, /*working_set=*/false);
          }),
      Phase(64, "emulate_8bit")
          .When("emulate_8bit", [](Translation& t) { return t.options.emulate_8bit_; })
          .Runs([](Translation& t) { Run<Emulate8bitArithmetic>(t.program); }),
      Phase(65, "lower_divison").Runs([](Translation& t) {
        // The 32-bit and 8-bit emulation rows have had their turn, so 8-bit, 32-bit and 64-bit
        // modifiers must be gone by now if final pISA is wanted; a leftover one stops the process.
        if (t.options.generate_final_pisa_) CheckNoWideModifiers(t.program);
        Run<LowerDivision>(t.program, t.options.support_absadd_);
      }),
      Phase(66, "pointer_update_insertion")
          .Prints("After inserting pointer updates (%ld):\n")
          .When("insert_pointer_updates", [](Translation& t) { return t.options.insert_pointer_updates_; })
          .Runs([](Translation& t) { Run<PointerUpdateInsertion>(t.program, t.description, t.options); }),
      Phase(67, "replace_position_operands")
          .Prints("After replacing position operands (%ld):\n")
          .When("insert_traversal_code or generate_final_pisa",
                [](Translation& t) { return t.options.insert_traversal_code_ || t.options.generate_final_pisa_; })
          .Runs([](Translation& t) {
            // Positions are initialised here only if row 40 has not inserted the traversal code.
            // With both options on the value is false; with final pISA alone it is true.
            ReplacePositionOperands(t.program, /*initialise=*/!t.options.insert_traversal_code_);
          })
          .Before([](Translation& t) {
            // The stall notes are made only when there are dumps to show them in. As a Before step
            // this runs whatever the gate says.
            if (t.dumper->enabled()) AnnotateStalls(t.program);
          }),
      Phase(68, "eliminate_typed_moves").Prints("After typed move elimination (%ld):\n").Runs([](Translation& t) {
        VerifyProgram(t.program, /*allow_halo_compute=*/false);
        // Move elimination as in row 19 but with the strict modifier rule relaxed, so moves that
        // row 19 kept because of their modifiers can go now.
        Run<MoveElimination>(t.program, /*same_register_type=*/false, /*identical_only=*/false,
                             /*strict_modifiers=*/false, /*protect_block_imports=*/true);
      }),
      Phase(69, "lower_vote").Runs([](Translation& t) { Run<LowerVote>(t.program, t.description); }),
      Phase(70, "lower_dump")
          .Prints("After LowerDump (%ld):\n")
          .When("lower_dump", [](Translation& t) { return t.options.lower_dump_; })
          .Runs([](Translation& t) { Run<LowerDump>(t.program, t.description); }),
      Phase(71, "emulate_mirror_padding").Runs([](Translation& t) {
        analysis::StoreBufferAccessLists(t.program);
        Run<EmulateMirrorPadding>(t.program, t.description);
      }),
      Phase(72, "parameter_buffer_allocation")
          .Prints("After parameter buffer allocation (%ld):\n")
          .Runs([](Translation& t) { Run<ParameterBufferAllocation>(t.program, t.description); }),
      Phase(73, "homogenize_operand_types").Prints("After homogenize operand types (%ld):\n").Runs([](Translation& t) {
        Run<HomogenizeOperandTypes>(t.program);
      }),
      Phase(74, "fuse_instructions")
          .Prints("After instruction fusion (%ld):\n")
          .When("fuse_instructions", [](Translation& t) { return t.options.fuse_instructions_; })
          .Runs([](Translation& t) { Run<InstructionFusion>(t.program); }),
      Phase(75, "schedule_interlocks").Prints("After interlock scheduling (%ld):\n").Runs([](Translation& t) {
        VerifyProgram(t.program, /*allow_halo_compute=*/false);
        SchedulingAllocator interlocks(t.description, t.program);
        interlocks.AddRegisterType(
            OPERAND_REGISTER_Interlock, static_cast<int>(t.description.number_of_register_[OPERAND_REGISTER_Interlock]),
            /*rotate_free_list=*/true, RegisterAllocator::kGiveUp, /*spill_type=*/0, /*retype_type=*/0);
        interlocks.set_refusal(t.refusal);
        interlocks.Allocate();
        t.refused = interlocks.refused();
      }),
      Phase(76, "emulate_upsample").Runs([](Translation& t) {
        Run<EmulateUpAndDownsample>(t.program, t.description, t.options);
      }),
      Phase(77, "lower_array_transforms").Runs([](Translation& t) {
        Run<LowerArrayTransforms>(t.program, t.description);
      }),
      Phase(78, "lower_shift").Runs([](Translation& t) {
        LowerShift pass(t.program, t.description);
        pass.set_refusal(t.refusal);
        pass.Translate();
        t.refused = pass.refused();
      }),
      Phase(79, "lower_memory_copy")
          .When("generate_final_pisa", [](Translation& t) { return t.options.generate_final_pisa_; })
          .Runs([](Translation& t) { Run<LowerMemoryCopy>(t.program); })
          .AfterDump([](Translation& t) { VerifyProgram(t.program, /*allow_halo_compute=*/false); }),
      Phase(80, "lower_sheet_accesses")
          .When("generate_final_pisa", [](Translation& t) { return t.options.generate_final_pisa_; })
          .Runs([](Translation& t) {
            // The dump of this row shows the lowered accesses without the register write
            // dependencies, as these are added only after it.
            t.sheet_accesses = std::make_unique<LowerSheetAccesses>(t.program, t.description, t.options);
            t.sheet_accesses->Translate();
          })
          .AfterDump([](Translation& t) {
            // Verification follows the dump, so a program that fails it has already been dumped;
            // rows 40, 79 and 81 do the same.
            VerifyProgram(t.program, /*allow_halo_compute=*/false);
            t.sheet_accesses->AddRegisterWriteDependencies();
            t.sheet_accesses.reset();
          }),
      Phase(81, "optimize_shg_writes")
          .When("generate_final_pisa", [](Translation& t) { return t.options.generate_final_pisa_; })
          .Runs([](Translation& t) { Run<IdempotentWriteOptimization>(t.program, OPERAND_REGISTER_SheetGenerator); })
          .AfterDump([](Translation& t) { VerifyProgram(t.program, /*allow_halo_compute=*/false); }),
      Phase(82, "make_patchable")
          .When("generate_final_pisa", [](Translation& t) { return t.options.generate_final_pisa_; })
          .Runs([](Translation& t) { LowerMemoryMove(t.program, t.description, t.options).MakePatchable(); }),
      Phase(83, "lower_immediates")
          .When("generate_final_pisa", [](Translation& t) { return t.options.generate_final_pisa_; })
          .Runs([](Translation& t) {
            // Both factors are widened before the product, so a large lane group is not cut to 32
            // bits and the check below sees its real size.
            const uint64_t lanes = static_cast<uint64_t>(t.description.lane_group_width_) *
                                   static_cast<uint64_t>(t.description.lane_group_height_);
            CHECK(lanes <= 32);
            // One bit per lane, in a 32-bit mask: a 4 by 4 group has 16 lanes and gives 65535. The
            // shift is done in 64 bits so that the full 32 lanes work too, giving 2^32 - 1, where
            // a 32-bit shift by 32 would be undefined.
            Run<LowerImmediates>(t.program, static_cast<uint32_t>((uint64_t{1} << lanes) - 1));
          }),
      Phase(84, "lower_loops")
          .When("generate_final_pisa", [](Translation& t) { return t.options.generate_final_pisa_; })
          .Runs([](Translation& t) { Run<LowerLoops>(t.program); }),
      Phase(85, "lower_select").Runs([](Translation& t) { Run<LowerSelect>(t.program); }),
      Phase(86, "lower_predicates").Runs([](Translation& t) { Run<LowerPredicates>(t.program); }),
      Phase(87, "final").Runs([](Translation& t) {
        // The mapper comes from row 33 and is dereferenced without a test. TranslateBackEnd
        // answers true for success, hence the negation; the VLIW slots are finished only in a
        // program that was not refused.
        t.refused = !TranslateBackEnd(t.program, t.description, t.options, *t.core_memory_mapper, t.dumper, t.refusal);
        if (!t.refused) FinalizeVliwSlots(t.program);
      }),
  };
  return rows;
}

}  // namespace

const std::vector<VisaPhase>& VisaPhaseTable() {
  // Copied from the rows once, on the first call, and in the same order; the returned reference
  // stays valid for the rest of the process.
  static const std::vector<VisaPhase> table = [] {
    std::vector<VisaPhase> phases;
    for (const Row& row : Rows()) phases.push_back(row.phase);
    return phases;
  }();
  return table;
}

// Runs an emulation pass and puts the program back in order: constants folded, dead code and moves
// removed, then checked and scheduled again. Rows 61 and 63 use it because their passes rewrite a
// program that has already been scheduled.
void RunPassAndReschedule(const StencilProcessorDescription& description, const TranslatorOptions& options,
                          BaseTranslation* pass, bool working_set) {
  pass->Translate();
  Program* program = pass->program();
  Run<ConstantFolding>(program);
  Run<DeadCodeElimination>(program);
  EliminateMoves(program);
  VerifyProgram(program, false);
  // Both schedulers below run on positions brought up to date after the cleanup has removed
  // instructions.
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
  // One check for each modifier, so that the failed condition in the log names the width; 16-bit
  // instructions pass.
  CHECK(!inst->HasModifier(INSTRUCTION_MODIFIER_b8)) << inst->ToString();
  CHECK(!inst->HasModifier(INSTRUCTION_MODIFIER_b32)) << inst->ToString();
  CHECK(!inst->HasModifier(INSTRUCTION_MODIFIER_b64)) << inst->ToString();
}

}  // namespace

void CheckExtendedIsaUse(const Program* program, const TranslatorOptions& options) {
  if (options.tarvos_extended_isa_) return;
  for (const Instruction* inst : program->instructions()) {
    CheckExtendedIsaInstruction(inst);
    // A bundled instruction carries others in its slots, so they are checked one level down as
    // well as the bundle itself.
    for (const Instruction* slot : inst->Slots()) CheckExtendedIsaInstruction(slot);
  }
}

void CheckNoWideModifiers(const Program* program) {
  // Looks at the listed instructions and not into slots; row 65 calls it before the back end runs.
  for (const Instruction* inst : program->instructions()) CheckNoWideModifiersOf(inst);
}

// Returns true once all rows have been walked and false when the program is refused, with the
// reason in refusal. A refused program may be left half translated, as nothing is rolled back.
// Without a refusal target the steps that would refuse are fatal instead.
bool TranslateVisaProgram(Program* program, const StencilProcessorDescription& description,
                          const TranslatorOptions& options, std::string* refusal) {
  const int64_t start_us = PhaseDumper::RealTimeNowUs();
  if (!options.dump_path_.empty() && IsDebugOutputOn()) {
    printf("Translating vISA kernel to '%s'\n", program->name().c_str());
  }
  // Asked only when the caller wants refusals, and before the first row, so a program turned down
  // here has not been through any pass.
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
  Translation t(program, description, options, &dumper, refusal);
  for (const Row& row : Rows()) {
    // Before steps run ahead of the gate, so row 57 brings the buffer access regions up to date
    // even with the footprint reduction switched off.
    if (row.before != nullptr) row.before(t);
    if (row.gate != nullptr && !row.gate(t)) {
      // A row whose gate is off leaves neither dump nor debug line. Row 59 uses this path to
      // schedule the program when liveness is not minimised.
      if (row.otherwise != nullptr) row.otherwise(t);
      continue;
    }
    row.run(t);
    // The check comes ahead of the dump and the steps after it, as a refused row may leave the
    // program unfit for both. The flush brings out the debug lines printed so far.
    if (t.refused) {
      fflush(stdout);
      return false;
    }
    // Rows without a debug line hold an empty string and print nothing; the count is the one after
    // the row has run.
    if (IsDebugOutputOn() && row.phase.debug_line[0] != '\0') {
      printf(row.phase.debug_line, static_cast<long>(program->GetInstructionCount()));  // NOLINT(runtime/int)
    }
    // The dump comes before the AfterDump steps, so it shows what the row itself did.
    dumper.DumpPhase(row.phase.name);
    if (row.after_dump != nullptr) row.after_dump(t);
  }
  // Done at the end so that instructions brought in by any row, the back end included, are
  // covered. A hit stops the process and is not reported as a refusal.
  CheckExtendedIsaUse(program, options);
  if (dumper.enabled()) {
    const int64_t elapsed_ms = (PhaseDumper::RealTimeNowUs() - start_us) / 1000;
    if (IsDebugOutputOn()) printf("Done %d ms\n", static_cast<int>(elapsed_ms));
    // The listing is written from the finished program, and only when dumping is enabled.
    WriteAnnotatedListing(options, program);
  }
  fflush(stdout);
  return true;
}

}  // namespace translation
