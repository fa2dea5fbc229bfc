// On Windows libcurl is linked into the program (statically, so that it
// needs no DLL): the setters are libcurl's own functions.
#define CURL_DISABLE_TYPECHECK  // plain declarations, not the checking macros
#include "base/curl_loader.h"

namespace tavrik::curl {

EasySetopt LoadedEasySetopt() { return &curl_easy_setopt; }
MultiSetopt LoadedMultiSetopt() { return &curl_multi_setopt; }

}  // namespace tavrik::curl
