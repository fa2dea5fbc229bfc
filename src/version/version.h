// The build's version string and the HTTP User-Agent made from it.
#pragma once

#include <string>
#include <string_view>

namespace tavrik::version {

// Set by the build (CMake's TAVRIK_VERSION).
extern const std::string_view Version;

// "orvane-aide/<Version> (tavrik)".
std::string UserAgent();

}  // namespace tavrik::version
