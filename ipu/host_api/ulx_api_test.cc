// The entry table's argument order and the status codes are the contract with callers outside the
// host API: a reordered argument or renumbered code must not build.
#include "ipu/host_api/ulx_api.h"

#include <type_traits>

#include "gtest/gtest.h"

namespace {


// Each assertion compares the whole function type, so a changed return type, parameter type or
// parameter count stops the build. Taking the address also needs a single function of that name,
// so adding an overload breaks it as well.
static_assert(std::is_same_v<decltype(&UlxGetDeviceWithOptionsBlocking),
                             UlxError (*)(const UlxDeviceDescription*, int32_t, char**, int64_t,
                                          UlxDevice**)>);
static_assert(std::is_same_v<decltype(&UlxLoadPrecompiledGraph),
                             UlxError (*)(const char*, const char*, const char*, UlxNode**,
                                          const char**, int32_t, const UlxCompileGraphInfo*,
                                          UlxCompiledGraph**)>);
static_assert(std::is_same_v<decltype(&UlxCreateCompiledGraph),
                             UlxError (*)(UlxPrecompiledGraphs*, const char*, UlxNode**,
                                          const char**, int32_t, const UlxCompileGraphInfo*,
                                          UlxCompiledGraph**)>);
static_assert(std::is_same_v<decltype(&UlxSaveCompiledGraph),
                             UlxError (*)(const char*, const char*, const char*,
                                          UlxCompiledGraph*)>);
// The size is 64 bits wide while alignment, heap and flags are 32, so moving or narrowing the size
// changes the type. The handle comes back through the last pointer.
static_assert(std::is_same_v<decltype(&UlxCreateDeviceBufferManaged),
                             UlxError (*)(UlxMemoryAllocator*, uint64_t, uint32_t, uint32_t,
                                          uint32_t, UlxDeviceBufferHandle*)>);
static_assert(std::is_same_v<decltype(&UlxOskelCreateGraphHack),
                             UlxError (*)(const char*, UlxNode**, const char**, int32_t,
                                          UlxGraph**)>);
static_assert(std::is_same_v<decltype(&UlxSetLateParameters),
                             UlxError (*)(UlxJob*, const UlxParameterSetting*, int32_t)>);
static_assert(std::is_same_v<decltype(&UlxFinalizeBuffers),
                             UlxError (*)(UlxJob*, const UlxFinalizeBufferInfo*, int32_t)>);
// A handle is already a pointer and goes by value; only creation takes a pointer to one.
static_assert(std::is_same_v<decltype(&UlxLockDeviceBuffer),
                             UlxError (*)(UlxDeviceBufferHandle, void**)>);
static_assert(std::is_same_v<decltype(&UlxShareDeviceBuffer),
                             UlxError (*)(UlxDeviceBufferHandle, int32_t*)>);
// The enum fixes int32_t as its underlying type; without that the compiler could choose another
// size or sign.
static_assert(sizeof(UlxError) == 4 && std::is_signed_v<std::underlying_type_t<UlxError>>);

TEST(UlxApiTest, StatusCodesAndConstants) {
  // The position in this list is the expected value, so ULX_TIMEOUT at index 5 must equal 5.
  const UlxError codes[] = {ULX_SUCCESS,       ULX_FAILURE,          ULX_INVALID_ARGUMENT,
                            ULX_RESOURCES_UNAVAILABLE, ULX_OUT_OF_MEMORY, ULX_TIMEOUT,
                            ULX_NOT_FOUND,     ULX_NOT_SUPPORTED,    ULX_MIPI_INPUT_OVERFLOW,
                            ULX_CANCELLED};
  // The bound matches the length of the list: a new code needs its entry at the end and a higher
  // bound.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(codes[i], i);
  EXPECT_EQ(kUlxDefaultDeviceBufferAlignment, 64u);
  EXPECT_EQ(kUlxDefaultDeviceBufferHeap, 0u);
}

}  // namespace
