# Install rules: `cmake --install BUILD [--prefix DIR]`.
#
#   bin/                    the four programs, the activation service, the tools, vantoro-register
#                           (test and screenshot programs are not installed); `--strip` strips them
#   share/systemd/user/     vantoro-activation.service (the activation service as a user
#   (lib/systemd/user/      service; optional, clients start the service on demand) and
#    for the prefix /usr)   vantoro-register.service (registers the installed servers for each
#                           user at login), enabled for every user through default.target.wants:
#                           where systemd looks for user units of the prefix
#   share/doc/Vantoro/      README.md, LICENSE, CHANGELOG.md, docs/ with its images (and a link
#                           docs -> . so that the README's links work there too)
#   share/man/man1/         a man page per program and tool, made from its --help
#   share/bash-completion/completions/   completion for automate, comreg, partdb, vantoro-remote
#   lib/python3.../vantoro  the Python package (docs/python.md)
#
# Registration is per user (the registry lives in the user's home), so nothing is registered at
# install time for the installing user; vantoro-register does it for each user at login, and
# the servers register themselves again on every start.
include(GNUInstallDirs)

option(VANTORO_ENABLE_USER_REGISTRATION
  "Enable vantoro-register.service for every user at install time (default.target.wants link)" ON)

set(_vantoro_installed_programs
  vantoro keldrin quorvel oskarn vantoro-activation
  automate comreg partdb tlbc typelib vantoro-remote)
foreach(_program ${_vantoro_installed_programs})
  if(TARGET ${_program})
    install(TARGETS ${_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  else()
    message(STATUS "install: ${_program} is not built, so it is not installed")
  endif()
endforeach()
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/vantoro-register DESTINATION ${CMAKE_INSTALL_BINDIR})

# The Python package goes where the installed python3 looks for the prefix: Debian's
# lib/python3/dist-packages for /usr, else the first directory of python3's path (its user site
# included) below the prefix, else lib/pythonX.Y/site-packages (then PYTHONPATH must name it).
find_program(VANTORO_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VANTORO_PYTHON3)
  find_program(VANTORO_PYTHON3 NAMES python3)
endif()
install(CODE "
  set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(_prefix STREQUAL \"/usr\")
    set(_site \"lib/python3/dist-packages\")
  else()
    execute_process(COMMAND \"${VANTORO_PYTHON3}\" -c
      \"import site, sys; p = sys.argv[1].rstrip('/') + '/'; c = [d for d in sys.path + [site.getusersitepackages()] if d.startswith(p)]; print(c[0][len(p):] if c else 'lib/python%d.%d/site-packages' % sys.version_info[:2])\"
      \"\${_prefix}\" OUTPUT_VARIABLE _site OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0 OR _site STREQUAL \"\")
      set(_site \"lib/python3/dist-packages\")
    endif()
  endif()
  file(GLOB _sources \"${CMAKE_SOURCE_DIR}/python/vantoro/*.py\")
  file(INSTALL \${_sources} \"${CMAKE_BINARY_DIR}/python/vantoro/_version.py\"
       DESTINATION \"\${_prefix}/\${_site}/vantoro\")
")

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "*.svg")
# The README links docs/…; installed, the documents stand beside it.
install(CODE "
  set(_docs \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/docs\")
  if(NOT EXISTS \"\${_docs}\" AND NOT IS_SYMLINK \"\${_docs}\")
    file(CREATE_LINK . \"\${_docs}\" SYMBOLIC)
  endif()
")
if(VANTORO_MAN_PAGES)
  install(FILES ${VANTORO_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/automate ${CMAKE_SOURCE_DIR}/packaging/bash-completion/comreg
              ${CMAKE_SOURCE_DIR}/packaging/bash-completion/partdb ${CMAKE_SOURCE_DIR}/packaging/bash-completion/vantoro-remote
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)

# The units name the installed programs by absolute path, and the prefix is known only when
# installing (`--prefix` may differ from CMAKE_INSTALL_PREFIX at configure time), so they are
# made from their templates in the install step itself.
install(CODE "
  set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(VANTORO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VANTORO_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  foreach(_dir VANTORO_BINDIR VANTORO_DOCDIR)
    if(NOT IS_ABSOLUTE \"\${\${_dir}}\")
      set(\${_dir} \"\${_prefix}/\${\${_dir}}\")
    endif()
  endforeach()
  # A directory of this install run's own: installs may run at once (tests, cpack).
  string(RANDOM LENGTH 12 _run)
  set(_units \"${CMAKE_BINARY_DIR}/packaging/units-\${_run}\")
  # systemd reads user units of /usr from lib/systemd/user, and those of any other prefix
  # (~/.local, /usr/local) from share/systemd/user.
  if(_prefix STREQUAL \"/usr\")
    set(_unitdir \"\${_prefix}/lib/systemd/user\")
  else()
    set(_unitdir \"\${_prefix}/share/systemd/user\")
  endif()
  foreach(_unit vantoro-activation.service vantoro-register.service)
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/\${_unit}.in\" \"\${_units}/\${_unit}\" @ONLY)
  endforeach()
  file(INSTALL \"\${_units}/vantoro-activation.service\" \"\${_units}/vantoro-register.service\"
       DESTINATION \"\${_unitdir}\")
  file(REMOVE_RECURSE \"\${_units}\")
")
if(VANTORO_ENABLE_USER_REGISTRATION)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(_wants \"\$ENV{DESTDIR}/usr/lib/systemd/user/default.target.wants\")
    else()
      set(_wants \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/systemd/user/default.target.wants\")
    endif()
    file(MAKE_DIRECTORY \"\${_wants}\")
    file(CREATE_LINK ../vantoro-register.service \"\${_wants}/vantoro-register.service\" SYMBOLIC)
    message(STATUS \"Enabled for every user: \${_wants}/vantoro-register.service\")
  ")
endif()
