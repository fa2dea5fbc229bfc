// Boost.JSON compiled with this build's own flags, for the sanitizer builds:
// see the top-level CMakeLists.txt.
#include <boost/json/src.hpp>
