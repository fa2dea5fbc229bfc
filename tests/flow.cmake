# Servers that stop reading or flood tavrik: bounded threads, calls that end
# on time, nothing lost once the server reads again.
tavrik_e2e_test(flow_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/flow_e2e_test.cc DEPS tavrik_boost_json)
