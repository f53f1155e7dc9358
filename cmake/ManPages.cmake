# Man pages for every program and tool, made at build time by help2man from their --help and
# --version (so a page never says something the program does not), installed in section 1.
# Without help2man the build goes on without them, saying so.
find_program(VANTORO_HELP2MAN help2man)

# name | one-line description (the NAME section)
set(_vantoro_man_pages
  "vantoro|the part server: the parts table through COM automation, with its window"
  "keldrin|the admin client of the part server"
  "quorvel|the stock client of the part server"
  "oskarn|the presence-check automation server"
  "vantoro-activation|the per-user activation service that starts COM servers"
  "automate|call automation objects late-bound from the command line"
  "comreg|show and edit the user's COM registry"
  "partdb|create, inspect and check the parts table"
  "tlbc|compile an interface definition into a type library"
  "typelib|print a type library as JSON"
  "vantoro-remote|manage remote access: identity, accounts and logins")

set(VANTORO_MAN_PAGES "")
if(NOT VANTORO_HELP2MAN)
  message(STATUS "help2man not found: no man pages are made (scripts/setup.sh installs it)")
else()
  set(_dir ${CMAKE_BINARY_DIR}/man/man1)
  file(MAKE_DIRECTORY ${_dir} ${CMAKE_BINARY_DIR}/man/home)
  foreach(_entry ${_vantoro_man_pages})
    string(REPLACE "|" ";" _parts "${_entry}")
    list(GET _parts 0 _program)
    list(GET _parts 1 _what)
    if(NOT TARGET ${_program})
      continue()
    endif()
    # No display and a home of its own: --help and --version touch nothing, and a program that
    # ignored them would fail here instead of opening a window.
    add_custom_command(OUTPUT ${_dir}/${_program}.1
      COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen
              HOME=${CMAKE_BINARY_DIR}/man/home
              ${VANTORO_HELP2MAN} --no-info --no-discard-stderr --name=${_what}
              --section=1 "--source=Vantoro ${PROJECT_VERSION}" --manual=Vantoro --output=${_dir}/${_program}.1 $<TARGET_FILE:${_program}>
      DEPENDS ${_program}
      COMMENT "Man page ${_program}.1"
      VERBATIM)
    list(APPEND VANTORO_MAN_PAGES ${_dir}/${_program}.1)
  endforeach()
  # The script that registers the installed servers takes its version from them; here the
  # project's is given.
  add_custom_command(OUTPUT ${_dir}/vantoro-register.1
    COMMAND ${VANTORO_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
            "--name=register the installed servers with COM for the current user"
            --section=1 "--source=Vantoro ${PROJECT_VERSION}" --manual=Vantoro --output=${_dir}/vantoro-register.1
            ${CMAKE_SOURCE_DIR}/packaging/vantoro-register
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/vantoro-register
    COMMENT "Man page vantoro-register.1"
    VERBATIM)
  list(APPEND VANTORO_MAN_PAGES ${_dir}/vantoro-register.1)
  add_custom_target(man_pages ALL DEPENDS ${VANTORO_MAN_PAGES})
endif()
