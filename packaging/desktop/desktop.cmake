# Desktop entries and icons of the four programs with windows: share/applications/ and the
# hicolor icon theme (scalable), installed by `cmake --install`.
include(GNUInstallDirs)
foreach(_program keldrin quorvel vantoro oskarn)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/vantoro-${_program}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/vantoro-${_program}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endforeach()
