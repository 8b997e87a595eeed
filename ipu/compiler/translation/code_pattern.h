// Operand patterns: small trees that recognise an expression shape by walking from an operand to
// the instructions producing it (opcodes, widths, constant values, consumer widths) and capture
// its leaves; and the rewrite of a matched instruction into one new instruction of the captures.
#ifndef IPU_COMPILER_TRANSLATION_CODE_PATTERN_H_
#define IPU_COMPILER_TRANSLATION_CODE_PATTERN_H_

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

class Instruction;
class Operand;

namespace translation {
namespace pattern {

// The state of one match. The operands belong to the program.
struct MatchContext {
  // Intermediate results (every operand but the root) must have at most one consumer.
  bool exclusive = false;
  // Failed checks are logged at verbose level 1.
  bool log_failures = false;
  Operand* root = nullptr;
  std::vector<Operand*> captures;
  // The dependency inputs of every producer visited, in visiting order.
  std::vector<Operand*> extra_inputs;
};

class OperandPattern {
 public:
  explicit OperandPattern(std::unique_ptr<OperandPattern> next) : next_(std::move(next)) {}
  virtual ~OperandPattern();
  OperandPattern(const OperandPattern&) = delete;
  OperandPattern& operator=(const OperandPattern&) = delete;

  // This pattern's check, then the next pattern's on the same operand. A failed match may leave
  // the context's captures and extra inputs partly filled.
  virtual bool Match(MatchContext* context, Operand* operand) const = 0;

 protected:
  bool MatchNext(MatchContext* context, Operand* operand) const;

 private:
  std::unique_ptr<OperandPattern> next_;
};

// Stores the operand as capture `index`.
class CapturePattern : public OperandPattern {
 public:
  explicit CapturePattern(uint64_t index, std::unique_ptr<OperandPattern> next = nullptr)
      : OperandPattern(std::move(next)), index_(index) {}
  bool Match(MatchContext* context, Operand* operand) const override;

 private:
  uint64_t index_;
};

// The producer's width is `width` (or narrower, with `allow_narrower`); with `look_through_mov` a
// mov of another width is looked through, and the next pattern sees the mov's source.
class WidthPattern : public OperandPattern {
 public:
  WidthPattern(int64_t width, bool look_through_mov, bool allow_narrower, std::unique_ptr<OperandPattern> next = nullptr)
      : OperandPattern(std::move(next)), width_(width), look_through_mov_(look_through_mov),
        allow_narrower_(allow_narrower) {}
  bool Match(MatchContext* context, Operand* operand) const override;

 private:
  int64_t width_;
  bool look_through_mov_;
  bool allow_narrower_;
};

// No consumer of the operand is wider than `width`.
class ConsumerWidthPattern : public OperandPattern {
 public:
  explicit ConsumerWidthPattern(int64_t width, std::unique_ptr<OperandPattern> next = nullptr)
      : OperandPattern(std::move(next)), width_(width) {}
  bool Match(MatchContext* context, Operand* operand) const override;

 private:
  int64_t width_;
};

// The operand is a constant with one of `values`.
class ImmediatePattern : public OperandPattern {
 public:
  explicit ImmediatePattern(std::set<int64_t> values, std::unique_ptr<OperandPattern> next = nullptr)
      : OperandPattern(std::move(next)), values_(std::move(values)) {}
  bool Match(MatchContext* context, Operand* operand) const override;

 private:
  std::set<int64_t> values_;
};

// The producer has `opcode` (0: any) and one data output, and its data inputs match `inputs` (in
// either order for a commutative producer with two input patterns).
class ProducerPattern : public OperandPattern {
 public:
  ProducerPattern(uint32_t opcode, std::vector<std::unique_ptr<OperandPattern>> inputs, bool same_signedness,
                  std::unique_ptr<OperandPattern> next = nullptr)
      : OperandPattern(std::move(next)), opcode_(opcode), inputs_(std::move(inputs)),
        same_signedness_(same_signedness) {}
  bool Match(MatchContext* context, Operand* operand) const override;

 private:
  bool MatchInputs(MatchContext* context, const Instruction* producer, bool reverse) const;

  uint32_t opcode_;
  std::vector<std::unique_ptr<OperandPattern>> inputs_;
  bool same_signedness_;
};

// Replaces `instruction` by a new instruction of `opcode` at `width` that reads the captures, then
// the extra inputs, and takes over the result; producers left unread are removed.
Instruction* RewriteInstruction(Instruction* instruction, int opcode, int width, MatchContext* context);

}  // namespace pattern
}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_CODE_PATTERN_H_
