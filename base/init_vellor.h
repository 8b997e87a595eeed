// Start-up module of the base library: the two command-line-flags modules and the handler of pure
// virtual calls.
//
// The modules "command_line_flags_parsing" and "command_line_flags_parsed" (type "module") only
// guard against being required outside the full start-up routine: their bodies are fatal unless
// the routine has set the matching process state below.
//
// Pure virtual calls: every abstract virtual slot points at the handler. A pure virtual function
// can only be reached while an object is under construction or destruction, when its dynamic type
// is the abstract class itself: a constructor or destructor that calls a virtual function (directly
// or through a helper) reaches the abstract class's own slot, not the derived class's overrider.
// The handler ends the program naming that class. Move such calls out of constructors and
// destructors (for example into an Init or Shutdown method called by the owner).
#ifndef BASE_INIT_VELLOR_H_
#define BASE_INIT_VELLOR_H_

namespace init_vellor {

// Process states of the start-up routine; false from start-up.
extern bool doing_command_line_flags_parsing;
extern bool after_command_line_flags_parsing;

// The program start-up routine: parses the command line (base_flags::ParseFlags with
// `remove_flags`), then runs every "module" initializer, with both process states set. Returns what
// ParseFlags returns.
int InitVellor(int* argc, char*** argv, bool remove_flags);

// Ends the program with the class name of `object` (a pointer to an object whose virtual table
// pointer is in place). A null object raises std::bad_typeid.
[[noreturn]] void HandlePureVirtualCall(void* object);

}  // namespace init_vellor

#endif  // BASE_INIT_VELLOR_H_
