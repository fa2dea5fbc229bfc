// Reading a whole file by its path, given in UTF-8 on every platform.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrik {

// The file's bytes, unchanged. Fails with "<op> <path>: <reason>", op being
// the step that failed ("open", "stat", "read") and the reason in the lower
// case our messages use: "open c.json: no such file or directory",
// "read sub: is a directory". The path appears as given, unquoted.
Result<std::string> ReadWholeFile(std::string_view path);

}  // namespace tavrik
