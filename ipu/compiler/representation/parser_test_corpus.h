// The corpus of the text-form tests: texts in the printed form, which read back to themselves.
#ifndef IPU_COMPILER_REPRESENTATION_PARSER_TEST_CORPUS_H_
#define IPU_COMPILER_REPRESENTATION_PARSER_TEST_CORPUS_H_

namespace parser_testing {

// Every directive, both .buffer forms, every buffer kind and mapping kind, every operand form,
// bundled and fused pairs, nested blocks and labels before, between and after the instructions.
inline constexpr char kVisaCorpus[] = R"text([corpus.visa]
!visa
.buffer __in IN[0].b16 1/1:1/1 [-1..1][-2..2][0..0][0..4294967295][0..4294967295] -1 -1 16
.buffer_mapping __in [0:1:0] buffer_type: MAPPING_FULLWIDTH fb_rows: 4 reuse_rows: 2 base_address: 64
.buffer __out OUT[1].s.b32 2/1:1/2 [0..0][-2..0][0..2][1..3][0..1] 128 4 32
.buffer_mapping __out [1:2:3:1:4] buffer_type: MAPPING_SLIDING fb_rows: 8 sb_rows: 4 sb_cols: 2 fb_offset: 1 reuse_rows: 3 base_address: 4294967295
.buffer __lut LUT[2].b16 [0..3] /4,2 100 16 16
.buffer __lut1 LUT[3].b8 1/1:1/1 [0..0][0..0][0..7][0..4294967295][0..4294967295] 0 8 8
.buffer __c CONST[4].f1.fp 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] 8 3 16
.buffer_mapping __c [2:0:0] buffer_type: MAPPING_CONSTANT cb_num_entries: 16 base_address: 0
.buffer __acc ACCUM[5].b16 1/2:1/1 [-2..2][0..0][0..0][4294967294..2][0..4294967295] -1 -1 16
.buffer_mapping __acc [0:3:1] buffer_type: MAPPING_UNKNOWN base_address: 4294967295
.buffer __loc LOCAL[6].b16 1/1:1/1 [0..0][0..0][0..1][0..4294967295][0..4294967295] 0 2 16
.buffer __bc BLOCK_CONST[7].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] 16 1 16
.buffer __gl GROUP_LOCAL[8].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] 32 1 16
.set __f=15872
.set __k=5
.set __late=7 null[-1]
.set __placed=-3 __c[2]
.set __t1=1
.set __t2=2
.set __t3=3
.set __t4=4
.set __t5=5
.set __t6=6
.set __t7=7
.external_type __c FLOAT 16
.external_type __k UINT 8
.external_type __t1 INT 8
.external_type __t2 INT 16
.external_type __t3 INT 32
.external_type __t4 UINT 16
.external_type __t5 UINT 32
.external_type __t6 FLOAT 32
.partition __lut2 /2,4
.partition __t7 /8,1
.property __count=-4
.property __option_x=1
.property __empty=""
.property __preload_buffer_list="__lut","a \"q\" \\ b","multi\nline"
.symbol_bound __inf -1.0e9999 1.0e9999
.symbol_bound __j -2.5e+00 1000
.symbol_bound __k 0 7
.symbol_bound __tenth 1.0e-01 3.333333333333333e-01
start:
mov.b16 t1 <- 15360;
mov.b16 s2 <- t1;
mov.b16 p3 <- pt;
mov.b16 st4 <- -2;
mov.b16 sp5 <- spf;
mov.b16 bcast6 <- st4;
mov.b16 bypass7 <- 9223372036854775807;
mov.b16 pbypass8 <- spt;
mov.b16 interlock9 <- -9223372036854775808;
mov.b16 spill10 <- pf;
mov.b16 sspill11 <- sx;
mov.b16 sconst12 <- sy;
mov.b16 sheet13 <- x;
mov.b16 shg14 <- y;
mov.b16 handle15 <- id;
mov.b16 vote16 <- lx;
mov.b32 t17 <- ly, memimm(3), src4, patch5, internal6, null, pnull, zero, __k, __late;
nop.b16 dep1, nulldep2 <- lmdep3, gmdep4, rsdep5;
def.b16 t18;
dump.b16 <- "hello \"w\" \\ \n", t1;
load.s.b32 t19 <- __in, x, 2, 1, 1, y, 1, 3, 2, t5;
store.b16 __loc, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1, dep2;
daadd.sat.b16 t9, __acc, x, 1, 0, 1, y, 1, 0, 1, 0 <- t2;
add.ci.co.b16 t20, p21 <- t20, t1, p3;
block_start.b16 handle1 <- t0;
  loop.b16 handle2 <- 0;
    add.b16&mul.b16 t7, t8 <- t1, t2, t3, t4;
    add.b16&mul.b16 null, t5 <- t1, t2, bypass0, t4;
    sel.b16&add.b16 t22, t23 <- p3, t1, t2, t3, t4;
  endloop.b16 <- handle2;
block_end.b16 <- handle1;
mid:
other:
mad.sat.b16.f8.rtn t24 <- t1, t2, t3;
after:
end:
)text";

// VLIW words of one to three slots, with a bundled pair in a slot, a block and labels.
inline constexpr char kPisaCorpus[] = R"text([corpus.pisa]
!pisa
.buffer __in IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16
.set __s=3
.property __preload_buffer_list=""
top:
add.b16 t1 <- t2, __s     | mov.b16 st1 <- 5          | mul.b32 t3 <- t1, t1     ;
add.b16&mul.b16 null, t5 <- t1, t2, bypass0, t4 | ldc.b16 st2 <- __in, 0    | nop.b16 dep1             ;
loop.b16 handle1 <- 0     | nop.b16                  ;
  and.b8 p1 <- p2, pt       | or.b16 sp1 <- spf, sp2    | stall.b16 <- interlock0  ;
endloop.b16 <- handle1   ;
end:
)text";

// A pipeline of three programs, one of them without instructions.
inline constexpr char kPipelineCorpus[] = R"text([first]
!visa
.buffer __img IN[0].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16
.property __preload_buffer_list=""
input.b16 t1 <- __img, x, 1, 0, 1, y, 1, 0, 1, 0;
output.b16 __res, x, 1, 0, 1, y, 1, 0, 1, 0 <- t1;
[empty]
!visa
[second.part]
!pisa
nop.b16                  ;
)text";

}  // namespace parser_testing

#endif  // IPU_COMPILER_REPRESENTATION_PARSER_TEST_CORPUS_H_
