/*
 * Checks that the session is one object per process and that asking it for an issuer before one is
 * installed stops the program.
 */
#include "ipu/host_api/session.h"

#include "gtest/gtest.h"

namespace {

TEST(UlxSessionTest, OneSessionPerProcess) {
  UlxSession* session = UlxSession::Get();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(UlxSession::Get(), session);
}

TEST(UlxSessionDeathTest, AskingForTheMissingIssuerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(UlxSession::Get()->issuer(),
               "native : session\\.cc:[0-9]+ Check failed: issuer_ \n");
}

}  // namespace
