// The manager service program of the manager interface's tests.
//   manager_test_service <instance> <record file>
//     registers a RecordingManager (asking for its callers' security context) under <instance> and
//     serves; every call it receives is appended to <record file> as "text|pid=P|uid=U|sid=S".
//   manager_test_service --client <instance> <service>
//     gets the manager, starts <service> with a local callback, and exits once the manager has called
//     it back (the manager then sees this client die).
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>

#include "interfaces/manager/testing/recording_manager.h"
#include "platform/hidl/binder.h"
#include "platform/hidl/hidl_support.h"

int main(int argc, char** argv) {
  using manager_testing::IManagerService;
  using manager_testing::RecordingCallback;
  using manager_testing::RecordingManager;
  if (argc == 4 && strcmp(argv[1], "--client") == 0) {
    android::sp<IManagerService> manager = IManagerService::getService(argv[2]);
    if (manager == nullptr) return 1;
    android::sp<RecordingCallback> callback = new RecordingCallback;
    android::hardware::Return<int32_t> result = manager->startService(atoi(argv[3]), callback);
    if (!result.isOk() || !callback->recorder.WaitFor(3)) return 1;
    _exit(0);
  }
  if (argc != 3) {
    fprintf(stderr, "usage: %s <instance> <record file> | --client <instance> <service>\n", argv[0]);
    return 2;
  }
  android::hardware::configureRpcThreadpool(4, true);
  android::sp<RecordingManager> manager = new RecordingManager;
  manager->recorder.AppendTo(argv[2]);
  android::hardware::setRequestingSid(manager, true);
  const android::status_t status = manager->registerAsService(argv[1]);
  if (status != android::OK) {
    fprintf(stderr, "registration failed: %d\n", status);
    return 1;
  }
  android::hardware::joinRpcThreadpool();
  return 0;
}
