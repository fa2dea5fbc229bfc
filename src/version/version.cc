/*
 * Holds the version, "dev" unless the build defines TAVRIK_VERSION; UserAgent() then gives
 * "orvane-aide/dev (tavrik)".
 */
#include "version/version.h"

#ifndef TAVRIK_VERSION
#define TAVRIK_VERSION "dev"
#endif

namespace tavrik::version {

const std::string_view Version = TAVRIK_VERSION;

std::string UserAgent() {
  std::string ua = "orvane-aide/";
  ua.append(Version);
  ua.append(" (tavrik)");
  return ua;
}

}  // namespace tavrik::version
