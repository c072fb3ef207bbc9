# The parts of the install made by targets, for the check at the start of the install
# (cmake/install.cmake), and the Debian package made by `cpack -G DEB` in a build folder.
# Included at the end of the top-level list file, once every target exists.

set(READFERRY_INSTALLED_TARGETS readferry ferry-basecall ferry-playback ferry-simulate ferry-server ferry-query)
if(TARGET ferrypy)
  list(APPEND READFERRY_INSTALLED_TARGETS ferrypy)
endif()
set(parts "")
foreach(target IN LISTS READFERRY_INSTALLED_TARGETS)
  string(APPEND parts "${target}|$<TARGET_FILE:${target}>\n")
endforeach()
# The manual pages (cmake/man_pages.cmake), each made by a target of its own.
get_property(man_pages GLOBAL PROPERTY READFERRY_MAN_PAGES)
foreach(page IN LISTS man_pages)
  string(APPEND parts "${page}\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/readferry_install_parts.txt CONTENT "${parts}")

# One package with the library, its development files, the command-line tools and ferrypy.
set(CPACK_PACKAGE_NAME readferry)
set(CPACK_PACKAGE_VENDOR "readferry")
set(CPACK_PACKAGE_CONTACT "readferry developers <readferry@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Nanopore basecall-service client: library, tools and Python module")
# The extended description (lintian: lines of at most 80 characters, none repeating the synopsis).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "readferry hands raw nanopore signal to a basecall server over ZeroMQ
and collects the called reads. The package holds the shared library
libreadferry with its headers, CMake package and pkg-config file; the
programs ferry-basecall (signal files to FASTQ or BAM), ferry-simulate,
ferry-server (a reference server), ferry-query and ferry-report, each
with its manual page; and the Python module ferrypy.")
# The shared library's cache is refreshed when it is installed or removed.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# The runtime dependencies (libzmq, Boost, HDF5, ...) are read from the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debug information stays in the build tree; the package carries stripped binaries.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The package puts ferrypy where Debian's python3 looks (component debian_python, see
# python/CMakeLists.txt) instead of the prefix's site-packages folder of a plain install.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified)
if(TARGET ferrypy)
  list(APPEND CPACK_COMPONENTS_ALL debian_python)
  # The module is built for one interpreter version; shlibdeps cannot see Python or NumPy.
  execute_process(COMMAND ${Python_EXECUTABLE} -c "import sys; print('%d.%d' % sys.version_info[:2], '%d.%d' % (sys.version_info[0], sys.version_info[1] + 1))"
    OUTPUT_VARIABLE python_versions OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(python_versions)
  list(GET python_versions 0 python_version)
  list(GET python_versions 1 python_next)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= ${python_version}), python3 (<< ${python_next}), python3-numpy")
endif()
# ferry-report draws its plots with matplotlib; without it the calls are written all the same.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib")
include(CPack)
