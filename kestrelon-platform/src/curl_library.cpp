/*
 * Loads libcurl at run time and fills a table of its functions. load_curl() does the work under a
 * once flag and keeps the outcome next to the table in one static object. curl() hands out that
 * same table without checking, so a successful load_curl() has to come first.
 */
#include "curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace kestrelon::platform {

namespace {

// The soname of libcurl's ABI since version 7.16; the same the build would have linked against.
constexpr const char* kCurlSoname = "libcurl.so.4";

// Until loading has run, the outcome is an error with an empty text and the function pointers are
// null.
struct LoadedCurl {
    CurlLibrary library{};
    std::expected<const CurlLibrary*, std::string> outcome = std::unexpected(std::string());
};

// Looks up one symbol and stores it with the type of its destination. Only the first absent name
// is kept in `missing`, so a run of calls can be checked once at the end.
template <typename Function>
bool bind(void* handle, const char* name, Function& function, std::string& missing) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    if (!function && missing.empty())
        missing = name;
    return function != nullptr;
}

std::expected<const CurlLibrary*, std::string> load_into(CurlLibrary& library) {
    // Never unloaded: the clients built on it live until the process ends.
    void* handle = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Kept in a variable because dlerror() clears its message when read; a second call would
        // answer null.
        const char* reason = ::dlerror();
        return std::unexpected(std::string("could not load libcurl: ") + (reason ? reason : kCurlSoname));
    }
    decltype(&curl_global_init) global_init = nullptr;
    std::string missing;
    bind(handle, "curl_global_init", global_init, missing);
    bind(handle, "curl_easy_init", library.easy_init, missing);
    bind(handle, "curl_easy_setopt", library.easy_setopt, missing);
    bind(handle, "curl_easy_getinfo", library.easy_getinfo, missing);
    bind(handle, "curl_easy_perform", library.easy_perform, missing);
    bind(handle, "curl_easy_reset", library.easy_reset, missing);
    bind(handle, "curl_easy_cleanup", library.easy_cleanup, missing);
    bind(handle, "curl_easy_strerror", library.easy_strerror, missing);
    bind(handle, "curl_slist_append", library.slist_append, missing);
    bind(handle, "curl_slist_free_all", library.slist_free_all, missing);
    bind(handle, "curl_url", library.url, missing);
    bind(handle, "curl_url_set", library.url_set, missing);
    bind(handle, "curl_url_get", library.url_get, missing);
    bind(handle, "curl_url_cleanup", library.url_cleanup, missing);
    bind(handle, "curl_free", library.free, missing);
    // Has to precede the calls below, since global_init or easy_strerror could still be null here.
    if (!missing.empty())
        return std::unexpected("could not load libcurl: " + std::string(kCurlSoname) + " has no " + missing);
    // curl_global_init must run once before any other call, which the call_once around this ensures.
    if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return std::unexpected(std::string("could not initialise libcurl: ") + library.easy_strerror(code));
    // Points into the static object, so it stays valid after the call.
    return &library;
}

LoadedCurl& loaded_curl() {
    static LoadedCurl loaded;
    return loaded;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> load_curl() {
    static std::once_flag once;
    LoadedCurl& loaded = loaded_curl();
    // A failure comes back as a value, which completes the call_once, so a failed load is kept and
    // not tried again.
    std::call_once(once, [&loaded] { loaded.outcome = load_into(loaded.library); });
    return loaded.outcome;
}

const CurlLibrary& curl() {
    return loaded_curl().library;
}

}  // namespace kestrelon::platform
