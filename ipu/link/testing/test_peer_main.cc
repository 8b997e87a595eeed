// A second program on the link for the cross-process tests: serves the echo peer on the service
// named by its argument until a stop message comes, over the simulated link in OSKELCOMM_RUN_DIR.
//
// Exit status: 0 after a stop message with every message answered; 1 on a failure.
#include <stdio.h>
#include <stdlib.h>

#include "ipu/link/comm.h"
#include "ipu/link/testing/echo_peer.h"
#include "platform/oskelcomm/simulated_link.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <service id>\n", argv[0]);
    return 1;
  }
  platform::oskelcomm::InstallSimulatedLinkIfAbsent();
  const int32_t service_id = atoi(argv[1]);
  std::unique_ptr<oskel::Comm> comm = oskel::Comm::Create(oskel::Comm::SERVER);
  oskel_testing::EchoPeer peer(comm.get());
  int result = comm->Open(service_id);
  if (result == 0) result = comm->StartReceiving();
  if (result != 0) {
    fprintf(stderr, "test peer: open or start failed: %d\n", result);
    return 1;
  }
  comm->JoinReceiving();
  comm->Close();
  for (const std::string& error : peer.errors()) fprintf(stderr, "test peer: %s\n", error.c_str());
  return peer.stopped() && peer.errors().empty() ? 0 : 1;
}
