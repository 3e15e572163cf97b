# The test binaries, each with the host's test main from tests/support.
enable_testing()
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()

file(GLOB ZORV_TEST_SUPPORT CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
list(REMOVE_ITEM ZORV_TEST_SUPPORT ${PROJECT_SOURCE_DIR}/tests/support/link_demo.cpp
     ${PROJECT_SOURCE_DIR}/tests/support/precompiled.cpp)
add_library(zorv_test_support STATIC ${ZORV_TEST_SUPPORT})
target_link_libraries(zorv_test_support PUBLIC zorv_host gtest gmock)
target_compile_features(zorv_test_support PUBLIC cxx_std_20)

# Test code needs no optimisation of its own and, in failures and
# backtraces, only line tables: at -O1 -g1 a test file compiles in about
# half the time of -O2 -g. The code under test keeps the build's flags; a
# Debug build keeps full information for a debugger.
set(ZORV_TEST_CODE_FLAGS $<$<CONFIG:RelWithDebInfo>:-O1> $<$<CONFIG:RelWithDebInfo>:-g1>)
target_compile_options(zorv_test_support PRIVATE ${ZORV_TEST_CODE_FLAGS})

# The test framework and the standard headers, precompiled once for every
# test binary (they share their compile options: -fno-rtti and C++20).
add_library(zorv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/precompiled.cpp)
target_compile_options(zorv_test_pch PRIVATE -Wall -Wextra -Wno-unused-parameter -fno-rtti ${ZORV_TEST_CODE_FLAGS})
target_include_directories(zorv_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(zorv_test_pch PRIVATE gtest gmock)
target_compile_features(zorv_test_pch PRIVATE cxx_std_20)
target_precompile_headers(zorv_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/precompiled.h)
function(zorv_test_code target)
  target_compile_options(${target} PRIVATE ${ZORV_TEST_CODE_FLAGS})
  target_precompile_headers(${target} REUSE_FROM zorv_test_pch)
endfunction()

# The link (or the USB layer) bound to the simulated instrument without the
# port, through a demonstration function driver: the stage of the link's and
# the USB layer's tests and of the benchmarks. It holds the driver's classes,
# so it is built without type information, as they are.
if(TARGET zorv_usbsim)
  add_library(zorv_link_demo STATIC ${PROJECT_SOURCE_DIR}/tests/support/link_demo.cpp)
  target_compile_options(zorv_link_demo PRIVATE -Wall -Wextra -Wno-unused-parameter -fno-rtti)
  target_compile_options(zorv_link_demo PRIVATE ${ZORV_TEST_CODE_FLAGS})  # no test framework: no precompiled header
  target_compile_features(zorv_link_demo PUBLIC cxx_std_20)
  target_link_libraries(zorv_link_demo PUBLIC zorv_usbsim zorv_driver zorv_host)
endif()

# The port tests' fixture (one instrument plugged, its COM port open through
# the Win32-style API), shared by the binaries that test the port from the
# serial side and from the power side.
add_library(zorv_port_fixture STATIC ${PROJECT_SOURCE_DIR}/tests/serial/port/port_fixture.cpp)
target_compile_options(zorv_port_fixture PRIVATE -fno-rtti)
zorv_test_code(zorv_port_fixture)
target_link_libraries(zorv_port_fixture PUBLIC zorv_test_support zorv_driver zorv_host)
if(TARGET zorv_usbsim)
  target_link_libraries(zorv_port_fixture PUBLIC zorv_usbsim)
endif()

# Every folder under tests/ that holds sources is one binary, named by its
# path (tests/serial/port is test_serial_port, its ctest name serial/port):
# the tests of serial/read_request_queue.cpp are under tests/serial.
file(GLOB_RECURSE ZORV_TEST_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*.cpp)
set(ZORV_TEST_DIRS)
foreach(file ${ZORV_TEST_FILES})
  get_filename_component(dir ${file} DIRECTORY)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${dir})
  if(NOT rel STREQUAL "support")
    list(APPEND ZORV_TEST_DIRS ${rel})
  endif()
endforeach()
list(REMOVE_DUPLICATES ZORV_TEST_DIRS)
list(SORT ZORV_TEST_DIRS)

# One test binary's run in ctest: as name, or split into SHARDS runs
# name#1 ... name#N (gtest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX) that
# ctest runs side by side. COST, the seconds one run takes, lets a fresh
# build's ctest start the longest first; after a run it goes by the times
# it measured.
function(zorv_add_test name)
  cmake_parse_arguments(arg "" "SHARDS;COST;TIMEOUT" "COMMAND;ENVIRONMENT" ${ARGN})
  if(NOT arg_SHARDS OR arg_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${arg_COMMAND})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
    if(arg_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
    if(arg_COST)
      set_tests_properties(${name} PROPERTIES COST ${arg_COST})
    endif()
    return()
  endif()
  foreach(shard RANGE 1 ${arg_SHARDS})
    math(EXPR index "${shard} - 1")
    set(environment ${arg_ENVIRONMENT} GTEST_TOTAL_SHARDS=${arg_SHARDS} GTEST_SHARD_INDEX=${index})
    add_test(NAME "${name}#${shard}" COMMAND ${arg_COMMAND})
    set_tests_properties("${name}#${shard}" PROPERTIES TIMEOUT ${arg_TIMEOUT} ENVIRONMENT "${environment}")
    if(arg_COST)
      set_tests_properties("${name}#${shard}" PROPERTIES COST ${arg_COST})
    endif()
  endforeach()
endfunction()

# The binaries whose runs take long enough to split, and in how many
# shards; the seconds a shard takes, about, on two cores (the serial
# mode's are in the same range).
set(ZORV_TEST_SHARDS tools 2 sweep 2 serial/port 2 host/usb 2)
set(ZORV_TEST_COSTS tools 0.8 sweep 1.2 serial/port 0.7 host/usb 0.6)

set(ZORV_TEST_TARGETS)
foreach(rel ${ZORV_TEST_DIRS})
  string(REPLACE "/" "_" name ${rel})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${rel}/*.cpp)
  list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/tests/serial/port/port_fixture.cpp)
  if(rel STREQUAL "usbreal" AND NOT TARGET zorv_usbreal_testbed)
    continue()  # without libusb and umockdev there is no real bus to test
  endif()
  set(split)
  list(FIND ZORV_TEST_SHARDS ${rel} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET ZORV_TEST_SHARDS ${at} shards)
    list(GET ZORV_TEST_COSTS ${at} cost)
    set(split SHARDS ${shards} COST ${cost})
  endif()
  add_executable(test_${name} ${sources})
  list(APPEND ZORV_TEST_TARGETS test_${name})
  # Without type information, as the driver: tests derive from driver classes.
  target_compile_options(test_${name} PRIVATE -Wall -Wextra -Wno-unused-parameter -fno-rtti)
  zorv_test_code(test_${name})
  if(rel MATCHES "^serial/(port|control)$" OR rel STREQUAL "frame/power")
    target_link_libraries(test_${name} PRIVATE zorv_port_fixture)
  endif()
  # Static libraries listed twice: the driver and the host refer to each other.
  target_link_libraries(test_${name} PRIVATE zorv_test_support zorv_driver zorv_host)
  if(TARGET zorv_usbsim)
    target_link_libraries(test_${name} PRIVATE zorv_link_demo zorv_usbsim)
  endif()
  if(rel STREQUAL "tools")
    # The command's parts directly, and the command itself as a user runs it.
    target_link_libraries(test_${name} PRIVATE zorv_tool)
    add_dependencies(test_${name} zorvport)
    target_compile_definitions(test_${name} PRIVATE ZORV_TOOL="$<TARGET_FILE:zorvport>"
                               ZORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
  target_link_libraries(test_${name} PRIVATE zorv_driver zorv_host)
  if(rel STREQUAL "usbreal")
    # Under umockdev's preload library (it must come first in the process,
    # before a sanitizer's runtime, which wants the same place) and on the
    # host's real clock: libusb's event thread waits in the operating
    # system, where neither the virtual clock nor the serial mode's replay
    # can follow it.
    target_link_libraries(test_${name} PRIVATE zorv_usbreal zorv_usbreal_testbed)
    # The command itself on the virtual instrument (command_test.cpp).
    add_dependencies(test_${name} zorvport)
    target_compile_definitions(test_${name} PRIVATE ZORV_TOOL="$<TARGET_FILE:zorvport>")
    if(NOT ZORV_SANITIZE STREQUAL "address")
      set(environment "LD_PRELOAD=libumockdev-preload.so.0;ZORV_CLOCK=real")
      if(ZORV_SANITIZE STREQUAL "thread")
        list(APPEND environment
             "TSAN_OPTIONS=halt_on_error=1 suppressions=${PROJECT_SOURCE_DIR}/tests/usbreal/tsan.supp")
      endif()
      # Its three shards side by side in one ctest slot: they mostly wait.
      add_test(NAME ${rel} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/usbreal/side_by_side.sh 3
                                   $<TARGET_FILE:test_${name}>)
      set_tests_properties(${rel} PROPERTIES TIMEOUT 300 ENVIRONMENT "${environment}" COST 2.5)
    endif()
    continue()
  endif()
  zorv_add_test(${rel} COMMAND test_${name} TIMEOUT 600 ${split})
  # Once more in the serial scheduling mode: one host thread at a time, the
  # interleaving chosen by the seed (host/sched runs in it anyway).
  if(NOT rel STREQUAL "host/sched")
    zorv_add_test(${rel}@serial COMMAND test_${name} ENVIRONMENT ZORV_SCHED=serial TIMEOUT 600 ${split})
  endif()
endforeach()

# The host's timing once more at the platform's usual 15.625 ms tick.
if(TARGET test_host_core)
  add_test(NAME host/core@tick_15_625ms COMMAND test_host_core)
  set_tests_properties(host/core@tick_15_625ms PROPERTIES ENVIRONMENT ZORV_TICK_100NS=156250 TIMEOUT 600)
endif()
# The bus timing model gives the same times at either tick.
if(TARGET test_usbsim_bus)
  add_test(NAME usbsim/bus@tick_15_625ms COMMAND test_usbsim_bus --gtest_filter=BusTimingTest.*:InterruptPollTest.*)
  set_tests_properties(usbsim/bus@tick_15_625ms PROPERTIES ENVIRONMENT ZORV_TICK_100NS=156250 TIMEOUT 600)
endif()

if(ZORV_BENCH)
  file(GLOB ZORV_BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
  find_package(benchmark QUIET)
  if(ZORV_BENCH_SOURCES AND benchmark_FOUND)
    add_executable(zorv_bench ${ZORV_BENCH_SOURCES})
    # Without type information, as the driver whose classes it derives from.
    target_compile_options(zorv_bench PRIVATE -fno-rtti)
    target_link_libraries(zorv_bench PRIVATE zorv_driver zorv_host benchmark::benchmark)
    if(TARGET zorv_usbsim)
      target_link_libraries(zorv_bench PRIVATE zorv_link_demo zorv_usbsim)
    endif()
    # Script mode measured as a user runs it: the command itself.
    add_dependencies(zorv_bench zorvport)
    target_compile_definitions(zorv_bench PRIVATE ZORV_TOOL="$<TARGET_FILE:zorvport>")
  endif()
  # The real bus's benchmarks in a binary of their own: under umockdev's
  # preload library and on the host's real clock (bench/usbreal says why).
  if(benchmark_FOUND AND TARGET zorv_usbreal_testbed)
    file(GLOB ZORV_USBREAL_BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/usbreal/*.cpp)
    add_executable(zorv_bench_usbreal ${ZORV_USBREAL_BENCH_SOURCES})
    target_compile_options(zorv_bench_usbreal PRIVATE -fno-rtti)
    target_link_libraries(zorv_bench_usbreal PRIVATE zorv_usbreal zorv_usbreal_testbed zorv_driver zorv_host
                                                     benchmark::benchmark)
  endif()
endif()

if(ZORV_FUZZ)
  file(GLOB ZORV_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src ${ZORV_FUZZ_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(fuzz_${name} ${src})
    # Without RTTI, as the tests, so a target can hold the driver's classes.
    target_compile_options(fuzz_${name} PRIVATE -fno-rtti)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE zorv_driver zorv_host)
    if(TARGET zorv_usbsim)
      target_link_libraries(fuzz_${name} PRIVATE zorv_usbsim)
    endif()
    target_link_libraries(fuzz_${name} PRIVATE zorv_driver zorv_host)
  endforeach()
endif()

# What each stage of scripts/test builds: the test binaries, the fuzz targets.
add_custom_target(zorv_tests DEPENDS ${ZORV_TEST_TARGETS})
if(ZORV_FUZZ)
  set(ZORV_FUZZ_TARGETS)
  foreach(src ${ZORV_FUZZ_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    list(APPEND ZORV_FUZZ_TARGETS fuzz_${name})
  endforeach()
  add_custom_target(zorv_fuzz_targets DEPENDS ${ZORV_FUZZ_TARGETS})
endif()
