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

# decoder_filler_kernels(<out var>)
# The decoder-path test kernels (tests/kernel/decoder_filler.py --list): a
# list of "<kind> <size>" items.
function(decoder_filler_kernels out)
  set(tool ${CMAKE_SOURCE_DIR}/tests/kernel/decoder_filler.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tool})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${tool} --list
    OUTPUT_VARIABLE lines RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${tool} --list failed")
  endif()
  string(STRIP "${lines}" lines)
  string(REPLACE "\n" ";" lines "${lines}")
  set(${out} ${lines} PARENT_SCOPE)
endfunction()

# The EFI test applications' linker script, with the image's header size
# and file alignment from startup/layout.h; made once for all of them.
set(TEST_EFI_APP_LINKER_SCRIPT ${CMAKE_BINARY_DIR}/tests/efi-app/efi_app.ld)
bootimg_preprocess_linker_script(test_efi_app_linker_script
  ${CMAKE_SOURCE_DIR}/tests/efi-app/efi_app.ld ${TEST_EFI_APP_LINKER_SCRIPT})

# test_efi_app(<name> <output .efi> SOURCES <sources...> LIBS <libraries...>)
# An EFI test application laid out like the image (the PE header and layout
# of tests/efi-app): <name>.elf is checked for relocations (the firmware
# patches none) with the stub libraries among LIBS, then written as a flat
# PE file.
function(test_efi_app name output)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  set(app_dir ${CMAKE_SOURCE_DIR}/tests/efi-app)
  add_executable(${name}.elf ${app_dir}/header.S ${A_SOURCES})
  add_dependencies(${name}.elf test_efi_app_linker_script)
  target_link_libraries(${name}.elf PRIVATE bootimg_stub_flags ${A_LIBS})
  target_link_options(${name}.elf PRIVATE
    -nostdlib -nostartfiles
    -Wl,-T,${TEST_EFI_APP_LINKER_SCRIPT}
    -Wl,--gc-sections -Wl,--emit-relocs -Wl,--no-warn-rwx-segments)
  set_target_properties(${name}.elf PROPERTIES LINK_DEPENDS ${TEST_EFI_APP_LINKER_SCRIPT})
  set(checked)
  foreach(lib IN LISTS A_LIBS)
    if(lib MATCHES "^bootimg_stub_")
      list(APPEND checked $<TARGET_FILE:${lib}>)
    endif()
  endforeach()
  add_custom_command(TARGET ${name}.elf POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check_relocations.py
            $<TARGET_FILE:${name}.elf> ${checked}
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}.elf> ${output}
    COMMENT "Checking relocations and writing ${output}")
endfunction()
