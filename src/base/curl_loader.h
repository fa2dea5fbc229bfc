// Setting options on libcurl handles when libcurl is loaded on first use.
//
// curl_easy_setopt and curl_multi_setopt take their value through `...`, and
// a definition of our own could only pick it up again with va_start on an
// enum parameter, which C++ leaves undefined. The HTTP client sets options
// through these instead: each passes its value on with the type the caller
// gave it, to the loaded library's own function.
#ifndef TAVRIK_BASE_CURL_LOADER_H_
#define TAVRIK_BASE_CURL_LOADER_H_

#include <curl/curl.h>

namespace tavrik::curl {

using EasySetopt = CURLcode (*)(CURL*, CURLoption, ...);
using MultiSetopt = CURLMcode (*)(CURLM*, CURLMoption, ...);

// The loaded library's functions; nullptr when libcurl cannot be loaded.
// Where libcurl is linked into the program (Windows), its own functions.
EasySetopt LoadedEasySetopt();
MultiSetopt LoadedMultiSetopt();

template <typename T>
CURLcode EasySetOption(CURL* easy, CURLoption option, T value) {
  EasySetopt set = LoadedEasySetopt();
  return set != nullptr ? set(easy, option, value) : CURLE_FAILED_INIT;
}

template <typename T>
CURLMcode MultiSetOption(CURLM* multi, CURLMoption option, T value) {
  MultiSetopt set = LoadedMultiSetopt();
  return set != nullptr ? set(multi, option, value) : CURLM_BAD_HANDLE;
}

}  // namespace tavrik::curl

#endif  // TAVRIK_BASE_CURL_LOADER_H_
