// Tuning manager of the camera tuning libraries: two tables of constant tuning blobs (chromatix
// blobs by sensor mode, autofocus blobs by use case) and the lookup that the camera host and the
// statistics plug-ins use to find the blob of the current sensor mode and use case.
//
// The layouts of VTuningHeader, VTuningData and VTuningManager and the order of the virtual
// operations cross library boundaries: the plug-ins call the operations by their position in the
// virtual table and destroy returned headers with their own code.
#ifndef CAMERA_SUPPORT_TUNING_VTUNING_MANAGER_H_
#define CAMERA_SUPPORT_TUNING_VTUNING_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <map>
#include <string>
#include <utility>

#include "platform/camera/chi_tuning_mode.h"

// A tuning key: (use case, sensor mode), ordered by use case first.
using VTuningKey = std::pair<ChiModeUsecaseSubModeType, uint16_t>;

// Matches any value in either member of a key.
constexpr uint16_t kTuningWildcard = 0xFFFE;
// The caller gave no value for that member.
constexpr uint16_t kTuningUnset = 0xFFFF;
constexpr ChiModeUsecaseSubModeType kTuningWildcardUsecase =
    static_cast<ChiModeUsecaseSubModeType>(kTuningWildcard);
constexpr ChiModeUsecaseSubModeType kTuningUnsetUsecase =
    static_cast<ChiModeUsecaseSubModeType>(kTuningUnset);

// Result of a lookup and the value stored in the tables: the constant blob (null when nothing was
// found), its name and its length in bytes, so that a reader refuses a blob too short for the
// sections it reads.
struct VTuningHeader {
  const void* blob = nullptr;
  std::string name;
  size_t size = 0;

  VTuningHeader() = default;
  VTuningHeader(const void* b, std::string n, size_t bytes = 0) : blob(b), name(std::move(n)), size(bytes) {}
  VTuningHeader(const VTuningHeader&) = default;
  VTuningHeader(VTuningHeader&&) = default;
  VTuningHeader& operator=(const VTuningHeader&) = default;
  VTuningHeader& operator=(VTuningHeader&&) = default;
};

// One table.
struct VTuningData {
  std::map<VTuningKey, VTuningHeader> table;
  VTuningKey defaultKey{static_cast<ChiModeUsecaseSubModeType>(0), 0};
};

class VTuningManager {
 public:
  virtual ~VTuningManager();
  // Fills both tables (the chromatix table first).
  virtual void LoadTuningData();
  virtual VTuningHeader GetChromatixData(ChiTuningMode* modes, uint32_t count);
  virtual VTuningHeader GetAFData(ChiTuningMode* modes, uint32_t count);
  virtual void PopulateChromatixData(VTuningData& data) = 0;
  virtual void PopulateAFTuningData(VTuningData& data) = 0;

  // Key of a tuning-mode list: (0xFFFF, 0xFFFF) updated by every sensor entry (low 16 bits of its
  // value) and every use-case entry; the last entry of a kind wins, other kinds are ignored.
  static VTuningKey makeKey(const ChiTuningMode* modes, uint32_t count);
  // The key form of the chromatix table constructors.
  static VTuningKey makeKey(uint16_t sensorMode, ChiModeUsecaseSubModeType usecase);
  // The key form of the AF table constructors.
  static VTuningKey makeKey(ChiModeUsecaseSubModeType usecase, uint16_t sensorMode);
  // The header of `key`: exact match, then the use-case wildcard, then the sensor wildcard, then
  // the table's default entry.
  static VTuningHeader lookup(const VTuningData& data, VTuningKey key);

 protected:
  VTuningData chromatixData_;
  VTuningData afData_;
};

// Fills one table of a library: the default key and one header per row, every blob of the table
// `blobBytes` long.
struct VTuningRow {
  VTuningKey key;
  const char* name;
  const void* blob;
};
void PopulateTuningTable(VTuningData& data, VTuningKey defaultKey, const VTuningRow* rows,
                         size_t count, size_t blobBytes);

// Allocates a zero-filled manager of class T, constructs it there and stores it in *out (1); a
// null `out` gives 0 and allocates nothing, and so does a failed allocation. The object is released
// through its virtual destructor.
template <typename T>
int CreateTuningManagerOf(VTuningManager** out) {
  if (out == nullptr) return 0;
  void* memory = ::operator new(sizeof(T), std::nothrow);
  if (memory == nullptr) return 0;
  std::memset(memory, 0, sizeof(T));
  *out = new (memory) T();
  return 1;
}

// Each tuning library exports this entry under its plain name: stores a new manager of the
// library's subclass in *out and returns 1; a null `out` returns 0 and allocates nothing.
extern "C" int CreateTuningManager(VTuningManager** out);
using CreateTuningManagerFunction = int (*)(VTuningManager**);

#endif  // CAMERA_SUPPORT_TUNING_VTUNING_MANAGER_H_
