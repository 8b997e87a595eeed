// Closures: callable objects without arguments and results, as ClosureThread runs them.
#ifndef IPU_COMMAND_THREAD_CLOSURE_H_
#define IPU_COMMAND_THREAD_CLOSURE_H_

class Closure {
 public:
  Closure() = default;
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;
  virtual ~Closure() = default;
  // Whether Run may be called more than once (a permanent callback).
  virtual bool IsRepeatable() const = 0;
  // Checks that the closure is repeatable; no effect here.
  virtual void CheckIsRepeatable() const {}
  virtual void Run() = 0;
};

namespace base {
namespace callback_internal {

// Wraps a plain function. With `del` the callback deletes itself after its one run; without, it
// stays alive and can be run again.
template <bool del, typename R>
class FunctionResultCallback_0_0;

template <bool del>
class FunctionResultCallback_0_0<del, void> : public Closure {
 public:
  using Function = void (*)();
  explicit FunctionResultCallback_0_0(Function function) : function_(function) {}
  bool IsRepeatable() const override { return !del; }
  void Run() override {
    Function function = function_;
    if (del) delete this;
    function();
  }

 private:
  Function function_;
};

}  // namespace callback_internal
}  // namespace base

// A callback that can be run any number of times; the caller owns it.
inline Closure* NewPermanentCallback(void (*function)()) {
  return new base::callback_internal::FunctionResultCallback_0_0<false, void>(function);
}

// A callback that deletes itself after it has run once.
inline Closure* NewCallback(void (*function)()) {
  return new base::callback_internal::FunctionResultCallback_0_0<true, void>(function);
}

#endif  // IPU_COMMAND_THREAD_CLOSURE_H_
