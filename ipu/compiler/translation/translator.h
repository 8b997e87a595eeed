// The translator of kernel programs: the phase dumper that writes a program after each named phase
// of one translation, and the process-wide debug-output switch that passes test before printing
// their debug lines to standard output.
#ifndef IPU_COMPILER_TRANSLATION_TRANSLATOR_H_
#define IPU_COMPILER_TRANSLATION_TRANSLATOR_H_

#include <cstdint>
#include <string>

#include "ipu/compiler/representation/program.h"
#include "ipu/compiler/translation/translator_options.h"
#include "ipu/hal/hardware_setup.h"

namespace translation {

// The debug-output switch: off at start, keeps its value until it is set again. Translations set it
// from `show_debug_output`; passes print their debug lines with printf while it is on. Reads and
// writes are atomic (relaxed), so threads that test it never race, but it is one switch for the
// whole process.
void SetDebugOutput(bool on);
bool IsDebugOutputOn();

// Dumps the program of one translation after each named phase, numbering the dumps of the whole
// translation in one sequence (the back end continues the numbering of the vISA phases).
class PhaseDumper {
 public:
  // A wall-clock reading in microseconds. Tests may give a dumper a clock of their own.
  using Clock = int64_t (*)();
  // The real-time clock in microseconds.
  static int64_t RealTimeNowUs();

  // Enabled when the options' dump folder is not empty; the folder is copied. An enabled dumper
  // takes its first clock reading here; a disabled one never reads the clock.
  PhaseDumper(const Program& program, const TranslatorOptions& options, Clock clock = &RealTimeNowUs);
  PhaseDumper(const PhaseDumper&) = delete;
  PhaseDumper& operator=(const PhaseDumper&) = delete;

  // Writes the program's text form to
  //   dump folder "/" program name "_" four-digit phase number "_" phase name ".tmp.visa"
  // and counts the number up; at verbose level 1 logs the milliseconds since the previous dump (or
  // the start) and the phase name. Does nothing when disabled. A "/" in the program's name is
  // written as "_", so the file stays in the dump folder. A file that cannot be written is skipped
  // without a message; the number still goes on.
  void DumpPhase(const std::string& phase_name);

  bool enabled() const { return enabled_; }
  int32_t phase_number() const { return phase_number_; }

 private:
  const Program& program_;
  const bool enabled_;
  int32_t phase_number_ = 0;
  const std::string dump_path_;
  const Clock clock_;
  int64_t last_time_us_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Small steps of the vISA pipeline between its larger passes. Each changes one program in place and
// prints its debug lines while the debug-output switch is on.

// Folds the dividend of `rem` by a constant when the dividend's alignment fixes the remainder.
void EliminateAlignmentChecks(Program* program);
// Re-targets the uses of `min`/`max` clamps with a constant limit that the clamped value's bounds
// make useless; the clamps stay for dead-code elimination. Needs the bounds of the program.
void RemoveRedundantClamps(Program* program);
// Rounds the minimum offsets of input and accumulation buffers down to the sheet alignment; the
// description gives the reach that a sheet covers without a repository.
void AlignInputBuffers(Program* program, const StencilProcessorDescription& description,
                       const TranslatorOptions& options);
// Keeps local-memory cells addressed by constants in registers.
void PrepareLocalMemory(Program* program, const TranslatorOptions& options);
// sel(p, f(a, b), f(c, d)) becomes f(sel(p, a, c), sel(p, b, d)), a select only where inputs differ.
void HoistSelects(Program* program);
// On a processor of one row or one column, orders the `input`s by buffer and sheet and reschedules.
void ReorderIo(Program* program, const StencilProcessorDescription& description, const TranslatorOptions& options);
// Turns `aadd`/`aaddfp` into per-lane-mask load, add and masked store sequences.
void TranslateAtomics(Program* program, const StencilProcessorDescription& description);
// Folds the constant inputs of many-input add/min/max and splits them into two-input chains.
void CrackMegaOps(Program* program);

// Re-derives a vISA program that a pipeline transformation changed: bounds inference, then the
// buffer records, preload flags and external types from its I/O instructions.
void ReprocessVisaProgram(Program* program, const StencilProcessorDescription& description,
                          const TranslatorOptions& options);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_TRANSLATOR_H_
