/*
 * Models on the host, in plain integers, the fixed-point arithmetic of the stages. The rescaling
 * is written out here from Split, Mul and Add; the gate functions instead run the sequences of
 * gate_arithmetic.h through a HostGateOps and narrow the int32_t results. Each call makes its own
 * HostGateOps, so calls share no state.
 */
#include "ml/ocr/ipu/model_gen/staged_arithmetic.h"

#include <cstdint>

#include "ml/ocr/ipu/model_gen/gate_arithmetic.h"
#include "ml/ocr/ipu/model_gen/stage_writer.h"

namespace ocr_ipu_model_gen {

int32_t StagedRescale(int32_t acc, int32_t multiplier, int shift, int left_shift) {
  // Saturates before shifting: with left_shift 1, an acc of 2^30 exceeds INT32_MAX >> 1 and
  // becomes INT32_MAX. The shift goes through uint32_t because a negative value is shifted too.
  if (left_shift > 0) {
    acc = acc > (INT32_MAX >> left_shift)   ? INT32_MAX
          : acc < (INT32_MIN >> left_shift) ? INT32_MIN
                                            : static_cast<int32_t>(static_cast<uint32_t>(acc) << left_shift);
  }
  const Halves a = Split(acc);
  const Halves m = Split(multiplier);
  const int32_t q0 = Mul(a.low, m.low) >> 16;
  const int32_t b = Mul(a.low, m.high);
  const int32_t c = Add(Add(Add(Mul(a.high, m.low), b & 32767), q0), 16384);
  int32_t x = Add(Add(Mul(a.high, static_cast<int32_t>(2 * static_cast<int64_t>(m.high))), b >> 15), c >> 15);
  if (shift == 0) return x;
  const int32_t mask = static_cast<int32_t>((int64_t{1} << shift) - 1);
  // For x = -6 and shift 2 the threshold is 2 and the remainder 2, so -2 stays; for x = 6 the
  // threshold is 1, and 1 becomes 2.
  const int32_t threshold = (mask >> 1) - (x >> 31);
  const int32_t over = threshold - (x & mask);
  return (x >> shift) - (over >> 31);
}

int16_t StagedLogistic(int16_t x) {
  HostGateOps o;
  return static_cast<int16_t>(Logistic(&o, int32_t{x}));
}

int16_t StagedTanh(int16_t x) {
  HostGateOps o;
  return static_cast<int16_t>(Tanh(&o, int32_t{x}));
}

int16_t StagedTanhOrLogistic(int16_t x, bool tanh) {
  HostGateOps o;
  return static_cast<int16_t>(TanhOrLogistic(&o, int32_t{x}, tanh ? 1 : 0));
}

StagedCellOutput StagedGateArithmetic(int16_t input_gate, int16_t modulation, int16_t forget_gate, int16_t output_gate,
                                      int16_t prev_state) {
  HostGateOps o;
  const auto [state, activation] = GateArithmetic(&o, input_gate, modulation, forget_gate, output_gate, prev_state);
  return {static_cast<int16_t>(state), static_cast<uint8_t>(activation)};
}

}  // namespace ocr_ipu_model_gen
