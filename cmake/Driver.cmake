# The driver: kernel code. C++17 without exceptions, RTTI or the C++ standard
# library (-nostdinc++ keeps its headers out), warnings as errors, only the
# platform API. The same sources cross-build for the real kernel (cross/).
file(GLOB ZORV_DRIVER_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/frame/*.cpp
  ${PROJECT_SOURCE_DIR}/usb/*.cpp
  ${PROJECT_SOURCE_DIR}/tmc/*.cpp
  ${PROJECT_SOURCE_DIR}/serial/*.cpp)
set(ZORV_DRIVER_FLAGS -std=c++17 -fno-exceptions -fno-rtti -nostdinc++ -fno-threadsafe-statics
  -Wall -Wextra -Werror -Wno-unused-parameter)

add_library(zorv_driver STATIC ${ZORV_DRIVER_SOURCES})
target_include_directories(zorv_driver PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(zorv_driver PRIVATE ${ZORV_DRIVER_FLAGS})
set_target_properties(zorv_driver PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF LINKER_LANGUAGE CXX)
if(ZORV_FUZZ)
  # Coverage guides the fuzzer through the driver only: the host and the
  # simulated bus would add features that say nothing of the driver and
  # cost most of each run.
  target_compile_options(zorv_driver PRIVATE -fsanitize=fuzzer-no-link)
endif()
