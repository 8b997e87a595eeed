// The operand checks of the OCR engines and the CPU engines made through the engine table.
#include "ml/netrund/ocr_cpu_engines.h"

#include <stdlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ml/netrund/ocr_utils.h"
#include "ml/netrund/oem_engine_table.h"
#include "ml/ocr/cpu/testing/ocr_settings_files.h"
#include "ocr/glyphon/segmentation/testing/kernlet_blobs.h"

namespace tessarel_nn {
namespace {

using kernlet_testing::ScopedLogCapture;
using Type = OcrOperationCpu::OcrOperationType;

// A pool in plain memory that counts its locks.
class MemoryBuffer : public NnUlxBuffer {
 public:
  explicit MemoryBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // The CPU engines' own code reaches a pool through Lock, Unlock and GetSizeBytes, so the handle
  // and the descriptor need no real value here.
  UlxDeviceBufferHandle GetDeviceBuffer() override { return UlxDeviceBufferHandle(); }
  int32_t GetIonFd() override { return -1; }
  void* Lock() override {
    // A count, unlike a flag, follows nested locks: a pool holding both input and output goes to 2
    // during a run and must return to 0.
    ++locks_;
    return bytes_.data();
  }
  bool Unlock() override {
    --locks_;
    return true;
  }
  uint64_t GetSizeBytes() override { return bytes_.size(); }
  // Gives a test the contents without touching the lock count.
  std::vector<uint8_t>& bytes() { return bytes_; }
  int locks() const { return locks_; }

 private:
  std::vector<uint8_t> bytes_;
  // Goes negative when a buffer is unlocked too often, so comparing with 0 catches a surplus
  // Unlock as well as a forgotten one.
  int locks_ = 0;
};

// Keeps the ERROR lines in the order they were logged and drops other severities, such as the INFO
// line of a check that passes.
std::vector<std::string> Errors(const ScopedLogCapture& log) {
  std::vector<std::string> errors;
  for (const auto& line : log.lines) {
    if (line.severity == base_logging::ERROR) errors.push_back(line.text);
  }
  return errors;
}

// Builds an operand of the one type the checks accept. Without a buffer it suits tests of the
// shape and type checks, which accept a request that has no pool at all.
OperandRunTimeInfo Operand(std::vector<uint32_t> dims, OperandLifeTime lifetime,
                           NnUlxBuffer* buffer = nullptr, uint32_t offset = 0) {
  OperandRunTimeInfo info;
  info.type = TENSOR_OEM_BYTE;
  info.dimensions = std::move(dims);
  info.lifetime = lifetime;
  info.buffer = buffer;
  info.offset = offset;
  return info;
}

// The inputs and outputs are positions in the operand list, not operands: with inputs {0, 1, 2},
// role 2 is the entry at position 2.
Operation OperationOf(int32_t oem, std::vector<uint32_t> inputs, std::vector<uint32_t> outputs) {
  Operation operation;
  operation.set_oemmodel(oem);
  for (uint32_t i : inputs) operation.add_inputs(i);
  for (uint32_t o : outputs) operation.add_outputs(o);
  return operation;
}

// One departure from a request that passes. The change works on an operation and operand list
// built anew for the case, so cases cannot influence each other.
struct CheckCase {
  const char* name;
  std::function<void(Operation*, std::vector<OperandRunTimeInfo>*)> change;
  bool pass;
  std::string error;  // the one ERROR line, or empty
};

TEST(OcrOperandChecksTest, Detector) {
  // Error texts are compared whole. The batch 0 case clears both batch sizes so that they still
  // match and the complaint is about the minimum. The input index case alters input 0, which is
  // not the image, so the other input is checked too. Output index 3 is the first one past a list
  // of 3 entries. Too few and too many dimensions give different texts, hence a case for each.
  const std::vector<CheckCase> cases = {
      {"batch of 4", [](Operation*, std::vector<OperandRunTimeInfo>*) {}, true, ""},
      {"output batch 3",
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[2].dimensions[0] = 3; }, false,
       "Expected input and output batch sizes to match; input was 4 output was 3"},
      {"batch 0",
       [](Operation*, std::vector<OperandRunTimeInfo>* i) {
         (*i)[1].dimensions[0] = 0;
         (*i)[2].dimensions[0] = 0;
       },
       false, "Expected a batch of at least 1 image; was 0"},
      {"one input", [](Operation* o, std::vector<OperandRunTimeInfo>*) { o->clear_inputs(); o->add_inputs(1); },
       false, "Expected operation to have 2 inputs, was 1"},
      {"input index", [](Operation* o, std::vector<OperandRunTimeInfo>*) { o->set_inputs(0, 7); },
       false, "Invalid input operand index; was 7 while there are 3 in the input operands list"},
      {"input lifetime",
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[1].lifetime = CONSTANT_COPY; },
       false, "Expected input operand lifetime of MODEL_INPUT; was 4"},
      {"input type", [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[1].type = TENSOR_INT32; },
       false, "Expected input operand type of OEM_BYTE; was 4"},
      {"input rank 2",
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[1].dimensions = {4, 256}; }, false,
       "Expected 3 input dimensions, was2"},
      {"input rank 4",
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[1].dimensions = {4, 256, 256, 1}; },
       false, "input dimensions are invalid; expected 3 dimensions  was 4"},
      {"input width",
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[1].dimensions = {4, 256, 255}; },
       false, "input dimensions are invalid at position 2; expected 256 was 255"},
      {"input height",
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[1].dimensions = {4, 1, 256}; },
       false, "input dimensions are invalid at position 1; expected 256 was 1"},
      {"two outputs", [](Operation* o, std::vector<OperandRunTimeInfo>*) { o->add_outputs(2); },
       false, "Expected operation to have 1 outputs, was 2"},
      {"output index", [](Operation* o, std::vector<OperandRunTimeInfo>*) { o->set_outputs(0, 3); },
       false, "Invalid output operand index; was 3 while there are 3 in the output operands list"},
      {"output lifetime",
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[2].lifetime = MODEL_INPUT; },
       false, "Expected output operand lifetime of MODEL_OUTPUT; was 2"},
      {"output type", [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[2].type = OEM; },
       false, "Expected output operand type of OEM_BYTE; was 10000"},
      {"output rank 3",
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[2].dimensions = {4, 16, 16}; },
       false, "Expected 4 output dimensions, was3"},
      {"output depth",
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[2].dimensions[3] = 6; }, false,
       "output dimensions are invalid at position 3; expected 7 was 6"},
      {"output rank 5",
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[2].dimensions.push_back(1); },
       false, "output dimensions are invalid; expected 4 dimensions  was 5"},
  };
  // Both numbers count as detector models, so each case must give the same answer and the same
  // text for either.
  for (int32_t oem : {10001, 2}) {
    for (const CheckCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " oem " + std::to_string(oem));
      Operation operation = OperationOf(oem, {0, 1}, {2});
      // The request that passes: four images of 256 by 256 bytes in, four grids of 16 by 16 cells
      // with 7 values each out.
      std::vector<OperandRunTimeInfo> info = {Operand({1}, MODEL_INPUT),
                                              Operand({4, 256, 256}, MODEL_INPUT),
                                              Operand({4, 16, 16, 7}, MODEL_OUTPUT)};
      c.change(&operation, &info);
      // Made anew for each case, after the change, so that it holds the lines of this one check.
      ScopedLogCapture log;
      EXPECT_EQ(VerifyDetectorOperands(operation, info), c.pass);
      if (c.error.empty()) {
        EXPECT_THAT(Errors(log), ::testing::IsEmpty());
      } else {
        // Exactly one line means that the check stopped at the first rule broken instead of going
        // on with bad operands.
        EXPECT_THAT(Errors(log), ::testing::ElementsAre(c.error));
      }
    }
  }
}

// Puts each request through both the CPU and the IPU check. What separates the two is the number
// of output classes: model 17 passes for the CPU with 3667 classes and for the IPU with 64, and
// neither check takes the other's number.
TEST(OcrOperandChecksTest, RecognizersCpuAndIpu) {
  struct Case {
    const char* name;
    int32_t oem;
    uint32_t k;  // output classes in the request
    std::function<void(Operation*, std::vector<OperandRunTimeInfo>*)> change;
    bool cpu_pass, ipu_pass;
  };
  // Leaves the request as built, for the rows that vary the model and the class count alone.
  auto none = [](Operation*, std::vector<OperandRunTimeInfo>*) {};
  // Rows with a change start from model 10000 with 304 classes. The first row shows that the CPU
  // check accepts this request as it stands, so a CPU refusal comes from the change. The IPU check
  // refuses it even unchanged.
  const std::vector<Case> cases = {
      {"latin", 10000, 304, none, true, false},
      {"ja", 10002, 3667, none, true, false},
      {"zh", 10003, 7083, none, true, false},
      {"script", 10004, 16, none, true, false},
      {"latin with ja classes", 10000, 3667, none, false, false},
      {"ipu latin", 3, 64, none, false, true},
      {"ipu ja", 17, 64, none, false, true},
      {"ipu zh", 18, 64, none, false, true},
      {"ipu ja with cpu classes", 17, 3667, none, true, false},
      {"model 6 takes 304", 6, 304, none, true, false},
      {"two inputs", 10000, 304,
       [](Operation* o, std::vector<OperandRunTimeInfo>* i) {
         // With the operand list emptied, the number of inputs has to be refused before the list
         // is indexed.
         o->mutable_inputs()->RemoveLast();
         i->clear();  // no entry may be read
       },
       false, false},
      {"two outputs", 10000, 304, [](Operation* o, std::vector<OperandRunTimeInfo>*) { o->add_outputs(3); },
       false, false},
      {"input index", 10000, 304,
       [](Operation* o, std::vector<OperandRunTimeInfo>* i) {
         // The list has 4 entries, positions 0 to 3, so 4 is the smallest index that is out of
         // range.
         o->set_inputs(2, 4);
         i->resize(4);
       },
       false, false},
      {"output index", 10000, 304, [](Operation* o, std::vector<OperandRunTimeInfo>*) { o->set_outputs(0, 9); },
       false, false},
      {"input lifetime", 10000, 304,
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[2].lifetime = NO_VALUE; }, false,
       false},
      {"input type", 10000, 304,
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[2].type = TENSOR_QUANT8_ASYMM; },
       false, false},
      {"input width", 10000, 304,
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[2].dimensions[2] = 25; }, false,
       false},
      {"input rank", 10000, 304,
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[2].dimensions.push_back(1); },
       false, false},
      {"output batch", 10000, 304,
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[3].dimensions[1] = 4; }, false,
       false},
      {"output positions", 10000, 304,
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[3].dimensions[0] = 27; }, false,
       false},
      {"output lifetime", 10000, 304,
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[3].lifetime = TEMPORARY_VARIABLE; },
       false, false},
      {"output type", 10000, 304,
       [](Operation*, std::vector<OperandRunTimeInfo>* i) { (*i)[3].type = TENSOR_FLOAT32; }, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool cpu : {true, false}) {
      Operation operation = OperationOf(c.oem, {0, 1, 2}, {3});
      // Three lines of 112 by 24 bytes in, and for each of 28 positions and 3 lines a score per
      // class out. The batch stands first in the input but second in the output, which is why the
      // output batch case alters dimension 1 and the output positions case dimension 0.
      std::vector<OperandRunTimeInfo> info = {
          Operand({1}, MODEL_INPUT), Operand({1}, MODEL_INPUT), Operand({3, 112, 24}, MODEL_INPUT),
          Operand({28, 3, c.k}, MODEL_OUTPUT)};
      c.change(&operation, &info);
      ScopedLogCapture log;
      const bool pass = cpu ? VerifyRecognizerOperands(operation, info)
                            : VerifyIPURecognizerOperands(operation, info);
      EXPECT_EQ(pass, cpu ? c.cpu_pass : c.ipu_pass) << (cpu ? "cpu" : "ipu");
      const std::string check = cpu ? "VerifyRecognizerOperands" : "VerifyIPURecognizerOperands";
      const bool expect = cpu ? c.cpu_pass : c.ipu_pass;
      // The verdict is the last line logged, INFO for a pass and ERROR for a refusal. The path is
      // copied from the line itself, so just severity and text are compared.
      EXPECT_TRUE(log.lines.back() ==
                  (ScopedLogCapture::Line{expect ? base_logging::INFO : base_logging::ERROR,
                                          log.lines.back().path,
                                          check + (expect ? " pass" : " fail")}));
      // The IPU check announces itself before it examines anything, so this line comes first even
      // when the request is refused.
      if (!cpu) { EXPECT_EQ(log.lines.front().text, " checking ipu recognizer operands"); }
    }
  }
}

// A model may belong to neither family, as 4 and 19 do. RecognizerClasses still answers for such
// models and for detectors: 19 gives 16, while 4 and 10001 give 304. A class count is therefore no
// proof that a model is a recognizer.
TEST(OcrOperandChecksTest, FamiliesAndSizes) {
  struct Case {
    int32_t oem;
    bool detector, recognizer;
    uint32_t k;
  } cases[] = {{10001, true, false, 304}, {2, true, false, 304},   {10000, false, true, 304},
               {3, false, true, 304},     {10002, false, true, 3667}, {17, false, true, 3667},
               {10003, false, true, 7083}, {18, false, true, 7083}, {10004, false, true, 16},
               {19, false, false, 16},    {6, false, true, 304},   {4, false, false, 304}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oem);
    const Operation operation = OperationOf(c.oem, {}, {});
    ScopedLogCapture log;
    EXPECT_EQ(VerifyDetectorOemModel(operation), c.detector);
    EXPECT_EQ(VerifyRecognizerOemModel(operation), c.recognizer);
    // The lines are expected in the order of the two calls above, detector first. Model 19 logs
    // both, model 10000 just the detector one.
    std::vector<std::string> expected;
    if (!c.detector) expected.push_back("Not a detector model " + std::to_string(c.oem));
    if (!c.recognizer) expected.push_back("Not a recognizer model " + std::to_string(c.oem));
    EXPECT_EQ(Errors(log), expected);
    EXPECT_EQ(RecognizerClasses(c.oem), c.k);
  }
}

// The operations and the operand list are empty, so the family check has to stop the process
// before anything is indexed. EXPECT_DEATH runs each statement in a child process, and the
// parentheses are escaped because the expected text is a regular expression.
TEST(OcrOperandChecksDeathTest, AnEngineOutsideItsFamilyStopsTheProcess) {
  const std::vector<OperandRunTimeInfo> info;
  EXPECT_DEATH(VerifyDetectorOperands(OperationOf(10000, {}, {}), info),
               "Check failed: VerifyDetectorOemModel\\(operation\\) ");
  EXPECT_DEATH(VerifyRecognizerOperands(OperationOf(10001, {}, {}), info),
               "Check failed: VerifyRecognizerOemModel\\(operation\\) ");
  EXPECT_DEATH(VerifyIPURecognizerOperands(OperationOf(2, {}, {}), info),
               "Check failed: VerifyRecognizerOemModel\\(operation\\) ");
}

// The CPU engines made through the engine table from the generated settings and random blobs.
class CpuEngineTest : public ::testing::Test {
 protected:
  // The CPU operations need this variable to be made, so it is set before any engine is. The last
  // argument replaces a value inherited from the environment.
  void SetUp() override { setenv(kOcrCpuModelDirVariable, OCR_CPU_MODEL_DIR, 1); }
  void TearDown() override { unsetenv(kOcrCpuModelDirVariable); }

  // Builds weights that fit the model's networks and makes the engine through its table row, so
  // the row's choice of engine is tested too. The detector gets one pool; a recognizer gets two,
  // convolutional first and LSTM second. Each call drops the previous pools, so an engine from an
  // earlier call must be gone by then.
  std::unique_ptr<OemOperationEngine> Make(int32_t oem, const Operation& operation) {
    if (oem == 10001) {
      pools_.clear();
      pools_.push_back(std::make_unique<MemoryBuffer>(
          kernlet_testing::MakeRandomBlobFor(kOcrDetectorNetwork, 3)));
    } else {
      const Type type = CpuRecognizerType(oem);
      pools_.clear();
      pools_.push_back(
          std::make_unique<MemoryBuffer>(kernlet_testing::MakeRandomBlobFor(OcrConvNetwork(type), 4)));
      pools_.push_back(
          std::make_unique<MemoryBuffer>(kernlet_testing::MakeRandomBlobFor(OcrLstmNetwork(type), 5)));
    }
    std::vector<NnUlxBuffer*> buffers;
    for (auto& p : pools_) buffers.push_back(p.get());
    return FindOemEngineRow(oem)->make(operation, buffers);
  }

  // Owned by the fixture because engines hold plain pointers to these pools and unlock them when
  // destroyed. They outlive an engine that is local to a test body.
  std::vector<std::unique_ptr<MemoryBuffer>> pools_;
};

TEST_F(CpuEngineTest, DetectorRunsInPlaceAndRefusesWhatDoesNotFit) {
  const Operation operation = OperationOf(10001, {0, 1}, {2});
  std::unique_ptr<OemOperationEngine> engine = Make(10001, operation);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(pools_[0]->locks(), 1) << "the weights pool stays locked";
  EXPECT_EQ(engine->GetOperandSize(0), kDetectorMaxInputBytes);
  EXPECT_EQ(engine->GetOperandSize(2), kDetectorMaxOutputBytes);
  EXPECT_EQ(engine->GetOperandSize(1), 0u);

  // Two images at offset 8 of the input pool, the grids at offset 16 of the output pool.
  MemoryBuffer in(kernlet_testing::RandomBytes(8 + 2 * 65536, 9));
  // One grid is 16 * 16 * 7 = 1792 bytes, so this pool has 16 + 3584 = 3600. The input pool has 8
  // + 2 * 256 * 256 = 131080. Both operands end exactly at the end of their pools, which the
  // refusals below build on.
  MemoryBuffer out(std::vector<uint8_t>(16 + 2 * 1792, 0));
  std::vector<OperandRunTimeInfo> info = {Operand({1}, MODEL_INPUT),
                                          Operand({2, 256, 256}, MODEL_INPUT, &in, 8),
                                          Operand({2, 16, 16, 7}, MODEL_OUTPUT, &out, 16)};
  ASSERT_EQ(engine->Execute(info, nullptr), kOemSuccess);
  // Run has given back its locks on the request's pools, while the weights pool stays locked.
  EXPECT_EQ(in.locks(), 0);
  EXPECT_EQ(out.locks(), 0);
  // The same network run directly.
  auto direct = OcrOperationCpu::Create(
      Type::DETECTOR, {{pools_[0]->bytes().data(), pools_[0]->bytes().size()}});
  ASSERT_NE(direct, nullptr);
  // The expected grids come from an operation on the same weights and images without an engine, so
  // a difference points to the engine's handling of pools and offsets.
  std::vector<uint8_t> expected(2 * 1792);
  ASSERT_EQ(direct->Run({2, 256, 256}, in.bytes().data() + 8, {2, 16, 16, 7}, expected.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.bytes().begin() + 16, out.bytes().end()), expected);
  // The bytes ahead of the output offset must still be zero, which shows that writing began at the
  // offset and not at the start of the pool.
  EXPECT_EQ(std::vector<uint8_t>(out.bytes().begin(), out.bytes().begin() + 16),
            std::vector<uint8_t>(16, 0));

  // Refusals answer 4 before any byte is touched.
  struct Refusal {
    const char* name;
    // Applied to a copy of the request that has just succeeded.
    std::function<void(std::vector<OperandRunTimeInfo>*)> change;
    std::string error;
  } refusals[] = {
      {"input past its pool", [](auto* i) { (*i)[1].offset = 9; },
       "Expected the input operand's bytes to lie inside its pool; offset 9, pool 131080 bytes"},
      {"output past its pool", [](auto* i) { (*i)[2].offset = 17; },
       "Expected the output operand's bytes to lie inside its pool; offset 17, pool 3600 bytes"},
      {"offset near 2^32", [](auto* i) { (*i)[2].offset = 0xffffffffu; },
       "Expected the output operand's bytes to lie inside its pool; offset 4294967295, pool 3600 "
       "bytes"},
      {"no pool", [](auto* i) { (*i)[1].buffer = nullptr; },
       "Expected the input operand's bytes to lie inside its pool; offset 8, pool 0 bytes"},
      {"batch above the largest",
       [](auto* i) {
         (*i)[1].dimensions[0] = 101;
         (*i)[2].dimensions[0] = 101;
       },
       "Expected a batch size of 1 to 100; was 101"},
      {"batch mismatch", [](auto* i) { (*i)[2].dimensions[0] = 1; },
       "Expected input and output batch sizes to match; input was 2 output was 1"},
  };
  // Moving the input to offset 9 makes it end at 9 + 131072 = 131081, one past its pool; the
  // output at 17 ends at 3601, also one past. At offset 4294967295 a 32-bit sum with 3584 would
  // wrap to 3583 and seem to fit. A batch of 101 would overrun the pools as well, so its error
  // text shows that the batch limit is checked before the ranges.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    std::vector<OperandRunTimeInfo> bad = info;
    r.change(&bad);
    // A uniform fill makes any write to the output visible, as the earlier run left its results
    // there.
    std::fill(out.bytes().begin(), out.bytes().end(), 0x5a);
    ScopedLogCapture log;
    EXPECT_EQ(engine->Execute(bad, nullptr), kOemOperandsRefused);
    // The first line gives the reason, and the second is logged once the operands as a whole have
    // been refused.
    EXPECT_THAT(Errors(log), ::testing::ElementsAre(r.error, "Operands verification fails."));
    EXPECT_EQ(out.bytes(), std::vector<uint8_t>(out.bytes().size(), 0x5a));
  }
  // The engine must be destroyed before the count is read, since its destructor makes the matching
  // Unlock.
  engine.reset();
  EXPECT_EQ(pools_[0]->locks(), 0) << "unlocked with the engine";
}

// Repeats the run for each CPU recognizer, because the networks, the weights and the class count
// all depend on the model.
TEST_F(CpuEngineTest, RecognizersRunInPlace) {
  for (int32_t oem : {10000, 10002, 10003, 10004}) {
    SCOPED_TRACE(oem);
    const Operation operation = OperationOf(oem, {0, 1, 2}, {3});
    std::unique_ptr<OemOperationEngine> engine = Make(oem, operation);
    ASSERT_NE(engine, nullptr);
    // Both weights pools, convolutional and LSTM, stay locked while the engine lives.
    EXPECT_EQ(pools_[0]->locks(), 1);
    EXPECT_EQ(pools_[1]->locks(), 1);
    EXPECT_EQ(engine->GetOperandSize(0), kRecognizerMaxInputBytes);
    EXPECT_EQ(engine->GetOperandSize(3), kRecognizerMaxOutputBytes);
    EXPECT_EQ(engine->GetOperandSize(2), 0u);
    const uint32_t k = RecognizerClasses(oem);
    // Input and output in one pool: lines at offset 0, scores after them.
    const size_t in_bytes = 2 * 2688;
    // A line is 112 * 24 = 2688 bytes, so the scores start at 5376. For the Latin model they take
    // 28 * 2 * 304 = 17024 bytes and end exactly at the end of the pool.
    MemoryBuffer pool(kernlet_testing::RandomBytes(in_bytes + 28 * 2 * k, 17));
    std::vector<OperandRunTimeInfo> info = {
        Operand({1}, MODEL_INPUT), Operand({1}, MODEL_INPUT),
        Operand({2, 112, 24}, MODEL_INPUT, &pool, 0),
        Operand({28, 2, k}, MODEL_OUTPUT, &pool, static_cast<uint32_t>(in_bytes))};
    ASSERT_EQ(engine->Execute(info, nullptr), kOemSuccess);
    // This pool was locked once for the input and once for the output, so 0 shows that both locks
    // were returned.
    EXPECT_EQ(pool.locks(), 0);
    auto direct = OcrOperationCpu::Create(
        CpuRecognizerType(oem), {{pools_[0]->bytes().data(), pools_[0]->bytes().size()},
                                 {pools_[1]->bytes().data(), pools_[1]->bytes().size()}});
    ASSERT_NE(direct, nullptr);
    std::vector<uint8_t> expected(28 * 2 * k);
    // Reads the lines from the shared pool after the engine has run; the results agree just if the
    // engine left its input bytes as they were.
    ASSERT_EQ(direct->Run({2, 112, 24}, pool.bytes().data(), {28, 2, k}, expected.data()), 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pool.bytes().begin() + in_bytes));

    // A batch of 0 lines and an output one byte past the pool are refused.
    std::vector<OperandRunTimeInfo> empty = info;
    // Both batch dimensions are cleared, so the request is refused for being empty and not for a
    // mismatch.
    empty[2].dimensions[0] = 0;
    empty[3].dimensions[1] = 0;
    EXPECT_EQ(engine->Execute(empty, nullptr), kOemOperandsRefused);
    std::vector<OperandRunTimeInfo> past = info;
    // The scores fill the pool to its last byte, so an offset of 5377 in place of 5376 for two
    // lines already reaches outside.
    past[3].offset += 1;
    EXPECT_EQ(engine->Execute(past, nullptr), kOemOperandsRefused);
    engine.reset();
    EXPECT_EQ(pools_[0]->locks(), 0);
    EXPECT_EQ(pools_[1]->locks(), 0);
  }
}

// Covers two ways for the creation to fail, missing settings and unsuitable weights. Each must
// give no engine and leave no pool locked.
TEST_F(CpuEngineTest, AnEngineWhoseOperationCannotBeMadeIsNotMade) {
  unsetenv(kOcrCpuModelDirVariable);
  const Operation operation = OperationOf(10000, {0, 1, 2}, {3});
  EXPECT_EQ(Make(10000, operation), nullptr);
  // Create had locked the weights before the operation failed; destroying the unfinished engine
  // returned the lock.
  EXPECT_EQ(pools_[0]->locks(), 0);
  // With the settings back in place, the next failure can come just from the weights.
  setenv(kOcrCpuModelDirVariable, OCR_CPU_MODEL_DIR, 1);
  // Weights swapped: the LSTM blob is refused by the convolutional network.
  pools_.clear();
  // These pools are made by hand because Make puts the weights in the right order.
  MemoryBuffer lstm(kernlet_testing::MakeRandomBlobFor("KernletLatinLstmQuant", 1));
  MemoryBuffer conv(kernlet_testing::MakeRandomBlobFor("KernletLatinConvQuant", 1));
  ScopedLogCapture log;
  // Position in the list decides the use: the first pool is taken as the convolutional weights,
  // and here it holds the LSTM blob.
  EXPECT_EQ(FindOemEngineRow(10000)->make(operation, {&lstm, &conv}), nullptr);
  EXPECT_THAT(Errors(log), ::testing::Contains("Failed to prepare for the operation, error 2"));
  // Both pools are locked before the operation is attempted, so both counts have to come back to
  // 0.
  EXPECT_EQ(lstm.locks(), 0);
  EXPECT_EQ(conv.locks(), 0);
}

}  // namespace
}  // namespace tessarel_nn
