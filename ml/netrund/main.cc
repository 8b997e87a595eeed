// netrund: the NN server of the coprocessor. Serves the NN server protocol on link service 5 for
// the life of the process; it reads no arguments.
//
// Where the machine has no link, ION or IPU device node, the program uses the simulated ones of the
// platform layer (the link's run directory is OSKELCOMM_RUN_DIR); the simulated IPU executes the
// programs loaded into its stencil processors.
#include <memory>

#include "base/logging.h"
#include "ml/netrund/oskel_executor_server.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/stencil_execution.h"
#include "platform/oskelcomm/simulated_link.h"

int main() {
  LOG(INFO) << "NN Server " << __DATE__ << " " << __TIME__;
  platform::oskelcomm::InstallSimulatedLinkIfAbsent();
  platform::InstallSimulatedIonIfAbsent();
  platform::InstallSimulatedIpuIfAbsent();
  auto server = std::make_unique<tessarel_nn::OskelExecutorServer>();
  server->Start();
  server.reset();
  return 0;
}
