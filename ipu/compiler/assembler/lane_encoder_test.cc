// The lane encoders, word by word: each case assembles one VLIW word from its text and reads the
// fields back at their word positions. Expected values are the codes of the encoding tables:
// "Math" add 16, add.s 17, sub 24, sel 1, abs/absadd 0, shr 48, shl 53, slt 36, por 45, xor 58,
// nop 63; "MAD" madnn 16 (+1 .s, +2 .pk), madww 32; "MAD_shift" f0 0, f8.rtn 33; "Scalar" stall 7,
// ldu 11; "Memory" stp 2, stpm 3, lddm 5, ldp 6, rdnx 8, nop 15; "Register" s0-s3 0-3, t0-t5 4-9,
// zero 13, memimm 14, imm 15; "Predicate" p0-p9 0-9, pf 13, pt 15; "Scalar_Register" stN N, simm
// 14, szero 15; "Scalar_Predicate" spN N, spt 14, spf 15.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/compiler/assembler/assembler_test_util.h"

namespace assembler {
namespace {

using assembler_testing::AssembleWordText;
using assembler_testing::Field;
using assembler_testing::Literal;

constexpr int kOskel = 0;
constexpr int kTarvos = 1;

struct FieldValue {
  const char* label;
  int value;
};

struct EncodeCase {
  const char* what;
  int isa_version;
  const char* word;
  std::vector<FieldValue> fields;
};

void ExpectFields(const EncodeCase& c) {
  const std::string bits = AssembleWordText(c.word, c.isa_version);
  ASSERT_EQ(bits.size(), 128u) << c.what << ": " << c.word;
  for (const FieldValue& field : c.fields) {
    EXPECT_EQ(Field(bits, field.label), field.value) << c.what << ": field " << field.label << " of " << c.word;
  }
}

TEST(LaneEncoderTest, MathLaneModesSuffixesAndOperands) {
  const EncodeCase cases[] = {
      // Unused opcode fields hold nop, unused register fields zero; the other lanes hold nops
      // (scalar: szero everywhere; memory: zero).
      {"plain add", kOskel, "nop | nop | add.b16 t1 <- t2, t3 | nop",
       {{"Padding", 0}, {"Vm", 0}, {"V32", 0}, {"Vop0", 16}, {"Vop1", 63}, {"Vd0", 5}, {"Vd1", 13}, {"Vs0", 6},
        {"Vs1", 7}, {"Vs2", 13}, {"Vs3", 13}, {"Sc", 0}, {"Sop0", 63}, {"Sop1", 63}, {"Sd0", 15}, {"Ss0", 15},
        {"Ss4", 15}, {"Mop", 15}, {"Md0", 13}, {"Ms0", 13}, {"Imm", 0}, {"MemImm", 0}}},
      {"signed suffix", kOskel, "nop | nop | add.s.b16 t1 <- t2, t3 | nop", {{"Vop0", 17}}},
      // Carry in and carry out: the implied predicates p6 (of t2) and p5 (of t1) are not encoded.
      {"carry suffixes in order .ci.co", kTarvos, "nop | nop | add.ci.co.b16 t1, p5 <- t2, t3, p6 | nop",
       {{"Vop0", 22}, {"Vd0", 5}, {"Vd1", 13}, {"Vs0", 6}, {"Vs1", 7}, {"Vs2", 13}}},
      {"signed overflow", kTarvos, "nop | nop | sub.s.ci.ov.b16 t0, p4 <- t1, t2, p5 | nop", {{"Vop0", 31}}},
      // 32-bit mode: both opcode fields carry the mnemonic without its w; low halves first.
      {"32-bit add", kTarvos, "nop | nop | addw.b16 t0, t1 <- t2, t3, t4, t5 | nop",
       {{"Vm", 0}, {"V32", 1}, {"Vop0", 16}, {"Vop1", 16}, {"Vd0", 4}, {"Vd1", 5}, {"Vs0", 6}, {"Vs1", 7},
        {"Vs2", 8}, {"Vs3", 9}}},
      {"32-bit shift after the first version", kTarvos, "nop | nop | shrw.b16 t0, t1 <- t2, t3, t4, t5 | nop",
       {{"V32", 1}, {"Vop0", 48}, {"Vop1", 48}}},
      // sel: the predicate p6 is implied by its first source t2 (both code 6).
      {"select", kOskel, "nop | nop | sel.b16 t1 <- p6, t2, t3 | nop",
       {{"Vop0", 1}, {"Vd0", 5}, {"Vs0", 6}, {"Vs1", 7}, {"Vs2", 13}}},
      {"unary abs: second source zero", kOskel, "nop | nop | abs.b16 t1 <- t2 | nop",
       {{"Vop0", 0}, {"Vs0", 6}, {"Vs1", 13}}},
      {"abs renamed absadd", kTarvos, "nop | nop | absadd.b16 t1 <- t2, t3 | nop", {{"Vop0", 0}}},
      {"predicate constant", kOskel, "nop | nop | por.b16 p1 <- pt, p2 | nop",
       {{"Vop0", 45}, {"Vd0", 1}, {"Vs0", 15}, {"Vs1", 2}}},
      {"source-encoded 15", kOskel, "nop | nop | add.b16 t1 <- t2, src15 | nop", {{"Vs1", 15}}},
      // Multiply-add: the accumulator goes to source field 3, the shift over opcode field 1.
      {"MAD narrow signed", kTarvos, "nop | nop | madnn.s.b16 t0 <- t1, t2, t3 | nop",
       {{"Vm", 1}, {"V32", 0}, {"Vop0", 17}, {"Vop1", 0}, {"Vd0", 4}, {"Vs0", 5}, {"Vs1", 6}, {"Vs2", 13},
        {"Vs3", 7}}},
      {"MAD packed with rounding shift", kTarvos, "nop | nop | madnn.pk.f8.rtn.b16 t0 <- t1, t2, t3 | nop",
       {{"Vop0", 18}, {"Vop1", 33}}},
      {"MAD wide accumulator", kOskel, "nop | nop | madww.b16 t0, t1 <- t2, t3, t4, t5 | nop",
       {{"Vm", 1}, {"Vop0", 32}, {"Vop1", 0}, {"Vd0", 4}, {"Vd1", 5}, {"Vs0", 6}, {"Vs1", 7}, {"Vs2", 9},
        {"Vs3", 8}}},
      // A bundle: two opcodes over two register pairs, normal mode.
      {"bundle", kOskel, "nop | nop | add.b16&sub.b16 t1, t2 <- t3, t4, t5, t0 | nop",
       {{"Vm", 0}, {"V32", 0}, {"Vop0", 16}, {"Vop1", 24}, {"Vd0", 5}, {"Vd1", 6}, {"Vs0", 7}, {"Vs1", 8},
        {"Vs2", 9}, {"Vs3", 4}}},
      // Fused mode: both mode bits; the bypassed result leaves zero fields behind.
      {"fused pair", kOskel, "nop | nop | add.b16&shl.b16 null, t5 <- t1, t2, bypass0, t4 | nop",
       {{"Vm", 1}, {"V32", 1}, {"Vop0", 16}, {"Vop1", 53}, {"Vd0", 13}, {"Vd1", 9}, {"Vs0", 5}, {"Vs1", 6},
        {"Vs2", 13}, {"Vs3", 8}}},
      // Fused select: the predicate comes through the bypass, source 2 must repeat source 0.
      {"fused select", kTarvos, "nop | nop | slt.b16&sel.b16 pnull, t1 <- t2, t3, pbypass0, t2, t4 | nop",
       {{"Vm", 1}, {"V32", 1}, {"Vop0", 36}, {"Vop1", 1}, {"Vd0", 13}, {"Vd1", 5}, {"Vs0", 6}, {"Vs1", 7},
        {"Vs2", 13}, {"Vs3", 8}}},
  };
  for (const EncodeCase& c : cases) ExpectFields(c);
}

TEST(LaneEncoderTest, ScalarLaneNamesBroadcastsAndScalarControl) {
  const EncodeCase cases[] = {
      {"scalar add", kOskel, "nop | add.b16 st1 <- st2, st3 | nop | nop",
       {{"Sc", 0}, {"Ma", 0}, {"S32", 0}, {"Sop0", 16}, {"Sop1", 63}, {"Sd0", 1}, {"Sd1", 15}, {"Ss0", 2},
        {"Ss1", 3}, {"Ss2", 15}, {"Ss3", 15}, {"Ss4", 15}}},
      // pt becomes spt in the scalar lane.
      {"scalar predicates", kOskel, "nop | por.b16 sp1 <- pt, sp2 | nop | nop",
       {{"Sop0", 45}, {"Sd0", 1}, {"Ss0", 14}, {"Ss1", 2}}},
      // Scalar control: ldu 001011 in Sop0; the memory immediate 100 = 000001100100 puts its high
      // 8 bits 00000110 over word positions 16-23 (Sop0 becomes 001000 = 8, Sop1 000110 = 6) and its
      // low bits 0100 into Ss3. The address field holds simm.
      {"scalar control with memory immediate", kOskel, "nop | ldu.b16 st1 <- 100 | nop | nop",
       {{"Sc", 1}, {"Ma", 0}, {"S32", 0}, {"Sop0", 8}, {"Sop1", 6}, {"Sd0", 1}, {"Ss0", 14}, {"Ss3", 4},
        {"Imm", 0}, {"MemImm", 0}}},
      // branch swaps its two sources; its target 20 = 000000010100 is the memory immediate: branch
      // 000011 becomes 000000 in Sop0, Sop1 000001, Ss3 0100.
      {"branch", kOskel, "nop | branch.b16 null <- st1, 20 | nop | nop",
       {{"Sc", 1}, {"Sop0", 0}, {"Sop1", 1}, {"Sd0", 15}, {"Ss0", 14}, {"Ss1", 1}, {"Ss3", 4}}},
      // Without a memory immediate the scalar-control opcodes stand whole; interlock3 is encoded as 3.
      {"stall on an interlock", kOskel, "nop | stall.b16 <- interlock3 | nop | nop",
       {{"Sc", 1}, {"Sop0", 7}, {"Sop1", 63}, {"Ss0", 3}, {"Sd0", 15}}},
      {"broadcast of a constant", kOskel, "set.b16 bcast0 <- 7 | nop | add.b16 t1 <- t2, bcast0 | nop",
       {{"Ss4", 14}, {"Vs1", 15}, {"Imm", 7}}},
      {"broadcast of -1", kOskel, "set.b16 bcast0 <- -1 | nop | nop | nop", {{"Ss4", 14}, {"Imm", 65535}}},
      {"broadcast of a scalar register", kOskel, "set.b16 bcast0 <- st3 | nop | nop | nop", {{"Ss4", 3}, {"Imm", 0}}},
      {"broadcast of zero", kOskel, "set.b16 bcast0 <- zero | nop | nop | nop", {{"Ss4", 15}, {"Imm", 0}}},
      {"signed immediate", kOskel, "set.b16 bcast0 <- -1 | nop | add.s.b16 t1 <- t2, -1 | nop",
       {{"Vs1", 15}, {"Imm", 65535}}},
      {"abs family immediate", kTarvos, "set.b16 bcast0 <- -1 | nop | absadd.b16 t1 <- t2, -1 | nop",
       {{"Imm", 65535}}},
  };
  for (const EncodeCase& c : cases) ExpectFields(c);
}

TEST(LaneEncoderTest, MemoryLaneFieldsAndTheMathSource) {
  const EncodeCase cases[] = {
      // stp: address into Ms0, the stored value into the math lane's Vs2.
      {"stp", kOskel, "nop | nop | nop | stp.b16 t1 <- t2",
       {{"Mop", 2}, {"Ms0", 5}, {"Md0", 13}, {"Vs2", 6}, {"MemImm", 0}}},
      {"stpm", kOskel, "nop | nop | nop | stpm.b16 12, t1 <- t2", {{"Mop", 3}, {"MemImm", 12}, {"Ms0", 5}, {"Vs2", 6}}},
      {"ldp of a constant address", kOskel, "nop | nop | nop | ldp.b16 t1 <- 5",
       {{"Mop", 6}, {"Md0", 5}, {"Ms0", 14}, {"MemImm", 5}}},
      {"lddm from zero", kOskel, "nop | nop | nop | lddm.b16 t1 <- zero, 9, t2",
       {{"Mop", 5}, {"Md0", 5}, {"Ms0", 6}, {"MemImm", 9}}},
      {"lddm onto itself", kOskel, "nop | nop | nop | lddm.b16 t1 <- t1, 9, t2", {{"Mop", 5}, {"MemImm", 9}}},
      {"rdnx", kOskel, "nop | nop | nop | rdnx.b16 t1 <- t2, t3", {{"Mop", 8}, {"Md0", 5}, {"Ms0", 6}, {"Vs2", 7}}},
      // A multiply-add leaves Vs2 "null": the stored value may take it.
      {"store beside a multiply-add", kTarvos, "nop | nop | madnn.b16 t0 <- t1, t2, t3 | stp.b16 t4 <- t5",
       {{"Vs2", 9}, {"Vs3", 7}, {"Ms0", 8}}},
  };
  for (const EncodeCase& c : cases) ExpectFields(c);
}

TEST(LaneEncoderDeathTest, WhatALaneCannotEncodeStopsWithTheLaneContext) {
  struct DeathCase {
    int isa_version;
    const char* word;
    const char* lane;
    const char* message;
  };
  const DeathCase cases[] = {
      {kOskel, "nop | nop | sel.b16 t1 <- p2, t2, t3 | nop", "Math",
       "Check failed: current_encoding == skipped_encoding Invalid sel: predicate must match 1st source register"},
      {kOskel, "nop | nop | nop | lddm.b16 t1 <- t3, 9, t2", "Memory", "Invalid lddm/ldpm"},
      {kOskel, "set.b16 bcast0 <- t3 | nop | nop | nop", "Scalar",
       "Check failed: OPERAND_REGISTER_ScalarTemp == input->RegisterType() Invalid broadcast register type"},
      {kOskel, "add.b16 bcast0 <- st1, st2 | nop | nop | nop", "Scalar", "Check failed: OPCODE_set == opcode Invalid broadcast"},
      {kOskel, "set.b16 bcast1 <- 5 | nop | nop | nop", "Scalar", "Invalid output"},
      {kOskel, "nop | nop | add.b16 t1 <- t2, 70000 | nop", "Math",
       "Check failed: min_value <= value && value <= max_value Found immediate 70000 outside 16-bit range [0, 65535]"},
      {kOskel, "nop | nop | add.b16 t1 <- t2, -1 | nop", "Math", "Found immediate -1 outside 16-bit range [0, 65535]"},
      {kOskel, "nop | nop | add.s.b16 t1 <- t2, 40000 | nop", "Math",
       "Found immediate 40000 outside 16-bit range [-32768, 32767]"},
      {kOskel, "nop | nop | nop | rdnxyi.b16 t1 <- t2, -3", "Memory", "Found immediate -3 outside 10-bit range [0, 1023]"},
      {kOskel, "nop | nop | shrw.b16 t0, t1 <- t2, t3, t4, t5 | nop", "Math",
       "Check failed: options_.isa_version > proto::HardwareConfig::IsaVersion::HardwareConfig_IsaVersion_OSKEL "
       "Wide shift (shrw/shlw) not supported on Oskel"},
      {kTarvos, "nop | nop | add.co.b16 t1, p2 <- t2, t3 | nop", "Math",
       "Check failed: pred_encoding == reg_encoding Invalid predicate: must match register source"},
      {kOskel, "nop | nop | add.ci.b16 t1 <- t2, t3, p6 | nop", "Math",
       "Check failed: map.Has(name) Map Math does not contain name add.ci"},
      {kOskel, "nop | nop | add.b16 t1 <- t2, src16 | nop", "Math",
       "Check failed: 0 <= constant_int && constant_int < max_value Source-encoded operands must be in the range [0,16)"},
      {kOskel, "nop | nop | add.b16 t1 <- t2, t6 | nop", "Math",
       "Check failed: predicate_map_.Has(reg_name) Unknown register: t6"},
      {kTarvos, "nop | nop | madnn.f4.b16 t0 <- t1, t2, t3 | nop", "Math", "Check failed: false Unsupported shift modifier"},
      {kOskel, "set.b16 bcast0 <- 6 | add.b16 st1 <- st2, 5 | nop | nop", "Scalar",
       "Check failed: a == b Immediate bits not equivalent"},
      {kOskel, "nop | nop | nop | rdnxyi.b16 t1 <- memimm(5), 6", "Memory",
       "Check failed: memory_immediate_ == value Memory immediates must be equal"},
      {kOskel, "nop | nop | add.b16 t1 <- t2, __nosymbol | nop", "Math", "Check failed: false Undefined symbol: __nosymbol"},
      {kOskel, "nop | nop | add.b32 t1 <- t2, t3 | nop", "Math",
       "Check failed: !inst->HasModifier(INSTRUCTION_MODIFIER_b32) Found .b32 modifier"},
      {kOskel, "nop | nop | dsel.b16 t1 <- p6, p8, t2, t3 | nop", "Math",
       "Check failed: current_encoding == skipped_encoding Invalid dsel: predicate 1 must match source 1"},
      {kOskel, "nop | nop | add.b16&sel.b16 null, t1 <- t2, t3, bypass0, t2, t4 | nop", "Math",
       "Invalid op fused with select"},
      {kTarvos, "nop | nop | add.b16&sel.b16 null, t1 <- t2, t3, p6, bypass0, t4 | nop", "Math",
       "Fused instruction must bypass predicate"},
      {kTarvos, "nop | nop | slt.b16&sel.b16 pnull, t1 <- t2, t3, pbypass0, t4, t5 | nop", "Math",
       "Check failed: reg_encoding == op0_reg_encoding Fused instruction without register bypass: src2 must match src0"},
      {kTarvos, "nop | nop | add.co.b16&sel.b16 null, pnull, t1 <- t2, t3, pbypass0, t4, t5 | nop", "Math",
       "Predicate bypass without data bypass"},
      {kOskel, "nop | nop | nop | add.b16&sub.b16 t1, t2 <- t3, t4, t5, t0", "Memory",
       "Check failed: tokens_size <= format_.num_opcodes_ Too many operations"},
      {kOskel, "nop | nop | add.b16&sub.b16 t1, t2 <- t3, t4, t5, t0 | stp.b16 t4 <- t1", nullptr,
       "Check failed: name_ == name (t5 vs. t1) Resource is already in use"},
  };
  for (const DeathCase& c : cases) {
    // The lane context follows the message: "Problem assembling <lane> lane in VLIW <id>".
    const std::string pattern =
        Literal(c.message) + (c.lane == nullptr ? "" : ".*" + Literal(std::string("Problem assembling ") + c.lane +
                                                                      " lane in VLIW "));
    EXPECT_DEATH(AssembleWordText(c.word, c.isa_version), pattern) << c.word;
  }
}

}  // namespace
}  // namespace assembler
