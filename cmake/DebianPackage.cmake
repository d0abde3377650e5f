# bootimg_fetch_deb(<package> <arch> <cache dir> <out var>)
# Unpacks Debian's <package> for <arch> into <cache dir>/<package> once and
# sets <out var> to that directory.  For packages that cannot be installed
# beside the host's own (the armel and i386 builds of libfdt-dev): the .deb is
# fetched with apt-get download, which needs the architecture known to apt
# (tools/install-deps.sh adds it).
function(bootimg_fetch_deb package arch cache out_dir)
  set(stamp "${cache}/${package}.stamp")
  set(dest "${cache}/${package}")
  if(NOT EXISTS "${stamp}")
    file(MAKE_DIRECTORY "${cache}/debs")
    file(GLOB debs "${cache}/debs/${package}_*_${arch}.deb")
    if(NOT debs)
      execute_process(COMMAND apt-get download "${package}:${arch}"
        WORKING_DIRECTORY "${cache}/debs"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
      file(GLOB debs "${cache}/debs/${package}_*_${arch}.deb")
      if(NOT debs)
        message(FATAL_ERROR "apt-get download ${package}:${arch} failed (${rc}): ${err}\n"
          "Run: dpkg --add-architecture ${arch} && apt-get update")
      endif()
    endif()
    list(GET debs 0 deb)
    file(REMOVE_RECURSE "${dest}")
    execute_process(COMMAND dpkg-deb -x "${deb}" "${dest}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb -x ${deb} failed")
    endif()
    file(TOUCH "${stamp}")
  endif()
  set(${out_dir} "${dest}" PARENT_SCOPE)
endfunction()
