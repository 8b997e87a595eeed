#include "ipu/hal/value_types_test_util.h"

namespace {

::testing::Environment* const capture_environment =
    ::testing::AddGlobalTestEnvironment(new ipu_hal_testing::CaptureEnvironment);

}  // namespace
