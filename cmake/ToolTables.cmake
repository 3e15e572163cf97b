# Tables read from the project's own lists at build time, so that nothing
# holds a copy of them: for the zorvport command the hardware-key values the
# driver reads (package/settings.tsv) and the version (package/version.txt);
# the names of the Win32 errors of the user API (host/user/win32.h); for the host
# the names of the statuses the platform declares (platform/nt/status.h).
set(ZORV_SETTINGS_TSV ${PROJECT_SOURCE_DIR}/package/settings.tsv)
set(ZORV_VERSION_TXT ${PROJECT_SOURCE_DIR}/package/version.txt)
set(ZORV_STATUS_H ${PROJECT_SOURCE_DIR}/platform/nt/status.h)
set(ZORV_WIN32_H ${PROJECT_SOURCE_DIR}/host/user/win32.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${ZORV_SETTINGS_TSV} ${ZORV_VERSION_TXT} ${ZORV_STATUS_H} ${ZORV_WIN32_H})

# A C++ string literal of text.
function(zorv_cxx_literal text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(rows "")
file(STRINGS ${ZORV_SETTINGS_TSV} lines ENCODING UTF-8)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  # Fields by a pattern, not as a list: a meaning may hold a semicolon.
  if(NOT line MATCHES "^([^\t]+)\t([^\t]+)\t([^\t]+)\t([^\t]+)\t([^\t]+)$")
    message(FATAL_ERROR "package/settings.tsv: a line without its five fields: ${line}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(type "${CMAKE_MATCH_2}")
  set(default "${CMAKE_MATCH_3}")
  set(reader "${CMAKE_MATCH_4}")
  set(meaning "${CMAKE_MATCH_5}")
  if(type STREQUAL "dword")
    set(kind "SettingType::Dword")
  elseif(type STREQUAL "string")
    set(kind "SettingType::String")
    set(default "")
  else()
    message(FATAL_ERROR "package/settings.tsv: ${name} has an unknown type ${type}")
  endif()
  zorv_cxx_literal("${name}" name)
  zorv_cxx_literal("${default}" default)
  zorv_cxx_literal("${reader}" reader)
  zorv_cxx_literal("${meaning}" meaning)
  string(APPEND rows "    {${name}, ${kind}, ${default}, ${reader}, ${meaning}},\n")
endforeach()
set(ZORV_SETTING_ROWS "${rows}")

file(STRINGS ${ZORV_VERSION_TXT} version_line REGEX "^version\t")
string(REGEX REPLACE "^version\t" "" ZORV_VERSION "${version_line}")

set(rows "")
file(STRINGS ${ZORV_STATUS_H} lines REGEX "^#define STATUS_[A-Z0-9_]+ +\\(\\(NTSTATUS\\)0x[0-9A-Fa-f]+L?\\)")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^#define (STATUS_[A-Z0-9_]+) +\\(\\(NTSTATUS\\)(0x[0-9A-Fa-f]+)L?\\).*"
    "\\1;\\2" pair "${line}")
  list(GET pair 0 name)
  list(GET pair 1 value)
  string(APPEND rows "    {${value}u, \"${name}\"},\n")
endforeach()
set(ZORV_STATUS_ROWS "${rows}")

set(rows "")
file(STRINGS ${ZORV_WIN32_H} lines REGEX "^#define ERROR_[A-Z0-9_]+ +[0-9]+L$")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^#define (ERROR_[A-Z0-9_]+) +([0-9]+)L$" "\\1;\\2" pair "${line}")
  list(GET pair 0 name)
  list(GET pair 1 value)
  string(APPEND rows "    {${value}u, \"${name}\"},\n")
endforeach()
set(ZORV_WIN32_ERROR_ROWS "${rows}")

configure_file(${PROJECT_SOURCE_DIR}/tools/tables.h.in ${CMAKE_BINARY_DIR}/generated/tools/tables.h @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/host/core/status_names.h.in ${CMAKE_BINARY_DIR}/generated/host/core/status_names.h @ONLY)
