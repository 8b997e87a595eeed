/*
 * Exports an entry point that fills a callback table, whose Create makes objects that lead back to
 * the functions here. Lifecycle calls note their arguments in one shared record, and those with a
 * status return it from one shared script, so a test sets the script before a call and reads the
 * record after it. Neither is locked.
 */
#include "platform/camera/testing/fake_pd_library.h"

#include <memory>

namespace fake_pd_library {
namespace {

// The list is not freed, and unique_ptr keeps each object's address fixed while the vector grows,
// so recorded pointers stay usable.
std::vector<std::unique_ptr<CHIPDLib>>& Objects() {
  static auto* objects = new std::vector<std::unique_ptr<CHIPDLib>>;
  return *objects;
}

CDKResult Initialize(CHIPDLib* self, const PDLibCreateParams* params) {
  Record& r = Calls();
  ++r.initialize_calls;
  r.initialize_self = self;
  r.initialize_params = params;
  return Scripted().initialize;
}

// Only records the call; the object stays in Objects().
void Destroy(CHIPDLib* self, const PDLibDestroyParamList* params) {
  Record& r = Calls();
  ++r.destroy_calls;
  r.destroy_self = self;
  r.destroy_params = params;
}

CDKResult Configure(CHIPDLib* self, const PDLibConfigParams* params) {
  Record& r = Calls();
  ++r.configure_calls;
  r.configure_self = self;
  r.configure_params = params;
  return Scripted().configure;
}

CDKResult Process(CHIPDLib* self, const PDLibInputs* inputs, PDLibOutputs* outputs) {
  Record& r = Calls();
  ++r.process_calls;
  r.process_self = self;
  r.process_inputs = inputs;
  r.process_outputs = outputs;
  // Written whatever status is scripted, so a failing Process still fills the result.
  if (outputs != nullptr) outputs->result = Scripted().process_result;
  return Scripted().process;
}

CDKResult GetCapabilities(void*) { return CDKResultSuccess; }
CDKResult QueryVendorTag(void*) { return CDKResultSuccess; }
void SetNodeInterface(ChiAlgorithmInterface*) {}

CDKResult Create(CHIPDLib** out, const PDLibCreateParams* params) {
  Record& r = Calls();
  ++r.create_calls;
  r.create_params = params;
  // A scripted failure is counted but makes no object and leaves *out unchanged.
  if (Scripted().create != CDKResultSuccess) return Scripted().create;
  Objects().push_back(std::make_unique<CHIPDLib>(CHIPDLib{Initialize, Destroy, Configure, Process}));
  r.created.push_back(Objects().back().get());
  if (out != nullptr) *out = Objects().back().get();
  return CDKResultSuccess;
}

}  // namespace

Record& Calls() {
  static auto* record = new Record;
  return *record;
}

Script& Scripted() {
  static auto* script = new Script;
  return *script;
}

void Reset() {
  Calls() = Record();
  Scripted() = Script();
}

}  // namespace fake_pd_library

extern "C" __attribute__((visibility("default"))) void ChiPDLibraryEntry(
    CHIPDLibraryCallbacks* callbacks) {
  using namespace fake_pd_library;
  ++Calls().entry_calls;
  if (callbacks == nullptr) return;
  Calls().entry_table_size = callbacks->size;
  // The size is recorded before this check, so a refused table still shows up in the record. A
  // larger table is accepted.
  if (callbacks->size < sizeof(CHIPDLibraryCallbacks)) return;
  callbacks->pfnGetCapabilities = GetCapabilities;
  callbacks->pfnQueryVendorTag = QueryVendorTag;
  callbacks->pfnCreate = Create;
  callbacks->pfnSetNodeInterface = SetNodeInterface;
}
