// make_ocr_ipu_model as a child process: usage errors and refused blobs end with their message and a
// non-zero status and write nothing; a seed and the same blob as a file write the generator's
// directory, the detector's or the Latin, Japanese or Chinese recognizer's.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ml/ocr/ipu/model_gen/detector_model_dir.h"
#include "ml/ocr/ipu/model_gen/lstm_stages.h"
#include "ml/ocr/ipu/model_gen/recognizer_model_dir.h"
#include "ocr/glyphon/segmentation/kernlet_networks.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

#include "platform/temp_folder.h"
namespace {

// The bytes pass through a string stream, so embedded zero bytes are kept. A file that does not
// open reads as an empty string, just like an empty file, which is why the comparisons of
// recognizer weights below first assert that the expected file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Replaces whatever the file held. The stream closes on return, so the bytes are in the file
// before a later Run starts the tool that reads them.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test a temporary folder of its own, so tests can reuse names such as "/expected"
// without meeting each other's files. TearDown runs after a failed assertion too and removes the
// folder with everything the tool wrote in it.
class MakeOcrIpuModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string folder_path = platform_testing::TempPath("make-ocr-ipu-model-XXXXXX");
    // mkdtemp replaces the six X's in place, so it needs the string's writable buffer, not
    // c_str().
    char* folder = folder_path.data();
    // A fatal failure here leaves folder_ unset, and gtest then skips the test's body.
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Runs the tool with `arguments`; its exit status, and its standard output and error in `output`.
  int Run(const std::string& arguments, std::string* output) {
    // popen's "r" mode captures standard output only, and the tool prints its errors to standard
    // error, hence the 2>&1. The command goes through a shell, which splits the arguments at
    // spaces and turns '' into an empty argument.
    const std::string command = std::string(MAKE_OCR_IPU_MODEL_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    // -1 lies outside the range of exit statuses, so it cannot pass for a result that a test
    // expects.
    if (pipe == nullptr) return -1;
    output->clear();
    char chunk[4096];
    // fread gives 0 once the child's end of the pipe is closed. Reading to that point before
    // pclose keeps the child from blocking on a full pipe while the test waits for it. The length
    // goes to append because the chunk has no terminating zero.
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) output->append(chunk, n);
    const int status = pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit; any other ending becomes -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The files of `dir` by name with their bytes.
  static std::vector<std::pair<std::string, std::string>> Contents(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      files.emplace_back(entry.path().filename(), ReadFile(entry.path()));
    }
    // directory_iterator gives no fixed order, so two equal directories could list differently.
    // Sorting the pairs orders them by name and makes the vectors comparable.
    std::sort(files.begin(), files.end());
    return files;
  }

  // The seeds 2 and 3 of a recognizer's blobs (the demo's for Latin) and the same blobs from files
  // give the generator's directory of the recognizer over the line's steps (`flag` the tool's
  // --recognizer, `stage_of` the builder of its LSTM stage).
  void ExpectSeedsAndBlobFilesWriteTheDirectory(const std::string& flag, ocr_ipu_model_gen::RecognizerScript script,
                                                const char* lstm_network,
                                                std::string (*stage_of)(const uint8_t*, size_t, int,
                                                                        ocr_ipu_model_gen::RecognizerLstmStage*)) {
    const std::string& folder = folder_;
    // The 2 here and the 3 below must stay equal to the seeds in the tool's arguments further
    // down. The tool calls the same MakeRandomBlobFor, so equal seeds give it the same blobs.
    const std::vector<uint8_t> front_end =
        kernlet_testing::MakeRandomBlobFor(ocr_ipu_model_gen::RecognizerFrontEndNetwork(script), 2);
    const std::vector<uint8_t> lstm = kernlet_testing::MakeRandomBlobFor(lstm_network, 3);
    ocr_ipu_model_gen::RecognizerLstmStage stage;
    // The builder returns its refusal as text, empty when it accepts the blob. The steps must be
    // the kReplicaSteps that the tool passes, or the two directories would come from different
    // stages.
    ASSERT_EQ(stage_of(lstm.data(), lstm.size(), ocr_ipu_model_gen::kReplicaSteps, &stage), "");
    const std::string expected = folder + "/expected";
    std::filesystem::create_directory(expected);
    ASSERT_EQ(ocr_ipu_model_gen::WriteRecognizerModel(script, front_end.data(), front_end.size(), stage, expected), "");
    WriteFile(folder + "/conv.weights", front_end);
    WriteFile(folder + "/lstm.weights", lstm);
    // Each source writes to its own folder, so the second run cannot pass on files left by the
    // first. The parent "made" does not exist beforehand, so the tool has to create nested
    // folders.
    const struct {
      std::string arguments;
      std::string folder;
    } sources[] = {
        {"--front_end_seed=2 --lstm_seed=3", folder + "/made/seeds"},
        {"--front_end_blob=" + folder + "/conv.weights --lstm_blob=" + folder + "/lstm.weights",
         folder + "/made/files"},
    };
    for (const auto& source : sources) {
      SCOPED_TRACE(source.arguments);
      std::string output;
      EXPECT_EQ(Run("--recognizer=" + flag + " " + source.arguments + " " + source.folder, &output), 0)
          << output;
      // The text is matched only up to the folder, because what follows names the blobs' sources
      // and differs between seeds and files.
      EXPECT_NE(output.find(std::string("Wrote the ") + ocr_ipu_model_gen::RecognizerLanguage(script) +
                            " recognizer's model directory " + source.folder),
                std::string::npos)
          << output;
      // Names and bytes are both compared, so a missing, an extra or a changed file fails.
      EXPECT_EQ(Contents(source.folder), Contents(expected));
    }
    // Equality alone would also hold if both directories lacked the configuration file.
    EXPECT_TRUE(std::filesystem::exists(expected + "/" + ocr_ipu_model_gen::RecognizerConfigFile(script)));
    // Another LSTM seed, other LSTM weights; the same front end.
    std::string output;
    // Only the LSTM seed changes, from 3 to 4, so a difference from the expected directory can be
    // put down to the LSTM blob.
    ASSERT_EQ(Run("--recognizer=" + flag + " --front_end_seed=2 --lstm_seed=4 " + folder + "/seed4", &output), 0)
        << output;
    const std::string lstm_weights = ocr_ipu_model_gen::RecognizerBufferFile(
        script, ocr_ipu_model_gen::kRecognizerLstmStage, ocr_ipu_model_gen::kRecognizerLstmWeights + std::string("0"));
    ASSERT_TRUE(std::filesystem::exists(expected + "/" + lstm_weights)) << lstm_weights;
    EXPECT_NE(ReadFile(folder + "/seed4/" + lstm_weights), ReadFile(expected + "/" + lstm_weights));
    const std::string cnn_weights = ocr_ipu_model_gen::RecognizerBufferFile(
        script, ocr_ipu_model_gen::kRecognizerCnnStage, ocr_ipu_model_gen::kRecognizerCnnWeights + std::string("0"));
    // Without this check a wrong file name would read as two empty strings, and the equality below
    // would hold for nothing.
    ASSERT_TRUE(std::filesystem::exists(expected + "/" + cnn_weights)) << cnn_weights;
    EXPECT_EQ(ReadFile(folder + "/seed4/" + cnn_weights), ReadFile(expected + "/" + cnn_weights));
  }

  std::string folder_;
};

TEST_F(MakeOcrIpuModelTest, ArgumentErrorsAndRefusedBlobsWriteNothing) {
  // A readable blob of another network, so its case gets past reading the file and is refused for
  // its content.
  WriteFile(folder_ + "/other.weights", kernlet_testing::MakeRandomBlobFor("KernletRpnDetectorGraySpaceToDepthQuantized", 1));
  // A regular file standing where an output folder is asked for, which makes creating the folder
  // fail.
  WriteFile(folder_ + "/a_file", {1, 2, 3});
  WriteFile(folder_ + "/latin_conv.weights", kernlet_testing::MakeRandomBlobFor("KernletLatinConvQuant", 2));
  WriteFile(folder_ + "/latin_lstm.weights", kernlet_testing::MakeRandomBlobFor("KernletLatinLstmQuant", 3));
  const std::string out = folder_ + "/out";
  // Seed -2 stands for the negative seeds because -1 is the flag's default and counts as not
  // given. 4294967296 is one past the largest 32-bit value and would become seed 0 if it were cast
  // unchecked. The misspelt --seeds ends in flag parsing with status 1, not with the tool's own
  // usage status 2.
  const struct {
    std::string arguments;
    int status;
    std::string message;
  } cases[] = {
      {"", 2, "one output folder expected"},
      {"--seed=1", 2, "one output folder expected"},
      {"--seed=1 " + out + " " + out + "2", 2, "one output folder expected"},
      {out, 2, "give either --blob or --seed"},
      {"--seed=1 --blob=" + folder_ + "/other.weights " + out, 2, "give either --blob or --seed"},
      {"--seed=-2 " + out, 2, "--seed must be in 0 .. 4294967295"},
      {"--seed=4294967296 " + out, 2, "--seed must be in 0 .. 4294967295"},
      {"--seed=1 ''", 2, "the output folder is empty"},
      {"--seeds=1 " + out, 1, "seeds"},
      {"--blob=" + folder_ + "/missing.weights " + out, 1, "cannot read " + folder_ + "/missing.weights"},
      {"--blob=" + folder_ + "/other.weights " + out, 1, "the weights blob is refused by the CPU detector"},
      {"--seed=1 " + folder_ + "/a_file", 1, "cannot make the folder " + folder_ + "/a_file"},
      // The Latin recognizer: one source of each blob, each blob its own network's.
      {"--recognizer=ko --front_end_seed=2 --lstm_seed=3 " + out, 2, "--recognizer must be latin, ja or zh"},
      {"--front_end_seed=2 --lstm_seed=3 " + out, 2, "give --recognizer"},
      {"--recognizer=latin --seed=1 --front_end_seed=2 --lstm_seed=3 " + out, 2, "--blob and --seed are the detector's"},
      {"--recognizer=latin --lstm_seed=3 " + out, 2, "give either --front_end_blob or --front_end_seed"},
      {"--recognizer=latin --front_end_seed=2 --front_end_blob=" + folder_ + "/latin_conv.weights --lstm_seed=3 " + out,
       2, "give either --front_end_blob or --front_end_seed"},
      {"--recognizer=latin --front_end_seed=2 " + out, 2, "give either --lstm_blob or --lstm_seed"},
      {"--recognizer=latin --front_end_seed=2 --lstm_seed=4294967296 " + out, 2,
       "--lstm_seed must be in 0 .. 4294967295"},
      {"--recognizer=latin --front_end_seed=-3 --lstm_seed=3 " + out, 2, "--front_end_seed must be in 0 .. 4294967295"},
      {"--recognizer=latin --front_end_seed=2 --lstm_blob=" + folder_ + "/missing.weights " + out, 1,
       "cannot read " + folder_ + "/missing.weights"},
      // Each blob given as the other's.
      {"--recognizer=latin --front_end_seed=2 --lstm_blob=" + folder_ + "/latin_conv.weights " + out, 1,
       "the weights blob is refused by KernletLatinLstmQuant"},
      {"--recognizer=latin --front_end_blob=" + folder_ + "/latin_lstm.weights --lstm_seed=3 " + out, 1,
       "the weights blob is refused by KernletLatinConvQuant"},
      // The Latin blobs given as the Japanese recognizer's.
      {"--recognizer=ja --front_end_seed=2 --lstm_blob=" + folder_ + "/latin_lstm.weights " + out, 1,
       "the weights blob is refused by KernletJaLstm"},
      {"--recognizer=ja --front_end_blob=" + folder_ + "/latin_conv.weights --lstm_seed=3 " + out, 1,
       "the weights blob is refused by KernletJaConv"},
      // The Latin LSTM blob given as the Chinese recognizer's.
      {"--recognizer=zh --front_end_seed=2 --lstm_blob=" + folder_ + "/latin_lstm.weights " + out, 1,
       "the weights blob is refused by KernletZhLstm"},
      {"--recognizer=latin --front_end_seed=2 --lstm_seed=3 " + folder_ + "/a_file", 1,
       "cannot make the folder " + folder_ + "/a_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(Run(c.arguments, &output), c.status);
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    // Status 2 comes from the tool's Usage, which prints the usage text after the problem.
    if (c.status == 2) {
      EXPECT_NE(output.find("usage: make_ocr_ipu_model --blob="), std::string::npos) << output;
    }
    // An empty folder is allowed because the detector's path makes the folder before its blob is
    // checked. The recognizer's path checks both blobs first. The cases share this one folder, so
    // files written by one case would fail the later ones as well.
    EXPECT_TRUE(!std::filesystem::exists(out) || std::filesystem::is_empty(out));
  }
}

// The seed's synthesised blob and the same blob from a file give the generator's directory.
TEST_F(MakeOcrIpuModelTest, ASeedAndItsBlobFileWriteTheGeneratorsDirectory) {
  const std::vector<uint8_t> blob = kernlet_testing::MakeRandomBlobFor(ocr_ipu_model_gen::DetectorNetworkName(), 1);
  const std::string expected = folder_ + "/expected";
  std::filesystem::create_directory(expected);
  ASSERT_EQ(ocr_ipu_model_gen::WriteDetectorModel(blob.data(), blob.size(), expected), "");
  WriteFile(folder_ + "/detector.weights", blob);
  // The first element is spelled as a std::string because a braced list in a range-for needs
  // elements of one type.
  for (const std::string& source : {std::string("--seed=1"), "--blob=" + folder_ + "/detector.weights"}) {
    SCOPED_TRACE(source);
    // Characters 2 to 5 of the argument name the folder: "--seed=1" gives made/seed and
    // "--blob=..." gives made/blob.
    const std::string out = folder_ + "/made/" + source.substr(2, 4);
    std::string output;
    EXPECT_EQ(Run(source + " " + out, &output), 0) << output;
    EXPECT_NE(output.find("Wrote the detector's model directory " + out), std::string::npos) << output;
    EXPECT_EQ(Contents(out), Contents(expected));
  }
  // Another seed, another model.
  std::string output;
  ASSERT_EQ(Run("--seed=2 " + folder_ + "/seed2", &output), 0) << output;
  // Seed 2 against the expected directory's seed 1: the weights must differ, which shows that the
  // seed reaches the written files.
  EXPECT_NE(ReadFile(folder_ + "/seed2/" + ocr_ipu_model_gen::DetectorWeightsFile(0)),
            ReadFile(expected + "/" + ocr_ipu_model_gen::DetectorWeightsFile(0)));
}

// The helper's ASSERT macros return from the helper only, not from the test, so its call should
// stay the last statement here.
TEST_F(MakeOcrIpuModelTest, LatinSeedsAndTheirBlobFilesWriteTheGeneratorsDirectory) {
  ExpectSeedsAndBlobFilesWriteTheDirectory("latin", ocr_ipu_model_gen::RecognizerScript::kLatin,
                                           ocr_ipu_model_gen::kRecognizerLatinLstmNetwork,
                                           ocr_ipu_model_gen::RecognizerLatinLstmStage);
}

// The flag, script, network and stage builder must match one row of the tool's kRecognizers, or
// the expected directory is not the one the tool writes.
TEST_F(MakeOcrIpuModelTest, JapaneseSeedsAndTheirBlobFilesWriteTheGeneratorsDirectory) {
  ExpectSeedsAndBlobFilesWriteTheDirectory("ja", ocr_ipu_model_gen::RecognizerScript::kJa,
                                           ocr_ipu_model_gen::kRecognizerJaLstmNetwork,
                                           ocr_ipu_model_gen::RecognizerJaLstmStage);
}

// Only the LSTM network is passed; the helper derives the front end's network from the script.
TEST_F(MakeOcrIpuModelTest, ChineseSeedsAndTheirBlobFilesWriteTheGeneratorsDirectory) {
  ExpectSeedsAndBlobFilesWriteTheDirectory("zh", ocr_ipu_model_gen::RecognizerScript::kZh,
                                           ocr_ipu_model_gen::kRecognizerZhLstmNetwork,
                                           ocr_ipu_model_gen::RecognizerZhLstmStage);
}

}  // namespace
