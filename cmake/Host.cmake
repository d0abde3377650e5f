# Host side: unit tests with GoogleTest, built with AddressSanitizer and
# UndefinedBehaviorSanitizer.

find_package(GTest REQUIRED)
include(GoogleTest)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Flags for every host object that a unit test links: the portable code under
# test and the tests themselves.
add_library(bootimg_host_flags INTERFACE)
target_compile_options(bootimg_host_flags INTERFACE
  -g -O1 -Wall -Wextra -fno-omit-frame-pointer
  -fsanitize=address,undefined -fno-sanitize-recover=all)
target_link_options(bootimg_host_flags INTERFACE
  -fsanitize=address,undefined -fno-sanitize-recover=all)
target_include_directories(bootimg_host_flags INTERFACE ${CMAKE_SOURCE_DIR})

# bootimg_add_host_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [PREFIX p])
# One GoogleTest executable, its cases registered with CTest one by one
# (named PREFIX followed by the case's name).
function(bootimg_add_host_test name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} bootimg_host_flags GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name}
    TEST_PREFIX "${T_PREFIX}"
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES LABELS "unit;${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
