#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "curl_library.hpp"
#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/http_client.hpp"
#include "kestrelon/platform/text_replace.hpp"

namespace kestrelon::platform {
namespace {

// Idle handles kept for reuse; each keeps its own connections alive, so a client that is used
// again soon does not pay for a new TCP and TLS handshake.
constexpr std::size_t kIdleHandleLimit = 4;
// The most redirects a same-origin request follows.
constexpr long kSameOriginRedirectLimit = 10;

std::unexpected<HttpError> fail(HttpErrorKind kind, std::string message) {
    return std::unexpected(HttpError{kind, std::move(message)});
}

// The CA files libcurl trusts when a client names none: the system bundle and folder it was built
// with.
struct SystemTrust {
    std::string file;
    std::string folder;
};

const SystemTrust& system_trust() {
    static const SystemTrust trust = [] {
        SystemTrust found;
        if (CURL* handle = curl().easy_init()) {
            char* text = nullptr;
            if (curl().easy_getinfo(handle, CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr)
                found.file = text;
            text = nullptr;
            if (curl().easy_getinfo(handle, CURLINFO_CAPATH, &text) == CURLE_OK && text != nullptr)
                found.folder = text;
            curl().easy_cleanup(handle);
        }
        return found;
    }();
    return trust;
}

struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using TrustStore = std::unique_ptr<X509_STORE, StoreDeleter>;

// Parsed CA stores, one per CA file, shared by every connection of every client in the process.
// libcurl parses its CA file again for each new client (its own cache lives in one transfer
// handle), and parsing the system bundle of some 150 certificates takes tens of milliseconds:
// more than a whole exchange with a nearby server, paid again by every component that builds a
// client per request. A file whose identity, size or times changed (the system updated its
// bundle) is parsed again; the peer is verified against the store on every handshake as before.
class TrustStores {
public:
    // The store of `file` (plus the hashed folder `folder`, looked up lazily by OpenSSL), with a
    // reference of its own; nothing when the file cannot be read or holds no certificate.
    TrustStore store_of(const std::string& file, const std::string& folder) {
        // A libcurl built without a bundle trusts its folder alone, or OpenSSL's own defaults.
        struct stat status {};
        if (!file.empty() && ::stat(file.c_str(), &status) != 0)
            return nullptr;
        const Version version{status.st_dev,         status.st_ino,          status.st_size,
                              status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
                              status.st_ctim.tv_nsec};
        const std::string key = file + '\n' + folder;
        std::lock_guard lock(mutex_);
        if (auto known = stores_.find(key); known != stores_.end() && known->second.version == version)
            return shared(known->second.store.get());
        TrustStore parsed(X509_STORE_new());
        if (!parsed || (!file.empty() && X509_STORE_load_file(parsed.get(), file.c_str()) != 1))
            return nullptr;
        if (!folder.empty())
            (void)X509_STORE_load_path(parsed.get(), folder.c_str());
        else if (file.empty() && X509_STORE_set_default_paths(parsed.get()) != 1)
            return nullptr;
        // The flags libcurl gives the stores it builds itself, so that trust is judged as before.
        X509_STORE_set_flags(parsed.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        // Test programs make a CA per loopback server; a few stores are all a real program needs.
        if (stores_.size() >= kKeptStores)
            stores_.clear();
        TrustStore handed = shared(parsed.get());
        stores_.insert_or_assign(key, Entry{version, std::move(parsed)});
        return handed;
    }

private:
    static constexpr std::size_t kKeptStores = 8;
    struct Version {
        dev_t device;
        ino_t inode;
        off_t size;
        time_t modified;
        long modified_ns;
        time_t changed;
        long changed_ns;
        bool operator==(const Version&) const = default;
    };
    struct Entry {
        Version version;
        TrustStore store;
    };

    static TrustStore shared(X509_STORE* store) {
        if (X509_STORE_up_ref(store) != 1)
            return nullptr;
        return TrustStore(store);
    }

    std::mutex mutex_;
    std::map<std::string, Entry> stores_;
};

TrustStores& trust_stores() {
    static TrustStores stores;
    return stores;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl().url_cleanup(url); }
};

// RFC 9110 token characters, which is what a method and a header name may consist of.
bool is_token(std::string_view text) {
    if (text.empty())
        return false;
    return std::ranges::all_of(text, [](unsigned char c) {
        return std::isalnum(c) ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool has_line_break_or_nul(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The URL's text never goes into a message: webhook URLs carry their secret in the path.
std::expected<void, HttpError> check_url(const std::string& url) {
    if (url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos)
        return fail(HttpErrorKind::InvalidRequest, "the URL contains spaces or control characters");
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl().url());
    if (!parsed)
        return fail(HttpErrorKind::Transport, "out of memory");
    if (curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return fail(HttpErrorKind::InvalidRequest, "the URL is not valid");
    char* scheme = nullptr;
    if (curl().url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return fail(HttpErrorKind::InvalidRequest, "the URL has no scheme");
    const std::string lower = ascii::lower(scheme);
    curl().free(scheme);
    if (lower != "http" && lower != "https")
        return fail(HttpErrorKind::InvalidRequest, "only http and https URLs are supported");
    return {};
}

// The scheme, host and port of a URL, which together say whom a request is sent to; nothing when
// the URL cannot be read.
std::optional<std::string> origin_of(const char* url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl().url());
    if (!parsed || curl().url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK)
        return std::nullopt;
    std::string origin;
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (curl().url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK)
            return std::nullopt;
        origin += ascii::lower(text);
        origin += '\n';
        curl().free(text);
    }
    return origin;
}

struct Transfer {
    CURL* handle = nullptr;
    std::size_t body_cap = 0;
    bool too_large = false;
    // Set when the request carries sensitive headers and redirects are followed, or when redirects
    // must stay on the request's origin: the only origin the request may be sent to.
    std::optional<std::string> secret_origin;
    bool left_origin = false;
    bool same_origin_policy = false;
    HttpResponse response;
    // Streaming: the receiver of a 2xx body, what it has been given and whether it stopped.
    const HttpBodySink* sink = nullptr;
    std::size_t streamed = 0;
    bool sink_stopped = false;
    // The stall watch: when bytes last arrived, and whether the limit passed.
    std::optional<std::chrono::milliseconds> stall_timeout;
    curl_off_t received = -1;
    std::chrono::steady_clock::time_point last_arrival;
    bool stalled = false;
    // The CA file (and folder) the peer is verified against.
    const std::string* ca_file = nullptr;
    const std::string* ca_folder = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (transfer.sink) {
        long status = 0;
        curl().easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status <= 299) {
            if (length > transfer.body_cap - std::min(transfer.body_cap, transfer.streamed)) {
                transfer.too_large = true;
                return CURL_WRITEFUNC_ERROR;
            }
            transfer.streamed += length;
            transfer.response.status = status;
            if (!(*transfer.sink)(transfer.response, std::string_view(data, length))) {
                transfer.sink_stopped = true;
                return CURL_WRITEFUNC_ERROR;
            }
            return length;
        }
    }
    if (length > transfer.body_cap - std::min(transfer.body_cap, transfer.response.body.size())) {
        transfer.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.response.body.append(data, length);
    return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    // Every response (an interim 100, each redirect hop) starts with its status line; only the
    // headers of the last one belong to the result.
    if (line.starts_with("HTTP/")) {
        transfer.response.headers.clear();
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return length;
    transfer.response.headers.emplace_back(ascii::lower(ascii::trim(line.substr(0, colon))),
                                           std::string(ascii::trim(line.substr(colon + 1))));
    return length;
}

// Runs before each request of a transfer is sent, the first one and every redirect. libcurl drops
// only "Authorization" and "Cookie" when a redirect leads elsewhere; our other sensitive headers
// (tokens in headers of their own) would go along, so such a redirect is not followed at all.
int on_before_request(void* user, char*, char*, int, int) {
    auto& transfer = *static_cast<Transfer*>(user);
    char* url = nullptr;
    if (curl().easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr &&
        origin_of(url) == transfer.secret_origin)
        return CURL_PREREQFUNC_OK;
    transfer.left_origin = true;
    return CURL_PREREQFUNC_ABORT;
}

// Called by libcurl about once a second, and whenever data moves: ends a transfer on which no byte
// has arrived for the stall limit.
int on_progress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (now_received != transfer.received) {
        transfer.received = now_received;
        transfer.last_arrival = now;
        return 0;
    }
    if (now - transfer.last_arrival >= *transfer.stall_timeout) {
        transfer.stalled = true;
        return 1;
    }
    return 0;
}

// Runs for each new TLS connection, after libcurl set up its context: gives it the shared store of
// the CA file. Without one the connection is refused, so a missing store never means no check.
CURLcode on_ssl_context(CURL*, void* context, void* user) {
    const auto& transfer = *static_cast<const Transfer*>(user);
    TrustStore store = trust_stores().store_of(*transfer.ca_file, *transfer.ca_folder);
    if (!store)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(context), store.release());
    return CURLE_OK;
}

HttpErrorKind classify(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_SSL_CRL_BADFILE:
            return HttpErrorKind::Connect;
        case CURLE_FILESIZE_EXCEEDED:
            return HttpErrorKind::TooLarge;
        default:
            return HttpErrorKind::Transport;
    }
}

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpClientOptions options)
        : options_(std::move(options)),
          ca_file_(options_.ca_file_override ? options_.ca_file_override->string() : system_trust().file),
          ca_folder_(options_.ca_file_override ? std::string() : system_trust().folder) {}

    std::expected<HttpResponse, HttpError> send(const HttpRequest& request) override {
        return perform(request, nullptr);
    }

    std::expected<HttpResponse, HttpError> stream(const HttpRequest& request,
                                                  const HttpBodySink& sink) override {
        return perform(request, &sink);
    }

private:
    std::expected<HttpResponse, HttpError> perform(const HttpRequest& request, const HttpBodySink* sink) {
        if (!is_token(request.method))
            return fail(HttpErrorKind::InvalidRequest, "the request method is not valid");
        if (auto url = check_url(request.url); !url)
            return std::unexpected(url.error());

        HeaderList headers;
        bool has_expect = false;
        for (const auto& header : request.headers) {
            if (!is_token(header.name))
                return fail(HttpErrorKind::InvalidRequest, "a request header name is not valid");
            if (has_line_break_or_nul(header.value))
                return fail(HttpErrorKind::InvalidRequest, "the value of request header \"" + header.name +
                                                               "\" contains a line break or NUL");
            has_expect = has_expect || ascii::lower(header.name) == "expect";
            // "Name:" would tell libcurl to drop one of its own headers; "Name;" sends it empty.
            const std::string line =
                header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
            if (!append(headers, line))
                return fail(HttpErrorKind::Transport, "out of memory");
        }
        // libcurl would otherwise hold back large bodies waiting for "100 Continue", which some
        // servers never send.
        if (!has_expect && !append(headers, "Expect:"))
            return fail(HttpErrorKind::Transport, "out of memory");

        EasyHandle handle = take_handle();
        if (!handle)
            return fail(HttpErrorKind::Transport, "could not create a transfer handle");
        Transfer transfer;
        transfer.handle = handle.get();
        transfer.body_cap = options_.body_cap;
        transfer.sink = sink;
        transfer.stall_timeout = options_.stall_timeout;
        transfer.ca_file = &ca_file_;
        transfer.ca_folder = &ca_folder_;
        transfer.last_arrival = std::chrono::steady_clock::now();
        transfer.same_origin_policy = options_.redirects == RedirectPolicy::SameOrigin;
        if (transfer.same_origin_policy ||
            (options_.redirects == RedirectPolicy::Follow &&
             std::ranges::any_of(request.headers,
                                 [](const HttpHeader& header) { return header.sensitive; }))) {
            transfer.secret_origin = origin_of(request.url.c_str());
            if (!transfer.secret_origin)
                return fail(HttpErrorKind::InvalidRequest, "the URL is not valid");
        }
        char error_text[CURL_ERROR_SIZE] = {};
        if (CURLcode code = configure(handle.get(), request, headers.get(), transfer, error_text);
            code != CURLE_OK)
            return fail(HttpErrorKind::Transport,
                        std::string("could not configure the request: ") + curl().easy_strerror(code));

        const CURLcode code = curl().easy_perform(handle.get());
        if (code != CURLE_OK) {
            long status = 0;
            curl().easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
            give_back(std::move(handle));
            if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
                auto too_large =
                    fail(HttpErrorKind::TooLarge,
                         "the response body exceeds " + std::to_string(options_.body_cap) + " bytes");
                if (status > 0)
                    too_large.error().status = status;
                return too_large;
            }
            if (transfer.stalled)
                return fail(HttpErrorKind::Timeout,
                            "no data arrived for " + std::to_string(options_.stall_timeout->count()) + " ms");
            if (transfer.sink_stopped)
                return fail(HttpErrorKind::Transport, "the receiver stopped the transfer");
            if (transfer.left_origin && transfer.same_origin_policy)
                return fail(HttpErrorKind::Transport,
                            "the server redirected the request to another host, port or scheme; only "
                            "redirects to https on the same host and port are followed");
            if (transfer.left_origin)
                return fail(
                    HttpErrorKind::Transport,
                    "the server redirected the request to another site; the redirect was not followed "
                    "so that the request's sensitive headers are not sent there");
            return fail(classify(code), describe(code, error_text, request));
        }
        long status = 0;
        curl().easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        give_back(std::move(handle));
        transfer.response.status = status;
        return std::move(transfer.response);
    }

    static bool append(HeaderList& list, const std::string& line) {
        curl_slist* extended = curl().slist_append(list.get(), line.c_str());
        if (!extended)
            return false;
        (void)list.release();
        list.reset(extended);
        return true;
    }

    CURLcode configure(CURL* handle, const HttpRequest& request, curl_slist* headers, Transfer& transfer,
                       char* error_text) const {
        CURLcode code = CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            if (code == CURLE_OK)
                code = curl().easy_setopt(handle, option, value);
        };
        set(CURLOPT_ERRORBUFFER, error_text);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_URL, request.url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        const bool same_origin = options_.redirects == RedirectPolicy::SameOrigin;
        set(CURLOPT_REDIR_PROTOCOLS_STR, same_origin ? "https" : "http,https");
        set(CURLOPT_FOLLOWLOCATION, options_.redirects == RedirectPolicy::DoNotFollow ? 0L : 1L);
        set(CURLOPT_MAXREDIRS, same_origin ? std::min(options_.max_redirects, kSameOriginRedirectLimit)
                                           : options_.max_redirects);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        // libcurl loads no CA file itself; on_ssl_context hands the connection the shared store.
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer));
        set(CURLOPT_USERAGENT, options_.user_agent.c_str());
        set(CURLOPT_HTTPHEADER, headers);
        // A declared length above the cap is refused before the body is read at all.
        const auto declared_limit =
            std::min<std::size_t>(options_.body_cap, std::numeric_limits<curl_off_t>::max());
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(declared_limit));
        set(CURLOPT_WRITEFUNCTION, &on_body);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
        set(CURLOPT_HEADERFUNCTION, &on_header);
        set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
        if (transfer.stall_timeout) {
            set(CURLOPT_NOPROGRESS, 0L);
            set(CURLOPT_XFERINFOFUNCTION, &on_progress);
            set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
        }
        if (transfer.secret_origin) {
            set(CURLOPT_PREREQFUNCTION, &on_before_request);
            set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
        }

        if (request.method == "GET" && request.body.empty()) {
            set(CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD" && request.body.empty()) {
            set(CURLOPT_NOBODY, 1L);
        } else {
            if (request.method == "POST")
                set(CURLOPT_POST, 1L);
            else
                set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
            if (request.method == "POST" || !request.body.empty()) {
                set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
                set(CURLOPT_POSTFIELDS, request.body.data());
            }
        }
        return code;
    }

    static std::string describe(CURLcode code, const char* error_text, const HttpRequest& request) {
        std::string message = curl().easy_strerror(code);
        if (error_text[0] != '\0' && message != error_text)
            message += ": " + std::string(error_text);
        // libcurl does not quote request headers in its texts; this keeps it that way should a
        // later version start to.
        for (const auto& header : request.headers) {
            if (header.sensitive)
                replace_all(message, header.value, "[redacted]");
        }
        return message;
    }

    EasyHandle take_handle() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                EasyHandle handle = std::move(idle_.back());
                idle_.pop_back();
                return handle;
            }
        }
        return EasyHandle(curl().easy_init());
    }

    void give_back(EasyHandle handle) {
        // The handle must not keep pointers into this request's buffers.
        curl().easy_reset(handle.get());
        std::lock_guard lock(mutex_);
        if (idle_.size() < kIdleHandleLimit)
            idle_.push_back(std::move(handle));
    }

    const HttpClientOptions options_;
    const std::string ca_file_;
    const std::string ca_folder_;
    std::mutex mutex_;
    std::vector<EasyHandle> idle_;
};

}  // namespace

std::expected<std::unique_ptr<HttpClient>, HttpError> create_http_client(const HttpClientOptions& options) {
    if (options.connect_timeout.count() <= 0 || options.total_timeout.count() <= 0)
        return fail(HttpErrorKind::InvalidRequest, "HTTP time-outs must be positive");
    if (options.max_redirects < 0)
        return fail(HttpErrorKind::InvalidRequest, "the redirect limit must not be negative");
    if (auto loaded = load_curl(); !loaded)
        return fail(HttpErrorKind::Transport, loaded.error());
    return std::make_unique<CurlHttpClient>(options);
}

}  // namespace kestrelon::platform
