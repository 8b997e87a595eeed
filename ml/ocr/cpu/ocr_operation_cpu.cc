/*
 * Makes an OCR operation for one of five types and runs its networks on the calling thread. Create
 * chooses the class, takes the model directory from the environment and hands over to Prepare,
 * which reads the settings file, makes the networks it names and reserves scratch memory for the
 * largest batch. Run then checks the request's dimensions against the networks before it computes
 * anything. The scratch areas belong to the operation and are reused by each run without a lock,
 * so runs of one operation must not overlap.
 */
#include "ml/ocr/cpu/ocr_operation_cpu.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <climits>
#include <cstring>

#include "base/logging.h"
#include "gemmlowp/public/gemmlowp.h"

namespace tessarel_nn {

using ocr::glyphon::KernletModelInterface;

// Any failure to open gives NotFound and a failed read gives DataLoss; after a failed read `out`
// still holds the bytes read before it.
absl::Status GetContents(const std::string& path, std::string* out, const GetContentsOptions&) {
  out->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::NotFoundError(path + ": " + strerror(errno));
  struct stat st;
  // The size only saves reallocations. The loop below reads until end of file, so a file whose
  // reported size is 0 or out of date is still read whole.
  if (fstat(fd, &st) == 0 && st.st_size > 0) out->reserve(static_cast<size_t>(st.st_size));
  constexpr size_t kChunk = 65536;
  std::string chunk(kChunk, '\0');
  absl::Status status;
  for (;;) {
    const ssize_t n = read(fd, &chunk[0], kChunk);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      status = absl::DataLossError(path + ": " + strerror(errno));
      // Leaves the loop instead of returning, so that the descriptor is closed below.
      break;
    }
    if (n == 0) break;
    out->append(chunk.data(), static_cast<size_t>(n));
  }
  close(fd);
  return status;
}

std::string SettingsFilePath(const std::string& file_name, const std::string& dir) {
  // The empty test has to come first in both checks: an empty name is not absolute and gives just
  // the directory with its slash, and back() must not be called on an empty `dir`.
  if (!file_name.empty() && file_name[0] == '/') return file_name;
  if (dir.empty()) return file_name;
  if (dir.back() == '/') return dir + file_name;
  return dir + "/" + file_name;
}

ScratchArea::~ScratchArea() {
  if (memory_ != nullptr) munmap(memory_, size_);
}

// Gives up the old area before mapping a new one, so nothing is carried over, and after a failure
// get() returns null.
bool ScratchArea::Reserve(size_t alignment, size_t bytes) {
  if (memory_ != nullptr) munmap(memory_, size_);
  memory_ = nullptr;
  size_ = 0;
  // mmap returns page-aligned addresses. With 4096-byte pages an alignment of 64 is met without
  // further work, while 8192 could not be promised and is refused.
  if (alignment > static_cast<size_t>(sysconf(_SC_PAGESIZE))) return false;
  // mmap refuses a length of 0, so an empty request maps one byte and get() is still not null.
  const size_t length = bytes == 0 ? 1 : bytes;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  memory_ = static_cast<uint8_t*>(p);
  size_ = length;
  return true;
}

const char* OcrOperationCpu::SettingsFileName(OcrOperationType type) {
  switch (type) {
    case OcrOperationType::DETECTOR:
      return "kernlet_detector_client_test.bincfg";
    case OcrOperationType::LATIN_RECOGNIZER:
      return "kernlet_lstm_recognizer_latin_0.2_quant.bincfg";
    case OcrOperationType::JA_RECOGNIZER:
      return "kernlet_lstm_recognizer_ja_0.1.bincfg";
    case OcrOperationType::ZH_RECOGNIZER:
      return "kernlet_lstm_recognizer_zh_0.1.bincfg";
    case OcrOperationType::SCRIPT_DETECTOR:
      return "kernlet_script_detector_0.1.bincfg";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return nullptr;
}

std::unique_ptr<OcrOperationCpu> OcrOperationCpu::Create(OcrOperationType type,
                                                         const std::vector<ModelData>& model_data) {
  std::unique_ptr<OcrOperationCpu> operation;
  switch (type) {
    case OcrOperationType::DETECTOR:
      operation = std::make_unique<OcrDetectorCpu>();
      break;
    case OcrOperationType::LATIN_RECOGNIZER:
    case OcrOperationType::JA_RECOGNIZER:
    case OcrOperationType::ZH_RECOGNIZER:
      operation = std::make_unique<OcrRecognizerCpu>();
      break;
    case OcrOperationType::SCRIPT_DETECTOR:
      operation = std::make_unique<OcrScriptDetectorCpu>();
      break;
  }
  // An unknown type has to leave here: SettingsFileName would return null for it, and Prepare
  // takes a std::string, which must not be made from null.
  if (operation == nullptr) return nullptr;
  const char* dir = getenv(kOcrCpuModelDirVariable);
  if (dir == nullptr) {
    LOG(ERROR) << kOcrCpuModelDirVariable << " not defined";
    return nullptr;
  }
  // On any status but 0 the half-prepared operation is destroyed on return, so a caller gets
  // either a usable operation or null.
  const int status = operation->Prepare(SettingsFileName(type), dir, model_data);
  if (status != 0) {
    LOG(ERROR) << "Failed to prepare for the operation, error " << status;
    return nullptr;
  }
  return operation;
}

namespace {

// Reserves `per_item` x `batch` bytes; false with an ERROR line when the memory cannot be had.
bool ReserveFor(ScratchArea* area, int alignment, int64_t per_item, int batch) {
  const int64_t bytes = per_item * batch;  // both bounded by the network tables
  // A negative size is caught before the cast, which would turn it into a huge unsigned one.
  if (per_item < 0 || !area->Reserve(static_cast<size_t>(alignment), static_cast<size_t>(bytes))) {
    LOG(ERROR) << "Could not reserve " << bytes << " bytes of scratch memory";
    return false;
  }
  return true;
}

// Reads the settings file into `settings_`; a file that cannot be read or parsed stops the process
// (the files are installed with the system).
template <typename Settings>
void ReadSettingsFile(const std::string& settings_file_name, const std::string& model_dir,
                      Settings& settings_) {  // NOLINT: named as the member it fills
  const std::string settings_file = SettingsFilePath(settings_file_name, model_dir);
  std::string settings_string;
  CHECK(GetContents(settings_file, &settings_string, Defaults()).ok());
  CHECK(settings_.ParseFromString(settings_string));
}

// The matrix-multiplication context of one run: all arithmetic on the calling thread.
struct OneThreadContext {
  OneThreadContext() { context.set_max_num_threads(1); }
  gemmlowp::GemmContext context;
};

}  // namespace

OcrDetectorCpu::~OcrDetectorCpu() = default;

int OcrDetectorCpu::Prepare(const std::string& settings_file_name, const std::string& model_dir,
                            const std::vector<ModelData>& model_data) {
  // A model that is set marks the operation as prepared, so a repeated call returns before it
  // looks at its arguments.
  if (model_ != nullptr) return 0;
  // The count is checked before the file is read and before model_data[0] is touched.
  if (model_data.size() != 1) return 3;
  ReadSettingsFile(settings_file_name, model_dir, settings_);
  model_ = ocr::glyphon::CreateKernletModel(settings_.model_name(), model_data[0].data,
                                            model_data[0].size);
  if (model_ == nullptr) {
    LOG(ERROR) << "No model " << settings_.model_name();
    return 2;
  }
  if (!ReserveFor(&scratch_, model_->ScratchAlignment(), model_->ScratchBytesPerBatch(),
                  kMaxDetectorBatch)) {
    // Without this the next Prepare would answer 0 for an operation that has no scratch memory.
    model_.reset();
    return 2;
  }
  return 0;
}

// The request lists its dimensions outermost first, the network innermost first, so the checks
// compare them in reverse. An input of {3, 256, 256} is three images, with sizes[1] compared to
// the last dimension and sizes[2] to the middle one.
int OcrDetectorCpu::Run(const std::vector<uint32_t>& input_dims, const uint8_t* input,
                        const std::vector<uint32_t>& output_dims, uint8_t* output) {
  const std::vector<int64_t> input_dimensions(input_dims.begin(), input_dims.end());
  const std::vector<int64_t> output_dimensions(output_dims.begin(), output_dims.end());
  CHECK(model_ != nullptr);
  CHECK(input_dimensions.size() == 3);
  // Clamped before narrowing to int: 4294967295 becomes 2147483647, which the range check below
  // refuses.
  const int batch_size = static_cast<int>(std::min<int64_t>(input_dimensions[0], INT32_MAX));
  CHECK(batch_size >= 1 && batch_size <= kMaxDetectorBatch);
  Dims<4> in_dims;
  model_->InputDims(&in_dims);
  CHECK_EQ(in_dims.sizes[0], 1);
  CHECK_EQ(in_dims.sizes[1], input_dimensions[2]);
  CHECK_EQ(in_dims.sizes[2], input_dimensions[1]);
  CHECK_EQ(in_dims.sizes[3], 1);
  Dims<4> out_dims;
  // The network describes a single item, so strides[3] is the size of one image's output: for an
  // output of {n, 16, 16, 7} it must be 16 x 16 x 7 = 1792.
  model_->OutputDims(&out_dims);
  CHECK_EQ(out_dims.sizes[3], 1);
  CHECK(output_dimensions.size() == 4);
  CHECK_EQ(batch_size, output_dimensions[0]);
  // The engines' operand checks have fixed these to the grid's sizes before a run.
  CHECK_EQ(out_dims.strides[3], output_dimensions[1] * output_dimensions[2] * output_dimensions[3]);
  OneThreadContext gemm;
  LOG(INFO) << "Detector CPU session begins, batch size " << batch_size;
  CHECK(model_->Run(input, output, scratch_.get(), &gemm.context, batch_size));
  LOG(INFO) << "Detector CPU session ends.";
  return 0;
}

OcrLineNetworksCpu::~OcrLineNetworksCpu() = default;

// Expects exactly two buffers, the convolutional weights first and the LSTM weights second; both
// callers check the count. Each failure clears whatever networks were made, so Prepared() stays
// false and a later Prepare starts afresh.
int OcrLineNetworksCpu::PrepareNetworks(
    const std::vector<ModelData>& model_data,
    const ocr::glyphon::TensorflowLstmClientSettings& lstm_client) {
  conv_model_ = ocr::glyphon::CreateKernletModel(lstm_client.conv_model_name(),
                                                 model_data[0].data, model_data[0].size);
  if (conv_model_ == nullptr) {
    LOG(ERROR) << "No model " << lstm_client.conv_model_name();
    return 2;
  }
  // A network can be made from its name and weights and still be of the wrong kind for its place,
  // so the kind is asked separately for both.
  if (conv_model_->IsLstm()) {
    LOG(ERROR) << "Bad conv model!";
    conv_model_.reset();
    return 2;
  }
  lstm_model_ = ocr::glyphon::CreateKernletModel(lstm_client.lstm_model_name(),
                                                 model_data[1].data, model_data[1].size);
  if (lstm_model_ == nullptr) {
    LOG(ERROR) << "No model " << lstm_client.lstm_model_name();
    conv_model_.reset();
    return 2;
  }
  if (!lstm_model_->IsLstm()) {
    LOG(ERROR) << "Bad lstm model!";
    lstm_model_.reset();
    conv_model_.reset();
    return 2;
  }
  Dims<4> conv_out_dims, lstm_in_dims;
  conv_model_->OutputDims(&conv_out_dims);
  lstm_model_->InputDims(&lstm_in_dims);
  // Per line, the convolution's output needs all its columns (strides[3]), but the LSTM's input
  // only one column (sizes[0]), since it is refilled at each step.
  if (!ReserveFor(&conv_scratch_, conv_model_->ScratchAlignment(),
                  conv_model_->ScratchBytesPerBatch(), kMaxRecognizerBatch) ||
      !ReserveFor(&conv_output_, conv_model_->ScratchAlignment(), conv_out_dims.strides[3],
                  kMaxRecognizerBatch) ||
      !ReserveFor(&lstm_scratch_, lstm_model_->ScratchAlignment(),
                  lstm_model_->ScratchBytesPerBatch(), kMaxRecognizerBatch) ||
      !ReserveFor(&lstm_input_, lstm_model_->ScratchAlignment(), lstm_in_dims.sizes[0],
                  kMaxRecognizerBatch)) {
    lstm_model_.reset();
    conv_model_.reset();
    return 2;
  }
  return 0;
}

// The batch is the first dimension of the input but the second of the output: {3, 112, 24} goes in
// and {28, 3, classes} comes out, grouped by step.
int OcrLineNetworksCpu::Run(const std::vector<uint32_t>& input_dims, const uint8_t* input,
                            const std::vector<uint32_t>& output_dims, uint8_t* output) {
  const std::vector<int64_t> input_dimensions(input_dims.begin(), input_dims.end());
  const std::vector<int64_t> output_dimensions(output_dims.begin(), output_dims.end());
  CHECK(Prepared());
  CHECK(input_dimensions.size() == 3);
  CHECK(output_dimensions.size() == 3);
  const int batch_size = static_cast<int>(std::min<int64_t>(input_dimensions[0], INT32_MAX));
  CHECK(batch_size >= 1 && batch_size <= kMaxRecognizerBatch);
  CHECK_EQ(batch_size, output_dimensions[1]);
  Dims<4> conv_in_dims, conv_out_dims, lstm_in_dims, lstm_out_dims;
  conv_model_->InputDims(&conv_in_dims);
  CHECK_EQ(conv_in_dims.sizes[1], input_dimensions[2]);
  CHECK_EQ(conv_in_dims.sizes[2], input_dimensions[1]);
  CHECK_EQ(conv_in_dims.sizes[3], 1);
  conv_model_->OutputDims(&conv_out_dims);
  CHECK_EQ(conv_out_dims.sizes[3], 1);
  lstm_model_->InputDims(&lstm_in_dims);
  CHECK_EQ(lstm_in_dims.sizes[3], 1);
  const int lstm_input_dim = lstm_in_dims.sizes[0];

  OneThreadContext gemm;
  const size_t conv_item = static_cast<size_t>(conv_out_dims.strides[3]);
  uint8_t* conv_output = conv_output_.get();
  // Clears only the part this batch uses, not the whole area reserved for 1000 lines.
  memset(conv_output, 0, conv_item * static_cast<size_t>(batch_size));
  LOG(INFO) << "Recgonizer CPU conv session begins, batch size " << batch_size;
  CHECK(conv_model_->Run(input, conv_output, conv_scratch_.get(), &gemm.context,
                         batch_size));
  LOG(INFO) << "Recgonizer CPU conv session ends";

  lstm_model_->OutputDims(&lstm_out_dims);
  const int num_classes = lstm_out_dims.sizes[0];
  CHECK_EQ(num_classes, output_dimensions[2]);
  const int num_outputs = conv_out_dims.sizes[2];
  CHECK_EQ(num_outputs, output_dimensions[0]);
  uint8_t* lstm_scratch = lstm_scratch_.get();
  // The recurrent state lives in the scratch area. It is reset once per run, so it carries over
  // from step to step but not from an earlier request.
  lstm_model_->ResetLstmState(lstm_scratch, batch_size);
  CHECK_EQ(lstm_in_dims.strides[3], lstm_input_dim);
  const int conv_column_size = conv_out_dims.strides[2];
  // One feature column must be exactly one LSTM input; the copy in the loop below relies on this
  // to fill each line's slot without running into the next.
  CHECK_EQ(conv_column_size, lstm_input_dim);
  uint8_t* lstm_input = lstm_input_.get();
  memset(lstm_input, 0, static_cast<size_t>(lstm_input_dim) * static_cast<size_t>(batch_size));
  CHECK(conv_model_->IsQuantized()) << "Float CNN with quantized LSTM unsupported";
  LOG(INFO) << LstmBeginText() << batch_size;
  // With 304 classes and 3 lines a step takes 912 bytes, so step 5 starts at byte 4560 of the
  // output.
  const size_t step_bytes = static_cast<size_t>(num_classes) * static_cast<size_t>(batch_size);
  // Steps form the outer loop because one LSTM call moves all lines on by one step, and each step
  // needs the state left by the one before.
  for (int t = 0; t < num_outputs; ++t) {
    // The convolution stores all columns of a line together, while the LSTM wants column t of all
    // lines side by side, so the columns are gathered here.
    for (int b = 0; b < batch_size; ++b) {
      memcpy(lstm_input + static_cast<size_t>(b) * lstm_input_dim,
             conv_output + static_cast<size_t>(b) * conv_item +
                 static_cast<size_t>(t) * conv_column_size,
             static_cast<size_t>(conv_column_size));
    }
    CHECK(lstm_model_->Run(lstm_input, output + static_cast<size_t>(t) * step_bytes, lstm_scratch,
                           &gemm.context, batch_size));
  }
  LOG(INFO) << LstmEndText();
  return 0;
}

OcrRecognizerCpu::~OcrRecognizerCpu() = default;

int OcrRecognizerCpu::Prepare(const std::string& settings_file_name, const std::string& model_dir,
                              const std::vector<ModelData>& model_data) {
  if (Prepared()) return 0;
  if (model_data.size() != 2) return 3;
  ReadSettingsFile(settings_file_name, model_dir, settings_);
  // Settings without an lstm_client still give a message here, with the default network names.
  return PrepareNetworks(model_data, settings_.lstm_client());
}

OcrScriptDetectorCpu::~OcrScriptDetectorCpu() = default;

int OcrScriptDetectorCpu::Prepare(const std::string& settings_file_name,
                                  const std::string& model_dir,
                                  const std::vector<ModelData>& model_data) {
  if (Prepared()) return 0;
  // The only caller passes two entries; any other count is refused like the recognizer's.
  if (model_data.size() != 2) return 3;
  ReadSettingsFile(settings_file_name, model_dir, settings_);
  ocr::glyphon::TensorTextClassifierSettings text_classifier_settings;
  // The classifier settings are a serialized message inside the settings message, so they need a
  // second parse, and bytes that fail it stop the process as a bad file does.
  CHECK(text_classifier_settings.ParseFromString( settings_.classifier_settings()));
  return PrepareNetworks(model_data, text_classifier_settings.lstm_client());
}

}  // namespace tessarel_nn
