// The compiler's named options: 92 flags, integers and texts that switch phases of the pass
// pipelines on and off and tune passes, pipeline transformation, mapping and the dumps.
//
// A plain value: copyable member by member, no virtual operations. The host API creates one with
// the defaults, may overwrite it from a numbered preset and sets single options by name; the
// driver applies per-program overrides and dumps the printed form; passes read it and passes that
// outlive one call keep a copy.
#ifndef IPU_COMPILER_TRANSLATION_TRANSLATOR_OPTIONS_H_
#define IPU_COMPILER_TRANSLATION_TRANSLATOR_OPTIONS_H_

#include <cstdint>
#include <ostream>
#include <string>

namespace translation {

struct TranslatorOptions {
  // One member per row of translator_options.def, named after the option with a trailing
  // underscore, with the row's default.
#define TRANSLATOR_OPTION(type, name, default_value) type name##_ = default_value;
#include "ipu/compiler/translation/translator_options.def"

  // The number of options.
  static const int kNumOptions;

  // Sets every option to the value of preset 0 to 6. Preset 0 is the defaults. Presets 1 to 6
  // share a set of values that differ from the defaults (halo emulation, traversal code, pointer
  // updates, pipeline mapping and loop pipelining, sheet reuse and forwarding, final pISA, blocking
  // kernels, memory latency hiding 3) and add their own. Any other number is a fatal check: callers
  // refuse it first.
  void FromPreset(int preset);

  // Sets the option named `name` (exact case) from the text `value`. Flags are true when the
  // value's leading decimal number is not 0; integers take that number (leading white space and a
  // sign accepted, parsing stops at the first non-digit, no number reads as 0, values beyond the
  // 32-bit range are clamped to it); texts take the value unchanged. An unknown name logs
  // "Unknown translator option: " and the name at ERROR, changes nothing and returns false.
  bool SetOption(const std::string& name, const std::string& value);

  // Whether a sheet repository is used: `use_sheet_repository_` and at least one of
  // `reuse_sheets_` and `forward_sheets_`. Sheet forwarding without the repository is a fatal
  // check ("Sheet forwarding requires sheet repository to be active").
  bool Validate() const;

  // Whether the options that steer the back end's schedulers are in range: memory_slot_config 0
  // to 3, estimated_ipc 1 to 64, hide_memory_latency 0 to 3. When one is not, `error` (when given)
  // receives "Invalid value <value> for translator option <name>: expected <low> to <high>" for
  // the first such option. Whoever reads options from a client refuses them with that error before
  // a compilation starts; the passes themselves stop on out-of-range values.
  bool ValidateBackEndOptions(std::string* error) const;

  // One line per option in declaration order: the name, one blank, the value and a line feed.
  // Flags print as 1 or 0, integers in decimal, texts unchanged.
  void Print(std::ostream& os) const;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_TRANSLATOR_OPTIONS_H_
