# What a host program gets from `cmake --install` (and the Debian package made by CPack):
# the shared library with its SONAME, the headers of the exported interface, a CMake
# package (find_package(readferry) -> readferry::readferry) and a pkg-config file. The
# command-line tools (tools/) and the ferrypy module (python/) add their own rules; the
# Debian package is described in cmake/package.cmake.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A build folder that built only some targets (scripts/demo builds five) would install half
# and stop at the first missing file. Every part is checked first, and the missing ones named
# with the command that builds them; cmake/package.cmake lists the parts.
install(CODE "
  file(STRINGS \"${CMAKE_BINARY_DIR}/readferry_install_parts.txt\" parts)
  set(missing)
  foreach(part IN LISTS parts)
    string(REPLACE \"|\" \";\" fields \"\${part}\")
    list(GET fields 0 target)
    list(GET fields 1 file)
    if(NOT EXISTS \"\${file}\")
      list(APPEND missing \${target})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing \" \" targets)
    message(FATAL_ERROR \"${CMAKE_BINARY_DIR} has not built every part of the install; nothing was installed. \"
                        \"Missing: \${targets}. Build them with: cmake --build ${CMAKE_BINARY_DIR} --target \${targets}\")
  endif()
")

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
