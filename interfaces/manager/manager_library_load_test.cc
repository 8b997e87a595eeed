// Loading the manager interface library registers the stub and pass-through factories of both
// interfaces; unloading erases them; a second load of the library replaces them with its own.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/hidl/hidl_support.h"

#include "platform/temp_folder.h"
namespace {

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::details::getBnConstructorMap;
using ::android::hardware::details::getBsConstructorMap;
using ::android::hidl::base::V1_0::IBase;

constexpr const char* kDescriptors[] = {"vendor.vellor_tessarel@1.0::IManagerService",
                                        "vendor.vellor_tessarel@1.0::IServiceStatusCallback"};

// The file of the library whose code the stub factory under `descriptor` runs.
std::string StubFactoryFile(const char* descriptor) {
  auto factory = getBnConstructorMap().get(descriptor);
  auto* function = factory.target<sp<IBinder> (*)(void*)>();
  if (function == nullptr) return "<not a plain function>";
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(*function), &info) == 0 || info.dli_fname == nullptr) return "<unknown>";
  return info.dli_fname;
}

int Entries() {
  int count = 0;
  for (const char* descriptor : kDescriptors) {
    count += getBnConstructorMap().contains(descriptor) ? 1 : 0;
    count += getBsConstructorMap().contains(descriptor) ? 1 : 0;
  }
  return count;
}

TEST(ManagerLibraryLoadTest, LoadRegistersBothInterfacesAndUnloadErasesThem) {
  ASSERT_EQ(Entries(), 0);
  void* library = dlopen(MANAGER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_EQ(Entries(), 4);
  for (const char* descriptor : kDescriptors) EXPECT_EQ(StubFactoryFile(descriptor), MANAGER_LIBRARY_PATH);
  ASSERT_EQ(dlclose(library), 0);
  EXPECT_EQ(Entries(), 0);
}

TEST(ManagerLibraryLoadTest, ASecondRegistrationLeavesTheNewerFactory) {
  std::string dir_path = platform_testing::TempPath("manager-load-XXXXXX");
  char* dir = dir_path.data();
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string copy = std::string(dir) + "/copy-of-the-library.so";
  ASSERT_EQ(system(("cp " + std::string(MANAGER_LIBRARY_PATH) + " " + copy).c_str()), 0);

  void* first = dlopen(MANAGER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(first, nullptr) << dlerror();
  void* second = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(second, nullptr) << dlerror();
  // One entry per descriptor and map, made by the later load.
  EXPECT_EQ(Entries(), 4);
  for (const char* descriptor : kDescriptors) EXPECT_EQ(StubFactoryFile(descriptor), copy);
  ASSERT_EQ(dlclose(second), 0);
  // Unloading either copy erases the entries of its descriptors.
  EXPECT_EQ(Entries(), 0);
  ASSERT_EQ(dlclose(first), 0);
  unlink(copy.c_str());
  rmdir(dir);
}

}  // namespace
