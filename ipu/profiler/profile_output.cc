#include "ipu/profiler/profile_output.h"

#include <fcntl.h>

#include <cstdint>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>

#include "base/logging.h"

namespace profile_output {
namespace {

// How many of the profile locks (a slot's lock, an output's lock) this thread holds. A fatal
// check raised while one is held cannot flush without waiting on itself.
thread_local int profile_locks_held = 0;

class HeldMarker {
 public:
  HeldMarker() { ++profile_locks_held; }
  ~HeldMarker() { --profile_locks_held; }
  HeldMarker(const HeldMarker&) = delete;
  HeldMarker& operator=(const HeldMarker&) = delete;
};

void ReportWriteError(const std::string& path, int error) {
  LOG(ERROR) << "Could not write profile records to " << path << ": "
             << base_logging::StrError(error);
}

}  // namespace

// One open profile file: a buffered file stream with a coded stream on top of it.
class ProfileOutput {
 public:
  ProfileOutput(int fd, std::string path) : path_(std::move(path)), file_(fd) {
    file_.SetCloseOnDelete(true);
    coded_ = std::make_unique<google::protobuf::io::CodedOutputStream>(&file_);
  }

  // Flushes and closes the file; a write error not reported yet is logged.
  ~ProfileOutput() {
    int error = 0;
    {
      absl::MutexLock lock(&mutex_);
      HeldMarker held;
      coded_.reset();  // hands the unused part of its buffer back to the file stream
      // Closed here to see the result; the stream must then not close it again.
      file_.SetCloseOnDelete(false);
      if (!file_.Close()) error = FirstError();
    }
    if (error != 0) ReportWriteError(path_, error);
  }

  const std::string& path() const { return path_; }

  // Returns the error to report when this append met the file's first write error, else 0.
  int Write(const google::protobuf::MessageLite& record) {
    absl::MutexLock lock(&mutex_);
    HeldMarker held;
    const size_t size = record.ByteSizeLong();
    coded_->WriteVarint32(static_cast<uint32_t>(size));
    record.SerializeWithCachedSizes(coded_.get());
    return coded_->HadError() ? FirstError() : 0;
  }

  // Pushes the buffered bytes to the file; the same error rule as Write.
  int Flush() {
    absl::MutexLock lock(&mutex_);
    HeldMarker held;
    coded_->Trim();
    if (coded_->HadError() || !file_.Flush()) return FirstError();
    return 0;
  }

 private:
  // The stream's error number the first time a write error is seen, 0 afterwards.
  int FirstError() {
    if (error_reported_) return 0;
    error_reported_ = true;
    const int error = file_.GetErrno();
    return error != 0 ? error : EIO;
  }

  const std::string path_;
  absl::Mutex mutex_;
  google::protobuf::io::FileOutputStream file_;
  std::unique_ptr<google::protobuf::io::CodedOutputStream> coded_;
  bool error_reported_ = false;
};

class FatalFlushListener : public base_logging::LogListener {
 public:
  explicit FatalFlushListener(ProfileOutputSlot* slot) : slot_(slot) {}
  void Deliver(const base_logging::LogRecord& record) override {
    if (record.severity == base_logging::FATAL) slot_->Flush();
  }
  void WaitUntilDelivered() override {}

 private:
  ProfileOutputSlot* slot_;
};

ProfileOutputSlot::ProfileOutputSlot() = default;

ProfileOutputSlot::~ProfileOutputSlot() {
  Close();
  if (fatal_flush_ != nullptr) base_logging::RemoveLogListener(fatal_flush_.get());
}

bool ProfileOutputSlot::SetOutputFile(const std::string& path) {
  std::unique_ptr<ProfileOutput> previous;
  {
    absl::MutexLock lock(&mutex_);
    HeldMarker held;
    if (output_ != nullptr && path == path_) return true;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    path_ = path;
    previous = std::move(output_);
    output_ = std::make_unique<ProfileOutput>(fd, path);
    enabled_.store(true, std::memory_order_release);
  }
  // Appenders reach an output only under the lock, so the previous one is ours alone now.
  previous.reset();
  RegisterFatalFlush();
  return true;
}

void ProfileOutputSlot::Close() {
  std::unique_ptr<ProfileOutput> previous;
  {
    absl::MutexLock lock(&mutex_);
    HeldMarker held;
    previous = std::move(output_);
    enabled_.store(false, std::memory_order_release);
  }
  previous.reset();
}

void ProfileOutputSlot::Append(const google::protobuf::MessageLite& record) {
  int error = 0;
  std::string path;
  {
    absl::ReaderMutexLock lock(&mutex_);
    HeldMarker held;
    if (output_ == nullptr) return;
    error = output_->Write(record);
    if (error != 0) path = output_->path();
  }
  if (error != 0) ReportWriteError(path, error);
}

void ProfileOutputSlot::Flush() {
  if (profile_locks_held > 0) return;
  int error = 0;
  std::string path;
  {
    absl::ReaderMutexLock lock(&mutex_);
    HeldMarker held;
    if (output_ == nullptr) return;
    error = output_->Flush();
    if (error != 0) path = output_->path();
  }
  if (error != 0) ReportWriteError(path, error);
}

void ProfileOutputSlot::RegisterFatalFlush() {
  // Registered outside the slot's lock: a fatal message on another thread may be holding the
  // log sinks while it waits for that lock.
  absl::call_once(fatal_flush_once_, [this] {
    fatal_flush_ = std::make_unique<FatalFlushListener>(this);
    base_logging::AddLogListener(fatal_flush_.get());
  });
}

}  // namespace profile_output
