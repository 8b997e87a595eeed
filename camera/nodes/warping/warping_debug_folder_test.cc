// The warping manager's debug folder, with the manager built into the test (its path root is this
// process's, set once): made under the root only with the debug property, an existing folder left
// alone, and the lines of a failed creation and of a failed look-up.
#include <android/log.h>
#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "camera/nodes/warping/warping_manager.h"
#include "platform/path_root.h"
#include "platform/properties/properties.h"

#include "platform/temp_folder.h"
namespace {

using camera_vellor_warping::WarpingManager;

TEST(WarpingDebugFolderTest, MadeUnderThePathRootOnlyWithTheDebugProperty) {
  std::string pattern_path = platform_testing::TempPath("warping_debug_folder_test.XXXXXX");
  char* pattern = pattern_path.data();
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  setenv(platform::kPathRootVariable, root.c_str(), 1);
  std::filesystem::create_directories(root + "/properties");
  setenv(platform::kPropertyRootVariable, (root + "/properties").c_str(), 1);
  base_testing::InstallAndroidLogCapture();
  const std::string folder = platform::PathUnderRoot("/data/vendor/camera/warping");
  ASSERT_EQ(folder, root + "/data/vendor/camera/warping");

  // One set-up with a fresh manager; the node's error lines it logged.
  const auto set_up = [] {
    ChiNodeCreateInfo record{};
    record.size = sizeof(record);
    WarpingManager* m = WarpingManager::Create(&record);
    EXPECT_NE(m, nullptr);
    ChiNodeImageFormat format{64, 48, 21, 0};
    ChiNodeSetBufferPropertiesInfo info{};
    info.size = sizeof(info);
    info.hNodeSession = m;
    info.pFormat = &format;
    base_testing::TakeAndroidLog();
    if (m != nullptr) { EXPECT_EQ(m->SetBufferInfo(&info), 0); }
    delete m;
    std::vector<std::string> lines;
    for (const auto& e : base_testing::TakeAndroidLog()) {
      if (e.priority == ANDROID_LOG_ERROR && e.tag == "vlor_warping") lines.push_back(e.text);
    }
    return lines;
  };

  std::filesystem::create_directories(root + "/data/vendor/camera");
  EXPECT_TRUE(set_up().empty());
  EXPECT_FALSE(std::filesystem::exists(folder)) << "made without the debug property";

  ASSERT_EQ(property_set("persist.camera.warping.debug", "1"), 0);
  EXPECT_TRUE(set_up().empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_TRUE(set_up().empty());
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all)
      << "an existing folder is left alone";

  // The parent is missing: the creation fails.
  std::filesystem::remove_all(root + "/data");
  EXPECT_EQ(set_up(), std::vector<std::string>{"SetBufferInfo: 1080: createing /data/vendor/camera/warping failed. (errno: " +
                                               std::to_string(ENOENT) + ")"});
  EXPECT_FALSE(std::filesystem::exists(folder));

  // A file where a folder should be: the look-up itself fails.
  std::filesystem::create_directories(root + "/data/vendor");
  { std::ofstream(root + "/data/vendor/camera") << "x"; }
  EXPECT_EQ(set_up(), std::vector<std::string>{"SetBufferInfo: 1084: stat(/data/vendor/camera/warping) failed: (errno: " +
                                               std::to_string(ENOTDIR) + ")."});

  std::filesystem::remove_all(root);
  unsetenv(platform::kPropertyRootVariable);
}

}  // namespace
