// Callbacks: an abstract callback that answers a value, and the permanent callback made from a plain
// function pointer that takes no arguments.
#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

// Answers a value from Run. The owner destroys it through the virtual destructor.
template <typename R>
class ResultCallback {
 public:
  virtual ~ResultCallback() = default;
  // True when the callback may be run more than once.
  virtual bool IsRepeatable() const { return false; }
  virtual R Run() = 0;
};

namespace base {
namespace callback_internal {

// A callback that calls `function` with no arguments and answers its result. With del = false it is
// permanent: it may be run any number of times and is destroyed by its owner. With del = true it
// destroys itself after its one run.
template <bool del, typename R>
class FunctionResultCallback_0_0 : public ResultCallback<R> {
 public:
  typedef R (*FunctionSignature)();

  explicit FunctionResultCallback_0_0(FunctionSignature function) : function_(function) {}

  bool IsRepeatable() const override { return !del; }

  R Run() override {
    if (!del) return (*function_)();
    R result = (*function_)();
    function_ = nullptr;
    delete this;
    return result;
  }

 private:
  FunctionSignature function_;
};

}  // namespace callback_internal
}  // namespace base

// A permanent callback that runs `function`.
template <typename R>
ResultCallback<R>* NewPermanentCallback(R (*function)()) {
  return new base::callback_internal::FunctionResultCallback_0_0<false, R>(function);
}

// A callback that runs `function` once and then destroys itself.
template <typename R>
ResultCallback<R>* NewCallback(R (*function)()) {
  return new base::callback_internal::FunctionResultCallback_0_0<true, R>(function);
}

#endif  // BASE_CALLBACK_H_
