# The command line, run as a user runs it: the built binary in a child
# process, its output and exit status.
if(TARGET tavrik)
  tavrik_test(cli_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_e2e_test.cc
    DEPS tavrik_version)
  if(TARGET cli_e2e_test)
    target_compile_definitions(cli_e2e_test PRIVATE TAVRIK_BINARY="$<TARGET_FILE:tavrik>")
    add_dependencies(cli_e2e_test tavrik)
  endif()
endif()
