// Symbol resolution of pISA programs: the symbols that the slots of VLIW words read become
// constants.
#ifndef IPU_COMPILER_TRANSLATION_RESOLVE_VLIW_SYMBOLS_H_
#define IPU_COMPILER_TRANSLATION_RESOLVE_VLIW_SYMBOLS_H_

class Program;

namespace translation {

// In every VLIW word of `program`, each symbol input of each slot (and of a bundled slot's
// members) is replaced by a new constant operand holding the symbol's value; the word consumes the
// constant in place of the symbol. A symbol whose value is not a constant of the program stops the
// program ("Unresolved symbol ").
void ResolveVliwSymbols(Program* program);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_RESOLVE_VLIW_SYMBOLS_H_
