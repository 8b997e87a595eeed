// The link transport over the link device's driver requests.
#ifndef IPU_LINK_OSKEL_COMM_PCIE_H_
#define IPU_LINK_OSKEL_COMM_PCIE_H_

#include <time.h>

#include <cstdint>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "ipu/link/comm.h"
#include "ipu/link/oskel_comm_native.h"
#include "ipu/link/oskel_comm_pcie_ioctl.h"

namespace oskel {

constexpr char kOskelCommServerPath[] = "/dev/oskelcomm-server";
constexpr char kOskelCommClientPath[] = "/dev/oskelcomm-client";

// The clock that paces the retries of Open.
class OskelCommClock {
 public:
  virtual ~OskelCommClock() = default;
  virtual struct timespec MonotonicNow() = 0;
  virtual void SleepOneMillisecond() = 0;
  // The monotonic system clock.
  static OskelCommClock* System();
};

class OskelCommPcie : public OskelCommNative {
 public:
  // Takes the ioctl layer; `clock` (not owned) must outlive the transport.
  OskelCommPcie(std::unique_ptr<OskelCommPcieIoctl> ioctl, Comm::Type type,
                OskelCommClock* clock = OskelCommClock::System());
  ~OskelCommPcie() override;
  OskelCommPcie(const OskelCommPcie&) = delete;
  OskelCommPcie& operator=(const OskelCommPcie&) = delete;

  int Open(int32_t service_id, int64_t timeout_ms) override;
  void Close() override;
  int Send(const OskelMessage& message, int32_t timeout_ms) override;
  int ReceiveMessage(OskelMessage* message) override;
  int ReceiveDma(const OskelMessage& message) override;
  int CancelDma(const OskelMessage& message) override;
  bool IsOpen() override;
  int ReceiveMessageWithin(OskelMessage* message, int32_t wait_limit_ms) override;

 private:
  // ReceiveMessage with the wait limit of the driver's wait (-1 none).
  int ReceiveMessageImpl(OskelMessage* message, int32_t wait_limit_ms);
  // Receives the DMA part of `message`, or cancels it; the transfer mutex is held shared.
  int ReceiveDmaImpl(const OskelMessage& message, bool cancel);

  std::unique_ptr<OskelCommPcieIoctl> ioctl_;
  const Comm::Type type_;
  // Exclusive for Open (per attempt) and Close; shared for every transfer.
  absl::Mutex transfer_mutex_;
  // Makes Open, Close and IsOpen atomic with respect to each other. Taken before the transfer mutex.
  absl::Mutex state_mutex_ ABSL_ACQUIRED_BEFORE(transfer_mutex_);
  int closed_ ABSL_GUARDED_BY(state_mutex_) = 1;
  OskelCommClock* const clock_;
};

}  // namespace oskel

#endif  // IPU_LINK_OSKEL_COMM_PCIE_H_
