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

# Host builds of the stub's code and of its tests are 32-bit (-m32): the
# firmware records then have the layout they have on 32-bit ARM (32-bit
# UINTN and pointers; uefi.h aligns 64-bit fields to 8), and the fake
# firmware's allocations are real host memory below 4 GiB.  GoogleTest is
# built here from Debian's googletest sources for the same reason.
add_library(bootimg_host32_flags INTERFACE)
target_link_libraries(bootimg_host32_flags INTERFACE bootimg_host_flags)
target_compile_options(bootimg_host32_flags INTERFACE -m32)
target_link_options(bootimg_host32_flags INTERFACE -m32)

set(BOOTIMG_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest sources for the 32-bit host tests")
find_package(Threads REQUIRED)
add_library(gtest32 STATIC ${BOOTIMG_GTEST_SOURCE_DIR}/src/gtest-all.cc)
target_include_directories(gtest32 SYSTEM PUBLIC ${BOOTIMG_GTEST_SOURCE_DIR}/include)
target_include_directories(gtest32 PRIVATE ${BOOTIMG_GTEST_SOURCE_DIR})
target_compile_options(gtest32 PUBLIC -m32)
target_link_options(gtest32 PUBLIC -m32)
target_link_libraries(gtest32 PUBLIC Threads::Threads)
add_library(gtest32_main STATIC ${BOOTIMG_GTEST_SOURCE_DIR}/src/gtest_main.cc)
target_link_libraries(gtest32_main PUBLIC gtest32)

# The 32-bit tests call the same libfdt as the image: Debian's i386 build of
# the host's libfdt-dev version, which cannot be installed beside it, is
# unpacked into the build.
include(DebianPackage)
bootimg_fetch_deb(libfdt-dev i386 "${CMAKE_BINARY_DIR}/i386" LIBFDT_I386_DIR)
add_library(fdt_i386 STATIC IMPORTED GLOBAL)
set_target_properties(fdt_i386 PROPERTIES
  IMPORTED_LOCATION "${LIBFDT_I386_DIR}/usr/lib/i386-linux-gnu/libfdt.a"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBFDT_I386_DIR}/usr/include")

# bootimg_add_host_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [PREFIX p]
#                       [M32])
# One GoogleTest executable, its cases registered with CTest one by one
# (named PREFIX followed by the case's name).  M32 builds it as a 32-bit
# program (the stub's tests), against 32-bit libraries only.
function(bootimg_add_host_test name)
  cmake_parse_arguments(T "M32" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_M32)
    target_link_libraries(${name} PRIVATE ${T_LIBS} bootimg_host32_flags gtest32 gtest32_main)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} bootimg_host_flags GTest::gtest GTest::gtest_main)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${T_PREFIX}"
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES LABELS "unit;${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
