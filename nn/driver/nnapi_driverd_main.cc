// nnapi_driverd: serves the NNAPI device "tessarel" of the IPU until the process is stopped; it reads
// no arguments.
//
// Where the machine has no link or ION device node, the program uses the simulated ones of the
// platform layer (the link's run directory is OSKELCOMM_RUN_DIR).
#include <memory>

#include "nn/driver/tessarel_driver.h"
#include "platform/hidl/trace.h"
#include "platform/ion/simulated_ion.h"
#include "platform/oskelcomm/simulated_link.h"

int main() {
  ATRACE_NAME("main");
  platform::oskelcomm::InstallSimulatedLinkIfAbsent();
  platform::InstallSimulatedIonIfAbsent();
  using ::android::nn::tessarel_driver::OskelExecutorRequestQueue;
  using ::android::nn::tessarel_driver::TessarelDriverOem;
  ::android::sp<TessarelDriverOem> driver =
      new TessarelDriverOem("tessarel", std::make_unique<OskelExecutorRequestQueue>());
  return driver->run();
}
