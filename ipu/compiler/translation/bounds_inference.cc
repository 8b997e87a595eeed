/*
 * Works out an interval of possible values for instruction results by interval arithmetic, in one
 * pass over the program. Each instruction first sets entries for its constant, symbol and position
 * operands, then derives its result from its inputs' entries, and finally limits it to what its
 * type can store. The tables live in the program, so instructions communicate only through them:
 * results by operand id, stored ranges by buffer name. Producers and stores therefore have to be
 * handled before the instructions that read them. The demand-driven path gets this order for
 * operands by recursing through producers, but it does not visit the stores behind a load.
 */
#include "ipu/compiler/translation/bounds_inference.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fp.h"
#include "base/logging.h"
#include "ipu/compiler/translation/translator.h"

namespace translation {
namespace {

// The values an instruction's result can be stored as.
Bounds StorageRange(const Instruction* instruction) {
  const InstructionModifiers& modifiers = instruction->modifiers();
  return Bounds::ForType(modifiers.width(), modifiers.is_signed(), instruction->IsFloatingPoint());
}

std::vector<Operand*> DataInputs(const Instruction* instruction) {
  std::vector<Operand*> data;
  for (Operand* input : instruction->Inputs()) {
    if (input->IsData()) data.push_back(input);
  }
  return data;
}

}  // namespace

Bounds ReadAs(const Instruction* reader, const Operand* input, const Bounds& bounds) {
  const int64_t width = reader->modifiers().width();
  if (reader->IsFloatingPoint() || width <= 0 || width > 62) return bounds;
  if (!input->IsConstant()) {
    const Instruction* producer = input->producer();
    // Bounds stay as they are when the input has no producer (a symbol, for example), or when its
    // producer is floating-point or of another width, because the bit pattern is then not simply
    // reread.
    if (producer == nullptr || producer->IsFloatingPoint() || producer->modifiers().width() != width) return bounds;
  }
  // For example, a signed 16-bit value in [-10, -7] read by an unsigned 16-bit min or max becomes
  // [65526, 65529].
  return bounds.AsStored(width, reader->modifiers().is_signed());
}

BoundsInference::BoundsInference(Program* program) : BaseTranslation(program) {}

void BoundsInference::Translate() {
  program_->bounds().clear();
  InferBounds();
}

void BoundsInference::InferBounds() {
  // There is no iteration to a fixed point: a loop-carried value is not revisited once its
  // producer has been handled.
  for (Instruction* instruction : program_->instructions()) InferInstructionBounds(instruction);
}

void BoundsInference::InferOperandBounds(Operand* operand) {
  if (program_->bounds().count(operand->id()) != 0 || operand->producer_ == nullptr) return;
  // Meeting an operand again while it is still in progress means a cycle. Returning here ends the
  // recursion, and the reader then works with the default entry.
  if (!in_progress_.insert(operand).second) return;
  Instruction* producer = operand->producer_;
  const std::vector<Operand*> inputs = producer->Inputs();
  for (Operand* input : inputs) InferOperandBounds(input);
  InferInstructionBounds(producer);
  in_progress_.erase(operand);
}

void BoundsInference::InitOperandBounds(Instruction* instruction, Operand* operand) {
  if (operand->IsConstant()) {
    const int64_t value = operand->Read(program_->ConstantContext());
    if (instruction->Meta() & META_FLOATING_POINT) {
      // The pattern has the width of the instruction that produced the constant, if there is one,
      // otherwise that of the reader. At 16 bits, 15360 is read as 1.0.
      const Instruction* typed = operand->producer_ != nullptr ? operand->producer_ : instruction;
      const double single = fp::FloatFromBits(static_cast<uint64_t>(value), typed->modifiers().width());
      Entry(operand) = Bounds(single, single);
    } else {
      Entry(operand) = Bounds(value);
    }
    return;
  }
  if (operand->IsSymbol()) {
    const InstructionModifiers& modifiers = instruction->modifiers();
    Bounds range = Bounds::ForType(modifiers.width(), modifiers.is_signed(),
                                   (instruction->Meta() & META_FLOATING_POINT) != 0);
    const auto declared = program_->symbol_bounds().find(operand->ToString());
    // A declared range can only narrow the type's range: [-300, 10] stays whole for a signed
    // 16-bit reader but becomes [0, 10] for an unsigned one.
    if (declared != program_->symbol_bounds().end()) range = range.Intersect(declared->second);
    Entry(operand) = range;
  }
}

void BoundsInference::InferInstructionBounds(Instruction* instruction) {
  const std::vector<Operand*>& inputs = instruction->Inputs();
  const std::vector<Operand*>& outputs = instruction->Outputs();
  for (Operand* input : inputs) {
    InitOperandBounds(instruction, input);
    // Set after InitOperandBounds so that it replaces the range a symbol operand has just been
    // given.
    if (input->IsPosition()) Entry(input) = Bounds(-32768, 32767);
  }
  for (Operand* output : outputs) InitOperandBounds(instruction, output);

  const Bounds storage = StorageRange(instruction);
  // Opcodes without a rule below keep the full storage range, which holds for whatever they
  // compute.
  Bounds result = storage;
  const int32_t opcode = instruction->Opcode();

  if (!inputs.empty()) {
    const std::string name = inputs[0]->ToString();
    if (opcode == OPCODE_input || opcode == OPCODE_ldc || opcode == OPCODE_lut) {
      // A buffer without an entry gets a default one here, and the storage check at the end cuts
      // that down to the type's range. Only stores handled so far count.
      result = program_->buffer_bounds()[name];
      if (IsDebugOutputOn()) printf("Input buffer bound %s: %s\n", name.c_str(), result.ToString().c_str());
    } else if (opcode == OPCODE_output) {
      Bounds stored = Entry(instruction->Input(10));
      auto known = program_->buffer_bounds().find(name);
      // The hull only grows: stores of [0, 3] and then [-300, 10] leave [-300, 10]. This has to
      // happen before the return for instructions without outputs.
      if (known != program_->buffer_bounds().end()) stored = stored.Union(known->second);
      program_->buffer_bounds()[name] = stored;
      if (IsDebugOutputOn()) {
        printf("Output buffer bound %s[%s]: %s\n", name.c_str(), instruction->Input(9)->ToString().c_str(),
               stored.ToString().c_str());
      }
    }
  }

  if (outputs.empty()) return;
  const bool is_loop = opcode == OPCODE_loop || opcode == OPCODE_endloop;
  // Output 0 of a loop instruction is its handle and output 1 its counter.
  const size_t target = is_loop ? 1 : 0;
  // A loop without a counter (only its handle) has nothing to bound.
  if (target >= outputs.size()) return;
  Operand* target_output = outputs[target];
  // An existing entry wins, whether preset by a caller, written above for a constant or symbol
  // output, or created when an earlier instruction read the operand through Entry.
  if (program_->bounds().count(target_output->id()) != 0) return;

  if (outputs.size() == 1 && (outputs[0]->Meta() & OPERAND_PREDICATE)) result = Bounds(0, 1);

  const std::vector<Operand*> data = DataInputs(instruction);
  if (is_loop) {
    if (inputs.size() > 2) {
      const double start = Entry(inputs[1]).min_;
      // A loop that runs no iteration still has its start as the counter's value.
      const double last = std::max(Entry(inputs[2]).max_ - 1, start);
      // The limit is exclusive and the step is not used: a start in [2, 4] with a limit in [8, 12]
      // gives [2, 11].
      result = Bounds(start, last);
    }
    Entry(outputs[0]) = Bounds(0, 0);
  } else if (data.size() == 1) {
    const Bounds x = Entry(data[0]);
    switch (opcode) {
      case OPCODE_abs:
      case OPCODE_absfp: result = x.Abs(); break;
      case OPCODE_mov:
      case OPCODE_i2f: result = x; break;
      case OPCODE_f2i: result = x.Truncate(); break;
      default: break;
    }
  } else if (data.size() == 2) {
    Bounds x = Entry(data[0]);
    Bounds y = Entry(data[1]);
    // A comparison orders the bit patterns in its own signedness.
    if (opcode == OPCODE_min || opcode == OPCODE_max) {
      x = ReadAs(instruction, data[0], x);
      y = ReadAs(instruction, data[1], y);
    }
    switch (opcode) {
      case OPCODE_add:
      case OPCODE_addfp: result = x + y; break;
      case OPCODE_sub:
      case OPCODE_subfp: result = x - y; break;
      case OPCODE_mul:
      case OPCODE_mulfp: result = x * y; break;
      case OPCODE_max:
      case OPCODE_maxfp: result = x.Max(y); break;
      case OPCODE_min:
      case OPCODE_minfp: result = x.Min(y); break;
      // Integer division drops the fraction, so the quotient's interval is truncated as well;
      // divfp keeps it.
      case OPCODE_div: result = x.Divide(y, false).Truncate(); break;
      case OPCODE_divfp: result = x.Divide(y, true); break;
      case OPCODE_rem: result = x.Remainder(y); break;
      case OPCODE_shr: result = x.ShiftRight(y); break;
      case OPCODE_shl: result = x.ShiftLeft(y); break;
      case OPCODE_and: result = x.BitwiseAnd(y); break;
      case OPCODE_or: result = x.BitwiseOr(y); break;
      case OPCODE_i2f: result = x; break;
      case OPCODE_f2i: result = x.Truncate(); break;
      default: break;
    }
  } else if (opcode == OPCODE_sel && inputs.size() > 2) {
    result = Entry(inputs[1]).Union(Entry(inputs[2]));
  } else if (opcode == OPCODE_mad && inputs.size() > 2) {
    // With [0, 3], [10, 20] and 1 this gives [0, 60] + 1 = [1, 61].
    result = Entry(inputs[0]) * Entry(inputs[1]) + Entry(inputs[2]);
  } else if (opcode == OPCODE_broadcast) {
    result = Entry(inputs.at(0));
  } else if ((instruction->Meta() & META_WIDE) && outputs.size() > 1) {
    result = storage;
    // A wide instruction has a second result, which needs its own entry because only the target
    // output is written at the end.
    Entry(outputs[1]) = storage;
  }

  // An unbounded input also ends up here, as its result cannot fit the storage range. For unsigned
  // 8 bits, [0, 200] + [0, 200] = [0, 400] exceeds [0, 255].
  const bool overflow = !result.IsSubsetOf(storage);
  if (overflow) {
    if (!instruction->HasModifier(INSTRUCTION_MODIFIER_sat)) {
      result = storage;  // the value may wrap
    } else if (result.max_ < storage.min_) {
      result = Bounds(storage.min_, storage.min_);  // saturates at the bottom
    } else if (result.min_ > storage.max_) {
      result = Bounds(storage.max_, storage.max_);  // saturates at the top
    } else {
      result = result.Intersect(storage);
    }
  }
  if (IsDebugOutputOn()) {
    printf("Bounds for %s : %s (storage: %s %s)\n", instruction->ToString().c_str(), result.ToString().c_str(),
           storage.ToString().c_str(), overflow ? "overflow" : "");
  }
  Entry(target_output) = result;
}

}  // namespace translation
