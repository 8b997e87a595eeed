// Lane decoders: each turns the bits of one lane of a VLIW word back into the pISA text of the
// instruction the lane holds (the mirror of the lane encoders). The disassembler owns one decoder
// per lane and drives them word by word: Reset, the immediates, Decode, ToString; the scalar
// decoder also writes the word's broadcast instruction.
//
// A word that cannot be decoded is reported to the decoder's failure sink. Without a sink the
// report stops the program (the compiler's own round trip decodes only its own words); with one,
// the sink receives the text and the decode of the word is abandoned (see DecodeAbandoned).
#ifndef IPU_COMPILER_ASSEMBLER_LANE_DECODER_H_
#define IPU_COMPILER_ASSEMBLER_LANE_DECODER_H_

#include <functional>
#include <string>
#include <vector>

#include "ipu/compiler/assembler/assembler_encoding.h"
#include "ipu/compiler/assembler/hex_string_map.h"
#include "ipu/compiler/assembler/lane_resource.h"
#include "ipu/compiler/assembler/vliw_format.h"

namespace assembler {

// Receives the full text of a decode failure ("Check failed: ..." as the fatal check would print it).
using DecodeFailureSink = std::function<void(const std::string& text)>;

// Thrown by a decoder after an installed failure sink returned; the disassembler catches it and
// gives up the binary. Never leaves the disassembler.
struct DecodeAbandoned {};

// One opcode of a lane: the base mnemonic and its suffix flags.
struct DecodedOpcode {
  std::string name;
  bool is_signed = false;  // .s
  bool is_packed = false;  // .pk
  bool carry_in = false;   // .ci
  bool carry_out = false;  // .co
  bool overflow = false;   // .ov
};

class LaneDecoder {
 public:
  explicit LaneDecoder(const std::string& name);
  virtual ~LaneDecoder();
  LaneDecoder(const LaneDecoder&) = delete;
  LaneDecoder& operator=(const LaneDecoder&) = delete;

  // The per-opcode rearrangements of the decoded operand slots.
  virtual void FixUpOperands();
  // Sets the mode flags from the lane's mode bits; this lane has none.
  virtual void DecodeMode(const std::string& lane_bits);
  virtual int NumInputs(const std::string& opname) const;
  virtual const HexStringMap& OpcodeMap() const;
  virtual const HexStringMap& ShiftMap() const;
  virtual bool IsScalarLane() const;

  // Set-up.
  void SetFormat(const LaneFormat& format) { format_ = format; }
  void set_math_decoder(LaneDecoder* decoder) { math_decoder_ = decoder; }
  void set_memory_decoder(LaneDecoder* decoder) { memory_decoder_ = decoder; }
  // Null for the fatal default.
  void set_failure_sink(const DecodeFailureSink* sink) { failure_sink_ = sink; }
  void PrepareOperandSlots();
  void ResizeOperandSlots();

  // Per word.
  void Reset();
  void set_immediate(int value) { immediate_ = value; }
  void set_memory_immediate(int value) { memory_immediate_ = value; }
  void Decode(const std::string& lane_bits);
  std::string ToString() const;

  // Operand rules.
  int NumOutputs(const std::string& opname) const;
  const HexStringMap& OutputMap(const std::string& opname) const;
  const HexStringMap& InputMap(const std::string& opname, int j) const;
  std::string DecodeOutput(const DecodedOpcode& opcode, int j, const std::string& lane_bits, int output_num,
                           int opcode_index);
  void AddCarryOutput(const DecodedOpcode& opcode, int opcode_index, std::vector<std::string>* outputs);
  std::string DecodeInput(const DecodedOpcode& opcode, int j, const std::string& lane_bits, int input_num,
                          int opcode_index, const std::string& first_opname);
  std::string InputText(const std::string& name, const DecodedOpcode& opcode, int input_num) const;
  void AddImpliedInputs(const DecodedOpcode& opcode, int opcode_index, std::vector<std::string>* inputs);
  void ReorderInputs(std::vector<std::string>* inputs);
  // `value` read in `width` bits, two's complement when `is_signed`.
  int DecodeImmediate(int value, int width, bool is_signed) const;
  std::string MemoryImmediateText() const;
  // The memory lane's extra operand, carried in source field 2 of the math lane.
  std::string MathOperandText() const;
  void EraseSource(int slot);

  const std::string& DestinationName(int dst_num) const;
  const std::string& SourceName(int src_num) const;
  std::string OpcodeText(int i) const;

  const std::string& name() const { return name_; }
  const std::vector<DecodedOpcode>& opcodes() const { return opcodes_; }
  const std::string& source2_bits() const { return source2_bits_; }
  bool reads_position() const { return reads_position_; }

 protected:
  // Reports a decode failure (never returns).
  [[noreturn]] void Fail(const std::string& text) const;
  // `HexStringMap::Get` with its failure text reported through the sink.
  const std::string& Lookup(const HexStringMap& map, int value) const;
  // `length` bits of the lane from `offset`; a range outside the lane is a failure.
  std::string Field(const std::string& lane_bits, int offset, int length) const;
  // The field value's name in the predicate map.
  std::string PredicateName(const std::string& field) const;
  // `LaneResource::Set` of slot `index`, with its failure reported through the sink.
  void SetSlot(std::vector<LaneResource>* slots, size_t index, const std::string& name) const;
  LaneResource& Slot(std::vector<LaneResource>* slots, size_t index) const;
  void InitializeBaseMaps(const EncodingTable& opcodes, const EncodingTable& registers,
                          const EncodingTable& predicates);
  // The lane's first mode_width_ bits.
  std::string ModeBits(const std::string& lane_bits) const;
  // Opcodes of the word in its mode.
  int NumOpcodes() const;

  std::string name_;
  LaneFormat format_;
  HexStringMap opcode_map_;
  HexStringMap register_map_;
  HexStringMap predicate_map_;
  int immediate_ = 0;
  int memory_immediate_ = 0;
  int output_interlock_num_ = -1;
  std::vector<std::string> input_fields_[2];
  std::vector<std::string> output_fields_[2];
  std::vector<std::string> startio_inputs_;
  std::string shift_bits_;
  std::string source2_bits_;
  bool wide_mode_ = false;
  bool has_divit_ = false;
  bool fused_mode_ = false;
  bool reads_position_ = false;
  bool mad_mode_ = false;
  bool scalar_mode_ = false;
  bool signed_broadcast_ = false;
  LaneDecoder* math_decoder_ = nullptr;
  LaneDecoder* memory_decoder_ = nullptr;
  std::vector<DecodedOpcode> opcodes_;
  std::vector<LaneResource> destination_names_;
  std::vector<LaneResource> source_names_;
  const DecodeFailureSink* failure_sink_ = nullptr;

 private:
  void DecodeOpcodes(const std::string& lane_bits);
  void DecodeOutputs(const std::string& lane_bits);
  void DecodeInputs(const std::string& lane_bits);
};

class ScalarLaneDecoder : public LaneDecoder {
 public:
  explicit ScalarLaneDecoder(const std::string& name);
  ~ScalarLaneDecoder() override;

  void DecodeMode(const std::string& lane_bits) override;
  const HexStringMap& OpcodeMap() const override;
  const HexStringMap& ShiftMap() const override;
  bool IsScalarLane() const override;

  void InitializeMaps(const EncodingTables& tables);
  // "set.b16 bcast0 <- " and the value the word broadcasts (source field Ss4 of the scalar lane).
  std::string BroadcastText(const std::string& lane_bits);

 private:
  HexStringMap scalar_map_;
  HexStringMap mad_map_;
  HexStringMap mad_shift_map_;
};

class MathLaneDecoder : public LaneDecoder {
 public:
  explicit MathLaneDecoder(const std::string& name);
  ~MathLaneDecoder() override;

  // The common rearrangements, then a second nop's first input is written as zero.
  void FixUpOperands() override;
  void DecodeMode(const std::string& lane_bits) override;
  const HexStringMap& OpcodeMap() const override;
  const HexStringMap& ShiftMap() const override;

  void InitializeMaps(const EncodingTables& tables);

 private:
  HexStringMap mad_map_;
  HexStringMap mad_shift_map_;
};

class MemoryLaneDecoder : public LaneDecoder {
 public:
  explicit MemoryLaneDecoder(const std::string& name);
  ~MemoryLaneDecoder() override;

  int NumInputs(const std::string& opname) const override;

  void InitializeMaps(const EncodingTables& tables);
};

// Opnames whose result the second opcode of a fused pair reads through the data bypass.
bool IsBypassable(const std::string& opname);

}  // namespace assembler

#endif  // IPU_COMPILER_ASSEMBLER_LANE_DECODER_H_
