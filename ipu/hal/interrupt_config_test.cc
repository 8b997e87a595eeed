/*
 * Checks the id-to-bit mapping, the building of a wait set and the bookkeeping of arrivals,
 * including the exact text of the fatal messages. Most of the cases with a description share one
 * numbering, from Description(), so the literal ids in them follow from that layout. Each test
 * builds its own objects, and the description is declared before the object that points to it, so
 * it outlives that object. The log test also depends on the captured log being emptied before the
 * call it measures.
 */
#include "ipu/hal/interrupt_config.h"

#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipu/hal/value_types_test_util.h"

namespace ulx_hal {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The source file name that the fatal checks below expect, because those CHECKs sit in the
// implementation and not in this test.
const char kFile[] = "interrupt_config.cc";

// 16 DMA channels (0-15), 4 stencil processors (16-19), BIF 20, MMU 21, 8 input streams (22-29),
// 2 output streams (30-31).
InterruptDescription Description() {
  InterruptDescription d;
  d.NumberInterrupts(16, 4, 8, 2);
  return d;
}

// The remainder picks the bit: 64 % 64 = 0 gives 1 again, and 70 % 64 = 6 gives 64. Id 63 reaches
// the top bit, which needs the unsigned 64-bit type.
TEST(InterruptIdToMaskTest, OneBitPerIdModulo64) {
  EXPECT_EQ(InterruptIdToMask(0), 1u);
  EXPECT_EQ(InterruptIdToMask(5), 32u);
  EXPECT_EQ(InterruptIdToMask(63), uint64_t{1} << 63);
  EXPECT_EQ(InterruptIdToMask(64), 1u);
  EXPECT_EQ(InterruptIdToMask(70), 64u);
}

TEST(InterruptIdToMaskDeathTest, NegativeIdsAreRefused) {
  EXPECT_FATAL(InterruptIdToMask(-1), kFile, "Check failed: interrupt_id >= 0 (-1 vs. 0) ");
  // The remainder of -64 is 0, which would pass as a valid shift, so this case shows that the sign
  // of the id itself is checked.
  EXPECT_FATAL(InterruptIdToMask(-64), kFile, "Check failed: interrupt_id >= 0 (-64 vs. 0) ");
}

TEST(WaitInterruptsTest, EntriesMasksAndRequiredMask) {
  const InterruptDescription d = Description();
  WaitInterrupts wait(&d);
  EXPECT_EQ(wait.timeout(), absl::InfiniteDuration());
  wait.AddWaitInterrupt(3, 1, false);       // a DMA channel
  // Processor ids count from 1, so processor 2 is 16 + 2 - 1 = 17. The count of 0 keeps bit 17 out
  // of the required mask below.
  wait.AddStpWaitInterrupt(2, 0);           // listed, not required
  wait.AddMipiInputWaitInterrupt(1);        // id 23
  wait.AddMipiOutputWaitInterrupt(1);       // id 31
  wait.set_timeout(absl::Milliseconds(20));
  wait.set_sequence_number(7);
  // Comes after the last add, since a set that is marked initialised accepts no more entries.
  wait.set_initialized(true);
  ASSERT_EQ(wait.interrupts().size(), 4u);
  const int32_t ids[] = {3, 17, 23, 31};
  const int32_t counts[] = {1, 0, 1, 1};
  // Stencil processor and MIPI input entries get priority from their helpers; MIPI output entries
  // do not, and the DMA entry keeps the value passed in.
  const bool priorities[] = {false, true, true, false};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(wait.interrupts()[i].interrupt_id, ids[i]);
    EXPECT_EQ(wait.interrupts()[i].count, counts[i]);
    EXPECT_EQ(wait.interrupts()[i].priority, priorities[i]);
  }
  EXPECT_EQ(wait.interrupts_mask(), (1ull << 3) | (1ull << 17) | (1ull << 23) | (1ull << 31));
  EXPECT_EQ(wait.required_interrupts_mask(), (1ull << 3) | (1ull << 23) | (1ull << 31));
  EXPECT_EQ(wait.timeout(), absl::Milliseconds(20));
  EXPECT_EQ(wait.sequence_number(), 7);
  EXPECT_TRUE(wait.initialized());
}

TEST(WaitInterruptsDeathTest, EachIdOnceAndNothingAfterCompletion) {
  const InterruptDescription d = Description();
  WaitInterrupts wait(&d);
  wait.AddWaitInterrupt(2, 1, false);
  // The 4 in the message is the bit of id 2, that is 1 << 2. The new count and priority play no
  // part in the refusal.
  EXPECT_FATAL(wait.AddWaitInterrupt(2, 0, true), kFile,
               "Check failed: 0 == interrupts_mask_ & InterruptIdToMask(interrupt_id) (0 vs. 4) "
               "AddWaitInterrupt called for already added interrupt id: 2");
  // Ids 64 apart share a bit.
  EXPECT_FATAL(wait.AddWaitInterrupt(66, 1, false), kFile,
               "Check failed: 0 == interrupts_mask_ & InterruptIdToMask(interrupt_id) (0 vs. 4) "
               "AddWaitInterrupt called for already added interrupt id: 66");
  wait.set_initialized(true);
  // Id 5 is not listed yet, so only the initialised flag can stop this call.
  EXPECT_FATAL(wait.AddWaitInterrupt(5, 1, false), kFile, "Check failed: !initialized_ ");
  WaitInterrupts without_description;
  EXPECT_FATAL(without_description.AddStpWaitInterrupt(1, 1), kFile,
               "Check failed: interrupt_description_ != nullptr ");
  // A plain add needs no description, so this call gets as far as the sign check in
  // InterruptIdToMask.
  EXPECT_FATAL(without_description.AddWaitInterrupt(-3, 1, false), kFile,
               "Check failed: interrupt_id >= 0 (-3 vs. 0) ");
}

TEST(TriggeredInterruptsTest, ArrivalsAreKeptPerKindUntilRemoved) {
  const InterruptDescription d = Description();
  TriggeredInterrupts triggered;
  triggered.SetInterruptDescription(&d);
  triggered.AddInterrupt(4, 100, 0, 7);
  // The numbering puts the first processor at 16, so id 18 is processor 18 - 16 + 1 = 3.
  triggered.AddInterrupt(18, 200, 1, 8);  // stencil processor 3
  triggered.AddInterrupt(4, 300, 0, 9);   // the same id again
  EXPECT_EQ(triggered.pending().size(), 3u);
  EXPECT_EQ(triggered.history().size(), 3u);
  EXPECT_THAT(triggered.stp_interrupts(),
              ElementsAre(StpInterruptRecord{InterruptRecord{18, 200, 1, 8}, 3}));
  EXPECT_TRUE(triggered.HasInterrupt(4));
  EXPECT_TRUE(triggered.HasInterrupt(18));
  EXPECT_FALSE(triggered.HasInterrupt(5));
  EXPECT_TRUE(triggered.HasAllInterrupts((1ull << 4) | (1ull << 18)));
  EXPECT_FALSE(triggered.HasAllInterrupts((1ull << 4) | (1ull << 5)));
  // An empty mask is met whatever is pending.
  EXPECT_TRUE(triggered.HasAllInterrupts(0));

  // Removing an id that arrived twice leaves one record but clears its bit.
  triggered.RemoveInterrupt(4);
  // The first arrival of id 4, with timestamp 100, is the one that goes; the one with timestamp
  // 300 stays behind id 18.
  EXPECT_THAT(triggered.pending(),
              ElementsAre(InterruptRecord{18, 200, 1, 8}, InterruptRecord{4, 300, 0, 9}));
  EXPECT_FALSE(triggered.HasInterrupt(4));
  // Takes the record out of the pending list and the stencil processor list in one call.
  triggered.RemoveInterrupt(18);
  EXPECT_THAT(triggered.pending(), ElementsAre(InterruptRecord{4, 300, 0, 9}));
  EXPECT_TRUE(triggered.stp_interrupts().empty());
  EXPECT_EQ(triggered.history().size(), 3u);  // never shortened by removal

  // Sets a value other than zero so that the reset by Clear can be seen.
  triggered.set_remaining_time(absl::Milliseconds(3));
  triggered.Clear();
  EXPECT_TRUE(triggered.pending().empty());
  EXPECT_TRUE(triggered.history().empty());
  EXPECT_EQ(triggered.interrupts_mask(), 0u);
  EXPECT_EQ(triggered.remaining_time(), absl::ZeroDuration());
}

// Id 18 would be processor 3 under the shared numbering. Without it the arrival is still pending
// and has its bit, but no processor record is made.
TEST(TriggeredInterruptsTest, WithoutADescriptionNothingIsAStencilProcessorInterrupt) {
  TriggeredInterrupts triggered;
  triggered.AddInterrupt(18, 1, 0, 0);
  EXPECT_TRUE(triggered.stp_interrupts().empty());
  EXPECT_TRUE(triggered.HasInterrupt(18));
}

TEST(TriggeredInterruptsTest, LogWritesOtherInterruptsThenStencilProcessors) {
  const InterruptDescription d = Description();
  TriggeredInterrupts triggered;
  triggered.SetInterruptDescription(&d);
  // Added first but expected second in the log, which shows that the order goes by kind before
  // arrival.
  triggered.AddInterrupt(17, 55, 0, 3);
  // A negative error and the largest 16-bit payload check that both are printed as plain numbers.
  triggered.AddInterrupt(2, 1000, -5, 65535);
  // Takes what was captured earlier, so that the count of two covers the output of Log alone.
  base_testing::TakeAndroidLog();
  triggered.Log();
  const std::vector<base_testing::AndroidLogEntry> log = base_testing::TakeAndroidLog();
  ASSERT_EQ(log.size(), 2u);
  // Android's log priority 4 is INFO.
  EXPECT_EQ(log[0].priority, 4);
  EXPECT_THAT(log[0].text, MatchesRegex("interrupt_config\\.cc:[0-9]+ Interrupt Id: 2 Timestamp "
                                        "\\(ns\\): 1000 Error: -5 Payload: 65535\n"));
  EXPECT_THAT(log[1].text, MatchesRegex("interrupt_config\\.cc:[0-9]+ STP Id: 2 \\(Interrupt Id: "
                                        "17\\) Timestamp \\(ns\\): 55 Error: 0 Payload: 3\n"));
  TriggeredInterrupts plain;
  // The same id 17 now comes out in the general form, with no processor number, because nothing
  // classifies it.
  plain.AddInterrupt(17, 1, 2, 3);
  plain.Log();
  const std::vector<base_testing::AndroidLogEntry> plain_log = base_testing::TakeAndroidLog();
  ASSERT_EQ(plain_log.size(), 1u);
  EXPECT_THAT(plain_log[0].text, MatchesRegex(".* Interrupt Id: 17 Timestamp \\(ns\\): 1 Error: 2 "
                                              "Payload: 3\n"));
}

TEST(TriggeredInterruptsDeathTest, RemovingAnIdThatIsNotPendingStops) {
  TriggeredInterrupts triggered;
  triggered.AddInterrupt(4, 1, 0, 0);
  triggered.RemoveInterrupt(4);
  // The first removal cleared the bit, so the second finds 0 and stops, although the history still
  // holds the arrival.
  EXPECT_FATAL(triggered.RemoveInterrupt(4), kFile,
               "Check failed: 0 != interrupts_mask_ & InterruptIdToMask(interrupt_id) (0 vs. 0) ");
}

}  // namespace
}  // namespace ulx_hal
