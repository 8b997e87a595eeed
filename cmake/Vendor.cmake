# Shared build helpers: package lookups and test registration.

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(absl REQUIRED)
find_package(Protobuf REQUIRED)
include(GoogleTest)

# Android's log library (Debian's android-liblog-dev): headers under /usr/include/android,
# the library in a private folder that the binaries reach through their rpath.
find_path(ANDROID_LOG_INCLUDE_DIR android/log.h PATHS /usr/include/android NO_DEFAULT_PATH REQUIRED)
find_library(ANDROID_LOG_LIBRARY NAMES log liblog.so.0
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
  NO_DEFAULT_PATH REQUIRED)
get_filename_component(ANDROID_LOG_LIBRARY_DIR ${ANDROID_LOG_LIBRARY} DIRECTORY)
add_library(android_log INTERFACE)
target_include_directories(android_log SYSTEM INTERFACE ${ANDROID_LOG_INCLUDE_DIR})
target_link_libraries(android_log INTERFACE ${ANDROID_LOG_LIBRARY})
target_link_options(android_log INTERFACE "LINKER:-rpath,${ANDROID_LOG_LIBRARY_DIR}")

# vendor_test(NAME name SOURCES a.cc b.cc LIBS lib1 lib2)
# One GoogleTest binary, its cases registered with ctest one by one.
function(vendor_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
