/*
 * Pins the text of both stream operators by comparing whole strings, so a changed label, separator
 * or field order fails here. Text turns a value into a string for all the tests, the last of which
 * expects printing to stop the process.
 */
#include "ipu/hal/linebuffer_config.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "ipu/hal/value_types_test_util.h"

namespace {

// Each call uses a new stream, so no earlier text or formatting flags carry over.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(LinebufferConfigTest, AddressText) {
  LinebufferAddress address;
  address.pool_id = 2;
  address.lb_id = 5;
  address.ptr_id = 11;
  EXPECT_EQ(Text(address), "[2:5:11]");
  address.slice_id_lsb = 4;  // shown only with a slice field
  EXPECT_EQ(Text(address), "[2:5:11]");
  address.slice_id_width = 1;
  EXPECT_EQ(Text(address), "[2:5:11:1:4]");
}

TEST(LinebufferConfigTest, ConfigText) {
  LinebufferConfig config;
  EXPECT_EQ(Text(config),
            " w: 0 h: 0 z: 0 offset: 0:0:0 consumers: 0 fb_rows: 0 reuse_rows: 0 fb_base: 0"
            " sb_enable: 0 sb_rows: 0 sb_cols: 0 fb_offset: 0 sb_base: 0"
            " padding: no_pad(0) padding_region (0,-1:0,-1) chained: 0 mode: abstract");
  // Neighbouring fields get different values, so two that swap places in the output are noticed.
  config.image_width = 17;
  config.image_height = 256;
  config.num_components = 3;
  config.image_offset = {-4, -8, -1};
  config.num_consumers = 2;
  config.fb_rows = 8;
  config.num_reuse_rows = 1;
  config.fb_base_addr = 64;
  config.sb_enable = true;
  config.sb_rows = 4;
  config.sb_cols = 8;
  config.fb_offset = 12;
  config.sb_base_addr = 448;
  config.padding.method = PADDING_REPEAT_IMAGE;
  config.padding.value_or_period = 3;
  config.padding.padding_region = base::ImageRegion(-2, 18, -1, 257);
  config.enable_chaining = true;
  config.addr_mode = LinebufferAddrMode::kPhysical;
  EXPECT_EQ(Text(config),
            " w: 17 h: 256 z: 3 offset: -4:-8:-1 consumers: 2 fb_rows: 8 reuse_rows: 1 fb_base: 64"
            " sb_enable: 1 sb_rows: 4 sb_cols: 8 fb_offset: 12 sb_base: 448"
            " padding: repeat_image(3) padding_region (-2,18:-1,257) chained: 1 mode: physical");
}

TEST(LinebufferConfigDeathTest, PaddingModeOutsideTheTableStops) {
  LinebufferConfig config;
  // The cast forces in a value the padding table does not hold. The stop is expected from
  // ipu_types.cc, where the padding is printed, not from the config operator itself.
  config.padding.method = static_cast<PaddingMode>(8);
  EXPECT_FATAL(Text(config), "ipu_types.cc", "Unreachable code ");
}

}  // namespace
