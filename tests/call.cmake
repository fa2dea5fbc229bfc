# Call mode end to end: the built binary against the stdio fixture server.
tavrik_e2e_test(call_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_e2e_test.cc DEPS tavrik_boost_json)
