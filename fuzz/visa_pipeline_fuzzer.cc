// The vISA phase pipeline over small kernels that the bytes put together: 16- and 32-bit integer
// arithmetic, comparisons and selects, shifts, lane shifts and float conversions over two input
// pixels, ending in one output. Every such kernel is one the compiler must take: it translates with
// the default options (without dump folder; the first byte's bit 0 asks for final pISA, which runs
// the back end too, and bit 1 for the floating-point emulation, without which final pISA has no
// float conversions) or is refused with a reason, and nothing it leaves in the program is freed
// while still listed (the sanitizers catch a read of such an operand).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ipu/compiler/driver/translator_pipeline.h"
#include "ipu/compiler/representation/parser_util.h"
#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/testing/default_description.h"
#include "ipu/compiler/translation/translator_options.h"

namespace {

// Builds the kernel's text from the bytes: each statement takes three (what, first value, second
// value or constant). Values are 16-bit registers v0..v3 (t10..t13) and 32-bit ones w0..w1
// (t20..t21); every statement writes a new register that later ones read.
class KernelWriter {
 public:
  // `conversions`: whether float conversions may be written.
  std::string Write(const uint8_t* data, size_t size, bool conversions) {
    conversions_ = conversions;
    text_ = "[k]\n!visa\n"
            ".buffer __in IN[0].b16 1/1:1/1 [-1..1][-1..1][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
            ".buffer __out OUT[1].b16 1/1:1/1 [0..0][0..0][0..0][0..4294967295][0..4294967295] -1 -1 16\n"
            "input.b16 t10 <- __in, x, 1, 0, 1, y, 1, 0, 1, 0;\n"
            "input.b16 t11 <- __in, x, 1, 1, 1, y, 1, -1, 1, 0;\n";
    for (int k = 0; k < 4; ++k) narrow_[k] = k % 2 == 0 ? "t10" : "t11";
    wide_[0] = Statement("add.b32.s", "t10", "70000");
    wide_[1] = Statement("sub.b32", "t11", "3");
    for (size_t i = 0; i + 3 <= size && i < 3 * 24; i += 3) Add(data[i], data[i + 1], data[i + 2]);
    std::string last = narrow_[0];
    for (int k = 1; k < 4; ++k) last = Statement("add.b16", last, narrow_[k]);
    last = Statement("add.b16", last, wide_[0]);
    text_ += "output.b16 __out, x, 1, 0, 1, y, 1, 0, 1, 0 <- " + last + ";\nterminate;\n";
    return text_;
  }

 private:
  std::string NewRegister() { return "t" + std::to_string(next_++); }
  std::string Statement(const std::string& op, const std::string& a, const std::string& b = "",
                        const std::string& c = "") {
    const std::string out = NewRegister();
    text_ += op + " " + out + " <- " + a + (b.empty() ? "" : ", " + b) + (c.empty() ? "" : ", " + c) + ";\n";
    return out;
  }
  std::string Predicate(const std::string& op, const std::string& a, const std::string& b) {
    const std::string out = "p" + std::to_string(next_++);
    text_ += op + " " + out + " <- " + a + ", " + b + ";\n";
    return out;
  }

  void Add(uint8_t what, uint8_t first, uint8_t second) {
    static const char* const kBinary[] = {"add", "sub", "mul", "and", "or", "xor", "min", "max", "avg", "absadd"};
    static const char* const kUnary[] = {"abs", "not", "clz", "mov", "copy"};
    static const char* const kCompare[] = {"seq", "sne", "slt", "sle"};
    const bool wide = (what & 0x80) != 0;
    const bool is_signed = (what & 0x40) != 0;
    const std::string width = std::string(wide ? ".b32" : ".b16") + (is_signed ? ".s" : "");
    const std::string a = (first & 0x80) != 0 ? wide_[first & 1] : narrow_[first & 3];
    const std::string b = (second & 0x80) != 0 ? wide_[second & 1] : narrow_[second & 3];
    const std::string constant = std::to_string(static_cast<int8_t>(second) * ((second & 0x40) != 0 ? 1000 : 1));
    std::string out;
    switch ((what & 0x3F) % 9) {
      case 0: out = Statement(kBinary[second % 10] + width, a, b); break;
      case 1: out = Statement(kBinary[first % 10] + width, a, constant); break;
      case 2: out = Statement(kUnary[second % 5] + width, a); break;
      case 3: out = Statement(std::string((second & 1) != 0 ? "shl" : "shr") + width, a, std::to_string(second % 34));
        break;
      case 4: {
        const std::string p = Predicate(kCompare[first % 4] + width, a, b);
        out = Statement("sel" + width, p, a, (second & 1) != 0 ? b : constant);
        break;
      }
      case 5:
        out = Statement("shift" + width, a, std::to_string(static_cast<int>(first % 7) - 3),
                        std::to_string(static_cast<int>(second % 7) - 3));
        break;
      case 6: {
        if (!conversions_) return;
        // A signed conversion to float and back, of a 16- or 32-bit value.
        const std::string f = Statement("i2f.s.fp.b32", a, (first & 0x80) != 0 ? "32" : "16");
        out = Statement("f2i.s.b32", f, "32");
        wide_[second & 1] = out;
        return;
      }
      case 7: out = Statement("mad" + width, a, b, constant); break;
      default: out = Statement("div" + width, a, std::to_string((second % 9) + 1)); break;
    }
    if (wide) {
      wide_[second & 1] = out;
    } else {
      narrow_[second & 3] = out;
    }
  }

  bool conversions_ = false;
  std::string text_;
  std::string narrow_[4];
  std::string wide_[2];
  int next_ = 100;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  translation::TranslatorOptions options;
  options.dump_path_.clear();
  options.generate_final_pisa_ = (data[0] & 1) != 0;
  options.emulate_floating_point_ = (data[0] & 2) != 0;
  const std::string text =
      KernelWriter().Write(data + 1, size - 1, options.emulate_floating_point_ || !options.generate_final_pisa_);
  struct Deleter {
    void operator()(Program* program) const { DeleteProgramAndOperands(program); }
  };
  std::unique_ptr<Program, Deleter> program(ParseProgramFromString(text));
  if (program == nullptr) abort();  // the writer only writes what parses
  std::string refusal;
  const bool translated = translation::TranslateVisaProgram(
      program.get(), translation::testing::DefaultStencilProcessorDescription(), options, &refusal);
  if (!translated && refusal.empty()) abort();
  // Every operand still listed is read once more.
  if (program->ToString().empty()) abort();
  return 0;
}
