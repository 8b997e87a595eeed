/*
 * Runs the program's command line through Abseil's parser and supplies what Abseil's usage output
 * needs: which files' flags to show, how to shorten file names, and the version text.
 * ParseProgramFlagsImpl drives it in a fixed order: install the usage configuration, record the
 * arguments, build the help folders, parse, copy the values into the FLAGS_ variables, and shrink
 * argv. The recorded program name is shared state that the help filters and the version text read,
 * so recording has to come before both. Two process-wide booleans mark the start and the end of
 * parsing, and the two registered module initializers check them.
 */
#include "ipu/command/base/init_vellor.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <set>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/commandlineflag.h"
#include "absl/flags/parse.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage_config.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "base/vellorinit.h"
#include "ipu/command/base/commandlineflags.h"

#ifndef CMDRUNNER_SOURCE_ROOT_NAME
#define CMDRUNNER_SOURCE_ROOT_NAME ""
#endif
#ifndef CMDRUNNER_BUILD_TIME
#define CMDRUNNER_BUILD_TIME "unknown"
#endif
#ifndef CMDRUNNER_BUILD_USER
#define CMDRUNNER_BUILD_USER ""
#endif
#ifndef CMDRUNNER_BUILD_HOST
#define CMDRUNNER_BUILD_HOST ""
#endif
#ifndef CMDRUNNER_BUILD_TARGET
#define CMDRUNNER_BUILD_TARGET "//ipu/command/processor:ipu_cmdrunner"
#endif
#ifndef CMDRUNNER_BUILD_REVISION
#define CMDRUNNER_BUILD_REVISION ""
#endif
#ifndef CMDRUNNER_BUILD_LABEL
#define CMDRUNNER_BUILD_LABEL ""
#endif
#ifndef CMDRUNNER_BUILD_TOOL
#define CMDRUNNER_BUILD_TOOL ""
#endif
#ifndef CMDRUNNER_BUILD_LTO_TYPE
#define CMDRUNNER_BUILD_LTO_TYPE "none"
#endif

namespace init_vellor {

// Set just before the parser runs and not cleared afterwards, so it means "parsing has begun", not
// "parsing is under way". parser_running covers the latter.
bool doing_command_line_flags_parsing = false;
bool after_command_line_flags_parsing = false;

namespace {

// Does no initialisation itself: it only checks that ParseProgramFlags has got far enough, and
// stops the program otherwise.
void CommandLineFlagsParsing() {
  CHECK(doing_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): InitVellor does it "
         "for you.";
}

void CommandLineFlagsParsed() {
  CHECK(after_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): InitVellor does it for "
         "you.";
}

const InitializerRegistrar command_line_flags_parsing_init("module", "command_line_flags_parsing",
                                                           CommandLineFlagsParsing);
const InitializerRegistrar command_line_flags_parsed_init("module", "command_line_flags_parsed",
                                                          CommandLineFlagsParsed);

struct ProgramArgumentRecord {
  std::string invocation_name = "UNKNOWN";
  std::vector<std::string> arguments;
  std::string command_line;
  int64_t checksum = 0;
};
ProgramArgumentRecord& Arguments() {
  // Allocated on first use and not freed, so the record can be used during static construction and
  // is still there for code that runs at exit.
  static auto* record = new ProgramArgumentRecord;
  return *record;
}

std::string ProgramBaseName() {
  const std::string& name = Arguments().invocation_name;
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The file name without its folders (up to the last '/' or '\').
std::string FileBaseName(const std::string& filename) {
  const size_t slash = filename.find_last_of("/\\");
  return slash == std::string::npos ? filename : filename.substr(slash + 1);
}

// The folder of a file name, up to and including its last '/' or '\'.
std::string FileFolder(const std::string& filename) {
  const size_t slash = filename.find_last_of("/\\");
  return slash == std::string::npos ? "" : filename.substr(0, slash + 1);
}

// The folders whose flags --help and --helppackage show; built once, before the parser runs.
ABSL_CONST_INIT absl::Mutex help_folders_mutex(absl::kConstInit);
// Null means not built yet, in which case ContainsHelpFlags answers false.
std::set<std::string>* help_folders = nullptr;

void BuildHelpFolders() {
  absl::MutexLock lock(&help_folders_mutex);
  // A later parse keeps the first set, even if it records another program name.
  if (help_folders != nullptr) return;
  help_folders = new std::set<std::string>;
  const std::string target = CMDRUNNER_BUILD_TARGET;
  if (target.rfind("//", 0) == 0) {
    // "//ipu/command/processor:ipu_cmdrunner" gives "ipu/command/processor/". The closing slash
    // keeps a folder such as "ipu/command/processor2/" from matching. Without a ':' the count is
    // still huge after subtracting 2, so the rest of the target is taken.
    help_folders->insert(target.substr(2, target.find(':') - 2) + "/");
  }
  for (const auto& entry : absl::GetAllFlags()) {
    const std::string filename = entry.second->Filename();
    // Calls ContainsShortHelpFlags, which takes no lock. ContainsHelpFlags would lock
    // help_folders_mutex a second time here.
    if (ContainsShortHelpFlags(filename)) help_folders->insert(FileFolder(filename));
  }
}

// The parser leaves through exit(1) on a command line it rejects; the note is written then.
std::atomic<bool> parser_running{false};
void ReportRejectedCommandLine() {
  // The handler runs at every normal exit, but the flag is true only while absl::ParseCommandLine
  // has not returned. Later exits therefore print nothing.
  if (parser_running.load()) {
    absl::flags_internal::ReportUsageError("NOTE: command line flags are disabled in this build",
                                           true);
  }
}

void InstallUsageConfig() {
  absl::FlagsUsageConfig config;
  config.contains_helpshort_flags = [](absl::string_view filename) {
    return ContainsShortHelpFlags(std::string(filename));
  };
  config.contains_help_flags = [](absl::string_view filename) {
    return ContainsHelpFlags(std::string(filename));
  };
  // --helppackage shows the same flags as --help.
  config.contains_helppackage_flags = config.contains_help_flags;
  config.version_string = BuildVersionText;
  config.normalize_filename = [](absl::string_view filename) {
    return NormalizeFlagFileName(std::string(filename));
  };
  absl::SetFlagsUsageConfig(config);
}

}  // namespace

// The pointer is valid only until the next RecordProgramArguments, which replaces the string.
const char* ProgramInvocationName() { return Arguments().invocation_name.c_str(); }
const std::vector<std::string>& ProgramArguments() { return Arguments().arguments; }
const std::string& ProgramCommandLine() { return Arguments().command_line; }
int64_t ProgramCommandLineChecksum() { return Arguments().checksum; }

void RecordProgramArguments(int argc, char** argv) {
  ProgramArgumentRecord& record = Arguments();
  // Starting from a fresh record brings back "UNKNOWN" and a zero checksum, so nothing from an
  // earlier recording is added to.
  record = ProgramArgumentRecord();
  if (argc > 0 && argv[0] != nullptr) record.invocation_name = argv[0];
  for (int i = 0; i < argc; ++i) {
    record.arguments.push_back(argv[i] != nullptr ? argv[i] : "");
    if (i > 0) record.command_line += " ";
    record.command_line += record.arguments.back();
  }
  // Unsigned, so a byte of 0x80 or more adds 128 to 255 rather than a negative number. The text
  // "ab" gives 97 + 98 = 195.
  for (unsigned char c : record.command_line) record.checksum += c;
}

std::string NormalizeFlagFileName(const std::string& filename) {
  std::string result = filename;
  const std::string root = CMDRUNNER_SOURCE_ROOT_NAME;
  if (!root.empty()) {
    const std::string component = "/" + root + "/";
    size_t position = std::string::npos;
    if (result.rfind(root + "/", 0) == 0) {
      position = root.size();
    } else {
      const size_t found = result.find(component);
      // Points at the slash after the root folder. With root "src" and "/work/src/ipu/a.cc", the
      // component "/src/" is found at 5, so the position is 5 + 5 - 1 = 9 and "/ipu/a.cc" remains.
      // The first occurrence counts.
      if (found != std::string::npos) position = found + component.size() - 1;
    }
    if (position != std::string::npos) result.erase(0, position);
  }
  const size_t first = result.find_first_not_of('/');
  return first == std::string::npos ? "" : result.substr(first);
}

bool ContainsShortHelpFlags(const std::string& filename) {
  const std::string program = ProgramBaseName();
  const std::string base = FileBaseName(filename);
  for (const char* suffix : {".", "-main.", "_main."}) {
    if (base.rfind(program + suffix, 0) == 0) return true;
  }
  return false;
}

bool ContainsHelpFlags(const std::string& filename) {
  const std::string folder = FileFolder(filename);
  absl::MutexLock lock(&help_folders_mutex);
  if (help_folders == nullptr) return false;
  for (const std::string& candidate : *help_folders) {
    // A prefix test, so files in subfolders of a help folder match too.
    if (folder.rfind(candidate, 0) == 0) return true;
  }
  return false;
}

std::string BuildVersionText() {
  std::string text = ProgramBaseName();
  text += "\nBuilt on ";
  text += CMDRUNNER_BUILD_TIME;
  text += "\nBuilt by ";
  text += CMDRUNNER_BUILD_USER;
  text += "@";
  text += CMDRUNNER_BUILD_HOST;
  text += "\nBuilt as ";
  text += CMDRUNNER_BUILD_TARGET;
  if (CMDRUNNER_BUILD_REVISION[0] != '\0') {
    text += "\nBuilt from ";
    text += CMDRUNNER_BUILD_REVISION;
  }
  if (CMDRUNNER_BUILD_LABEL[0] != '\0') {
    text += "\nBuild label: ";
    text += CMDRUNNER_BUILD_LABEL;
  }
  text += "\nBuild tool: ";
  text += CMDRUNNER_BUILD_TOOL;
  text += "\nBuild target ";
  text += CMDRUNNER_BUILD_TARGET;
  text += "\nBuilt with --verifiable=false";
  text += "\nBuild FDO type: none";
  text += "\nBuild LTO type: ";
  text += CMDRUNNER_BUILD_LTO_TYPE;
  text += "\nNo package version information is available for this build.";
  text += "\n";
  return text;
}

void ParseProgramFlagsImpl(int* argc, char*** argv) {
  InstallUsageConfig();
  RecordProgramArguments(*argc, *argv);
  BuildHelpFolders();
  // A static local, so the exit handler is registered once however often the command line is
  // parsed.
  static const bool report_registered = atexit(ReportRejectedCommandLine) == 0;
  (void)report_registered;
  doing_command_line_flags_parsing = true;
  parser_running.store(true);
  std::vector<char*> remaining = absl::ParseCommandLine(*argc, *argv);
  parser_running.store(false);
  // The parser changes only Abseil's flags. Without this copy the FLAGS_ variables would keep
  // their old values.
  cmdrunner_flags::CopyFlagValuesToVariables();
  // The remaining arguments move to the tail of the array, which becomes the new argv.
  const int count = static_cast<int>(remaining.size());
  *argv += *argc - count;
  // The pointers come from a separate vector, so overwriting slots of the old array loses none of
  // them.
  for (int i = 0; i < count; ++i) (*argv)[i] = remaining[static_cast<size_t>(i)];
  *argc = count;
  after_command_line_flags_parsing = true;
}

}  // namespace init_vellor

void ParseProgramFlags(int* argc, char*** argv) { init_vellor::ParseProgramFlagsImpl(argc, argv); }

// A pure virtual function reached through an object under construction or destruction.
extern "C" void __cxa_pure_virtual() {
  // Raw logging is used because it does not allocate memory, and the object involved is in a
  // half-built or half-destroyed state.
  ABSL_RAW_LOG(FATAL, "Pure virtual function called!");
  abort();
}
