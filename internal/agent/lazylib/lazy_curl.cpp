// libcurl for vl-agent, loaded at its first use. The agent makes HTTP
// transfers only for backups, restores and image builds, which most hosts
// rarely or never run, yet linking libcurl maps it and its whole dependency
// tree (GnuTLS, Kerberos, LDAP, SASL, RTMP, nettle, p11-kit, ...: about 3 MB
// resident, relocated and initialised, never called) into every agent for its
// whole life. These definitions stand in for the libcurl functions the agent's
// code calls: the first call opens the system's libcurl.so.4 and each call
// goes on to the library's own function (lazy.h). Linked into the agent program only
// (cmd/agent); the build checks that the program does not need libcurl.so
// itself, so a libcurl function used anew in the agent's code and missing here
// fails its link check instead of bringing the library back at start.
//
// When the library cannot be loaded, every transfer fails (a handle is not
// made, the error text says why) and the agent goes on.
#include <cstdarg>

#define CURL_DISABLE_TYPECHECK
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include "internal/agent/lazylib/lazy.h"

namespace {

constexpr const char* kUnavailable = "libcurl.so.4 could not be loaded on this agent";

void* curlLibrary() {
  static void* const lib = ::vl::agent::lazylib::Open("libcurl.so.4");
  return lib;
}

}  // namespace

#define VL_CURL(ret, name, params, args, fail) \
  VL_LAZY_FORWARD(curlLibrary, ret, name, params, args, fail)

extern "C" {

VL_CURL(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
// Only the library hands out what is freed: without it there is nothing to free.
VL_CURL(void, curl_free, (void* p), (p), void())
VL_CURL(curl_slist*, curl_slist_append, (curl_slist * list, const char* s), (list, s), nullptr)
VL_CURL(void, curl_slist_free_all, (curl_slist * list), (list), void())
VL_CURL(CURL*, curl_easy_init, (), (), nullptr)
VL_CURL(CURLcode, curl_easy_perform, (CURL * h), (h), CURLE_FAILED_INIT)
VL_CURL(CURLcode, curl_easy_pause, (CURL * h, int bitmask), (h, bitmask), CURLE_FAILED_INIT)
VL_CURL(void, curl_easy_cleanup, (CURL * h), (h), void())
VL_CURL(const char*, curl_easy_strerror, (CURLcode rc), (rc), kUnavailable)
VL_CURL(CURLM*, curl_multi_init, (), (), nullptr)
VL_CURL(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h), CURLM_BAD_HANDLE)
VL_CURL(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h), CURLM_BAD_HANDLE)
VL_CURL(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running), CURLM_BAD_HANDLE)
VL_CURL(CURLMcode, curl_multi_poll,
        (CURLM * m, curl_waitfd extra[], unsigned int n, int timeoutMs, int* ret),
        (m, extra, n, timeoutMs, ret), CURLM_BAD_HANDLE)
VL_CURL(CURLMcode, curl_multi_wakeup, (CURLM * m), (m), CURLM_BAD_HANDLE)
VL_CURL(CURLMsg*, curl_multi_info_read, (CURLM * m, int* queued), (m, queued), nullptr)
VL_CURL(CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_BAD_HANDLE)
VL_CURL(CURLU*, curl_url, (), (), nullptr)
VL_CURL(CURLUcode, curl_url_set,
        (CURLU * u, CURLUPart part, const char* content, unsigned int flags),
        (u, part, content, flags), CURLUE_BAD_HANDLE)
VL_CURL(CURLUcode, curl_url_get, (CURLU * u, CURLUPart part, char** out, unsigned int flags),
        (u, part, out, flags), CURLUE_BAD_HANDLE)
VL_CURL(void, curl_url_cleanup, (CURLU * u), (u), void())
VL_CURL(const char*, curl_url_strerror, (CURLUcode rc), (rc), kUnavailable)

// The one argument after the option has the type the option's number range
// gives it, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  static const auto f =
      ::vl::agent::lazylib::Find<decltype(&curl_easy_setopt)>(curlLibrary(), "curl_easy_setopt");
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, opt);
  CURLcode rc;
  if (opt < CURLOPTTYPE_OBJECTPOINT) {
    rc = f(h, opt, va_arg(ap, long));
  } else if (opt < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = f(h, opt, va_arg(ap, void*));
  } else if (opt < CURLOPTTYPE_OFF_T) {
    rc = f(h, opt, va_arg(ap, void (*)()));
  } else if (opt < CURLOPTTYPE_BLOB) {
    rc = f(h, opt, va_arg(ap, curl_off_t));
  } else {
    rc = f(h, opt, va_arg(ap, curl_blob*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is written through the one pointer given.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  static const auto f =
      ::vl::agent::lazylib::Find<decltype(&curl_easy_getinfo)>(curlLibrary(), "curl_easy_getinfo");
  if (!f) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = f(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

}  // extern "C"
