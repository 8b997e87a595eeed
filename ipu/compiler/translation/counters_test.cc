// The process-wide index counters of the creators, seen from a fresh process.
#include <memory>

#include "gtest/gtest.h"
#include "ipu/compiler/translation/translator_util.h"

namespace translation {
namespace {

// An index of -1 draws the next number from the counter, while an explicit index is used as given
// and leaves the counter alone: t3 gets 1002 although t5 took 5. The exact values hold only if
// nothing earlier in the process drew from these counters.
TEST(CountersTest, EachRegisterTypeCountsOnItsOwnFromOneThousand) {
  std::unique_ptr<Operand> t1(CreateTempOperand(-1));
  std::unique_ptr<Operand> t2(CreateTempOperand(-1));
  std::unique_ptr<Operand> t5(CreateTempOperand(5));
  std::unique_ptr<Operand> t3(CreateTempOperand(-1));
  std::unique_ptr<Operand> s1(CreateSpillOperand(-1));
  std::unique_ptr<Operand> r1(CreateRegisterOperand(OPERAND_REGISTER_Vote, -1));
  EXPECT_EQ(t1->Index(), 1000);
  EXPECT_EQ(t2->Index(), 1001);
  EXPECT_EQ(t5->Index(), 5);
  EXPECT_EQ(t3->Index(), 1002);
  EXPECT_EQ(s1->Index(), 1000);
  EXPECT_EQ(r1->Index(), 1000);
  // The scalar temp starts a count of its own, while the vector one continues that of t1 to t3 at
  // 1003.
  std::unique_ptr<Operand> scalar(CreateTempOrScalarTemp(true));
  std::unique_ptr<Operand> vector(CreateTempOrScalarTemp(false));
  EXPECT_EQ(scalar->Index(), 1000);
  EXPECT_EQ(vector->Index(), 1003);
}

TEST(CountersTest, DependenciesCountPerKindFromZero) {
  std::unique_ptr<Operand> a(CreateDependency(OPERAND_DEPENDENCY_LocalMemory));
  std::unique_ptr<Operand> b(CreateDependency(OPERAND_DEPENDENCY_LocalMemory));
  std::unique_ptr<Operand> c(CreateDependency(OPERAND_DEPENDENCY_Generic));
  EXPECT_EQ(a->ToString(), "lmdep0");
  EXPECT_EQ(b->ToString(), "lmdep1");
  EXPECT_EQ(c->ToString(), "dep0");
}

}  // namespace
}  // namespace translation
