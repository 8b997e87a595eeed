// Test stand-in of the host's platform PD library (com.vuz.stats.pdlib.so): it exports
// ChiPDLibraryEntry, creates library objects through the table it fills, and records every call with
// what it was given. Results are scripted.
#ifndef PLATFORM_CAMERA_TESTING_FAKE_PD_LIBRARY_H_
#define PLATFORM_CAMERA_TESTING_FAKE_PD_LIBRARY_H_

#include <cstdint>
#include <vector>

#include "platform/camera/chi_pd_library.h"

namespace fake_pd_library {

struct Record {
  // ChiPDLibraryEntry: calls and the size field of the table it was handed.
  int entry_calls = 0;
  uint32_t entry_table_size = 0;
  // Create: calls, parameters, and every object made (in order).
  int create_calls = 0;
  const PDLibCreateParams* create_params = nullptr;
  std::vector<CHIPDLib*> created;
  // Object calls: counts, the object called and what was passed.
  int initialize_calls = 0;
  CHIPDLib* initialize_self = nullptr;
  const PDLibCreateParams* initialize_params = nullptr;
  int destroy_calls = 0;
  CHIPDLib* destroy_self = nullptr;
  const PDLibDestroyParamList* destroy_params = nullptr;
  int configure_calls = 0;
  CHIPDLib* configure_self = nullptr;
  const PDLibConfigParams* configure_params = nullptr;
  int process_calls = 0;
  CHIPDLib* process_self = nullptr;
  const PDLibInputs* process_inputs = nullptr;
  PDLibOutputs* process_outputs = nullptr;
};

struct Script {
  CDKResult create = CDKResultSuccess;
  CDKResult initialize = CDKResultSuccess;
  CDKResult configure = CDKResultSuccess;
  CDKResult process = CDKResultSuccess;
  // Written into the main result of the outputs by process.
  PDLibResult process_result = {0, 0, 0.0f};
};

Record& Calls();
Script& Scripted();
// Clears the record and the script (the objects made so far stay valid).
void Reset();

}  // namespace fake_pd_library

#endif  // PLATFORM_CAMERA_TESTING_FAKE_PD_LIBRARY_H_
