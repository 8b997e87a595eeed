// Command-line flags of the coprocessor programs.
//
// A flag is defined next to the code that reads it, by a static FlagRegisterer that registers its
// name, type name, help text, defining source file and two storage cells (current value and
// default value). Code reads the current cell (FLAGS_name) directly. ParseFlags parses a program's
// arguments: it sets the named flags, moves the flag arguments to the front of the argument
// vector, validates, reports every error at once on standard error and ends the process with
// status 1 when any error is left.
//
// The base library's own settings (help and listing controls, flag-file and environment lists,
// tolerated names, tab completion) are plain variables below. They are not registered under a
// name, so the command line cannot reach them; every error report ends with
// "NOTE: command line flags are disabled in this build".
#ifndef BASE_COMMANDLINEFLAGS_H_
#define BASE_COMMANDLINEFLAGS_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base_flags {

// ---------------------------------------------------------------------------------------------
// Value operations: one function per value type.
enum FlagOp : int {
  kFlagOpNew = 0,      // new zero value; returns it
  kFlagOpDelete = 1,   // deletes the destination value
  kFlagOpClone = 2,    // new value equal to the source; returns it
  kFlagOpCopy = 3,     // copies the source value into the destination
  kFlagOpSizeof = 4,   // returns the size of a value in bytes (cast to a pointer)
  kFlagOpParse = 5,    // parses the source (const std::string_view*) into the destination; on
                       // failure the extra argument (std::string*) receives the error text and the
                       // result is null, else the result is the destination
  kFlagOpUnparse = 6,  // writes the source value as text into the destination (std::string*)
};
typedef void* (*FlagOpFn)(FlagOp op, const void* source, void* destination, void* extra);

// The operations of a type name ("bool", "int32", "int64", "uint64", "double", "string"); only the
// part after the last ':' counts. Any other name gets the operations of the unknown type: one-byte
// values whose parse always fails and whose text is empty.
FlagOpFn FlagOpsForType(const char* type_name);

// ---------------------------------------------------------------------------------------------
// Registration.
class FlagRegisterer {
 public:
  // An unknown type name is logged at ERROR and the flag gets the unknown type's operations.
  FlagRegisterer(const char* name, const char* type, const char* help, const char* filename,
                 void* current_storage, void* defvalue_storage);
};

// Registers a retired flag: accepted and set by the parser, read by no code, left out of listings.
bool RegisterRetiredFlag(const char* name, const char* type_name);

// Validators: called with the flag's name and a new value; false refuses the value. The flag is
// found by the address of its current cell. Returns false (with a WARNING) when no flag of that
// type is there or another validator is already set.
bool RegisterValidateFunction(const bool* flag, bool (*validate_fn)(const char*, bool));
bool RegisterValidateFunction(const int32_t* flag, bool (*validate_fn)(const char*, int32_t));
bool RegisterValidateFunction(const int64_t* flag, bool (*validate_fn)(const char*, int64_t));
bool RegisterValidateFunction(const uint64_t* flag, bool (*validate_fn)(const char*, uint64_t));
bool RegisterValidateFunction(const double* flag, bool (*validate_fn)(const char*, double));
bool RegisterValidateFunction(const std::string* flag,
                              bool (*validate_fn)(const char*, const std::string&));

// ---------------------------------------------------------------------------------------------
// Parsing and setting.
enum FlagSettingMode {
  SET_FLAGS_VALUE = 0,      // set the value
  SET_FLAG_IF_DEFAULT = 1,  // set the value only when the flag is not modified
  SET_FLAGS_DEFAULT = 2,    // set the default (and the value too when the flag is not modified)
};

// Parses the program's arguments; returns the index of the first argument that is not a flag.
// argv is reordered: argv[0], the flag arguments, then the other arguments, each in command-line
// order. With remove_flags the flag arguments are dropped from *argc/*argv and the result is 1.
// Errors are reported on standard error and end the process with status 1; the help and listing
// controls may end it too.
int ParseFlags(int* argc, char*** argv, bool remove_flags);
// The same parse with a report switch: ParseFlags passes true. Without it the help and listing
// controls are handled only when an error ends the process.
int ParseFlagsInternal(int* argc, char*** argv, bool remove_flags, bool report);

// Sets one flag from text with a mode. Returns the flag's messages ("name set to value\n"...), or
// "" when the flag is unknown or the value is refused; then *error (when given) gets the error.
std::string SetCommandLineOptionWithMode(const char* name, const char* value,
                                         FlagSettingMode mode, std::string* error = nullptr);
std::string SetCommandLineOption(const char* name, const char* value);
// The current value of a flag as text; false when there is no such flag.
bool GetCommandLineOption(const char* name, std::string* value);

// The program identity, recorded by the first parse.
const char* ProgramPath();       // argv[0]; "UNKNOWN" until set
const char* ProgramBaseName();   // the part of argv[0] after the last '/'
const std::vector<std::string>& ProgramArguments();
const std::string& ProgramCommandLine();  // the arguments joined with single blanks
const char* UsageText();

// Every exit of the flags module with a status goes through here.
[[noreturn]] void FlagsExit(int status);
// Replaces what FlagsExit does (null restores exit()), for a harness that feeds many argument lists
// to one process. The handler must not return (it may throw); if it does, the process exits.
void SetFlagsExitHandler(void (*handler)(int status));

// ---------------------------------------------------------------------------------------------
// Listing, help and completion.
struct FlagDescription {
  std::string name;
  std::string type;
  std::string description;  // the help text
  std::string current_value;
  std::string default_value;
  std::string filename;  // the defining file, relative to the source tree
  bool has_validator_fn = false;
  bool is_default = true;
  const void* flag_ptr = nullptr;
};

// Every registered flag that is not retired, sorted by file name and then by flag name.
void GetAllFlags(std::vector<FlagDescription>* flags);
// The file name as listings show it: everything up to and including the last path component
// equal to the source tree's root folder name is removed, then any leading '/'.
std::string NormalizeFlagFileName(const std::string& filename);

// The help text of a flag whose help was removed from the build.
extern const char kStrippedFlagHelp[];

// Answers the help and listing controls: -1 when none is set, else the exit status to end with.
int HandleHelpFlags();
// Answers the tab-completion control: nothing when the word is empty, else prints the completions
// on standard output and ends the process with status 0.
void HandleCompletionRequest();
// The multi-line help text of one flag.
std::string DescribeFlag(const FlagDescription& flag);
// Prints the usage line and the flags whose file contains one of the substrings or starts with
// one of the prefixes (all flags when both lists are empty).
void PrintUsageMatching(const char* program_name, const std::vector<std::string>& substrings,
                        const std::vector<std::string>& prefixes);
// An empty restriction shows every flag; any other text is a single substring.
void PrintUsageRestricted(const char* program_name, const char* restriction);
// The XML listing of all flags on standard output.
void PrintXmlUsage();
// The version report on standard output.
void PrintVersion();

// What the build system knows about the build, for the version report and the package help.
struct BuildInfo {
  std::string build_user;
  std::string build_host;
  std::string build_target;  // "//package:name" when known
  std::string source_revision;
  std::string build_label;
  std::string build_tool;
  std::string build_target_path;
  bool verifiable = false;
  std::string pgo_type;
  std::string lto_type;
  std::string package_version;  // empty when there is none
};
const BuildInfo& GetBuildInfo();
const char* VersionText();

// ---------------------------------------------------------------------------------------------
// The base library's own settings. Never registered under a name: programs keep the defaults.
extern std::string FLAGS_flagfile;    // comma-separated flag files
extern std::string FLAGS_fromenv;     // flags to set from FLAGS_<name>; missing variables are errors
extern std::string FLAGS_tryfromenv;  // the same, missing variables tolerated
extern std::string FLAGS_undefok;     // names whose absence is tolerated
extern bool FLAGS_allow_command_line_reparsing;
extern std::string FLAGS_tab_completion_word;
extern int32_t FLAGS_tab_completion_columns;  // 80
extern bool FLAGS_helpshort;
extern bool FLAGS_helpfull;
extern std::string FLAGS_helpon;
extern std::string FLAGS_helpmatch;
extern bool FLAGS_helppackage;
extern bool FLAGS_help;
extern bool FLAGS_helpxml;
extern bool FLAGS_version;
extern bool FLAGS_only_check_args;

// ---------------------------------------------------------------------------------------------
// Flags of the value-object kind: the value sits in a Flag<T> object, built by an initial-value
// generator, and is read with GetFlag. Values of up to 8 bytes are also kept in an atomic cached
// word, so that reads take no lock.
template <typename T>
struct FlagTypeName;
template <>
struct FlagTypeName<bool> {
  static constexpr const char* kName = "bool";
};
template <>
struct FlagTypeName<int32_t> {
  static constexpr const char* kName = "int32";
};
template <>
struct FlagTypeName<int64_t> {
  static constexpr const char* kName = "int64";
};
template <>
struct FlagTypeName<uint64_t> {
  static constexpr const char* kName = "uint64";
};
template <>
struct FlagTypeName<double> {
  static constexpr const char* kName = "double";
};
template <>
struct FlagTypeName<std::string> {
  static constexpr const char* kName = "string";
};

struct FlagRecord;
namespace flag_internal {
FlagRecord* RegisterValueFlag(const char* name, const char* type, const char* help,
                              const char* filename, void* current, void* defvalue,
                              bool cacheable);
// The cached word of a flag; false when it is not cached.
bool ReadCachedValue(const FlagRecord* flag, int64_t* word);
// Copies the current value under the flag's lock.
void ReadValue(FlagRecord* flag, void* destination);
// Stores a value from code: copies it, marks the flag modified and updates the cached word.
void WriteValue(FlagRecord* flag, const void* source);
}  // namespace flag_internal

template <typename T>
class Flag {
 public:
  // The initial-value generator builds the default; the current value starts equal to it.
  Flag(const char* name, const char* help, const char* filename, T (*initial_value)())
      : current_(initial_value()), default_(initial_value()) {
    record_ = flag_internal::RegisterValueFlag(name, FlagTypeName<T>::kName, help, filename,
                                               &current_, &default_, kCacheable);
  }
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  T Get() const {
    if constexpr (kCacheable) {
      int64_t word;
      if (flag_internal::ReadCachedValue(record_, &word)) {
        T value;
        std::memcpy(&value, &word, sizeof(T));
        return value;
      }
    }
    T value;
    flag_internal::ReadValue(record_, &value);
    return value;
  }
  void Set(const T& value) { flag_internal::WriteValue(record_, &value); }
  const T* current_storage() const { return &current_; }

 private:
  static constexpr bool kCacheable = std::is_trivially_copyable<T>::value && sizeof(T) <= 8;
  T current_;
  T default_;
  FlagRecord* record_;
};

template <typename T>
T GetFlag(const Flag<T>& flag) {
  return flag.Get();
}
template <typename T, typename V>
void SetFlag(Flag<T>* flag, const V& value) {
  flag->Set(static_cast<T>(value));
}

}  // namespace base_flags

// ---------------------------------------------------------------------------------------------
// Definitions. DEFINE_x(name, default, help) defines FLAGS_name in the current namespace;
// DECLARE_x(name) declares it for other files (in the same namespace).
#define BASE_FLAGS_DEFINE_(cpp_type, type_name, name, value, help)                               \
  cpp_type FLAGS_##name = (value);                                                               \
  static cpp_type base_flags_default_##name = (value);                                           \
  static ::base_flags::FlagRegisterer base_flags_registerer_##name(                              \
      #name, type_name, help, __FILE__, &FLAGS_##name, &base_flags_default_##name)

#define DEFINE_bool(name, value, help) BASE_FLAGS_DEFINE_(bool, "bool", name, value, help)
#define DEFINE_int32(name, value, help) BASE_FLAGS_DEFINE_(int32_t, "int32", name, value, help)
#define DEFINE_int64(name, value, help) BASE_FLAGS_DEFINE_(int64_t, "int64", name, value, help)
#define DEFINE_uint64(name, value, help) BASE_FLAGS_DEFINE_(uint64_t, "uint64", name, value, help)
#define DEFINE_double(name, value, help) BASE_FLAGS_DEFINE_(double, "double", name, value, help)
#define DEFINE_string(name, value, help) \
  BASE_FLAGS_DEFINE_(std::string, "string", name, value, help)

#define DECLARE_bool(name) extern bool FLAGS_##name
#define DECLARE_int32(name) extern int32_t FLAGS_##name
#define DECLARE_int64(name) extern int64_t FLAGS_##name
#define DECLARE_uint64(name) extern uint64_t FLAGS_##name
#define DECLARE_double(name) extern double FLAGS_##name
#define DECLARE_string(name) extern std::string FLAGS_##name

// A flag of the value-object kind: DEFINE_FLAG(int32_t, name, 3, "help") defines
// base_flags::Flag<int32_t> FLAGS_name, read with base_flags::GetFlag(FLAGS_name).
#define DEFINE_FLAG(cpp_type, name, value, help)                                                \
  ::base_flags::Flag<cpp_type> FLAGS_##name(#name, help, __FILE__,                               \
                                             []() -> cpp_type { return cpp_type(value); })
#define DECLARE_FLAG(cpp_type, name) extern ::base_flags::Flag<cpp_type> FLAGS_##name

#endif  // BASE_COMMANDLINEFLAGS_H_
