// Named start-up initializers.
//
// A module registers a start-up function under a type and a name with a static
// InitializerRegistrar. The registry rejects two initializers with the same name and logs an error
// when an initializer arrives after initializers of its type have already run.
//
//   static InitializerRegistrar my_module_init("module", "my_module", [] { ... });
//
// RunInitializers(type) runs every initializer of a type that has not run yet (in name order) and
// marks the type as executed; REQUIRE_MODULE_INITIALIZED(name) runs one "module" initializer now.
#ifndef BASE_VELLORINIT_H_
#define BASE_VELLORINIT_H_

#include <cstdint>
#include <functional>
#include <string>

class InitializerRegistrar {
 public:
  using InitializerFunction = std::function<void()>;

  InitializerRegistrar(const char* type, const char* name, InitializerFunction function);
  InitializerRegistrar(const InitializerRegistrar&) = delete;
  InitializerRegistrar& operator=(const InitializerRegistrar&) = delete;

  const std::string& type() const { return type_; }
  const std::string& name() const { return name_; }
  uintptr_t startup_word() const { return startup_word_; }

 private:
  std::string type_;
  std::string name_;
  InitializerFunction function_;
  // 0 at registration; the start-up routine's own word.
  uintptr_t startup_word_ = 0;
};

// Runs, in name order, every registered initializer of `type` that has not run yet, then marks the
// type as executed: initializers of that type registered afterwards are reported as too late.
// Initializers run outside the registry's lock, so a body may register others.
void RunInitializers(const std::string& type);

// Runs the named initializer unless it has already run. False when no such initializer exists.
bool RunInitializer(const std::string& type, const std::string& name);

// True when at least one initializer of `type` has run through RunInitializers.
bool InitializersExecuted(const std::string& type);

#define REQUIRE_MODULE_INITIALIZED(name) ::RunInitializer("module", #name)

#endif  // BASE_VELLORINIT_H_
