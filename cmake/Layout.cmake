# The layout facts of startup/layout.h for the build itself.
#
# bootimg_layout_value(NAME OUT): the value of a layout fact, evaluated at
# configure time through the C preprocessor, for build steps that run before
# the image is linked (afterwards the image's absolute symbols carry every
# layout fact).
function(bootimg_layout_value name out)
  set(header ${CMAKE_SOURCE_DIR}/startup/layout.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  set(probe ${CMAKE_BINARY_DIR}/layout_${name}.c)
  file(WRITE ${probe} "#include \"startup/layout.h\"\n${name}\n")
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} -E -P -x c -undef -I${CMAKE_SOURCE_DIR} ${probe}
    OUTPUT_VARIABLE expr RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR expr STREQUAL "" OR expr STREQUAL name)
    message(FATAL_ERROR "startup/layout.h does not define ${name}")
  endif()
  math(EXPR value "${expr}" OUTPUT_FORMAT DECIMAL)
  set(${out} ${value} PARENT_SCOPE)
endfunction()
