# The security properties of SECURITY.md, end to end: masking, no shell, what
# a stdio server inherits, TLS verification, proxies.
tavrik_e2e_test(security_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_e2e_test.cc
  DEPS tavrik_base tavrik_boost_json)
