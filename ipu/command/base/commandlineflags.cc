/*
 * Backs flags declared through FlagRegisterer with Abseil flags while the program goes on reading
 * plain variables. A registration turns the type name into a kind, creates the matching Abseil
 * flag and notes the variable in a registry guarded by one mutex. Abseil holds the value that
 * parsing changes, and the variable is only a copy of it. So CopyFlagValuesToVariables has to run
 * after the command line is parsed, whereas SetFlagFromString refreshes its one variable itself.
 */
#include "ipu/command/base/commandlineflags.h"

#include <string.h>

#include <map>
#include <new>

#include "absl/base/const_init.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/internal/commandlineflag.h"
#include "absl/flags/internal/flag.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/marshalling.h"
#include "absl/flags/reflection.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"

// Accepted on the command line and read by nobody.
ABSL_RETIRED_FLAG(bool, tracer_debug_refcounts, false, "no longer used");

namespace cmdrunner_flags {
namespace {

using absl::flags_internal::PrivateHandleAccessor;

// kOpaque stands for a type name that is not in the table; such a flag exists, but its variable is
// never written.
enum class FlagKind { kBool, kInt32, kInt64, kUint64, kDouble, kString, kOpaque };

// The value of a flag whose type name is not known. Its only text is the empty one (which
// Abseil's parser reads back as a check of every flag's default); nothing else parses into it.
struct OpaqueFlagValue {
  unsigned char byte = 0;
};
// Must accept what AbslUnparseFlag produces, or Abseil's check of the defaults would fail for
// these flags.
bool AbslParseFlag(absl::string_view text, OpaqueFlagValue* value, std::string* error) {
  if (text.empty()) {
    value->byte = 0;
    return true;
  }
  *error = "the flag's type is unknown";
  return false;
}
std::string AbslUnparseFlag(OpaqueFlagValue) { return ""; }

// `current` is cast without a check, so it must point to a variable of exactly the type that
// `kind` names.
struct Registration {
  FlagKind kind;
  void* current;
  absl::CommandLineFlag* flag;
};

// Initialised at compile time, so a registration that runs during static initialisation can
// already lock it.
ABSL_CONST_INIT absl::Mutex registry_mutex(absl::kConstInit);
std::map<std::string, Registration>& Registry() {
  // Built on first use and never destroyed, so it works whatever order static objects are set up
  // or torn down in. Callers hold `registry_mutex`.
  static auto* registry = new std::map<std::string, Registration>;
  return *registry;
}

bool KindOfTypeName(const char* type, FlagKind* kind) {
  // Drops any namespace before the lookup: "std::string" becomes "string" and a plain "int32"
  // stays as it is. For an unknown name `*kind` is left alone.
  const char* colon = strrchr(type, ':');
  const std::string name = colon != nullptr ? colon + 1 : type;
  static const std::map<std::string, FlagKind> kKinds = {
      {"bool", FlagKind::kBool},     {"int32", FlagKind::kInt32},   {"int64", FlagKind::kInt64},
      {"uint64", FlagKind::kUint64}, {"double", FlagKind::kDouble}, {"string", FlagKind::kString},
  };
  auto it = kKinds.find(name);
  if (it == kKinds.end()) return false;
  *kind = it->second;
  return true;
}

template <typename T>
void ConstructInitialValue(void* storage) {
  // Abseil supplies raw storage, so the value is built in place. The parentheses make numbers 0
  // and bool false instead of leaving them unset.
  new (storage) T();
}

// Creates and registers the Abseil flag (it lives as long as the process); its default value is
// `*defvalue` when given.
template <typename T>
absl::CommandLineFlag* CreateFlag(const char* name, const char* help, const char* filename,
                                  const void* defvalue) {
  namespace fi = absl::flags_internal;
  auto* flag = new fi::Flag<T>(name, filename, fi::FlagHelpArg{fi::FlagHelpMsg(help), fi::FlagHelpKind::kLiteral},
                               fi::FlagDefaultArg{fi::FlagDefaultSrc(&ConstructInitialValue<T>),
                                                  fi::FlagDefaultKind::kGenFunc});
  // The constructor does the registering; the object itself is not needed afterwards.
  fi::FlagRegistrar<T, true> registrar(*flag, filename);
  (void)registrar;
  auto* reflection = const_cast<absl::CommandLineFlag*>(&fi::FlagImplPeer::InvokeReflect(*flag));
  if (defvalue != nullptr) {
    std::string error;
    // The default travels as text, written out and parsed back. Setting it as the default, not as
    // the value, leaves the flag unmodified, so a later SET_FLAG_IF_DEFAULT still takes effect.
    PrivateHandleAccessor::ParseFrom(*reflection, absl::UnparseFlag(*static_cast<const T*>(defvalue)),
                                     fi::SET_FLAGS_DEFAULT, fi::kProgrammaticChange, error);
  }
  return reflection;
}

template <typename T>
void CopyValue(const Registration& registration) {
  absl::optional<T> value = registration.flag->TryGet<T>();
  // TryGet gives nothing when the flag cannot be read as T, and the variable then keeps what it
  // had.
  if (value.has_value()) *static_cast<T*>(registration.current) = *std::move(value);
}

void CopyToVariable(const Registration& registration) {
  switch (registration.kind) {
    case FlagKind::kBool:
      return CopyValue<bool>(registration);
    case FlagKind::kInt32:
      return CopyValue<int32_t>(registration);
    case FlagKind::kInt64:
      return CopyValue<int64_t>(registration);
    case FlagKind::kUint64:
      return CopyValue<uint64_t>(registration);
    case FlagKind::kDouble:
      return CopyValue<double>(registration);
    case FlagKind::kString:
      return CopyValue<std::string>(registration);
    case FlagKind::kOpaque:
      return;
  }
}

absl::flags_internal::FlagSettingMode AbslMode(FlagSettingMode mode) {
  switch (mode) {
    case SET_FLAG_IF_DEFAULT:
      return absl::flags_internal::SET_FLAG_IF_DEFAULT;
    case SET_FLAGS_DEFAULT:
      return absl::flags_internal::SET_FLAGS_DEFAULT;
    case SET_FLAGS_VALUE:
      // Shares the return after the switch, which also covers a number outside the enum.
      break;
  }
  return absl::flags_internal::SET_FLAGS_VALUE;
}

}  // namespace

void CopyFlagValuesToVariables() {
  absl::MutexLock lock(&registry_mutex);
  for (const auto& entry : Registry()) CopyToVariable(entry.second);
}

}  // namespace cmdrunner_flags

FlagRegisterer::FlagRegisterer(const char* name, const char* type, const char* help,
                               const char* filename, void* current, void* defvalue) {
  using cmdrunner_flags::FlagKind;
  // Abseil keeps the texts by pointer for the life of the flag.
  name = strdup(name);
  // The copies are never freed, and the caller's strings may go away after the constructor
  // returns.
  help = strdup(help);
  filename = strdup(filename);
  FlagKind kind = FlagKind::kOpaque;
  // An unknown type is only logged: the flag is still registered as opaque, so its name is known
  // to the parser.
  if (!cmdrunner_flags::KindOfTypeName(type, &kind)) {
    LOG(ERROR) << "Unknown flag type '" << type << "'";
  }
  absl::CommandLineFlag* flag = nullptr;
  switch (kind) {
    case FlagKind::kBool:
      flag = cmdrunner_flags::CreateFlag<bool>(name, help, filename, defvalue);
      break;
    case FlagKind::kInt32:
      flag = cmdrunner_flags::CreateFlag<int32_t>(name, help, filename, defvalue);
      break;
    case FlagKind::kInt64:
      flag = cmdrunner_flags::CreateFlag<int64_t>(name, help, filename, defvalue);
      break;
    case FlagKind::kUint64:
      flag = cmdrunner_flags::CreateFlag<uint64_t>(name, help, filename, defvalue);
      break;
    case FlagKind::kDouble:
      flag = cmdrunner_flags::CreateFlag<double>(name, help, filename, defvalue);
      break;
    case FlagKind::kString:
      flag = cmdrunner_flags::CreateFlag<std::string>(name, help, filename, defvalue);
      break;
    case FlagKind::kOpaque:
      // The default is withheld because it points to a value of unknown type, which must not be
      // read as an OpaqueFlagValue.
      flag = cmdrunner_flags::CreateFlag<cmdrunner_flags::OpaqueFlagValue>(name, help, filename,
                                                                           nullptr);
      break;
  }
  absl::MutexLock lock(&cmdrunner_flags::registry_mutex);
  // The variable is not touched here and keeps its initial value until the first copy. A second
  // registration of a name replaces the entry.
  cmdrunner_flags::Registry()[name] = {kind, current, flag};
}

std::string SetFlagFromString(const char* name, const char* value,
                              cmdrunner_flags::FlagSettingMode mode) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  // An empty string reports failure, for an unknown or retired flag here and for text that does
  // not parse below.
  if (flag == nullptr || flag->IsRetired()) return "";
  std::string error;
  if (!absl::flags_internal::PrivateHandleAccessor::ParseFrom(
          *flag, value, cmdrunner_flags::AbslMode(mode), absl::flags_internal::kProgrammaticChange,
          error)) {
    return "";
  }
  {
    // Locked only after parsing, for the lookup and the copy. A flag defined directly with Abseil
    // has no entry, so it is set but no variable follows.
    absl::MutexLock lock(&cmdrunner_flags::registry_mutex);
    auto it = cmdrunner_flags::Registry().find(name);
    if (it != cmdrunner_flags::Registry().end()) cmdrunner_flags::CopyToVariable(it->second);
  }
  // Shows the value the flag now holds, not the text passed in: a bool set from "yes" is reported
  // as "true".
  return std::string(name) + " set to " + flag->CurrentValue() + "\n";
}
