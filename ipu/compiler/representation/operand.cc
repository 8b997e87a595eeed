/*
 * Implements the operands of the instruction representation: how they read, write, print, clone
 * and delete themselves. The value kinds are generated from isa.def by a macro whose methods
 * forward to shared SimpleOperand templates, with the access rule and register type fixed at
 * compile time. Register access tries the processor's storage view first and falls back on the
 * memory, which handles faults and held writes. For loops over many lanes, ResolveSource and
 * ResolveTarget hand out a base address with strides; when they return false, Read and Write
 * remain. Reading or writing a dependency or a string is fatal.
 */
#include "ipu/compiler/representation/operand.h"

#include <atomic>

#include "base/logging.h"
#include "ipu/compiler/representation/instruction.h"
#include "ipu/compiler/representation/memory.h"
#include "ipu/compiler/representation/processor.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/representation/text_helpers.h"

namespace {

// Every operand of every class draws its id from this counter; ids are never reused (graphs may be
// compiled on several threads at once).
std::atomic<int32_t> next_operand_id{0};

// A lane coordinate of a context; "all lanes" counts as 0.
int64_t LaneCoordinate(int32_t coordinate) {
  return coordinate == ExecutionContext::kAllLanes ? 0 : coordinate;
}

// A register element of the context's processor: straight from the register file's storage
// when it has one and the element lies inside it, else through the memory (which reports faults).
inline __attribute__((always_inline)) int64_t LoadRegister(const ExecutionContext& context, int register_type, int64_t index, uint32_t x, uint32_t y,
                     const char* caller) {
  // The index is cut to 32 bits before the bounds check. An index of -1 becomes 4294967295, which
  // is outside any view, so it reaches the memory's Read instead of touching storage.
  const MemoryView* view = context.processor_->RegisterView(register_type);
  int64_t value;
  if (view != nullptr && view->Load(static_cast<uint32_t>(index), x, y, &value)) return value;
  return context.processor_->RegisterMemory(register_type).Read(static_cast<uint32_t>(index), x, y, caller);
}

inline __attribute__((always_inline)) void StoreRegister(const ExecutionContext& context, int register_type, int64_t index, uint32_t x, uint32_t y,
                   int64_t value, const char* caller) {
  // The view also refuses the store while it is holding writes, so a held write takes the slower
  // path and the memory can keep it back.
  const MemoryView* view = context.processor_->RegisterView(register_type);
  if (view != nullptr && view->Store(static_cast<uint32_t>(index), x, y, value)) return;
  context.processor_->RegisterMemory(register_type).Write(static_cast<uint32_t>(index), x, y, value, caller);
}

// What the kinds that always read 0 read in a lane loop.
const int64_t kZeroValue = 0;

// Element `index` of lane (0, 0) of a register file's storage when lanes x < columns, y < rows
// all reach their element inside it, with the steps from lane to lane; null otherwise.
int64_t* LaneElements(const MemoryView* view, int64_t index, int32_t columns, int32_t rows, ptrdiff_t* x_stride,
                      ptrdiff_t* y_stride) {
  // The bounds are checked once here for the whole lane rectangle, because a loop that steps by
  // the strides makes no check of its own.
  if (view == nullptr) return nullptr;
  const uint32_t element = static_cast<uint32_t>(index);
  if (element >= view->elements) return nullptr;
  // Lanes that share their elements all use the same address, hence the zero strides; the lane
  // counts need no check in this case.
  if (view->shared_by_lanes) {
    *x_stride = 0;
    *y_stride = 0;
    return view->values + element;
  }
  // The requested rectangle may be smaller than the view but not larger. The y stride is the
  // view's own column count, so a narrower rectangle still steps over full rows.
  if (columns < 0 || rows < 0 || static_cast<uint32_t>(columns) > view->columns ||
      static_cast<uint32_t>(rows) > view->rows) {
    return nullptr;
  }
  *x_stride = 1;
  *y_stride = view->columns;
  // Agrees with MemoryView::Find: with 8 columns and 4 rows, element 2 starts at 2 * 4 * 8 = 64,
  // and lane (3, 1) lies at 64 + 8 + 3 = 75. The cast to size_t comes first so that the product is
  // not cut to 32 bits.
  return view->values + static_cast<size_t>(element) * view->rows * view->columns;
}

// The register type of a value kind (Operand::RegisterType): its subtype when it is a register.
constexpr int KindRegisterType(int type, int sub_type) { return type == OPERAND_TYPE_REGISTER ? sub_type : 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operand

Operand::Operand() : id_(next_operand_id++) {}

Operand::~Operand() {
  // Ids are handed out from 0 upwards, so a negative id here is the mark that an earlier
  // destruction left.
  CHECK_GE(id_, 0);
  // A volatile store: the compiler must not drop it as a store to a dying object, or a second
  // destruction would go unnoticed.
  *const_cast<volatile int32_t*>(&id_) = -1;
}

// Only a snapshot: another thread that creates an operand may take this id before the caller does.
int32_t Operand::PeekNextId() { return next_operand_id; }

bool Operand::IsSymbol() const { return false; }
bool Operand::IsScalar() const { return false; }
bool Operand::IsConstant() const { return false; }
bool Operand::IsData() const { return true; }
bool Operand::IsRegister() const { return Type() == OPERAND_TYPE_REGISTER; }
bool Operand::IsPosition() const { return Type() == OPERAND_TYPE_POSITION; }
bool Operand::IsPredicate() const { return false; }
bool Operand::HasNoProducer() const { return producer_ == nullptr; }
int Operand::Meta() const { return 0; }
bool Operand::IsShiftClass() const { return false; }

// Fatal for kinds without a changeable index; SimpleOperand overrides it.
void Operand::SetIndex(int64_t) { LOG(FATAL) << "Unimplemented code "; }

// By default an operand offers no direct storage, and the output argument is left untouched.
bool Operand::ResolveSource(Processor*, int32_t, int32_t, LaneSource*) const { return false; }
bool Operand::ResolveTarget(Processor*, int32_t, int32_t, LaneTarget*) { return false; }

void LaneTarget::WriteHeld(int32_t x, int32_t y, int64_t value) const {
  // An origin target keeps its value in lane (0, 0), so the coordinates are replaced by 0
  // whichever lane writes. The value is passed on as given: it is not turned into 0 or -1 here,
  // even when `predicate` is set.
  held->Write(index, origin ? 0 : static_cast<uint32_t>(x), origin ? 0 : static_cast<uint32_t>(y), value, caller);
}

// The default hands back the operand itself, so a kind that keeps it is shared with the other
// program rather than copied.
Operand* Operand::CloneInto(Program*) { return this; }

// May destroy the operand, so the caller must not use the pointer afterwards unless it knows that
// the operand is still in use. The operand must have been allocated with new.
void Operand::DeleteIfUnused(Program*) {
  if (!IsUnused()) return;
  delete this;
}

int Operand::SubType() const { return 0; }
// Register types start at 1, so 0 can stand for "not a register". The two methods below follow the
// same pattern for constants and dependencies.
int Operand::RegisterType() const { return Type() == OPERAND_TYPE_REGISTER ? SubType() : 0; }
int Operand::ConstantType() const { return Type() == OPERAND_TYPE_CONSTANT ? SubType() : 0; }
int Operand::DependencyType() const { return Type() == OPERAND_TYPE_DEPENDENCY ? SubType() : 0; }
int64_t Operand::Index() const { return 0; }

// The producer takes precedence; without one the first entry of the consumer list is used. The
// result is null for an operand connected to no instruction.
Instruction* Operand::DefiningOrFirstUse() const {
  if (producer_ != nullptr) return producer_;
  if (!consumers_.empty()) return consumers_.front();
  return nullptr;
}

std::ostream& operator<<(std::ostream& os, const Operand& operand) { return os << operand.ToString(); }

// Without this overload a streamed pointer would print as an address. Null is accepted, which lets
// messages print an operand that may be missing.
std::ostream& operator<<(std::ostream& os, const Operand* operand) {
  if (operand == nullptr) return os << "nullptr";
  return os << operand->ToString();
}

// ---------------------------------------------------------------------------------------------
// Value kinds

SimpleOperand::SimpleOperand(const char* kind_name, int64_t index) : kind_name_(kind_name), index_(index) {}

int64_t SimpleOperand::Index() const { return index_; }

// Changes only the field. A program's registry, which is addressed by index, is not told of the
// new number.
void SimpleOperand::SetIndex(int64_t index) { index_ = index; }

// Allowed for constants only. The flag decides whether WriteAs stores into the constant or drops
// the value, and whether ResolveTargetAs can offer a target.
void SimpleOperand::set_writable(bool writable) {
  CHECK_EQ(OPERAND_TYPE_CONSTANT, Type());
  writable_ = writable;
}

// Both parameters are compile-time constants, so each instantiation has just one live case.
// kRegisterType is 0 for kinds that are not registers and matters only in the lane and origin
// cases.
template <OperandAccess kAccess, int kRegisterType>
int64_t SimpleOperand::ReadAs(const ExecutionContext& context, const char* caller) const {
  switch (kAccess) {
    case kAccessZero:
    case kAccessFixedZero:
      return 0;
    // For these kinds index_ is the value itself, not the number of an element.
    case kAccessCapture:
    case kAccessCapturePredicate:
    case kAccessFixed:
      return index_;
    case kAccessLane:
    case kAccessLanePredicate:
      return LoadRegister(context, kRegisterType, index_, static_cast<uint32_t>(context.x),
                          static_cast<uint32_t>(context.y), caller);
    // Reads the element of lane (0, 0) whatever lane the context names, so the lanes of a group
    // see one value.
    case kAccessOrigin:
    case kAccessOriginPredicate:
      return LoadRegister(context, kRegisterType, index_, 0, 0, caller);
    case kAccessPosition: {
      const int64_t x = LaneCoordinate(context.x);
      const int64_t y = LaneCoordinate(context.y);
      // Indices 0 and 1 are absolute positions, 3 and 4 are positions inside the lane group. With
      // an x origin of 16, lane x = 3 reads 19 for index 0 and 3 for index 3. The order must match
      // the names in TextAs and the cases in GetPositionDimension.
      switch (index_) {
        case 0: return context.processor_->GetOrigin(0) + x;
        case 1: return context.processor_->GetOrigin(1) + y;
        case 2: return context.processor_->GetLaneId(context);
        case 3: return x;
        case 4: return y;
        default: CHECK(false);
      }
      return 0;
    }
    // The origin alone, without a lane coordinate: with an x origin of 16, index 0 reads 16 in
    // each lane.
    case kAccessScalarPosition:
      CHECK_LT(index_, 2);
      return context.processor_->GetOrigin(static_cast<int>(index_));
  }
  return 0;
}

template <OperandAccess kAccess, int kRegisterType>
void SimpleOperand::WriteAs(const ExecutionContext& context, int64_t value, const char* caller) {
  switch (kAccess) {
    // Writes to these kinds are accepted and dropped, so an instruction may name them as outputs
    // whose result is not wanted.
    case kAccessZero:
    case kAccessPosition:
      return;
    case kAccessScalarPosition:
      // Ignored by the functional model; a core that runs traversal loops moves its origin.
      context.processor_->WriteScalarPosition(static_cast<int>(index_), value);
      return;
    case kAccessCapture:
      // A writable constant takes the value into index_, which the next Read returns. On other
      // constants the write has no effect and raises no error.
      if (writable_) index_ = value;
      return;
    case kAccessCapturePredicate:
      // Predicates are stored in one form, all ones for true and 0 for false, so 5 becomes -1. The
      // predicate cases below do the same before they store.
      if (writable_) index_ = value != 0 ? -1 : 0;
      return;
    case kAccessFixed:
    case kAccessFixedZero:
      // Unlike the dropped writes above, a write to a fixed value stops the process.
      CHECK(false);
      return;
    case kAccessLane:
    case kAccessLanePredicate:
      if (kAccess == kAccessLanePredicate) value = value != 0 ? -1 : 0;
      StoreRegister(context, kRegisterType, index_, static_cast<uint32_t>(context.x), static_cast<uint32_t>(context.y),
                    value, caller);
      return;
    // Each lane that writes stores to the same element of lane (0, 0), so the last write is the
    // one that stays.
    case kAccessOrigin:
    case kAccessOriginPredicate:
      if (kAccess == kAccessOriginPredicate) value = value != 0 ? -1 : 0;
      StoreRegister(context, kRegisterType, index_, 0, 0, value, caller);
      return;
  }
}

// Must give the same values as ReadAs for lanes x < columns, y < rows. `*source` is set only when
// the result is true.
template <OperandAccess kAccess, int kRegisterType>
bool SimpleOperand::ResolveSourceAs(Processor* processor, int32_t columns, int32_t rows, LaneSource* source) const {
  switch (kAccess) {
    // Points at a static zero with zero strides, so a lane loop needs no special case for these
    // kinds.
    case kAccessZero:
    case kAccessFixedZero:
      *source = LaneSource{&kZeroValue, 0, 0};
      return true;
    // The source points into this operand. It must not outlive the operand, and a later SetIndex
    // shows through it.
    case kAccessCapture:
    case kAccessCapturePredicate:
    case kAccessFixed:
      *source = LaneSource{&index_, 0, 0};
      return true;
    case kAccessLane:
    case kAccessLanePredicate: {
      // Filled in a local first, because LaneElements returns null when the register file has no
      // view or the lane rectangle does not fit; `*source` then stays as it was.
      LaneSource lanes;
      lanes.base = LaneElements(processor->RegisterView(kRegisterType), index_, columns, rows, &lanes.x_stride,
                                &lanes.y_stride);
      if (lanes.base == nullptr) return false;
      *source = lanes;
      return true;
    }
    // One element serves the whole loop, so only lane (0, 0) has to lie inside the view, whatever
    // the lane counts are.
    case kAccessOrigin:
    case kAccessOriginPredicate: {
      const MemoryView* view = processor->RegisterView(kRegisterType);
      const int64_t* element = view != nullptr ? view->Find(static_cast<uint32_t>(index_), 0, 0) : nullptr;
      if (element == nullptr) return false;
      *source = LaneSource{element, 0, 0};
      return true;
    }
    // Positions are worked out from the processor's state and the lane, so there is no stored
    // element to point at.
    case kAccessPosition:
    case kAccessScalarPosition:
      return false;
  }
  return false;
}

// The counterpart of WriteAs for lane loops. It returns true with a default LaneTarget when writes
// are to be dropped, and false when the value has to go through Write.
template <OperandAccess kAccess, int kRegisterType>
bool SimpleOperand::ResolveTargetAs(Processor* processor, int32_t columns, int32_t rows, const char* caller,
                                    LaneTarget* target) {
  constexpr bool kPredicate = kAccess == kAccessLanePredicate || kAccess == kAccessOriginPredicate;
  constexpr bool kOrigin = kAccess == kAccessOrigin || kAccess == kAccessOriginPredicate;
  switch (kAccess) {
    case kAccessZero:
    case kAccessPosition:
      *target = LaneTarget{};
      return true;
    case kAccessCapture:
    case kAccessCapturePredicate:
      // A writable constant must receive its value through WriteAs, which updates index_. A
      // constant that is not writable drops writes, as an empty target does.
      if (writable_) return false;
      *target = LaneTarget{};
      return true;
    case kAccessLane:
    case kAccessLanePredicate:
    case kAccessOrigin:
    case kAccessOriginPredicate: {
      MemoryView* view = processor->RegisterView(kRegisterType);
      LaneTarget lanes;
      if (kOrigin) {
        // Only lane (0, 0) is looked up, and the strides keep the defaults of LaneTarget.
        lanes.base = view != nullptr ? view->Find(static_cast<uint32_t>(index_), 0, 0) : nullptr;
      } else {
        lanes.base = LaneElements(view, index_, columns, rows, &lanes.x_stride, &lanes.y_stride);
      }
      // A non-null base implies a view, so the use of `view` below needs no check of its own.
      if (lanes.base == nullptr) return false;
      // The target only carries the flag; the conversion to 0 or -1 that WriteAs performs is left
      // to the code that stores through it.
      lanes.predicate = kPredicate;
      // While writes are held, a store through the base would bypass the memory, so the target
      // also carries what WriteHeld needs. The flag is sampled here: a target resolved before
      // holding starts lacks these fields and must be resolved again.
      if (view->holding) {
        lanes.held = &processor->RegisterMemory(kRegisterType);
        lanes.index = static_cast<uint32_t>(index_);
        lanes.origin = kOrigin;
        lanes.caller = caller;
      }
      *target = lanes;
      return true;
    }
    // A fixed value has to reach the fatal check in WriteAs, and a scalar position has to reach
    // the processor's WriteScalarPosition, so neither gets a direct target.
    case kAccessFixed:
    case kAccessFixedZero:
    case kAccessScalarPosition:
      return false;
  }
  return false;
}

// `first` and `second` depend on the style: a whole text, a prefix, a pair of texts for true and
// false, or the parts around the number. With first "a(" and second ")", the wrapped style prints
// index 7 as a(7).
std::string SimpleOperand::TextAs(OperandText text, const char* first, const char* second) const {
  switch (text) {
    case kTextFixed:
      return first;
    case kTextNumber:
      // Every digit is kept: cutting the text would corrupt large constants in dumps and clones.
      return first + std::to_string(index_);
    case kTextTrueFalse:
      return index_ != 0 ? first : second;
    case kTextWrapped:
      return first + std::to_string(index_) + second;
    case kTextPosition: {
      // Listed in the order of the index cases in ReadAs. An index outside the table prints as
      // empty text instead of reading past its end.
      static const char* const kNames[] = {"x", "y", "id", "lx", "ly"};
      return index_ >= 0 && index_ < 5 ? kNames[index_] : "";
    }
    case kTextScalarPosition: {
      static const char* const kNames[] = {"sx", "sy"};
      return index_ >= 0 && index_ < 2 ? kNames[index_] : "";
    }
  }
  return "";
}

// Defines the methods of one value kind for each entry of isa.def. The caller names are string
// literals because a memory or a held target may keep the pointer; ResolveTarget passes the name
// of Write, so a held write is reported like a direct one. CloneInto without a program makes a
// free-standing operand; with one it erases the registry's entry for the index first, so that Get
// does not hand back the earlier operand. DeleteIfUnused takes the operand out of the registry
// before deleting it, which keeps the registry from holding a dangling pointer.
#define ISA_VALUE_OPERAND(Kind, Type_, SubType_, Meta_, Scalar_, Predicate_, ShiftClass_, Access_, Text_, \
                          TextA_, TextB_)                                                                  \
  Kind##Operand::~Kind##Operand() = default;                                                               \
  int64_t Kind##Operand::Read(const ExecutionContext& context) const {                                     \
    return ReadAs<Access_, KindRegisterType(Type_, SubType_)>(context, #Kind "Operand::Read");            \
  }                                                                                                        \
  void Kind##Operand::Write(const ExecutionContext& context, int64_t value) {                              \
    WriteAs<Access_, KindRegisterType(Type_, SubType_)>(context, value, #Kind "Operand::Write");          \
  }                                                                                                        \
  bool Kind##Operand::ResolveSource(Processor* processor, int32_t columns, int32_t rows,                   \
                                    LaneSource* source) const {                                            \
    return ResolveSourceAs<Access_, KindRegisterType(Type_, SubType_)>(processor, columns, rows, source);  \
  }                                                                                                        \
  bool Kind##Operand::ResolveTarget(Processor* processor, int32_t columns, int32_t rows, LaneTarget* target) { \
    return ResolveTargetAs<Access_, KindRegisterType(Type_, SubType_)>(processor, columns, rows,           \
                                                                        #Kind "Operand::Write", target);    \
  }                                                                                                        \
  std::string Kind##Operand::ToString() const { return TextAs(Text_, TextA_, TextB_); }                    \
  Operand* Kind##Operand::CloneInto(Program* program) {                                                    \
    if (program == nullptr) return new Kind##Operand(index_);                                              \
    OperandRegistry<Kind##Operand>& registry = program->Registry<Kind##Operand>();                         \
    registry.Erase(index_);                                                                                \
    return registry.Get(index_);                                                                           \
  }                                                                                                        \
  void Kind##Operand::DeleteIfUnused(Program* program) {                                                   \
    if (!IsUnused()) return;                                                                               \
    if (program != nullptr) program->Registry<Kind##Operand>().EraseIfHolds(index_, this);                 \
    delete this;                                                                                           \
  }
#include "ipu/compiler/representation/isa.def"

int GetPositionDimension(const Operand* operand) {
  CHECK(operand->IsPosition());
  // Scalar positions share the type code of the lane positions but number their dimensions
  // directly, so the class has to be told apart first.
  if (operand->Type() == OPERAND_TYPE_POSITION && dynamic_cast<const ScalarPositionOperand*>(operand) != nullptr) {
    return static_cast<int>(operand->Index());
  }
  switch (operand->Index()) {
    case 0:
    case 1:
      return static_cast<int>(operand->Index());
    // The positions inside the lane group come after the lane id, hence the offset: index 4 gives
    // 4 - 3 = 1, the y dimension. Index 2, the lane id, belongs to no dimension and ends in the
    // fatal default.
    case 3:
    case 4:
      return static_cast<int>(operand->Index() - 3);
    default:
      CHECK(false) << "Unhandled operand.";
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Dependencies

ImpliedDependency::ImpliedDependency(int64_t number) : number_(number) { traits_ = Traits(false, false); }

// A dependency orders instructions and carries no value, so both accessors are fatal. Code that
// walks operands should test IsData before it reads or writes.
int64_t ImpliedDependency::Read(const ExecutionContext&) const {
  LOG(FATAL) << "Unimplemented code " << "Cannot read a non-data operand.";
  return 0;
}

void ImpliedDependency::Write(const ExecutionContext&, int64_t) {
  LOG(FATAL) << "Unimplemented code " << "Cannot write a non-data operand.";
}

bool ImpliedDependency::IsScalar() const { return true; }
bool ImpliedDependency::IsData() const { return false; }
int ImpliedDependency::Type() const { return OPERAND_TYPE_DEPENDENCY; }
int64_t ImpliedDependency::Index() const { return number_; }

// Adds what differs between dependency kinds; reading, writing and the type queries come from
// ImpliedDependency. The number serves both as the printed suffix and as the registry key.
#define ISA_DEPENDENCY(Kind, SubType_, Prefix_)                                          \
  Kind::~Kind() = default;                                                               \
  std::string Kind::ToString() const { return Prefix_ + std::to_string(number_); }      \
  void Kind::DeleteIfUnused(Program* program) {                                          \
    if (!IsUnused()) return;                                                             \
    /* A registered dependency leaves its registry, so the registry never hands out a */ \
    /* destroyed operand. */                                                             \
    if (program != nullptr) program->Registry<Kind>().EraseIfHolds(number_, this);       \
    delete this;                                                                         \
  }
#include "ipu/compiler/representation/isa.def"

// ---------------------------------------------------------------------------------------------
// Symbols, strings, patches and tees

SymbolOperand::SymbolOperand(const std::string& name) : name_(name) { traits_ = Traits(true, false); }
SymbolOperand::~SymbolOperand() = default;

// The name is looked up at each read, in the program the processor is running, so a value set
// after the operand was created is seen. A processor and a program are required.
int64_t SymbolOperand::Read(const ExecutionContext& context) const {
  CHECK(context.processor_ != nullptr);
  CHECK(context.processor_->GetProgram() != nullptr);
  return context.processor_->GetProgram()->LookupSymbol(name_);
}

void SymbolOperand::Write(const ExecutionContext&, int64_t) {
  LOG(FATAL) << "Unimplemented code " << "Cannot write a symbol operand.";
}

std::string SymbolOperand::ToString() const { return name_; }
bool SymbolOperand::IsSymbol() const { return true; }
bool SymbolOperand::IsScalar() const { return true; }

// The operand holds no program of its own and finds one through its first consumer, so it must be
// connected before this is asked. A late-bound symbol is not constant even when it has a value,
// since that value may still change; a consumer outside any program gives false.
bool SymbolOperand::IsConstant() const {
  CHECK(!consumers_.empty()) << " no consumers for symbol " << name_;
  const Program* program = consumers_.front()->program_;
  return program != nullptr && program->HasSymbol(name_) && !program->IsLateBoundSymbol(name_);
}

// The type is constant even when IsConstant answers false, so code that wants to fold the value
// must ask IsConstant and not the type.
int SymbolOperand::Type() const { return OPERAND_TYPE_CONSTANT; }
int SymbolOperand::SubType() const { return OPERAND_CONSTANT_Symbol; }

// The first trait agrees with IsData and the second with IsPredicate; keep them in step when
// either method changes.
StringOperand::StringOperand(const std::string& text) : text_(text) { traits_ = Traits(false, false); }
StringOperand::~StringOperand() = default;

int64_t StringOperand::Read(const ExecutionContext&) const {
  LOG(FATAL) << "Unimplemented code " << "Cannot read a non-data operand.";
  return 0;
}

void StringOperand::Write(const ExecutionContext&, int64_t) {
  LOG(FATAL) << "Unimplemented code " << "Cannot write a non-data operand.";
}

// Quoted as the text reader takes it back.
std::string StringOperand::ToString() const { return QuoteText(text_); }
bool StringOperand::IsScalar() const { return true; }
bool StringOperand::IsData() const { return false; }
int StringOperand::Type() const { return OPERAND_TYPE_STRING; }

PatchOperand::PatchOperand(int64_t value) : value_(value) { traits_ = Traits(true, false); }

// The value comes from the operand alone, so no processor is needed. Index returns the same number
// and the text appends it, as in patch12.
int64_t PatchOperand::Read(const ExecutionContext&) const { return value_; }

void PatchOperand::Write(const ExecutionContext&, int64_t) {
  LOG(FATAL) << "Unimplemented code " << "Cannot write a patch operand.";
}

std::string PatchOperand::ToString() const { return "patch" + std::to_string(value_); }
bool PatchOperand::IsScalar() const { return true; }
int PatchOperand::Type() const { return OPERAND_TYPE_PLACEHOLDER; }
int64_t PatchOperand::Index() const { return value_; }

// Asks both operands for IsPredicate at once, so neither may be null. The trait is fixed here,
// while IsPredicate below asks them again at each call.
TeeOperand::TeeOperand(Operand* first, Operand* second) : first_(first), second_(second) {
  traits_ = Traits(true, first->IsPredicate() || second->IsPredicate());
}

// The two operands may hold different values, so a tee has no single value to return and serves
// only as an output.
int64_t TeeOperand::Read(const ExecutionContext&) const {
  CHECK(false) << "Cannot read from TeeOperand";
  return 0;
}

// Each operand applies its own write rule: writing 5 to a predicate register and a data register
// stores -1 in the first and 5 in the second. If both name the same element, the second write
// stays.
void TeeOperand::Write(const ExecutionContext& context, int64_t value) {
  first_->Write(context, value);
  second_->Write(context, value);
}

// The text does not name the two operands, so it cannot be used to tell one tee from another.
std::string TeeOperand::ToString() const { return "tee"; }
bool TeeOperand::IsPredicate() const { return first_->IsPredicate() || second_->IsPredicate(); }
int TeeOperand::Type() const { return OPERAND_TYPE_STRING; }
