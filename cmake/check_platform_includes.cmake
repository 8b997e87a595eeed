# cmake -DSOURCE_DIR=<tree root> -P check_platform_includes.cmake
# platform/ is the bottom layer: its sources include platform/ headers, the system's and the outside
# libraries' only, never a header of the product folders above it (base/, ipu/, camera/, ...). Fails,
# naming each file and header, on an include of a tree folder other than platform/ that the list below
# does not hold.
#
# What platform/ still takes from above, file by file:
# - the simulated stencil core and the simulated IPU execute programs with the compiler's functional
#   model (the IR's instructions, operands, processor and memories) and decode machine code with the
#   assembler's decoder, and log through the base library;
# - the camera host loads the tuning libraries through their tuning-manager interface;
# - the QMI stand-in serves the sensor processor's debug service with the service's message records;
# - tests: the coprocessor manager's test starts netrund, the HIDL runtime's and the stencil core's
#   tests capture the base library's log.
# Each entry: a path prefix under platform/, a colon, a header path prefix it may include.
set(ALLOWED
  platform/ipu/:ipu/compiler/representation/
  platform/ipu/:ipu/compiler/assembler/
  platform/ipu/:ipu/hal/ipu_runtime_hwcfg.h
  platform/ipu/:base/logging.h
  platform/ipu_core/:ipu/compiler/representation/
  platform/ipu_core/:base/logging.h
  platform/ipu_core/core_test_util.h:ipu/compiler/translation/translator_util.h
  platform/ipu_core/execution_test.cc:base/testing/log_capture.h
  platform/camera/camera_host.cc:camera/support/tuning/vtuning_manager.h
  platform/hidl/hidl_runtime_test.cc:base/testing/log_capture.h
  platform/nn_manager/nn_manager_test.cc:ml/netrund/testing/netrund_child.h
  platform/qmi/:sensors/kelm/kelm_debug_v01.h
)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_platform_includes.cmake needs -DSOURCE_DIR=<tree root>")
endif()
# The product folders: every folder at the tree's root but platform/ (and hidden and build folders).
file(GLOB entries RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
set(products)
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${SOURCE_DIR}/${entry} AND NOT entry STREQUAL "platform" AND NOT entry MATCHES "^(\\.|build)")
    list(APPEND products ${entry})
  endif()
endforeach()
list(JOIN products "|" product_pattern)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/platform/*.cc ${SOURCE_DIR}/platform/*.h)
set(found 0)
foreach(source IN LISTS sources)
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"(${product_pattern})/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
    set(allowed OFF)
    foreach(entry IN LISTS ALLOWED)
      string(REGEX MATCH "^([^:]*):(.*)$" unused "${entry}")
      string(FIND "${source}" "${CMAKE_MATCH_1}" at_file)
      string(FIND "${header}" "${CMAKE_MATCH_2}" at_header)
      if(at_file EQUAL 0 AND at_header EQUAL 0)
        set(allowed ON)
        break()
      endif()
    endforeach()
    if(NOT allowed)
      message(SEND_ERROR "${source} includes ${header}, a header of a product folder above platform/")
      math(EXPR found "${found} + 1")
    endif()
  endforeach()
endforeach()
if(found GREATER 0)
  message(FATAL_ERROR "platform/ includes ${found} header(s) of the product folders above it")
endif()
