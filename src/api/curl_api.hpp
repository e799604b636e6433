#pragma once
// Internal to pelk_api: libcurl, loaded on the first transfer. Its dependency
// tree (TLS, LDAP, Kerberos …) costs more to load than everything else the
// program does at start-up, and `pelk --version` or a usage error needs none
// of it.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string>

namespace pelk::api::detail {

/// The libcurl entry points this module calls.
struct CurlApi {
  bool ok = false;
  std::string error;  ///< why loading failed
  CURLcode (*global_init)(long);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);
  const char* (*easy_strerror)(CURLcode);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMcode (*multi_cleanup)(CURLM*);
  const char* (*multi_strerror)(CURLMcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

/// Loaded (and globally initialised) once, on first call; thread-safe.
[[nodiscard]] const CurlApi& Curl();

}  // namespace pelk::api::detail
