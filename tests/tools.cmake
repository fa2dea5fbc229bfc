# The tools command end to end against the stdio fixture server.
tavrik_e2e_test(tools_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools_e2e_test.cc)
