// The real netrund as a child process serving the IPU text detector (OEM model 2) with the model data
// the build installs (`ocr_ipu_model_data`: made from the synthesised detector blob of seed 1) beside
// the CPU detector (OEM model 10001) with that same blob as its model pool. One request of eight
// pages to each: the IPU's grids must be the CPU's, byte for byte. The server's simulated IPU
// reports itself as an emulation (NETRUND_TEST_IPU_EMULATION), since one launch of the whole
// network on the simulated processors takes minutes.
#include <stdio.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/testing/sanitizers.h"
#include "gtest/gtest.h"
#include "ml/netrund/testing/netrund_child.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace tessarel_nn {
namespace {

constexpr uint32_t kImages = 8;
constexpr size_t kImageBytes = 256 * 256;
constexpr size_t kGridBytes = 16 * 16 * 7;
constexpr char kDetectorNetwork[] = "KernletRpnDetectorGraySpaceToDepthMiniQuantized";
// One launch of the real network on the simulated IPU, with room for a loaded machine.
constexpr absl::Duration kLaunchTimeout = absl::Minutes(15);

// The first byte where two outputs of `kImages` grids differ, as image, cell and channel.
std::string FirstDifference(const std::string& got, const std::string& expected) {
  if (got.size() != expected.size()) {
    return "size " + std::to_string(got.size()) + ", expected " + std::to_string(expected.size());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == expected[i]) continue;
    return "image " + std::to_string(i / kGridBytes) + " cell " + std::to_string(i % kGridBytes / 7) +
           " channel " + std::to_string(i % 7) + ": " + std::to_string(uint8_t(got[i])) + ", expected " +
           std::to_string(uint8_t(expected[i]));
  }
  return "";
}

TEST(NetrundIpuDetectorModelTest, TheInstalledIpuDetectorAnswersAsTheCpuDetectorByteForByte) {
  SKIP_UNDER_ADDRESS_SANITIZER("a launch is some 5 x 10^6 simulated steps: far too long there");
  SKIP_UNDER_THREAD_SANITIZER("a launch is some 5 x 10^6 simulated steps: far too long there");
  testing::NetrundChild child;
  ASSERT_TRUE(child.SetUp());
  ASSERT_TRUE(child.Start(NETRUND_TEST_IPU_PROGRAM, testing::InstalledOcrModelsEnvironment(
                                                         OCR_IPU_MODEL_DIR, OCR_IPU_PCG_DIR, OCR_CPU_MODEL_DIR)));
  std::unique_ptr<testing::Client> client = testing::Client::Connect();
  ASSERT_NE(client, nullptr);

  const std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlobFor(kDetectorNetwork, 1);
  const Model cpu = testing::OcrModel(1, 10001, kImages, {blob.size()});
  const Model ipu = testing::OcrModel(2, 2, kImages, {});
  ASSERT_EQ(testing::PrepareWithPools(client.get(), cpu, {blob}), NONE) << child.Log();
  ASSERT_EQ(testing::PrepareWithPools(client.get(), ipu, {}), NONE) << child.Log();

  // Four text-like pages and four of random bytes.
  std::string images;
  for (uint32_t i = 0; i < kImages; ++i) {
    const std::vector<uint8_t> image = i < kImages / 2 ? kernlet_testing::TextLikeImage(70 + i)
                                                       : kernlet_testing::RandomBytes(kImageBytes, 70 + i);
    images.append(image.begin(), image.end());
  }
  ErrorStatus status;
  // The CPU request holds the images at offset 8 of its pool; the IPU engine reads them from the
  // start of theirs.
  const std::string expected =
      testing::ExecuteWithPool(client.get(), testing::OcrRequest(cpu), std::string(8, '\0') + images, &status);
  ASSERT_EQ(status, NONE);
  ASSERT_EQ(expected.size(), kImages * kGridBytes);
  Request request = testing::OcrRequest(ipu);
  request.mutable_inputs(request.inputs_size() - 1)->mutable_location()->set_offset(0);
  const std::string got =
      testing::ExecuteWithPool(client.get(), request, images + std::string(8, '\0'), &status, kLaunchTimeout);
  ASSERT_EQ(status, NONE) << child.Log();
  EXPECT_EQ(FirstDifference(got, expected), "");
  EXPECT_NE(child.Log().find("OcrDetectorIpu::ApiExecutor::Run all launches"), std::string::npos);

  // How much the synthesised network's output tells the pages apart (it clamps most values).
  std::set<std::string> grids;
  for (uint32_t n = 0; n < kImages; ++n) grids.insert(expected.substr(n * kGridBytes, kGridBytes));
  printf("%zu different grids of %u images\n", grids.size(), kImages);
}

}  // namespace
}  // namespace tessarel_nn
