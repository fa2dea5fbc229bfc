# A server's life and tavrik's own end to end: handshake limits, servers that
# die, limits at the clock's end and signals while starting.
tavrik_e2e_test(lifecycle_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lifecycle_e2e_test.cc
  DEPS tavrik_version tavrik_boost_json)
if(TARGET lifecycle_e2e_test)
  # Preloaded into tavrik to hold it while it starts.
  add_library(hold_start MODULE ${CMAKE_CURRENT_LIST_DIR}/fixtures/hold_start.cc)
  set_target_properties(hold_start PROPERTIES PREFIX "")
  add_dependencies(lifecycle_e2e_test hold_start)
  target_compile_definitions(lifecycle_e2e_test PRIVATE
    TAVRIK_HOLD_START="$<TARGET_FILE:hold_start>")
endif()
