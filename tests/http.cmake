# Remote servers end to end: call mode and the tools command over streamable
# HTTP and SSE, against the HTTP fixture server.
tavrik_e2e_test(http_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_e2e_test.cc
  DEPS tavrik_version tavrik_boost_json)
