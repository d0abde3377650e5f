# Host side: registers the system tests, which are tables of cases on the
# harness of tests/system (rig.py).  Included by tests/CMakeLists.txt before
# its subdirectories, so that every test folder can use it.

# systest_register(<script> <prefix> [IMAGES <variants...>])
# Registers one CTest test <prefix><case> (label system) per case that
# "<script> --list" prints as "name timeout image"; a case whose image
# variant is not among IMAGES (when given) is left out.  Each test runs
# "<script> --build <build dir> <case>".
function(systest_register script prefix)
  cmake_parse_arguments(R "" "" "IMAGES" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script}
    ${CMAKE_SOURCE_DIR}/tests/system/rig.py)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${script} --list
    OUTPUT_VARIABLE cases RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${script} --list failed")
  endif()
  string(REPLACE "\n" ";" cases "${cases}")
  foreach(line IN LISTS cases)
    if(line STREQUAL "")
      continue()
    endif()
    string(REPLACE " " ";" fields "${line}")
    list(GET fields 0 name)
    list(GET fields 1 timeout)
    list(LENGTH fields count)
    if(R_IMAGES AND count GREATER 2)
      list(GET fields 2 image)
      if(NOT image STREQUAL "-" AND NOT image IN_LIST R_IMAGES)
        continue()
      endif()
    endif()
    add_test(NAME ${prefix}${name}
      COMMAND ${Python3_EXECUTABLE} ${script} --build ${CMAKE_BINARY_DIR} ${name})
    set_tests_properties(${prefix}${name} PROPERTIES LABELS system TIMEOUT ${timeout})
  endforeach()
endfunction()
