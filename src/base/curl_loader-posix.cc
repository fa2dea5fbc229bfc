// libcurl, loaded the first time the HTTP client uses it.
//
// Linking libcurl pulls in some thirty libraries (TLS, Kerberos, LDAP, IDN,
// ...) whose loading and relocation cost about ten milliseconds at every
// start of the program, for every command, although only servers reached
// over HTTP need them. These definitions of the libcurl functions that
// http.cc calls load the library on the first call instead, and forward to
// it; options are set through curl_loader.h. The program therefore needs
// libcurl at run time (the libcurl4 package) without naming it among its
// linked libraries.
//
// When the library cannot be loaded, every function fails as libcurl does
// when it runs out of resources: null handles and error codes, so that each
// HTTP request fails and nothing else is affected.
//
// Thread-safe: the library is loaded once, under the static initialisation
// guard.
#define CURL_DISABLE_TYPECHECK  // plain declarations, not the checking macros
#include "base/curl_loader.h"

#include <dlfcn.h>

#include <chrono>
#include <thread>

namespace {

// The major ABI version the headers describe; stable since libcurl 7.16.
constexpr const char* kLibrary = "libcurl.so.4";

struct Api {
  CURLcode (*global_init)(long);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  const char* (*easy_strerror)(CURLcode);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  void (*easy_cleanup)(CURL*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMcode (*multi_cleanup)(CURLM*);
};

template <typename Fn>
bool Bind(void* lib, const char* name, Fn*& fn) {
  fn = reinterpret_cast<Fn*>(dlsym(lib, name));
  return fn != nullptr;
}

// The loaded library's functions, or nullptr when it cannot be loaded.
const Api* Lib() {
  static const Api* api = []() -> const Api* {
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static Api a;
    bool ok = Bind(lib, "curl_global_init", a.global_init) &&
              Bind(lib, "curl_slist_append", a.slist_append) &&
              Bind(lib, "curl_slist_free_all", a.slist_free_all) &&
              Bind(lib, "curl_easy_strerror", a.easy_strerror) &&
              Bind(lib, "curl_easy_init", a.easy_init) &&
              Bind(lib, "curl_easy_setopt", a.easy_setopt) &&
              Bind(lib, "curl_easy_cleanup", a.easy_cleanup) &&
              Bind(lib, "curl_multi_init", a.multi_init) &&
              Bind(lib, "curl_multi_setopt", a.multi_setopt) &&
              Bind(lib, "curl_multi_add_handle", a.multi_add_handle) &&
              Bind(lib, "curl_multi_remove_handle", a.multi_remove_handle) &&
              Bind(lib, "curl_multi_perform", a.multi_perform) &&
              Bind(lib, "curl_multi_info_read", a.multi_info_read) &&
              Bind(lib, "curl_multi_poll", a.multi_poll) &&
              Bind(lib, "curl_multi_wakeup", a.multi_wakeup) &&
              Bind(lib, "curl_multi_cleanup", a.multi_cleanup);
    return ok ? &a : nullptr;
  }();
  return api;
}

}  // namespace

namespace tavrik::curl {

EasySetopt LoadedEasySetopt() {
  const Api* api = Lib();
  return api != nullptr ? api->easy_setopt : nullptr;
}

MultiSetopt LoadedMultiSetopt() {
  const Api* api = Lib();
  return api != nullptr ? api->multi_setopt : nullptr;
}

}  // namespace tavrik::curl

extern "C" {

CURLcode curl_global_init(long flags) {
  const Api* api = Lib();
  return api != nullptr ? api->global_init(flags) : CURLE_FAILED_INIT;
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  const Api* api = Lib();
  return api != nullptr ? api->slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Api* api = Lib()) api->slist_free_all(list);
}

const char* curl_easy_strerror(CURLcode code) {
  const Api* api = Lib();
  return api != nullptr ? api->easy_strerror(code) : "libcurl could not be loaded";
}

CURL* curl_easy_init() {
  const Api* api = Lib();
  return api != nullptr ? api->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (const Api* api = Lib()) api->easy_cleanup(curl);
}

CURLM* curl_multi_init() {
  const Api* api = Lib();
  return api != nullptr ? api->multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  const Api* api = Lib();
  return api != nullptr ? api->multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  const Api* api = Lib();
  return api != nullptr ? api->multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const Api* api = Lib();
  if (api == nullptr) {
    *running = 0;
    return CURLM_BAD_HANDLE;
  }
  return api->multi_perform(multi, running);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const Api* api = Lib();
  if (api == nullptr) {
    *left = 0;
    return nullptr;
  }
  return api->multi_info_read(multi, left);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms,
                          int* ret) {
  const Api* api = Lib();
  if (api == nullptr) {
    // Waits as the real one would when nothing happens, so that its
    // caller's loop does not spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    if (ret != nullptr) *ret = 0;
    return CURLM_BAD_HANDLE;
  }
  return api->multi_poll(multi, extra, count, timeout_ms, ret);
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const Api* api = Lib();
  return api != nullptr ? api->multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Api* api = Lib();
  return api != nullptr ? api->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

}  // extern "C"
