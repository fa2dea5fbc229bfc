# The libraries of the Windows build, from the prefix scripts/windows.sh
# fills (TAVRIK_WIN_PREFIX, on the toolchain's search path).
find_path(TAVRIK_BOOST_INCLUDE_DIR boost/json.hpp REQUIRED)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
  "${TAVRIK_BOOST_INCLUDE_DIR}")
foreach(lib json url)
  find_library(TAVRIK_BOOST_${lib}_LIBRARY boost_${lib} REQUIRED)
  add_library(Boost::${lib} STATIC IMPORTED)
  set_target_properties(Boost::${lib} PROPERTIES
    IMPORTED_LOCATION "${TAVRIK_BOOST_${lib}_LIBRARY}"
    INTERFACE_LINK_LIBRARIES Boost::headers)
endforeach()
# Boost.Asio, which the call engine uses, talks to Winsock.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# libcurl's own package file brings its static dependencies (nghttp2, zlib,
# Schannel's system libraries) and CURL_STATICLIB.
find_package(CURL CONFIG REQUIRED)

# tl::expected is header-only; on Linux it sits on the default include path.
find_path(TAVRIK_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)
include_directories(SYSTEM "${TAVRIK_EXPECTED_INCLUDE_DIR}")
