// Lane encoders: each turns the slot instruction that a VLIW word gives its lane into the lane's
// bits (mode bits, opcode fields, register fields) and records what the lane contributes to the
// word's immediate and memory-immediate fields. The assembler owns one encoder per lane and drives
// them word by word: StartWord, SetVliw, Encode, ToBitString, then the immediate accessors.
#ifndef IPU_COMPILER_ASSEMBLER_LANE_ENCODER_H_
#define IPU_COMPILER_ASSEMBLER_LANE_ENCODER_H_

#include <string>
#include <utility>
#include <vector>

#include "ipu/compiler/assembler/assembler_encoding.h"
#include "ipu/compiler/assembler/assembler_options.h"
#include "ipu/compiler/assembler/lane_resource.h"
#include "ipu/compiler/assembler/string_hex_map.h"
#include "ipu/compiler/assembler/vliw_format.h"
#include "ipu/compiler/representation/isa_enums.h"

class Instruction;
class Operand;
class Program;

namespace assembler {

class LaneEncoder {
 public:
  explicit LaneEncoder(const std::string& name);
  virtual ~LaneEncoder();
  LaneEncoder(const LaneEncoder&) = delete;
  LaneEncoder& operator=(const LaneEncoder&) = delete;

  // Fills the opcode and register fields and the immediates from `inst`.
  virtual void Encode(Instruction* inst);
  // "null" names that follow an opname's counted inputs.
  virtual int NumTrailingInputs(const std::string& opname) const;
  // The encoded inputs of an opname.
  virtual int NumInputs(const std::string& opname) const;
  // Input name i into source field i, output name i into destination field i.
  virtual void AssignRegisters(const std::vector<std::string>& input_names,
                               const std::vector<std::string>& output_names);
  // The lane's mode bits; this lane has none.
  virtual std::string EncodeMode() const;
  virtual const StringHexMap& OpcodeMap() const;
  virtual const StringHexMap& ShiftMap() const;
  virtual bool IsScalarLane() const;
  virtual bool IsMemoryLane() const;

  void SetOptions(const AssemblerOptions& options) { options_ = options; }
  void SetFormat(const LaneFormat& format) { format_ = format; }
  // Sizes the field vectors from the format and clears the word state.
  void Initialize();
  void SetProgram(Program* program) { program_ = program; }
  // Resets every field and all word state.
  void StartWord();
  void SetVliw(Instruction* vliw) { current_vliw_ = vliw; }

  // Mode bits, opcode fields ("nop" when unused), destination and source fields ("zero" when
  // unused), and in multiply-add mode the shift over opcode field 1.
  std::string ToBitString() const;
  bool ImmediateInUse() const { return immediate_in_use_; }
  int GetImmediate() const;
  bool MemoryImmediateInUse() const { return memory_immediate_in_use_; }
  int GetMemoryImmediate() const;
  // What every encoder failure appends: the lane, the word's id and its text.
  std::string ContextString() const;
  // Whether an opname may produce the predicate that a fused select or saturation reads.
  bool OpnameIsFuseableWithSelect(const std::string& opname) const;

  // Range-checks `value` in the lane's immediate width and stores it; a second value must agree
  // with the first in those bits.
  void SetImmediate(int64_t value);
  // Range-checks `value` in the lane's memory-immediate width (signed allowed in the scalar lane or
  // with `allow_signed`) and stores it; a second value must be equal.
  void SetMemoryImmediate(int64_t value, bool allow_signed);

  const std::string& name() const { return name_; }
  const LaneFormat& format() const { return format_; }
  std::vector<LaneResource>& sources() { return sources_; }
  std::vector<LaneResource>& destinations() { return destinations_; }
  std::vector<LaneResource>& opcodes() { return opcodes_; }

 protected:
  // The lane's three base maps, from the tables the subclass names.
  void InitializeBaseMaps(const EncodingTable& opcodes, const EncodingTable& registers,
                          const EncodingTable& predicates);
  // The register name of one operand (`index` among the counted operands of its opname), with the
  // immediates it carries recorded.
  std::string OperandName(const Operand* op, bool is_input, int index);
  // "pnull" -> "pf", "null" -> "zero"; in the scalar lane also the scalar spellings.
  std::string NormalizeRegisterName(const std::string& name) const;
  std::string EncodeRegister(const std::string& name) const;
  std::string EncodeOpcode(const std::string& name) const;
  int RegisterCode(const std::string& name) const;
  int PredicateCode(const std::string& name) const;
  // Whether an immediate is read as signed: `allow_signed` and a signed (or abs) instruction.
  bool ImmediateIsSigned(bool allow_signed) const;
  void CheckRange(int64_t value, int width, bool allow_signed) const;

  LaneFormat format_;
  StringHexMap opcode_map_;
  StringHexMap register_map_;
  StringHexMap predicate_map_;
  Program* program_ = nullptr;
  InstructionModifiers modifiers_;
  Instruction* current_inst_ = nullptr;
  bool signed_ = false;
  bool wide_ = false;
  bool bypass_ = false;
  bool mad_ = false;
  bool scalar_control_ = false;
  std::string name_;
  AssemblerOptions options_;
  std::vector<LaneResource> opcodes_;
  std::vector<LaneResource> destinations_;
  std::vector<LaneResource> sources_;
  Instruction* current_vliw_ = nullptr;
  int immediate_ = 0;
  bool immediate_in_use_ = false;
  int memory_immediate_ = 0;
  bool memory_immediate_in_use_ = false;
  bool multi_load_ = false;
  bool multi_store_ = false;
  bool neighbour_read_ = false;

 private:
  // A register name and the position of the operand that gave it (-1 for an implied "null").
  using NamedOperands = std::vector<std::pair<std::string, int>>;

  std::vector<std::string> ComputeOpnames(Instruction* inst);
  NamedOperands ComputeRegisterNames(const std::vector<std::string>& opnames, const std::vector<Operand*>& operands,
                                     bool is_input);
  void CheckHeadOperand(const std::string& opname, int index, const std::string& name,
                        const std::vector<std::string>& skipped) const;
  void CheckExtraPredicate(const std::vector<Operand*>& operands, int predicate_operand_num, bool is_input,
                           const std::string& register_name);
  // The predicate that the second member of a fused pair reads must come through the bypass.
  void CheckFusedPredicateBypass(const std::string& first_opname, const std::vector<Operand*>& operands,
                                 int predicate_operand_num, int register_operand_num,
                                 const std::string& register_name, const std::string& op0_register_name,
                                 bool allow_data_bypass) const;
  void ReorderInputs(const std::string& first_opname, NamedOperands* register_names) const;
};

class ScalarLaneEncoder : public LaneEncoder {
 public:
  explicit ScalarLaneEncoder(const std::string& name);
  ~ScalarLaneEncoder() override;

  std::string EncodeMode() const override;
  const StringHexMap& OpcodeMap() const override;
  const StringHexMap& ShiftMap() const override;
  bool IsScalarLane() const override;

  // "Math" opcodes, "Scalar_Register" and "Scalar_Predicate" names, and the scalar-control,
  // multiply-add and shift maps.
  void InitializeMaps(const EncodingTables& tables);
  // The word's broadcast slot: nop, or a set of bcast0 whose value goes into the broadcast source
  // field (and, for a constant, into the immediate).
  void EncodeBroadcast(Instruction* inst);

 private:
  StringHexMap scalar_map_;
  StringHexMap mad_map_;
  StringHexMap mad_shift_map_;
};

class MathLaneEncoder : public LaneEncoder {
 public:
  explicit MathLaneEncoder(const std::string& name);
  ~MathLaneEncoder() override;

  std::string EncodeMode() const override;
  const StringHexMap& OpcodeMap() const override;
  const StringHexMap& ShiftMap() const override;

  void InitializeMaps(const EncodingTables& tables);

 private:
  StringHexMap mad_map_;
  StringHexMap mad_shift_map_;
};

class MemoryLaneEncoder : public LaneEncoder {
 public:
  explicit MemoryLaneEncoder(const std::string& name);
  ~MemoryLaneEncoder() override;

  // The common encoding; then a register the memory instruction places into the math lane goes
  // into the math encoder's source field 2.
  void Encode(Instruction* inst) override;
  int NumTrailingInputs(const std::string& opname) const override;
  int NumInputs(const std::string& opname) const override;
  // Per opcode: memory immediates from the operands, the one source field, the math source.
  void AssignRegisters(const std::vector<std::string>& input_names,
                       const std::vector<std::string>& output_names) override;
  bool IsMemoryLane() const override;

  void InitializeMaps(const EncodingTables& tables);
  // The common word start, and the math source cleared.
  void StartWord();
  void SetMathEncoder(MathLaneEncoder* math_encoder) { math_encoder_ = math_encoder; }

 private:
  LaneResource math_source_;
  MathLaneEncoder* math_encoder_ = nullptr;
};

}  // namespace assembler

#endif  // IPU_COMPILER_ASSEMBLER_LANE_ENCODER_H_
