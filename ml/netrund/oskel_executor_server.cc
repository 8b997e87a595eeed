/*
 * Link messages enter through three handlers that share the model map and the request queue. A
 * model message creates an entry, pool messages fill its buffers, and the step that answers
 * success first builds the engine. Execute messages append to the back of the queue and add input
 * pools there, while ExecuteRunThread takes from the front, supplies the remaining pools, runs the
 * model and sends the result. A failed request stays queued with its error, so failures and
 * results leave through the same thread in arrival order. Destroying a model fails its queued
 * requests before the entry goes.
 */
#include "ml/netrund/oskel_executor_server.h"

#include <cstring>
#include <thread>
#include <utility>

#include "base/logging.h"
#include "base/timer.h"
#include "ml/netrund/protocol.h"

namespace tessarel_nn {

OskelExecutorServer::OskelExecutorServer() {
  comm_ = oskel::Comm::Create(oskel::Comm::SERVER);
  CHECK(comm_ != nullptr);
  // The handlers capture `this`, and Start gives the link plain pointers to them, so ownership
  // stays in these members.
  prepare_handler_ = std::make_unique<oskel::FunctionHandler>(
      [this](const oskel::Message& message) { HandlePrepareModel(message); });
  execute_handler_ = std::make_unique<oskel::FunctionHandler>(
      [this](const oskel::Message& message) { HandleExecute(message); });
  destroy_handler_ = std::make_unique<oskel::FunctionHandler>(
      [this](const oskel::Message& message) { HandleDestroyModel(message); });
}

OskelExecutorServer::~OskelExecutorServer() {
  absl::MutexLock lock(&mutex_);
  context_.reset();
  memory_checker_.reset();
  // Requests go before executors because their buffers were allocated by the executors' buffer
  // factories.
  requests_.clear();
  executors_.clear();
}

// Handlers are registered before the link opens, so the first message already finds its handler.
// The execution thread can start earlier still, since it only waits while the queue is empty. A
// failed open ends the process through CHECK.
void OskelExecutorServer::Start() {
  std::thread(&OskelExecutorServer::ExecuteRunThread, this).detach();
  comm_->RegisterHandler(PREPARE_MODEL, prepare_handler_.get());
  comm_->RegisterHandler(EXECUTE, execute_handler_.get());
  comm_->RegisterHandler(DESTROY_MODEL, destroy_handler_.get());
  CHECK(comm_->OpenPersistent(oskel::OSKEL_SERVICE_NN, 0) == 0) << "Oskecomm open failed.";
}

// --- Prepare.

void OskelExecutorServer::HandlePrepareModel(const oskel::Message& message) {
  absl::MutexLock lock(&mutex_);
  // The payload size tells the two prepare messages apart: the model itself comes without a
  // payload, and each of its pools comes as a payload with a ModelPoolRequest as the body.
  if (message.GetPayloadSize() == 0) {
    ScopedTimeLogger timer("OskelExecutorServer::HandlePrepareModel no payload");
    HandlePrepareModelNoPayload(message);
  } else {
    ScopedTimeLogger timer("OskelExecutorServer::HandlePrepareModel with payload");
    HandlePrepareModelWithPayload(message);
  }
}

// Registers a model under its id. A model without pools is complete at once and answered here; one
// with pools gets no answer yet, and HandlePrepareModelWithPayload sends it after the last pool or
// at the first failure.
void OskelExecutorServer::HandlePrepareModelNoPayload(const oskel::Message& message) {
  auto model = std::make_unique<Model>();
  if (!model->ParseFromArray(message.GetBody(), static_cast<int>(message.GetBodySize()))) {
    LOG(ERROR) << "Could not decode the model";
    // No id was decoded, so the answer leaves the field out instead of naming model 0.
    SendPrepareModelResponse(0, INVALID_ARGUMENT, /*has_model_id=*/false);
    return;
  }
  const int64_t model_id = model->modelid();
  if (model->operations().size() != 1) {
    LOG(ERROR) << "Tessarel NN driver only supports single oem operation.";
    SendPrepareModelResponse(model_id, INVALID_ARGUMENT);
    return;
  }
  LOG(INFO) << "PrepareModel done. model size " << model->ByteSizeLong() << " pool size "
            << model->poolsizes_size() << " model id " << model_id;
  // An entry whose preparation failed also counts as present: its id can be prepared again only
  // after a destroy request has removed it.
  if (executors_.find(model_id) != executors_.end()) {
    LOG(ERROR) << "Model ID " << model_id << " already prepared";
    SendPrepareModelResponse(model_id, INVALID_ARGUMENT);
    return;
  }
  // The checker spans the time from the first prepared model to the destruction of the last. The
  // old one is reset first so that it ends before the new one is constructed; a plain assignment
  // would construct the new one first.
  if (executors_.empty()) {
    memory_checker_.reset();
    memory_checker_ =
        std::make_unique<ScopedMemoryLeakChecker>("OskelExecutorServer::HandlePrepareModel");
  }
  // Read before the move below, which leaves `model` null.
  const bool has_pools = model->poolsizes_size() > 0;
  executors_.emplace(model_id, ExecutorEntry{OemExecutor(std::move(model)), NONE});
  if (!has_pools) SendPrepareModelResponse(model_id, NONE);
}

// Stores one model pool, received directly into the executor's own buffer through its ion fd. Each
// path that does not receive the payload cancels it.
void OskelExecutorServer::HandlePrepareModelWithPayload(const oskel::Message& message) {
  ModelPoolRequest request;
  if (!request.ParseFromArray(message.GetBody(), static_cast<int>(message.GetBodySize()))) {
    LOG(ERROR) << "Could not decode the model pool request";
    comm_->CancelPayload(message);
    SendPrepareModelResponse(0, GENERAL_FAILURE, /*has_model_id=*/false);
    return;
  }
  const int64_t model_id = request.modelid();
  const int32_t pool_index = message.GetPayloadId();
  auto iter = executors_.find(model_id);
  if (iter == executors_.end()) {
    LOG(ERROR) << "Model ID " << model_id << " not prepared";
    comm_->CancelPayload(message);
    SendPrepareModelResponse(model_id, GENERAL_FAILURE);
    return;
  }
  // The failure has been answered already, so the pools still on their way are dropped without a
  // second answer.
  if (iter->second.error != NONE) {
    comm_->CancelPayload(message);
    return;
  }
  OemExecutor& executor = iter->second.executor;
  if (executor.HasEngine()) {
    // The engine reads the model buffers: none of them is replaced.
    LOG(ERROR) << "Model ID " << model_id << " is prepared already; pool " << pool_index
               << " discarded";
    comm_->CancelPayload(message);
    return;
  }
  NnUlxBuffer* buffer = executor.GetModelBuffer(pool_index);
  if (buffer == nullptr) {
    LOG(ERROR) << "Could not allocate model buffer.";
    FailPrepareModel(model_id, message);
    return;
  }
  const int32_t fd = buffer->GetIonFd();
  if (fd < 0) {
    LOG(ERROR) << "Model buffer has invalid ion fd " << fd;
    FailPrepareModel(model_id, message);
    return;
  }
  // The payload may be smaller than the buffer, but not larger, since it is received straight into
  // that memory.
  if (message.GetPayloadSize() > buffer->GetSizeBytes()) {
    LOG(ERROR) << "Preallocated model buffer not large enough, expected "
               << message.GetPayloadSize() << " allocated " << buffer->GetSizeBytes();
    FailPrepareModel(model_id, message);
    return;
  }
  std::unique_ptr<oskel::HardwareBuffer> hardware_buffer =
      oskel::HardwareBuffer::Create(fd, message.GetPayloadSize(), pool_index);
  if (hardware_buffer == nullptr) {
    LOG(ERROR) << "Cannot not create hardware buffer for oskelcomm.";
    FailPrepareModel(model_id, message);
    return;
  }
  if (comm_->ReceivePayload(message, hardware_buffer.get()) != 0) {
    LOG(ERROR) << "Cannot not receive payload.";
    FailPrepareModel(model_id, message);
    return;
  }
  // Until the executor reports ready, a stored pool gets no answer of its own. The call then sets
  // up the engine, after which the HasEngine check above turns away further pools.
  if (executor.Ready()) SendPrepareModelResponse(model_id, NONE);
}

// Records the failure on the entry and leaves it in the map, so later pools are cancelled quietly
// and requests for the model are refused. The model must be in the map, or the CHECK ends the
// process.
void OskelExecutorServer::FailPrepareModel(int64_t model_id, const oskel::Message& message) {
  comm_->CancelPayload(message);
  auto iter = executors_.find(model_id);
  CHECK(iter != executors_.end());
  iter->second.error = GENERAL_FAILURE;
  SendPrepareModelResponse(model_id, GENERAL_FAILURE);
}

void OskelExecutorServer::SendPrepareModelResponse(int64_t model_id, ErrorStatus status,
                                                   bool has_model_id) {
  // Success is not final until the engine is set up. If that fails, the answer becomes
  // INVALID_ARGUMENT and the entry keeps the error, so RunRequest will not use the model.
  if (status == NONE) {
    auto iter = executors_.find(model_id);
    CHECK(iter != executors_.end());
    if (!iter->second.executor.InitializeOperationEngine()) {
      status = INVALID_ARGUMENT;
      iter->second.error = INVALID_ARGUMENT;
    }
  }
  PrepareModelResponse response;
  response.set_error(status);
  if (has_model_id) response.set_modelid(model_id);
  if (comm_->Send(PREPARE_MODEL, response, nullptr, kServerSendTimeoutMs) != 0) {
    LOG(ERROR) << "Could not send the prepare answer of model ID " << model_id;
  }
}

// --- Execute.

void OskelExecutorServer::HandleExecute(const oskel::Message& message) {
  absl::MutexLock lock(&mutex_);
  // An empty body marks a further input pool, which belongs to the newest request as long as that
  // one is still assembling.
  if (message.GetBodySize() == 0) {
    if (message.GetPayloadSize() > 0 && !requests_.empty() && !requests_.back().ready) {
      ReceiveRequestPool(message);
      return;
    }
    LOG(ERROR) << "Empty request message";
    if (requests_.empty()) {
      // No request to attach the failure to.
      if (message.GetPayloadSize() > 0) comm_->CancelPayload(message);
      return;
    }
    // Pools that follow an already failed request also end here: the payload is cancelled, and the
    // request keeps its first error.
    FailRequest(message, GENERAL_FAILURE);
    return;
  }

  if (!requests_.empty() && !requests_.back().ready) {
    // The newest request never got its last pools: it fails, and is answered before this one.
    RequestObject& incomplete = requests_.back();
    LOG(ERROR) << "Request for model id " << incomplete.request.modelid() << " incomplete, "
               << incomplete.received << " of " << incomplete.request.inputpools_size()
               << " input pools received";
    FailRequestObject(&incomplete, GENERAL_FAILURE);
  }
  RequestObject object;
  bool decoded;
  {
    ScopedTimeLogger timer("OskelExecutorServer::HandleExecute protobuf");
    decoded = object.request.ParseFromArray(message.GetBody(),
                                            static_cast<int>(message.GetBodySize()));
  }
  // One slot per pool size, so that buffers can be indexed by pool number. An undecodable request
  // is queued as well, because it needs an answer in its turn.
  object.buffers.resize(object.request.poolsizes_size());
  requests_.push_back(std::move(object));
  const Request& request = requests_.back().request;
  LOG(INFO) << "request size " << request.ByteSizeLong() << " pool size "
            << request.poolsizes_size() << " model id " << request.modelid();
  if (!decoded) {
    LOG(ERROR) << "Could not decode the request";
    FailRequest(message, GENERAL_FAILURE);
    return;
  }
  // Checked once here because RunRequest later indexes the buffers with the output pools
  // unchecked. With two pool sizes, pools 0 and 1 pass and pool 2 fails the request.
  for (const auto* pools : {&request.inputpools(), &request.outputpools()}) {
    for (int32_t pool : *pools) {
      if (pool < 0 || pool >= request.poolsizes_size()) {
        LOG(ERROR) << "Request pool " << pool << " out of range, pool count "
                   << request.poolsizes_size();
        FailRequest(message, INVALID_ARGUMENT);
        return;
      }
    }
  }
  // With no input pools there is nothing to wait for. The mutex is held until this handler
  // returns, so an error recorded further down still reaches the request before the execution
  // thread looks at it.
  if (request.inputpools().empty()) MarkRequestReady();
  // Acquired when a request finds none, while its pools may still be on the way, and then shared
  // by the requests queued behind it.
  if (context_ == nullptr) {
    ScopedTimeLogger timer("OskelExecutorServer::Acquire IPU context");
    context_ = std::make_unique<OemContext>();
    if (context_->ipu_context == nullptr) {
      LOG(ERROR) << "Could not acquire IPU context";
      FailRequest(message, DEVICE_UNAVAILABLE);
      return;
    }
    LOG(INFO) << "Executor context acquired";
  }
  if (message.GetPayloadSize() == 0) {
    if (request.inputpools().empty()) return;
    LOG(ERROR) << "No payload attached";
    FailRequest(message, GENERAL_FAILURE);
    return;
  }
  // Only the payload is discarded; the request was marked ready above and still runs.
  if (request.inputpools().empty()) {
    LOG(ERROR) << "Request without input pools carries a payload";
    comm_->CancelPayload(message);
    return;
  }
  ReceiveRequestPool(message);
}

// Takes one input pool for the request at the back of the queue, which must not be ready yet. That
// guarantees `received` is below the input pool count, so the lookup of the expected pool stays in
// range.
void OskelExecutorServer::ReceiveRequestPool(const oskel::Message& message) {
  ScopedTimeLogger timer("OskelExecutorServer::HandleExecute with payload");
  RequestObject& object = requests_.back();
  const Request& request = object.request;
  const int32_t id = message.GetPayloadId();
  if (id < 0 || id >= request.poolsizes_size()) {
    LOG(ERROR) << "Request pool " << id << " out of range, pool count "
               << request.poolsizes_size();
    FailRequest(message, INVALID_ARGUMENT);
    return;
  }
  // The pools come in the order of the request's input pools; another one means one was lost.
  const int32_t expected = request.inputpools(object.received);
  if (id != expected) {
    LOG(ERROR) << "Request pool " << id << " out of order, expected pool " << expected;
    FailRequest(message, INVALID_ARGUMENT);
    return;
  }
  const uint64_t input_size = message.GetPayloadSize();
  // The sizes must match exactly, as the buffer is allocated for the payload but later used as a
  // pool of the declared size.
  if (input_size != request.poolsizes(id)) {
    LOG(ERROR) << "Request pool " << id << " payload of " << input_size
               << " bytes, pool size " << request.poolsizes(id);
    FailRequest(message, INVALID_ARGUMENT);
    return;
  }
  auto iter = executors_.find(request.modelid());
  if (iter == executors_.end() || iter->second.error != NONE) {
    LOG(ERROR) << "Model ID " << request.modelid() << " not prepared or fails to prepare.";
    FailRequest(message, GENERAL_FAILURE);
    return;
  }
  NnUlxBufferFactory* factory = iter->second.executor.buffer_factory();
  std::unique_ptr<NnUlxBuffer> buffer =
      factory != nullptr ? factory->Allocate(input_size) : nullptr;
  if (buffer == nullptr) {
    LOG(ERROR) << "Could not allocate input request buffer";
    FailRequest(message, GENERAL_FAILURE);
    return;
  }
  const int32_t fd = buffer->GetIonFd();
  if (fd < 0) {
    LOG(ERROR) << "Invalid ion fd";
    FailRequest(message, GENERAL_FAILURE);
    return;
  }
  std::unique_ptr<oskel::HardwareBuffer> hardware_buffer =
      oskel::HardwareBuffer::Create(fd, input_size, 0);
  if (hardware_buffer == nullptr) {
    LOG(ERROR) << "Cannot create hardware buffer for oskelcomm";
    FailRequest(message, GENERAL_FAILURE);
    return;
  }
  if (comm_->ReceivePayload(message, hardware_buffer.get()) != 0) {
    LOG(ERROR) << "Cannot receive payload";
    FailRequest(message, GENERAL_FAILURE);
    return;
  }
  // The slot is filled only after the payload has arrived. With input pools {0, 2}, the first
  // payload raises `received` to 1, and the second raises it to 2 and releases the request to the
  // execution thread.
  object.buffers[id] = std::move(buffer);
  if (++object.received == request.inputpools_size()) MarkRequestReady();
}

void OskelExecutorServer::FailRequest(const oskel::Message& message, ErrorStatus status) {
  if (message.GetPayloadSize() > 0) comm_->CancelPayload(message);
  FailRequestObject(&requests_.back(), status);
}

// The request is marked ready although pools may be missing, because ready means it can leave the
// queue; RunRequest sees the error first and never touches the cleared buffers.
void OskelExecutorServer::FailRequestObject(RequestObject* object, ErrorStatus status) {
  // A request keeps the first failure recorded for it.
  if (object->error == NONE) object->error = status;
  object->ready = true;
  object->buffers.clear();
  request_ready_.Signal();
}

void OskelExecutorServer::MarkRequestReady() {
  requests_.back().ready = true;
  request_ready_.Signal();
}

void OskelExecutorServer::ExecuteRunThread() {
  absl::MutexLock lock(&mutex_);
  for (;;) {
    // Open: released whenever the queue empties, so one request at a time pays the acquisition each time.
    if (requests_.empty() && context_ != nullptr) {
      LOG(INFO) << "Executor context released";
      context_.reset();
    }
    // Only the newest request can still be assembling: the oldest runs once it is ready.
    while (requests_.empty() || !requests_.front().ready) request_ready_.Wait(&mutex_);
    // Moved out and popped before the run, so the queue reads as empty at the top of the loop
    // after the last request. The object's buffers are freed at the end of the pass, before the
    // context can be released.
    RequestObject object = std::move(requests_.front());
    requests_.pop_front();
    RunRequest(&object);
  }
}

void OskelExecutorServer::SendRequestResponse(ErrorStatus status) {
  RequestResponse response;
  response.set_error(status);
  if (comm_->Send(EXECUTE, response, nullptr, kServerSendTimeoutMs) != 0) {
    LOG(ERROR) << "Could not send the request answer";
  }
}

// Checks the request, supplies the missing pools, runs the model and sends the output. An error
// found before sending is answered at once and ends the call.
void OskelExecutorServer::RunRequest(RequestObject* object) {
  const Request& request = object->request;
  int32_t status;
  {
    ScopedTimeLogger timer("OskelExecutorServer::ExecuteRunThread handle one request");
    if (object->error != NONE) {
      LOG(ERROR) << "Request for model id " << request.modelid() << " not valid, error "
                 << static_cast<int>(object->error);
      SendRequestResponse(object->error);
      return;
    }
    auto iter = executors_.find(request.modelid());
    // Checked again here because a request without input pools never passes the check in
    // ReceiveRequestPool. A model still waiting for pools has no engine and is refused as well.
    if (iter == executors_.end() || iter->second.error != NONE ||
        !iter->second.executor.HasEngine()) {
      LOG(ERROR) << "Model ID " << request.modelid() << " not prepared or fails to prepare.";
      SendRequestResponse(GENERAL_FAILURE);
      return;
    }
    OemExecutor& executor = iter->second.executor;
    CHECK(executor.Ready());
    // The pools that are not inputs (every input came), zero-filled so that nothing of an
    // earlier request travels back.
    for (size_t i = 0; i < object->buffers.size(); ++i) {
      // Filled slots hold input data and must not be cleared, even if the pool is also an output.
      // With pool sizes {10, 20} and input pool 0, only slot 1 is allocated and zeroed, for 20
      // bytes.
      if (object->buffers[i] != nullptr) continue;
      const uint64_t size = request.poolsizes(static_cast<int>(i));
      object->buffers[i] = executor.buffer_factory() != nullptr
                               ? executor.buffer_factory()->Allocate(size)
                               : nullptr;
      void* bytes = object->buffers[i] != nullptr ? object->buffers[i]->Lock() : nullptr;
      if (bytes == nullptr) {
        LOG(ERROR) << "Could not allocate request buffer " << i << " of " << size << " bytes";
        SendRequestResponse(GENERAL_FAILURE);
        return;
      }
      std::memset(bytes, 0, size);
      object->buffers[i]->Unlock();
    }
    std::vector<NnUlxBuffer*> buffers;
    // These pointers are borrowed; the request object keeps the buffers until the output has been
    // sent.
    for (const auto& buffer : object->buffers) buffers.push_back(buffer.get());
    status = executor.Run(request, buffers, context_.get());
    LOG(INFO) << "executor.run returned " << status;
    // The client sees GENERAL_FAILURE for every nonzero status; the value itself appears only in
    // the log.
    if (status != 0) {
      SendRequestResponse(GENERAL_FAILURE);
      return;
    }
  }
  ScopedTimeLogger timer("OskelExecutorServer::ExecuteRunThread send output");
  if (request.outputpools().empty()) {
    SendRequestResponse(NONE);
    return;
  }
  // The status travels with the last output pool, and the earlier ones go without a body. For
  // output pools {0, 1}, pool 0 is sent alone and pool 1 carries the NONE answer.
  for (int k = 0; k < request.outputpools_size(); ++k) {
    const int32_t index = request.outputpools(k);
    const int32_t ion_fd = object->buffers[index]->GetIonFd();
    CHECK_GE(ion_fd, 0);
    std::unique_ptr<oskel::HardwareBuffer> hardware_buffer =
        oskel::HardwareBuffer::Create(ion_fd, request.poolsizes(index), index);
    int result;
    if (k + 1 == request.outputpools_size()) {
      RequestResponse response;
      response.set_error(NONE);
      result = comm_->Send(EXECUTE, response, hardware_buffer.get(), kServerSendTimeoutMs);
    } else {
      result = comm_->Send(EXECUTE, hardware_buffer.get(), kServerSendTimeoutMs);
    }
    if (result != 0) {
      LOG(ERROR) << "Could not send output pool " << index << ", error " << result;
      return;
    }
  }
}

// --- Destroy.

void OskelExecutorServer::HandleDestroyModel(const oskel::Message& message) {
  // The mutex is taken only around the map and the queue, so decoding and sending the answer
  // happen without it. A request that is running holds the mutex, so its model is removed only
  // after it has finished.
  ScopedTimeLogger timer("OskelExecutorServer::HandleDestroyModel");
  DestroyModelRequest request;
  DestroyModelResponse response;
  if (!request.ParseFromArray(message.GetBody(), static_cast<int>(message.GetBodySize()))) {
    LOG(ERROR) << "Could not decode the destroy request";
    response.set_error(INVALID_ARGUMENT);
  } else {
    const int64_t id = request.modelid();
    absl::MutexLock lock(&mutex_);
    auto iter = executors_.find(id);
    if (iter != executors_.end()) {
      // Queued requests of the model lose their pools before the model's buffer factory goes,
      // and fail.
      for (RequestObject& object : requests_) {
        // The failed requests stay in the queue, and ExecuteRunThread answers each in its turn.
        if (object.request.modelid() != id) continue;
        FailRequestObject(&object, GENERAL_FAILURE);
      }
      executors_.erase(iter);
      LOG(INFO) << "Destroyed model: success, model ID " << id << ", models left "
                << executors_.size();
      response.set_error(NONE);
    } else {
      LOG(ERROR) << "Destroyed model: model ID " << id << " not prepared";
      response.set_error(INVALID_ARGUMENT);
    }
    response.set_modelid(id);
    if (executors_.empty()) {
      memory_checker_.reset();
      // The context is only reported here, not dropped; ExecuteRunThread releases it once the
      // queue is empty.
      if (context_ != nullptr) {
        LOG(ERROR) << "IPU context not release before destorying models.";
      }
    }
  }
  if (comm_->Send(DESTROY_MODEL, response, nullptr, kServerSendTimeoutMs) != 0) {
    LOG(ERROR) << "Could not send the destroy answer";
  }
}

}  // namespace tessarel_nn
