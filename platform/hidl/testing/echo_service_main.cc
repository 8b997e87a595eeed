// The IEcho service program of the transport tests: registers one instance, then serves.
//   hidl_echo_service <instance> [<delay before registering, ms>] [requesting-sid]
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/hidl/hidl_support.h"
#include "platform/hidl/service_manager.h"
#include "platform/hidl/testing/echo_service.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <instance> [<delay ms>] [requesting-sid]\n", argv[0]);
    return 2;
  }
  // Comes before registration, so that a stub can be built when the service is passed out.
  hidl_testing::RegisterEchoFactory();
  // Four threads, counting the main one, which joins below.
  android::hardware::configureRpcThreadpool(4, true);
  // An argument of 500 sleeps 500000 microseconds, during which clients can look for a service
  // that is not there yet.
  if (argc > 2) usleep(static_cast<useconds_t>(atoi(argv[2])) * 1000);
  android::sp<hidl_testing::EchoService> service = new hidl_testing::EchoService;
  // Set before registering, so that it holds from the first call.
  if (argc > 3 && strcmp(argv[3], "requesting-sid") == 0) android::hardware::setRequestingSid(service, true);
  const android::status_t status = android::hardware::details::registerAsServiceInternal(service, argv[1]);
  if (status != android::OK) {
    fprintf(stderr, "registration failed: %d\n", status);
    return 1;
  }
  android::hardware::joinRpcThreadpool();
  return 0;
}
