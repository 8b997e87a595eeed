// The host's models of the arithmetic the stages compute in their own operations, kept beside the
// emitted sequences so that the two change together.
//
// The rescaling is the CPU's RoundingDivideByPOT(SaturatingRoundingDoublingHighMul(acc, m), s)
// written with 32-bit operations only (the stencil processor has no 64-bit product): with the
// accumulator split into a signed high half ah and a signed low half al (acc = ah 2^16 + al, al in
// -2^15 .. 2^15 - 1) and the multiplier split the same way into mh and ml,
//   floor((acc m + 2^30) / 2^31) = 2 ah mh + (B >> 15) + ((ah ml + (B & 0x7fff) + ((al ml) >> 16)
//                                  + 2^14) >> 15),  B = al mh,
// which is the doubling high multiply for every accumulator the CPU kernels can form (the one
// saturating case, acc = m = -2^31, cannot occur: a CPU accumulator is above -2^31). Sums and
// products wrap modulo 2^32, which leaves the result exact because the result itself fits; every
// value that is shifted fits as it stands. The division by 2^s rounds halves away from zero:
//   (x >> s) - ((((2^s - 1) >> 1) - (x >> 31) - (x & (2^s - 1))) >> 31).
#ifndef ML_OCR_IPU_MODEL_GEN_STAGED_ARITHMETIC_H_
#define ML_OCR_IPU_MODEL_GEN_STAGED_ARITHMETIC_H_

#include <cstdint>

namespace ocr_ipu_model_gen {

// The rescaling exactly as the stage computes it, in the stage's 32-bit operations (the host's
// model of the emitted sequence, kept beside it so the two change together).
int32_t StagedRescale(int32_t acc, int32_t multiplier, int shift, int left_shift = 0);

// The host's model of the stages' sequence (kept beside it so the two change together).
int16_t StagedLogistic(int16_t x);
int16_t StagedTanh(int16_t x);
// The function LstmLayersProgram computes for two gates at once (the modulation's tanh in the
// lines' lanes, the output gate's logistic beside them): one sequence whose constants are chosen
// per value, `tanh` saying which.
int16_t StagedTanhOrLogistic(int16_t x, bool tanh);
struct StagedCellOutput {
  int16_t state;
  uint8_t activation;
};
StagedCellOutput StagedGateArithmetic(int16_t input_gate, int16_t modulation, int16_t forget_gate, int16_t output_gate,
                                      int16_t prev_state);

}  // namespace ocr_ipu_model_gen

#endif  // ML_OCR_IPU_MODEL_GEN_STAGED_ARITHMETIC_H_
