// The interface of the kernlet networks: fixed, 8-bit quantised networks that run on the CPU with
// their trained parameters handed over at run time as a weights blob, and the factory that makes a
// network by its registered name.
#ifndef OCR_GLYPHON_SEGMENTATION_KERNLET_MODEL_INTERFACE_H_
#define OCR_GLYPHON_SEGMENTATION_KERNLET_MODEL_INTERFACE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ml/quantized_ops/dims.h"

namespace gemmlowp {
class GemmContext;
}

using quantized_ops::Dims;

namespace ocr {
namespace glyphon {

// The virtual operations keep this order.
class KernletModelInterface {
 public:
  virtual ~KernletModelInterface() = default;
  // Bytes of scratch memory one batch item needs.
  virtual int ScratchBytesPerBatch() const = 0;
  // Alignment the scratch memory's address must have (64 for every network).
  virtual int ScratchAlignment() const = 0;
  virtual int NumOutputs() const = 0;
  // The record of one input item.
  virtual void InputDims(Dims<4>* dims) const = 0;
  // Index 0 writes the record of one output item; any other index stops the process.
  virtual void OutputDims(int index, Dims<4>* dims) const = 0;
  virtual void OutputDims(Dims<4>* dims) const = 0;
  virtual void ReservedOperation1() = 0;
  virtual void ReservedOperation2() = 0;
  // Runs the network over `batch_size` items. False (and nothing written) when the scratch
  // address is not a multiple of ScratchAlignment or the network has no weights.
  virtual bool Run(const uint8_t* input, const std::vector<uint8_t*>& outputs, uint8_t* scratch,
                   gemmlowp::GemmContext* gemm_context, int batch_size) const = 0;
  virtual bool Run(const uint8_t* input, uint8_t* output, uint8_t* scratch,
                   gemmlowp::GemmContext* gemm_context, int batch_size) const = 0;
  virtual void ReservedOperation3() = 0;
  // Index 0 writes the output's zero point and scale; any other index stops the process.
  virtual void OutputQuantization(int index, int32_t* zero_point, float* scale) const = 0;
  virtual void OutputQuantization(int32_t* zero_point, float* scale) const = 0;
  virtual bool IsQuantized() const = 0;
  virtual bool IsLstm() const = 0;
  // LSTM networks write the initial recurrent state into `scratch`; the others do nothing.
  virtual void ResetLstmState(uint8_t* scratch, int batch_size) const = 0;
  virtual bool UsesExternalWeights() const = 0;
  // Checks `blob` (memory from AlignedAlloc); on success takes ownership of it, releases the
  // blob owned before and answers true; on failure answers false and changes nothing.
  virtual bool SetExternalWeights(uint8_t* blob) = 0;
  // The network's lower-case name.
  virtual std::string ModelName() const = 0;
};

// The releases of the aligned allocator that weights blobs come from.
struct AlignedFree {
  void operator()(uint8_t* p) const;
};
typedef std::unique_ptr<uint8_t, AlignedFree> AlignedBlob;
// `size` bytes aligned to `alignment`, or null.
AlignedBlob AlignedAlloc(size_t alignment, size_t size);

// Makes the network registered as `name` with a private, aligned copy of the caller's weights blob
// (`data`, `size` bytes, not kept). None when the name is not registered, the data is empty or
// shorter than the blob it declares, or the network refuses the blob; each with an ERROR line.
std::unique_ptr<KernletModelInterface> CreateKernletModel(const std::string& name,
                                                          const uint8_t* data, size_t size);

}  // namespace glyphon
}  // namespace ocr

#endif  // OCR_GLYPHON_SEGMENTATION_KERNLET_MODEL_INTERFACE_H_
