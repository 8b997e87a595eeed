// The CPU OCR operations: creation and preparation answers, and runs compared with the networks
// run directly, item by item and step by step, in the test.
#include "ml/ocr/cpu/ocr_operation_cpu.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "gemmlowp/public/gemmlowp.h"
#include "ml/ocr/cpu/testing/ocr_settings_files.h"
#include "ocr/glyphon/segmentation/kernlet_lstm_networks.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

#include "platform/temp_folder.h"
namespace tessarel_nn {
namespace {

using ::testing::HasSubstr;
using Type = OcrOperationCpu::OcrOperationType;
using kernlet_testing::MakeRandomBlobFor;
using kernlet_testing::ScopedLogCapture;

// Lists the enumerators by hand; a type added to the enum has to be added here to be covered.
constexpr Type kAllTypes[] = {Type::DETECTOR, Type::LATIN_RECOGNIZER, Type::JA_RECOGNIZER,
                              Type::ZH_RECOGNIZER, Type::SCRIPT_DETECTOR};

// Sets the model directory variable, or unsets it for null, and puts the former state back at the
// end of the scope. The environment belongs to the whole process, so nested scopes must end in
// reverse order.
class ScopedModelDir {
 public:
  explicit ScopedModelDir(const char* dir) {
    const char* old = getenv(kOcrCpuModelDirVariable);
    had_ = old != nullptr;
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // variable is changed.
    if (had_) old_ = old;
    if (dir == nullptr) {
      unsetenv(kOcrCpuModelDirVariable);
    } else {
      setenv(kOcrCpuModelDirVariable, dir, 1);
    }
  }
  ~ScopedModelDir() {
    if (had_) {
      setenv(kOcrCpuModelDirVariable, old_.c_str(), 1);
    } else {
      unsetenv(kOcrCpuModelDirVariable);
    }
  }

 private:
  bool had_;
  std::string old_;
};

// A private model directory holding the given settings bytes under the file name of `type`.
class TempModelDir {
 public:
  TempModelDir() {
    std::string pattern_path = platform_testing::TempPath("ocr_cpu_test_XXXXXX");
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    char* pattern = pattern_path.data();
    path_ = mkdtemp(pattern);
  }
  ~TempModelDir() {
    // The files go first, since rmdir removes only an empty directory. A type written twice is
    // listed twice; its second unlink fails and the result is ignored.
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(path_.c_str());
  }
  void Write(Type type, const std::string& bytes) {
    const std::string file = path_ + "/" + OcrOperationCpu::SettingsFileName(type);
    // Writing the same type again replaces the earlier file, which lets a test try several
    // settings in one directory. A failed ASSERT leaves only this method, not the test that called
    // it.
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    files_.push_back(file);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// The entries point into `blobs`, which must outlive them. In a call such as Create(type,
// Data({conv, lstm})) the temporary vectors last until the whole expression has ended, which is
// long enough.
std::vector<ModelData> Data(const std::vector<std::vector<uint8_t>>& blobs) {
  std::vector<ModelData> data;
  for (const auto& b : blobs) data.push_back({b.data(), b.size()});
  return data;
}

// A null name leaves its field unset. With both null lstm_client is not created at all, because
// only the mutable_ call would add it, and the reader then sees the default names.
std::string RecognizerSettings(const char* conv, const char* lstm) {
  ocr::glyphon::TelvarLstmRecognizerSettings settings;
  settings.set_field_2("r");
  if (conv != nullptr) settings.mutable_lstm_client()->set_conv_model_name(conv);
  if (lstm != nullptr) settings.mutable_lstm_client()->set_lstm_model_name(lstm);
  return settings.SerializeAsString();
}

// The severity and the whole text must match, so a line that merely contains `text` does not
// count.
bool Logged(const ScopedLogCapture& log, int severity, const std::string& text) {
  for (const auto& line : log.lines) {
    if (line.severity == severity && line.text == text) return true;
  }
  return false;
}

TEST(OcrOperationCpuTest, SettingsPathsAndGetContents) {
  struct Case {
    const char* file;
    const char* dir;
    const char* path;
  } cases[] = {{"a.bincfg", "/m", "/m/a.bincfg"},
               {"a.bincfg", "/m/", "/m/a.bincfg"},
               {"a.bincfg", "", "a.bincfg"},
               {"/abs/a.bincfg", "/m", "/abs/a.bincfg"},
               {"", "/m", "/m/"}};
  for (const Case& c : cases) EXPECT_EQ(SettingsFilePath(c.file, c.dir), c.path) << c.file;

  TempModelDir dir;
  dir.Write(Type::DETECTOR, "");
  // Starts with old content to show that reading an empty file clears the string.
  std::string out = "stale";
  EXPECT_TRUE(GetContents(dir.path() + "/" + OcrOperationCpu::SettingsFileName(Type::DETECTOR),
                          &out, Defaults())
                  .ok());
  EXPECT_EQ(out, "");
  // More than one 64 KiB chunk.
  std::string big(200000, 'x');
  // 131072 is 2 x 65536, the first byte of the third chunk. A chunk lost, repeated or put in the
  // wrong place would move the marker or change the length.
  big[131072] = 'y';
  dir.Write(Type::JA_RECOGNIZER, big);
  EXPECT_TRUE(GetContents(dir.path() + "/" + OcrOperationCpu::SettingsFileName(Type::JA_RECOGNIZER),
                          &out, Defaults())
                  .ok());
  EXPECT_EQ(out, big);
  // `out` still holds the big file here; it must end up empty because GetContents clears it before
  // it tries to open the path.
  EXPECT_FALSE(GetContents(dir.path() + "/missing", &out, Defaults()).ok());
  EXPECT_EQ(out, "");
}

TEST(OcrOperationCpuTest, CreateWithoutModelDirectoryYieldsNoneForEveryType) {
  ScopedModelDir unset(nullptr);
  // Two convolution blobs do for every type, even the detector with its single buffer: the
  // variable is looked at before Prepare counts or reads them.
  const auto conv = MakeRandomBlobFor("KernletLatinConvQuant", 1);
  for (Type type : kAllTypes) {
    ScopedLogCapture log;
    EXPECT_EQ(OcrOperationCpu::Create(type, Data({conv, conv})), nullptr);
    EXPECT_TRUE(Logged(log, base_logging::ERROR, "OCR_OPERATION_CPU_MODEL_DIR not defined"));
  }
}

// Each row goes through Create, which returns only null on failure, so the status of Prepare is
// read from the log line that reports it.
TEST(OcrOperationCpuTest, PrepareRefusals) {
  const auto latin_conv = MakeRandomBlobFor("KernletLatinConvQuant", 1);
  const auto latin_lstm = MakeRandomBlobFor("KernletLatinLstmQuant", 2);
  const auto detector = MakeRandomBlobFor(kOcrDetectorNetwork, 3);
  std::vector<uint8_t> bad_signature = latin_conv;
  // One changed bit in the first byte is enough for the blob to be refused, though its size is
  // still right.
  bad_signature[0] ^= 1;
  ocr::glyphon::TensorflowTextDetectorClientSettings unknown_detector;
  unknown_detector.set_model_name("KernletNoSuchDetector");
  struct Case {
    const char* name;
    Type type;
    std::string settings;
    std::vector<std::vector<uint8_t>> blobs;
    int status;
    const char* error;  // the operation's own ERROR line, or null
  } cases[] = {
      {"detector with two buffers", Type::DETECTOR, OcrSettingsFileBytes(Type::DETECTOR),
       {detector, detector}, 3, nullptr},
      {"recognizer with one buffer", Type::LATIN_RECOGNIZER,
       OcrSettingsFileBytes(Type::LATIN_RECOGNIZER), {latin_conv}, 3, nullptr},
      {"script detector with three buffers", Type::SCRIPT_DETECTOR,
       OcrSettingsFileBytes(Type::SCRIPT_DETECTOR), {latin_conv, latin_lstm, latin_lstm}, 3,
       nullptr},
      {"no lstm_client: the default names", Type::LATIN_RECOGNIZER,
       RecognizerSettings(nullptr, nullptr), {latin_conv, latin_lstm}, 2,
       "No model KernletLatinConv"},
      {"unknown detector", Type::DETECTOR, unknown_detector.SerializeAsString(), {detector}, 2,
       "No model KernletNoSuchDetector"},
      {"empty detector settings", Type::DETECTOR, "", {detector}, 2, "No model "},
      {"LSTM network as conv", Type::LATIN_RECOGNIZER,
       RecognizerSettings("KernletLatinLstmQuant", "KernletLatinLstmQuant"),
       {latin_lstm, latin_lstm}, 2, "Bad conv model!"},
      {"conv network as LSTM", Type::LATIN_RECOGNIZER,
       RecognizerSettings("KernletLatinConvQuant", "KernletLatinConvQuant"),
       {latin_conv, latin_conv}, 2, "Bad lstm model!"},
      {"refused blob", Type::LATIN_RECOGNIZER, OcrSettingsFileBytes(Type::LATIN_RECOGNIZER),
       {bad_signature, latin_lstm}, 2, "No model KernletLatinConvQuant"},
      {"empty lstm buffer", Type::LATIN_RECOGNIZER, OcrSettingsFileBytes(Type::LATIN_RECOGNIZER),
       {latin_conv, {}}, 2, "No model KernletLatinLstmQuant"},
      {"detector blob for the recognizer", Type::LATIN_RECOGNIZER,
       OcrSettingsFileBytes(Type::LATIN_RECOGNIZER), {detector, latin_lstm}, 2,
       "No model KernletLatinConvQuant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of these three matters at the end of each pass: the capture ends first, then the
    // variable is restored, and the directory it named is removed last.
    TempModelDir dir;
    dir.Write(c.type, c.settings);
    ScopedModelDir env(dir.path().c_str());
    ScopedLogCapture log;
    EXPECT_EQ(OcrOperationCpu::Create(c.type, Data(c.blobs)), nullptr);
    EXPECT_TRUE(Logged(log, base_logging::ERROR,
                       "Failed to prepare for the operation, error " + std::to_string(c.status)));
    // A wrong number of buffers returns 3 without a line of its own, so those rows carry null.
    if (c.error != nullptr) { EXPECT_TRUE(Logged(log, base_logging::ERROR, c.error)); }
  }
}

// EXPECT_DEATH runs its statement in a child process, so the test goes on after each stop. The
// expected texts are regular expressions, hence the escaped dots and parentheses.
TEST(OcrOperationCpuDeathTest, UnusableSettingsFilesStopTheProcess) {
  const auto conv = MakeRandomBlobFor("KernletLatinConvQuant", 1);
  const auto lstm = MakeRandomBlobFor("KernletLatinLstmQuant", 2);
  {
    // The directory exists but holds no settings file, so the open fails. The blobs are Latin ones
    // for a Chinese type, which does not matter because the settings are read before any network
    // is made.
    TempModelDir empty;
    ScopedModelDir env(empty.path().c_str());
    EXPECT_DEATH(OcrOperationCpu::Create(Type::ZH_RECOGNIZER, Data({conv, lstm})),
                 "Check failed: GetContents\\(settings_file, &settings_string, Defaults\\(\\)\\)"
                 "\\.ok\\(\\) ");
  }
  TempModelDir dir;
  ScopedModelDir env(dir.path().c_str());
  // Field 1 present without its own required field 1.
  dir.Write(Type::LATIN_RECOGNIZER, std::string("\x0a\x00\x12\x01r", 5));
  EXPECT_DEATH(OcrOperationCpu::Create(Type::LATIN_RECOGNIZER, Data({conv, lstm})),
               "Check failed: settings_\\.ParseFromString\\(settings_string\\) ");
  // An empty file is read without error, so the stop comes from the parse. The detector differs:
  // its empty settings parse, and it fails later with "No model ".
  dir.Write(Type::SCRIPT_DETECTOR, "");
  EXPECT_DEATH(OcrOperationCpu::Create(Type::SCRIPT_DETECTOR, Data({conv, lstm})),
               "Check failed: settings_\\.ParseFromString\\(settings_string\\) ");
  // Classifier settings bytes that do not parse (a truncated varint).
  ocr::glyphon::ScriptDetectorSettings script;
  script.set_field_1("s");
  // The outer message carries these bytes without looking into them, so the first parse succeeds
  // and the second one stops the process.
  script.set_classifier_settings(std::string("\x10\x80", 2));
  dir.Write(Type::SCRIPT_DETECTOR, script.SerializeAsString());
  EXPECT_DEATH(OcrOperationCpu::Create(Type::SCRIPT_DETECTOR, Data({conv, lstm})),
               "Check failed: text_classifier_settings\\.ParseFromString\\( "
               "settings_\\.classifier_settings\\(\\)\\) ");
}

// The operations made from the generated settings and random blobs, and the same networks made
// directly for the reference runs.
class OcrRunTest : public ::testing::Test {
 protected:
  // The variable has to be set before Make calls Create, and it stays set as long as the fixture
  // lives.
  OcrRunTest() : env_(OCR_CPU_MODEL_DIR) {}

  struct Made {
    std::unique_ptr<OcrOperationCpu> operation;
    std::unique_ptr<ocr::glyphon::KernletModelInterface> conv, lstm;  // detector: conv only
  };

  // Makes the operation and the reference networks from the same random blobs, so their outputs
  // can be compared byte for byte. The LSTM takes seed + 1 to get weights from a seed of its own.
  // Each call replaces `blobs_`, and the overwriting at the end comes only after all networks are
  // made.
  Made Make(Type type, uint32_t seed) {
    Made made;
    if (type == Type::DETECTOR) {
      blobs_ = {MakeRandomBlobFor(kOcrDetectorNetwork, seed)};
      made.conv = ocr::glyphon::CreateKernletModel(kOcrDetectorNetwork, blobs_[0].data(),
                                                   blobs_[0].size());
    } else {
      blobs_ = {MakeRandomBlobFor(OcrConvNetwork(type), seed),
                MakeRandomBlobFor(OcrLstmNetwork(type), seed + 1)};
      made.conv = ocr::glyphon::CreateKernletModel(OcrConvNetwork(type), blobs_[0].data(),
                                                   blobs_[0].size());
      made.lstm = ocr::glyphon::CreateKernletModel(OcrLstmNetwork(type), blobs_[1].data(),
                                                   blobs_[1].size());
    }
    made.operation = OcrOperationCpu::Create(type, Data(blobs_));
    // The operation keeps no pointer into the caller's buffers.
    for (auto& b : blobs_) std::fill(b.begin(), b.end(), 0xa5);
    return made;
  }

  // Runs `model` on one item at a time with batch 1 and fresh scratch.
  static std::vector<uint8_t> RunOne(const ocr::glyphon::KernletModelInterface& model,
                                     const uint8_t* input, size_t out_bytes,
                                     uint8_t* scratch = nullptr) {
    // Without a scratch pointer each call gets its own area, which suits the convolution. An LSTM
    // caller passes its own instead, because the recurrent state lives there and must survive from
    // one step to the next.
    gemmlowp::GemmContext context;
    ocr::glyphon::AlignedBlob own;
    if (scratch == nullptr) {
      own = ocr::glyphon::AlignedAlloc(64, model.ScratchBytesPerBatch());
      scratch = own.get();
    }
    std::vector<uint8_t> out(out_bytes);
    EXPECT_TRUE(model.Run(input, out.data(), scratch, &context, 1));
    return out;
  }

  // The recognizer's output [28, n, K], item by item and step by step.
  static std::vector<uint8_t> ReferenceLines(const Made& made, const std::vector<uint8_t>& input,
                                             int n) {
    Dims<4> conv_out, lstm_out;
    made.conv->OutputDims(&conv_out);
    made.lstm->OutputDims(&lstm_out);
    const int steps = conv_out.sizes[2];
    const int column = conv_out.strides[2];
    const int k = lstm_out.sizes[0];
    std::vector<uint8_t> expected(static_cast<size_t>(steps) * n * k);
    ocr::glyphon::AlignedBlob state = ocr::glyphon::AlignedAlloc(64, made.lstm->ScratchBytesPerBatch());
    for (int b = 0; b < n; ++b) {
      const std::vector<uint8_t> features =
          RunOne(*made.conv, input.data() + static_cast<size_t>(b) * 112 * 24, conv_out.strides[3]);
      // One state buffer serves all lines in turn, so it is reset before each line; otherwise a
      // line would begin with the state its predecessor left.
      made.lstm->ResetLstmState(state.get(), 1);
      for (int t = 0; t < steps; ++t) {
        const std::vector<uint8_t> scores =
            RunOne(*made.lstm, features.data() + static_cast<size_t>(t) * column, k, state.get());
        std::copy(scores.begin(), scores.end(),
                  expected.begin() + (static_cast<size_t>(t) * n + b) * k);
      }
    }
    return expected;
  }

  ScopedModelDir env_;
  std::vector<std::vector<uint8_t>> blobs_;
};

TEST_F(OcrRunTest, DetectorReturnsTheNetworkGridForEachImage) {
  Made made = Make(Type::DETECTOR, 11);
  ASSERT_NE(made.operation, nullptr);
  // One image, a few, and the largest batch Prepare reserved memory for.
  for (int n : {1, 3, kMaxDetectorBatch}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> input = kernlet_testing::RandomBytes(size_t{65536} * n, 40 + n);
    // 1792 is 16 x 16 x 7, the output of one image. The filler makes bytes the run fails to write
    // stand out.
    std::vector<uint8_t> output(size_t{1792} * n, 0xee);
    ASSERT_EQ(made.operation->Run({uint32_t(n), 256, 256}, input.data(), {uint32_t(n), 16, 16, 7},
                                  output.data()),
              0);
    // Compares the first, middle and last image: 0, 50 and 99 for a batch of 100, and all three
    // for a batch of 3.
    for (int b : {0, n / 2, n - 1}) {
      EXPECT_EQ(std::vector<uint8_t>(output.begin() + 1792 * b, output.begin() + 1792 * (b + 1)),
                RunOne(*made.conv, input.data() + size_t{65536} * b, 1792))
          << "image " << b;
    }
  }
}

// Checks that scores are grouped by step, that the log names the right kind of operation, and that
// a second run gives the same bytes.
TEST_F(OcrRunTest, RecognizersWriteScoresStepMajorAndRepeatRuns) {
  struct Case {
    Type type;
    int k;
    std::vector<int> batches;
  } cases[] = {{Type::LATIN_RECOGNIZER, 304, {1, 3, kMaxRecognizerBatch}},
               {Type::JA_RECOGNIZER, 3667, {2}},
               {Type::ZH_RECOGNIZER, 7083, {3}},
               {Type::SCRIPT_DETECTOR, 16, {1, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Made made = Make(c.type, 20 + static_cast<int>(c.type));
    ASSERT_NE(made.operation, nullptr);
    for (int n : c.batches) {
      SCOPED_TRACE(n);
      // A text line is 112 x 24 = 2688 bytes.
      const std::vector<uint8_t> input = kernlet_testing::RandomBytes(size_t{2688} * n, 7 + n);
      std::vector<uint8_t> output(size_t{28} * n * c.k, 0xee);
      ScopedLogCapture log;
      ASSERT_EQ(made.operation->Run({uint32_t(n), 112, 24}, input.data(),
                                    {28, uint32_t(n), uint32_t(c.k)}, output.data()),
                0);
      const std::string prefix = c.type == Type::SCRIPT_DETECTOR ? "Script Detector" : "Recognizer";
      EXPECT_TRUE(Logged(log, base_logging::INFO,
                         prefix + " CPU LSTM session begins, batch size " + std::to_string(n)));
      EXPECT_TRUE(Logged(log, base_logging::INFO, prefix + " CPU LSTM session ends."));
      // Small batches are compared whole; running the reference line by line for 1000 lines would
      // take far longer.
      if (n <= 5) {
        EXPECT_EQ(output, ReferenceLines(made, input, n));
      } else {
        // The largest batch: the reference for a spread of lines (each line is independent).
        for (int b : {0, 1, 499, n - 1}) {
          // The line is cut out and run as a batch of one, so its expected scores lie together, k
          // for each step.
          std::vector<uint8_t> one(input.begin() + size_t{2688} * b,
                                   input.begin() + size_t{2688} * (b + 1));
          const std::vector<uint8_t> expected = ReferenceLines(made, one, 1);
          for (size_t t = 0; t < 28; ++t) {
            ASSERT_TRUE(std::equal(expected.begin() + size_t{t} * c.k,
                                   expected.begin() + size_t{t + 1} * c.k,
                                   output.begin() + (size_t{t} * n + b) * c.k))
                << "line " << b << " step " << t;
          }
        }
      }
      // The recurrent state is reset for every run.
      std::vector<uint8_t> again(output.size(), 0x11);
      ASSERT_EQ(made.operation->Run({uint32_t(n), 112, 24}, input.data(),
                                    {28, uint32_t(n), uint32_t(c.k)}, again.data()),
                0);
      // The two buffers began with different fillers, so a byte that neither run wrote would show
      // up as a difference too.
      EXPECT_EQ(again, output);
    }
  }
}

TEST_F(OcrRunTest, ScriptDetectorScoresBothHeads) {
  Made made = Make(Type::SCRIPT_DETECTOR, 5);
  ASSERT_NE(made.operation, nullptr);
  const auto& arch = ocr::glyphon::KernletScriptLstm().architecture();
  // The loop below is meant for two heads; the test ends here if the network has another number.
  ASSERT_EQ(arch.num_heads, 2);
  const std::vector<uint8_t> input = kernlet_testing::RandomBytes(2688 * 2, 99);
  std::vector<uint8_t> output(28 * 2 * 16);
  ASSERT_EQ(made.operation->Run({2, 112, 24}, input.data(), {28, 2, 16}, output.data()), 0);
  // Each head is its own softmax over its part of the 16 scores: both parts sum to about 1.
  int head_start = 0;
  for (int h = 0; h < arch.num_heads; ++h) {
    // The width of a head is the output depth of the fully connected layer it refers to, so the
    // split of the 16 scores is taken from the network and not written down here.
    const int width = arch.fully_connected[arch.heads[h].fully_connected].output_depth;
    for (int row = 0; row < 28 * 2; ++row) {
      int sum = 0;
      for (int i = 0; i < width; ++i) sum += output[row * 16 + head_start + i];
      // A full sum is 256. Each score is rounded to a byte, so the allowance grows with the width:
      // for 10 scores, sums from 245 to 267 pass.
      EXPECT_NEAR(sum, 256, width + 1) << "head " << h << " row " << row;
    }
    head_start += width;
  }
  // The heads together must cover all 16 scores, with none left unchecked.
  EXPECT_EQ(head_start, 16);
}

// Had the early return not come first, the empty model data would give status 3, and reading the
// missing file would stop the process.
TEST_F(OcrRunTest, APreparedOperationDoesNotPrepareAgain) {
  Made made = Make(Type::LATIN_RECOGNIZER, 3);
  ASSERT_NE(made.operation, nullptr);
  // Nothing is read: a missing file and no model data are not looked at.
  EXPECT_EQ(made.operation->Prepare("/nonexistent.bincfg", "", {}), 0);
}

}  // namespace
}  // namespace tessarel_nn
