// The executor server of netrund: serves the three exchanges of the NN server protocol on link
// service 5. It keeps the prepared models, assembles execution requests from link messages and
// their DMA payloads, runs each request on its execution thread through the model's OemExecutor and
// sends the answers and the output pools back.
//
// Threads: the link's receive thread runs the three handlers one message at a time; one execution
// thread runs the requests one at a time. One mutex guards all server state; the execution thread
// holds it except while it waits for a ready request, so no link message is handled while a request
// runs.
//
// Requests are answered one each, in the order they came (answers carry no request id). A request
// runs only once every one of its input pools has arrived, in the order of its input pools; one
// that is still incomplete when the next request begins (its pool never came) is failed and
// answered first, so no answer is ever taken for another request's.
#ifndef ML_NETRUND_OSKEL_EXECUTOR_SERVER_H_
#define ML_NETRUND_OSKEL_EXECUTOR_SERVER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/memory_checker.h"
#include "ipu/link/comm.h"
#include "ml/netrund/nn_ulx_buffer.h"
#include "ml/netrund/oem_executor.h"
#include "ml/netrund/oem_operation_engine.h"
#include "ml/netrund/proto/types.pb.h"

namespace tessarel_nn {

struct ExecutorEntry {
  OemExecutor executor;
  // NONE while usable; GENERAL_FAILURE when a pool was not stored; INVALID_ARGUMENT when no engine
  // could be set up.
  ErrorStatus error = NONE;
};

struct RequestObject {
  Request request;
  // One slot per request pool; input pools fill as their payloads arrive, the others are allocated
  // just before the run.
  std::vector<std::unique_ptr<NnUlxBuffer>> buffers;
  ErrorStatus error = NONE;
  // Input pools received so far, in the order of the request's input pools.
  int received = 0;
  // Every input pool received, or a failure recorded.
  bool ready = false;
};

class OskelExecutorServer {
 public:
  // The server end of the link, closed; nothing else is made yet.
  OskelExecutorServer();
  OskelExecutorServer(const OskelExecutorServer&) = delete;
  OskelExecutorServer& operator=(const OskelExecutorServer&) = delete;
  ~OskelExecutorServer();

  // Starts the execution thread, registers the handlers and serves service 5 for the life of the
  // process.
  void Start();

  void HandlePrepareModel(const oskel::Message& message);
  void HandleExecute(const oskel::Message& message);
  void HandleDestroyModel(const oskel::Message& message);
  [[noreturn]] void ExecuteRunThread();

 private:
  void HandlePrepareModelNoPayload(const oskel::Message& message)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void HandlePrepareModelWithPayload(const oskel::Message& message)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void SendPrepareModelResponse(int64_t model_id, ErrorStatus status, bool has_model_id = true)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void FailPrepareModel(int64_t model_id, const oskel::Message& message)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Receives the next input pool of the newest request.
  void ReceiveRequestPool(const oskel::Message& message) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Discards the message's payload and fails the newest request with `status`.
  void FailRequest(const oskel::Message& message, ErrorStatus status)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Fails `object` with `status` and releases the pools it holds; it is answered in its turn.
  void FailRequestObject(RequestObject* object, ErrorStatus status)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void MarkRequestReady() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Runs one request taken from the queue and answers it.
  void RunRequest(RequestObject* request_object) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void SendRequestResponse(ErrorStatus status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  std::unique_ptr<oskel::Comm> comm_;
  absl::Mutex mutex_;
  absl::CondVar request_ready_;
  std::unordered_map<int64_t, ExecutorEntry> executors_ ABSL_GUARDED_BY(mutex_);
  std::deque<RequestObject> requests_ ABSL_GUARDED_BY(mutex_);
  std::unique_ptr<oskel::FunctionHandler> prepare_handler_;
  std::unique_ptr<oskel::FunctionHandler> execute_handler_;
  std::unique_ptr<oskel::FunctionHandler> destroy_handler_;
  std::unique_ptr<ScopedMemoryLeakChecker> memory_checker_ ABSL_GUARDED_BY(mutex_);
  std::unique_ptr<OemContext> context_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace tessarel_nn

#endif  // ML_NETRUND_OSKEL_EXECUTOR_SERVER_H_
