// confirmationui_service: serves IConfirmationUI under the instance name "default" on one HAL thread,
// the main thread.
#include <cstdlib>

#include "platform/hidl/binder.h"
#include "platform/hidl/refbase.h"
#include "security/confirmationui/confirmatioui_hal/QSEEConfirmationUI.h"

using ::android::sp;
using ::android::status_t;
using ::android::hardware::configureRpcThreadpool;
using ::android::hardware::joinRpcThreadpool;
using ::android::hardware::confirmationui::V1_0::implementation::QSEEConfirmationUI;

int main() {
  configureRpcThreadpool(1, /*caller_will_join=*/true);
  sp<QSEEConfirmationUI> service = new QSEEConfirmationUI();
  const status_t status = service->registerAsService("default");
  if (status != ::android::OK) {
    QSEEAPP_LOG(FATAL) << "Could not register service for ConfirmationUI 1.0 (" << status << ")";
    std::abort();
  }
  joinRpcThreadpool();
  return -1;
}
