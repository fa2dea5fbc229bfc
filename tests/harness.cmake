# The end-to-end test harness: runs the built binary and the fixture servers.
# tavrik_e2e_test(NAME SOURCES ...) builds a test that links it.
if(TARGET tavrik AND TAVRIK_TESTS)
  add_library(tavrik_test_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/harness.cc)
  target_include_directories(tavrik_test_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tavrik_test_harness PUBLIC GTest::gtest Threads::Threads)
  target_compile_definitions(tavrik_test_harness PRIVATE
    TAVRIK_BINARY="$<TARGET_FILE:tavrik>" TAVRIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TAVRIK_PYTHON="${TAVRIK_PYTHON}")
  add_dependencies(tavrik_test_harness tavrik)
endif()

function(tavrik_e2e_test name)
  if(NOT TARGET tavrik_test_harness)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  tavrik_test(${name} SOURCES ${ARG_SOURCES} DEPS tavrik_test_harness ${ARG_DEPS})
endfunction()
