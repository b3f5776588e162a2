# The system's own XAudio2 2.9 (Windows), found in the system directory at run time.
brellow_backend(xaudio2 SYSTEM WIN32 CONFORMANCE real_time)
if(BRELLOW_BACKEND STREQUAL "xaudio2")
  target_sources(brellow_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/audio_entry_points.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backend_facts.cpp ${CMAKE_CURRENT_LIST_DIR}/wma_support.cpp)
endif()
