# `cpack -G DEB` in the build directory makes a Debian package of the installation
# (cmake/Install.cmake) with the prefix /usr: stripped programs, the Python package in
# lib/python3/dist-packages, the user units in lib/systemd/user. The libraries the programs link
# come from dpkg-shlibdeps; what they run besides is named here.
set(CPACK_PACKAGE_NAME vantoro)
set(CPACK_PACKAGE_VENDOR "The Vantoro developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "parts inventory over a COM automation server, with scripting from Python")
set(CPACK_PACKAGE_DESCRIPTION "Vantoro serves a parts table to its admin and stock clients through its own\n\
COM: an activation service per user, remote access over TLS, the command-line client automate\n\
and the Python package vantoro.")
set(CPACK_PACKAGE_CONTACT "The Vantoro developers <vantoro@localhost>")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install step sees the real prefix /usr (units name their programs by it) and writes below
# DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# python3 for the package; the Qt platform plugins for the windows (offscreen and xcb); openssl
# for nothing at run time but the shared library, which shlibdeps names.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.9), qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, man-db")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.invalid/vantoro")
include(CPack)
