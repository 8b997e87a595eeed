// The coprocessor manager service stand-in: IManagerService for service 2, the NN server, which it
// runs as a child process (netrund on the simulated link). Every other service is refused.
//
// The start is reported once the server program has been executed, its end with the exit code or the
// number of the signal that ended it (15 after a stop). Suspend and standby stop the child (SIGSTOP),
// resume continues it (SIGCONT). Test hooks, read from system properties at each call:
//   "vendor.nn_manager.refuse"       "<method>:<result>": that method answers <result> and does nothing
//   "vendor.nn_manager.start_report" "omit", or a delay in milliseconds before the start report
//   "vendor.nn_manager.thermal"      the thermal level (default 0)
// and the child's process id is published as "vendor.nn_manager.child_pid" (0 when none runs), so a
// test can end it with any signal.
#ifndef PLATFORM_NN_MANAGER_NN_MANAGER_SERVICE_H_
#define PLATFORM_NN_MANAGER_NN_MANAGER_SERVICE_H_

#include <sys/types.h>
#include <vendor/vellor_tessarel/1.0/IManagerService.h>

#include <mutex>
#include <string>

namespace nn_manager {

using ::vendor::vellor_tessarel::V1_0::FileTransferRequest;
using ::vendor::vellor_tessarel::V1_0::FirmwareUpdateRequest;
using ::vendor::vellor_tessarel::V1_0::IManagerService;
using ::vendor::vellor_tessarel::V1_0::IServiceStatusCallback;

inline constexpr int32_t kNnServerService = 2;
// The environment variable naming the NN server program.
inline constexpr char kNetrundPathVariable[] = "NN_MANAGERD_NETRUND";

class NnManagerService : public IManagerService {
 public:
  explicit NnManagerService(std::string netrund_path) : netrund_path_(std::move(netrund_path)) {}

  ::android::hardware::Return<int32_t> startService(int32_t service,
                                                    const ::android::sp<IServiceStatusCallback>& callback) override;
  ::android::hardware::Return<int32_t> stopService(int32_t service) override;
  ::android::hardware::Return<int32_t> suspend(int32_t service) override;
  ::android::hardware::Return<int32_t> standby(int32_t service) override;
  ::android::hardware::Return<int32_t> resume(int32_t service) override;
  ::android::hardware::Return<int32_t> pushFile(
      int32_t target, const ::android::hardware::hidl_vec<FileTransferRequest>& requests) override;
  ::android::hardware::Return<int32_t> deletePath(int32_t target,
                                                  const ::android::hardware::hidl_string& path) override;
  ::android::hardware::Return<int32_t> updateFirmware(const FirmwareUpdateRequest& request) override;
  ::android::hardware::Return<int32_t> useDynamicService(int32_t service) override;
  ::android::hardware::Return<int32_t> getThermalCondition() override;

 private:
  // Sends `signal` to the running child: 0, or -19 without one.
  int32_t Signal(int32_t service, int signal);
  // Reports the start (unless omitted), waits for the child's end and reports it.
  void Watch(pid_t pid, ::android::sp<IServiceStatusCallback> callback);

  const std::string netrund_path_;
  std::mutex mutex_;
  pid_t child_ = 0;  // guarded by mutex_
};

// The refusal hook's result for `method`, when set.
bool RefusedResult(const char* method, int32_t* result);

}  // namespace nn_manager

#endif  // PLATFORM_NN_MANAGER_NN_MANAGER_SERVICE_H_
