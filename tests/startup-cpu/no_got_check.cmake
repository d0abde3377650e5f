# cmake -DOBJDUMP=... -DOBJECT_LIST=... -DSOURCE=... -P no_got_check.cmake
# Fails when the object of SOURCE (found in OBJECT_LIST, one object a line)
# reads a GOT slot (GOT-relative addresses, which need
# only the GOT's base, are fine): the memory-start check runs before the
# start-up displaces the global offset table, so a slot would still hold a
# link address there.
file(STRINGS ${OBJECT_LIST} objects)
list(FILTER objects INCLUDE REGEX "/${SOURCE}[^/]*$")
list(LENGTH objects count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${OBJECT_LIST} lists ${count} objects of ${SOURCE}")
endif()
set(OBJECT ${objects})
execute_process(COMMAND ${OBJDUMP} -r ${OBJECT}
  OUTPUT_VARIABLE relocs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -r ${OBJECT} failed")
endif()
if(NOT relocs MATCHES "RELOCATION RECORDS")
  message(FATAL_ERROR "no relocations read from ${OBJECT}")
endif()
string(REGEX MATCHALL "R_ARM_GOT(32|_BREL|_PREL|_ABS)[ \t]+[^\n]*" got "${relocs}")
if(got)
  message(FATAL_ERROR "GOT slot relocations in ${OBJECT}:\n${got}")
endif()
