# Run at every build (cmake -P, the target quarn_source_version): stamps the build with what
# scripts/source-version names it. Writes, each only when its text changed, so that a build of
# the same commit rebuilds nothing and one of a new commit recompiles src/version.cpp alone:
#   OUTPUT_DIR/source_version.hpp      QUARN_GIT_DESCRIBE for src/version.cpp
#   OUTPUT_DIR/package_version.cmake   the package's version, read by cpack
# Takes SOURCE_DIR, OUTPUT_DIR and PROJECT_VERSION.

execute_process(
  COMMAND ${SOURCE_DIR}/scripts/source-version
  OUTPUT_VARIABLE line OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT line MATCHES "^([^ ]+) ?([0-9]*)$")
  message(FATAL_ERROR "scripts/source-version failed: ${line}")
endif()
set(describe ${CMAKE_MATCH_1})
set(commits ${CMAKE_MATCH_2})
# The text goes into a C++ string and a JSON answer as it is: nothing there to escape.
if(NOT describe MATCHES "^[A-Za-z0-9._+/@-]+$")
  message(FATAL_ERROR "the source description '${describe}' has characters a version cannot hold")
endif()

# Every build of a commit gets a version of its own, higher than that of any earlier commit, so
# that apt installs each rebuild: 0.3.0+git<commits>.<commit>. Outside git, the plain version.
set(package_version ${PROJECT_VERSION})
if(NOT commits STREQUAL "" AND describe MATCHES "-g([0-9a-f]+)$")
  set(package_version "${PROJECT_VERSION}+git${commits}.${CMAKE_MATCH_1}")
endif()

function(write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

write_if_changed(${OUTPUT_DIR}/source_version.hpp
                 "#define QUARN_GIT_DESCRIBE \"${describe}\"\n")
write_if_changed(${OUTPUT_DIR}/package_version.cmake
                 "set(CPACK_DEBIAN_PACKAGE_VERSION \"${package_version}\")\n")
