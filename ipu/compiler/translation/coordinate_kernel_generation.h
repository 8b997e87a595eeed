// Coordinate kernel generation. A line-buffer `input` whose offsets vary by more than a line buffer
// can serve is read by a DMA gather instead: a second kernel, the coordinate kernel, computes for
// every sheet the source coordinates the DMA engine fetches and writes them to a coordinates
// buffer, and the source kernel's access is rewritten to read the gathered data at offset zero.
// The gather stage extractor puts the coordinate kernel into a stage of its own.
//
// Kernels are numbered by one process-wide counter starting at 1000; generation is meant for one
// thread at a time, but the counter itself is atomic so that two compilations never share a number.
#ifndef IPU_COMPILER_TRANSLATION_COORDINATE_KERNEL_GENERATION_H_
#define IPU_COMPILER_TRANSLATION_COORDINATE_KERNEL_GENERATION_H_

#include <cstdint>
#include <string>

#include "ipu/hal/hardware_setup.h"

class Instruction;
class InputOutputBuffer;
class Program;

namespace isa {
// Indexes of the position operands.
inline constexpr int64_t kPositionX = 0;
inline constexpr int64_t kPositionY = 1;
}  // namespace isa

namespace translation {

// The generator for one program (not owned); of the description, simd_width_ and simd_height_ are
// used.
struct CoordinateKernelGenerator {
  Program* program_ = nullptr;
  StencilProcessorDescription stp_desc_;
};

// The result of one generation. `coord_program` is null when the program needs no gather; otherwise
// it belongs to the caller (free it with its operands, like any program read from text).
struct CoordinateKernel {
  Program* coord_program = nullptr;
  int32_t id = 0;
  std::string coordinates_buffer_name;
  std::string gathered_buffer_name;
  // The area of one sheet in the gathered buffer's pixels.
  int32_t gathered_width = 0;
  int32_t gathered_height = 0;
};

// The number the next generated kernel gets.
int32_t NextCoordinateKernelId();

// Whether `inst` is an `input` whose x or y offset bounds span more than the limits. Inputs with
// non-scalar offsets are not gathered (logged at verbose level 1).
bool RequireDmaGather(const CoordinateKernelGenerator& generator, const Instruction* inst, int32_t x_limit = 128,
                      int32_t y_limit = 128);
// The gathered buffer's name, ".coordinates" and the kernel number.
std::string GetCoordinatesBufferName(const InputOutputBuffer& buffer, int32_t id);
// Id, both buffer names and the gathered sheet area of `gather_inst` (no program).
CoordinateKernel GetGatherInfo(const CoordinateKernelGenerator& generator, const Instruction* gather_inst,
                               int32_t id);
// A new program, named after the source program with ".coordinates", that writes the coordinates of
// `gather_inst` for every sheet: within each group of simd_height_ rows, the first quarter x, the
// second y, the third z and the last the constant 1.
Program* CreateCoordinateProgram(const CoordinateKernelGenerator& generator, Instruction* gather_inst, int32_t id);
// Zeroes the gather access's x, y and z offsets and drops their computation.
void RemoveGatherOffsets(const CoordinateKernelGenerator& generator, Instruction* gather_inst);
// The whole generation; the empty result when no instruction needs a gather. One gather per
// program, at the top level.
CoordinateKernel GenerateCoordinateKernel(const CoordinateKernelGenerator& generator);

}  // namespace translation

#endif  // IPU_COMPILER_TRANSLATION_COORDINATE_KERNEL_GENERATION_H_
