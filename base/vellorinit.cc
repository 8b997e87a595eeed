#include "base/vellorinit.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"

namespace {

enum RunState { kNotRun, kRunning, kDone };

struct InitializerData {
  // The registrar object that registered the name; null until registered.
  const InitializerRegistrar* initializer_obj = nullptr;
  // Names of the initializers this one depends on.
  std::set<std::string> dependencies;
  // A registrar object has completed registration for this name.
  bool initializer_obj_constructed = false;
  // A copy of the body, so that running it never reaches back into the registrar object.
  InitializerRegistrar::InitializerFunction function;
  RunState run_state = kNotRun;
};

struct TypeData {
  std::map<std::string, InitializerData> initializers;
  // Set once the start-up routine has run initializers of this type.
  bool executed = false;
};

ABSL_CONST_INIT absl::Mutex registry_mutex(absl::kConstInit);

// Created on first registration, never destroyed (registrars of other modules may outlive
// static destruction order).
std::map<std::string, TypeData>& Registry() {
  static auto* registry = new std::map<std::string, TypeData>;
  return *registry;
}

// Claims the initializer for running; returns its body or an empty function when it has already
// run or is running.
InitializerRegistrar::InitializerFunction ClaimLocked(InitializerData* idata) {
  if (idata->run_state != kNotRun) return nullptr;
  idata->run_state = kRunning;
  return idata->function;
}

void MarkDone(const std::string& type, const std::string& name) {
  absl::MutexLock lock(&registry_mutex);
  Registry()[type].initializers[name].run_state = kDone;
}

}  // namespace

InitializerRegistrar::InitializerRegistrar(const char* type, const char* name,
                                           InitializerFunction function)
    : type_(type), name_(name), function_(std::move(function)) {
  const InitializerRegistrar* init = this;
  absl::MutexLock lock(&registry_mutex);
  TypeData& tdata = Registry()[type_];
  if (tdata.executed) {
    LOG(ERROR) << "Registering initializer '" << name_ << "' too late: some initializers of type '"
               << type_ << "' have executed";
  }
  InitializerData* idata = &tdata.initializers[name_];
  if (idata->initializer_obj != nullptr) {
    CHECK_EQ(idata->initializer_obj, init)
        << "There is more than one initializer with name '" << name_ << "'";
  } else {
    idata->initializer_obj = init;
  }
  CHECK(!idata->initializer_obj_constructed)
      << ": Multiple occurrences of initializer '" << name_ << "'";
  idata->initializer_obj_constructed = true;
  idata->function = function_;
}

void RunInitializers(const std::string& type) {
  std::vector<std::pair<std::string, InitializerRegistrar::InitializerFunction>> to_run;
  {
    absl::MutexLock lock(&registry_mutex);
    TypeData& tdata = Registry()[type];
    tdata.executed = true;
    for (auto& [name, idata] : tdata.initializers) {
      if (auto function = ClaimLocked(&idata)) to_run.emplace_back(name, std::move(function));
    }
  }
  for (auto& [name, function] : to_run) {
    function();
    MarkDone(type, name);
  }
}

bool RunInitializer(const std::string& type, const std::string& name) {
  InitializerRegistrar::InitializerFunction function;
  {
    absl::MutexLock lock(&registry_mutex);
    auto type_it = Registry().find(type);
    if (type_it == Registry().end()) return false;
    auto it = type_it->second.initializers.find(name);
    if (it == type_it->second.initializers.end() || !it->second.initializer_obj_constructed) {
      return false;
    }
    function = ClaimLocked(&it->second);
  }
  if (function) {
    function();
    MarkDone(type, name);
  }
  return true;
}

bool InitializersExecuted(const std::string& type) {
  absl::MutexLock lock(&registry_mutex);
  auto it = Registry().find(type);
  return it != Registry().end() && it->second.executed;
}
