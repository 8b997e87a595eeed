// Compiled without run-time type information: the virtual table of the class below carries no
// type information, so the pure-virtual handler cannot name the class.

namespace untyped {

class Untyped {
 public:
  Untyped();
  virtual ~Untyped() = default;
  virtual int Value() const = 0;
};

class UntypedImpl : public Untyped {
 public:
  int Value() const override { return 1; }
};

__attribute__((noipa)) int CallValue(const Untyped* object) {
  const Untyped* volatile opaque = object;  // keep the call virtual
  return opaque->Value();
}

Untyped::Untyped() { CallValue(this); }

}  // namespace untyped

void ConstructUntypedObject() { untyped::UntypedImpl object; }
