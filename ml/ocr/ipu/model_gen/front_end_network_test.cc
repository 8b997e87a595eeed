// The whole convolutional front end of the text-line recognizers on the simulated IPU against the
// CPU networks byte for byte (minutes a case: some 110 stages in 30 graphs).
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/front_end_pipeline.h"
#include "ml/ocr/ipu/model_gen/front_end_test_support.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ocr/glyphon/segmentation/kernlet_conv_front_ends.h"
#include "ocr/glyphon/segmentation/kernlet_layers.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace ocr_ipu_model_gen_testing {
namespace {

using ocr_ipu_model_gen::FrontEndLayersFromBlob;
using ocr_ipu_model_gen::FrontEndPipeline;

// A blob of the synthesiser for `network`, its weights brought near their zero points and its
// biases centred (random weights anywhere in 0..255 drown the later layers in the clamp limits),
// through the whole front end over `lines` lines.
void ExpectWholeFrontEndEqualsTheCpu(FrontEndOnIpuTest* test, const char* network, int lines) {
  std::vector<uint8_t> blob;
  std::vector<LayerConstants> layers = RandomFrontEnd(network, 11, &blob);
  ASSERT_EQ(layers.size(), 14u);
  const std::vector<uint8_t> images = Lines(lines, 12);
  Centre(&layers, images);
  WriteLayers(layers, &blob);
  const std::vector<uint8_t> expected = CpuFrontEnd(network, blob, images);
  ASSERT_EQ(expected.size(), kOutputBytes * lines);
  EXPECT_GT(InsideShare(expected), 0.3);
  std::vector<LayerConstants> read;
  ASSERT_EQ(FrontEndLayersFromBlob(network, blob.data(), blob.size(), &read), "");
  EXPECT_EQ(FrontEndOnIpuTest::Mismatches(expected, test->RunOnIpu(FrontEndPipeline(read, lines), images), 64), 0);
}

// The Latin constants over a whole launch of 16 lines: the line at the last slot as every other
// depends on its own image alone.
// The sanitizer suites run the first layers (front_end_test) instead.
TEST_F(FrontEndOnIpuTest, LatinOverSixteenLinesEqualsTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("the whole network's compile and run take too long there");
  SKIP_UNDER_THREAD_SANITIZER("the whole network's compile and run take too long there");
  ExpectWholeFrontEndEqualsTheCpu(this, kLatin, 16);
}

TEST_F(FrontEndOnIpuTest, JapaneseOverTwoLinesEqualsTheCpuNetwork) {
  SKIP_UNDER_ADDRESS_SANITIZER("the whole network's compile takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("the whole network's compile takes too long there");
  ExpectWholeFrontEndEqualsTheCpu(this, kJa, 2);
}

// A blob with every weight at its zero point and every bias 0 gives 0 everywhere, as on the CPU.
TEST_F(FrontEndOnIpuTest, ZeroBlobGivesZero) {
  SKIP_UNDER_ADDRESS_SANITIZER("the whole network's compile takes too long there");
  SKIP_UNDER_THREAD_SANITIZER("the whole network's compile takes too long there");
  std::vector<uint8_t> blob;
  std::vector<LayerConstants> layers = RandomFrontEnd(kZh, 13, &blob);
  ASSERT_EQ(layers.size(), 14u);
  for (LayerConstants& layer : layers) {
    std::fill(layer.weights.begin(), layer.weights.end(), layer.weights_zero_point);
    std::fill(layer.bias.begin(), layer.bias.end(), 0);
  }
  WriteLayers(layers, &blob);
  const std::vector<uint8_t> images = Lines(2, 14);
  const std::vector<uint8_t> expected = CpuFrontEnd(kZh, blob, images);
  ASSERT_EQ(expected, std::vector<uint8_t>(kOutputBytes * 2, 0));
  std::vector<LayerConstants> read;
  ASSERT_EQ(FrontEndLayersFromBlob(kZh, blob.data(), blob.size(), &read), "");
  EXPECT_EQ(FrontEndOnIpuTest::Mismatches(expected, RunOnIpu(FrontEndPipeline(read, 2), images), 64), 0);
}

}  // namespace
}  // namespace ocr_ipu_model_gen_testing
