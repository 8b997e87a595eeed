// ipu_cmdrunner: the command processor program. Serves the IPU command protocol on channel 0 of the
// link port given by --oskel_comm_port until SIGTERM ends it with status 0.
//
// Where the machine has no link, ION or IPU device node, the program uses the simulated ones of the
// platform layer (the link's run directory is OSKELCOMM_RUN_DIR).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "base/logging.h"
#include "ipu/command/base/commandlineflags.h"
#include "ipu/command/base/init_vellor.h"
#include "ipu/command/buffer_allocator/buffer_allocator_ion_impl.h"
#include "ipu/command/execute_parameters_io/execute_parameters_io.h"
#include "ipu/command/processor/command_processor.h"
#include "ipu/command/processor/hal_types.h"
#include "ipu/command/profiler/command_profiling.h"
#include "ipu/link/comm.h"
#include "platform/ion/simulated_ion.h"
#include "platform/ipu/simulated_chip_ipu.h"
#include "platform/oskelcomm/simulated_link.h"

DEFINE_int32(oskel_comm_port, 13, "Oskelcomm channel ID that command processor will use");

namespace {

// SIGTERM: the handler only writes the signal number into a pipe (async-signal-safe); a thread that
// waits on the pipe logs, closes the profile file, flushes standard output and ends the process.
int sigterm_pipe[2] = {-1, -1};

void HandleSigterm(int signal_number) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  ssize_t written;
  do {
    written = write(sigterm_pipe[1], &byte, 1);
  } while (written < 0 && errno == EINTR);
  errno = saved_errno;
}

void WaitForSigterm() {
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = read(sigterm_pipe[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    LOG(ERROR) << "SIGTERM pipe failed: " << base_logging::StrError(n < 0 ? errno : EPIPE);
    return;
  }
  LOG(INFO) << "Received SIGTERM (signal " << static_cast<int>(byte) << ")";
  ipu::CloseProfilingOnTermination();
  fflush(stdout);
  // No queue is drained and no HAL released: the process ends here, other threads included.
  _exit(0);
}

void InstallSigtermHandler() {
  CHECK(pipe2(sigterm_pipe, O_CLOEXEC) == 0) << "pipe2 failed: " << base_logging::StrError(errno);
  std::thread(&WaitForSigterm).detach();
  struct sigaction action = {};
  action.sa_handler = &HandleSigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  CHECK(sigaction(SIGTERM, &action, nullptr) == 0) << "sigaction failed: " << base_logging::StrError(errno);
}

}  // namespace

int main(int argc, char** argv) {
  LOG(INFO) << "Command processor starting.";

  // Holds the argument array that it hands out: lives as long as main.
  ExecuteParametersLoader execute_parameters;
  if (!execute_parameters.LoadExecuteParameters(&argv, &argc)) {
    LOG(WARNING) << "Unable to load ExecuteParameters proto for command processor,"
                 << " using default OskelComm port. Command processor path: " << '"'
                 << (argc > 0 && argv[0] != nullptr ? argv[0] : "(null)") << '"'
                 << ". This is expected for divedoz_izorurora_3ri";
  }

  // Stand-ins for the device nodes this machine does not have.
  platform::oskelcomm::InstallSimulatedLinkIfAbsent();
  platform::InstallSimulatedIonIfAbsent();
  // The coprocessor chip's IPU: /dev/ipu with its state manager /dev/vp_sm.
  platform::InstallSimulatedChipIpuIfAbsent();

  std::unique_ptr<oskel::Comm> comm = oskel::Comm::Create(oskel::Comm::SERVER);
  auto hardware_setup = std::make_unique<IpuHardwareSetup>();
  std::unique_ptr<oskel::BufferAllocator> buf_allocator = oskel::BufferAllocatorIon::Create();
  CHECK(buf_allocator) << "BufferAllocator Creation failed";
  auto processor = std::make_unique<ipu::CommandProcessor>(
      std::move(comm), std::move(hardware_setup), std::move(buf_allocator));

  InstallSigtermHandler();
  InitVellor(&argc, &argv);
  ipu::StartProfiling();

  processor->set_port(FLAGS_oskel_comm_port);
  processor->Run(~uint32_t{0});
  processor.reset();
  return 0;
}
