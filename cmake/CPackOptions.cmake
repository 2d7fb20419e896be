# Read by cpack for each generator: the Debian package installs under /usr,
# a release archive unpacks to a folder of its own (bin/, share/).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
endif()
