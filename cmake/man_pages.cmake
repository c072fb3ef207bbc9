# Manual pages made from each program's own --help at build time (help2man), compressed as
# Debian keeps them, and installed to share/man/man1 by `cmake --install` and the package.
#   readferry_add_man_page(PROGRAM "one-line description" [SCRIPT path])
# PROGRAM is a target of the build, or with SCRIPT the program file that is run instead (a
# script copied into the build). Every page is also a part the install checks for first
# (cmake/package.cmake).
include(GNUInstallDirs)
find_program(READFERRY_HELP2MAN help2man)
if(NOT READFERRY_HELP2MAN)
  message(FATAL_ERROR "help2man makes the manual pages: install it (scripts/install-deps)")
endif()
find_program(READFERRY_GZIP gzip REQUIRED)

function(readferry_add_man_page program description)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "SCRIPT" "")
  if(arg_SCRIPT)
    set(run ${arg_SCRIPT})
    set(depends ${arg_SCRIPT})
  else()
    set(run $<TARGET_FILE:${program}>)
    set(depends ${program})
  endif()
  set(folder ${PROJECT_BINARY_DIR}/man/man1)
  set(page ${folder}/${program}.1)
  # A sanitizer build's program would add its leak report to the help text.
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${READFERRY_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
            --name=${description} --output=${page} ${run}
    COMMAND ${READFERRY_GZIP} -9nf ${page}
    DEPENDS ${depends}
    COMMENT "Manual page of ${program}"
    VERBATIM)
  add_custom_target(man-${program} ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set_property(GLOBAL APPEND PROPERTY READFERRY_MAN_PAGES "man-${program}|${page}.gz")
endfunction()
