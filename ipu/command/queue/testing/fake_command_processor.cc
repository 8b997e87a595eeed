#include "ipu/command/queue/testing/fake_command_processor.h"

#include <time.h>

#include <cstring>
#include <set>

#include "base/logging.h"
#include "google/protobuf/empty.pb.h"
#include "google/protobuf/io/coded_stream.h"

namespace ipu_testing {
namespace {

// Command types (the command processor's numbering).
enum : uint32_t {
  // Buffer commands also use their type as the field number of their body, so these values serve
  // both as types and as wire field numbers.
  kCtrlFlushStatuses = 101,
  kCtrlGetTimestamp = 102,
  kIpuGetHwConfig = 202,
  kBufferAlloc = 300,
  kBufferFree = 301,
  kBufferRead = 302,
  kBufferWrite = 303,
};

// Status errors.
enum : uint64_t { kErrorNone = 1, kErrorInvalid = 2, kErrorFailed = 3 };

// The types the command processor executes that need its IPU.
const std::set<uint32_t>& IpuTypes() {
  // Allocated once and never destroyed, so a receiving thread can still look up types during
  // program exit.
  static const auto* types = new std::set<uint32_t>{
      200, 201, 203, 204, 205, 400, 402, 404, 405, 500, 501, 502, 503, 600, 602, 700, 702,
      703, 705, 706, 707, 708, 709, 710, 712, 713, 717, 719, 800, 801, 802, 803, 804, 805};
  return *types;
}

// One field as read from the wire. Only the member that fits its wire type is filled; the other
// keeps its default.
struct WireField {
  uint32_t number = 0;
  uint64_t value = 0;  // varint and fixed fields
  std::string bytes;   // length-delimited fields
};

// The fields of one message in wire order; false when the bytes are not a message.
bool DecodeFields(const void* data, size_t size, std::vector<WireField>* fields) {
  google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(data),
                                            static_cast<int>(size));
  while (true) {
    const uint32_t tag = in.ReadTag();
    // ReadTag returns 0 at the end of the data and also on a tag it cannot read, so the position
    // decides whether everything was consumed. Empty input is a valid message with no fields.
    if (tag == 0) return in.CurrentPosition() == static_cast<int>(size);
    WireField field;
    // The upper bits hold the field number and the low three the wire type: tag 18 is field 2 with
    // type 2, length-delimited.
    field.number = tag >> 3;
    bool ok = false;
    switch (tag & 7) {
      case 0:
        ok = in.ReadVarint64(&field.value);
        break;
      case 1:
        ok = in.ReadLittleEndian64(&field.value);
        break;
      case 2: {
        uint32_t length = 0;
        ok = in.ReadVarint32(&length) && in.ReadString(&field.bytes, static_cast<int>(length));
        break;
      }
      case 5: {
        uint32_t value = 0;
        ok = in.ReadLittleEndian32(&value);
        field.value = value;
        break;
      }
      // Group markers and undefined wire types leave ok false, which rejects the whole message.
      default:
        break;
    }
    if (!ok) return false;
    fields->push_back(std::move(field));
  }
}

// Writes seven bits per byte, lowest group first, with the high bit set on each byte but the last.
// For 300 the low group 0x2C becomes 0xAC, 300 >> 7 leaves 2, and the output is AC 02.
void PutVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// proto3: a zero scalar is not written.
void PutVarintField(std::string* out, uint32_t number, uint64_t value) {
  if (value == 0) return;
  PutVarint(out, number << 3);
  PutVarint(out, value);
}

// Unlike PutVarintField this writes empty content too, as a tag and a zero length, so an empty
// status in a list or an empty one-of member stays visible to the reader.
void PutBytesField(std::string* out, uint32_t number, const std::string& bytes) {
  PutVarint(out, number << 3 | 2);
  PutVarint(out, bytes.size());
  out->append(bytes);
}

// A body_number of 0 means no body. Command 1 with kErrorNone and no body becomes 08 01 10 01.
std::string EncodeStatus(uint64_t cmd_id, uint64_t error, uint32_t body_number,
                         const std::string& body) {
  std::string out;
  PutVarintField(&out, 1, cmd_id);
  PutVarintField(&out, 2, error);
  if (body_number != 0) PutBytesField(&out, body_number, body);
  return out;
}

int64_t MonotonicNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The seconds are widened before the multiplication so that it is done in 64 bits.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// One decoded command: id, type and the last one-of member (field number and bytes).
struct FakeCommandProcessor::Command {
  uint64_t cmd_id = 0;
  uint32_t type = 0;
  uint32_t body_number = 0;
  std::vector<WireField> body;

  // A varint field of the body (0 when absent).
  uint64_t Get(uint32_t number) const {
    // The last occurrence wins, as protobuf parsers treat a repeated singular scalar.
    uint64_t value = 0;
    for (const WireField& field : body) {
      if (field.number == number) value = field.value;
    }
    return value;
  }
};

FakeCommandProcessor::FakeCommandProcessor(std::string hardware_config)
    : hardware_config_(std::move(hardware_config)) {}

std::unique_ptr<FakeCommandProcessor> FakeCommandProcessor::Start(int32_t service_id,
                                                                  std::string hardware_config) {
  // The receiver member points back at this object, so the processor is created on the heap and
  // its address stays the same when ownership passes to the caller.
  std::unique_ptr<FakeCommandProcessor> processor(
      new FakeCommandProcessor(std::move(hardware_config)));
  processor->comm_ = oskel::Comm::Create(oskel::Comm::SERVER);
  // The handler is registered before the link opens and starts receiving, so the first batch
  // already finds it.
  processor->comm_->RegisterHandler(0, &processor->receiver_);
  int result = processor->comm_->Open(service_id);
  if (result == 0) result = processor->comm_->StartReceiving();
  if (result != 0) {
    LOG(ERROR) << "FakeCommandProcessor cannot serve " << service_id << ": " << result;
    return nullptr;
  }
  return processor;
}

FakeCommandProcessor::~FakeCommandProcessor() {
  // The link goes first, and without the lock: handlers take mutex_ themselves, so a teardown that
  // waits for a running handler could not finish if the lock were held here. Batches still held
  // are dropped without being executed.
  comm_.reset();
  absl::MutexLock lock(&mutex_);
  held_.clear();
}

void FakeCommandProcessor::Receiver::OnReceive(std::unique_ptr<oskel::Message> message,
                                               oskel::Comm*) {
  processor_->OnReceive(std::move(message));
}

void FakeCommandProcessor::OnReceive(std::unique_ptr<oskel::Message> message) {
  absl::MutexLock lock(&mutex_);
  // Held batches are not even decoded, so they do not show up in batches() until Resume runs them.
  if (holding_) {
    held_.push_back(std::move(message));
    return;
  }
  Execute(*message);
}

void FakeCommandProcessor::Hold() {
  absl::MutexLock lock(&mutex_);
  holding_ = true;
}

void FakeCommandProcessor::Resume() {
  absl::MutexLock lock(&mutex_);
  holding_ = false;
  // The lock is kept for the whole loop, so a batch that arrives meanwhile waits and executes
  // after all the held ones.
  while (!held_.empty()) {
    std::unique_ptr<oskel::Message> message = std::move(held_.front());
    held_.pop_front();
    Execute(*message);
  }
}

void FakeCommandProcessor::FailAllocations(bool fail) {
  absl::MutexLock lock(&mutex_);
  fail_allocations_ = fail;
}

std::vector<FakeCommandProcessor::Batch> FakeCommandProcessor::batches() {
  absl::MutexLock lock(&mutex_);
  return batches_;
}

std::vector<std::string> FakeCommandProcessor::sent_status_batches() {
  absl::MutexLock lock(&mutex_);
  return sent_;
}

bool FakeCommandProcessor::BufferBytes(int32_t handle, std::vector<uint8_t>* bytes) {
  absl::MutexLock lock(&mutex_);
  Buffer buffer = FindBuffer(handle);
  if (buffer == nullptr) return false;
  // Copied under the lock, so the result is a snapshot that later writes do not change.
  const auto* data = static_cast<const uint8_t*>(buffer->GetBuffer());
  bytes->assign(data, data + buffer->GetSize());
  return true;
}

size_t FakeCommandProcessor::buffer_count() {
  absl::MutexLock lock(&mutex_);
  return buffers_.size();
}

FakeCommandProcessor::Buffer FakeCommandProcessor::FindBuffer(int32_t handle) {
  auto it = buffers_.find(handle);
  // The returned pointer shares ownership, so the buffer outlives a removal from the map for as
  // long as the caller keeps it.
  return it == buffers_.end() ? nullptr : it->second;
}

// Decodes the whole batch before running any of it, so a malformed command anywhere means that no
// command runs, no status is queued and nothing is recorded.
void FakeCommandProcessor::Execute(const oskel::Message& message) {
  bool payload_received = false;
  std::vector<WireField> fields;
  if (message.GetType() != oskel::Message::TYPE_PROTO ||
      !DecodeFields(message.GetBody(), message.GetBodySize(), &fields)) {
    LOG(ERROR) << "FakeCommandProcessor: a batch that does not parse is dropped";
  } else {
    Batch batch;
    batch.payload_size = message.GetPayloadSize();
    std::vector<Command> commands;
    bool parsed = true;
    for (const WireField& field : fields) {
      // Field 1 is the queue id and stays 0 when absent, since proto3 omits zeros; field 2 repeats
      // once per command.
      if (field.number == 1) batch.q_id = static_cast<uint32_t>(field.value);
      if (field.number != 2) continue;
      std::vector<WireField> command_fields;
      if (!DecodeFields(field.bytes.data(), field.bytes.size(), &command_fields)) {
        parsed = false;
        break;
      }
      Command command;
      for (WireField& command_field : command_fields) {
        if (command_field.number == 1) {
          command.cmd_id = command_field.value;
        } else if (command_field.number == 2) {
          command.type = static_cast<uint32_t>(command_field.value);
        } else if (command_field.number >= 100) {
          command.body_number = command_field.number;
          command.body.clear();
          parsed = parsed && DecodeFields(command_field.bytes.data(), command_field.bytes.size(),
                                          &command.body);
        }
      }
      batch.commands.emplace_back(command.cmd_id, command.type);
      commands.push_back(std::move(command));
    }
    if (!parsed) {
      LOG(ERROR) << "FakeCommandProcessor: a batch that does not parse is dropped";
    } else if (batch.q_id > 31) {
      LOG(ERROR) << "Received command batch with invalid queue ID: " << batch.q_id;
    } else {
      // Recorded before running, so batches() also lists commands that are then answered with an
      // error.
      batches_.push_back(batch);
      // The first batch of a queue creates its state, with no command id seen yet.
      QueueState& queue = queues_[batch.q_id];
      for (const Command& command : commands) {
        Run(command, message, batch.q_id, &queue, &payload_received);
      }
    }
  }
  // Reached on every path, including dropped batches, so a payload that no write took is always
  // cancelled.
  if (message.GetPayloadSize() != 0 && !payload_received) comm_->CancelPayload(message);
}

// Runs one command and queues exactly one status for it, success or not. Statuses stay in the
// queue's state across batches until a flush command of the same queue.
void FakeCommandProcessor::Run(const Command& command, const oskel::Message& message, uint32_t q_id,
                               QueueState* queue, bool* payload_received) {
  const uint64_t id = command.cmd_id;
  auto answer = [&](uint64_t error, uint32_t body_number = 0, const std::string& body = "") {
    queue->statuses.push_back(EncodeStatus(id, error, body_number, body));
  };
  // Ids may skip but not repeat or go back: after 5, ids 3 and 5 are refused and 9 is accepted. A
  // refused id leaves last_cmd_id alone, and id 0 is refused even on a new queue.
  if (id <= queue->last_cmd_id) {
    LOG(ERROR) << "Received command with invalid ID: id = " << id << ", expected > "
               << queue->last_cmd_id;
    return answer(kErrorInvalid);
  }
  // Stored before the command runs, so a command that fails still uses up its id.
  queue->last_cmd_id = id;
  // The body must be the one-of member that belongs to the type: a command of type 300 needs field
  // 300. A missing body keeps number 0 and so does not match.
  const bool has_body = command.body_number == command.type;
  switch (command.type) {
    case kCtrlFlushStatuses:
      // Its own status is queued before the flush, so it leaves as the last one of the batch it
      // triggers.
      answer(kErrorNone);
      return FlushStatuses(q_id, queue);
    case kCtrlGetTimestamp: {
      std::string body;
      PutVarintField(&body, 1, static_cast<uint64_t>(MonotonicNanoseconds()));
      return answer(kErrorNone, kCtrlGetTimestamp, body);
    }
    case kIpuGetHwConfig:
      return answer(kErrorNone, kIpuGetHwConfig, hardware_config_);
    case kBufferAlloc: {
      if (!has_body) {
        LOG(ERROR) << "BufferAlloc missing buf_alloc field";
        return answer(kErrorInvalid);
      }
      // An absent size reads as 0 and is answered as a failed allocation.
      const uint32_t size = static_cast<uint32_t>(command.Get(1));
      if (fail_allocations_ || size == 0) {
        LOG(ERROR) << "BufferAlloc failed: AllocateBuffer() failed: ";
        return answer(kErrorFailed);
      }
      // Taken only once the checks have passed, so a failed allocation uses no handle. The counter
      // only rises, so a freed handle is not given out again.
      const int32_t handle = next_handle_++;
      auto buffer = std::make_shared<oskel::HardwareBufferImpl>(size, handle);
      // A buffer that was never written therefore reads back as zeros.
      memset(buffer->GetBufferMutable(), 0, size);
      buffers_[handle] = buffer;
      std::string body;
      // Widened with its sign first, the way protobuf encodes an int32 as a varint.
      PutVarintField(&body, 1, static_cast<uint64_t>(static_cast<int64_t>(handle)));
      return answer(kErrorNone, kBufferAlloc, body);
    }
    case kBufferFree: {
      if (!has_body) {
        LOG(ERROR) << "BufferFree missing buf_free field";
        return answer(kErrorInvalid);
      }
      const int32_t handle = static_cast<int32_t>(command.Get(1));
      // Only the map's reference goes. A read that is still pending keeps the bytes alive until
      // the flush.
      if (buffers_.erase(handle) == 0) {
        LOG(ERROR) << "BufferFree failed: unknown buffer handle: " << handle;
        return answer(kErrorInvalid);
      }
      return answer(kErrorNone);
    }
    case kBufferRead: {
      if (!has_body) {
        LOG(ERROR) << "BufferRead missing buf_read field";
        return answer(kErrorInvalid);
      }
      const int32_t handle = static_cast<int32_t>(command.Get(1));
      const uint64_t size = command.Get(2);
      Buffer buffer = FindBuffer(handle);
      if (buffer == nullptr) {
        LOG(ERROR) << "BufferRead unknown buffer handle: " << handle;
        return answer(kErrorInvalid);
      }
      if (size != buffer->GetSize()) {
        LOG(ERROR) << "BufferRead size mismatch: size: " << size
                   << " vs buf_size: " << buffer->GetSize();
        return answer(kErrorInvalid);
      }
      // A status message carries one payload, so a queue can have one read waiting for its flush.
      if (queue->pending_read != nullptr) {
        LOG(ERROR) << "BufferRead refused: a read is pending already";
        return answer(kErrorInvalid);
      }
      // Keeps the buffer itself, not a copy of its bytes; they are handed to the link in
      // FlushStatuses.
      queue->pending_read = buffer;
      return answer(kErrorNone);
    }
    case kBufferWrite: {
      if (!has_body) {
        LOG(ERROR) << "BufferWrite missing buf_write field";
        return answer(kErrorInvalid);
      }
      const int32_t handle = static_cast<int32_t>(command.Get(1));
      const uint64_t size = command.Get(2);
      // The declared size must match both the payload and, further down, the buffer. A write of 64
      // bytes needs a 64-byte payload and a 64-byte buffer.
      if (size != message.GetPayloadSize()) {
        LOG(ERROR) << "BufferWrite size mismatch: size: " << size
                   << " vs message payload size: " << message.GetPayloadSize();
        return answer(kErrorInvalid);
      }
      Buffer buffer = FindBuffer(handle);
      if (buffer == nullptr) {
        LOG(ERROR) << "BufferWrite unknown buffer handle: " << handle;
        return answer(kErrorInvalid);
      }
      if (size != buffer->GetSize()) {
        LOG(ERROR) << "BufferWrite size mismatch: size: " << size
                   << " vs buf_size: " << buffer->GetSize();
        return answer(kErrorInvalid);
      }
      // A payload can be received once, so a second write in the same batch fails even when its
      // sizes match. When receiving fails the flag stays false and Execute cancels the payload.
      if (*payload_received || comm_->ReceivePayload(message, buffer.get()) != 0) {
        LOG(ERROR) << "BufferWrite failed to receive the payload";
        return answer(kErrorFailed);
      }
      *payload_received = true;
      return answer(kErrorNone);
    }
    default:
      break;
  }
  // Both remaining cases give the same error to the client; only the log tells a known type that
  // needs the IPU from an unknown one.
  if (IpuTypes().count(command.type) != 0) {
    LOG(ERROR) << "Command of type " << command.type << " failed: not initialized.";
    return answer(kErrorInvalid);
  }
  LOG(ERROR) << "Received command with invalid Type: id = " << id;
  answer(kErrorInvalid);
}

void FakeCommandProcessor::FlushStatuses(uint32_t q_id, QueueState* queue) {
  std::string bytes;
  // Queue 0 is left out by the proto3 rule for zeros, and the reader's default restores it.
  PutVarintField(&bytes, 1, q_id);
  for (const std::string& status : queue->statuses) PutBytesField(&bytes, 2, status);
  // The link sends protobuf bodies; an empty message carries the bytes as its unknown fields.
  google::protobuf::Empty carrier;
  // Empty declares no fields, so parsing keeps all of them as unknown fields, and serialising
  // writes them out again.
  CHECK(carrier.ParseFromString(bytes));
  // With no read pending the pointer is null and the message goes without a payload.
  const int result = comm_->Send(0, carrier, queue->pending_read.get(), -1);
  if (result != 0) LOG(ERROR) << "FakeCommandProcessor: statuses not sent: " << result;
  sent_.push_back(bytes);
  // Cleared whatever Send returned, so each status and each read goes into one flush only.
  queue->statuses.clear();
  queue->pending_read.reset();
}

}  // namespace ipu_testing
