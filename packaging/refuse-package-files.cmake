# Run by `make install` before it installs: fails, naming them, where the install would write
# over files a Debian package owns (the edgewick package installed to the same PREFIX, say),
# which dpkg would then find changed. Only on the system itself: an install to a DESTDIR writes
# into a stage of its own.
# Usage: cmake -DBUILD_DIR=build -P packaging/refuse-package-files.cmake
#        (after an install staged elsewhere has written BUILD_DIR/install_manifest.txt)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
find_program(EDGEWICK_DPKG_QUERY NAMES dpkg-query)
if(NOT EDGEWICK_DPKG_QUERY)
  return()
endif()
set(dpkg_query "${EDGEWICK_DPKG_QUERY}")
file(STRINGS "${BUILD_DIR}/install_manifest.txt" files)
set(owned "")
foreach(file IN LISTS files)
  execute_process(COMMAND "${dpkg_query}" -S "${file}" RESULT_VARIABLE unowned
                  OUTPUT_VARIABLE owner ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(unowned EQUAL 0)
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    string(APPEND owned "\n  ${file} (package ${owner})")
  endif()
endforeach()
if(owned)
  message(FATAL_ERROR "make install would write over files a Debian package owns:${owned}\n"
                      "Remove the package first (apt remove edgewick), or install elsewhere "
                      "(make install PREFIX=/usr/local).")
endif()
