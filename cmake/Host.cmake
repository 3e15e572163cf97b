# The user-mode kernel host, the simulated USB bus and instrument, the tools.
include(${CMAKE_CURRENT_LIST_DIR}/ToolTables.cmake)

file(GLOB ZORV_HOST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/host/*/*.cpp)
add_library(zorv_host STATIC ${ZORV_HOST_SOURCES})
target_include_directories(zorv_host PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(zorv_host PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_compile_features(zorv_host PUBLIC cxx_std_20)
target_compile_options(zorv_host PRIVATE -Wall -Wextra -Wno-unused-parameter)
find_package(Threads REQUIRED)
target_link_libraries(zorv_host PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

file(GLOB ZORV_USBSIM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/usbsim/*.cpp)
if(ZORV_USBSIM_SOURCES)
  add_library(zorv_usbsim STATIC ${ZORV_USBSIM_SOURCES})
  target_include_directories(zorv_usbsim PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_features(zorv_usbsim PUBLIC cxx_std_20)
  target_compile_options(zorv_usbsim PRIVATE -Wall -Wextra -Wno-unused-parameter)
  # The link demonstration (link_demo.cpp) holds the driver's TMC link:
  # without type information, as the driver's classes are built.
  target_compile_options(zorv_usbsim PRIVATE -fno-rtti)
  target_link_libraries(zorv_usbsim PUBLIC zorv_driver zorv_host)
endif()

# The command: its parts in a library (tested by tests/tools), its main apart.
file(GLOB ZORV_TOOL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*.cpp)
list(REMOVE_ITEM ZORV_TOOL_SOURCES ${PROJECT_SOURCE_DIR}/tools/zorvport.cpp)
add_library(zorv_tool STATIC ${ZORV_TOOL_SOURCES})
target_include_directories(zorv_tool PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_features(zorv_tool PUBLIC cxx_std_20)
target_compile_options(zorv_tool PRIVATE -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(zorv_tool PUBLIC zorv_driver zorv_host)
if(TARGET zorv_usbsim)
  target_link_libraries(zorv_tool PUBLIC zorv_usbsim)
endif()
add_executable(zorvport ${PROJECT_SOURCE_DIR}/tools/zorvport.cpp)
target_link_libraries(zorvport PRIVATE zorv_tool zorv_driver zorv_host)
