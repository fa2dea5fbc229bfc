# The Windows program end to end over stdio, against the native fixture
# server (src/mcp builds it: wine cannot give a Linux program pipes). The
# test program sits beside tavrik.exe, where it looks for it.
if(NOT WIN32 OR NOT TARGET tavrik OR NOT TARGET mcp_fixture)
  return()
endif()
tavrik_test(stdio_e2e_win_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/win/stdio_e2e_win_test.cc
  DEPS)
set_target_properties(stdio_e2e_win_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(stdio_e2e_win_test tavrik mcp_fixture)

# tavrik.exe under wine against the HTTP fixture server running natively on
# the Linux side. The driver is a Linux program, not a target, so CTest runs
# it as it is; it starts tavrik.exe through the emulator itself, in the same
# wine prefix as every other test (it inherits WINEPREFIX).
add_test(NAME http_e2e_win_test
  COMMAND ${TAVRIK_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/win/http_e2e_win_test.py
    --wine ${CMAKE_CROSSCOMPILING_EMULATOR} --tavrik $<TARGET_FILE:tavrik>
    --fixture ${CMAKE_CURRENT_LIST_DIR}/fixtures/http_server.py --version ${TAVRIK_VERSION})
set_tests_properties(http_e2e_win_test PROPERTIES LABELS http_e2e_win_test TIMEOUT 600)
