/*
 * Runs the last phases of a program's translation in a fixed order and produces the listings that
 * describe the result. TranslateBackEnd changes one Program in place: registers and predicates are
 * renamed first, then memory slots, and only then are the instructions packed into VLIW words,
 * lowered further and closed with an ending. The helpers share state through the program itself,
 * in its comment lines, its type and the annotations on its instructions. AnnotateStalls looks at
 * stalls that stand alone, so it has to run before packing; WriteStallMap and FinalizeVliwSlots
 * look inside words, so they have to run after it. TranslateBackEnd itself calls neither
 * AnnotateStalls, FinalizeVliwSlots nor WriteAnnotatedListing.
 */
#include "ipu/compiler/back_end/translator_back_end.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "base/logging.h"
#include "ipu/compiler/analysis/resource_analysis.h"
#include "ipu/compiler/back_end/instruction_bundling.h"
#include "ipu/compiler/back_end/register_allocation.h"
#include "ipu/compiler/back_end/vliw_scheduler.h"
#include "ipu/compiler/machine_specific/create_broadcast_lane.h"
#include "ipu/compiler/machine_specific/lower_branch.h"
#include "ipu/compiler/machine_specific/lower_memory_move.h"
#include "ipu/compiler/machine_specific/lower_sheet_accesses.h"
#include "ipu/compiler/machine_specific/lower_synonyms.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/very_large_instruction_word.h"
#include "ipu/compiler/translation/loop_util.h"
#include "ipu/compiler/translation/move_elimination.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {

namespace {

// The program's listing file `suffix` in the dump folder; "/" in the program's name becomes "_".
std::string ListingPath(const TranslatorOptions& options, const Program* program, const std::string& suffix) {
  std::string name = program->name();
  std::replace(name.begin(), name.end(), '/', '_');
  // With dump folder "out", program "a/b" and suffix ".profile" this gives "out/a_b.profile".
  // Callers test for an empty dump path where it matters, since an empty one would give a path
  // starting at "/".
  return options.dump_path_ + "/" + name + suffix;
}

// Writes `text` to `path`, replacing an older file; a file that cannot be opened is skipped.
void WriteListing(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (file) file << text;
}

// The format must hold exactly one %ld, which receives the instruction count; the cast to long
// keeps argument and format in step whatever type size() returns. The program text is printed
// through "%s", so percent signs in it are harmless.
void DebugListing(const char* format, const Program* program) {
  if (!IsDebugOutputOn()) return;
  printf(format, static_cast<long>(program->instructions().size()));
  printf("%s", program->ToString().c_str());
}

int RegisterCount(const StencilProcessorDescription& stp_desc, int type) {
  return static_cast<int>(stp_desc.number_of_register_[type]);
}

// Gives a new instruction the default modifiers and width and ties it to the program, but does not
// insert it anywhere; the caller places it in a word.
Instruction* NewSlot(Program* program, int opcode) {
  Instruction* inst = CreateInstruction(opcode);
  InstructionModifiers modifiers = DefaultModifiers();
  modifiers.UpdateWithDefaultWidth();
  inst->set_modifiers(modifiers);
  inst->set_program(program);
  return inst;
}

// A word of `first` padded with nops to `num_slots`, appended at the end of the program.
void AppendWord(Program* program, Instruction* first, int num_slots) {
  auto* word = new VeryLargeInstructionWord();
  word->set_program(program);
  word->AddSlot(first);
  // Counting starts at 1 because `first` already fills one slot. Each padding slot gets a nop of
  // its own, so replacing one slot later leaves the others alone.
  for (int i = 1; i < num_slots; ++i) word->AddSlot(NewSlot(program, OPCODE_nop));
  program->Append(word);
}

}  // namespace

void RenamePredicates(Program* program, const StencilProcessorDescription& stp_desc) {
  CHECK(stp_desc.number_of_register_[OPERAND_REGISTER_Temp] + stp_desc.number_of_register_[OPERAND_REGISTER_Shift] <=
        stp_desc.number_of_register_[OPERAND_REGISTER_Predicate]);
  RegisterAllocator allocator(stp_desc, program);
  // Predicates name Spill and scalar predicates ScalarSpill as their related types.
  // RenameSpillSlots numbers those same types, so this function has to run before it.
  allocator.AddRegisterType(OPERAND_REGISTER_Predicate, RegisterCount(stp_desc, OPERAND_REGISTER_Predicate), true, 2,
                            OPERAND_REGISTER_Spill, OPERAND_REGISTER_NONE);
  allocator.AddRegisterType(OPERAND_REGISTER_ScalarPredicate, RegisterCount(stp_desc, OPERAND_REGISTER_ScalarPredicate),
                            true, 2, OPERAND_REGISTER_ScalarSpill, OPERAND_REGISTER_NONE);
  allocator.Allocate();
}

bool RenameSpillSlots(const TranslatorOptions& options, Program* program, const StencilProcessorDescription& stp_desc,
                      int32_t sheet_slot_count, int32_t spill_slot_count, int32_t scalar_slot_count,
                      std::string* refusal) {
  // Core memory mapping may leave zero slots of a kind, which passes here; a negative count is
  // fatal and prints the whole program.
  CHECK(sheet_slot_count >= 0) << program->ToString();
  CHECK(spill_slot_count >= 0) << program->ToString();
  CHECK(scalar_slot_count >= 0) << program->ToString();
  RegisterAllocator allocator(stp_desc, program);
  allocator.AddRegisterType(OPERAND_REGISTER_Sheet, sheet_slot_count, false, 1, OPERAND_REGISTER_NONE,
                            OPERAND_REGISTER_NONE);
  allocator.AddRegisterType(OPERAND_REGISTER_Spill, spill_slot_count, false, 1, OPERAND_REGISTER_NONE,
                            OPERAND_REGISTER_Sheet);
  allocator.AddRegisterType(OPERAND_REGISTER_ScalarSpill, scalar_slot_count, false, 1, OPERAND_REGISTER_NONE,
                            OPERAND_REGISTER_NONE);
  allocator.set_retype_registers(options.register_retyping_);
  allocator.set_refusal(refusal);
  allocator.Allocate();
  // The allocator reports a refusal through its own flag, so the result does not depend on what
  // text `refusal` holds.
  return !allocator.refused();
}

// Counts the entries of the instruction list without looking into slots, so it has to run before
// packing; afterwards the list holds words. Three instructions named "add" and one named "mul"
// give "PERF: add: 3" and "PERF: mul: 1".
void AddOpcodeHistogram(Program* program) {
  std::map<std::string, int64_t> counts;
  for (const Instruction* inst : program->instructions()) ++counts[inst->Name()];
  for (const auto& [name, count] : counts) program->comments().push_back("PERF: " + name + ": " + std::to_string(count));
}

void FormVliwWords(const StencilProcessorDescription& stp_desc, const TranslatorOptions& options, Program* program) {
  VliwifyProgram(stp_desc, options, program);
  // Set only after packing, so the type never announces words that do not exist yet.
  program->set_type(PROGRAM_PISA);
}

void AppendProgramEnd(const TranslatorOptions& options, const StencilProcessorDescription& stp_desc, Program* program) {
  // The count includes the leading instruction, so a word is padded with three nops when a memory
  // slot is configured and with two otherwise.
  const int num_slots = options.memory_slot_config_ != 0 ? 4 : 3;
  if (!options.generate_final_pisa_) {
    AppendWord(program, NewSlot(program, OPCODE_terminate), num_slots);
    return;
  }
  // The stall gets a word of its own ahead of the branch word, so the two never share a word.
  if (options.generate_blocking_kernel_) {
    Instruction* stall = NewSlot(program, OPCODE_stall);
    stall->AddInput(CreateConstantOperand(OPERAND_CONSTANT_SourceEncoded, stp_desc.reserved_));
    AppendWord(program, stall, num_slots);
  }
  // The three inputs are positional and must be added in this order. This branch is appended after
  // LowerBranch has run, so it is built here in its finished form.
  Instruction* branch = NewSlot(program, OPCODE_branch);
  branch->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
  branch->AddInput(CreateConstantOperand(OPERAND_CONSTANT_ScalarPredicateConstant, -1));
  branch->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Zero, 0));
  AppendWord(program, branch, num_slots);
  AppendWord(program, NewSlot(program, OPCODE_nop), num_slots);
}

void WriteResourceReport(const TranslatorOptions& options, Program* program) {
  ResourceAnalysis analysis(program);
  analysis.Translate();
  // The summary line is added even without a dump folder; only the two files depend on one.
  program->comments().push_back("Resources: " + analysis.Summary());
  if (options.dump_path_.empty()) return;
  WriteListing(ListingPath(options, program, "_resources.csv"), analysis.Table());
  WriteListing(ListingPath(options, program, ".profile"), analysis.Profile());
}

// A static count: each entry of the instruction list counts once, the ending's words included, and
// a word inside a loop body is not multiplied by the number of iterations.
void AddCycleCount(Program* program) {
  program->comments().push_back("PERF: cycles: " + std::to_string(program->instructions().size()));
}

void WriteStallMap(const TranslatorOptions& options, const Program* program) {
  std::string text;
  for (const Instruction* word : program->instructions()) {
    if (word->Opcode() != OPCODE_VLIW) continue;
    for (const Instruction* slot : word->Slots()) {
      if (slot->Opcode() != OPCODE_stall) continue;
      // Only stalls annotated earlier by AnnotateStalls have this key. Others are left out, such
      // as the blocking stall that AppendProgramEnd creates without a note.
      const auto it = slot->annotations().find("lbp");
      if (it == slot->annotations().end()) continue;
      // A note can contain commas itself, because ExpressionString separates arguments with them,
      // so a reader should split each line at the first comma only.
      text += std::to_string(word->position()) + "," + it->second + "\n";
    }
  }
  WriteListing(ListingPath(options, program, ".stall_map.csv"), text);
}

void FinalizeVliwSlots(Program* program) {
  for (Instruction* word : program->instructions()) {
    if (word->Opcode() != OPCODE_VLIW) continue;
    // A copy, because ReplaceSlot changes the word's own slot list while this loop is running.
    const std::vector<Instruction*> slots = word->Slots();
    for (Instruction* slot : slots) {
      if (slot->Opcode() == OPCODE_snop) {
        word->ReplaceSlot(slot, NewSlot(program, OPCODE_nop));
      } else if (slot->Opcode() == OPCODE_srdstat) {
        // Built without NewSlot because the modifiers come from the old slot, not from the
        // defaults. Only input 0, output 0 and the modifiers are carried over; annotations on a
        // replaced slot are not.
        Instruction* rdstat = CreateInstruction(OPCODE_rdstat);
        rdstat->set_program(program);
        rdstat->set_modifiers(slot->modifiers());
        rdstat->AddInput(slot->Input(0));
        rdstat->AddOutput(slot->Output(0));
        word->ReplaceSlot(slot, rdstat);
      }
    }
  }
}

// Recurses from an operand to its producer and prints what it finds on the way back. If operands a
// and b are multiplied and c is added, the result is "((a*b)+c)"; with folding and a known value
// of 2 for a, it is "((2*b)+c)". A value used twice is expanded twice, so deep shared expressions
// give long text.
std::string ExpressionString(const Program* program, const Operand* operand, bool fold_constants) {
  const Instruction* producer = operand->producer();
  // These operands are leaves. Stopping at block starts and ends matters for loops, where a value
  // can depend on itself through the previous iteration and the recursion would not end.
  if (producer == nullptr || operand->IsPosition() || producer->IsBlockStart() || producer->IsBlockEnd()) {
    if (fold_constants && operand->IsSymbol()) {
      const std::string name = operand->ToString();
      // A late-bound symbol keeps its name even when folding is asked for, as does a name the
      // program does not know.
      if (program->HasSymbol(name) && !program->IsLateBoundSymbol(name)) {
        return std::to_string(program->LookupSymbol(name));
      }
    }
    return operand->ToString();
  }
  const char* op = nullptr;
  switch (producer->Opcode()) {
    case OPCODE_add: op = "+"; break;
    case OPCODE_sub: op = "-"; break;
    case OPCODE_mul: op = "*"; break;
    case OPCODE_div: op = "/"; break;
    default: break;
  }
  if (op != nullptr) {
    // Parentheses are always written, so the grouping is right without any precedence rules. Only
    // inputs 0 and 1 are printed; further inputs of an arithmetic instruction do not appear.
    return "(" + ExpressionString(program, producer->Input(0), fold_constants) + op +
           ExpressionString(program, producer->Input(1), fold_constants) + ")";
  }
  std::string text = producer->Name() + "(";
  // A flag rather than the input's index decides on the comma, because null and non-data inputs
  // are skipped and the first one printed need not be input 0.
  bool first = true;
  for (const Operand* input : producer->Inputs()) {
    if (input == nullptr || !input->IsData()) continue;
    if (!first) text += ",";
    text += ExpressionString(program, input, fold_constants);
    first = false;
  }
  return text + ")";
}

void AnnotateStalls(Program* program) {
  std::vector<Instruction*> stalls;
  for (Instruction* inst : program->instructions()) {
    if (inst->Opcode() == OPCODE_stall) stalls.push_back(inst);
  }
  for (Instruction* stall : stalls) {
    // A stall with no input, or whose input has no producer, has no access to name and stays
    // without a note.
    if (stall->Inputs().empty() || stall->Input(0) == nullptr) continue;
    Operand* waited = stall->Input(0);
    const Instruction* access = waited->producer();
    if (access == nullptr) continue;
    // Starts with the first producer, so that a chain returning to it is caught as well. When the
    // stall waits directly on a line-buffer access, the loop below is not entered.
    std::set<const Instruction*> seen = {access};
    while ((access->Meta() & META_LINE_BUFFER) == 0) {
      const Operand* next = nullptr;
      if ((access->Meta() & META_BLOCK_END) != 0) {
        next = GetLoopInputForOutput(access, waited);
      } else if ((access->Meta() & META_BLOCK_START) != 0) {
        next = GetEndloopInputForLoopOutput(waited);
      } else {
        LOG(FATAL) << "Unreachable code " << "Can't find producer for " << stall->ToString();
      }
      // A chain that comes back to a block it has passed would never end.
      if (next == nullptr || next->producer() == nullptr || !seen.insert(next->producer()).second) {
        LOG(FATAL) << "Unreachable code " << "Can't find producer for " << stall->ToString();
      }
      access = next->producer();
    }
    std::string text = access->Name() + " ";
    std::string modifier;
    std::istringstream modifiers(access->ModifiersToString());
    // Splits at the dots and drops empty pieces, so modifiers printed as ".x.y" become "x y ".
    // Every piece ends in a space, which separates it from the expressions that follow.
    while (std::getline(modifiers, modifier, '.')) {
      if (!modifier.empty()) text += modifier + " ";
    }
    text += ExpressionString(program, access->Input(1), true) + ":" + ExpressionString(program, access->Input(2), true);
    int data_inputs = 0;
    for (const Operand* input : access->Inputs()) data_inputs += (input != nullptr && input->IsData()) ? 1 : 0;
    // Twelve data inputs imply at least twelve inputs in total, so indexes 10 and 11 exist. The
    // count skips null and non-data inputs, while the indexes cover the full list.
    if (data_inputs >= 12) {
      text += " " + ExpressionString(program, access->Input(10), true) + ":" +
              ExpressionString(program, access->Input(11), true);
    }
    // emplace keeps an existing "lbp" note, so a second run does not overwrite the first.
    stall->annotations().emplace("lbp", text);
  }
}

std::string AnnotatedListing(const Program* program) {
  // The numbered text form gives each instruction a line of its own that begins with its number;
  // the other lines (the header, labels) pass unchanged.
  const std::string text = program->ToString(true, true);
  std::vector<const Instruction*> instructions(program->instructions().begin(), program->instructions().end());
  std::string listing;
  size_t index = 0;
  size_t begin = 0;
  // Lines that begin inside the header are never matched to an instruction, even if they start
  // with a digit. This relies on the listing opening with the same text that HeaderToString
  // returns.
  size_t header_end = program->HeaderToString().size();
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(begin, end - begin);
    // The text is paired with the instruction list purely by order: the n-th numbered line after
    // the header belongs to the n-th instruction. The cast is needed because isdigit is undefined
    // for negative char values.
    if (begin >= header_end && index < instructions.size() && line.find_first_not_of(' ') != std::string::npos &&
        std::isdigit(static_cast<unsigned char>(line[line.find_first_not_of(' ')])) != 0) {
      std::vector<const Instruction*> annotated = {instructions[index]};
      for (const Instruction* slot : instructions[index]->Slots()) annotated.push_back(slot);
      std::string notes;
      for (const Instruction* inst : annotated) {
        for (const auto& [key, value] : inst->annotations()) notes += " // " + key + ": " + value;
      }
      // Notes go in front of the line break, or at the very end when the last line has none. The
      // line cannot be empty here, so back() is valid.
      if (!notes.empty()) line.insert(line.size() - (line.back() == '\n' ? 1 : 0), notes);
      // Advances for instructions without notes too; otherwise later notes would land on the wrong
      // lines.
      ++index;
    }
    listing += line;
    begin = end;
  }
  return listing;
}

void WriteAnnotatedListing(const TranslatorOptions& options, const Program* program) {
  WriteListing(ListingPath(options, program, ".annotated.pisa"), AnnotatedListing(program));
}

bool TranslateBackEnd(Program* program, const StencilProcessorDescription& stp_desc, const TranslatorOptions& options,
                      const CoreMemoryMapper& core_memory_mapper, PhaseDumper* dumper, std::string* refusal) {
  VerifyProgram(program, false);
  {
    // Registers are allocated in a first run of their own. Temp names Spill and Shift names Sheet
    // as related types, and those slots are numbered only in RenameSpillSlots, after every
    // register kind has been handled.
    RegisterAllocator allocator(stp_desc, program);
    allocator.AddRegisterType(OPERAND_REGISTER_Temp, RegisterCount(stp_desc, OPERAND_REGISTER_Temp), true, 0,
                              OPERAND_REGISTER_Spill, OPERAND_REGISTER_Shift);
    allocator.AddRegisterType(OPERAND_REGISTER_Shift, RegisterCount(stp_desc, OPERAND_REGISTER_Shift), true, 0,
                              OPERAND_REGISTER_Sheet, OPERAND_REGISTER_Temp);
    allocator.AddRegisterType(OPERAND_REGISTER_ScalarTemp, RegisterCount(stp_desc, OPERAND_REGISTER_ScalarTemp), true,
                              0, OPERAND_REGISTER_ScalarSpill, OPERAND_REGISTER_NONE);
    allocator.set_retype_registers(options.register_retyping_);
    allocator.set_optimize_spills(options.optimize_spills_);
    allocator.set_refusal(refusal);
    allocator.Allocate();
    // A refusal can already come at this point, before predicates and slots are renamed, and
    // leaves the program half translated.
    if (allocator.refused()) return false;
  }
  DebugListing("After register renaming (%ld):\n", program);
  dumper->DumpPhase("rename_registers");

  RenamePredicates(program, stp_desc);
  DebugListing("After predicate renaming (%ld):\n", program);
  dumper->DumpPhase("rename_predicates");

  // Placed after renaming because only the assigned numbers show whether a move's source and
  // destination are the same register.
  MoveElimination(program, true, true, true, false).Translate();
  dumper->DumpPhase("eliminate_identical_moves");

  LowerSynonyms(program).Translate();
  dumper->DumpPhase("lower_synonyms");

  if (!RenameSpillSlots(options, program, stp_desc, core_memory_mapper.sheet_slot_count(),
                        core_memory_mapper.spill_slot_count(), core_memory_mapper.scalar_slot_count(), refusal)) {
    return false;
  }
  DebugListing("After spill slot renaming (%ld):\n", program);
  dumper->DumpPhase("renamed_spill_slots");

  if (options.generate_final_pisa_) {
    // Follows the slot renaming, so it works with the sheet numbers assigned there.
    LowerSheetAccesses(program, stp_desc, options).PatchStartioTargets();
    dumper->DumpPhase("patch_startio_targets");
  }

  InstructionBundling(program, options).Translate();
  dumper->DumpPhase("instruction_bundling");

  // Sits between bundling and packing: it counts the instructions as bundling left them, while
  // each is still an entry of its own.
  AddOpcodeHistogram(program);

  FormVliwWords(stp_desc, options, program);
  DebugListing("After VLIWify (%ld):\n", program);
  dumper->DumpPhase("vliwify");

  if (options.generate_final_pisa_) {
    {
      // From here on the lowering passes work on VLIW words rather than on single instructions.
      LowerMemoryMove memory_moves(program, stp_desc, options);
      memory_moves.set_transaction_register_base(stp_desc.transaction_register_base_);
      memory_moves.Translate();
    }
    dumper->DumpPhase("lower_memory_move");
    LowerBranch(program).Translate();
    dumper->DumpPhase("lower_branches");
  }

  // Added before the resource report and the cycle count, so both include the ending's words.
  AppendProgramEnd(options, stp_desc, program);

  if (options.print_profile_) WriteResourceReport(options, program);

  if (options.generate_final_pisa_) {
    CreateBroadcastLane(program).Translate();
    dumper->DumpPhase("create_broadcast_lane");
    program->SetIntegerProperty("__option_final_pisa", 1);
  }

  if (!options.dump_path_.empty()) {
    AddCycleCount(program);
    WriteStallMap(options, program);
  }

  // Dependencies are dropped only after the last phase that changes the program. The closing
  // verification therefore sees it without them.
  for (Instruction* inst : program->instructions()) inst->RemoveDependencies();

  VerifyProgram(program, false);
  return true;
}

}  // namespace translation
