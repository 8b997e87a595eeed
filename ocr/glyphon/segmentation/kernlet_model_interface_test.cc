/*
 * Checks the registry, the factory and the weights checks of every network through the model
 * interface, using blobs made by the testing helpers. MakeWithoutWeights runs a registered factory
 * directly and yields a network that has no blob yet, while MakeWithBlob takes the full route
 * through CreateKernletModel; a test picks the one that reaches the state it needs. Captured log
 * lines are mostly compared whole, so severity, source path and wording are all pinned, as is the
 * order of the lines. The buffers are sized from the same dimensions and scratch figures that the
 * answer test writes out.
 */
#include "ocr/glyphon/segmentation/kernlet_model_interface.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gemmlowp/public/gemmlowp.h"
#include "gtest/gtest.h"
#include "ocr/glyphon/segmentation/kernlet_conv_front_ends.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/kernlet_rpn_detectors.h"
#include "ocr/glyphon/segmentation/registerer.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace ocr {
namespace glyphon {
namespace {

using kernlet_testing::MakeBlob;
using kernlet_testing::ScopedLogCapture;
typedef ScopedLogCapture::Line Line;

// The path that captured lines carry when the factory's own source logs them; moving that source
// means changing this too.
constexpr char kFactoryPath[] = "ocr/glyphon/segmentation/kernlet_model_interface.cc";

// The ten networks, by their row in the answer table.
const KernletNetworkIndex kBuilt[] = {
    kKernletJaConv,
    kKernletLatinConvQuant,
    kKernletZhConv,
    kKernletJaLstm,
    kKernletLatinLstmQuant,
    kKernletZhLstm,
    kKernletScriptLstm,
    kKernletRpnDetectorGraySpaceToDepthQuantized,
    kKernletRpnDetectorGraySpaceToDepthQuantizedV2,
    kKernletRpnDetectorGraySpaceToDepthMiniQuantized,
};
// Compares lengths, so a network added to the answer table but not listed above fails to compile.
// The entries must stay distinct for this to mean full coverage.
static_assert(sizeof(kBuilt) / sizeof(kBuilt[0]) == kNumKernletNetworks, "every network");

// Skips CreateKernletModel and with it the length checks and the blob copy. Answers null when the
// name has no entry; otherwise the caller owns a new network, as the registered callback can be
// run repeatedly.
std::unique_ptr<KernletModelInterface> MakeWithoutWeights(KernletNetworkIndex index) {
  const auto* entry = registration::Registerer<KernletModelInterface>::Get()->Find(
      kKernletNetworks[index].registered_name);
  if (entry == nullptr) return nullptr;
  return std::unique_ptr<KernletModelInterface>(entry->factory->Run());
}

// The local blob may go away on return because the network keeps its own copy.
std::unique_ptr<KernletModelInterface> MakeWithBlob(KernletNetworkIndex index) {
  const std::vector<uint8_t> blob = MakeBlob(kKernletNetworks[index]);
  return CreateKernletModel(kKernletNetworks[index].registered_name, blob.data(), blob.size());
}

// The test registers nothing itself, so an entry can be found only if static initialisation put it
// there. The recorded path is built from the lower-case name: kernlet_ja_conv gives
// ocr/glyphon/segmentation/kernlet_ja_conv_wrapper.copied. Running the factory as well catches a
// name that is wired to another network's class.
TEST(KernletRegistrationTest, NetworksAreRegisteredBeforeMainWithTheirWrapperPaths) {
  const auto* registry = registration::Registerer<KernletModelInterface>::Get();
  for (KernletNetworkIndex index : kBuilt) {
    const KernletNetworkInfo& info = kKernletNetworks[index];
    const auto* entry = registry->Find(info.registered_name);
    ASSERT_NE(entry, nullptr) << info.registered_name;
    EXPECT_EQ(entry->filename,
              std::string("ocr/glyphon/segmentation/") + info.model_name + "_wrapper.copied");
    std::unique_ptr<KernletModelInterface> model(entry->factory->Run());
    EXPECT_EQ(model->ModelName(), info.model_name);
  }
}

// Each network's answers against the answer table's written values.
TEST(KernletModelInterfaceTest, AnswersOfEveryNetwork) {
  struct Row {
    KernletNetworkIndex index;
    const char* model_name;
    int scratch;
    Dims<4> input, output;
    float scale;
    bool lstm;
  };
  // Sizes come first, then strides, each stride being the product of the sizes before it: {1, 24,
  // 112, 1} gives 1, 1, 24 and 24 x 112 = 2688. The last stride is therefore the byte count of one
  // item, which the run tests use to size their buffers.
  const Dims<4> line_in = {{1, 24, 112, 1}, {1, 1, 24, 2688}};
  const Dims<4> line_out = {{64, 6, 28, 1}, {1, 64, 384, 10752}};
  const Dims<4> image_in = {{1, 256, 256, 1}, {1, 1, 256, 65536}};
  const Dims<4> grid_out = {{7, 16, 16, 1}, {1, 7, 112, 1792}};
  // Close to the grid scale but not equal to it: they part in the sixth decimal, and the
  // comparisons below are exact, so the two constants cannot be merged.
  const float line_scale = 0.023528477f;
  const float grid_scale = 0.023529412f;
  const Dims<4> column_in = {{384, 1, 1, 1}, {1, 384, 384, 384}};
  // With sizes of 1 after the first, each later stride stays at the number of classes.
  auto scores = [](int classes) { return Dims<4>{{classes, 1, 1, 1}, {1, classes, classes, classes}}; };
  const float score_scale = 1.0f / 256;
  const Row rows[] = {
      {kKernletJaConv, "kernlet_ja_conv", 26880, line_in, line_out, line_scale, false},
      {kKernletLatinConvQuant, "kernlet_latin_conv_quant", 26880, line_in, line_out, line_scale,
       false},
      {kKernletZhConv, "kernlet_zh_conv", 26880, line_in, line_out, line_scale, false},
      {kKernletJaLstm, "kernlet_ja_lstm", 4736, column_in, scores(3667), score_scale, true},
      {kKernletLatinLstmQuant, "kernlet_latin_lstm_quant", 2240, column_in, scores(304),
       score_scale, true},
      {kKernletZhLstm, "kernlet_zh_lstm", 7936, column_in, scores(7083), score_scale, true},
      {kKernletScriptLstm, "kernlet_script_lstm", 1536, column_in, scores(16), score_scale, true},
      {kKernletRpnDetectorGraySpaceToDepthQuantized,
       "kernlet_rpn_detector_space_to_depth_gray_quantized", 131072, image_in, grid_out,
       grid_scale, false},
      {kKernletRpnDetectorGraySpaceToDepthQuantizedV2,
       "kernlet_rpn_detector_space_to_depth_gray_quantized_v2", 131072, image_in, grid_out,
       grid_scale, false},
      {kKernletRpnDetectorGraySpaceToDepthMiniQuantized,
       "kernlet_rpn_detector_space_to_depth_mini_gray_quantized", 131072, image_in, grid_out,
       grid_scale, false},
  };
  // Ties the written literal to the fraction: both must round to the same float.
  EXPECT_EQ(grid_scale, 6.0f / 255.0f);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model_name);
    // No blob is installed, so these answers must hold before a network has weights.
    std::unique_ptr<KernletModelInterface> model = MakeWithoutWeights(row.index);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->ModelName(), row.model_name);
    EXPECT_EQ(model->ScratchBytesPerBatch(), row.scratch);
    EXPECT_EQ(model->ScratchAlignment(), 64);
    EXPECT_EQ(model->NumOutputs(), 1);
    EXPECT_TRUE(model->IsQuantized());
    EXPECT_EQ(model->IsLstm(), row.lstm);
    EXPECT_TRUE(model->UsesExternalWeights());
    Dims<4> dims;
    model->InputDims(&dims);
    EXPECT_TRUE(dims == row.input);
    model->OutputDims(&dims);
    EXPECT_TRUE(dims == row.output);
    Dims<4> indexed;
    model->OutputDims(0, &indexed);
    EXPECT_TRUE(indexed == dims);
    // Starts at -1 because the expected answer is 0; a call that wrote nothing would otherwise
    // pass. It is set back to -1 before the indexed overload for the same reason.
    int32_t zero_point = -1;
    float scale = 0;
    model->OutputQuantization(&zero_point, &scale);
    EXPECT_EQ(zero_point, 0);
    EXPECT_EQ(scale, row.scale);
    zero_point = -1;
    model->OutputQuantization(0, &zero_point, &scale);
    EXPECT_EQ(zero_point, 0);
    EXPECT_EQ(scale, row.scale);
    // Not an LSTM: resetting the state writes nothing (the LSTM resets have their own tests).
    if (!row.lstm) {
      // The fill 0xa5 differs from the 0 and 128 that the recurrent networks' resets write, so a
      // stray reset would show.
      std::vector<uint8_t> scratch(256, 0xa5);
      model->ResetLstmState(scratch.data(), 2);
      EXPECT_EQ(scratch, std::vector<uint8_t>(256, 0xa5));
    }
  }
}

// Each statement runs in a child process, so one model in the parent serves all five. The indexes
// 1 and -1 lie just above and just below the one accepted index, 0.
TEST(KernletModelInterfaceDeathTest, IndexTakingAndReservedSlotsStopTheProcess) {
  std::unique_ptr<KernletModelInterface> model = MakeWithoutWeights(kKernletZhConv);
  Dims<4> dims;
  int32_t zero_point;
  float scale;
  EXPECT_DEATH(model->OutputDims(1, &dims), "Out-of-bounds index");
  EXPECT_DEATH(model->OutputQuantization(-1, &zero_point, &scale), "Out-of-bounds index");
  EXPECT_DEATH(model->ReservedOperation1(), "Not supported");
  EXPECT_DEATH(model->ReservedOperation2(), "Not supported");
  // The pattern must match the message letter for letter, and this slot's text differs from that
  // of the other two.
  EXPECT_DEATH(model->ReservedOperation3(), "Not suppoted");
}

KernletModelInterface* MakeNothing() { return nullptr; }

// Registering inside the death statement keeps the entry in the child process, so the parent's
// registry stays as it was. The blob declares a payload of 0 and passes the length checks, which
// lets the call get as far as running the factory.
TEST(CreateKernletModelDeathTest, AFactoryThatYieldsNothingStopsTheProcess) {
  const std::vector<uint8_t> blob = MakeBlob("anything", 0);
  EXPECT_DEATH(
      {
        registration::Registerer<KernletModelInterface>::Get()->Register(
            "NullNetwork", NewPermanentCallback(&MakeNothing), "null_wrapper.copied");
        CreateKernletModel("NullNetwork", blob.data(), blob.size());
      },
      "kernlet_model_interface.cc:[0-9]+ Check failed: model != nullptr ");
}

// The good blob is 64 header bytes plus a payload of 32640, 32704 in all. One byte less leaves
// 32639 after the header, just short of what it declares, and 63 bytes cannot even hold the
// header. The unknown name is the beginning of a registered one, so the lookup has to match whole
// names.
TEST(CreateKernletModelTest, RefusesUnknownNamesEmptyDataAndShortBuffers) {
  const std::vector<uint8_t> blob = MakeBlob(kKernletNetworks[kKernletJaConv]);
  struct Case {
    const char* name;
    const uint8_t* data;
    size_t size;
    std::string error;
  };
  const Case cases[] = {
      {"KernletLatinConv", blob.data(), blob.size(), "KernletLatinConv"},
      {"KernletJaConv", blob.data(), 0, "Invalid weights data buffer"},
      {"KernletJaConv", nullptr, blob.size(), "Invalid weights data buffer"},
      {"KernletJaConv", blob.data(), 63,
       "Weights data buffer too short: 63 bytes, less than the 64-byte header"},
      {"KernletJaConv", blob.data(), blob.size() - 1,
       "Weights data buffer too short: 32703 bytes, the blob declares 32704"},
  };
  for (const Case& c : cases) {
    ScopedLogCapture log;
    EXPECT_EQ(CreateKernletModel(c.name, c.data, c.size), nullptr) << c.error;
    // Exactly one line is expected, so the refusal must come before the "Loaded weights" line is
    // written.
    EXPECT_EQ(log.lines, (std::vector<Line>{{base_logging::ERROR, kFactoryPath, c.error}}));
  }
}

// The factory's length checks compare a blob only with its own header, so a well-formed blob of
// another network passes them and it is the network's signature check that refuses it.
TEST(CreateKernletModelTest, RefusedBlobLogsTheReasonAndLeavesTheCallersBuffer) {
  // A Japanese front-end blob offered to the Latin front end.
  const std::vector<uint8_t> blob = MakeBlob(kKernletNetworks[kKernletJaConv]);
  const std::vector<uint8_t> before = blob;
  ScopedLogCapture log;
  EXPECT_EQ(CreateKernletModel("KernletLatinConvQuant", blob.data(), blob.size()), nullptr);
  // The INFO line comes first, although the call fails, because the factory logs the copy before
  // offering it to the network. The network then gives the reason under its own source path, and
  // the factory closes with the general error.
  const std::vector<Line> expected = {
      {base_logging::INFO, kFactoryPath, "Loaded weights from data buffer, size 32704"},
      {base_logging::ERROR, "ocr/glyphon/segmentation/kernlet_latin_conv_quant_model.copied",
       "External weights data does not start with the expected signature: "
       "kernlet_latin_conv_quant_model"},
      {base_logging::ERROR, kFactoryPath, "Failed setting weights from external weights source."},
  };
  EXPECT_EQ(log.lines, expected);
  EXPECT_EQ(blob, before);
}

TEST(CreateKernletModelTest, RefusesBiasesThatWouldOverflowTheSums) {
  // The first layer of a line front end (depthwise, 9 products per output) and the first
  // fully-connected layer of a recurrent network: a bias at the limit is taken, one past it refused.
  const KernletLayer& depthwise = LineFrontEndArchitecture().layers[0];
  // The 9 terms used below hold only for a 3x3 depthwise layer, so the test stops if the first
  // layer is of another kind.
  ASSERT_EQ(depthwise.kind, KernletLayer::kDepthwise3x3);
  const KernletFullyConnectedLayer& fc = KernletLatinLstmQuant().architecture().fully_connected[0];
  struct Case {
    KernletNetworkIndex network;
    // Offset within the payload, so the header's size is added when the blob is patched.
    int bias_at;
    // Products summed into one output: 9 for the depthwise layer, the input depth for the
    // fully-connected one.
    int64_t terms;
    std::string error;
  };
  const Case cases[] = {
      {kKernletJaConv, depthwise.bias_at, 9, "of depthwise layer 0"},
      {kKernletLatinLstmQuant, fc.bias_at, fc.input_depth, "of fully-connected layer 0"},
  };
  for (const Case& c : cases) {
    const KernletNetworkInfo& info = kKernletNetworks[c.network];
    // A product of two bytes is at most 255 x 255 = 65025. Nine of them reach 585225, which leaves
    // a limit of 2147483647 - 585225 = 2146898422. A bias of that size, with either sign, plus the
    // largest sum of the same sign still fits in 32 bits.
    const int64_t limit = int64_t{INT32_MAX} - c.terms * 255 * 255;
    for (const int64_t bias : {limit, -limit, limit + 1, -limit - 1}) {
      SCOPED_TRACE(std::string(info.registered_name) + " bias " + std::to_string(bias));
      std::vector<uint8_t> blob = MakeBlob(info);
      // Nothing is lost in the cast: the number of terms is positive, so even one past the limit
      // is within the 32-bit range.
      const int32_t value = static_cast<int32_t>(bias);
      // The extra 4 bytes skip the first bias and change the second, so a check that looked only
      // at the first would fail here.
      memcpy(blob.data() + kWeightsHeaderBytes + c.bias_at + 4, &value, sizeof(value));
      ScopedLogCapture log;
      const bool taken = CreateKernletModel(info.registered_name, blob.data(), blob.size()) != nullptr;
      EXPECT_EQ(taken, bias == limit || bias == -limit);
      if (!taken) {
        // A refused blob leaves three lines: the factory's INFO, the network's reason and the
        // factory's closing error. The reason is therefore at index 1.
        ASSERT_EQ(log.lines.size(), 3u);
        EXPECT_NE(log.lines[1].text.find(c.error), std::string::npos) << log.lines[1].text;
      }
    }
  }
}

TEST(CreateKernletModelTest, NetworkOwnsAPrivateAlignedCopy) {
  const KernletNetworkInfo& info = kKernletNetworks[kKernletJaConv];
  std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlob(info, LineFrontEndArchitecture(), 3);
  // One byte more than the blob: the copy keeps the caller's count.
  blob.push_back(0);
  // The blob is now 32704 + 1 = 32705 bytes. The factory's length check is a minimum, so the
  // longer buffer is taken, and both the logged size and the comparison below include the extra
  // byte.
  ScopedLogCapture log;
  std::unique_ptr<KernletModelInterface> model =
      CreateKernletModel("KernletJaConv", blob.data(), blob.size());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(log.lines, (std::vector<Line>{{base_logging::INFO, kFactoryPath,
                                           "Loaded weights from data buffer, size 32705"}}));
  // The interface does not expose the blob, so the test reaches it through the common base class;
  // the cast is unchecked and relies on the network deriving from that class.
  const uint8_t* copy = static_cast<KernletNetworkBase*>(model.get())->weights_blob();
  EXPECT_NE(copy, blob.data());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(copy) % 64, 0u);
  EXPECT_EQ(memcmp(copy, blob.data(), blob.size()), 0);

  gemmlowp::GemmContext context;
  context.set_max_num_threads(1);
  // The sizes are those of a line front end in the answer table: 2688 bytes in, 10752 out and
  // 26880 of scratch for one item.
  const std::vector<uint8_t> input = kernlet_testing::RandomBytes(2688, 4);
  AlignedBlob scratch = AlignedAlloc(64, 26880);
  std::vector<uint8_t> first(10752), second(10752);
  ASSERT_TRUE(model->Run(input.data(), first.data(), scratch.get(), &context, 1));
  // Changing the caller's buffer afterwards changes nothing.
  std::fill(blob.begin() + kWeightsHeaderBytes, blob.end(), 0x5a);
  // This run goes through the overload that takes a list of output pointers, so equal results also
  // show that the two overloads agree. It reuses the scratch as the first run left it.
  ASSERT_TRUE(model->Run(input.data(), std::vector<uint8_t*>{second.data()}, scratch.get(),
                         &context, 1));
  EXPECT_EQ(first, second);
}

TEST(KernletRunTest, RefusesMisalignedScratchMissingWeightsAndEmptyBatchesWithoutWriting) {
  gemmlowp::GemmContext context;
  context.set_max_num_threads(1);
  for (KernletNetworkIndex index : kBuilt) {
    SCOPED_TRACE(kKernletNetworks[index].registered_name);
    std::unique_ptr<KernletModelInterface> model = MakeWithBlob(index);
    ASSERT_NE(model, nullptr);
    Dims<4> in, out;
    model->InputDims(&in);
    model->OutputDims(&out);
    const std::vector<uint8_t> input(in.strides[3], 7);
    // The 64 spare bytes keep a full scratch area in bounds even when the start is moved by 32 for
    // the misaligned case.
    AlignedBlob scratch = AlignedAlloc(64, model->ScratchBytesPerBatch() + 64);
    memset(scratch.get(), 0xcc, model->ScratchBytesPerBatch() + 64);
    std::vector<uint8_t> output(out.strides[3], 0xee);
    // The block starts on a multiple of 64, so 32 bytes further on is misaligned for every
    // network.
    EXPECT_FALSE(model->Run(input.data(), output.data(), scratch.get() + 32, &context, 1));
    std::unique_ptr<KernletModelInterface> bare = MakeWithoutWeights(index);
    EXPECT_FALSE(bare->Run(input.data(), output.data(), scratch.get(), &context, 1));
    EXPECT_FALSE(model->Run(input.data(), output.data(), scratch.get(), &context, 0));
    EXPECT_FALSE(model->Run(input.data(), output.data(), scratch.get(), &context, -1));
    EXPECT_EQ(output, std::vector<uint8_t>(out.strides[3], 0xee));
    // Looks at the spare bytes as well, after all four refusals, so a write by any one of them is
    // caught.
    for (int i = 0; i < model->ScratchBytesPerBatch() + 64; ++i) {
      ASSERT_EQ(scratch.get()[i], 0xcc) << i;
    }
    // The same network, buffers and blob succeed with a proper call, so the refusals above came
    // from their arguments. The recurrent networks run here on scratch that was not reset, which
    // is enough because only the return value is checked.
    EXPECT_TRUE(model->Run(input.data(), output.data(), scratch.get(), &context, 1));
  }
}

// The blob check of every network, over blobs of every network and broken blobs.
TEST(WeightsBlobTest, EachNetworkAcceptsOnlyItsOwnBlob) {
  // Ten owners by ten offered blobs make 100 pairs, of which the ten on the diagonal must be
  // accepted. A fresh network for each pair keeps an accepted blob from affecting the next.
  for (KernletNetworkIndex owner : kBuilt) {
    for (KernletNetworkIndex offered : kBuilt) {
      std::unique_ptr<KernletModelInterface> model = MakeWithoutWeights(owner);
      const std::vector<uint8_t> blob = MakeBlob(kKernletNetworks[offered]);
      AlignedBlob copy = AlignedAlloc(64, blob.size());
      memcpy(copy.get(), blob.data(), blob.size());
      ScopedLogCapture log;
      const bool accepted = model->SetExternalWeights(copy.get());
      EXPECT_EQ(accepted, owner == offered)
          << kKernletNetworks[owner].registered_name << " offered "
          << kKernletNetworks[offered].registered_name;
      if (accepted) {
        // The network owns the block from here on; without the release both would free it. A
        // refused block stays with its smart pointer.
        copy.release();
        EXPECT_TRUE(log.lines.empty());
      } else {
        // SetExternalWeights is called directly, so the factory's own lines are absent and only
        // the network's reason is left.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].severity, base_logging::ERROR);
        // The path belongs to the network doing the check, not to the one the blob was made for.
        EXPECT_EQ(log.lines[0].path, kKernletNetworks[owner].weights_source_path);
        EXPECT_EQ(static_cast<KernletNetworkBase*>(model.get())->weights_blob(), nullptr);
      }
    }
  }
}

TEST(WeightsBlobTest, RefusalsNameTheirReason) {
  const KernletNetworkInfo& ja = kKernletNetworks[kKernletJaConv];
  const KernletNetworkInfo& mini =
      kKernletNetworks[kKernletRpnDetectorGraySpaceToDepthMiniQuantized];
  struct Case {
    const char* what;
    const KernletNetworkInfo* info;
    std::vector<uint8_t> blob;
    size_t offset;  // where in an aligned buffer the blob starts
    std::string error;  // empty when accepted
  };
  const std::string ja_signature_error =
      "External weights data does not start with the expected signature: kernlet_ja_conv_model";
  // The alignment cases shift the whole blob: at offset 4 the payload starts at 64 + 4 = 68, which
  // is not a multiple of 8, while offset 8 puts it at 72, which is. The negative size matters
  // because the factory lets it through and leaves this check to refuse it.
  const Case cases[] = {
      {"own blob", &ja, MakeBlob(ja), 0, ""},
      {"one more signature character", &ja, MakeBlob("kernlet_ja_conv_modelx", 32640), 0,
       ja_signature_error},
      {"shorter signature", &ja, MakeBlob("kernlet_ja_conv_mode", 32640), 0, ja_signature_error},
      {"size one more", &ja, MakeBlob(ja.signature, 32641), 0,
       "External weights data has the wrong size (got 32641, expected 32640)"},
      {"negative size", &ja, MakeBlob(ja.signature, -5, 32640), 0,
       "External weights data has the wrong size (got -5, expected 32640)"},
      {"payload at 8k + 4", &ja, MakeBlob(ja), 4,
       "external_weights_file_contents is not properly aligned. "},
      {"payload at 8k", &ja, MakeBlob(ja), 8, ""},
      // The 61-character signature: only its first 60 characters are stored and compared.
      {"long signature cut to 60", &mini, MakeBlob(mini), 0, ""},
      {"long signature, last character differs", &mini,
       MakeBlob("kernlet_rpn_detector_space_to_depth_mini_gray_quantized_modeX", 63616), 0, ""},
      {"long signature, 60th character differs", &mini,
       MakeBlob("kernlet_rpn_detector_space_to_depth_mini_gray_quantized_modXl", 63616), 0,
       "External weights data does not start with the expected signature: "
       "kernlet_rpn_detector_space_to_depth_mini_gray_quantized_model"},
  };
  // The three long-signature cases depend on this length: with 61 characters, the last one falls
  // just outside the 60 compared and the one before it just inside.
  EXPECT_EQ(std::string(mini.signature).size(), 61u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The base is aligned to 64, so the offset alone decides how the payload is aligned.
    AlignedBlob buffer = AlignedAlloc(64, c.blob.size() + c.offset);
    memcpy(buffer.get() + c.offset, c.blob.data(), c.blob.size());
    ScopedLogCapture log;
    // The check is called without a network and takes no ownership, so the buffer frees itself
    // whatever the answer.
    EXPECT_EQ(CheckWeightsBlob(buffer.get() + c.offset, *c.info), c.error.empty());
    if (c.error.empty()) {
      EXPECT_TRUE(log.lines.empty());
    } else {
      EXPECT_EQ(log.lines,
                (std::vector<Line>{{base_logging::ERROR, c.info->weights_source_path, c.error}}));
    }
  }
  ScopedLogCapture log;
  std::unique_ptr<KernletModelInterface> model = MakeWithoutWeights(kKernletJaConv);
  // CreateKernletModel turns null data away before a network sees it, so this refusal can be
  // reached only by calling the network directly.
  EXPECT_FALSE(model->SetExternalWeights(nullptr));
  EXPECT_EQ(log.lines, (std::vector<Line>{{base_logging::ERROR, ja.weights_source_path,
                                           "Null external weights file pointer"}}));
}

TEST(WeightsBlobTest, ASecondBlobReplacesTheFirst) {
  std::unique_ptr<KernletModelInterface> model = MakeWithoutWeights(kKernletZhConv);
  const std::vector<uint8_t> blob = MakeBlob(kKernletNetworks[kKernletZhConv]);
  // Both blocks are alive together and so have different addresses, which lets the pointer
  // comparisons tell the second blob from the first although their bytes are equal.
  AlignedBlob first = AlignedAlloc(64, blob.size()), second = AlignedAlloc(64, blob.size());
  memcpy(first.get(), blob.data(), blob.size());
  memcpy(second.get(), blob.data(), blob.size());
  auto* network = static_cast<KernletNetworkBase*>(model.get());
  // Passes get() and releases only after success: if the network refused, the assertion would
  // leave the test with the smart pointer still owning the block.
  ASSERT_TRUE(model->SetExternalWeights(first.get()));
  EXPECT_EQ(network->weights_blob(), first.release());
  // The first blob is released by the network (ASan reports a leak otherwise).
  ASSERT_TRUE(model->SetExternalWeights(second.get()));
  // Gives up the test's ownership and yields the address to compare in one step; the network frees
  // this block when it is destroyed.
  EXPECT_EQ(network->weights_blob(), second.release());
}

}  // namespace
}  // namespace glyphon
}  // namespace ocr
