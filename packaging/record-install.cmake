# Run by `make install` after `cmake --install`: records what that install wrote, where it wrote
# it (DESTDIR included; CMake's own install_manifest.txt leaves DESTDIR out), with each file's
# SHA-256, so that uninstall removes exactly those files and none that has changed since.
# One record per DESTDIR and PREFIX: installs to two places are two records.
# Usage: cmake -DBUILD_DIR=build -DPREFIX=/usr/local -P packaging/record-install.cmake
#        (DESTDIR from the environment)
if(NOT EXISTS "${BUILD_DIR}/install_manifest.txt")
  message(FATAL_ERROR "no ${BUILD_DIR}/install_manifest.txt: cmake --install did not run")
endif()
set(destination "$ENV{DESTDIR}")
string(SHA1 key "${destination}|${PREFIX}")
set(manifest "${BUILD_DIR}/installed/${key}.manifest")
file(MAKE_DIRECTORY "${BUILD_DIR}/installed")
file(STRINGS "${BUILD_DIR}/install_manifest.txt" files)
set(lines "destdir ${destination}\nprefix ${PREFIX}\n")
foreach(file IN LISTS files)
  set(path "${destination}${file}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is listed as installed but is not there")
  endif()
  file(SHA256 "${path}" hash)
  string(APPEND lines "${hash} ${path}\n")
endforeach()
file(WRITE "${manifest}" "${lines}")
message(STATUS "Recorded what was installed in ${manifest}")
