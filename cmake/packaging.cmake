# The Debian package of the library (`cpack -G DEB`, or scripts/release.sh): the
# shared library, its header, the pkg-config and CMake files, brellow-play and its
# manual page, and the documents (errors.md: every failure text).
include(GNUInstallDirs)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/docs/errors.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME brellow)
set(CPACK_PACKAGE_VENDOR "the brellow authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "A native sound-effect engine that game hosts and scripting languages load as a shared library and drive through plain C functions: one engine with N slots, a WAV file per slot, overlapping one-shots and one looped instance per slot.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the brellow authors")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Dependencies (libfaudio0, the C and C++ runtimes) come from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
# libavcodec decodes xWMA on Linux and is opened at run time, so it is only recommended:
# without it every other format plays and an xWMA load says what to install.
if(BRELLOW_LIBAVCODEC_MAJOR)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libavcodec${BRELLOW_LIBAVCODEC_MAJOR}")
endif()
set(CPACK_SOURCE_IGNORE_FILES "/build/;/build-[^/]*/;/\\\\.git")
include(CPack)
