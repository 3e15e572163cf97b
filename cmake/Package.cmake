# The driver package's helpers on the host: the simulated instrument's
# descriptors for the Wine check's USB emulator.
if(TARGET zorv_usbsim)
  add_executable(zorv_descriptors ${PROJECT_SOURCE_DIR}/package/wine/instrument_descriptors.cpp)
  target_compile_options(zorv_descriptors PRIVATE -fno-rtti)
  target_link_libraries(zorv_descriptors PRIVATE zorv_usbsim zorv_driver zorv_host)
endif()

# The INF as the package has it, for the test that holds it, the README and
# the driver's defaults against package/settings.tsv.
set(ZORV_PACKAGE_TOOL ${PROJECT_SOURCE_DIR}/package/package.py)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/package/zorvport.inf
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND python3 ${ZORV_PACKAGE_TOOL} inf ${CMAKE_BINARY_DIR}/package/zorvport.inf
  DEPENDS ${ZORV_PACKAGE_TOOL} ${PROJECT_SOURCE_DIR}/package/settings.tsv ${PROJECT_SOURCE_DIR}/package/version.txt
  VERBATIM)
add_custom_target(package_inf ALL DEPENDS ${CMAKE_BINARY_DIR}/package/zorvport.inf)
if(TARGET test_package)
  add_dependencies(test_package package_inf)
  target_compile_definitions(test_package PRIVATE ZORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             ZORV_PACKAGE_INF="${CMAKE_BINARY_DIR}/package/zorvport.inf")
endif()
