# Run by `cmake --install` (and by CPack): writes brellow.pc for the prefix being
# installed to. Its paths are relative to the file itself, so the tree can move.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
# `cmake --install --prefix` takes a prefix relative to the working directory.
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY "$ENV{PWD}" NORMALIZE)
string(REGEX REPLACE "(.)/$" "\\1" CMAKE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${BRELLOW_PC_LIBDIR}")
  file(RELATIVE_PATH BRELLOW_PC_LIBDIR "${CMAKE_INSTALL_PREFIX}" "${BRELLOW_PC_LIBDIR}")
endif()
if(IS_ABSOLUTE "${BRELLOW_PC_INCLUDEDIR}")
  file(RELATIVE_PATH BRELLOW_PC_INCLUDEDIR "${CMAKE_INSTALL_PREFIX}" "${BRELLOW_PC_INCLUDEDIR}")
endif()
set(pc_dir "${CMAKE_INSTALL_PREFIX}/${BRELLOW_PC_LIBDIR}/pkgconfig")
file(RELATIVE_PATH BRELLOW_PC_TO_PREFIX "${pc_dir}" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" BRELLOW_PC_TO_PREFIX "${BRELLOW_PC_TO_PREFIX}")

# The directories the dynamic loader searches without being told.
set(loader_dirs /lib /usr/lib /lib64 /usr/lib64)
if(BRELLOW_PC_ARCH)
  list(APPEND loader_dirs /lib/${BRELLOW_PC_ARCH} /usr/lib/${BRELLOW_PC_ARCH})
endif()
if("${CMAKE_INSTALL_PREFIX}/${BRELLOW_PC_LIBDIR}" IN_LIST loader_dirs)
  set(BRELLOW_PC_RPATH "")
else()
  set(BRELLOW_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()

set(pc_file "$ENV{DESTDIR}${pc_dir}/brellow.pc")
message(STATUS "Installing: ${pc_file}")
configure_file("${BRELLOW_PC_IN}" "${pc_file}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc_dir}/brellow.pc")
cmake_policy(POP)
