// stats_service <record file>: serves the platform statistics service as "default" on one HIDL thread,
// the main thread, appending every report to the record file.
#include <android/log.h>
#include <stdio.h>

#include "platform/hidl/binder.h"
#include "platform/stats/stats_service.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: stats_service <record file>\n");
    return 2;
  }
  android::hardware::configureRpcThreadpool(1, /*caller_will_join=*/true);
  android::sp<platform::RecordingStatsService> service = new platform::RecordingStatsService(argv[1]);
  if (service->registerAsService("default") != android::OK) {
    __android_log_print(ANDROID_LOG_ERROR, "stats_service", "Could not register service.");
    return 1;
  }
  android::hardware::joinRpcThreadpool();
  return 0;
}
