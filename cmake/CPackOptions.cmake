# Read by cpack for each generator. The Debian package installs under /usr
# and carries the README and its pictures in its documentation directory,
# with Debian's copyright file and changelog; a release archive unpacks to
# a folder of its own with README, LICENSE, INSTALL and the pictures at its
# top, beside bin/ and share/.
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${build_dir};dravel;Unspecified;/;${build_dir};dravel;docs;/;${build_dir};dravel;deb;/")
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${build_dir};dravel;Unspecified;/;${build_dir};dravel;archive;/")
endif()
