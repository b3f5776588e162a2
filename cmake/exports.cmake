# The exported functions are the BRELLOW_API declarations of include/brellow.h: that
# header is the one list. From it come, in the build directory, the linker's version
# script (exports.map) and the sorted names the export checks compare against
# (exports.txt). Adding an export is declaring it there.
set(BRELLOW_PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/brellow.h)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRELLOW_PUBLIC_HEADER})
file(STRINGS ${BRELLOW_PUBLIC_HEADER} brellow_api_lines REGEX "^BRELLOW_API ")
set(BRELLOW_EXPORTED_NAMES)
foreach(line IN LISTS brellow_api_lines)
  if(NOT line MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ ]*\\(")
    message(FATAL_ERROR "include/brellow.h: no function name in: ${line}")
  endif()
  list(APPEND BRELLOW_EXPORTED_NAMES ${CMAKE_MATCH_1})
endforeach()
list(SORT BRELLOW_EXPORTED_NAMES)
if(NOT BRELLOW_EXPORTED_NAMES)
  message(FATAL_ERROR "include/brellow.h declares no BRELLOW_API function")
endif()

set(brellow_map "{\n  global:\n")
foreach(name IN LISTS BRELLOW_EXPORTED_NAMES)
  string(APPEND brellow_map "    ${name};\n")
endforeach()
string(APPEND brellow_map "  local:\n    *;\n};\n")
set(BRELLOW_EXPORTS_MAP ${PROJECT_BINARY_DIR}/exports.map)
set(BRELLOW_EXPORTS_LIST ${PROJECT_BINARY_DIR}/exports.txt)
# Written only when they change, so that the library relinks only then.
file(CONFIGURE OUTPUT ${BRELLOW_EXPORTS_MAP} CONTENT "${brellow_map}")
list(JOIN BRELLOW_EXPORTED_NAMES "\n" brellow_names)
file(CONFIGURE OUTPUT ${BRELLOW_EXPORTS_LIST} CONTENT "${brellow_names}\n")
