# What a host program gets from `cmake --install` (and the Debian package made by CPack):
# the shared library with its SONAME, the headers of the exported interface, a CMake
# package (find_package(readferry) -> readferry::readferry) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers the apps interface needs, and nothing else: the read model and the engine
# stay out of reach of host programs.
set(READFERRY_PUBLIC_HEADERS
  apps/readferry.h
  apps/read.h
  apps/readferry_group.h
  common/export.h
  data_wrappers/metadata.h
  data_wrappers/metadata_keys.h)
foreach(header IN LISTS READFERRY_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/readferry/${folder})
endforeach()

target_include_directories(readferry INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/readferry>)
target_compile_features(readferry INTERFACE cxx_std_20)
install(TARGETS readferry EXPORT readferryTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT readferryTargets NAMESPACE readferry:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/readferry)

configure_package_config_file(cmake/readferryConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/readferryConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/readferry)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/readferryConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/readferryConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/readferryConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/readferry)

file(RELATIVE_PATH READFERRY_PC_PREFIX_FROM_PCDIR
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/readferry.pc.in ${CMAKE_CURRENT_BINARY_DIR}/readferry.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/readferry.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# `cpack -G DEB` in a build folder: one package with the library and its development files.
set(CPACK_PACKAGE_NAME readferry)
set(CPACK_PACKAGE_VENDOR "readferry")
set(CPACK_PACKAGE_CONTACT "readferry developers <readferry@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library of a nanopore basecalling service")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# The runtime dependencies (libzmq, Boost, ...) are read from the library by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debug information stays in the build tree; the package carries the stripped library.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
