// Execute parameters of the command processor: extra arguments and environment changes read at
// start from the "execute_parameters" file beside the program (a binary tessarel.ExecuteParameters
// message), so that a program started without arguments can still be given flags.
#ifndef IPU_COMMAND_EXECUTE_PARAMETERS_IO_EXECUTE_PARAMETERS_IO_H_
#define IPU_COMMAND_EXECUTE_PARAMETERS_IO_EXECUTE_PARAMETERS_IO_H_

#include <string>
#include <vector>

// Owns the argument array it hands out; it must outlive every use of that array.
class ExecuteParametersLoader {
 public:
  ExecuteParametersLoader() = default;
  ExecuteParametersLoader(const ExecuteParametersLoader&) = delete;
  ExecuteParametersLoader& operator=(const ExecuteParametersLoader&) = delete;

  // Reads "execute_parameters" from the folder of the running program (found through
  // /proc/self/exe, not from argument 0). At least one argument is required (fatal otherwise).
  //
  // On success the file's `arg` entries follow the existing arguments in a new array (*argv and
  // *argc are replaced; both stay unchanged when there are none), its `setenv` entries are set and
  // its `unsetenv` entries removed, in file order. Returns false, with an ERROR log and nothing
  // changed, when the file is missing, unreadable, not owned by root or the running user, writable
  // by group or others, does not parse, or when an environment change fails.
  bool LoadExecuteParameters(char*** argv, int* argc);

  // The same for a program at `program_path` (its folder holds the file).
  bool LoadExecuteParametersFor(const std::string& program_path, char*** argv, int* argc);

 private:
  std::vector<std::string> arguments_;
  std::vector<char*> argument_array_;
};

#endif  // IPU_COMMAND_EXECUTE_PARAMETERS_IO_EXECUTE_PARAMETERS_IO_H_
