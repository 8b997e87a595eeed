// The texts with which the assembler and its lane encoders stop or warn. Logs and tests compare
// them, so they stay word for word (including the missing blank in kMemoryImmediatesDontMatchField).
#ifndef IPU_COMPILER_ASSEMBLER_ASSEMBLER_MESSAGES_H_
#define IPU_COMPILER_ASSEMBLER_ASSEMBLER_MESSAGES_H_

#include "base/logging.h"

// A fatal check whose failure names `text` as its condition; for conditions whose printed form
// names declarations this library does not include.
#define ASSEMBLER_CHECK_WITH_TEXT(condition, text)                       \
  __builtin_expect(!!(condition), 1)                                     \
      ? (void)0                                                          \
      : ::base_logging::LogMessageVoidify() &                            \
            ::base_logging::LogMessageFatal(__FILE__, __LINE__).stream() \
                << "Check failed: " text " "

namespace assembler {
namespace messages {

// Lane encoders.
constexpr char kTooManyOperations[] = "Too many operations";
// A complete text; those ending in a blank, colon or open bracket expect the caller to stream a
// value after them.
constexpr char kNoOperations[] = "No operations found";
constexpr char kFoundB32[] = "Found .b32 modifier";
constexpr char kFoundB8[] = "Found .b8 modifier";
constexpr char kWideShiftOnOskel[] = "Wide shift (shrw/shlw) not supported on Oskel";
constexpr char kMissingOperand[] = "Missing operand";
constexpr char kMissingRegisterName[] = "Missing register_name";
constexpr char kInvalidOpFusedWithSelect[] = "Invalid op fused with select";
// The trailing blank separates the text from the symbol that follows.
constexpr char kUndefinedSymbol[] = "Undefined symbol: ";
constexpr char kUnknownSourceEncodedPrefix[] = "Unknown source-encoded constant prefix ";
// Deliberately left open: the upper bound and closing bracket have to be streamed after it.
constexpr char kSourceEncodedRange[] = "Source-encoded operands must be in the range [0,";
constexpr char kUnknownRegister[] = "Unknown register: ";
// Opens a sentence that kDoesNotContainName continues, with the name of the lookup map between the
// two and the missing name at the end.
constexpr char kMap[] = "Map ";
constexpr char kDoesNotContainName[] = " does not contain name ";
constexpr char kInvalidPredicate[] = "Invalid predicate: must match register source";
// Begins with a colon, so it has to follow some other text and cannot stand alone.
constexpr char kPredicateMustMatchFirstSource[] = ": predicate must match 1st source register";
constexpr char kFusedMustBypassPredicate[] = "Fused instruction must bypass predicate";
constexpr char kFusedWithoutRegisterBypass[] = "Fused instruction without register bypass: ";
constexpr char kSrc2MustMatchSrc0[] = "src2 must match src0";
constexpr char kPredicateBypassWithoutDataBypass[] = "Predicate bypass without data bypass";
constexpr char kFoundImmediate[] = "Found immediate ";
constexpr char kImmediateBitsNotEquivalent[] = "Immediate bits not equivalent";
constexpr char kMemoryImmediatesMustBeEqual[] = "Memory immediates must be equal";
constexpr char kImmediateNotValid[] = "Immediate not valid";
constexpr char kMemoryImmediateNotValid[] = "Memory immediate not valid";
constexpr char kUnsupportedShiftModifier[] = "Unsupported shift modifier";
constexpr char kMadInMemoryLane[] = "MAD found in memory lane";
constexpr char kProblemAssembling[] = "Problem assembling ";
// Has blanks on both sides because it joins a lane name to what identifies the word, after
// kProblemAssembling.
constexpr char kLaneInVliw[] = " lane in VLIW ";
constexpr char kInvalidLddmLdpm[] = "Invalid lddm/ldpm";
constexpr char kInvalidBroadcast[] = "Invalid broadcast";
constexpr char kInvalidOutput[] = "Invalid output";
constexpr char kInvalidBroadcastRegisterType[] = "Invalid broadcast register type";

// Assembler.
constexpr char kUnexpectedNumberOfSlots[] = "Unexpected number of slots in VLIW ";
// Raised when the scalar and math lanes want different values in the shared immediate field,
// compared over its full width.
constexpr char kImmediatesDontMatch[] = "Immediates don't match in VLIW ";
// Despite its wording, this concerns the shared immediate field: the memory lane's immediate
// differs from the scalar or math lane's in the low bits that the memory lane reads.
constexpr char kMemoryImmediatesDontMatch[] = "Memory immediates don't match in VLIW ";
// Raised for the separate memory immediate field, when the memory and math lanes disagree. The
// word's id follows without a gap, so word 12 prints as "VLIW12".
constexpr char kMemoryImmediatesDontMatchField[] = "Memory immediates don't match in VLIW";
// Ends in "#" so that the id of the word follows directly, then a colon and the word's text. It is
// logged as a warning, and assembly goes on.
constexpr char kImplicitBroadcastWarning[] =
    "Generating broadcast for implicit immediate in instruction. Use explicit broadcast. Instruction: #";

}  // namespace messages
}  // namespace assembler

#endif  // IPU_COMPILER_ASSEMBLER_ASSEMBLER_MESSAGES_H_
