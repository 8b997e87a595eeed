// Simulated coprocessor link driver: stands in for the kernel message driver behind
// /dev/oskelcomm-server and /dev/oskelcomm-client when the machine has no such nodes.
//
// Both nodes are claimed on the device-file seam. An open file registers one service id; the server
// side of a service listens on a Unix-domain socket in the run directory, the client side connects to
// it. The two sides may live in one process (unit tests) or in two (separate programs): either way
// every message crosses the socket. A DMA part of up to 16 KiB crosses inside its message's packet; a
// larger one as a snapshot in a memory file passed along with its message. Either is held by the
// receiving side's driver until it is received or cancelled. For a memory file the receiving side
// then tells the sender, which writes a later DMA part into the same memory file rather than a new
// one (a new file costs fresh pages for every message).
//
// Requests (ioctl type 0xea; records little-endian):
//   0x4004ea00 register: the service id itself as the argument value.
//   0xc008ea01 send message: message descriptor (40 bytes); the driver fills in the message id.
//   0x4008ea02 read data: buffer descriptor (48 bytes) naming memory for the received message bytes.
//   0x4008ea03 write data: buffer descriptor naming the message bytes to send.
//   0x4008ea04 / 0x4030ea0c send DMA: buffer descriptor of the DMA part (both forms take the full record).
//   0x4008ea05 / 0x4030ea0d receive DMA: buffer descriptor of the destination; size 0 cancels.
//   0xc008ea07 wait message: message descriptor filled with the next incoming message.
//   0x0000ea08 shutdown.
//
// Behaviour the callers rely on:
//   - Registration: a service id has at most one server and one client at a time (-EBUSY otherwise).
//     A client registering while no server holds the service, or any registration while the link is
//     marked unavailable, answers -ENODEV (the caller retries). A file registers once.
//   - A message announced with a DMA size travels only once its DMA part is sent, together with it.
//     Message bytes are limited to 12288.
//   - Wait message blocks until a message arrives (message ids start at 1 per sending file), until the
//     optional wait limit (milliseconds, -1 none) passes (-ETIME), or until the link is down: the
//     peer closed or shut down (after the messages already delivered have been taken) or this file was
//     shut down: -ESHUTDOWN. A server whose client went away stays down until it is closed and
//     registered again; clients get -ENODEV meanwhile.
//   - After shutdown every request answers -ESHUTDOWN; after close the descriptor is gone (-EBADF).
//   - Unknown message ids answer -ENOENT; records that do not fit the message -EINVAL.
#ifndef PLATFORM_OSKELCOMM_SIMULATED_LINK_H_
#define PLATFORM_OSKELCOMM_SIMULATED_LINK_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {
namespace oskelcomm {

inline constexpr char kServerDevicePath[] = "/dev/oskelcomm-server";
inline constexpr char kClientDevicePath[] = "/dev/oskelcomm-client";

// Environment variable naming the run directory shared by the programs that talk over the link.
inline constexpr char kRunDirVariable[] = "OSKELCOMM_RUN_DIR";

// The value of OSKELCOMM_RUN_DIR, or /tmp/oskelcomm-<uid> when it is unset or empty.
std::string DefaultRunDir();

// Claims both device nodes for the simulated driver, with sockets under `run_dir` (created on first
// registration). Replaces an earlier installation; files opened before keep their run directory.
void InstallSimulatedLink(const std::string& run_dir);

// Start-up helper for programs: installs the simulated driver in DefaultRunDir() unless the machine
// has a real /dev/oskelcomm-server. Returns true when the simulated driver is in use.
bool InstallSimulatedLinkIfAbsent();

// Releases both device nodes.
void UninstallSimulatedLink();

// Marks the link of `run_dir` unavailable (every registration answers -ENODEV, as when the other
// processor is not up) or available again. Affects registrations only, in every process.
bool SetLinkAvailable(const std::string& run_dir, bool available);

// Makes every DMA part of exactly `dma_size` bytes sent on the link of `run_dir` fail (-EIO, the
// message is lost with it), in every process and for files opened before too, or stops it. For tests
// of lost payloads. At most 64 sizes fail at once; false when no more can, or for a size of 0.
bool SetDmaSendFault(const std::string& run_dir, uint64_t dma_size, bool failing);

// DMA parts currently held by the simulated driver for receivers in this process.
size_t HeldDmaPartCount();

}  // namespace oskelcomm
}  // namespace platform

#endif  // PLATFORM_OSKELCOMM_SIMULATED_LINK_H_
