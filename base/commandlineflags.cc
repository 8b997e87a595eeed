/*
 * Keeps one process-wide table of named, typed flags and sets them from flag files, environment
 * variables, argument vectors and direct calls. Registration stores a record that points to the
 * flag's current and default values and to a type-erased operations function. A parse splits each
 * option into name and text, finds the record, parses into a scratch copy, validates it and only
 * then writes the real value, gathering errors by name so that they are reported together at the
 * end. Each record has its own lock for its values, separate from the registry's lock for the two
 * lookup tables. Flags must be registered before a parse that names them, and the program's
 * identity is recorded first because flag files can be limited to certain programs.
 */
#include "base/commandlineflags.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/flags/marshalling.h"
#include "base/logging.h"

namespace base_flags {

// These three lists are read at the start of each parse, before the arguments, so a value given on
// the command line overrides one that came through them.
std::string FLAGS_flagfile;
std::string FLAGS_fromenv;
std::string FLAGS_tryfromenv;
// Comma-separated names whose unknown-flag errors ReportErrors drops; an entry x also covers nox.
std::string FLAGS_undefok;
// When true, ReportErrors drops the errors of all names collected in undefined_names_, not just
// those listed in FLAGS_undefok.
bool FLAGS_allow_command_line_reparsing = false;

// The source file name the flags module's own messages are attributed to.
#define COMMANDLINEFLAGS_LOG(line, severity) \
  ::base_logging::LogMessage("base/commandlineflags.cc", line, ::base_logging::severity).stream()

// Validators are stored type-erased and called with their own type again.
typedef void (*ValidateFnProto)();

// Marks a cache word that holds no value. An 8-byte flag may really have this bit pattern;
// ReadCachedValue then reports a miss, which costs a locked read but never gives a wrong value.
constexpr int64_t kNotCached = static_cast<int64_t>(0xababababababababULL);

// Records are allocated at registration and never freed, so pointers to them may be kept without
// the registry lock. The texts and both value cells are held by pointer and must live as long. The
// descriptive fields and ops are fixed before registration; what changes later is guarded by lock,
// except cached, which is read without it.
struct FlagRecord {
  const char* name = "";
  const char* help = "";
  const char* file = "";
  const char* type_name = "";
  FlagOpFn ops = nullptr;
  bool retired = false;
  // Goes from false to true only. Once set, SET_FLAG_IF_DEFAULT leaves the value alone and a new
  // default no longer carries over to the current value.
  bool modified = false;
  // Set by a successful text assignment from whatever source, including flag files, the
  // environment and a change of the default.
  bool on_command_line = false;
  ValidateFnProto validator = nullptr;
  void* default_value = nullptr;
  void* current_value = nullptr;
  // Counts validated text assignments to either cell and calls of WriteValue. A direct store into
  // the flag's variable is not counted.
  int64_t modification_count = 0;
  std::atomic<int64_t> cached{kNotCached};
  bool cacheable = false;  // a value-object flag of up to 8 bytes
  std::mutex lock;
};

namespace {

constexpr char kError[] = "ERROR: ";

// ---------------------------------------------------------------------------------------------
// Value operations.

template <typename T>
void* TypedOps(FlagOp op, const void* source, void* destination, void* extra) {
  switch (op) {
    case kFlagOpNew:
      return new T();
    case kFlagOpDelete:
      delete static_cast<T*>(destination);
      return nullptr;
    case kFlagOpClone:
      return new T(*static_cast<const T*>(source));
    case kFlagOpCopy:
      *static_cast<T*>(destination) = *static_cast<const T*>(source);
      return nullptr;
    case kFlagOpSizeof:
      // The size travels in the pointer result and must be cast back, never dereferenced.
      return reinterpret_cast<void*>(sizeof(T));
    case kFlagOpParse: {
      // Parsing goes into a local, so a failure leaves destination as it was. Success is told by a
      // non-null result.
      T parsed;
      std::string error;
      const std::string_view& text = *static_cast<const std::string_view*>(source);
      if (!absl::ParseFlag(absl::string_view(text.data(), text.size()), &parsed, &error)) {
        if (extra != nullptr) *static_cast<std::string*>(extra) = error;
        return nullptr;
      }
      *static_cast<T*>(destination) = std::move(parsed);
      return destination;
    }
    case kFlagOpUnparse:
      *static_cast<std::string*>(destination) = absl::UnparseFlag(*static_cast<const T*>(source));
      return nullptr;
  }
  return nullptr;
}

// The operations of a flag whose type name is unknown: one-byte values, parse always fails,
// empty text.
void* UnknownTypeOps(FlagOp op, const void* source, void* destination, void*) {
  switch (op) {
    case kFlagOpNew:
      return new char(0);
    case kFlagOpDelete:
      delete static_cast<char*>(destination);
      return nullptr;
    case kFlagOpClone:
      return new char(*static_cast<const char*>(source));
    case kFlagOpCopy:
      *static_cast<char*>(destination) = *static_cast<const char*>(source);
      return nullptr;
    case kFlagOpSizeof:
      return reinterpret_cast<void*>(static_cast<size_t>(1));
    case kFlagOpParse:
      return nullptr;
    case kFlagOpUnparse:
      static_cast<std::string*>(destination)->clear();
      return nullptr;
  }
  return nullptr;
}

// Cuts at the last colon, so "std::string" gives "string" and a plain "int32" is returned
// unchanged. The result points into the argument.
const char* StripTypeQualifier(const char* type) {
  const char* colon = strrchr(type, ':');
  return colon ? colon + 1 : type;
}

std::string Unparse(const FlagRecord* flag, const void* value) {
  std::string text;
  flag->ops(kFlagOpUnparse, value, &text, nullptr);
  return text;
}

// Tests the operations rather than type_name, which stays empty for retired flags.
bool IsBool(const FlagRecord* flag) { return flag->ops == &TypedOps<bool>; }

// ---------------------------------------------------------------------------------------------
// The registry.

struct Registry {
  std::mutex lock;
  std::map<std::string_view, FlagRecord*> by_name;
  std::map<const void*, FlagRecord*> by_address;
};

Registry& GetRegistry() {
  // Built on first use, since flags register during static initialization in no fixed order across
  // source files. It is never deleted, so lookups still work while static objects are destroyed at
  // exit.
  static Registry* registry = new Registry;
  return *registry;
}

// The first definition of a name wins the insertion; a second one enters neither table. The
// registry lock is released before the fatal message, so nothing done while logging can block on
// it.
void RegisterFlag(FlagRecord* flag) {
  Registry& registry = GetRegistry();
  FlagRecord* previous = nullptr;
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    auto inserted = registry.by_name.emplace(flag->name, flag);
    if (inserted.second) {
      registry.by_address.emplace(flag->current_value, flag);
      return;
    }
    previous = inserted.first->second;
  }
  // Two definitions of one name are a defect of the program.
  base_logging::LogMessageFatal(__FILE__, __LINE__).stream()
      << "Flag '" << flag->name << "' was defined more than once (in files '" << previous->file
      << "' and '" << flag->file << "').";
}

FlagRecord* FindFlag(std::string_view name) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  auto it = registry.by_name.find(name);
  return it == registry.by_name.end() ? nullptr : it->second;
}

FlagRecord* FindFlagByAddress(const void* address) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  auto it = registry.by_address.find(address);
  return it == registry.by_address.end() ? nullptr : it->second;
}

// Copies the pointers so that callers can take each flag's own lock after the registry lock is
// gone. The order is by name, as in the map.
std::vector<FlagRecord*> AllFlagRecords() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  std::vector<FlagRecord*> flags;
  flags.reserve(registry.by_name.size());
  for (const auto& entry : registry.by_name) flags.push_back(entry.second);
  return flags;
}

// After a change of the current value: refresh the cached word of a value-object flag.
void NotifyLocked(FlagRecord* flag) {
  if (!flag->cacheable) return;
  // Starting from zero defines the bytes that a short value does not fill. A 1- or 4-byte flag
  // therefore can never look like kNotCached, as part of its word is always zero.
  int64_t word = 0;
  const size_t size = reinterpret_cast<size_t>(flag->ops(kFlagOpSizeof, nullptr, nullptr, nullptr));
  // Copies raw bytes, so cacheable may be set only for trivially copyable types of at most 8
  // bytes; a larger one would overrun word.
  memcpy(&word, flag->current_value, size);
  // The release store pairs with the acquire load in ReadCachedValue.
  flag->cached.store(word, std::memory_order_release);
}

// A flag whose current value was changed by code (not through the registry) counts as modified.
void UpdateModifiedLocked(FlagRecord* flag) {
  // Compares the values as text, as the type is erased here. A type with unknown operations has
  // empty text on both sides and is never found changed this way.
  if (!flag->modified && Unparse(flag, flag->current_value) != Unparse(flag, flag->default_value)) {
    flag->modified = true;
  }
}

// The ops pointer selects the signature to which the validator is cast back; it must be the exact
// type it was registered with, as calling through another function type is undefined. The
// validator runs with the flag's lock held, and that mutex is not recursive, so it must not read
// or set the same flag through functions that take the lock.
bool CallValidatorLocked(const FlagRecord* flag, const void* value) {
  if (flag->validator == nullptr) return true;
  const FlagOpFn ops = flag->ops;
  if (ops == &TypedOps<bool>) {
    return reinterpret_cast<bool (*)(const char*, bool)>(flag->validator)(
        flag->name, *static_cast<const bool*>(value));
  }
  if (ops == &TypedOps<int32_t>) {
    return reinterpret_cast<bool (*)(const char*, int32_t)>(flag->validator)(
        flag->name, *static_cast<const int32_t*>(value));
  }
  if (ops == &TypedOps<int64_t>) {
    return reinterpret_cast<bool (*)(const char*, int64_t)>(flag->validator)(
        flag->name, *static_cast<const int64_t*>(value));
  }
  if (ops == &TypedOps<uint64_t>) {
    return reinterpret_cast<bool (*)(const char*, uint64_t)>(flag->validator)(
        flag->name, *static_cast<const uint64_t*>(value));
  }
  if (ops == &TypedOps<double>) {
    return reinterpret_cast<bool (*)(const char*, double)>(flag->validator)(
        flag->name, *static_cast<const double*>(value));
  }
  if (ops == &TypedOps<std::string>) {
    return reinterpret_cast<bool (*)(const char*, const std::string&)>(flag->validator)(
        flag->name, *static_cast<const std::string*>(value));
  }
  return true;
}

// Registering the same function again succeeds and changes nothing. A null validator removes the
// present one, while a different one is refused until that has been done. An address whose flag
// has another type is treated like an unknown address.
bool AddValidator(const void* storage, FlagOpFn expected_ops, ValidateFnProto validator) {
  FlagRecord* flag = FindFlagByAddress(storage);
  if (flag == nullptr || flag->ops != expected_ops) {
    COMMANDLINEFLAGS_LOG(949, WARNING) << "Ignoring RegisterValidateFunction() for flag pointer " << storage
                            << ": no flag found at that address";
    return false;
  }
  std::lock_guard<std::mutex> hold(flag->lock);
  if (flag->validator == validator) return true;
  if (flag->validator == nullptr || validator == nullptr) {
    flag->validator = validator;
    return true;
  }
  COMMANDLINEFLAGS_LOG(957, WARNING) << "Ignoring RegisterValidateFunction() for flag '" << flag->name
                          << "': validate-fn already registered";
  return false;
}

// ---------------------------------------------------------------------------------------------
// Program identity.

struct ProgramIdentity {
  std::mutex lock;
  bool recorded = false;
  std::string path = "UNKNOWN";
  std::string base_name = "UNKNOWN";
  std::vector<std::string> arguments;
  std::string command_line;
};

ProgramIdentity& Identity() {
  static ProgramIdentity* identity = new ProgramIdentity;
  return *identity;
}

void RecordProgramIdentity(int argc, char** argv) {
  ProgramIdentity& identity = Identity();
  std::lock_guard<std::mutex> hold(identity.lock);
  // A later parse keeps the first identity. With argc below 1 there is no argv[0] to read, and a
  // later call may still record one.
  if (identity.recorded || argc < 1) return;
  identity.recorded = true;
  identity.path = argv[0];
  const char* slash = strrchr(argv[0], '/');
  identity.base_name = slash ? slash + 1 : argv[0];
  // Copies the arguments before ParseArguments reorders them. For {"/bin/app", "-x"} the base name
  // is "app" and the command line is "/bin/app -x", joined by single blanks without quoting.
  for (int i = 0; i < argc; ++i) {
    identity.arguments.emplace_back(argv[i]);
    if (i > 0) identity.command_line += ' ';
    identity.command_line += argv[i];
  }
}

// ---------------------------------------------------------------------------------------------
// Reports of the flag lists and flag files: formatted into 255 bytes, so cut to 254 characters.
void ReportFormatted(bool fatal, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ReportFormatted(bool fatal, const char* format, ...) {
  char message[255];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof(message), format, ap);
  va_end(ap);
  fputs(message, stderr);
  fflush(stderr);
  if (fatal) FlagsExit(1);
}

// Comma-separated names. An empty entry or one starting with '-' ends the process.
std::vector<std::string> ParseFlagList(const std::string& list) {
  std::vector<std::string> names;
  if (list.empty()) return names;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    const size_t end = comma == std::string::npos ? list.size() : comma;
    const size_t length = end - start;
    if (length == 0) ReportFormatted(true, "%sempty flaglist entry\n", kError);
    if (list[start] == '-') {
      ReportFormatted(true, "%sflag \"%.*s\" begins with '-'\n", kError,
                      static_cast<int>(std::min<size_t>(length, 2147483647)),
                      list.c_str() + start);
    }
    names.push_back(list.substr(start, length));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

std::string ReadFlagFile(const std::string& filename) {
  FILE* file = fopen(filename.c_str(), "r");
  if (file == nullptr) {
    perror(filename.c_str());
    FlagsExit(1);
  }
  std::string contents;
  char buffer[8092];
  while (true) {
    // A short read means either end of file or an error, so the loop stops on both and ferror
    // tells them apart afterwards. An empty file gives an empty string.
    const size_t n = fread(buffer, 1, sizeof(buffer), file);
    contents.append(buffer, n);
    if (n < sizeof(buffer)) break;
  }
  if (ferror(file)) {
    perror(filename.c_str());
    fclose(file);
    FlagsExit(1);
  }
  fclose(file);
  return contents;
}

// Path-pattern matching of program-name lines is not supported: only exact names match.
bool MatchPath(const std::string&, const std::string&) {
  COMMANDLINEFLAGS_LOG(813, INFO) << "MatchPath called when not supported";
  return false;
}

// ---------------------------------------------------------------------------------------------
// One parse.

class FlagParser {
 public:
  // Splits the text after the leading dashes into key and value and finds the flag. A bool flag
  // without a value gets "1"; "no" + the name of a bool flag gets "0". Null with *error set when
  // there is no such flag.
  FlagRecord* SplitArgument(const char* argument, std::string* key, const char** value,
                            std::string* error);

  // Sets one flag from text with a mode (the text may be null), then handles the special lists.
  std::string ProcessSingleOption(FlagRecord* flag, const char* value, FlagSettingMode mode,
                                  std::string* error_output);

  std::string ProcessFlagfile(const std::string& list, FlagSettingMode mode);
  std::string ProcessFromenv(const std::string& list, FlagSettingMode mode, bool errors_are_fatal);
  std::string ProcessOptionsFromString(const std::string& contents, const std::string& filename,
                                       FlagSettingMode mode);

  int ParseArguments(int* argc, char*** argv, bool remove_flags);
  void ValidateUnmodifiedFlags();
  // Writes the errors left to standard error; true when there was any.
  bool ReportErrors();

 private:
  bool SetFlagLocked(FlagRecord* flag, const char* value, FlagSettingMode mode, std::string* msg);
  bool ParseIntoCellLocked(FlagRecord* flag, void* cell, const char* text, std::string* msg);

  // Error text by flag name, where a later error for a name replaces the earlier one. Empty text
  // counts as no error, which is why entries are cleared rather than erased.
  std::map<std::string, std::string> errors_;
  // Names that could not be resolved, kept as typed, so a failed "nofoo" is stored with its "no".
  std::set<std::string> undefined_names_;
};

// Only the first '=' splits: "x=a=b" gives key "x" and value "a=b". "x=" gives an empty text, not
// null, so the caller does not go on to take the next argument as the value. The value points into
// the argument and is valid only as long as that is.
FlagRecord* FlagParser::SplitArgument(const char* argument, std::string* key, const char** value,
                                      std::string* error) {
  const char* equals = strchr(argument, '=');
  if (equals == nullptr) {
    key->assign(argument);
    *value = nullptr;
  } else {
    key->assign(argument, static_cast<size_t>(equals - argument));
    *value = equals + 1;
  }
  // The full name is tried first, so a flag whose real name begins with "no" is found as itself
  // and not as a negation.
  FlagRecord* flag = FindFlag(*key);
  if (flag == nullptr) {
    if (key->compare(0, 2, "no") != 0 || (flag = FindFlag(std::string_view(*key).substr(2))) ==
                                             nullptr) {
      *error = std::string(kError) + "unknown command line flag '" + *key + "'\n";
      return nullptr;
    }
    if (!IsBool(flag)) {
      *error = std::string(kError) + "boolean value (" + *key + ") specified for " +
               flag->type_name + " command line flag\n";
      return nullptr;
    }
    // From here on the key is the real flag name. The "0" also replaces text given after '=', so
    // "nofoo=1" sets foo to 0.
    key->erase(0, 2);
    *value = "0";
  }
  if (*value == nullptr && IsBool(flag)) *value = "1";
  return flag;
}

bool FlagParser::ParseIntoCellLocked(FlagRecord* flag, void* cell, const char* text,
                                     std::string* msg) {
  // Works on a clone so that a text that fails to parse or validate leaves the cell untouched.
  // Cloning is also how a properly typed object is obtained without knowing the type.
  void* clone = flag->ops(kFlagOpClone, cell, nullptr, nullptr);
  const std::string_view source(text);
  std::string parse_error;
  bool ok = true;
  if (flag->ops(kFlagOpParse, &source, clone, &parse_error) == nullptr) {
    *msg = std::string(kError) + "illegal value '" + text + "' specified for " + flag->type_name +
           " flag '" + flag->name + "'" + (parse_error.empty() ? "" : "; ") + parse_error + "\n";
    ok = false;
  } else if (!CallValidatorLocked(flag, clone)) {
    *msg = std::string(kError) + "failed validation of new value '" + Unparse(flag, clone) +
           "' for flag '" + flag->name + "'\n";
    ok = false;
  } else {
    ++flag->modification_count;
    flag->ops(kFlagOpCopy, clone, cell, nullptr);
    *msg += std::string(flag->name) + " set to " + Unparse(flag, cell) + "\n";
  }
  flag->ops(kFlagOpDelete, nullptr, clone, nullptr);
  return ok;
}

bool FlagParser::SetFlagLocked(FlagRecord* flag, const char* value, FlagSettingMode mode,
                               std::string* msg) {
  // Must come before the mode is looked at: a variable that the program assigned directly has to
  // count as modified, or SET_FLAG_IF_DEFAULT would overwrite it.
  UpdateModifiedLocked(flag);
  switch (mode) {
    case SET_FLAGS_VALUE:
      if (!ParseIntoCellLocked(flag, flag->current_value, value, msg)) return false;
      flag->modified = true;
      NotifyLocked(flag);
      break;
    case SET_FLAG_IF_DEFAULT:
      // The text is not parsed here, so even an illegal value is accepted without an error, and
      // on_command_line stays as it was.
      if (flag->modified) {
        *msg = std::string(flag->name) + " set to " + Unparse(flag, flag->current_value);
        return true;
      }
      if (!ParseIntoCellLocked(flag, flag->current_value, value, msg)) return false;
      flag->modified = true;
      NotifyLocked(flag);
      break;
    case SET_FLAGS_DEFAULT:
      if (!ParseIntoCellLocked(flag, flag->default_value, value, msg)) return false;
      // A flag still at its default follows the new one; a modified flag keeps its current value
      // and only the default cell changes.
      if (!flag->modified) {
        flag->ops(kFlagOpCopy, flag->default_value, flag->current_value, nullptr);
        NotifyLocked(flag);
      }
      break;
    default:
      return false;
  }
  flag->on_command_line = true;
  return true;
}

// A null value skips the assignment but still processes the list that a special flag already
// holds. Success returns a text describing what was set, failure an empty string, with the error
// stored under the flag's name.
std::string FlagParser::ProcessSingleOption(FlagRecord* flag, const char* value,
                                            FlagSettingMode mode, std::string* error_output) {
  std::string msg;
  if (value != nullptr) {
    bool ok;
    {
      // The lock covers only the assignment and the later copy of the list. The files or variables
      // named there may set this very flag again, which would deadlock if it were still held.
      std::lock_guard<std::mutex> hold(flag->lock);
      ok = SetFlagLocked(flag, value, mode, &msg);
    }
    if (!ok) {
      errors_[flag->name] = msg;
      if (error_output != nullptr) *error_output = msg;
      return "";
    }
  }
  // The special lists: a flag registered under one of these names names further flags.
  const std::string_view name(flag->name);
  if (name == "flagfile" || name == "fromenv" || name == "tryfromenv") {
    std::string list;
    {
      std::lock_guard<std::mutex> hold(flag->lock);
      list = Unparse(flag, flag->current_value);
    }
    if (name == "flagfile") {
      msg += ProcessFlagfile(list, mode);
    } else {
      msg += ProcessFromenv(list, mode, name == "fromenv");
    }
  }
  return msg;
}

std::string FlagParser::ProcessFlagfile(const std::string& list, FlagSettingMode mode) {
  std::string msg;
  for (const std::string& filename : ParseFlagList(list)) {
    msg += ProcessOptionsFromString(ReadFlagFile(filename), filename, mode);
  }
  return msg;
}

// For the name "x" the variable is FLAGS_x. errors_are_fatal concerns only an unset variable; an
// unknown flag is an error in either case.
std::string FlagParser::ProcessFromenv(const std::string& list, FlagSettingMode mode,
                                       bool errors_are_fatal) {
  std::string msg;
  for (const std::string& name : ParseFlagList(list)) {
    FlagRecord* flag = FindFlag(name);
    if (flag == nullptr) {
      errors_[name] = std::string(kError) + "unknown command line flag '" + name +
                      "' (via --fromenv or --tryfromenv)\n";
      undefined_names_.insert(name);
      continue;
    }
    const std::string variable = "FLAGS_" + name;
    const char* env_value = getenv(variable.c_str());
    if (env_value == nullptr) {
      if (errors_are_fatal) {
        errors_[name] = std::string(kError) + variable + " not found in environment\n";
      }
      continue;
    }
    // These two values are refused because following them would send the lookup back to the
    // environment again.
    if (strcmp(env_value, "fromenv") == 0 || strcmp(env_value, "tryfromenv") == 0) {
      errors_[name] =
          std::string(kError) + "infinite recursion on environment flag '" + env_value + "'\n";
      continue;
    }
    msg += ProcessSingleOption(flag, env_value, mode, nullptr);
  }
  return msg;
}

std::string FlagParser::ProcessOptionsFromString(const std::string& contents,
                                                 const std::string& filename,
                                                 FlagSettingMode mode) {
  std::string msg;
  // Flags that come before the first line of program names apply to every program.
  bool flags_are_relevant = true;
  bool in_filename_section = false;
  const ProgramIdentity& identity = Identity();
  size_t position = 0;
  while (position <= contents.size()) {
    // The skip also crosses newlines, so blank lines and indentation disappear here. Trailing
    // blanks are kept and become part of the flag's value.
    while (position < contents.size() && isspace(static_cast<unsigned char>(contents[position]))) {
      ++position;
    }
    const size_t newline = contents.find('\n', position);
    const size_t end = newline == std::string::npos ? contents.size() : newline;
    const std::string line = contents.substr(position, end - position);
    // Steps past the newline. On a last line without one this exceeds the size and ends the loop;
    // after a final newline one more pass sees an empty line.
    position = end + 1;

    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '-') {
      in_filename_section = false;
      if (!flags_are_relevant) continue;
      const char* name_and_value = line.c_str() + 1;
      if (*name_and_value == '-') ++name_and_value;
      std::string key;
      const char* value;
      std::string error;
      FlagRecord* flag = SplitArgument(name_and_value, &key, &value, &error);
      // Only a message is printed. Nothing goes into errors_, so an unknown flag in a file does
      // not make the parse fail.
      if (flag == nullptr) {
        ReportFormatted(false, "%sflag '%s' specified in %s does not exist\n", kError, key.c_str(),
                        filename.c_str());
        continue;
      }
      // The value must stand on the same line: a non-bool flag without '=' is passed over.
      if (value == nullptr) continue;
      msg += ProcessSingleOption(flag, value, mode, nullptr);
      continue;
    }
    // A line of program names: the flags that follow apply when one of the names is this program.
    if (!in_filename_section) {
      in_filename_section = true;
      flags_are_relevant = false;
    }
    size_t word_start = 0;
    while (true) {
      const size_t blank = line.find(' ', word_start);
      const size_t word_end = blank == std::string::npos ? line.size() : blank;
      const std::string word = line.substr(word_start, word_end - word_start);
      if (word.empty()) {
        // Two blanks in a row, or a trailing blank: no word.
      } else if (word == identity.path || word == identity.base_name || MatchPath(identity.path, word) ||
          MatchPath(identity.base_name, word)) {
        flags_are_relevant = true;
      }
      if (blank == std::string::npos) break;
      word_start = blank + 1;
    }
  }
  return msg;
}

// Takes {p, a, --x=1, b} to {p, --x=1, a, b}. Without removal it returns 2, the index of the first
// other argument. With removal p is copied to index 1, argv moves there, argc becomes 3 and the
// result is 1. The array is rewritten in place, so it must be writable.
int FlagParser::ParseArguments(int* argc, char*** argv, bool remove_flags) {
  char** args = *argv;
  std::vector<char*> flag_list;
  std::vector<char*> non_flag_list;
  for (int i = 1; i < *argc; ++i) {
    char* argument = args[i];
    // A lone "-" is an ordinary argument.
    if (argument[0] != '-' || strcmp(argument, "-") == 0) {
      non_flag_list.push_back(argument);
      continue;
    }
    // "--" is recorded here too, so it is removed along with the flags.
    flag_list.push_back(argument);
    const char* rest = argument + 1;
    if (*rest == '-') ++rest;
    if (*rest == '\0') {  // "--": everything after it is not a flag
      for (++i; i < *argc; ++i) non_flag_list.push_back(args[i]);
      break;
    }
    std::string key;
    const char* value;
    std::string error;
    FlagRecord* flag = SplitArgument(rest, &key, &value, &error);
    if (flag == nullptr) {
      undefined_names_.insert(key);
      errors_[key] = error;
      continue;
    }
    if (value == nullptr) {
      // This is the last argument, so leaving the loop drops nothing from the two lists and the
      // rewriting below still fills all slots.
      if (i + 1 >= *argc) {
        std::string& message = errors_[key];
        message = std::string(kError) + "flag '" + argument + "'" + " is missing its argument";
        if (static_cast<unsigned char>(flag->help[0]) > 1) {
          message += std::string("; flag description: ") + flag->help;
        }
        message += "\n";
        break;
      }
      // The next argument is taken as the value even when it starts with '-'. It joins flag_list
      // so that it stays directly behind its flag after the reordering.
      value = args[++i];
      flag_list.push_back(args[i]);
      // Catches a string flag whose help mentions true or false and that was probably used like a
      // bool, swallowing the next flag. It only warns; the value is still set.
      if (value[0] == '-' && strcmp(flag->type_name, "string") == 0 &&
          (strstr(flag->help, "true") != nullptr || strstr(flag->help, "false") != nullptr)) {
        COMMANDLINEFLAGS_LOG(636, WARNING) << "Did you really mean to set flag '" << flag->name
                                << "' to the value '" << value << "'?";
      }
    }
    ProcessSingleOption(flag, value, SET_FLAGS_VALUE, nullptr);
  }

  // argv[0], the flag arguments, then the other arguments.
  int out = 1;
  for (char* argument : flag_list) args[out++] = argument;
  for (char* argument : non_flag_list) args[out++] = argument;
  const int flag_count = static_cast<int>(flag_list.size());
  if (remove_flags) {
    args[flag_count] = args[0];
    *argv = args + flag_count;
    *argc -= flag_count;
    return 1;
  }
  return 1 + flag_count;
}

// Checks defaults that nobody replaced, so it must run after all sources have been processed.
// Values set from text were already validated on assignment.
void FlagParser::ValidateUnmodifiedFlags() {
  for (FlagRecord* flag : AllFlagRecords()) {
    bool refused;
    {
      std::lock_guard<std::mutex> hold(flag->lock);
      UpdateModifiedLocked(flag);
      if (flag->modified || flag->on_command_line || flag->validator == nullptr) continue;
      refused = !CallValidatorLocked(flag, flag->current_value);
    }
    // Keeps an earlier, more specific error for the same flag. The lookup may create an empty
    // entry, which adds nothing to the report.
    if (refused && errors_[flag->name].empty()) {
      errors_[flag->name] = std::string(kError) + "--" + flag->name +
                            " must be set on the commandline (default value fails validation)\n";
    }
  }
}

bool FlagParser::ReportErrors() {
  for (const std::string& name : ParseFlagList(FLAGS_undefok)) {
    // A rejected "nofoo" was stored under that spelling, so both forms have to be tried.
    for (const std::string& candidate : {name, "no" + name}) {
      if (undefined_names_.count(candidate) != 0) errors_[candidate].clear();
    }
  }
  if (FLAGS_allow_command_line_reparsing) {
    for (const std::string& name : undefined_names_) errors_[name].clear();
  }
  std::string report;
  for (const auto& entry : errors_) report += entry.second;
  if (report.empty()) return false;
  report += "NOTE: command line flags are disabled in this build\n";
  fputs(report.c_str(), stderr);
  fflush(stderr);
  return true;
}

// The retired flags of the system.
[[maybe_unused]] const bool kTracerDebugRefcountsRetired =
    RegisterRetiredFlag("tracer_debug_refcounts", "bool");

}  // namespace

// ---------------------------------------------------------------------------------------------

FlagOpFn FlagOpsForType(const char* type_name) {
  const std::string_view type(StripTypeQualifier(type_name));
  if (type == "bool") return &TypedOps<bool>;
  if (type == "int32") return &TypedOps<int32_t>;
  if (type == "int64") return &TypedOps<int64_t>;
  if (type == "uint64") return &TypedOps<uint64_t>;
  if (type == "double") return &TypedOps<double>;
  if (type == "string") return &TypedOps<std::string>;
  return &UnknownTypeOps;
}

FlagRegisterer::FlagRegisterer(const char* name, const char* type, const char* help,
                               const char* filename, void* current_storage,
                               void* defvalue_storage) {
  type = StripTypeQualifier(type);
  FlagOpFn ops = FlagOpsForType(type);
  // The flag is still registered, but it is handled as a single byte, every text is refused and it
  // reads as empty.
  if (ops == &UnknownTypeOps) COMMANDLINEFLAGS_LOG(1018, ERROR) << "Unknown flag type '" << type << "'";
  auto* flag = new FlagRecord;
  flag->name = name;
  flag->help = help != nullptr ? help : "";
  flag->file = filename;
  flag->type_name = type;
  flag->ops = ops;
  flag->current_value = current_storage;
  flag->default_value = defvalue_storage;
  RegisterFlag(flag);
}

// Keeps an old name acceptable: its text is still parsed, into values allocated here that no
// variable exposes, and GetAllFlags leaves it out. The constant true lets a namespace-scope
// constant trigger the registration.
bool RegisterRetiredFlag(const char* name, const char* type_name) {
  auto* flag = new FlagRecord;
  flag->name = name;
  flag->file = "RETIRED";
  flag->ops = FlagOpsForType(type_name);
  flag->retired = true;
  flag->current_value = flag->ops(kFlagOpNew, nullptr, nullptr, nullptr);
  flag->default_value = flag->ops(kFlagOpNew, nullptr, nullptr, nullptr);
  RegisterFlag(flag);
  return true;
}

// Each overload pairs the validator's signature with the matching operations, which is what makes
// the cast back in CallValidatorLocked valid.
bool RegisterValidateFunction(const bool* flag, bool (*validate_fn)(const char*, bool)) {
  return AddValidator(flag, &TypedOps<bool>, reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterValidateFunction(const int32_t* flag, bool (*validate_fn)(const char*, int32_t)) {
  return AddValidator(flag, &TypedOps<int32_t>, reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterValidateFunction(const int64_t* flag, bool (*validate_fn)(const char*, int64_t)) {
  return AddValidator(flag, &TypedOps<int64_t>, reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterValidateFunction(const uint64_t* flag, bool (*validate_fn)(const char*, uint64_t)) {
  return AddValidator(flag, &TypedOps<uint64_t>, reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterValidateFunction(const double* flag, bool (*validate_fn)(const char*, double)) {
  return AddValidator(flag, &TypedOps<double>, reinterpret_cast<ValidateFnProto>(validate_fn));
}
bool RegisterValidateFunction(const std::string* flag,
                              bool (*validate_fn)(const char*, const std::string&)) {
  return AddValidator(flag, &TypedOps<std::string>,
                      reinterpret_cast<ValidateFnProto>(validate_fn));
}

int ParseFlagsInternal(int* argc, char*** argv, bool remove_flags, bool report) {
  // Has to come first: flag files compare their program names with this identity, and
  // ParseArguments later changes argv.
  RecordProgramIdentity(*argc, *argv);
  FlagParser parser;
  parser.ProcessFlagfile(FLAGS_flagfile, SET_FLAGS_VALUE);
  parser.ProcessFromenv(FLAGS_fromenv, SET_FLAGS_VALUE, true);
  parser.ProcessFromenv(FLAGS_tryfromenv, SET_FLAGS_VALUE, false);
  const int result = parser.ParseArguments(argc, argv, remove_flags);
  // With report set, help is handled before validation, so a request for help is not blocked by
  // flag errors. Otherwise it is looked at only once errors were printed. A status of -1 means to
  // carry on.
  if (report) {
    const int status = HandleHelpFlags();
    if (status != -1) FlagsExit(status);
  }
  parser.ValidateUnmodifiedFlags();
  if (parser.ReportErrors()) {
    if (!report) {
      const int status = HandleHelpFlags();
      if (status != -1) FlagsExit(status);
    }
    FlagsExit(1);
  }
  return result;
}

int ParseFlags(int* argc, char*** argv, bool remove_flags) {
  return ParseFlagsInternal(argc, argv, remove_flags, true);
}

// The parser lives for this call only. Its own failure reaches *error, while errors of flags in a
// file named by the option are discarded with it. An empty result means that nothing was set.
std::string SetCommandLineOptionWithMode(const char* name, const char* value,
                                         FlagSettingMode mode, std::string* error) {
  FlagRecord* flag = FindFlag(name);
  if (flag == nullptr) {
    if (error != nullptr) *error = std::string(kError) + "unknown command line flag '" + name + "'\n";
    return "";
  }
  FlagParser parser;
  return parser.ProcessSingleOption(flag, value, mode, error);
}

std::string SetCommandLineOption(const char* name, const char* value) {
  return SetCommandLineOptionWithMode(name, value, SET_FLAGS_VALUE);
}

bool GetCommandLineOption(const char* name, std::string* value) {
  FlagRecord* flag = FindFlag(name);
  if (flag == nullptr) return false;
  std::lock_guard<std::mutex> hold(flag->lock);
  *value = Unparse(flag, flag->current_value);
  return true;
}

// The pointer outlives the lock because the path changes only in the first recorded parse; take it
// after that.
const char* ProgramPath() {
  ProgramIdentity& identity = Identity();
  std::lock_guard<std::mutex> hold(identity.lock);
  return identity.path.c_str();
}

const char* ProgramBaseName() {
  ProgramIdentity& identity = Identity();
  std::lock_guard<std::mutex> hold(identity.lock);
  return identity.base_name.c_str();
}

const std::vector<std::string>& ProgramArguments() { return Identity().arguments; }
const std::string& ProgramCommandLine() { return Identity().command_line; }

const char* UsageText() { return "Warning: SetUsageMessage() never called"; }

namespace {
std::atomic<void (*)(int)> flags_exit_handler{nullptr};
}  // namespace

void SetFlagsExitHandler(void (*handler)(int status)) { flags_exit_handler.store(handler); }

// A handler that returns does not stop the exit, so callers can rely on control not coming back.
void FlagsExit(int status) {
  void (*handler)(int) = flags_exit_handler.load();
  if (handler != nullptr) handler(status);
  exit(status);
}

// With the root name "src", "/build/src/base/a.cc" becomes "base/a.cc": cut is the end of the
// "src" component and the leading slash goes last. Later matches overwrite cut, so the last such
// folder counts. Without a root name only leading slashes are removed.
std::string NormalizeFlagFileName(const std::string& filename) {
  std::string name = filename;
#ifdef BASE_SOURCE_ROOT_NAME
  const std::string root = BASE_SOURCE_ROOT_NAME;
  // The last path component equal to the root folder name.
  size_t cut = std::string::npos;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    const size_t end = slash == std::string::npos ? name.size() : slash;
    if (!root.empty() && name.compare(start, end - start, root) == 0 && end - start == root.size()) {
      cut = end;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (cut != std::string::npos) name.erase(0, cut);
#endif
  const size_t first = name.find_first_not_of('/');
  return first == std::string::npos ? std::string() : name.substr(first);
}

void GetAllFlags(std::vector<FlagDescription>* flags) {
  flags->clear();
  for (FlagRecord* flag : AllFlagRecords()) {
    if (flag->retired) continue;
    std::lock_guard<std::mutex> hold(flag->lock);
    // Brings modified up to date first, so is_default is also right for a variable that the
    // program assigned directly.
    UpdateModifiedLocked(flag);
    FlagDescription description;
    description.name = flag->name;
    description.type = flag->type_name;
    description.description = flag->help;
    description.current_value = Unparse(flag, flag->current_value);
    description.default_value = Unparse(flag, flag->default_value);
    description.filename = NormalizeFlagFileName(flag->file);
    description.has_validator_fn = flag->validator != nullptr;
    description.is_default = !flag->modified;
    description.flag_ptr = flag->current_value;
    flags->push_back(std::move(description));
  }
  std::sort(flags->begin(), flags->end(), [](const FlagDescription& a, const FlagDescription& b) {
    if (a.filename != b.filename) return a.filename < b.filename;
    return a.name < b.name;
  });
}

namespace flag_internal {

FlagRecord* RegisterValueFlag(const char* name, const char* type, const char* help,
                              const char* filename, void* current, void* defvalue,
                              bool cacheable) {
  auto* flag = new FlagRecord;
  flag->name = name;
  flag->help = help != nullptr ? help : "";
  flag->file = filename;
  flag->type_name = type;
  flag->ops = FlagOpsForType(type);
  flag->current_value = current;
  flag->default_value = defvalue;
  flag->cacheable = cacheable;
  // Needs no lock because the record is not yet visible to others. It fills the cache before
  // registration, so the first read can already hit.
  NotifyLocked(flag);
  RegisterFlag(flag);
  return flag;
}

// False means that the value must be read with ReadValue, either because the flag is not cacheable
// or because its value equals the marker.
bool ReadCachedValue(const FlagRecord* flag, int64_t* word) {
  *word = flag->cached.load(std::memory_order_acquire);
  return *word != kNotCached;
}

// The destination must be a live object of the flag's own type, as the copy assigns to it.
void ReadValue(FlagRecord* flag, void* destination) {
  std::lock_guard<std::mutex> hold(flag->lock);
  flag->ops(kFlagOpCopy, flag->current_value, destination, nullptr);
}

// Does not run the validator, and marks the flag modified even when the new value equals the old.
// The cache is refreshed before the lock is released, so writers cannot leave it behind the stored
// value.
void WriteValue(FlagRecord* flag, const void* source) {
  std::lock_guard<std::mutex> hold(flag->lock);
  flag->ops(kFlagOpCopy, source, flag->current_value, nullptr);
  ++flag->modification_count;
  flag->modified = true;
  NotifyLocked(flag);
}

}  // namespace flag_internal

}  // namespace base_flags
