/*
 * Serves a small test interface at the binder level: onTransact checks the interface token, reads
 * the arguments, does the work and writes a status followed by the results. Records travel as a
 * raw struct plus child buffers tied to it by handle and offset, so writer and reader must visit
 * the children in the same order. Beside the service stand helpers that wait for deaths, pass a
 * parcel through its byte form and start child programs.
 */
#include "platform/hidl/testing/echo_service.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/hidl/hidl_support.h"

namespace hidl_testing {

using android::BAD_TYPE;
using android::OK;
using android::hardware::IBinder;
using android::hardware::IPCThreadState;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;

const char kEchoDescriptor[] = "vendor.test.echo@1.0::IEcho";

status_t WriteEchoRecord(const EchoRecord& record, Parcel* parcel) {
  size_t handle = 0;
  status_t status = parcel->writeBuffer(&record, sizeof(record), &handle);
  if (status == OK) status = writeEmbeddedToParcel(record.label, parcel, handle, offsetof(EchoRecord, label));
  size_t words = 0;
  if (status == OK) status = writeEmbeddedToParcel(record.words, parcel, handle, offsetof(EchoRecord, words), &words);
  // The strings' headers lie in the vector's own buffer, so their parent is `words`, not `handle`:
  // at 16 bytes a string, the third is at offset 32.
  for (size_t i = 0; status == OK && i < record.words.size(); ++i) {
    status = writeEmbeddedToParcel(record.words[i], parcel, words, i * sizeof(hidl_string));
  }
  if (status == OK) status = writeEmbeddedToParcel(record.memory, parcel, handle, offsetof(EchoRecord, memory));
  return status;
}

// Hands out a pointer to the bytes read from the parcel, not a copy, so the record must not
// outlive them. It is set only once the children have been read too; on failure it stays as it
// was.
status_t ReadEchoRecord(const Parcel& parcel, const EchoRecord** record) {
  size_t handle = 0;
  const void* bytes = nullptr;
  status_t status = parcel.readBuffer(sizeof(EchoRecord), &handle, &bytes);
  if (status != OK) return status;
  const auto* result = static_cast<const EchoRecord*>(bytes);
  status = readEmbeddedFromParcel(result->label, parcel, handle, offsetof(EchoRecord, label));
  size_t words = 0;
  if (status == OK) status = readEmbeddedFromParcel(result->words, parcel, handle, offsetof(EchoRecord, words), &words);
  for (size_t i = 0; status == OK && i < result->words.size(); ++i) {
    status = readEmbeddedFromParcel(result->words[i], parcel, words, i * sizeof(hidl_string));
  }
  if (status == OK) status = readEmbeddedFromParcel(result->memory, parcel, handle, offsetof(EchoRecord, memory));
  if (status == OK) *record = result;
  return status;
}

Return<void> EchoService::interfaceChain(interfaceChain_cb hidl_cb) {
  hidl_cb({hidl_string(kEchoDescriptor), hidl_string(IBase::descriptor)});
  return Void();
}

Return<void> EchoService::interfaceDescriptor(interfaceDescriptor_cb hidl_cb) {
  hidl_cb(hidl_string(kEchoDescriptor));
  return Void();
}

BnHwEcho::BnHwEcho(const sp<EchoService>& impl)
    : BnHwBase(impl, "vendor.test.echo@1.0", "IEcho"), service_(impl.get()) {}

BnHwEcho::~BnHwEcho() {
  // Names this stub as well as the service, so that an entry made for a later stub of the same
  // service stays.
  android::hardware::details::gBnMap.eraseIfEqual(service_, android::wp<android::hardware::BHwBinder>(this));
}

namespace {

// The first bytes of a memory block, mapped from its descriptor; "seen" is written at its start.
std::string Touch(const hidl_memory& memory) {
  // Four bytes is the least that holds the mark written below.
  if (memory.handle() == nullptr || memory.handle()->numFds < 1 || memory.size() < 4) return "<no memory>";
  // MAP_SHARED carries the mark into the memory the caller sees. The content is copied out first:
  // a block with "hello" returns "hello" and holds "seeno" afterwards.
  void* map = mmap(nullptr, memory.size(), PROT_READ | PROT_WRITE, MAP_SHARED, memory.handle()->data[0], 0);
  if (map == MAP_FAILED) return "<unmappable>";
  std::string content(static_cast<const char*>(map), strnlen(static_cast<const char*>(map), memory.size()));
  memcpy(map, "seen", 4);
  munmap(map, memory.size());
  return content;
}

}  // namespace

status_t BnHwEcho::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                              TransactCallback callback) {
  if (code < kEcho || code > kHang) return BnHwBase::onTransact(code, data, reply, flags, callback);
  if (!data.enforceInterface(kEchoDescriptor)) return BAD_TYPE;
  status_t status = OK;
  switch (code) {
    case kEcho: {
      const EchoRecord* record = nullptr;
      status = ReadEchoRecord(data, &record);
      if (status != OK) return status;
      const std::string content = Touch(record->memory);
      writeToParcel(Status::ok(), reply);
      status = WriteEchoRecord(*record, reply);
      if (status == OK) status = writeStringToParcel(hidl_string(content), reply);
      break;
    }
    case kCallBack: {
      sp<IBinder> binder;
      int32_t value = 0;
      status = data.readStrongBinder(&binder);
      if (status == OK) status = data.readInt32(&value);
      if (status != OK) return status;
      // This call is made while the first is still open: if the binder belongs to the caller, that
      // process must serve kAddOne while it waits for this reply. The answer is read as kAddOne
      // writes it, status before number.
      Parcel request, answer;
      request.writeInterfaceToken(kEchoDescriptor);
      request.writeInt32(value);
      status = binder->transact(kAddOne, request, &answer);
      Status answer_status;
      int32_t result = 0;
      if (status == OK) status = readFromParcel(&answer_status, answer);
      if (status == OK) status = answer.readInt32(&result);
      if (status != OK) return status;
      writeToParcel(Status::ok(), reply);
      status = reply->writeInt32(result);
      break;
    }
    case kAddOne: {
      int32_t value = 0;
      status = data.readInt32(&value);
      if (status != OK) return status;
      writeToParcel(Status::ok(), reply);
      status = reply->writeInt32(value + 1);
      break;
    }
    case kCaller: {
      IPCThreadState* state = IPCThreadState::self();
      writeToParcel(Status::ok(), reply);
      reply->writeInt32(state->getCallingPid());
      reply->writeInt32(static_cast<int32_t>(state->getCallingUid()));
      status = reply->writeBool(state->getCallingSid() != nullptr);
      break;
    }
    case kHold: {
      sp<IBinder> binder;
      status = data.readStrongBinder(&binder);
      if (status != OK) return status;
      {
        std::lock_guard<std::mutex> lock(service_->mutex);
        // The strong reference keeps the binder after the call has returned.
        service_->held.push_back(binder);
      }
      status = writeToParcel(Status::ok(), reply);
      break;
    }
    case kHang:
      sleep(60);
      status = writeToParcel(Status::ok(), reply);
      break;
  }
  // An error leaves without the callback, and the transport then answers with the code. On success
  // the callback sends the reply before this method returns.
  if (status != OK) return status;
  if (callback) callback(*reply);
  return OK;
}

void DeathRecorder::serviceDied(uint64_t cookie, const android::wp<android::hidl::base::V1_0::IBase>&) {
  std::lock_guard<std::mutex> lock(mutex_);
  cookies_.push_back(cookie);
  told_.notify_all();
}

bool DeathRecorder::WaitFor(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping too, so earlier deaths count; false means that 10 s
  // passed with fewer than `count`.
  return told_.wait_for(lock, std::chrono::seconds(10), [&] { return cookies_.size() >= count; });
}

std::vector<uint64_t> DeathRecorder::Cookies() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cookies_;
}

status_t TransferThroughBytes(const Parcel& from, Parcel* to) {
  std::vector<uint8_t> bytes;
  std::vector<int> fds;
  status_t status = from.Serialize(nullptr, &bytes, &fds);
  if (status != OK) return status;
  // Serialize lists descriptors that `from` keeps, while Deserialize takes over those it is given,
  // so both parcels need their own.
  for (int& fd : fds) fd = dup(fd);
  return to->Deserialize(bytes.data(), bytes.size(), fds, nullptr);
}

pid_t SpawnProgram(std::vector<std::string> args, const std::string& output) {
  std::vector<char*> argv;
  // The pointers are gathered before the fork, because the child of a threaded process should make
  // no more than a few plain system calls before exec.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!output.empty()) {
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // _exit skips the exit handlers and buffered output copied from the parent; 127 is the
      // shell's code for a command that cannot be run.
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void RegisterEchoFactory() {
  android::hardware::details::getBnConstructorMap().set(kEchoDescriptor, [](void* impl) -> sp<IBinder> {
    // The void pointer must have been made from an IBase pointer: the cast returns to that type
    // first and then goes down, so that any pointer adjustment is made.
    return new BnHwEcho(static_cast<EchoService*>(static_cast<android::hidl::base::V1_0::IBase*>(impl)));
  });
}

}  // namespace hidl_testing
