# Target side: the helpers that build the raw test programs (the test
# kernels, the test loader) and the test-kernel variants the system tests
# carry.  Included by tests/CMakeLists.txt before its subdirectories.

# test_raw_program(<target> <source> <linker script> <raw output>
#                  [SOURCES <more sources...>] [LIBS <libraries...>])
# A freestanding ARM program linked at 0 and turned into a raw binary.
# <target>_code is the ELF; <target> builds the raw output.
function(test_raw_program target source script output)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target}_code ${source} ${P_SOURCES})
  target_include_directories(${target}_code PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${target}_code PRIVATE
    -nostdlib -nostartfiles -Wl,--build-id=none -T ${script})
  if(P_LIBS)
    target_link_libraries(${target}_code PRIVATE -Wl,--start-group ${P_LIBS} -Wl,--end-group)
  endif()
  set_target_properties(${target}_code PROPERTIES LINK_DEPENDS ${script})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}_code> ${output}
    DEPENDS ${target}_code
    COMMENT "Raw binary ${output}")
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# The sealed test kernel's code and sealing tool (tests/kernel).
set(TEST_KERNEL_CODE_BIN ${CMAKE_BINARY_DIR}/tests/kernel/test-kernel-code.bin)
set(TEST_KERNEL_SEAL ${CMAKE_SOURCE_DIR}/tests/kernel/seal_kernel.py)

# test_kernel_add_variant(<target> <output> [DEPENDS files...]
#                         [SEAL_ARGS seal_kernel.py options...])
# One sealed variant of the test kernel: its code, then the filler the seal
# options give, with the body length and checksum written in.
function(test_kernel_add_variant target output)
  cmake_parse_arguments(V "" "" "DEPENDS;SEAL_ARGS" ${ARGN})
  add_custom_command(OUTPUT ${output}
    COMMAND ${Python3_EXECUTABLE} ${TEST_KERNEL_SEAL} ${TEST_KERNEL_CODE_BIN}
            ${output} ${V_SEAL_ARGS}
    DEPENDS test_kernel_code_bin ${TEST_KERNEL_CODE_BIN} ${TEST_KERNEL_SEAL} ${V_DEPENDS}
    COMMENT "Sealing ${output}")
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
