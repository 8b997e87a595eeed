// A small coprocessor-style program: parses its command line with the base library's flag parser,
// runs the start-up initializers and logs through the base library (Android log and standard error).
#include <cstdio>
#include <string>

#include "base/commandlineflags.h"
#include "base/logging.h"
#include "base/init_vellor.h"
#include "base/vlog_is_on.h"

DEFINE_string(greeting, "hello from the coprocessor", "Text of the first log line");
DEFINE_int32(repeat, 2, "How many numbered lines to log");
DEFINE_string(verbose_modules, "", "vmodule-style list (pattern=level,...) applied at start-up");

int main(int argc, char** argv) {
  const int first_argument = init_vellor::InitVellor(&argc, &argv, true);
  base_logging::ApplyVerboseModules("vmodule", FLAGS_verbose_modules);

  LOG(INFO) << FLAGS_greeting << " (" << base_flags::ProgramBaseName() << ")";
  for (int i = 1; i <= FLAGS_repeat; ++i) LOG(INFO) << "line " << i << " of " << FLAGS_repeat;
  VLOG(1) << "verbose level 1 is on for this file";
  LOG_FIRST_N(WARNING, 1) << "a warning that is logged once";
  for (int i = first_argument; i < argc; ++i) LOG(INFO) << "argument: " << argv[i];
  return 0;
}
