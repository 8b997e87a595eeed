// Program texts and compiler options come from the files and configurations a user gives: any
// bytes as a pipeline text (after a first line of options "name=value;..."), with the options added
// as the front end adds them before it compiles. The result must be the text with the option lines
// after every program header that begins at offset 6 or later, and nothing else changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipu/host_api/tester/frontend.h"
#include "simulator/proto/frontend_config.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t end_of_options = input.find('\n');
  if (end_of_options == std::string::npos) return 0;
  proto::TestConfig test;
  test.set_name("fuzz");
  test.mutable_pipeline();
  std::string lines;
  size_t start = 0;
  while (start < end_of_options) {
    size_t end = input.find(';', start);
    if (end == std::string::npos || end > end_of_options) end = end_of_options;
    const std::string option = input.substr(start, end - start);
    const size_t equals = option.find('=');
    if (equals != std::string::npos) {
      proto::Option* o = test.add_compiler_option();
      o->set_name(option.substr(0, equals));
      o->set_value(option.substr(equals + 1));
      lines += ".property __translator_option_" + o->name() + "=" + o->value() + "\n";
    }
    start = end + 1;
  }
  const std::string original = input.substr(end_of_options + 1);
  std::string text = original;
  Frontend frontend;
  frontend.AddCompilerOptions(test, &text);

  std::string expected;
  size_t copied = 0;
  for (size_t header = original.find("!visa\n", 6); header != std::string::npos;
       header = original.find("!visa\n", header + 6)) {
    expected += original.substr(copied, header + 6 - copied) + lines;
    copied = header + 6;
  }
  expected += original.substr(copied);
  if (text != expected) abort();
  return 0;
}
