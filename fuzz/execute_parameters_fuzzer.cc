// The command processor's execute-parameters file: the input is the file beside a program; it
// either loads (arguments appended, environment changed) or is refused with an error log.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ipu/command/execute_parameters_io/execute_parameters_io.h"

namespace {
std::string folder;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = fuzz_support::MakeTempFolder("execute_parameters_fuzzer");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = folder + "/execute_parameters";
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) fwrite(data, 1, size, file);
  fclose(file);
  chmod(path.c_str(), 0600);
  char program[] = "program";
  char* original[] = {program, nullptr};
  char** argv = original;
  int argc = 1;
  ExecuteParametersLoader loader;
  if (loader.LoadExecuteParametersFor(folder + "/program", &argv, &argc)) {
    for (int i = 0; i < argc; ++i) {
      if (argv[i] == nullptr) __builtin_trap();
    }
    if (argv[argc] != nullptr) __builtin_trap();
  }
  unlink(path.c_str());
  return 0;
}
