# Target side: flags for the two halves of the image and the pieces they
# link against.  Included only by the cross build (BOOTIMG_TARGET).

set(CMAKE_EXECUTABLE_SUFFIX "")
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(BOOTIMG_FREESTANDING
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit -fno-stack-protector -fno-common
  # Debian's armel libfdt and UEFI both use 32-bit enums.
  -fno-short-enums
  -ffunction-sections -fdata-sections
  -Wall -Wextra -O2 -g)

# The decompression side (start-up, unpack driver, XZ decoder, lib/): runs on
# every processor of the cache table, so ARMv4 in ARM state, soft float.  Its
# globals have default visibility and are reached through the global offset
# table, which the start-up displaces before any of them is used.  The
# architecture is given to the compiler only: every assembly file states its
# own (.arch), HYP paths included.
add_library(bootimg_decomp_flags INTERFACE)
target_compile_options(bootimg_decomp_flags INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-march=armv4>
  -marm -mfloat-abi=soft -fpic -mno-unaligned-access
  ${BOOTIMG_FREESTANDING})
target_compile_definitions(bootimg_decomp_flags INTERFACE BOOTIMG_TARGET=1)
target_include_directories(bootimg_decomp_flags INTERFACE ${CMAKE_SOURCE_DIR})

# The UEFI stub: ARMv7-A (the firmware path needs LPAE-capable cores), every
# symbol hidden so that globals are reached by pc-relative addresses and no
# GOT slot or data relocation is made.  Zero-initialised globals go to .data:
# the start-up clears only the decompression side's area.
add_library(bootimg_stub_flags INTERFACE)
target_compile_options(bootimg_stub_flags INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-march=armv7-a>
  -marm -mfloat-abi=soft -fpie -fvisibility=hidden
  $<$<COMPILE_LANGUAGE:CXX>:-include ${CMAKE_SOURCE_DIR}/stub/support/visibility.h>
  -fno-zero-initialized-in-bss
  ${BOOTIMG_FREESTANDING})
target_compile_definitions(bootimg_stub_flags INTERFACE BOOTIMG_TARGET=1)
target_include_directories(bootimg_stub_flags INTERFACE ${CMAKE_SOURCE_DIR})

# bootimg_preprocess_linker_script(<target> <script> <output>)
# Runs a linker script through the C preprocessor so that it takes the
# layout facts from startup/layout.h; <target> builds <output>.
function(bootimg_preprocess_linker_script target script output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_C_COMPILER} -E -P -x c -undef -I${CMAKE_SOURCE_DIR}
            -o ${output} ${script}
    DEPENDS ${script} ${CMAKE_SOURCE_DIR}/startup/layout.h
    COMMENT "Preprocessing the linker script ${script}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${output})
endfunction()

# libfdt is not built here: the image links the static library of Debian's
# armel libfdt-dev (ARMv5TE ARM-state soft-float PIC code).  Its objects carry
# no R_ARM_V4BX marks, so --fix-v4bx cannot rewrite its few BX returns: the
# one the bootloader path could reach (the error return for a misaligned
# tree) is kept off that path by the memory-start check, and the rest run
# only in the UEFI stub, on ARMv7.  The package cannot be installed beside
# the host's libfdt-dev, so it is downloaded once and unpacked into the build.
set(BOOTIMG_ARMEL_CACHE "${CMAKE_BINARY_DIR}/armel" CACHE PATH "Unpacked armel packages")
include(DebianPackage)
function(bootimg_fetch_armel_deb package out_dir)
  bootimg_fetch_deb(${package} armel "${BOOTIMG_ARMEL_CACHE}" dir)
  set(${out_dir} "${dir}" PARENT_SCOPE)
endfunction()

bootimg_fetch_armel_deb(libfdt-dev LIBFDT_ARMEL_DIR)
add_library(fdt_armel STATIC IMPORTED GLOBAL)
set_target_properties(fdt_armel PROPERTIES
  IMPORTED_LOCATION "${LIBFDT_ARMEL_DIR}/usr/lib/arm-linux-gnueabi/libfdt.a"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBFDT_ARMEL_DIR}/usr/include")
