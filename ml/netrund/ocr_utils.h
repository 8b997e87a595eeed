// The operand checks of the OCR engines, shared by the engines on the CPU and on the IPU: the OEM
// model families, the exact operand shapes and kinds each engine accepts, and the largest sizes.
#ifndef ML_NETRUND_OCR_UTILS_H_
#define ML_NETRUND_OCR_UTILS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ml/netrund/oem_operation_engine.h"

namespace tessarel_nn {

// Fixed operand sizes: detector images and grids, recognizer lines and output positions.
inline constexpr uint32_t kDetectorImageEdge = 256;
inline constexpr uint32_t kDetectorGridEdge = 16;
inline constexpr uint32_t kDetectorGridDepth = 7;
inline constexpr uint32_t kLineHeight = 112;
inline constexpr uint32_t kLineWidth = 24;
inline constexpr uint32_t kLinePositions = 28;
inline constexpr uint32_t kIpuRecognizerClasses = 64;

// Largest operand sizes (slot 2 of the engines).
inline constexpr uint32_t kDetectorMaxInputBytes = 6553600;
inline constexpr uint32_t kDetectorMaxOutputBytes = 179200;
inline constexpr uint32_t kRecognizerMaxInputBytes = 2688000;
inline constexpr uint32_t kRecognizerMaxOutputBytes = 8512000;

// Slot 2 of the engines: `input_bytes` for the operation's input 0, `output_bytes` for its output
// 0, else 0.
uint32_t LargestOperandSize(const Operation& operation, int32_t operand_index, uint32_t input_bytes,
                            uint32_t output_bytes);

// K, the classes of the CPU recognizer's output for `oem_model`.
uint32_t RecognizerClasses(int32_t oem_model);

bool VerifyDetectorOemModel(const Operation& operation);
bool VerifyRecognizerOemModel(const Operation& operation);
bool VerifyDetectorOperands(const Operation& operation,
                            const std::vector<OperandRunTimeInfo>& info);
bool VerifyRecognizerOperands(const Operation& operation,
                              const std::vector<OperandRunTimeInfo>& info);
bool VerifyIPURecognizerOperands(const Operation& operation,
                                 const std::vector<OperandRunTimeInfo>& info);
bool CheckDimensions(const std::vector<uint32_t>& expected, const std::vector<uint32_t>& actual,
                     const std::string& name);

// What the shape checks leave open: the batch lies in 1 to `max_batch`, and the bytes the
// operation reads from the input (`input_role`-th input) and writes to output 0 lie inside their
// pools. Called after the shape check, so the roles' entries exist. Logs at ERROR when not.
bool VerifyOperandPools(const Operation& operation, const std::vector<OperandRunTimeInfo>& info,
                        int input_role, uint32_t batch, uint32_t max_batch);

}  // namespace tessarel_nn

#endif  // ML_NETRUND_OCR_UTILS_H_
