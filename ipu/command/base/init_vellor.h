// Program initialisation of the command processor's base library: the command line goes through
// Abseil's flag parser.
#ifndef IPU_COMMAND_BASE_INIT_VELLOR_H_
#define IPU_COMMAND_BASE_INIT_VELLOR_H_

#include <cstdint>
#include <string>
#include <vector>

// Installs the usage configuration, records the program arguments and parses the command line with
// Abseil's parser: every defined flag is set from its argument and the parser's own usage flags are
// served. Afterwards `*argv` lists argument 0 and the arguments that were not flags, and `*argc` is
// their number; the new list lies in the tail of the old array. A command line the parser rejects
// ends the program with status 1 after "NOTE: command line flags are disabled in this build".
void ParseProgramFlags(int* argc, char*** argv);

// The program initialisation that main calls once: ParseProgramFlags.
inline void InitVellor(int* argc, char*** argv) { ParseProgramFlags(argc, argv); }

namespace init_vellor {

// Process states of the flag parsing; false from start-up.
extern bool doing_command_line_flags_parsing;
extern bool after_command_line_flags_parsing;

// The recorded program arguments: the invocation name ("UNKNOWN" until recorded), every argument,
// all arguments joined with " ", and the plain sum of that text's characters.
const char* ProgramInvocationName();
const std::vector<std::string>& ProgramArguments();
const std::string& ProgramCommandLine();
int64_t ProgramCommandLineChecksum();
// Records the arguments; a second recording replaces the first.
void RecordProgramArguments(int argc, char** argv);

// The build-information text that --version prints.
std::string BuildVersionText();

// The tests of the usage configuration that ParseProgramFlags installs.
std::string NormalizeFlagFileName(const std::string& filename);
bool ContainsShortHelpFlags(const std::string& filename);
bool ContainsHelpFlags(const std::string& filename);

}  // namespace init_vellor

#endif  // IPU_COMMAND_BASE_INIT_VELLOR_H_
