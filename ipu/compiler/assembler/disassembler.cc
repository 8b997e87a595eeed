/*
 * Turns machine words back into pISA text and that text into a Program. Each word is cut into its
 * lanes and immediates, three lane decoders produce the slot texts, and the joined lines behind a
 * header go to the text reader. The decoders are reused for each word and reset before it.
 * SetOptions has to come before Initialize, and Initialize before any disassembly. With a failure
 * sink set, a failure is reported there and gives an empty or null result; without one, the
 * failures checked here end the program.
 */
#include "ipu/compiler/assembler/disassembler.h"

#include <utility>

#include "base/logging.h"
#include "ipu/compiler/assembler/bit_string.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/pipeline.h"
#include "ipu/compiler/representation/program.h"

namespace assembler {

DisassemblerInterface::~DisassemblerInterface() = default;

std::string PisaHeader(const std::string& name) {
  return "[" + name +
         "]\n!pisa\n.property __option_consume_and_commit=1\n.property __option_final_pisa=1\n"
         ".property __option_emulate_32bit_io=1\n.property __option_preload_tables=1\n"
         ".property __option_traversal_loops=1\n.property __option_use_linebuffer_io=1\n"
         ".property __option_use_shg_io=1\n";
}

// The tables start out for ISA version 0. Initialize sets them up again for the version in the
// options and also prepares the lane decoders, which the constructor does not do.
Disassembler::Disassembler() : scalar_lane_("Scalar"), math_lane_("Math"), memory_lane_("Memory") {
  tables_.SetDefaultNames();
  tables_.Initialize(0);
}

Disassembler::~Disassembler() = default;

// The ISA version is read in Initialize, so a change of it needs another Initialize. The byte
// order is read for each word and applies at once.
void Disassembler::SetOptions(const AssemblerOptions& options) { options_ = options; }

void Disassembler::SetFailureSink(DecodeFailureSink sink) {
  failure_sink_ = std::move(sink);
  for (LaneDecoder* lane : {static_cast<LaneDecoder*>(&scalar_lane_), static_cast<LaneDecoder*>(&math_lane_),
                            static_cast<LaneDecoder*>(&memory_lane_)}) {
    // The decoders get the address of the member and not of the parameter, which is gone after
    // this call. An empty sink is passed on as null.
    lane->set_failure_sink(failure_sink_ ? &failure_sink_ : nullptr);
  }
}

void Disassembler::Initialize() {
  tables_.Initialize(options_.isa_version);
  SetUpDecoders();
  initialized_ = true;
}

// Each decoder gets its format and maps before its operand slots are prepared. The scalar decoder
// is linked to both other lanes and the memory decoder to the math lane.
void Disassembler::SetUpDecoders() {
  scalar_lane_.SetFormat(format_.scalar_);
  scalar_lane_.InitializeMaps(tables_);
  scalar_lane_.set_math_decoder(&math_lane_);
  scalar_lane_.set_memory_decoder(&memory_lane_);
  scalar_lane_.PrepareOperandSlots();
  math_lane_.SetFormat(format_.math_);
  math_lane_.InitializeMaps(tables_);
  math_lane_.PrepareOperandSlots();
  memory_lane_.SetFormat(format_.memory_);
  memory_lane_.InitializeMaps(tables_);
  memory_lane_.set_math_decoder(&math_lane_);
  memory_lane_.PrepareOperandSlots();
}

Program* Disassembler::Disassemble(const ProgramBinary& binary) {
  const std::string text = DisassembleToText(binary.name, BytesToBitString(binary.bytes));
  // Even a binary without words gives the header, so an empty text always means a failure.
  if (text.empty()) return nullptr;
  Program* program = nullptr;
  if (!failure_sink_) {
    program = ParseProgramFromString(text);
  } else {
    // Decoded words can still name what the reader refuses (reserved register codes), and the name
    // comes from outside too: the reader's error goes to the sink.
    Pipeline pipeline;
    std::string error;
    const bool ok = ParsePipelineFromString(text, &pipeline, &error);
    // The text has to give exactly one stage, and that stage has to be a compute stage.
    if (ok && pipeline.stages().size() == 1 && pipeline.compute_stages().size() == 1) {
      program = pipeline.stages()[0]->program();
    } else {
      // The caller gets only null, so the programs that were read are deleted here together with
      // their operands.
      for (PipelineStage* stage : pipeline.compute_stages()) DeleteProgramAndOperands(stage->program());
      failure_sink_(ok ? "Check failed: pipeline.stages().size() == 1 "
                       : (error.empty() ? "Disassembled text does not read" : error));
      return nullptr;
    }
  }
  program->set_name(binary.name);
  return program;
}

std::string Disassembler::DisassembleToText(const std::string& name, const std::string& bits) {
  CHECK(initialized_) << "Disassembler::Initialize must be called before disassembling";
  const int width = format_.GetWidth();
  // With 128-bit words, 256 bits are two words, while 200 bits are refused before anything is
  // decoded.
  if (bits.size() % static_cast<size_t>(width) != 0) {
    const std::string text = "Check failed: 0 == a % b Binary of " + std::to_string(bits.size()) +
                             " bits is not a whole number of " + std::to_string(width) + "-bit words";
    // LOG(FATAL) does not return, so the sink is called below only when there is one.
    if (!failure_sink_) LOG(FATAL) << text;
    failure_sink_(text);
    return "";
  }
  const size_t count = bits.size() / static_cast<size_t>(width);
  std::string text = PisaHeader(name);
  // A decoder that gives up throws out of the loop. The words decoded so far are dropped, so the
  // caller cannot mistake a partial text for the whole program.
  try {
    for (size_t k = 0; k < count; ++k) {
      text += DecodeWord(GetBits(bits, static_cast<int>(k) * width, width));
      text += "\n";
    }
  } catch (const DecodeAbandoned&) {
    return "";
  }
  return text;
}

std::string Disassembler::DisassembleWord(const std::string& word_bits) {
  CHECK(initialized_) << "Disassembler::Initialize must be called before disassembling";
  try {
    return DecodeWord(word_bits);
  } catch (const DecodeAbandoned&) {
    return "";
  }
}

std::string Disassembler::DecodeWord(const std::string& word_bits) {
  // The byte order is restored first, because all field offsets below refer to the unreversed
  // word.
  const std::string word = options_.reverse_bytes ? ReverseBytes(word_bits) : word_bits;
  scalar_lane_.Reset();
  math_lane_.Reset();
  memory_lane_.Reset();
  const int scalar_offset = format_.GetScalarOffset();
  const std::string scalar_bits = GetBits(word, scalar_offset, format_.scalar_.GetWidth());
  const std::string math_bits = GetBits(word, format_.GetMathOffset(), format_.math_.GetWidth());
  const std::string memory_bits = GetBits(word, format_.GetMemoryOffset(), format_.memory_.GetWidth());
  const int immediate = DecodeValue(GetBits(word, format_.GetImmediateOffset(), format_.immediate_width_));
  const int memory_immediate =
      DecodeValue(GetBits(word, format_.GetMemoryImmediateOffset(), format_.memory_immediate_width_));
  const LaneFormat& scalar = format_.scalar_;
  // The scalar lane's memory immediate lies in two separate places. The two bit strings are
  // joined, high part first, and decoded as one number.
  const int scalar_memory_immediate = DecodeValue(
      GetBits(word, scalar_offset + scalar.GetMemoryImmediateHighOffset(), scalar.memory_immediate_high_width_) +
      GetBits(word, scalar_offset + scalar.GetMemoryImmediateLowOffset(), scalar.memory_immediate_low_width_));

  // Each lane gets its immediates before it decodes. All three share the word's immediate, but the
  // scalar lane has its own memory immediate, while the other two use the field at the end of the
  // word.
  scalar_lane_.set_immediate(immediate);
  scalar_lane_.set_memory_immediate(scalar_memory_immediate);
  scalar_lane_.Decode(scalar_bits);
  math_lane_.set_immediate(immediate);
  math_lane_.set_memory_immediate(memory_immediate);
  math_lane_.Decode(math_bits);
  memory_lane_.set_immediate(immediate);
  memory_lane_.set_memory_immediate(memory_immediate);
  memory_lane_.Decode(memory_bits);

  // The texts are made only after all three lanes are decoded, since the scalar decoder is linked
  // to lanes that are decoded after it.
  const std::string scalar_text = scalar_lane_.ToString();
  const std::string math_text = math_lane_.ToString();
  const std::string memory_text = memory_lane_.ToString();
  // The broadcast is encoded in the scalar lane but is printed as the first of the four slots.
  const std::string broadcast_text = scalar_lane_.BroadcastText(scalar_bits);
  return broadcast_text + " | " + scalar_text + " | " + math_text + " | " + memory_text + ";";
}

}  // namespace assembler
