/*
 * Replaces line-buffer accesses with a startio instruction whose parameters sit in sheet generator
 * register words, each written by its own mov. Translate sends each access through LowerAccess,
 * which encodes what is constant, merges run-time values and late-bound symbols into the words,
 * computes the addresses and plane, and puts the startio in the access's place. The member words_
 * holds the word operands of the access being lowered. Two later steps work on the result:
 * AddRegisterWriteDependencies orders the word movs after stalls, and PatchStartioTargets
 * completes word 5, which needs the final register indices of the transferred data.
 */
#include "ipu/compiler/machine_specific/lower_sheet_accesses.h"

#include <algorithm>
#include <map>
#include <memory>

#include "base/logging.h"
#include "base/math_helpers.h"
#include "ipu/compiler/machine_specific/lowering_util.h"
#include "ipu/compiler/representation/input_output_buffer.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/instruction_builder.h"
#include "ipu/compiler/representation/isa_enums.h"
#include "ipu/compiler/representation/operand.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/program_properties_helper.h"
#include "ipu/compiler/translation/bit_width_optimization.h"
#include "ipu/compiler/translation/io_instruction_util.h"
#include "ipu/compiler/translation/select_tree_optimization.h"
#include "ipu/compiler/translation/translator_util.h"
#include "ipu/hal/common.h"

namespace translation {
namespace {

// Inputs of the line-buffer accesses read here.
constexpr int kInputPredicate = 4;
constexpr int kInputUpdateX = 5;
constexpr int kInputUpdateY = 6;
constexpr int kInputUpdateFrame = 7;
constexpr int kInputSkipX = 8;
constexpr int kInputSkipY = 9;
constexpr int kInputWidth = 10;
constexpr int kInputHeight = 11;
constexpr int kInputShiftX = 12;
constexpr int kInputShiftY = 13;
// The data operands run from here to the end of the input list, so their number follows from the
// list's length.
constexpr int kInputSheetData = 14;
// Inputs of a startio before its register words.
constexpr int kStartioWords = 7;
// The sheet generator's array positions wrap at this many lanes; a transfer holds at most this many
// pixels on each axis ("x_size <= 20").
constexpr int64_t kArrayWrap = 20;
// Upper bound on each axis of a stsheet without the raw modifier. Larger sizes are cut down to it,
// whereas the other sheet accesses fail a check beyond 20.
constexpr int64_t kMaxUnrawStoreSize = 16;
// Interlock i owns the sheet generator registers 16 * i to 16 * i + 15, one for each word: word 5
// of interlock 2 is register 37. LowerAccess assigns indices this way and
// AddRegisterWriteDependencies divides them back.
constexpr int kRegistersPerInterlock = 16;

Operand* Constant(int64_t value) { return CreateConstantOperand(OPERAND_CONSTANT_Constant, value); }

// Gives the fallback both for an input the access does not have and for one that is not a plain
// constant. With a fallback of 0 a run-time field is encoded as zero bits, into which LowerAccess
// can later OR the run-time value.
int64_t ConstantInputOr(const Instruction* inst, int index, int64_t fallback) {
  if (static_cast<int>(inst->Inputs().size()) <= index) return fallback;
  return IsPlainConstant(inst->Input(index)) ? ReadConstant(inst->Input(index)) : fallback;
}

bool IsStreamAccess(int opcode) { return opcode == OPCODE_consume || opcode == OPCODE_commit; }
bool IsVectorAccess(int opcode) { return opcode == OPCODE_ldvec || opcode == OPCODE_stvec; }
bool IsSheetAccess(int opcode) { return opcode == OPCODE_ldsheet || opcode == OPCODE_stsheet; }
bool IsStore(int opcode) { return opcode == OPCODE_stsheet || opcode == OPCODE_stvec || opcode == OPCODE_commit; }

// A read whose output 1 is scalar data.
bool HasScalarOutput(const Instruction* access) {
  if (IsStore(access->Opcode()) || access->Outputs().size() < 2) return false;
  const Operand* data = access->Output(1);
  return data->IsData() && data->IsScalar();
}

// The width of the field that starts at bit `shift` of word `word` (the run-time merges).
int FieldWidth(int word, int shift) {
  if (word == 4) return 6;  // array_x, array_y
  if (word == 6) return 8;  // x_size, y_size
  LOG(FATAL) << "Check failed: false No run-time field at word " << word << " bit " << shift;
  return 0;
}

// Holds for a non-negative dividend and a positive divisor: 5 by 2 gives (5 + 1) / 2 = 3, and 16
// by 8 gives 23 / 8 = 2.
int64_t CeilDivide(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Integer division in C++ truncates toward zero, so one is subtracted when there is a remainder
// and the signs differ: -5 by 4 truncates to -1 and becomes -2.
int64_t FloorDivide(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// A load of one sheet of a scale group too large to move at once (the buffer's
// single_sample_sheets_): the sample's phase in x and y, and the plane the load reads; or, for a
// sample chosen at run time, the plane input that carries both.
struct SingleSample {
  // While this is false the other fields keep their defaults, so callers can add the phases
  // without testing it first.
  bool single = false;
  // Null when the plane input is a plain constant; the plane and phases below are then complete by
  // themselves.
  const Operand* run_time = nullptr;
  int64_t plane = 0;
  int64_t phase_x = 0;
  int64_t phase_y = 0;
  // The parts of a run-time plane input whose producers still show them (see MatchRunTimeSample):
  // the phases (a constant one in phase_x / phase_y) and the plane (constant in `plane` when null).
  bool matched = false;
  // A null phase operand on a matched sample means that this phase is constant and held in phase_x
  // or phase_y.
  Operand* phase_x_operand = nullptr;
  Operand* phase_y_operand = nullptr;
  Operand* plane_operand = nullptr;
};

// A run-time plane input made as the dynamic input emulation makes it: plane x group + sample
// (`mad` of a run-time plane, or `add` of a constant multiple of the group), sample = phase x +
// scale x x phase y (`mad`), each phase a constant within its scale or an `and` with scale - 1.
// The ranges make the parts unique, so the load can take them as they are, without shifts and
// masks.
void MatchRunTimeSample(Operand* z, const InputOutputBuffer& buffer, SingleSample* sample) {
  // Example for scales 4 x 2, a group of 8: z = mad(p, 8, mad(y, 4, x)) with x = and(a, 3) and y =
  // and(b, 1). The outer constant equals the group, the inner one equals the x scale, and both
  // masks are one less than their scale, so the plane is p and the phases are x and y themselves.
  const int64_t sx = buffer.scale_x_;
  const int64_t group = sx * buffer.scale_y_;
  // Looks through an operand to the instruction that made it, giving null when there is no
  // producer, the opcode differs or there are fewer than two inputs. A failed step of the pattern
  // thus shows up as a null pointer.
  auto made_by = [](Operand* operand, int opcode) -> Instruction* {
    Instruction* producer = operand->producer();
    return producer != nullptr && producer->Opcode() == opcode && producer->Inputs().size() >= 2 ? producer : nullptr;
  };
  // The pattern expects constants at input 1. The same constant at another input does not match,
  // and the load then falls back to shifts and masks.
  auto constant_input = [](const Instruction* inst, int index, int64_t* value) {
    if (!IsPlainConstant(inst->Input(index))) return false;
    *value = ReadConstant(inst->Input(index));
    return true;
  };
  Operand* parts = nullptr;
  Operand* plane = nullptr;
  int64_t plane_value = 0;
  int64_t k = 0;
  if (Instruction* mad = made_by(z, OPCODE_mad); mad != nullptr && constant_input(mad, 1, &k) && k == group) {
    plane = mad->Input(0);
    parts = mad->Input(2);
  } else if (Instruction* add = made_by(z, OPCODE_add);
             add != nullptr && constant_input(add, 1, &k) && k % group == 0) {
    // The added constant is a whole number of groups, so it is the plane itself: 24 with a group
    // of 8 is plane 3. The operand `plane` stays null, which tells the caller to use this value.
    plane_value = k / group;
    parts = add->Input(0);
  } else {
    // Leaving here keeps `matched` false, and LowerAccess then takes the plane and phases out of z
    // with shifts and masks.
    return;
  }
  Instruction* sum = made_by(parts, OPCODE_mad);
  if (sum == nullptr || !constant_input(sum, 1, &k) || k != sx) return;
  // A phase within [0, scale): a constant, or an `and` with scale - 1.
  auto phase = [&](Operand* operand, int64_t scale, Operand** run_time, int64_t* value) {
    if (IsPlainConstant(operand)) {
      *value = ReadConstant(operand);
      return *value >= 0 && *value < scale;
    }
    // The mask has to be exactly scale - 1. A wider one would let the phase reach into the next
    // part of the sum, and a narrower one is simply not recognised.
    Instruction* mask = made_by(operand, OPCODE_and);
    int64_t bits = 0;
    if (mask == nullptr || !constant_input(mask, 1, &bits) || bits != scale - 1) return false;
    *run_time = operand;
    return true;
  };
  // The work is done on a copy because the x phase may already be stored when the y phase fails to
  // match. The caller's sample changes only after the whole pattern has fitted.
  SingleSample parsed = *sample;
  if (!phase(sum->Input(2), sx, &parsed.phase_x_operand, &parsed.phase_x) ||
      !phase(sum->Input(0), buffer.scale_y_, &parsed.phase_y_operand, &parsed.phase_y)) {
    return;
  }
  parsed.matched = true;
  parsed.plane_operand = plane;
  parsed.plane = plane_value;
  *sample = parsed;
}

// The I/O translation and the dynamic input emulation give such a load the plane input plane x
// group + sample, sample = phase x + scale x x phase y, and one sheet output. A constant one is
// taken apart here; one computed at run time is taken apart on the scalar lane, which needs scales
// that are powers of two.
SingleSample SingleSampleOf(const Instruction* access, const InputOutputBuffer& buffer) {
  // Called separately for the register fields, the addresses and the plane, so its answer has to
  // depend on nothing but the access and the buffer. Raw loads, loads with scalar output and
  // buffers without single_sample_sheets_ get the default, with `single` false.
  SingleSample sample;
  if (access->Opcode() != OPCODE_ldsheet || !buffer.single_sample_sheets_ ||
      access->HasModifier(INSTRUCTION_MODIFIER_raw) || HasScalarOutput(access)) {
    return sample;
  }
  int sheets = 0;
  for (const Operand* output : access->Outputs()) {
    sheets += output->IsData() && output->IsRegister() && output->RegisterType() == OPERAND_REGISTER_Sheet;
  }
  CHECK_EQ(sheets, 1) << "A single-sample sheet load moves one sheet: " << access->ToString();
  const Operand* z = access->Input(3);
  sample.single = true;
  if (!IsPlainConstant(z)) {
    // Taking z apart at run time uses floor_log2 shifts and scale - 1 masks, which are equal to
    // division and remainder for powers of two only.
    const auto power_of_two = [](int64_t v) { return v >= 1 && (v & (v - 1)) == 0; };
    CHECK(power_of_two(buffer.scale_x_) && power_of_two(buffer.scale_y_))
        << "A single-sample sheet load at a run-time sample of a buffer scaled " << buffer.scale_x_ << " x "
        << buffer.scale_y_ << ": " << access->ToString();
    sample.run_time = z;
    MatchRunTimeSample(access->Input(3), buffer, &sample);
    return sample;
  }
  // For scales 4 x 2 the group is 8, and z = 29 gives plane 3 and sample 5, hence phase x = 5 % 4
  // = 1 and phase y = 5 / 4 = 1. Flooring keeps the sample non-negative for a negative z: -3 gives
  // plane -1 and again sample 5.
  const int64_t group = buffer.scale_x_ * buffer.scale_y_;
  const int64_t encoded = ReadConstant(z);
  const int64_t phase = encoded - FloorDivide(encoded, group) * group;
  sample.plane = FloorDivide(encoded, group);
  sample.phase_x = phase % buffer.scale_x_;
  sample.phase_y = phase / buffer.scale_x_;
  return sample;
}

}  // namespace

LowerSheetAccesses::LowerSheetAccesses(Program* program, const StencilProcessorDescription& description,
                                       const TranslatorOptions& options)
    : BaseTranslation(program), description_(description), options_(options) {}

LowerSheetAccesses::~LowerSheetAccesses() = default;

// Repeated calls with the same position leave the instructions in call order, so a value emitted
// first is defined before a later one reads it. The result is output 0, so an instruction whose
// useful result is another output must be inserted directly.
Operand* LowerSheetAccesses::Emit(Instruction* position, Instruction* inst) {
  program_->InsertBefore(position, inst);
  return inst->Output(0);
}

void LowerSheetAccesses::Translate() {
  auto& list = program_->instructions();
  for (auto it = list.begin(); it != list.end();) {
    Instruction* inst = *it;
    // The iterator moves on before the lowering, because LowerAccess replaces the current
    // instruction in this list. What it inserts goes before that instruction and is not visited by
    // this loop.
    ++it;
    if (inst->IsLineBufferAccess()) LowerAccess(inst);
  }
  UpdateInstructionPositions(program_);
  // Set whether or not the program contained an access.
  program_->SetIntegerProperty("__option_use_shg_io", 1);
}

// Encodes what is known from the access and the buffer alone. Run-time shifts and sizes,
// late-bound addresses and the place of the data are left as zero or preliminary values, and
// LowerAccess and PatchStartioTarget fill them in.
void LowerSheetAccesses::ComputeSheetGeneratorConfig(const Instruction* access,
                                                     SheetGeneratorRegisters* registers) const {
  const int opcode = access->Opcode();
  // 1. Only the six accesses; a buffer chosen at run time is bound late.
  const bool is_read = opcode == OPCODE_ldsheet || opcode == OPCODE_ldvec || opcode == OPCODE_consume;
  if (!is_read && !IsStore(opcode)) LOG(FATAL) << "Unimplemented code ";
  const InputOutputBuffer& buffer = *GetAccessedBuffer(access);
  const bool raw = access->HasModifier(INSTRUCTION_MODIFIER_raw);
  const bool scalar_out = HasScalarOutput(access);
  // A buffer chosen at run time needs its address selected by symbol in CreateBufferOperand. An
  // address already fixed here would be that of one buffer, whatever the choice turned out to be.
  if (HasDynamicBufferId(access) && buffer.HasLineBufferAddress()) LOG(FATAL) << "Check failed: !buffer.IsAllocated() ";

  // 2. Scales.
  if (raw || scalar_out) {
    registers->SetXScaleWhole(1);
    registers->SetYScaleWhole(1);
    registers->SetXUpsample(0);
    registers->SetYUpsample(0);
  } else {
    // One scale field serves both directions and the upsample flag says which is meant. Scale 2
    // with divisor 1 is encoded as flag 0 and 2, scale 1 with divisor 2 as flag 1 and 2. A scale
    // and a divisor both different from 1 have no encoding, hence the checks.
    if (buffer.divisor_x_ == 1) {
      registers->SetXUpsample(0);
      registers->SetXScaleWhole(static_cast<int32_t>(buffer.scale_x_));
    } else {
      CHECK_EQ(1, buffer.scale_x_) << "";
      registers->SetXUpsample(1);
      registers->SetXScaleWhole(static_cast<int32_t>(buffer.divisor_x_));
    }
    if (buffer.divisor_y_ == 1) {
      registers->SetYUpsample(0);
      registers->SetYScaleWhole(static_cast<int32_t>(buffer.scale_y_));
    } else {
      CHECK_EQ(1, buffer.scale_y_) << "";
      registers->SetYUpsample(1);
      registers->SetYScaleWhole(static_cast<int32_t>(buffer.divisor_y_));
    }
  }
  // One sample of every cell of a scale group too large to move at once.
  if (SingleSampleOf(access, buffer).single) {
    registers->SetNumSamplesX(1);
    registers->SetNumSamplesY(1);
    // `stride` is packed over num_samples_x's low two bits, after it: it must carry them too.
    registers->SetStride(1);
  }
  // The 5-bit scale fields hold 1 to 32 (32 as 0): anything else cannot be encoded.
  CHECK(registers->XScaleWhole() >= 1 && registers->XScaleWhole() <= 32) << access->ToString();
  CHECK(registers->YScaleWhole() >= 1 && registers->YScaleWhole() <= 32) << access->ToString();

  // 3 and 4. Sizes and array positions.
  int64_t x_size = 0;
  int64_t y_size = 0;
  if (IsVectorAccess(opcode)) {
    // A vector access is encoded as a block four rows high: a width of 16 becomes 4 x 4.
    // LowerAccess matches this by dividing x by 4 and multiplying y by 4.
    x_size = base::DivideExactly(access->ReadConstantInput(kInputWidth), 4);
    y_size = 4;
  } else if (IsSheetAccess(opcode)) {
    const int64_t shift_x = ConstantInputOr(access, kInputShiftX, 0);
    const int64_t shift_y = ConstantInputOr(access, kInputShiftY, 0);
    const int64_t skip_x = ConstantInputOr(access, kInputSkipX, 0);
    const int64_t skip_y = ConstantInputOr(access, kInputSkipY, 0);
    const int64_t width = ConstantInputOr(access, kInputWidth, 0);
    const int64_t height = ConstantInputOr(access, kInputHeight, 0);
    // The remainder in C++ keeps the sign of the dividend, so the wrap is added and the remainder
    // taken again. Skip 0 with shift 3 gives -3, then 17; skip 2 with shift 0 stays 2.
    registers->SetArrayX(static_cast<int32_t>(((skip_x - shift_x) % kArrayWrap + kArrayWrap) % kArrayWrap));
    registers->SetArrayY(static_cast<int32_t>(((skip_y - shift_y) % kArrayWrap + kArrayWrap) % kArrayWrap));
    // A run-time width or height counts as 0 here, so it can only be combined with a skip of 0:
    // any positive skip makes the size negative and fails the check below.
    x_size = width - skip_x;
    y_size = height - skip_y;
    // 5. Size limits.
    if (opcode == OPCODE_stsheet && !raw) {
      x_size = std::min(x_size, kMaxUnrawStoreSize);
      y_size = std::min(y_size, kMaxUnrawStoreSize);
    } else {
      CHECK_LE(x_size, 20) << access->ToString();
      CHECK_LE(y_size, 20) << access->ToString();
    }
    // On the first ISA a sheet load moves whole upsampled blocks, so 17 with a divisor of 2
    // becomes 18. The limit is checked again because rounding can cross it: 19 with a divisor of 3
    // becomes 21.
    if (opcode == OPCODE_ldsheet && !raw && !scalar_out && description_.isa_version_ == 0) {
      x_size = base::round_up_to_multiple(x_size, buffer.divisor_x_, 0);
      y_size = base::round_up_to_multiple(y_size, buffer.divisor_y_, 0);
      CHECK_LE(x_size, 20) << access->ToString();
      CHECK_LE(y_size, 20) << access->ToString();
    }
    // A skip past the width leaves nothing that the 8-bit size fields could carry.
    CHECK_GE(x_size, 0) << access->ToString();
    CHECK_GE(y_size, 0) << access->ToString();
  }
  registers->SetXSize(static_cast<int32_t>(x_size));
  registers->SetYSize(static_cast<int32_t>(y_size));

  // 6. Line-buffer address.
  if (buffer.HasLineBufferAddress()) {
    registers->SetFromLinebufferAccess(buffer.GetLineBufferAddress());
  } else {
    // Zero fields leave room for the symbols that LowerAccess ORs into these words once it sees
    // that the buffer has no address yet.
    registers->SetLbpId(0);
    registers->SetLbId(0);
    registers->SetRdptrId(0);
    if (registers->lbp_spanning_supported()) {
      registers->SetSliceIdLsb(0);
      registers->SetSliceIdWidth(0);
    }
    if (registers->lbp_spanning_supported() || registers->padding_supported()) {
      registers->SetXAbstractMin(0);
      registers->SetXAbstractMax(0);
    }
    if (registers->padding_supported()) {
      registers->SetPaddingMode(0);
      registers->SetYAbstractMin(0);
      registers->SetYAbstractMax(0);
    }
  }

  // 7. The remaining fields.
  registers->SetMode(access->HasModifier(INSTRUCTION_MODIFIER_phys) ? 1 : 0);
  if (is_read) {
    registers->SetDst(scalar_out ? 3 : 1);
    registers->SetSource(0);
  } else {
    registers->SetDst(0);
    registers->SetSource(1);
  }
  registers->SetFlipX(access->HasModifier(INSTRUCTION_MODIFIER_flip_x) ? 1 : 0);
  registers->SetFlipY(access->HasModifier(INSTRUCTION_MODIFIER_flip_y) ? 1 : 0);
  registers->SetCheck(access->HasModifier(INSTRUCTION_MODIFIER_chk) ? 1 : 0);
  registers->SetEarlyRspns(access->HasModifier(INSTRUCTION_MODIFIER_nb) ? 1 : 0);
  // A preliminary value. SetTransferTarget decides the target from the kind of register that holds
  // the data.
  registers->SetTarget(1);
  const Operand* update_x = access->Input(kInputUpdateX);
  const Operand* update_y = access->Input(kInputUpdateY);
  const Operand* update_frame = access->Input(kInputUpdateFrame);
  // Each pointer update travels one way only. A constant one is encoded here by the preserve and
  // update bits, and the startio gets a Null input for it; a run-time one leaves both bits 0 and
  // is passed to the startio as an operand.
  registers->SetPreservePtrX(update_x->IsConstant() ? 1 : 0);
  registers->SetPreservePtrY(update_y->IsConstant() ? 1 : 0);
  registers->SetPreservePtrFrame(update_frame->IsConstant() ? 1 : 0);
  registers->SetUpdatePtrX(IsPlainConstant(update_x) ? static_cast<int32_t>(ReadConstant(update_x) & 1) : 0);
  registers->SetUpdatePtrY(IsPlainConstant(update_y) ? static_cast<int32_t>(ReadConstant(update_y) & 1) : 0);
  registers->SetUpdatePtrFrame(IsPlainConstant(update_frame) ? static_cast<int32_t>(ReadConstant(update_frame) & 1)
                                                             : 0);
}

// The outputs get index -1 for now; LowerAccess numbers them from the access's interlock. Later
// steps reach a word's mov through the operand's producer, so words[i] must remain the output of
// the mov for word i.
void LowerSheetAccesses::EmitRegisterWordMoves(Instruction* access, const SheetGeneratorRegisters& registers,
                                               std::vector<Operand*>* words) {
  for (int32_t i = 0; i < registers.NumWords(); ++i) {
    Instruction* mov = CreateInstruction(access, OPCODE_mov);
    mov->set_modifiers(DefaultModifiers());
    mov->AddModifier(INSTRUCTION_MODIFIER_b16);
    mov->AddInput(Constant(registers.EncodeWord(i)));
    mov->AddOutput(CreateSheetGeneratorOperand(-1));
    program_->InsertBefore(access, mov);
    words->push_back(mov->Output(0));
  }
}

// Picks the cheapest way to merge. A zero word simply becomes the symbol, two plain constants are
// folded (256 and 32 give 288), and anything else needs an `or` at run time. The fields the symbol
// covers must be zero in the word, since an `or` cannot clear bits.
void LowerSheetAccesses::OrSymbolIntoWord(Instruction* mov, Operand* symbol) {
  Operand* source = mov->Input(0);
  if (IsPlainConstant(source)) {
    if (ReadConstant(source) == 0) {
      ReplaceInput(mov, 0, symbol);
      return;
    }
    if (IsPlainConstant(symbol)) {
      ReplaceInput(mov, 0, Constant(ReadConstant(source) | ReadConstant(symbol)));
      return;
    }
  }
  // The symbol first goes through a scalar temporary, and the `or` then works on that register.
  // Both are emitted before the word's mov, which reads the result.
  Instruction* m = CreateInstruction(mov, OPCODE_mov);
  m->set_modifiers(UnsignedB16Modifiers());
  m->AddInput(symbol);
  m->AddOutput(CreateScalarTempOperand(-1));
  Operand* merged = Emit(mov, m);
  Instruction* o = CreateOr(UnsignedB16Modifiers(), source, merged);
  ReplaceInput(mov, 0, Emit(mov, o));
}

// Merges a run-time value into a field that was encoded as zero. A height of 18 for word 6 at bit
// 8 becomes 18 << 8 = 4608, and with a constant width of 16 in the low byte the word is 4624.
void LowerSheetAccesses::OrShiftedIntoWord(Instruction* access, Operand* value, int word, int shift) {
  Instruction* mov = words_[word]->producer();
  // The mov was emitted ahead of the code that computes the value, so it moves down to just before
  // the access. Otherwise the mask and shift emitted in front of it could read a value not yet
  // defined.
  program_->MoveBefore(access, mov);
  // Only the field's own bits: a wider or negative value would spill into its neighbours.
  const int64_t mask = (int64_t{1} << FieldWidth(word, shift)) - 1;
  Operand* field = Emit(mov, CreateAnd(UnsignedB16Modifiers(), value, Constant(mask)));
  Operand* shifted = shift == 0 ? field : Emit(mov, CreateShl(UnsignedB16Modifiers(), field, Constant(shift)));
  ReplaceInput(mov, 0, Emit(mov, CreateOr(UnsignedB16Modifiers(), shifted, mov->Input(0))));
}

// Names one property of the buffer, given by the suffix, as a symbol. For a buffer chosen at run
// time, the tree of `sel` instructions that chose the index is cloned with symbols as leaves:
// sel(c, 2, 5) becomes a `sel` on c between the symbols of buffers 2 and 5. Each call makes its
// own clone.
Operand* LowerSheetAccesses::CreateBufferOperand(Instruction* access, const std::string& suffix) {
  if (!HasDynamicBufferId(access)) {
    const InputOutputBuffer& buffer = *GetAccessedBuffer(access);
    return program_->GetSymbolOperand(MakeSheetGeneratorSymbolName(program_->name(), buffer.name_, suffix));
  }
  Instruction* producer = access->Input(0)->producer();
  CHECK(producer != nullptr);
  CHECK(producer->Opcode() == OPCODE_sel);
  std::unique_ptr<SelectTree> tree = SelectTree::Create(producer);
  Operand* result = CreateScalarTempOperand(-1);
  std::vector<Instruction*> copies =
      tree->CloneWithInputs(result, [this, &suffix](Operand* live_in, Instruction*) -> Operand* {
        // The leaves have to be constant indices, as the symbol's name is built from the buffer's
        // name at compile time.
        CHECK(live_in->IsConstant());
        const int64_t index = ReadConstant(live_in);
        CHECK(index >= 0 && index < static_cast<int64_t>(program_->io_buffers().size()))
            << "Buffer index " << index << " outside the program's buffers";
        return program_->GetSymbolOperand(
            MakeSheetGeneratorSymbolName(program_->name(), program_->GetIOBuffer(index).name_, suffix));
      });
  // The copies go after the root of the original tree, where the conditions they reuse are already
  // defined. Moving the position along keeps them in the order in which they were cloned.
  Instruction* position = tree->root();
  for (Instruction* copy : copies) {
    program_->InsertAfter(position, copy);
    position = copy;
  }
  return result;
}

// Maps a coordinate to the smaller grid of an upsampled buffer, rounding down, and gives the
// remainder if the caller asks for it. The fractional form sets no remainder; LowerAccess reaches
// it only for raw or scalar loads, where it passes null, because the register configuration
// rejects a scale other than 1 with a divisor in the other cases.
Operand* LowerSheetAccesses::ComputeUpsampledCoordinate(Instruction* position, bool fractional,
                                                        Operand* coordinate, int64_t divisor, Operand* scale,
                                                        int64_t offset, Operand** remainder) {
  const InstructionModifiers s16 = SignedB16Modifiers();
  if (fractional) {
    CHECK_EQ(divisor, representation::kFractionalCoordinateDenominator) << "";
    base::DivideExactly(offset, divisor);
    Instruction* madnn = CreateInstruction(position, OPCODE_madnn);
    madnn->set_modifiers(s16);
    madnn->AddModifier(INSTRUCTION_MODIFIER_f12);
    madnn->AddInput(coordinate);
    madnn->AddInput(scale);
    madnn->AddInput(Constant(offset / divisor));
    madnn->AddOutput(CreateScalarTempOperand(-1));
    return Emit(position, madnn);
  }
  Operand* t = Emit(position, CreateAdd(s16, coordinate, Constant(offset)));
  // The signed shift rounds down and the mask gives the matching non-negative remainder: with a
  // divisor of 4, t = -3 gives -1 and 1, and -1 * 4 + 1 is -3 again.
  if (base::is_power_of_two(divisor)) {
    const int log2 = base::floor_log2(divisor);
    if (remainder != nullptr) *remainder = Emit(position, CreateAnd(s16, t, Constant(divisor - 1)));
    return Emit(position, CreateShr(s16, t, Constant(log2)));
  }
  // The high half of t times a 16-bit reciprocal: floor(65536 / d) for negative t, ceil for
  // the others, so that the product rounds toward minus infinity.
  Operand* negative = Emit(position, CreateSlt(s16, t, Constant(0)));
  Operand* m = Emit(position, CreateSel(s16, negative, Constant(65536 / divisor), Constant((divisor + 65535) / divisor)));
  Instruction* madnw = CreateInstruction(position, OPCODE_madnw);
  madnw->set_modifiers(s16);
  madnw->AddInput(t);
  madnw->AddInput(m);
  madnw->AddInput(CreateConstantOperand(OPERAND_CONSTANT_Zero, 0));
  // The low half of the product is dropped into Null. The quotient is output 1, which is why this
  // instruction is inserted directly and not through Emit.
  madnw->AddOutput(CreateConstantOperand(OPERAND_CONSTANT_Null, 0));
  madnw->AddOutput(CreateScalarTempOperand(-1));
  program_->InsertBefore(position, madnw);
  Operand* result = madnw->Output(1);
  // Computed from the rounded-down quotient, so it is never negative: t = -4 with a divisor of 3
  // gives quotient -2 and remainder -4 + 6 = 2.
  if (remainder != nullptr) {
    Operand* product = Emit(position, CreateMul(s16, result, Constant(divisor)));
    *remainder = Emit(position, CreateSub(s16, t, product));
  }
  return result;
}

// The order of the steps matters. The word movs come first with their constant parts, the later
// steps change those movs, the word registers are numbered before the startio takes them, and the
// access is replaced only when nothing more has to be read from it.
void LowerSheetAccesses::LowerAccess(Instruction* inst) {
  CHECK(inst->IsLineBufferAccess());
  Instruction* access = inst;
  const int opcode = access->Opcode();
  const InstructionModifiers s16 = SignedB16Modifiers();

  // 1. The register set.
  SheetGeneratorRegisters shg_config(description_);
  ComputeSheetGeneratorConfig(access, &shg_config);
  const InputOutputBuffer& buffer = *GetAccessedBuffer(access);
  CHECK_EQ(0, shg_config.XScaleFractional()) << "";
  CHECK_EQ(0, shg_config.YScaleFractional()) << "";
  const SheetGeneratorRegisters& config = shg_config;

  // 2. The word movs.
  words_.clear();
  EmitRegisterWordMoves(access, config, &words_);
  auto word_mov = [this](int word) { return words_[word]->producer(); };

  // 3. Late-bound line-buffer addresses.
  if (!buffer.HasLineBufferAddress()) {
    OrSymbolIntoWord(word_mov(0), CreateBufferOperand(access, "lb_addr"));
    if (config.lbp_spanning_supported() || config.padding_supported()) {
      OrSymbolIntoWord(word_mov(10), CreateBufferOperand(access, "lb_span"));
      OrSymbolIntoWord(word_mov(11), CreateBufferOperand(access, "lb_x_abstract_min"));
      OrSymbolIntoWord(word_mov(12), CreateBufferOperand(access, "lb_x_abstract_max"));
    }
    if (config.padding_supported()) {
      OrSymbolIntoWord(word_mov(13), CreateBufferOperand(access, "lb_y_abstract_min"));
      OrSymbolIntoWord(word_mov(14), CreateBufferOperand(access, "lb_y_abstract_max"));
    }
  }

  // 4. The start target's placeholder.
  if (!IsStreamAccess(opcode)) ReplaceInput(word_mov(5), 0, new PatchOperand(config.EncodeWord(5)));

  // 5. The startio.
  Instruction* startio = CreateInstruction(access, OPCODE_startio);
  startio->set_modifiers(s16);

  // 6 and 7.
  const bool raw = access->HasModifier(INSTRUCTION_MODIFIER_raw);
  // Only a plain ldsheet with sheet output gets this far with an upsampled buffer: a ldvec also
  // passes the test, but the scale check in step 8 stops it when its scale field is not 1.
  const bool compensate = !raw && !IsStreamAccess(opcode) && !IsStore(opcode) && !HasScalarOutput(access);
  // Unlike shifts and sizes, the skips must be constants, because they are built into the
  // addresses and sizes at compile time.
  const int64_t skip_x = IsSheetAccess(opcode) ? access->ReadConstantInput(kInputSkipX) : 0;
  const int64_t skip_y = IsSheetAccess(opcode) ? access->ReadConstantInput(kInputSkipY) : 0;
  Operand* phase_x = CreateConstantOperand(OPERAND_CONSTANT_Zero, 0);
  Operand* phase_y = CreateConstantOperand(OPERAND_CONSTANT_Zero, 0);
  // Operands made here that the lowering may leave unused (a phase is replaced by the remainder
  // of the coordinate's division when there is one).
  std::vector<Operand*> created = {phase_x, phase_y};

  // 8. The x and y addresses.
  Operand* x_address = nullptr;
  Operand* y_address = nullptr;
  if (IsVectorAccess(opcode)) {
    CHECK_EQ(1, shg_config.XScaleWhole()) << "";
    CHECK_EQ(1, shg_config.YScaleWhole()) << "";
    Operand* x = access->Input(1);
    Operand* y = access->Input(2);
    // x counts in groups of four and y in rows of four, like the 4-high block in the register
    // words: x = 32, y = 3 becomes address 8 and 12.
    x_address = IsPlainConstant(x) ? Constant(ReadConstant(x) / 4) : Emit(access, CreateShr(s16, x, Constant(2)));
    y_address = IsPlainConstant(y) ? Constant(ReadConstant(y) * 4) : Emit(access, CreateShl(s16, y, Constant(2)));
  } else {
    // What the loop below needs for one axis, with pointers to the variables that receive the
    // phase and the address, so that x and y share the same code.
    struct Axis {
      Operand* input;
      int64_t skip;
      int64_t scale_whole;
      int64_t scale;
      int64_t divisor;
      int64_t min_offset;
      const ScaleFactor* range;
      Operand** phase;
      Operand** address;
    };
    // x has to come first: the loop uses index 0 for the x phase and index 1 for the y phase.
    Axis axes[] = {
        {access->Input(1), skip_x, config.XScaleWhole(), buffer.scale_x_, buffer.divisor_x_, buffer.min_offset_x_,
         &buffer.scale_factor_x_, &phase_x, &x_address},
        {access->Input(2), skip_y, config.YScaleWhole(), buffer.scale_y_, buffer.divisor_y_, buffer.min_offset_y_,
         &buffer.scale_factor_y_, &phase_y, &y_address},
    };
    // A single-sample load starts at its sample's phase inside the first cell; a run-time one at
    // the phase its plane input carries (x in the low bits, y above them).
    const SingleSample sample = SingleSampleOf(access, buffer);
    const int64_t phases[] = {sample.phase_x, sample.phase_y};
    for (size_t a = 0; a < 2; ++a) {
      Axis& axis = axes[a];
      // Without upsampling the address is coordinate * scale + offset. The skip counts scaled
      // cells and is multiplied too, while the phase is added as it is: coordinate 5, scale 4,
      // skip 1, phase 2 and no minimum offset give 20 + 4 + 2 = 26.
      if (axis.divisor < 2) {
        *axis.address = InsertScaleAndOffset(access, axis.input, axis.scale_whole,
                                             axis.min_offset + axis.scale_whole * axis.skip + phases[a], 16, false);
        Operand* matched_phase = a == 0 ? sample.phase_x_operand : sample.phase_y_operand;
        // The matched phase is already known to lie within its scale, so it is added without a
        // mask.
        if (matched_phase != nullptr) {
          *axis.address = Emit(access, CreateAdd(s16, *axis.address, matched_phase));
        } else if (sample.run_time != nullptr && !sample.matched && axis.scale > 1) {
          // Takes the phase out of the packed plane input. For z = 29 and scales 4 x 2, x is 29 &
          // 3 = 1 and y is (29 >> 2) & 1 = 1; the mask also removes the plane bits above. An axis
          // with scale 1 has no phase and emits nothing.
          Operand* z = access->Input(3);
          if (a == 1 && buffer.scale_x_ > 1) z = Emit(access, CreateShr(s16, z, Constant(base::floor_log2(buffer.scale_x_))));
          Operand* phase = Emit(access, CreateAnd(s16, z, Constant(axis.scale - 1)));
          *axis.address = Emit(access, CreateAdd(s16, *axis.address, phase));
        }
        continue;
      }
      Operand* scale = nullptr;
      // A late-bound scale is not known at compile time, so it is loaded at run time from the base
      // address of the buffer whose index buffer_operand_ holds.
      if (axis.range->is_late_bound_) {
        CHECK(axis.range->buffer_operand_ != nullptr);
        const int64_t index = axis.range->buffer_operand_->Read(program_->ConstantContext());
        CHECK(index >= 0 && index < static_cast<int64_t>(program_->io_buffers().size()))
            << "Buffer index " << index << " outside the program's buffers";
        scale = Emit(access, CreateLdu(Constant(program_->GetIOBuffer(index).base_address_)));
      } else {
        scale = Constant(axis.scale);
        // ComputeUpsampledCoordinate uses the scale only in its fractional form. Listing the
        // constant here lets the clean-up release it when it was not used.
        created.push_back(scale);
      }
      Operand* address = ComputeUpsampledCoordinate(access, axis.scale != 1, axis.input, axis.divisor, scale,
                                                    axis.min_offset, compensate ? axis.phase : nullptr);
      // The skip is added after the division because it counts positions on the buffer's own,
      // smaller grid.
      if (axis.skip != 0) address = Emit(access, CreateAdd(s16, address, Constant(axis.skip)));
      *axis.address = address;
    }
  }

  // 9. Upsample compensation: the phases go into word 2, and on the first ISA into the sizes.
  if (compensate && (config.XUpsample() != 0 || config.YUpsample() != 0)) {
    // The phases were computed after the word movs were emitted, so the mov is moved down behind
    // them. Its old value is replaced, not merged: phase x = 1 and phase y = 2 make the word 2 *
    // 256 + 1 = 513.
    Instruction* mov2 = word_mov(2);
    program_->MoveBefore(access, mov2);
    Operand* high = Emit(mov2, CreateShl(s16, phase_y, Constant(8)));
    ReplaceInput(mov2, 0, Emit(mov2, CreateOr(s16, high, phase_x)));
    if (description_.isa_version_ == 0) {
      // A transfer that starts inside an upsampled block needs one block more to cover the same
      // area. With 16 x 16, divisors of 2, phase x = 1 and phase y = 0, the addend is 2 and the
      // word goes from 4112 to 4114, which is 18 x 16. A zero phase adds nothing.
      Instruction* mov6 = word_mov(6);
      program_->MoveBefore(access, mov6);
      Operand* y_moved = Emit(mov6, CreateSne(s16, phase_y, Constant(0)));
      Operand* y_extra = Emit(mov6, CreateSel(s16, y_moved, Constant(buffer.divisor_y_), Constant(0)));
      Operand* x_moved = Emit(mov6, CreateSne(s16, phase_x, Constant(0)));
      Operand* x_extra = Emit(mov6, CreateSel(s16, x_moved, Constant(buffer.divisor_x_), Constant(0)));
      Operand* y_shifted = Emit(mov6, CreateShl(s16, y_extra, Constant(8)));
      Operand* extra = Emit(mov6, CreateOr(s16, y_shifted, x_extra));
      ReplaceInput(mov6, 0, Emit(mov6, CreateAdd(s16, mov6->Input(0), extra)));
    }
  }

  // 10. The plane.
  Operand* z = access->Input(3);
  Operand* plane = nullptr;
  const SingleSample sample = SingleSampleOf(access, buffer);
  if (sample.matched && sample.plane_operand == nullptr) {
    plane = Constant(sample.plane - buffer.min_z_);
  } else if (sample.run_time != nullptr) {
    // The plane is what remains of z above the phases. It is made relative to the buffer's first
    // plane and held within 0 and max_z_ - min_z_, so a run-time value cannot address a plane
    // outside the buffer. Constant planes are not limited.
    const int64_t group = buffer.scale_x_ * buffer.scale_y_;
    Operand* whole = sample.matched ? sample.plane_operand
                                    : Emit(access, CreateShr(s16, z, Constant(base::floor_log2(group))));
    Operand* moved = Emit(access, CreateAdd(s16, whole, Constant(-buffer.min_z_)));
    Operand* capped = Emit(access, CreateMin(s16, moved, Constant(buffer.max_z_ - buffer.min_z_)));
    plane = Emit(access, CreateMax(s16, capped, Constant(0)));
  } else if (sample.single) {
    plane = Constant(sample.plane - buffer.min_z_);
  } else if (IsPlainConstant(z)) {
    plane = Constant(ReadConstant(z) - buffer.min_z_);
  } else {
    // q is the number of planes that one z takes when elements are wider than the initial width:
    // 16 over 8 gives 2, so z from 0 to 3 allows planes 0 to 7. An initial width of 0 gives q = 0
    // and a cap of -1. The maximum with 0 must therefore come last, and it makes the plane 0 in
    // that case.
    const int64_t q = buffer.initial_element_width_ == 0
                          ? 0
                          : CeilDivide(buffer.element_width_, buffer.initial_element_width_);
    Operand* moved = Emit(access, CreateAdd(s16, z, Constant(-(q * buffer.min_z_))));
    Operand* capped = Emit(access, CreateMin(s16, moved, Constant(q * (buffer.max_z_ - buffer.min_z_ + 1) - 1)));
    plane = Emit(access, CreateMax(s16, capped, Constant(0)));
  }

  // 11. Run-time shifts and sizes.
  if (IsSheetAccess(opcode)) {
    // The shifts are negated because the array position is skip minus shift. Constant values are
    // passed over in the loop, as the register configuration already contains them.
    const struct {
      int input;
      bool negate;
      int word;
      int shift;
    } merges[] = {{kInputShiftX, true, 4, 0}, {kInputShiftY, true, 4, 8}, {kInputWidth, false, 6, 0},
                  {kInputHeight, false, 6, 8}};
    for (const auto& merge : merges) {
      Operand* value = access->Input(merge.input);
      if (value->IsConstant()) continue;
      if (merge.negate) value = Emit(access, CreateSub(s16, Constant(0), value));
      OrShiftedIntoWord(access, value, merge.word, merge.shift);
    }
  }

  // 12. The startio's inputs.
  startio->AddInput(access->Input(kInputPredicate));
  startio->AddInput(plane);
  startio->AddInput(y_address);
  startio->AddInput(x_address);
  for (int input : {kInputUpdateFrame, kInputUpdateY, kInputUpdateX}) {
    Operand* update = access->Input(input);
    startio->AddInput(update->IsConstant() ? CreateConstantOperand(OPERAND_CONSTANT_Null, 0) : update);
  }
  Operand* interlock = access->Output(0);
  CHECK(interlock->RegisterType() == OPERAND_REGISTER_Interlock);
  // Tying the register numbers to the interlock gives accesses with different interlocks separate
  // word registers, and lets a stall on an interlock be matched to the movs that write its words.
  for (size_t i = 0; i < words_.size(); ++i) {
    words_[i]->SetIndex(interlock->Index() * kRegistersPerInterlock + static_cast<int64_t>(i));
    startio->AddInput(words_[i]);
  }
  if (IsSheetAccess(opcode)) {
    for (size_t i = kInputSheetData; i < access->Inputs().size(); ++i) startio->AddInput(access->Input(static_cast<int>(i)));
  }

  // 13. The startio takes the access's place.
  const std::vector<Operand*> old_inputs = access->Inputs();
  MoveNonDataInputs(access, startio);
  ReplaceInstruction(access, startio, true);

  // What the access read and nothing reads any more, and the phases and scales left unused. Released
  // before the address optimisation, which deletes the address computations it makes dead (and
  // with them operands listed here).
  std::vector<Operand*> unused = old_inputs;
  unused.insert(unused.end(), created.begin(), created.end());
  ReleaseOperands(unused, program_);

  // 14. Canonical address forms.
  AddressOptimization optimization(program_, AddressOptimization::VirtualAddressInputs());
  // Inputs 3 and 2 are the x and y addresses added in step 12.
  optimization.OptimizeAddressInput(startio, 3);
  optimization.OptimizeAddressInput(startio, 2);
}

// Keeps a write to a sheet generator register behind the last stall on the interlock that owns it,
// by adding a resource dependency. It walks the instructions in program order and needs the
// register numbers that LowerAccess assigned.
void LowerSheetAccesses::AddRegisterWriteDependencies() {
  std::map<int64_t, Instruction*> last_stall;
  for (Instruction* inst : program_->instructions()) {
    if (inst->Opcode() == OPCODE_stall) {
      // A later stall on the same interlock takes the place of the earlier one, so each write
      // depends on at most one stall.
      last_stall[inst->Input(0)->Index()] = inst;
      continue;
    }
    if (inst->Opcode() != OPCODE_mov || inst->Outputs().empty()) continue;
    const Operand* output = inst->Output(0);
    if (!output->IsRegister() || output->RegisterType() != OPERAND_REGISTER_SheetGenerator) continue;
    auto found = last_stall.find(output->Index() / kRegistersPerInterlock);
    if (found == last_stall.end()) continue;
    // A stall in a block that does not surround the write gets no dependency, because it need not
    // have run on the path that leads there.
    if (!IsSurroundingOrSameBlock(found->second->block_head(), inst->block_head())) continue;
    InsertDependencyThroughBlocks(OPERAND_DEPENDENCY_Resource, found->second, inst);
  }
}

// Finds the value a startio uses for a word by going back to the word's mov, so the mov must still
// feed the startio directly. Word 5 is read from input 7 + 5 = 12.
Operand* LowerSheetAccesses::GetRegisterWordSource(const Instruction* startio, int word) {
  const Instruction* mov = startio->Input(kStartioWords + word)->producer();
  CHECK(mov != nullptr);
  if (mov->Opcode() != OPCODE_mov) LOG(FATAL) << "Check failed: OPCODE_mov == mov->Opcode() " << mov->ToString();
  return mov->Input(0);
}

// Must run when the data operands have their final register indices, since these are encoded into
// word 5. The startios are collected first, so the patching does not happen while the instruction
// list is being walked.
void LowerSheetAccesses::PatchStartioTargets() {
  std::vector<Instruction*> startios;
  for (Instruction* inst : program_->instructions()) {
    if (inst->Opcode() == OPCODE_startio) startios.push_back(inst);
  }
  for (Instruction* startio : startios) PatchStartioTarget(startio);
}

void LowerSheetAccesses::PatchStartioTarget(Instruction* inst) {
  CHECK_EQ(OPCODE_startio, inst->Opcode());
  SheetGeneratorRegisters registers(description_);
  // These two words supply the direction and the sizes tested below; the other fields of this
  // register set are not filled in yet.
  for (int word : {3, 6}) {
    const Operand* source = GetRegisterWordSource(inst, word);
    // A size word that is only known at run time is read as 0xffff. Its sizes then decode as
    // non-zero, and the startio is not mistaken for one that moves nothing.
    const int64_t value = IsPlainConstant(source) ? source->Read(program_->ConstantContext()) : -1;
    registers.DecodeWord(word, static_cast<uint32_t>(value) & 0xffff);
  }
  // This is the case of consume and commit, whose word 5 never became a placeholder.
  if ((registers.IsRead() || registers.IsWrite()) && registers.XSize() == 0 && registers.YSize() == 0) return;
  Operand* target_operand = GetRegisterWordSource(inst, 5);
  if (target_operand->Type() != OPERAND_TYPE_PLACEHOLDER) {
    LOG(FATAL) << "Check failed: target_operand->Type() == OPERAND_TYPE_PLACEHOLDER " << inst->ToString() << " "
               << target_operand->ToString();
  }
  registers.DecodeWord(5, static_cast<uint32_t>(target_operand->Index()));
  // The data of a write follows the seven leading inputs and the register words.
  const int first_data = kStartioWords + registers.NumWords();
  if (registers.IsWrite()) {
    SetTransferTarget(&registers, inst->Input(first_data), program_, description_, options_);
    CheckContiguousOperands(inst, inst->Inputs(), first_data, static_cast<int>(inst->Inputs().size()), 1);
  } else if (registers.IsRead()) {
    // Output 0 of a read is the interlock, so its data starts at output 1.
    SetTransferTarget(&registers, inst->Output(1), program_, description_, options_);
    CheckContiguousOperands(inst, inst->Outputs(), 1, static_cast<int>(inst->Outputs().size()), 1);
  } else {
    LOG(FATAL) << "Unimplemented code ";
  }
  ReplaceOperand(target_operand, Constant(registers.EncodeWord(5)));
}

void LowerSheetAccesses::SetTransferTarget(SheetGeneratorRegisters* registers, const Operand* operand,
                                           const Program* program, const StencilProcessorDescription& description,
                                           const TranslatorOptions& options) {
  // Data that goes to Null has no register, so the fields get fixed values.
  if (IsNullConstant(operand)) {
    registers->SetTarget(1);
    registers->SetRamRfAddress(0);
    return;
  }
  const int type = operand->IsRegister() ? operand->RegisterType() : -1;
  const int64_t index = operand->Index();
  int64_t address = 0;
  switch (type) {
    case OPERAND_REGISTER_Temp:
      registers->SetTarget(0);
      // Temp registers are addressed after the Shift registers: if there are 16 of those, Temp 3
      // has address 19.
      address = index + static_cast<int64_t>(description.number_of_register_[OPERAND_REGISTER_Shift]);
      break;
    case OPERAND_REGISTER_Shift:
      registers->SetTarget(0);
      address = index;
      break;
    case OPERAND_REGISTER_Spill:
      registers->SetTarget(1);
      // Spilled sheets lie behind the entries available to ordinary sheets: with 128 available,
      // Spill 2 is at address 130. The same options must be used here as where that limit is
      // applied elsewhere.
      address = index + GetAvailableSheetEntries(description, *program, options);
      break;
    case OPERAND_REGISTER_ScalarSpill:
      registers->SetTarget(1);
      // Scalar spills are numbered by lane, 16 to an entry, so index 48 is entry 3. A transfer has
      // to start at a multiple of 16.
      address = base::DivideExactly(index, 16);
      break;
    case OPERAND_REGISTER_Sheet:
      registers->SetTarget(1);
      address = index;
      break;
    default:
      LOG(FATAL) << "Check failed: false Unexpected type " << type;
  }
  // The 10-bit address field cannot carry more.
  CHECK(address >= 0 && address < 1024) << "ram_rf_address " << address << " of " << operand->ToString();
  registers->SetRamRfAddress(static_cast<int32_t>(address));
}

// The register word holds a single address, so the remaining operands must follow the first one in
// steps of `stride`. Note that `count` is the end index in the list, not the number of operands to
// check.
void LowerSheetAccesses::CheckContiguousOperands(const Instruction* instruction,
                                                 const std::vector<Operand*>& operands, int first, int count,
                                                 int stride) {
  bool have_base = false;
  int64_t base = 0;
  for (int i = 0; first + i < count; ++i) {
    const Operand* operand = operands[static_cast<size_t>(first + i)];
    // A Null operand is passed over but keeps its position: indices 5, Null, 7 are accepted with
    // stride 1, while 5, Null, 6 fail because 5 + 2 is expected in the third place.
    if (!operand->IsData() || IsNullConstant(operand)) continue;
    if (!have_base) {
      base = operand->Index() - i * stride;
      have_base = true;
      continue;
    }
    if (base + i * stride != operand->Index()) {
      LOG(FATAL) << "Check failed: base + i * stride == operand->Index() (" << base + i * stride << " vs. "
                 << operand->Index() << ") Operands are not contiguous " << instruction->ToString();
    }
  }
}

}  // namespace translation
