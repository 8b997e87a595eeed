// Test support of the tests that run a replica's step summaries on the simulated IPU: a replica's
// output rows copied out as the recognizer copies them.
#ifndef ML_OCR_IPU_MODEL_GEN_REPLICA_OUTPUT_TEST_SUPPORT_H_
#define ML_OCR_IPU_MODEL_GEN_REPLICA_OUTPUT_TEST_SUPPORT_H_

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "ipu/hal/buffer_description.h"
#include "ml/ocr/ipu/ocr_ipu_buffers.h"
#include "ml/ocr/ipu/testing/recognizer_step_summary.h"

namespace ocr_ipu_model_gen_testing {

// A replica's output (32 x 224, 16-bit) starting with `rows` (512 bytes a step, row 8 s + j line
// j's values of step s) and a pattern past them, which no copied step may keep, copied out for
// `lines` lines as the recognizer copies it: value c of step s of line j at (s lines + j) 32 + c.
inline std::vector<uint16_t> CopiedOutReplicaOutput(const std::vector<uint16_t>& rows, int lines) {
  BufferDescription desc(DmaBufferLayout::Create(32, 224, 1, 16));
  desc.AllocateHostMemory();
  EXPECT_EQ(desc.row_stride_in_bytes_, 64);
  uint16_t* ipu = reinterpret_cast<uint16_t*>(desc.GetBaseAddressAsPointer());
  for (int i = 0; i < 32 * 224; ++i) ipu[i] = static_cast<uint16_t>(i * 37);
  std::copy(rows.begin(), rows.begin() + std::min<size_t>(rows.size(), 32 * 224), ipu);
  std::vector<uint16_t> out(static_cast<size_t>(ocr_recognizer_summary::kRecognizerSteps) * lines *
                            ocr_recognizer_summary::kValuesPerStep);
  tessarel_nn::CopyRecognizerLstmOutput(lines, desc, 0, lines, out.data());
  desc.FreeHostMemory();
  return out;
}

}  // namespace ocr_ipu_model_gen_testing

#endif  // ML_OCR_IPU_MODEL_GEN_REPLICA_OUTPUT_TEST_SUPPORT_H_
