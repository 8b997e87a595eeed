// The base of every compiler pass: built on the stack for one program and run once by Translate.
// A pass owns nothing it is given; it changes the program only through the IR toolkit.
#ifndef IPU_COMPILER_TRANSLATION_BASE_TRANSLATION_H_
#define IPU_COMPILER_TRANSLATION_BASE_TRANSLATION_H_

#include "ipu/compiler/representation/program.h"

namespace translation {

class BaseTranslation {
 public:
  // `program` must not be a clone: the passes work on the programs of the pipeline only.
  explicit BaseTranslation(Program* program);
  virtual ~BaseTranslation();
  BaseTranslation(const BaseTranslation&) = delete;
  BaseTranslation& operator=(const BaseTranslation&) = delete;

  virtual void Translate() = 0;

  Program* program() const { return program_; }

 protected:
  Program* const program_;
};

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_BASE_TRANSLATION_H_
