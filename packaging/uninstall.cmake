# Removes every file that `cmake --install` listed in install_manifest.txt, for the prefix it
# installed to, and the directories that are then left empty.
if(NOT EXISTS install_manifest.txt)
  message(FATAL_ERROR "nothing to uninstall: no install_manifest.txt here (run make install first)")
endif()
file(STRINGS install_manifest.txt files)
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
  get_filename_component(directory "${file}" DIRECTORY)
  list(APPEND directories "${directory}")
endforeach()
# The tool's own directory of documents goes once it is empty; no directory shared with anything
# else is touched.
list(REMOVE_DUPLICATES directories)
foreach(directory IN LISTS directories)
  file(GLOB left "${directory}/*")
  if(NOT left AND directory MATCHES "/edgewick$")
    file(REMOVE_RECURSE "${directory}")
  endif()
endforeach()
file(REMOVE install_manifest.txt)
