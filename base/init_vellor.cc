#include "base/init_vellor.h"

#include <stdlib.h>
#include <string.h>

#include <typeinfo>

#include "base/commandlineflags.h"
#include "base/logging.h"
#include "base/vellorinit.h"

namespace abi {
// From the C++ runtime's demangler (declared here: the runtime's own header also declares the
// pure-virtual entry point with another signature).
extern "C" char* __cxa_demangle(const char* mangled_name, char* output_buffer, size_t* length,
                                int* status);
}  // namespace abi

namespace init_vellor {

bool doing_command_line_flags_parsing = false;
bool after_command_line_flags_parsing = false;

namespace {

constexpr char kPureVirtualDocumentation[] =
    "see the note on pure virtual calls in base/init_vellor.h";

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

}  // namespace

int InitVellor(int* argc, char*** argv, bool remove_flags) {
  doing_command_line_flags_parsing = true;
  const int result = base_flags::ParseFlags(argc, argv, remove_flags);
  after_command_line_flags_parsing = true;
  RunInitializers("module");
  return result;
}

void HandlePureVirtualCall(void* object) {
  if (object == nullptr) throw std::bad_typeid();
  // The object's first word is its virtual table pointer; the word before the table's first slot
  // is the class's type information (null for a class compiled without it).
  const void* const* vtable = *static_cast<const void* const* const*>(object);
  const auto* type = static_cast<const std::type_info*>(vtable[-1]);
  if (type != nullptr) {
    const char* mangled = type->name();
    if (*mangled == '*') ++mangled;  // local classes may carry a leading '*'
    char name[127];
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const char* source = status == 0 && demangled != nullptr ? demangled : mangled;
    strncpy(name, source, sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
    free(demangled);
    LOG(FATAL) << "C++ pure virtual method on class " << name
               << " invoked in constructor/destructor; " << kPureVirtualDocumentation;
  }
  LOG(FATAL) << "C++ pure virtual method invoked in " << "constructor/destructor; "
             << kPureVirtualDocumentation;
  abort();
}

}  // namespace init_vellor

// The C++ runtime's entry point for pure virtual slots. A virtual call passes the object as its
// first argument, so the handler receives it in that register.
extern "C" [[noreturn]] void BaseCxaPureVirtual(void* object) __asm__("__cxa_pure_virtual");
extern "C" void BaseCxaPureVirtual(void* object) { init_vellor::HandlePureVirtualCall(object); }
