/*
 * Keeps the program pointer for a pass and stops on a cloned program.
 */
#include "ipu/compiler/translation/base_translation.h"

#include "base/logging.h"

namespace translation {

BaseTranslation::BaseTranslation(Program* program) : program_(program) { CHECK(!program->is_cloned()); }

BaseTranslation::~BaseTranslation() = default;

}  // namespace translation
