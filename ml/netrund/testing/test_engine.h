// A test engine for the engine table's rows 2 (IPU) and 10001 (CPU, one model pool), installed
// through the table's seam; never linked into netrund.
//
// It takes the operation's first input and first output, both uint8 tensors in pools, and writes
// out[i] = in[i] + k, k being the first byte of model pool 0 when the model has pools, else 1. An
// input whose first byte is 0xEE makes the run fail with status 5; an IPU-row run without an IPU
// context fails with 5 as well. An input whose first byte is 0xDD makes the run take 300 ms.
#ifndef ML_NETRUND_TESTING_TEST_ENGINE_H_
#define ML_NETRUND_TESTING_TEST_ENGINE_H_

namespace tessarel_nn {
namespace testing {

inline constexpr unsigned char kFailingInputByte = 0xEE;
inline constexpr unsigned char kSlowInputByte = 0xDD;

// Fills the makers of rows 2 and 10001.
void InstallTestEngines();
// Puts the rows' own makers back.
void RemoveTestEngines();

}  // namespace testing
}  // namespace tessarel_nn

#endif  // ML_NETRUND_TESTING_TEST_ENGINE_H_
