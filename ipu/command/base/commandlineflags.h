// Command-line flags of the command processor: Abseil flags registered by type name.
//
// A flag is defined at static construction with its value kept in a plain variable:
//
//   DEFINE_int32(oskel_comm_port, 13, "Oskelcomm channel ID that command processor will use");
//   ... FLAGS_oskel_comm_port ...
//
// Each definition creates one Abseil flag of that name, so Abseil's parser (ParseProgramFlags in
// ipu/command/base/init_vellor.h) and its usage output serve it. The parser and SetFlagFromString
// copy the new values back into the variables.
#ifndef IPU_COMMAND_BASE_COMMANDLINEFLAGS_H_
#define IPU_COMMAND_BASE_COMMANDLINEFLAGS_H_

#include <cstdint>
#include <string>

namespace cmdrunner_flags {

// How SetFlagFromString changes a flag.
enum FlagSettingMode {
  SET_FLAGS_VALUE,      // set the value
  SET_FLAG_IF_DEFAULT,  // set the value unless it was set before
  SET_FLAGS_DEFAULT,    // set the default, and the value too unless it was set before
};

}  // namespace cmdrunner_flags

class FlagRegisterer {
 public:
  // Registers one flag of `type`: "bool", "int32", "int64", "uint64", "double" or "string" (a
  // name with ':' counts from after its last ':', so "std::string" is "string"). `current` points
  // to the variable the program reads, `defvalue` to the default value. An unknown type is logged
  // at ERROR ("Unknown flag type '<type>'") and the flag is registered with an opaque one-byte
  // value that no text sets.
  FlagRegisterer(const char* name, const char* type, const char* help, const char* filename,
                 void* current, void* defvalue);
};

// Sets flag `name` from `value` through Abseil. Returns "<name> set to <new value>\n", or "" when
// there is no such flag or the value does not parse.
std::string SetFlagFromString(const char* name, const char* value,
                              cmdrunner_flags::FlagSettingMode mode);

namespace cmdrunner_flags {

// Copies the current value of every flag defined through FlagRegisterer into its variable.
void CopyFlagValuesToVariables();

}  // namespace cmdrunner_flags

#define CMDRUNNER_FLAGS_DEFINE_(cpp_type, type_name, name, value, help)                        \
  namespace cmdrunner_flag_##name {                                                              \
  static const cpp_type FLAGS_nono##name = value;                                                \
  }                                                                                              \
  cpp_type FLAGS_##name = cmdrunner_flag_##name::FLAGS_nono##name;                               \
  namespace cmdrunner_flag_##name {                                                              \
  static cpp_type FLAGS_default_##name = FLAGS_nono##name;                                       \
  static FlagRegisterer registerer_##name(#name, type_name, help, __FILE__, &::FLAGS_##name,     \
                                          &FLAGS_default_##name);                                \
  }

#define DEFINE_bool(name, value, help) CMDRUNNER_FLAGS_DEFINE_(bool, "bool", name, value, help)
#define DEFINE_int32(name, value, help) \
  CMDRUNNER_FLAGS_DEFINE_(int32_t, "int32", name, value, help)
#define DEFINE_int64(name, value, help) \
  CMDRUNNER_FLAGS_DEFINE_(int64_t, "int64", name, value, help)
#define DEFINE_uint64(name, value, help) \
  CMDRUNNER_FLAGS_DEFINE_(uint64_t, "uint64", name, value, help)
#define DEFINE_double(name, value, help) \
  CMDRUNNER_FLAGS_DEFINE_(double, "double", name, value, help)
#define DEFINE_string(name, value, help) \
  CMDRUNNER_FLAGS_DEFINE_(std::string, "std::string", name, value, help)

#define DECLARE_bool(name) extern bool FLAGS_##name
#define DECLARE_int32(name) extern int32_t FLAGS_##name
#define DECLARE_int64(name) extern int64_t FLAGS_##name
#define DECLARE_uint64(name) extern uint64_t FLAGS_##name
#define DECLARE_double(name) extern double FLAGS_##name
#define DECLARE_string(name) extern std::string FLAGS_##name

#endif  // IPU_COMMAND_BASE_COMMANDLINEFLAGS_H_
