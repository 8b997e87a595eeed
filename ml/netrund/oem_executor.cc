/*
 * Carries a model from its pools to a finished run. Pools are allocated one at a time by index,
 * the engine is then made from pointers to them, and each run builds a fresh table with one entry
 * per model operand before calling the engine. That table is filled first from the model and then
 * overlaid with the request's arguments. A pool replaced after the engine was made reaches an
 * engine only through another InitializeOperationEngine call.
 */
#include "ml/netrund/oem_executor.h"

#include <utility>

#include "base/logging.h"
#include "base/memory_checker.h"
#include "base/timer.h"
#include "ml/netrund/oem_engine_table.h"

namespace {

// True when [offset, offset + length) lies in `size` bytes.
bool Fits(uint64_t offset, uint64_t length, uint64_t size) {
  // Subtracts instead of adding, so a huge offset plus length cannot wrap around and seem to fit;
  // the first test keeps the subtraction from going below zero. Offset 3 with length 2 in 4 bytes
  // fails, as 2 > 1. An empty range at the very end fits.
  return offset <= size && length <= size - offset;
}

}  // namespace

OemExecutor::OemExecutor(std::unique_ptr<tessarel_nn::Model> model) {
  CHECK(model != nullptr);
  model_ = std::move(model);
  // Reads through model_ because the parameter was just moved from. The slots start out null, and
  // their number stays fixed from here on, which Ready and the buffer count check rely on.
  model_buffers_.resize(model_->poolsizes_size());
  buffer_factory_ = NnUlxBufferFactory::Create();
}

OemExecutor::~OemExecutor() {
  // The model is not reset here: as the first declared member it is destroyed last, after
  // everything that may point into its operand values.
  engine_.reset();
  model_buffers_.clear();
  buffer_factory_.reset();
}

tessarel_nn::NnUlxBuffer* OemExecutor::GetModelBuffer(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= model_buffers_.size()) {
    // The number logged as max is the slot count, one more than the largest valid index.
    LOG(ERROR) << "index " << index << "out of bound, max " << model_buffers_.size();
    return nullptr;
  }
  // The old buffer is freed before the new one is requested, so the two never exist together.
  // Pointers handed out earlier for this index dangle from here, and a failed allocation leaves
  // the slot empty and Ready false.
  model_buffers_[index].reset();
  if (buffer_factory_ == nullptr) return nullptr;
  model_buffers_[index] = buffer_factory_->Allocate(model_->poolsizes(index));
  return model_buffers_[index].get();
}

bool OemExecutor::Ready() const {
  for (const auto& buffer : model_buffers_) {
    if (buffer == nullptr) return false;
  }
  return true;
}

bool OemExecutor::InitializeOperationEngine() {
  ScopedTimeLogger timer("OemExecutor::InitializeOperationEngine");
  // A model with no operation or with several ends the process here; it is not reported as a false
  // return.
  CHECK(model_->operations().size() == 1);
  const tessarel_nn::Operation& operation = model_->operations(0);
  const int32_t n = operation.oemmodel();
  LOG(INFO) << "initialize OEM model #" << n;
  const tessarel_nn::OemEngineRow* row = tessarel_nn::FindOemEngineRow(n);
  // Tested before the missing maker, because these rows have no maker either and would otherwise
  // get the general message.
  if (row != nullptr && row->kind == tessarel_nn::OemEngineRow::kRefusedZhScript) {
    LOG(ERROR) << "OemModels for ZH/script not supported. Model #" << n;
    return false;
  }
  if (row == nullptr || !row->make) {
    LOG(ERROR) << "OemModel #" << n << " not supported";
    return false;
  }
  // The kind is tested first because IPU rows hold -1, which the cast would turn into a huge
  // count. For model 10001 the row asks for 1, so a model with 2 pools stops here, before a maker
  // indexes the list.
  if (row->kind == tessarel_nn::OemEngineRow::kCpu &&
      static_cast<size_t>(row->model_buffers) != model_buffers_.size()) {
    LOG(ERROR) << "Model buffers mismatch, expect " << row->model_buffers << ", actual "
               << model_buffers_.size();
    return false;
  }
  std::vector<tessarel_nn::NnUlxBuffer*> buffers;
  // Position in the list equals pool index; an unfilled slot goes in as null. Ownership stays with
  // model_buffers_.
  for (const auto& buffer : model_buffers_) buffers.push_back(buffer.get());
  std::unique_ptr<tessarel_nn::OemOperationEngine> engine = row->make(operation, buffers);
  // engine_ is replaced only on success, so a failed later attempt leaves an earlier engine in
  // place.
  if (engine == nullptr) return false;
  engine_ = std::move(engine);
  return true;
}

int32_t OemExecutor::Run(const tessarel_nn::Request& request,
                         const std::vector<tessarel_nn::NnUlxBuffer*>& request_buffers,
                         OemContext* context) {
  LOG(INFO) << "OemExecutor::Run()";
  ScopedTimeLogger timer("OemExecutor::Run");
  CHECK(model_->operations().size() == 1);
  CHECK(engine_ != nullptr);
  std::vector<OperandRunTimeInfo> info;
  if (!InitializeRunTimeInfo(request, request_buffers, &info)) {
    return tessarel_nn::kOemOperandsRefused;
  }
  int32_t status;
  {
    ScopedMemoryLeakChecker checker("OemExecutor::Run");
    status = engine_->Execute(info, context);
  }
  if (status == tessarel_nn::kOemSuccess) LOG(INFO) << "Completed run normally";
  return status;
}

bool OemExecutor::InitializeRunTimeInfo(
    const tessarel_nn::Request& request,
    const std::vector<tessarel_nn::NnUlxBuffer*>& request_buffers,
    std::vector<OperandRunTimeInfo>* info) {
  LOG(INFO) << "OemExecutor::InitializeRunTimeInfo";
  // Clearing before resizing makes every entry new, so no buffer or address from an earlier use of
  // the vector survives.
  info->clear();
  info->resize(model_->operands_size());
  for (int i = 0; i < model_->operands_size(); ++i) {
    const tessarel_nn::Operand& operand = model_->operands(i);
    OperandRunTimeInfo& entry = (*info)[i];
    entry.type = operand.type();
    entry.dimensions.assign(operand.dimensions().begin(), operand.dimensions().end());
    entry.lifetime = operand.lifetime();
    const tessarel_nn::DataLocation& location = operand.location();
    entry.length = location.length();
    switch (operand.lifetime()) {
      case tessarel_nn::CONSTANT_COPY:
        if (!Fits(location.offset(), location.length(), model_->operandvalues().size())) {
          LOG(ERROR) << "Operand " << i << " lies outside the model's operand values";
          return false;
        }
        // Points into the model's own bytes without copying, so it is valid only while model_
        // lives. With values "abcd", offset 1 and length 2 give "bc".
        entry.vaddr = model_->operandvalues().data() + location.offset();
        break;
      case tessarel_nn::CONSTANT_REFERENCE: {
        const uint32_t pool = location.poolindex();
        if (pool >= model_buffers_.size() || model_buffers_[pool] == nullptr) {
          LOG(ERROR) << "Operand " << i << " names model pool " << pool << " of "
                     << model_buffers_.size();
          return false;
        }
        if (!Fits(location.offset(), location.length(), model_buffers_[pool]->GetSizeBytes())) {
          LOG(ERROR) << "Operand " << i << " lies outside model pool " << pool;
          return false;
        }
        entry.buffer = model_buffers_[pool].get();
        entry.offset = location.offset();
        break;
      }
      // Inputs and outputs get their place from the request below; an operand that neither index
      // list names stays without one.
      case tessarel_nn::TEMPORARY_VARIABLE:
      case tessarel_nn::MODEL_INPUT:
      case tessarel_nn::MODEL_OUTPUT:
      case tessarel_nn::NO_VALUE:
        break;
      default:
        // Proto2 keeps unknown enum numbers out of the field, so this is reached only by a model
        // built in this process.
        LOG(ERROR) << "Operand " << i << " has lifetime " << operand.lifetime();
        return false;
    }
  }

  // Pairs argument k with the operand whose number stands at position k of the index list. With
  // input indexes 0 and 4, the second argument fills operand 4.
  const auto apply = [&](const google::protobuf::RepeatedField<uint32_t>& indexes,
                         const google::protobuf::RepeatedPtrField<tessarel_nn::RequestArgument>&
                             arguments,
                         const char* what) {
    if (indexes.size() != arguments.size()) {
      LOG(ERROR) << "Request has " << arguments.size() << " " << what << " arguments, the model "
                 << indexes.size();
      return false;
    }
    for (int k = 0; k < arguments.size(); ++k) {
      const tessarel_nn::RequestArgument& argument = arguments.Get(k);
      if (indexes.Get(k) >= info->size()) {
        LOG(ERROR) << "Model " << what << " " << k << " names operand " << indexes.Get(k) << " of "
                   << info->size();
        return false;
      }
      OperandRunTimeInfo& to = (*info)[indexes.Get(k)];
      // An argument without dimensions keeps those declared by the model.
      if (argument.dimensions_size() > 0) {
        to.dimensions.assign(argument.dimensions().begin(), argument.dimensions().end());
      }
      if (argument.hasnovalue()) {
        to.lifetime = tessarel_nn::NO_VALUE;
        // A place can come from a constant in the loop above or from an earlier argument for the
        // same operand; both are refused here.
        if (to.buffer != nullptr || to.vaddr != nullptr) {
          LOG(ERROR) << "Request " << what << " " << k << " without value names a constant operand";
          return false;
        }
        continue;
      }
      const tessarel_nn::DataLocation& location = argument.location();
      const uint32_t pool = location.poolindex();
      if (pool >= request_buffers.size() || request_buffers[pool] == nullptr) {
        LOG(ERROR) << "Request " << what << " " << k << " names pool " << pool << " of "
                   << request_buffers.size();
        return false;
      }
      if (!Fits(location.offset(), location.length(), request_buffers[pool]->GetSizeBytes())) {
        LOG(ERROR) << "Request " << what << " " << k << " lies outside pool " << pool;
        return false;
      }
      to.buffer = request_buffers[pool];
      to.offset = location.offset();
      // Keeps an entry to one kind of place, buffer or address, even if the argument names an
      // operand that was a constant copy.
      to.vaddr = nullptr;
    }
    return true;
  };
  // Outputs are applied only if the inputs succeeded, and they win when both lists name one
  // operand. After a false return the table may be partly filled.
  return apply(model_->inputindexes(), request.inputs(), "input") &&
         apply(model_->outputindexes(), request.outputs(), "output");
}
