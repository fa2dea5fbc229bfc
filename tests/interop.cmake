# Interoperability with MCP servers nobody here wrote: the reference server
# and servers built on the official TypeScript SDK, run under Node from the
# packages that tests/package-lock.json pins (npm ci in tests/).
find_program(TAVRIK_NODE node)
tavrik_e2e_test(interop_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/interop_e2e_test.cc
  DEPS tavrik_boost_json)
if(TARGET interop_e2e_test)
  if(NOT TAVRIK_NODE)
    set(TAVRIK_NODE "")
  endif()
  target_compile_definitions(interop_e2e_test PRIVATE TAVRIK_NODE="${TAVRIK_NODE}")
endif()
