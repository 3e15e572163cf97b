# Tests written as scripts, which check the command's outputs with the tools
# a user opens them with: the plots against their blocks and as chromium
# draws them, and the USBTMC dissector as tshark runs it on the main job's
# trace. They run once, in the build without sanitizers (Debian's Python
# sees its own packages as /usr/bin/python3).
if(ZORV_SANITIZE STREQUAL "" AND TARGET zorvport)
  add_test(NAME plot COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/plot/check_plot.py $<TARGET_FILE:zorvport>)
  add_test(NAME wireshark COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/wireshark/check_dissector.py
                                  $<TARGET_FILE:zorvport> ${PROJECT_SOURCE_DIR}/package/wireshark/usbtmc.lua)
  set_tests_properties(plot wireshark PROPERTIES TIMEOUT 300)
endif()
