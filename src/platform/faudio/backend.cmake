# FAudio over SDL (Linux), linked at build time.
brellow_backend(faudio CONFORMANCE disk_capture)
if(BRELLOW_BACKEND STREQUAL "faudio")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(FAUDIO REQUIRED IMPORTED_TARGET FAudio)
  target_sources(brellow_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/faudio_backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wma_support.cpp)
  target_link_libraries(brellow_core PUBLIC PkgConfig::FAUDIO)
endif()
