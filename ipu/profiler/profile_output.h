// The output side of a profile file, shared by the profilers of both coprocessor programs.
//
// A profile file is a plain sequence of records, each written as its byte length (a 32-bit
// varint) followed by the serialised record. ProfileOutputSlot holds the current file of a
// process: it opens and switches files, appends records so that they never interleave, and
// writes what is still buffered when the file is replaced or closed, when the process exits and
// when a fatal check is about to end it. Write errors are logged once per file at ERROR; records
// that cannot be written are lost.
#ifndef IPU_PROFILER_PROFILE_OUTPUT_H_
#define IPU_PROFILER_PROFILE_OUTPUT_H_

#include <atomic>
#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>

#include "absl/base/call_once.h"
#include "absl/synchronization/mutex.h"

namespace profile_output {

class ProfileOutput;
class FatalFlushListener;

class ProfileOutputSlot {
 public:
  ProfileOutputSlot();
  // Flushes and closes the output, if any.
  ~ProfileOutputSlot();
  ProfileOutputSlot(const ProfileOutputSlot&) = delete;
  ProfileOutputSlot& operator=(const ProfileOutputSlot&) = delete;

  // With an output open on `path` already: true, nothing changes. Otherwise opens `path`
  // write-only, created with mode 0600 and truncated; on failure returns false and keeps the
  // current output. On success the new file becomes the output and the previous one, if any, is
  // flushed and closed.
  bool SetOutputFile(const std::string& path);
  // Flushes and closes the output, if any; records are dropped afterwards.
  void Close();
  // True while an output is open.
  bool IsEnabled() const { return enabled_.load(std::memory_order_acquire); }
  // Appends one record (length, then bytes) to the output; drops it when there is none. The
  // record's completeness is not checked.
  void Append(const google::protobuf::MessageLite& record);
  // Writes the buffered records of the output to its file. Used on the way to a fatal abort; a
  // thread that is inside one of this slot's operations skips it.
  void Flush();

 private:
  void RegisterFatalFlush();

  absl::Mutex mutex_;
  std::string path_;                       // guarded by mutex_
  std::unique_ptr<ProfileOutput> output_;  // guarded by mutex_
  std::atomic<bool> enabled_{false};
  absl::once_flag fatal_flush_once_;
  // Flushes the output when a fatal check is logged; registered with the first open file.
  std::unique_ptr<FatalFlushListener> fatal_flush_;
};

}  // namespace profile_output

#endif  // IPU_PROFILER_PROFILE_OUTPUT_H_
