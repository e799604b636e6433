/*
 * Loads libcurl at run time and fills one process-wide table with its functions. A missing library
 * or function does not stop the program here but is recorded in the table, so callers check ok
 * before they use a pointer and find the reason in error.
 */
#include "api/curl_api.hpp"

#include "platform/dynlib.hpp"

namespace pelk::api::detail {
namespace {

using platform::Bind;

CurlApi Load() {
  // Static, so the library object lives on after this function returns; the pointers in the table
  // lead into it.
  static const platform::SharedLibrary kLib("libcurl.so.4");
  CurlApi api{};
  if (!kLib.ok()) {
    api.error = kLib.error();
    return api;
  }
  // The chain stops at the first name that fails to bind, so the pointers after it are not filled
  // in.
  api.ok = Bind(kLib, "curl_global_init", api.global_init) && Bind(kLib, "curl_url", api.url) &&
           Bind(kLib, "curl_url_set", api.url_set) && Bind(kLib, "curl_url_get", api.url_get) &&
           Bind(kLib, "curl_url_cleanup", api.url_cleanup) && Bind(kLib, "curl_free", api.free) &&
           Bind(kLib, "curl_easy_strerror", api.easy_strerror) && Bind(kLib, "curl_easy_init", api.easy_init) &&
           Bind(kLib, "curl_easy_setopt", api.easy_setopt) && Bind(kLib, "curl_easy_getinfo", api.easy_getinfo) &&
           Bind(kLib, "curl_easy_cleanup", api.easy_cleanup) && Bind(kLib, "curl_multi_init", api.multi_init) &&
           Bind(kLib, "curl_multi_add_handle", api.multi_add_handle) &&
           Bind(kLib, "curl_multi_remove_handle", api.multi_remove_handle) &&
           Bind(kLib, "curl_multi_perform", api.multi_perform) &&
           Bind(kLib, "curl_multi_info_read", api.multi_info_read) && Bind(kLib, "curl_multi_poll", api.multi_poll) &&
           Bind(kLib, "curl_multi_wakeup", api.multi_wakeup) && Bind(kLib, "curl_multi_cleanup", api.multi_cleanup) &&
           Bind(kLib, "curl_multi_strerror", api.multi_strerror) && Bind(kLib, "curl_share_init", api.share_init) &&
           Bind(kLib, "curl_share_setopt", api.share_setopt) && Bind(kLib, "curl_share_cleanup", api.share_cleanup) &&
           Bind(kLib, "curl_slist_append", api.slist_append) && Bind(kLib, "curl_slist_free_all", api.slist_free_all);
  if (!api.ok) {
    api.error = "libcurl.so.4 lacks an entry point this program needs";
    return api;
  }
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

}  // namespace

const CurlApi& Curl() {
  // Initialised on first use, with simultaneous first callers waiting, so curl_global_init runs
  // once and before anyone receives the table.
  static const CurlApi kApi = Load();
  return kApi;
}

}  // namespace pelk::api::detail
