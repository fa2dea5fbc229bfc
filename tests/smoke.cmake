tavrik_e2e_test(smoke_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/smoke_e2e_test.cc)
