#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace kestrelon::platform {

// The libcurl functions the HTTP client calls. libcurl is loaded when the first client is built or
// the first URL is read, not with the program: its dependencies (TLS, LDAP, SSH, Kerberos and more,
// some thirty libraries) would otherwise be mapped and bound with the desktop shell, before its
// first window, and every symbol the shell's own libraries look up would pass them.
struct CurlLibrary {
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_reset) easy_reset;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_url) url;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_free) free;
};

// Loads libcurl and runs its global initialisation, once per process and safely from any thread;
// later calls return the first call's outcome. The error says why libcurl cannot be used.
std::expected<const CurlLibrary*, std::string> load_curl();

// The library load_curl() loaded. Only code that runs after a successful load_curl() (a client's
// requests, their callbacks) calls it.
const CurlLibrary& curl();

}  // namespace kestrelon::platform
