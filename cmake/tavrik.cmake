# tavrik_library(NAME SOURCES a.cc b.cc DEPS other_lib ...)
# One static library per module, named tavrik_<NAME>, with src/ on the include path.
function(tavrik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tavrik_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tavrik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavrik_${name} PUBLIC ${ARG_DEPS})
endfunction()

# tavrik_test(NAME SOURCES a_test.cc DEPS tavrik_x ...)
# One GoogleTest binary per module; CTest discovers every test case in it and
# labels each with the binary's name, so a run can pick binaries (ctest -L).
function(tavrik_test name)
  if(NOT TAVRIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TAVRIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TAVRIK_PYTHON="${TAVRIK_PYTHON}")
  # A cross-built test program runs only under the emulator (wine for
  # Windows): its cases are listed when ctest runs, not while building.
  if(CMAKE_CROSSCOMPILING)
    set(discovery PRE_TEST)
  else()
    set(discovery POST_BUILD)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${discovery}
    PROPERTIES LABELS ${name})
endfunction()
