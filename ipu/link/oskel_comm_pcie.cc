/*
 * Carries link messages over the requests of an ioctl layer. A send announces the sizes, writes
 * the message bytes under the id the driver gave back, then sends the DMA part if there is one. A
 * receive waits for an announcement, allocates and reads the bytes, and leaves the DMA part to a
 * separate ReceiveDma or CancelDma. Transfers share one mutex so that they can overlap, while
 * Close takes it exclusively; the wait for a message holds no lock.
 */
#include "ipu/link/oskel_comm_pcie.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "base/logging.h"
#include "ipu/link/link_wording.h"

namespace oskel {
namespace {

class SystemClock : public OskelCommClock {
 public:
  struct timespec MonotonicNow() override {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
  }
  void SleepOneMillisecond() override {
    struct timespec delay = {0, 1000000};
    // nanosleep writes the time left back into `delay`, so a sleep broken by a signal goes on with
    // the remainder instead of starting again.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
  }
};

// A buffer descriptor of message bytes: the whole, contiguous block.
OskelCommBufferDesc MessageBytesDesc(const OskelMessage& message) {
  OskelCommBufferDesc desc = {};
  desc.message_id = message.message_id;
  desc.buffer = reinterpret_cast<uint64_t>(message.message_buf);
  desc.dma_buf_fd = -1;
  desc.buffer_type = OSKEL_BUFFER_MESSAGE;
  desc.size = static_cast<uint32_t>(message.message_buf_size);
  desc.timeout_ms = -1;
  desc.offset = 0;
  // Width and stride equal to the size describe a single line with no gaps.
  desc.line_width = desc.size;
  desc.line_stride = desc.size;
  return desc;
}

bool HasDmaBufPart(const OskelMessage& message) {
  // The type is tested before the descriptor because the descriptor shares a union with the
  // address, and only the type tells which of them is set.
  return message.dma_buf_type == OSKEL_BUFFER_DMA_BUF && message.dma_buf_fd >= 0;
}

bool HasUserPart(const OskelMessage& message) {
  return message.dma_buf_type == OSKEL_BUFFER_USER && message.dma_buf != nullptr;
}

// The buffer descriptor of a message's DMA part.
OskelCommBufferDesc DmaDesc(const OskelMessage& message, int32_t timeout_ms) {
  OskelCommBufferDesc desc = {};
  desc.message_id = message.message_id;
  desc.size = static_cast<uint32_t>(message.dma_size);
  desc.timeout_ms = timeout_ms;
  if (message.dma_buf_type == OSKEL_BUFFER_DMA_BUF) {
    desc.buffer = 0;
    desc.dma_buf_fd = message.dma_buf_fd;
    desc.buffer_type = OSKEL_BUFFER_DMA_BUF;
    desc.offset = static_cast<uint32_t>(message.dma_offset);
    desc.line_width = static_cast<uint32_t>(message.dma_width);
    desc.line_stride = static_cast<uint32_t>(message.dma_stride);
  } else {
    desc.buffer = reinterpret_cast<uint64_t>(message.dma_buf);
    desc.dma_buf_fd = -1;
    desc.buffer_type = OSKEL_BUFFER_USER;
    desc.offset = 0;
    desc.line_width = desc.size;
    desc.line_stride = desc.size;
  }
  return desc;
}

}  // namespace

OskelCommClock* OskelCommClock::System() {
  // The clock is never deleted, so transports destroyed late in process exit can still hold its
  // pointer.
  static OskelCommClock* clock = new SystemClock;
  return clock;
}

OskelCommPcie::OskelCommPcie(std::unique_ptr<OskelCommPcieIoctl> ioctl, Comm::Type type,
                             OskelCommClock* clock)
    : ioctl_(std::move(ioctl)), type_(type), clock_(clock) {}

OskelCommPcie::~OskelCommPcie() { Close(); }

int OskelCommPcie::Open(int32_t service_id, int64_t timeout_ms) {
  // Held through all the retries, so Close and IsOpen called from other threads wait until Open
  // has succeeded or given up.
  absl::MutexLock state_lock(&state_mutex_);
  if (!closed_) {
    LOG(ERROR) << "Already open";
    return -EBUSY;
  }
  const std::string path = type_ == Comm::SERVER ? kOskelCommServerPath : kOskelCommClientPath;
  const struct timespec start = clock_->MonotonicNow();
  for (int attempt = 1;; ++attempt) {
    transfer_mutex_.Lock();
    const int result = ioctl_->Open(path, service_id);
    if (result >= 0) {
      transfer_mutex_.Unlock();
      closed_ = 0;
      return 0;
    }
    // Only -ENODEV, the device not being there yet, is worth another attempt. Any other error is
    // returned at once, however much of the timeout is left.
    if (result != -ENODEV) {
      LOG(ERROR) << "Open" << ": Failed to register " << wording::kServiceIdName << " " << service_id
                 << ", error: " << result << ". Please check if the same " << wording::kServiceIdName
                 << " has not been registered before.";
      transfer_mutex_.Unlock();
      return result;
    }
    const struct timespec now = clock_->MonotonicNow();
    // The nanosecond difference may be negative and then corrects the seconds: from 1.9 s to 3.1 s
    // gives 2000 - 800 = 1200 ms.
    const int64_t elapsed_ms = static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000 +
                               static_cast<int64_t>(now.tv_nsec - start.tv_nsec) / 1000000;
    // The time is checked after an attempt, so the device is tried at least once even with a
    // timeout of 0.
    if (elapsed_ms > timeout_ms) {
      LOG(ERROR) << "Open" << ": Failed to open device " << path << ", retried " << attempt;
      transfer_mutex_.Unlock();
      return -ETIME;
    }
    clock_->SleepOneMillisecond();
    transfer_mutex_.Unlock();
  }
}

void OskelCommPcie::Close() {
  absl::MutexLock state_lock(&state_mutex_);
  // Makes a second Close do nothing, which also lets the destructor call it unconditionally.
  if (closed_) return;
  {
    // The exclusive lock waits for running transfers to finish, so the device is not closed in the
    // middle of one.
    absl::MutexLock transfer_lock(&transfer_mutex_);
    ioctl_->Close();
  }
  closed_ = 1;
}

int OskelCommPcie::Send(const OskelMessage& message, int32_t timeout_ms) {
  // Large bodies have normally moved to the DMA part by now. One sent with a payload has not, so a
  // 20016-byte message of that kind is refused here.
  if (message.message_buf_size > kOskelMessageLimit) {
    LOG(ERROR) << "message_buf_size larger than limit " << kOskelMessageLimit;
    return -E2BIG;
  }
  // A part counts only if it has a size and a buffer that matches its type; type 2 with descriptor
  // -1 does not.
  const bool has_dma = message.dma_size != 0 && (HasDmaBufPart(message) || HasUserPart(message));
  if (message.dma_size != 0 && !has_dma) {
    // The receiver would wait for a part that never comes.
    LOG(ERROR) << "Send: the message announces a DMA part of " << message.dma_size
               << " bytes but names no buffer for it";
    return -EINVAL;
  }
  absl::ReaderMutexLock transfer_lock(&transfer_mutex_);
  OskelCommMessageDesc message_desc = {};
  message_desc.message_size = static_cast<uint32_t>(message.message_buf_size);
  message_desc.dma_size = static_cast<uint32_t>(message.dma_size);
  // The announcement comes first because it supplies the message id, which both later requests
  // must carry.
  int result = ioctl_->SendMessage(&message_desc);
  if (result < 0) return result;

  // `message` is const, so the id goes into a copy. The copy is shallow and frees nothing; the
  // bytes remain the caller's.
  OskelMessage sent = message;
  sent.message_id = message_desc.message_id;
  OskelCommBufferDesc data_desc = MessageBytesDesc(sent);
  result = ioctl_->WriteData(&data_desc);
  if (result < 0) return result;
  if (!has_dma) return 0;

  // The caller's timeout applies to this part only; the message bytes were written with a fixed
  // -1.
  OskelCommBufferDesc dma_desc = DmaDesc(sent, timeout_ms);
  return ioctl_->SendDma(&dma_desc);
}

int OskelCommPcie::ReceiveMessage(OskelMessage* message) {
  return ReceiveMessageImpl(message, -1);
}

int OskelCommPcie::ReceiveMessageWithin(OskelMessage* message, int32_t wait_limit_ms) {
  // A negative limit becomes 0, because -1 passed on would mean waiting without any limit.
  return ReceiveMessageImpl(message, wait_limit_ms < 0 ? 0 : wait_limit_ms);
}

int OskelCommPcie::ReceiveMessageImpl(OskelMessage* message, int32_t wait_limit_ms) {
  OskelCommMessageDesc message_desc = {};
  message_desc.wait_limit = wait_limit_ms;
  // No lock is held during the wait, which may last indefinitely; a shared lock kept through it
  // would block Close for as long.
  int result = ioctl_->WaitMessage(&message_desc);
  if (result == -ESHUTDOWN) {
    VLOG(1) << "ReceiveMessage" << "OskelComm closed.";
    return -ESHUTDOWN;
  }
  // A bad descriptor is reported as a shutdown, with errno set to match, so callers see the same
  // code as for -ESHUTDOWN.
  if (result == -EBADF) {
    errno = ESHUTDOWN;
    return -ESHUTDOWN;
  }
  // Running out of time is a normal result when the caller set a limit, so it is not logged.
  // Without a limit it counts as an error below.
  if (result == -ETIME && wait_limit_ms >= 0) return -ETIME;
  if (result < 0) {
    // Saved before logging, which may itself change errno.
    const int error = errno;
    LOG(ERROR) << "ReceiveMessage" << ": WaitMessage failed, error " << error;
    return result;
  }
  if (message->message_buf != nullptr) {
    LOG(WARNING) << "ReceiveMessage" << " message_buf not empty, this may lead to a memory leak";
  }
  if (message->dma_buf_type == OSKEL_BUFFER_USER && message->dma_buf != nullptr) {
    LOG(WARNING) << "ReceiveMessage" << " dma_buf not empty, this may lead to a memory leak";
  }
  message->message_buf = nullptr;
  // A descriptor in the union is kept, since clearing `dma_buf` would overwrite it. Old addresses
  // are dropped here, not freed.
  if (message->dma_buf_type == OSKEL_BUFFER_USER) message->dma_buf = nullptr;
  message->message_buf_size = message_desc.message_size;
  message->dma_size = message_desc.dma_size;
  message->message_id = message_desc.message_id;
  if (message->message_buf_size != 0) {
    message->message_buf = malloc(message->message_buf_size);
    if (message->message_buf == nullptr) return -errno;
  }

  absl::ReaderMutexLock transfer_lock(&transfer_mutex_);
  // Built only now, because it copies the id, address and size that were just stored in the
  // message.
  OskelCommBufferDesc data_desc = MessageBytesDesc(*message);
  result = ioctl_->ReadData(&data_desc);
  if (result < 0) {
    LOG(ERROR) << "ReceiveMessage" << "ReadData failed, error " << result;
    free(message->message_buf);
    message->message_buf = nullptr;
    message->message_buf_size = 0;
    // The sender has announced a DMA part that will not be fetched, so it is cancelled. CancelDma
    // would take the transfer mutex a second time, hence the direct call; the size is cleared so
    // that the caller does not ask for the part.
    if (message->dma_size != 0) {
      ReceiveDmaImpl(*message, /*cancel=*/true);
      message->dma_size = 0;
    }
    return result;
  }
  return 0;
}

int OskelCommPcie::ReceiveDma(const OskelMessage& message) {
  absl::ReaderMutexLock transfer_lock(&transfer_mutex_);
  return ReceiveDmaImpl(message, /*cancel=*/false);
}

int OskelCommPcie::CancelDma(const OskelMessage& message) {
  absl::ReaderMutexLock transfer_lock(&transfer_mutex_);
  return ReceiveDmaImpl(message, /*cancel=*/true);
}

// Receiving and cancelling are the same driver request. A cancel is a record that carries the
// message id but has size 0 and no buffer.
int OskelCommPcie::ReceiveDmaImpl(const OskelMessage& message, bool cancel) {
  OskelCommBufferDesc desc = {};
  if (!cancel) {
    if (message.dma_size == 0) {
      // Nothing to describe: the driver sees an all-zero record.
    } else if (HasDmaBufPart(message) || HasUserPart(message)) {
      desc = DmaDesc(message, -1);
    } else {
      LOG(WARNING) << "ReceiveDmaImpl"
                   << ": Input OskelMessage does not have a valid DMA configuration. Cancel the DMA.";
      // Switching the flag sends control into the block below, so a message without a usable
      // buffer still releases its DMA part.
      cancel = true;
    }
  }
  if (cancel) {
    VLOG(1) << "ReceiveDmaImpl" << " cancel receiving a DMA";
    desc = {};
    desc.message_id = message.message_id;
    desc.buffer = 0;
    desc.dma_buf_fd = -1;
    desc.buffer_type = OSKEL_BUFFER_USER;
  }
  const int result = ioctl_->ReceiveDma(&desc);
  if (result < 0) LOG(ERROR) << "ReceiveDmaImpl" << "ReceiveDma failed. error " << result;
  return result;
}

bool OskelCommPcie::IsOpen() {
  // Takes the lock because Open and Close change the flag from other threads.
  absl::MutexLock state_lock(&state_mutex_);
  return !closed_;
}

}  // namespace oskel
