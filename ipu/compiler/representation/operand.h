// Operands of the IR: the values that instructions read and write, with their use-def links.
//
// Every operand records the instruction that produces it (`producer_`) and the instructions that
// consume it (`consumers_`, one entry per input slot). The instructions keep these links; an operand
// is destroyed only by `DeleteIfUnused`, when nothing produces, consumes or holds it.
#ifndef IPU_COMPILER_REPRESENTATION_OPERAND_H_
#define IPU_COMPILER_REPRESENTATION_OPERAND_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "base/indexed_list.h"
#include "ipu/compiler/representation/isa_enums.h"

class Instruction;
class Memory;
class Processor;
class Program;
struct ExecutionContext;

// Where an operand's value lies for every lane of a lane loop: lane (x, y) reads element
// base[x * x_stride + y * y_stride] (both strides 0 for a value that every lane shares).
struct LaneSource {
  const int64_t* base = nullptr;
  ptrdiff_t x_stride = 0;
  ptrdiff_t y_stride = 0;

  int64_t Read(int32_t x, int32_t y) const { return base[x * x_stride + y * y_stride]; }
};

// Where a lane loop writes an operand: element base[x * x_stride + y * y_stride] of lane (x, y),
// stored as -1 or 0 for a predicate; nothing for a kind whose writes are ignored (null base). While
// the register file holds its writes back they go through the memory (`held`), at the same element.
struct LaneTarget {
  int64_t* base = nullptr;
  ptrdiff_t x_stride = 0;
  ptrdiff_t y_stride = 0;
  bool predicate = false;
  Memory* held = nullptr;
  uint32_t index = 0;
  bool origin = false;
  const char* caller = nullptr;

  void Write(int32_t x, int32_t y, int64_t value) const {
    if (predicate) value = value != 0 ? -1 : 0;
    if (held != nullptr) {
      WriteHeld(x, y, value);
      return;
    }
    if (base != nullptr) base[x * x_stride + y * y_stride] = value;
  }

 private:
  void WriteHeld(int32_t x, int32_t y, int64_t value) const;
};

class Operand {
 public:
  Operand();
  virtual ~Operand();
  Operand(const Operand&) = delete;
  Operand& operator=(const Operand&) = delete;

  virtual int64_t Read(const ExecutionContext& context) const = 0;
  virtual void Write(const ExecutionContext& context, int64_t value) = 0;
  virtual std::string ToString() const = 0;
  virtual bool IsSymbol() const;
  virtual bool IsScalar() const;
  virtual bool IsConstant() const;
  virtual bool IsData() const;
  virtual bool IsRegister() const;
  virtual bool IsPosition() const;
  virtual bool IsPredicate() const;
  virtual bool HasNoProducer() const;
  virtual int Meta() const;
  virtual bool IsShiftClass() const;
  // Shift-class operands (shift, sheet and position registers) also hold the halo lanes.
  bool HasHalo() const { return IsShiftClass(); }
  // IsData and IsPredicate without a virtual call for the operand classes of this file, which
  // record them when constructed (they never change for an operand); the lane loops ask them at
  // every lane.
  bool IsDataOperand() const { return (traits_ & kTraitsKnown) != 0 ? (traits_ & kTraitData) != 0 : IsData(); }
  bool IsPredicateOperand() const {
    return (traits_ & kTraitsKnown) != 0 ? (traits_ & kTraitPredicate) != 0 : IsPredicate();
  }
  virtual void SetIndex(int64_t index);
  // Where the operand's value lies for lanes x < columns, y < rows of `processor`, to read it
  // (source) or to write it (target) at every lane without a call; false when it cannot be
  // reached so there (a kind that reads or writes through the processor, an element outside its
  // memory, a write that would fail): the caller then reads or writes it lane by lane.
  virtual bool ResolveSource(Processor* processor, int32_t columns, int32_t rows, LaneSource* source) const;
  virtual bool ResolveTarget(Processor* processor, int32_t columns, int32_t rows, LaneTarget* target);
  // The operand that an instruction of `program` may produce in place of this one.
  virtual Operand* CloneInto(Program* program);
  // Destroys the operand when it has no producer, no consumer and no hold; see the kinds.
  virtual void DeleteIfUnused(Program* program);
  virtual int Type() const = 0;
  virtual int SubType() const;
  virtual int RegisterType() const;
  virtual int ConstantType() const;
  virtual int DependencyType() const;
  virtual int64_t Index() const;
  virtual Instruction* DefiningOrFirstUse() const;

  Instruction* producer() const { return producer_; }
  void set_producer(Instruction* producer) { producer_ = producer; }
  const base::IndexedList<Instruction*>& consumers() const { return consumers_; }
  base::IndexedList<Instruction*>& mutable_consumers() { return consumers_; }
  int32_t id() const { return id_; }
  // A replacement that stands for the same value (a copy or spill of it) takes the value's id.
  void set_id(int32_t id) { id_ = id; }
  const std::string& label() const { return label_; }
  void set_label(const std::string& label) { label_ = label; }
  int32_t hold_count() const { return hold_count_; }
  void Hold() { ++hold_count_; }
  void Unhold() { --hold_count_; }
  // No producer, no consumer entry and no hold.
  bool IsUnused() const { return producer_ == nullptr && consumers_.empty() && hold_count_ == 0; }

  // The id the next operand will receive.
  static int32_t PeekNextId();

  int32_t hold_count_ = 0;
  Instruction* producer_ = nullptr;

 protected:
  static constexpr uint8_t kTraitsKnown = 1;
  static constexpr uint8_t kTraitData = 2;
  static constexpr uint8_t kTraitPredicate = 4;
  static constexpr uint8_t Traits(bool data, bool predicate) {
    return static_cast<uint8_t>(kTraitsKnown | (data ? kTraitData : 0) | (predicate ? kTraitPredicate : 0));
  }
  // What IsData and IsPredicate answer, once a class of this file has set it; 0: ask them.
  uint8_t traits_ = 0;

 public:
  base::IndexedList<Instruction*> consumers_;
  int32_t id_;
  std::string label_;
};

std::ostream& operator<<(std::ostream& os, const Operand& operand);
std::ostream& operator<<(std::ostream& os, const Operand* operand);

// How a value kind reads and writes (column Access of isa.def).
enum OperandAccess {
  kAccessZero,              // reads 0; writes are ignored
  kAccessCapture,           // reads the index; a write stores the value while writable
  kAccessCapturePredicate,  // the same, storing -1 or 0
  kAccessFixed,             // reads the index; a write is fatal
  kAccessFixedZero,         // reads 0; a write is fatal
  kAccessLane,              // register memory at the context's lane
  kAccessLanePredicate,     // the same, writing -1 or 0
  kAccessOrigin,            // register memory at lane (0, 0)
  kAccessOriginPredicate,   // the same, writing -1 or 0
  kAccessPosition,          // lane position; writes are ignored
  kAccessScalarPosition,    // processor origin; writes are ignored
};

// How a value kind prints (column Text of isa.def).
enum OperandText {
  kTextFixed,           // the first text
  kTextNumber,          // the first text and the decimal index
  kTextTrueFalse,       // the first text when the index is not 0, else the second
  kTextWrapped,         // the first text, the decimal index, the second text
  kTextPosition,        // x, y, id, lx, ly by index
  kTextScalarPosition,  // sx, sy by index
};

// Base of the 27 value kinds: a kind name, an index and the writable flag.
class SimpleOperand : public Operand {
 public:
  SimpleOperand(const char* kind_name, int64_t index);

  const char* kind_name() const { return kind_name_; }
  int64_t Index() const override;
  void SetIndex(int64_t index) override;
  bool writable() const { return writable_; }
  // Only constants can be made writable ("OPERAND_TYPE_CONSTANT == Type()").
  void set_writable(bool writable);

 protected:
  // A kind's read and write; the access and register type are the kind's own, fixed at compile
  // time, so that each kind's Read and Write keep only the code of its access.
  template <OperandAccess kAccess, int kRegisterType>
  int64_t ReadAs(const ExecutionContext& context, const char* caller) const;
  template <OperandAccess kAccess, int kRegisterType>
  void WriteAs(const ExecutionContext& context, int64_t value, const char* caller);
  template <OperandAccess kAccess, int kRegisterType>
  bool ResolveSourceAs(Processor* processor, int32_t columns, int32_t rows, LaneSource* source) const;
  template <OperandAccess kAccess, int kRegisterType>
  bool ResolveTargetAs(Processor* processor, int32_t columns, int32_t rows, const char* caller,
                       LaneTarget* target);
  std::string TextAs(OperandText text, const char* first, const char* second) const;

  const char* kind_name_;
  int64_t index_;
  bool writable_ = false;
};

#define ISA_VALUE_OPERAND(Kind, Type_, SubType_, Meta_, Scalar_, Predicate_, ShiftClass_, Access_, Text_, \
                          TextA_, TextB_)                                                                  \
  class Kind##Operand : public SimpleOperand {                                                             \
   public:                                                                                                 \
    static constexpr const char* kKindName = #Kind;                                                        \
    explicit Kind##Operand(int64_t index = 0) : SimpleOperand(kKindName, index) {                          \
      traits_ = Traits(true, Predicate_);                                                                  \
    }                                                                                                      \
    ~Kind##Operand() override;                                                                             \
    int64_t Read(const ExecutionContext& context) const override;                                          \
    void Write(const ExecutionContext& context, int64_t value) override;                                   \
    bool ResolveSource(Processor* processor, int32_t columns, int32_t rows, LaneSource* source) const override; \
    bool ResolveTarget(Processor* processor, int32_t columns, int32_t rows, LaneTarget* target) override;  \
    std::string ToString() const override;                                                                 \
    bool IsScalar() const override { return Scalar_; }                                                     \
    bool IsConstant() const override { return Type_ == OPERAND_TYPE_CONSTANT; }                            \
    bool IsPredicate() const override { return Predicate_; }                                               \
    bool IsShiftClass() const override { return ShiftClass_; }                                             \
    int Meta() const override { return Meta_; }                                                            \
    int Type() const override { return Type_; }                                                            \
    int SubType() const override { return SubType_; }                                                      \
    Operand* CloneInto(Program* program) override;                                                         \
    void DeleteIfUnused(Program* program) override;                                                        \
  };
#include "ipu/compiler/representation/isa.def"

// Base of the five dependency kinds: operands that only order instructions.
class ImpliedDependency : public Operand {
 public:
  explicit ImpliedDependency(int64_t number);

  int64_t Read(const ExecutionContext& context) const override;
  void Write(const ExecutionContext& context, int64_t value) override;
  bool IsScalar() const override;
  bool IsData() const override;
  int Type() const override;
  int64_t Index() const override;
  int64_t number() const { return number_; }

 protected:
  int64_t number_;
};

#define ISA_DEPENDENCY(Kind, SubType_, Prefix_)                   \
  class Kind : public ImpliedDependency {                         \
   public:                                                        \
    explicit Kind(int64_t number = 0) : ImpliedDependency(number) {} \
    ~Kind() override;                                             \
    std::string ToString() const override;                        \
    int SubType() const override { return SubType_; }             \
    void DeleteIfUnused(Program* program) override;               \
  };
#include "ipu/compiler/representation/isa.def"

// A named symbol; its value comes from the symbol table of the program that reads it.
class SymbolOperand : public Operand {
 public:
  explicit SymbolOperand(const std::string& name);
  ~SymbolOperand() override;

  const std::string& name() const { return name_; }
  int64_t Read(const ExecutionContext& context) const override;
  void Write(const ExecutionContext& context, int64_t value) override;
  std::string ToString() const override;
  bool IsSymbol() const override;
  bool IsScalar() const override;
  // True when the program of the first consumer knows the symbol and it is not late bound.
  bool IsConstant() const override;
  int Type() const override;
  int SubType() const override;

 private:
  std::string name_;
};

// A text argument (for example of a dump); not data.
class StringOperand : public Operand {
 public:
  explicit StringOperand(const std::string& text);
  ~StringOperand() override;

  const std::string& text() const { return text_; }
  int64_t Read(const ExecutionContext& context) const override;
  void Write(const ExecutionContext& context, int64_t value) override;
  std::string ToString() const override;
  bool IsScalar() const override;
  bool IsData() const override;
  int Type() const override;

 private:
  std::string text_;
};

// A placeholder value that a later step patches.
class PatchOperand : public Operand {
 public:
  explicit PatchOperand(int64_t value = 0);

  int64_t value() const { return value_; }
  void set_value(int64_t value) { value_ = value; }
  int64_t Read(const ExecutionContext& context) const override;
  void Write(const ExecutionContext& context, int64_t value) override;
  std::string ToString() const override;
  bool IsScalar() const override;
  int Type() const override;
  int64_t Index() const override;

 private:
  int64_t value_;
};

// Writes one value through to two operands (not owned).
class TeeOperand : public Operand {
 public:
  TeeOperand(Operand* first, Operand* second);

  Operand* first() const { return first_; }
  Operand* second() const { return second_; }
  int64_t Read(const ExecutionContext& context) const override;
  void Write(const ExecutionContext& context, int64_t value) override;
  std::string ToString() const override;
  bool IsPredicate() const override;
  int Type() const override;

 private:
  Operand* first_;
  Operand* second_;
};

// The coordinate dimension (0 or 1) of a position operand.
int GetPositionDimension(const Operand* operand);

#endif  // IPU_COMPILER_REPRESENTATION_OPERAND_H_
