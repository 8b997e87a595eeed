/*
 * Checks that the request numbers from ipu_driver_interface.h equal a table of literal numbers and
 * that no two of them coincide. One table feeds both checks: a constexpr loop compares the rows
 * while compiling, and a gtest case walks the same rows at run time, where it can print names and
 * remember the numbers already seen. A new request is covered only once it has a row here.
 */
#include "platform/ipu/ipu_driver_interface.h"

#include <set>

#include "gtest/gtest.h"

namespace platform {
namespace ipu_driver {
namespace {

// One row of the table. It has to stay usable in constant expressions, because a static_assert
// reads the table.
struct Request {
  const char* name;
  // On Linux the macros pack direction, record size, type and number into one value: 0x40047402 is
  // a write (top digit 4) of 4 bytes (0x004), type 0x74, number 2. A record that grew by 8 bytes
  // would add 0x80000 to its number.
  unsigned long built;  // from the record, by the ioctl macros
  // Written as a literal rather than computed, so that a change in a record cannot move both sides
  // of the comparison together.
  unsigned long wire;   // the number the driver answers to
};

// The numbers the driver answers to, as they appear on the wire. The records' layouts are checked
// where they are declared; this table catches a record whose size, or a request whose type,
// number or direction, no longer gives the driver's number.
constexpr Request kRequests[] = {
    {"kGetCapabilities", kGetCapabilities, 0x80247001},
    {"kGetCapabilitiesChip", kGetCapabilitiesChip, 0x80246901},
    {"kResetIpu", kResetIpu, 0x7052},
    {"kResetDma", kResetDma, 0x7401},
    {"kResetDmaChannel", kResetDmaChannel, 0x40047402},
    {"kDmaSetupOlder", kDmaSetupOlder, 0x40887003},
    {"kDmaSetupNewer", kDmaSetupNewer, 0x40986102},
    {"kDmaStart", kDmaStart, 0x40047004},
    {"kDmaBindInterrupt", kDmaBindInterrupt, 0x40087005},
    {"kDmaUnbindInterrupt", kDmaUnbindInterrupt, 0x40047006},
    {"kDmaReadBackStatus", kDmaReadBackStatus, 0x4004703a},
    {"kDmaReadBack", kDmaReadBack, 0x40187023},
    {"kWaitInterrupts", kWaitInterrupts, 0xc018700b},
    {"kAllocateDmaChannel", kAllocateDmaChannel, 0x40047002},
    {"kReleaseDmaChannel", kReleaseDmaChannel, 0x40047007},
    {"kAllocateInterrupt", kAllocateInterrupt, 0x40047008},
    {"kReleaseInterrupt", kReleaseInterrupt, 0x4004700c},
    {"kAllocateLbp", kAllocateLbp, 0x4004700d},
    {"kReleaseLbp", kReleaseLbp, 0x40047011},
    {"kAllocateStp", kAllocateStp, 0x40047012},
    {"kReleaseStp", kReleaseStp, 0x40047015},
    {"kAllocateMipiInput", kAllocateMipiInput, 0x40047024},
    {"kReleaseMipiInput", kReleaseMipiInput, 0x40047025},
    {"kAllocateMipiOutput", kAllocateMipiOutput, 0x4004702d},
    {"kReleaseMipiOutput", kReleaseMipiOutput, 0x4004702e},
    {"kAllocateBulk", kAllocateBulk, 0x40287053},
    {"kReleaseBulk", kReleaseBulk, 0x40047054},
    {"kSetupStp", kSetupStp, 0x40187013},
    {"kStartStp", kStartStp, 0x40047014},
    {"kGetStpIdle", kGetStpIdle, 0x40047016},
    {"kWaitAllStpsIdle", kWaitAllStpsIdle, 0x7017},
    {"kStopStp", kStopStp, 0x4004701c},
    {"kResumeStp", kResumeStp, 0x4004701d},
    {"kResetStp", kResetStp, 0x4004701e},
    {"kGetProgramState", kGetProgramState, 0xc008701f},
    {"kResetAllStps", kResetAllStps, 0x703b},
    {"kGetAllStpStates", kGetAllStpStates, 0x8010703c},
    {"kBindStpInterrupt", kBindStpInterrupt, 0x4008703e},
    {"kUnbindStpInterrupt", kUnbindStpInterrupt, 0x4004703f},
    {"kPcHistogramEnable", kPcHistogramEnable, 0x40087042},
    {"kPcHistogramRead", kPcHistogramRead, 0xc00c7043},
    {"kPcHistogramClear", kPcHistogramClear, 0x40087044},
    {"kSetupLineBufferOlder", kSetupLineBufferOlder, 0x402c700e},
    {"kSetupLineBufferNewer", kSetupLineBufferNewer, 0x40306101},
    {"kLbpWrite", kLbpWrite, 0x40207018},
    {"kLbpRead", kLbpRead, 0xc0207019},
    {"kStpLinearWrite", kStpLinearWrite, 0x4020701a},
    {"kStpLinearRead", kStpLinearRead, 0xc020701b},
    {"kStpVectorWrite", kStpVectorWrite, 0x40287020},
    {"kStpBroadcastWrite", kStpBroadcastWrite, 0x40207021},
    {"kStpVectorRead", kStpVectorRead, 0x40287022},
    {"kMipiInputConfigure", kMipiInputConfigure, 0x40387026},
    {"kMipiInputCleanup", kMipiInputCleanup, 0x4004702a},
    {"kMipiOutputConfigure", kMipiOutputConfigure, 0x4038702f},
    {"kMipiOutputCleanup", kMipiOutputCleanup, 0x40047033},
    {"kMipiInputBind", kMipiInputBind, 0x40087036},
    {"kMipiInputUnbind", kMipiInputUnbind, 0x40047037},
    {"kMipiOutputBind", kMipiOutputBind, 0x40087038},
    {"kMipiOutputUnbind", kMipiOutputUnbind, 0x40047039},
    {"kMipiInputEnable", kMipiInputEnable, 0x400c704d},
    {"kMipiInputDisable", kMipiInputDisable, 0x4008704e},
    {"kMipiOutputEnable", kMipiOutputEnable, 0x400c704f},
    {"kMipiOutputDisable", kMipiOutputDisable, 0x40087050},
    {"kMipiInputReset", kMipiInputReset, 0x40047403},
    {"kMipiOutputReset", kMipiOutputReset, 0x40047404},
    {"kPmonAllocate", kPmonAllocate, 0x80047047},
    {"kPmonRelease", kPmonRelease, 0x80047048},
    {"kPmonConfig", kPmonConfig, 0x80347049},
    {"kPmonValueRead", kPmonValueRead, 0xc020704a},
    {"kPmonValueWrite", kPmonValueWrite, 0x4020704b},
    {"kPmonEnable", kPmonEnable, 0x4018704c},
};

// Stops at the first differing row, so the result tells that something differs but not which row.
constexpr bool AllBuiltAsOnTheWire() {
  for (const Request& request : kRequests) {
    if (request.built != request.wire) return false;
  }
  return true;
}
// Stops the build on a mismatch, before any test runs. Uniqueness is not covered here, since each
// row is compared only with itself.
static_assert(AllBuiltAsOnTheWire(), "a request number differs from the driver's");

// The driver tells requests apart by number alone, so two names sharing one would reach the same
// handler.
TEST(IpuDriverInterfaceTest, EveryRequestIsTheDriversNumberAndNoTwoShareOne) {
  std::set<unsigned long> seen;
  for (const Request& request : kRequests) {
    EXPECT_EQ(request.built, request.wire) << request.name;
    // The second member is false when the number is already in the set, so the later of two equal
    // rows is the one named. EXPECT rather than ASSERT lets the loop go on and report every bad
    // row in one run.
    EXPECT_TRUE(seen.insert(request.built).second) << request.name << " repeats a number";
  }
}

}  // namespace
}  // namespace ipu_driver
}  // namespace platform
