// The text detector on the simulated IPU with model data the generator made from a CPU detector
// weights blob: the installed model data (the build's model directory and precompiled graphs) and a
// model written and compiled here from a blob whose biases keep every layer's output off the clamp
// limits. One launch of eight different images, each result compared byte for byte with the CPU
// detector network's own run over that image.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/detector_model_dir.h"
#include "ml/ocr/ipu/model_gen/layer_stages.h"
#include "ml/ocr/ipu/model_gen/layer_test_support.h"
#include "ml/ocr/ipu/ocr_detector_ipu.h"
#include "ml/ocr/ipu/ocr_ipu_buffers.h"
#include "ml/ocr/ipu/testing/operation_test_fixture.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace {

using ocr_ipu_model_gen::LayerConstants;
using ocr_ipu_model_gen_testing::DetectorSpaceToDepth;
using ocr_ipu_model_gen_testing::InsideShare;
using ocr_ipu_model_gen_testing::TextLikeImage;

constexpr int kImageBytes = tessarel_nn::kDetectorInputBytesPerImage;
constexpr int kResultBytes = tessarel_nn::kDetectorOutputBytesPerImage;
constexpr int kImages = 8;

const ocr::glyphon::KernletNetworkInfo& DetectorInfo() {
  return ocr::glyphon::kKernletNetworks[ocr::glyphon::kKernletRpnDetectorGraySpaceToDepthMiniQuantized];
}

// The CPU detector network's output for each image (16 x 16 cells of 7 bytes, the caller's layout).
std::vector<std::vector<uint8_t>> CpuDetector(const std::vector<uint8_t>& blob,
                                              const std::vector<std::vector<uint8_t>>& images) {
  ocr::glyphon::KernletRpnDetectorGraySpaceToDepthMiniQuantized network;
  ocr::glyphon::AlignedBlob owned = ocr::glyphon::AlignedAlloc(64, blob.size());  // the network takes it
  memcpy(owned.get(), blob.data(), blob.size());
  EXPECT_TRUE(network.SetExternalWeights(owned.release()));
  ocr::glyphon::AlignedBlob scratch = ocr::glyphon::AlignedAlloc(64, network.ScratchBytesPerBatch());
  gemmlowp::GemmContext context;
  context.set_max_num_threads(1);
  std::vector<std::vector<uint8_t>> results;
  for (const std::vector<uint8_t>& image : images) {
    std::vector<uint8_t> output(kResultBytes);
    EXPECT_TRUE(network.Run(image.data(), output.data(), scratch.get(), &context, 1));
    results.push_back(output);
  }
  return results;
}

// Four text-like images and four of random bytes.
std::vector<std::vector<uint8_t>> Images(uint32_t seed) {
  std::vector<std::vector<uint8_t>> images;
  for (int i = 0; i < kImages; ++i) {
    if (i < kImages / 2) {
      images.push_back(TextLikeImage(seed + static_cast<uint32_t>(i)));
    } else {
      images.push_back(kernlet_testing::RandomBytes(kImageBytes, seed + static_cast<uint32_t>(i)));
    }
  }
  return images;
}

// The synthesised blob of `seed` with its biases moved so that each channel's middle output over
// `image` is mid-range, layer after layer (the synthesised biases put nearly every output at a clamp
// limit, whatever the image).
std::vector<uint8_t> CentredBlob(uint32_t seed, const std::vector<uint8_t>& image) {
  const ocr::glyphon::KernletArchitecture& arch = ocr::glyphon::RpnDetectorMiniArchitecture();
  std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlob(DetectorInfo(), arch, seed);
  std::vector<LayerConstants> layers;
  EXPECT_EQ(ocr_ipu_model_gen::DetectorLayersFromBlob(blob.data(), blob.size(), &layers), "");
  ocr_ipu_model_gen_testing::CentreBiases(&layers, DetectorSpaceToDepth(image), 16, 16);
  for (int i = 0; i < arch.num_layers && i < static_cast<int>(layers.size()); ++i) {
    uint8_t* bias = blob.data() + ocr::glyphon::kWeightsHeaderBytes + arch.layers[i].bias_at;
    for (int32_t value : layers[i].bias) {
      memcpy(bias, &value, sizeof(value));  // little-endian, as the blob stores it
      bias += sizeof(value);
    }
  }
  return blob;
}

class DetectorModelRunTest : public ocr_ipu_testing::IpuOperationTest {
 protected:
  DetectorModelRunTest()
      : IpuOperationTest("DETECTOR_MODEL_RUN_TEST_FOLDER", "detector-model-run-XXXXXX",
                         OcrDetectorIpu::kModelDirVariable) {}

  void SetUp() override {
    blob_ = CentredBlob(10001, TextLikeImage(99));
    IpuOperationTest::SetUp();
    // The simulated IPU reports itself as an emulation, so that the host API waits for a launch as
    // long as it does on one: eight processors interpreting the whole network take minutes, not
    // the device's second.
    platform::IpuCapabilities capabilities = ipu_->capabilities();
    capabilities.on_qemu = true;
    ipu_->SetCapabilities(capabilities);
  }
  bool WriteModels(const std::string& model_dir) override {
    const std::string error = ocr_ipu_model_gen::WriteDetectorModel(blob_.data(), blob_.size(), model_dir);
    EXPECT_EQ(error, "");
    return error.empty();
  }

  // One Run of the eight images on `detector`; each result against the CPU detector with `blob`.
  void RunAndCompare(OcrDetectorIpu* detector, const std::vector<uint8_t>& blob, uint32_t seed) {
    const std::vector<std::vector<uint8_t>> images = Images(seed);
    const std::vector<std::vector<uint8_t>> expected = CpuDetector(blob, images);
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& image : images) all.insert(all.end(), image.begin(), image.end());
    std::unique_ptr<Buffer> input = MakeBuffer(all.size());
    input->Write(all);
    std::unique_ptr<Buffer> output = MakeBuffer(static_cast<size_t>(kImages) * kResultBytes + ocr_ipu_testing::kGuardBytes);
    output->Write(std::vector<uint8_t>(output->size, ocr_ipu_testing::kGuard));
    std::unique_ptr<IpuContext> context = ApiExecutor::ObtainContext();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(detector->Run(input->handle, output->handle, kImages, &context), ULX_SUCCESS);
    EXPECT_NE(context, nullptr);
    const std::vector<uint8_t> out = output->Read();
    std::vector<uint8_t> expected_all;
    for (int n = 0; n < kImages; ++n) {
      SCOPED_TRACE("image " + std::to_string(n));
      const std::vector<uint8_t> got(out.begin() + n * kResultBytes, out.begin() + (n + 1) * kResultBytes);
      int wrong = 0;
      for (int i = 0; i < kResultBytes; ++i) wrong += got[i] != expected[n][i];
      EXPECT_EQ(wrong, 0) << "bytes of " << kResultBytes << " differ";
      expected_all.insert(expected_all.end(), expected[n].begin(), expected[n].end());
    }
    for (int i = 0; i < ocr_ipu_testing::kGuardBytes; ++i) {
      ASSERT_EQ(out[static_cast<size_t>(kImages) * kResultBytes + i], ocr_ipu_testing::kGuard) << "guard byte " << i;
    }
    printf("%.0f%% of the outputs off the clamp limits\n", 100 * InsideShare(expected_all));
  }

  std::vector<uint8_t> blob_;
};

// The model data the build installs (`ocr_ipu_model_data`: the synthesised blob of seed 1, its
// precompiled graphs loaded as the server loads them) computes the CPU detector.
TEST_F(DetectorModelRunTest, TheInstalledModelDataEqualsTheCpuDetector) {
  SKIP_UNDER_ADDRESS_SANITIZER("a launch is some 5 x 10^6 simulated steps: minutes there");
  SKIP_UNDER_THREAD_SANITIZER("a launch is some 5 x 10^6 simulated steps: minutes there");
  setenv(OcrDetectorIpu::kModelDirVariable, OCR_IPU_MODEL_DIR, 1);
  setenv("ML_IPU_PRECOMPILED_GRAPH_PATH", OCR_IPU_PCG_DIR, 1);
  std::unique_ptr<OcrDetectorIpu> detector = OcrDetectorIpu::Create();
  ASSERT_NE(detector, nullptr);
  RunAndCompare(detector.get(), kernlet_testing::MakeRandomBlobFor(DetectorInfo().registered_name, 1), 40);
}

// A model written here from a blob with centred biases, its graph compiled by `Create` (no
// precompiled graph yet), computes the CPU detector image by image: every image changes its own
// result, so a processor that read another's image or wrote another's rows would show.
TEST_F(DetectorModelRunTest, AWrittenModelEqualsTheCpuDetectorImageByImage) {
  SKIP_UNDER_ADDRESS_SANITIZER("a launch is some 5 x 10^6 simulated steps: minutes there");
  SKIP_UNDER_THREAD_SANITIZER("a launch is some 5 x 10^6 simulated steps: minutes there");
  base_flags::SetFlag(&FLAGS_use_pregenerated_pcgs, false);
  std::unique_ptr<OcrDetectorIpu> detector = OcrDetectorIpu::Create();
  ASSERT_NE(detector, nullptr);
  RunAndCompare(detector.get(), blob_, 50);
}

}  // namespace
