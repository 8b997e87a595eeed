// Linked into the test build of netrund only: installs the test engines at start-up.
#include "ml/netrund/testing/test_engine.h"

namespace {

const bool kInstalled = [] {
  tessarel_nn::testing::InstallTestEngines();
  return true;
}();

}  // namespace
