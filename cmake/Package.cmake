# The driver package's helpers on the host: the simulated instrument's
# descriptors for the Wine check's USB emulator.
if(TARGET zorv_usbsim)
  add_executable(zorv_descriptors ${PROJECT_SOURCE_DIR}/package/wine/instrument_descriptors.cpp)
  target_compile_options(zorv_descriptors PRIVATE -fno-rtti)
  target_link_libraries(zorv_descriptors PRIVATE zorv_usbsim zorv_driver zorv_host)
endif()
