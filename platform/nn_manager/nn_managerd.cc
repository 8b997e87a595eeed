// nn_managerd: the coprocessor manager service stand-in. Registers IManagerService "default" on the
// HIDL transport (VENDOR_HIDL_RUN_DIR) and runs the NN server named by NN_MANAGERD_NETRUND (default:
// the build's netrund) as its child on the simulated link.
#include <stdio.h>
#include <stdlib.h>

#include "platform/hidl/hidl_support.h"
#include "platform/nn_manager/manager_client.h"
#include "platform/nn_manager/nn_manager_service.h"

int main() {
  const char* path = getenv(nn_manager::kNetrundPathVariable);
  android::hardware::configureRpcThreadpool(4, true);
  android::sp<nn_manager::NnManagerService> manager =
      new nn_manager::NnManagerService(path != nullptr && path[0] != '\0' ? path : NETRUND_DEFAULT_PATH);
  const android::status_t status = manager->registerAsService(android::OskelManager::kManagerInstance);
  if (status != android::OK) {
    fprintf(stderr, "registration failed: %d\n", status);
    return 1;
  }
  android::hardware::joinRpcThreadpool();
  return 0;
}
