# Shared build helpers: package lookups and test registration.

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(absl REQUIRED)
find_package(Protobuf REQUIRED)
# protoc less its notes on the imports a schema file does not use (see the script for why they are there).
set(VENDOR_PROTOC_QUIET ${CMAKE_SOURCE_DIR}/cmake/protoc-quiet.sh)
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

# vendor_test(NAME name SOURCES a.cc b.cc LIBS lib1 lib2 [TIMEOUT seconds] [LONG] [NO_THREADS])
# One GoogleTest binary, its cases registered with ctest one by one, each allowed TIMEOUT seconds
# (300 by default). LONG marks a binary with cases of more than some 20 s: ctest starts them first, and
# they carry the label "long", so that `ctest -LE long` is the fast loop.
# NO_THREADS (or VENDOR_TESTS_START_NO_THREADS set in the folder) marks a binary that runs on its main
# thread alone, it and everything it calls, or whose only other threads are those of a helper that
# another test runs under ThreadSanitizer: ThreadSanitizer would find nothing new in it, so the
# ThreadSanitizer build neither builds nor runs it (the plain and AddressSanitizer builds do).
function(vendor_test)
  cmake_parse_arguments(T "LONG;NO_THREADS" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(VENDOR_TESTS_START_NO_THREADS)
    set(T_NO_THREADS ON)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(T_PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LONG)
    list(APPEND T_PROPERTIES COST 10000 LABELS long)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(VENDOR_SANITIZE)
    # A test's own sources (assertion macros by the hundred) take two to three times as long to compile
    # at -O2 under the sanitizers as at -O1, and hold little of its running time: the libraries it
    # tests keep the build's optimisation.
    target_compile_options(${T_NAME} PRIVATE -O1)
  endif()
  if(VENDOR_FUZZ)
    # The fuzz build makes only the fuzz targets and what they link.
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(T_NO_THREADS AND VENDOR_SANITIZE STREQUAL "thread")
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
endfunction()

# vendor_fuzz(NAME name SOURCES a.cc LIBS lib1 lib2)
# A fuzz target: its sources define LLVMFuzzerTestOneInput (and may define LLVMFuzzerInitialize); its
# seed corpus is fuzz/corpus/<name>/. In the fuzz build (VENDOR_FUZZ, clang) it links libFuzzer and
# joins the `fuzzers` target and the list fuzz/targets.txt that scripts/fuzz.sh runs; in every other
# build it links a replay main and replaying its corpus is a ctest case, so the plain and sanitizer
# suites run every seed and every fixed finding.
if(NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
function(vendor_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${F_NAME} has no seed corpus in ${corpus}")
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
  if(VENDOR_FUZZ)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${F_NAME})
    set_property(GLOBAL APPEND PROPERTY VENDOR_FUZZ_LIST "$<TARGET_FILE:${F_NAME}> ${corpus}")
  else()
    target_sources(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cc)
    add_test(NAME ${F_NAME}.seeds COMMAND ${F_NAME} ${corpus})
    set_tests_properties(${F_NAME}.seeds PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# vendor_shared_sources(TARGET target SOURCES path...)
# Sources of another folder (paths from the tree root) compiled into this folder's target: the command
# processor's library set builds the sources its revision shares with netrund's, and a plug-in compiles
# a helper in with its own symbol visibility. Every other source of a target is in the target's folder.
function(vendor_shared_sources)
  cmake_parse_arguments(S "" "TARGET" "SOURCES" ${ARGN})
  set(files)
  foreach(src IN LISTS S_SOURCES)
    list(APPEND files ${CMAKE_SOURCE_DIR}/${src})
  endforeach()
  target_sources(${S_TARGET} PRIVATE ${files})
  set_property(TARGET ${S_TARGET} APPEND PROPERTY VENDOR_SHARED_SOURCES ${files})
endfunction()

# vendor_check_source_folders(folder)
# Fails the configure when a target defined in `folder` or below lists a source through "../", or a
# source outside its own folder (and outside the build tree) that vendor_shared_sources did not name:
# a folder's CMakeLists.txt builds its own sources only.
function(vendor_check_source_folders dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources)
      continue()
    endif()
    get_target_property(shared ${target} VENDOR_SHARED_SOURCES)
    foreach(src IN LISTS sources)
      if(src MATCHES "\\$<")
        continue()
      endif()
      if(src MATCHES "(^|/)\\.\\./")
        message(SEND_ERROR "${dir}/CMakeLists.txt: target ${target} lists the source ${src} through \"../\"; "
          "a folder builds its own sources (move the file, or link the library of the folder it is in)")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      if(shared AND path IN_LIST shared)
        continue()
      endif()
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" NORMALIZE in_build)
      cmake_path(IS_PREFIX dir "${path}" NORMALIZE in_folder)
      if(NOT in_build AND NOT in_folder)
        message(SEND_ERROR "${dir}/CMakeLists.txt: target ${target} builds ${path}, a source of another "
          "folder; a folder builds its own sources (vendor_shared_sources names the shared ones)")
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    vendor_check_source_folders(${subdir})
  endforeach()
endfunction()
