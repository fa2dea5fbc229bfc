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
