# The manual's header, the newest entry of the Debian changelog and the
# newest heading of NEWS.md name the project version, so that a release
# that changes the version in CMakeLists.txt and forgets one of them fails.
#   cmake -DVERSION=<project version> -DSOURCE_DIR=<repo> -P version_check.cmake

set(failures)
function(expect_version file regex)
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "${regex}")
  if(NOT lines)
    set(failures ${failures} "${file}: no line matches ${regex}" PARENT_SCOPE)
    return()
  endif()
  list(GET lines 0 first)
  string(REGEX MATCH "${regex}" ignored "${first}")
  if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    set(failures ${failures} "${file} names ${CMAKE_MATCH_1}, the project is ${VERSION}" PARENT_SCOPE)
  endif()
endfunction()

expect_version(doc/dravel.1 "^[.]TH DRAVEL 1 [^ ]+ \"dravel ([0-9.]+)\"")
expect_version(packaging/changelog "^dravel [(]([0-9.]+)[)] ")
expect_version(NEWS.md "^## ([0-9.]+) ")
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
