# Writes the CMake package files of the Windows zip into STAGE/cmake:
#   cmake -DSTAGE=DIR -DVERSION=X.Y.Z -P cmake/windows_zip_package.cmake
if(NOT STAGE OR NOT VERSION)
  message(FATAL_ERROR "usage: cmake -DSTAGE=DIR -DVERSION=X.Y.Z -P windows_zip_package.cmake")
endif()
include(CMakePackageConfigHelpers)
set(BRELLOW_ZIP_VERSION ${VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows-zip-config.cmake.in ${STAGE}/cmake/brellowConfig.cmake @ONLY)
# A 64-bit DLL: a 32-bit project is told the package does not fit.
set(CMAKE_SIZEOF_VOID_P 8)
write_basic_package_version_file(${STAGE}/cmake/brellowConfigVersion.cmake
  VERSION ${VERSION} COMPATIBILITY SameMajorVersion)
