// Flag files and argument lists through ParseFlags. The input is split at NUL bytes: the first
// part is the contents of a flag file (read through the flag-file list when not empty), the other
// parts are the arguments after the program name. A parse that would end the process ends this
// input instead; the flags keep their values from one input to the next, as a long-lived parse
// would see them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "fuzz/fuzz_support.h"

DEFINE_bool(fuzz_switch, false, "A switch");
DEFINE_int32(fuzz_count, 7, "A count");
DEFINE_int64(fuzz_big, -5, "A big number");
DEFINE_uint64(fuzz_ubig, 5, "An unsigned number");
DEFINE_double(fuzz_ratio, 0.5, "A ratio");
DEFINE_string(fuzz_name, "x", "A name");
DEFINE_FLAG(int32_t, fuzz_object, 3, "A value-object flag");

namespace {

struct FlagsExited {
  int status;
};

[[noreturn]] void ThrowOnExit(int status) { throw FlagsExited{status}; }

bool OddCount(const char*, int32_t value) { return value % 2 != 0; }

std::string flag_file_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base_flags::SetFlagsExitHandler(&ThrowOnExit);
  base_flags::RegisterValidateFunction(&FLAGS_fuzz_count, &OddCount);
  flag_file_path = fuzz_support::MakeTempFolder("flags_fuzzer") + "/flags";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  base_flags::FLAGS_flagfile.clear();
  if (!parts[0].empty()) {
    FILE* file = fopen(flag_file_path.c_str(), "w");
    if (file == nullptr) return 0;
    fwrite(parts[0].data(), 1, parts[0].size(), file);
    fclose(file);
    base_flags::FLAGS_flagfile = flag_file_path;
  }
  std::vector<std::string> arguments = {"flags_fuzzer"};
  arguments.insert(arguments.end(), parts.begin() + 1, parts.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());
  char** args = argv.data();
  try {
    base_flags::ParseFlags(&argc, &args, size % 2 == 0);
  } catch (const FlagsExited&) {
  }
  base_flags::FLAGS_flagfile.clear();
  unlink(flag_file_path.c_str());
  return 0;
}
