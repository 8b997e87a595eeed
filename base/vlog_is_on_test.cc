#include "base/vlog_is_on.h"
#include "gtest/gtest.h"
namespace base_logging { namespace { TEST(Placeholder, X) {} } }
