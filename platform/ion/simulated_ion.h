// Simulated ION memory allocator ("/dev/ion") behind the device-file seam.
//
// Buffers are memfd-backed, so the descriptors that an allocation or a share hands out are real
// descriptors: they can be mapped, duplicated, passed to other processes and imported again. The
// device speaks either the legacy kernel interface (allocation into per-client handles, free, share,
// import, custom commands with the platform's cache flush-invalidate) or the newer one (allocation
// straight to a descriptor); both answer the heap query, which the platform's legacy kernels carry
// as well. Requests of the other interface fail with ENOTTY, as the kernel answers unknown requests. The interface can be switched while the device is in use.
#ifndef PLATFORM_ION_SIMULATED_ION_H_
#define PLATFORM_ION_SIMULATED_ION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_files.h"

namespace platform {

inline constexpr char kIonDevicePath[] = "/dev/ion";
// Environment variable that chooses the interface of the device installed at start-up: "legacy"
// (the default) or "newer".
inline constexpr char kIonInterfaceVariable[] = "VENDOR_ION_INTERFACE";

enum class IonInterface { kLegacy, kNewer };

// Heap types as the kernel numbers them.
enum IonHeapType : uint32_t {
  kIonHeapTypeSystem = 0,
  kIonHeapTypeSystemContig = 1,
  kIonHeapTypeCarveout = 2,
  kIonHeapTypeChunk = 3,
  kIonHeapTypeDma = 4,
};

struct IonHeap {
  std::string name;  // at most 31 characters are reported
  uint32_t type;
  uint32_t id;  // below 32
};

// system (id 0), system_contig (1), carveout (2), dma (3): heap ids 0 to 3, of types 0, 1, 2 and 4.
std::vector<IonHeap> DefaultIonHeaps();

class SimulatedIon : public SimulatedDevice {
 public:
  explicit SimulatedIon(IonInterface interface = IonInterface::kLegacy,
                        std::vector<IonHeap> heaps = DefaultIonHeaps());
  ~SimulatedIon() override;

  std::unique_ptr<DeviceFile> Open(int flags) override;

  // Switches the interface; open clients answer by the new one from their next request on and keep
  // their handles.
  void SetInterface(IonInterface interface);
  IonInterface interface() const;

  // Handles held by all open clients (a handle imported twice counts once).
  int HandleCount() const;
  // Cache flush-invalidate commands served.
  int FlushCount() const;

  // Fault injection for tests: the next legacy request of `kind`, from any client, fails with `error`
  // and changes nothing.
  enum class Request { kFree, kShare, kImport };
  void FailNext(Request kind, int error);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What the simulated driver knows of a buffer descriptor it handed out.
struct IonBufferInfo {
  uint64_t size;  // the length asked for, rounded up to whole pages
  uint32_t heap_id;
  uint32_t flags;
};
// True, with `info` filled, when `fd` refers to a buffer of the simulated driver (in any process).
bool GetSimulatedIonBufferInfo(int fd, IonBufferInfo* info);

// For a program's start-up: when the system has no "/dev/ion", claims the path for a SimulatedIon
// whose interface VENDOR_ION_INTERFACE chooses, and returns it; returns null when the real node is
// there (or a device has already claimed the path, which is then kept).
std::shared_ptr<SimulatedIon> InstallSimulatedIonIfAbsent();

}  // namespace platform

#endif  // PLATFORM_ION_SIMULATED_ION_H_
