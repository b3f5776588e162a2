# Cross-builds the 64-bit Windows DLL with Debian's mingw-w64 (posix threads).
# Programs built with it run under Wine through the wrapper below, so CTest and
# try_run work as on a native build once scripts/test.d/50-wine.sh has made the prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRELLOW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRELLOW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRELLOW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRELLOW_MINGW_TRIPLE}-windres)

# Folders named on CMAKE_PREFIX_PATH (an unzipped Windows release, say) are roots too,
# so that find_package looks in them as they are rather than below the target's root.
set(CMAKE_FIND_ROOT_PATH /usr/${BRELLOW_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthreads go into every binary, so the DLL and
# the test programs import nothing but system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/wine-run.sh)

# No GoogleTest package exists for this target: the test suites build it from
# Debian's sources (see that directory's GTestConfig.cmake) when they are there.
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/gtest CACHE PATH "GoogleTest built from source for the cross build")
endif()
