/*
 * Checks the operands of an OCR operation before an engine runs it, and gives the largest byte
 * size to report for an operand. The functions share no state: each works from the operation's
 * operand indices and the run-time list they point into. An engine first has the detector or
 * recognizer check confirm the model number, indices, lifetimes, types and shapes.
 * VerifyOperandPools comes after that, since it indexes the list without bounds checks and adds
 * the limits the shapes don't carry: batch size and pool size. Refusals are logged and returned as
 * false, but a wrong model number stops the process.
 */
#include "ml/netrund/ocr_utils.h"

#include "base/logging.h"

namespace tessarel_nn {

namespace {

bool IsDetectorModel(int32_t n) { return n == 10001 || n == 2; }

bool IsRecognizerModel(int32_t n) {
  switch (n) {
    case 10000:
    case 3:
    case 10002:
    case 10003:
    case 10004:
    case 17:
    case 18:
    case 6:
      return true;
    default:
      return false;
  }
}

// The recognizer conditions, in order; an index outside the list answers false before any entry
// is read.
bool RecognizerOperandsMatch(const Operation& operation,
                             const std::vector<OperandRunTimeInfo>& info, uint32_t classes) {
  // The counts come first because inputs(2) and outputs(0) are read right after.
  if (operation.inputs_size() != 3 || operation.outputs_size() != 1) return false;
  const uint32_t in = operation.inputs(2);
  const uint32_t out = operation.outputs(0);
  if (in >= info.size() || out >= info.size()) return false;
  const OperandRunTimeInfo& input = info[in];
  const OperandRunTimeInfo& output = info[out];
  if (input.lifetime != MODEL_INPUT || input.type != TENSOR_OEM_BYTE) return false;
  if (input.dimensions.size() != 3 || input.dimensions[1] != kLineHeight ||
      input.dimensions[2] != kLineWidth) {
    return false;
  }
  // The line count is free but must agree on both sides: for model 17, 9 input lines need an
  // output of {28, 9, 3667}, and 10 in the middle is refused. Zero lines match here; on the IPU
  // path VerifyOperandPools refuses them.
  const uint32_t n = input.dimensions[0];
  return output.lifetime == MODEL_OUTPUT && output.type == TENSOR_OEM_BYTE &&
         output.dimensions == std::vector<uint32_t>{kLinePositions, n, classes};
}

// a x b x ... in 64 bits; false when it does not fit.
bool Product(const std::vector<uint32_t>& dims, uint64_t* out) {
  // An empty list gives 1, and a zero dimension gives 0.
  uint64_t p = 1;
  for (uint32_t d : dims) {
    // Tests by division before multiplying, as the product itself would wrap unnoticed. Three
    // dimensions of 4294967295 pass the second step but fail the third, where the limit is
    // 4294967297. The zero test keeps the division defined.
    if (d != 0 && p > UINT64_MAX / d) return false;
    p *= d;
  }
  *out = p;
  return true;
}

// The order of the tests matters: the buffer is tested before it is read, and bytes is known to be
// at most the pool size before it is subtracted, so the unsigned difference can't wrap. With a
// 24192-byte pool made for 9 lines of 2688 bytes, 10 lines need 26880 and are refused even at
// offset 0.
bool FitsPool(const OperandRunTimeInfo& entry, const char* name) {
  uint64_t bytes = 0;
  if (entry.buffer == nullptr || !Product(entry.dimensions, &bytes) ||
      bytes > entry.buffer->GetSizeBytes() ||
      entry.offset > entry.buffer->GetSizeBytes() - bytes) {
    LOG(ERROR) << "Expected the " << name << " operand's bytes to lie inside its pool; offset "
               << entry.offset << ", pool "
               << (entry.buffer == nullptr ? 0 : entry.buffer->GetSizeBytes()) << " bytes";
    return false;
  }
  return true;
}

}  // namespace

// Compares the index with input 0 and output 0 only; any other operand gets 0. Input 0 wins if
// both roles name the same operand.
uint32_t LargestOperandSize(const Operation& operation, int32_t operand_index, uint32_t input_bytes,
                            uint32_t output_bytes) {
  if (operation.inputs_size() > 0 && operand_index == static_cast<int32_t>(operation.inputs(0))) {
    return input_bytes;
  }
  if (operation.outputs_size() > 0 && operand_index == static_cast<int32_t>(operation.outputs(0))) {
    return output_bytes;
  }
  return 0;
}

// Unlisted numbers get 304 rather than an error, so callers must check the model number first, as
// VerifyRecognizerOperands does.
uint32_t RecognizerClasses(int32_t oem_model) {
  switch (oem_model) {
    case 10002:
    case 17:
      return 3667;
    case 10003:
    case 18:
      return 7083;
    case 10004:
    case 19:
      return 16;
    default:
      return 304;
  }
}

bool VerifyDetectorOemModel(const Operation& operation) {
  if (IsDetectorModel(operation.oemmodel())) return true;
  LOG(ERROR) << "Not a detector model " << operation.oemmodel();
  return false;
}

bool VerifyRecognizerOemModel(const Operation& operation) {
  if (IsRecognizerModel(operation.oemmodel())) return true;
  LOG(ERROR) << "Not a recognizer model " << operation.oemmodel();
  return false;
}

// Compares the number of dimensions first, so the loop can index both lists, and logs only the
// first mismatch.
bool CheckDimensions(const std::vector<uint32_t>& expected, const std::vector<uint32_t>& actual,
                     const std::string& name) {
  if (expected.size() != actual.size()) {
    LOG(ERROR) << name << " dimensions are invalid;" << " expected " << expected.size()
               << " dimensions " << " was " << actual.size();
    return false;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != actual[i]) {
      LOG(ERROR) << name << " dimensions are invalid at position " << i << "; expected "
                 << expected[i] << " was " << actual[i];
      return false;
    }
  }
  return true;
}

bool VerifyDetectorOperands(const Operation& operation,
                            const std::vector<OperandRunTimeInfo>& info) {
  CHECK(VerifyDetectorOemModel(operation));
  if (operation.inputs_size() != 2) {
    LOG(ERROR) << "Expected operation to have " << 2 << " inputs, was " << operation.inputs_size();
    return false;
  }
  // Covers both inputs, although only input 1 is examined further.
  for (uint32_t index : operation.inputs()) {
    if (index >= info.size()) {
      LOG(ERROR) << "Invalid input operand index; was " << index << " while there are "
                 << info.size() << " in the input operands list";
      return false;
    }
  }
  const OperandRunTimeInfo& input = info[operation.inputs(1)];
  if (input.lifetime != MODEL_INPUT) {
    LOG(ERROR) << "Expected input operand lifetime of MODEL_INPUT; was " << input.lifetime;
    return false;
  }
  if (input.type != TENSOR_OEM_BYTE) {
    LOG(ERROR) << "Expected input operand type of OEM_BYTE; was " << input.type;
    return false;
  }
  // Guards the read of dimensions[0] below. A longer shape gets past this and is refused by
  // CheckDimensions for its count.
  if (input.dimensions.size() < 3) {
    LOG(ERROR) << "Expected " << 3 << " input dimensions, was" << input.dimensions.size();
    return false;
  }
  // The operand's own first dimension is passed as the expected one, so any batch size passes and
  // only the image edges are tested.
  if (!CheckDimensions({input.dimensions[0], kDetectorImageEdge, kDetectorImageEdge},
                       input.dimensions, "input")) {
    return false;
  }
  if (operation.outputs_size() != 1) {
    LOG(ERROR) << "Expected operation to have " << 1 << " outputs, was "
               << operation.outputs_size();
    return false;
  }
  if (operation.outputs(0) >= info.size()) {
    LOG(ERROR) << "Invalid output operand index; was " << operation.outputs(0)
               << " while there are " << info.size() << " in the output operands list";
    return false;
  }
  const OperandRunTimeInfo& output = info[operation.outputs(0)];
  if (output.lifetime != MODEL_OUTPUT) {
    LOG(ERROR) << "Expected output operand lifetime of MODEL_OUTPUT; was " << output.lifetime;
    return false;
  }
  if (output.type != TENSOR_OEM_BYTE) {
    LOG(ERROR) << "Expected output operand type of OEM_BYTE; was " << output.type;
    return false;
  }
  if (output.dimensions.size() < 4) {
    LOG(ERROR) << "Expected " << 4 << " output dimensions, was" << output.dimensions.size();
    return false;
  }
  if (!CheckDimensions(
          {output.dimensions[0], kDetectorGridEdge, kDetectorGridEdge, kDetectorGridDepth},
          output.dimensions, "output")) {
    return false;
  }
  if (input.dimensions[0] != output.dimensions[0]) {
    LOG(ERROR) << "Expected input and output batch sizes to match;" << " input was "
               << input.dimensions[0] << " output was " << output.dimensions[0];
    return false;
  }
  // The batches are equal by now, so testing the input covers the output too.
  if (input.dimensions[0] == 0) {
    LOG(ERROR) << "Expected a batch of at least 1 image; was 0";
    return false;
  }
  return true;
}

bool VerifyRecognizerOperands(const Operation& operation,
                              const std::vector<OperandRunTimeInfo>& info) {
  CHECK(VerifyRecognizerOemModel(operation));
  const bool pass =
      RecognizerOperandsMatch(operation, info, RecognizerClasses(operation.oemmodel()));
  if (pass) {
    LOG(INFO) << "VerifyRecognizerOperands" << " pass";
  } else {
    // This one line stands for every failed condition; the log doesn't tell which.
    LOG(ERROR) << "VerifyRecognizerOperands" << " fail";
  }
  return pass;
}

// Expects the same class count for every model, so an output of 3667 classes, right for model 17
// in VerifyRecognizerOperands, is refused here.
bool VerifyIPURecognizerOperands(const Operation& operation,
                                 const std::vector<OperandRunTimeInfo>& info) {
  CHECK(VerifyRecognizerOemModel(operation));
  LOG(INFO) << " checking ipu recognizer operands";
  const bool pass = RecognizerOperandsMatch(operation, info, kIpuRecognizerClasses);
  if (pass) {
    LOG(INFO) << "VerifyIPURecognizerOperands" << " pass";
  } else {
    LOG(ERROR) << "VerifyIPURecognizerOperands" << " fail";
  }
  return pass;
}

// The operand indices must already have been verified. The pool checks use the operands' own
// dimensions, not `batch`, so `batch` should be the one those dimensions hold.
bool VerifyOperandPools(const Operation& operation, const std::vector<OperandRunTimeInfo>& info,
                        int input_role, uint32_t batch, uint32_t max_batch) {
  if (batch < 1 || batch > max_batch) {
    LOG(ERROR) << "Expected a batch size of 1 to " << max_batch << "; was " << batch;
    return false;
  }
  // The output is not examined once the input fails, so a refusal logs a single error.
  return FitsPool(info[operation.inputs(input_role)], "input") &&
         FitsPool(info[operation.outputs(0)], "output");
}

}  // namespace tessarel_nn
