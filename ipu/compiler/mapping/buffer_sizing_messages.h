// The log and check texts of line-buffer sizing (the pipeline runner, the sliding-buffer analyzer and
// the buffer size calculator), kept together so that they can be read against each other. They are
// the system's own texts and are kept exactly as they are printed, slips included: the runner's
// "Disabling sliding buffer for " line opens the buffer name with "(" and closes it with "}", and the
// calculator's refusal says "constrants".
#ifndef IPU_COMPILER_MAPPING_BUFFER_SIZING_MESSAGES_H_
#define IPU_COMPILER_MAPPING_BUFFER_SIZING_MESSAGES_H_

namespace mapping {
namespace messages {

// --- Pipeline runner ---
constexpr char kBuildPipelineRunner[] = "Build pipeline runner: x_dimension ";
constexpr char kInitializeAccessMap[] = "Initialize access map for ";
constexpr char kAddingAccess[] = "  Adding access: ";
constexpr char kRunningPipelineRunner[] = "Running pipeline runner:";
constexpr char kAddingTargetStage[] = "Adding target stage ";
constexpr char kNoStageAdvanced[] = "No stage advanced! ";
constexpr char kScc[] = "SCC:";
constexpr char kDeadlock[] = "Deadlock in pipeline runner!";
constexpr char kRunningPipeline[] = "\nRunning pipeline: write policy ";
// "Running " name ": cur iter " i ", max iter " m ", cur pos " p ", write_policy " policy.
constexpr char kRunningStage[] = "Running ";
constexpr char kCurIter[] = ": cur iter ";
constexpr char kMaxIter[] = ", max iter ";
constexpr char kCurPos[] = ", cur pos ";
constexpr char kWritePolicy[] = ", write_policy ";
// An access: the buffer's node name and one of these (a reader index follows the read ones).
constexpr char kReadStart[] = ":read_start:";
constexpr char kReadFinish[] = ":read_finish:";
constexpr char kWriteStart[] = ":write_start";
constexpr char kWriteFinish[] = ":write_finish";
constexpr char kBuildDependencyGraph[] = "Build dependency graph";
constexpr char kReaderToWriterEdge[] = "  adding reader to writer edge: ";
constexpr char kWriterToReaderEdge[] = "  adding writer to reader edge: ";
constexpr char kWriterToReaderEdgeSb[] = "  adding writer to reader edge (sb): ";
constexpr char kCannotRead[] = "  Cannot read ";
constexpr char kForceWrite[] = "  Force Write  : ";
constexpr char kCannotWrite[] = "  Cannot write : ";
constexpr char kCanWrite[] = "  Can write    : ";
constexpr char kMinRequiredLinesBecomes[] = ", min_required_lines becomes ";
constexpr char kCanRead[] = "  Can read    : ";
constexpr char kFromCurrent[] = ", from current ";
constexpr char kFromPrevious[] = ", from previous ";
constexpr char kRead[] = "  Read ";
constexpr char kReadSeparator[] = "       : ";
constexpr char kWrite[] = "  Write        : ";
// "  Disabling sliding buffer for " node name "(" buffer name "}".
constexpr char kRunnerDisablingSlidingBuffer[] = "  Disabling sliding buffer for ";
constexpr char kRunnerDisablingOpen[] = "(";
constexpr char kRunnerDisablingClose[] = "}";
constexpr char kSlidingBufferCheckFailed[] = "  Sliding buffer check failed for ";
constexpr char kSlidingBufferCheckReader[] = ": Reader ";
constexpr char kSlidingBufferCheckWaitingFor[] = " waiting for ";

// --- Sliding-buffer analyzer ---
constexpr char kStrideMismatch[] = "Stride mismatch ";
constexpr char kEarlyReadStart[] = "Early read start ";
constexpr char kLateReadStart[] = "Late read start ";
constexpr char kNoSlidingBufferFor[] = "No sliding buffer for ";
constexpr char kAccessPatternMismatch[] = ": access pattern mismatch";
constexpr char kInputRegionNotCovering[] = ": input region not covering buffer region";
constexpr char kPaddingConstraintViolated[] = ": padding constraint violated";
constexpr char kMipiInput[] = ": MIPI input cannot use sliding buffer.";
constexpr char kDisablingSlidingBufferFor[] = "Disabling sliding buffer for ";
constexpr char kDagConstraints[] =
    " due to DAG constraints: multiple readers or multiple buffers between writer and reader.";
constexpr char kCanUseSlidingBuffer[] = "Can use sliding buffer: ";
constexpr char kCalculatingFbOffset[] = "Calculating fb_offset for ";
constexpr char kInitialWriterCursor[] = "  initial writer cursor ";
constexpr char kFbOffset[] = "fb_offset = ";

// --- Buffer size calculator (its refusal when the runner gave up a sliding buffer) ---
constexpr char kSlidingBufferConstraintsFailed[] = ": sliding buffer constrants failed in pipeline runner.";

}  // namespace messages
}  // namespace mapping

#endif  // IPU_COMPILER_MAPPING_BUFFER_SIZING_MESSAGES_H_
