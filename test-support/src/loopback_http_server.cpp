#include "kestrelon/test_support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kestrelon/platform/ascii.hpp"
#include "kestrelon/platform/unique_fd.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::test_support {
namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Compared with the declared Content-Length before the rest of the body is read.
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// A client that connects and then says nothing must not stall the server (and a test) forever.
constexpr int kSocketTimeoutSeconds = 10;

// Adds the oldest error in this thread's OpenSSL queue, if there is one. Socket failures queue
// nothing there, so they normally show only the given text.
[[noreturn]] void fail(const std::string& what) {
    std::string detail;
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        detail = std::string(": ") + text;
    }
    throw std::runtime_error("loopback HTTP server: " + what + detail);
}

std::string reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        // Clients go by the number, so a code not listed, such as 418, still makes a valid status
        // line.
        default:
            return "Status";
    }
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Certificate = std::unique_ptr<X509, X509Deleter>;

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid:always" from the issuer's key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        fail("cannot build certificate extension");
    const int added = X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so ours is freed either way, before the result is looked at.
    X509_EXTENSION_free(extension);
    if (!added)
        fail("cannot add certificate extension");
}

// Without an issuer the certificate is self-signed, and issuer_key must then be its own key. Key
// and subject name have to be set before the issuer name and the extensions that are derived from
// them.
Certificate make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                             long serial, bool is_ca) {
    Certificate cert(X509_new());
    if (!cert)
        fail("cannot allocate certificate");
    // The version field counts from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past tolerates a small clock difference; validity ends seven days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Copies the key identifier of the issuer, which must therefore already have its own, as
        // the authority made above does.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients check the host against these names. The IP entry is the one that matches
        // base_url().
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Comes last because the signature covers everything set above.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0)
        fail("cannot sign certificate");
    return cert;
}

std::string to_pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        fail("cannot write certificate");
    char* data = nullptr;
    // Yields a pointer into memory the BIO owns, so the text is copied out before the BIO is
    // freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// One accepted connection, plain or TLS.
class Connection {
public:
    // Takes ownership of ssl but not of fd, which serve() closes. A null ssl selects plain socket
    // calls.
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

    // Bytes read, 0 at the end, negative on a failure.
    long read(char* buffer, std::size_t size) {
        if (ssl_)
            return SSL_read(ssl_.get(), buffer, static_cast<int>(size));
        return ::recv(fd_, buffer, size, 0);
    }

    bool write_all(std::string_view data) {
        // A send may take only part of the data, so the loop drops what was written and goes on. A
        // timeout or a closed peer ends it with false.
        while (!data.empty()) {
            long written;
            if (ssl_)
                written = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
            else
                written = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (written <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

    void finish() {
        // Sends the TLS closing alert, which lets the client tell a complete end from a cut
        // connection.
        if (ssl_)
            SSL_shutdown(ssl_.get());
    }

private:
    int fd_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
};

}  // namespace

std::optional<std::string> LoopbackRequest::header(std::string_view name) const {
    const std::string lower = platform::ascii::lower(name);
    for (const auto& [key, value] : headers) {
        // read_request() stored the names in lower case, so lowering the wanted name is enough.
        // With repeated headers the first one wins.
        if (key == lower)
            return value;
    }
    return std::nullopt;
}

// State shared by the owner and the server thread. The handler, port, descriptors and TLS context
// are set before the thread starts and stay put until it has been joined, so they are read without
// the lock; seen and connection_fd need it.
struct LoopbackHttpServer::Impl {
    Handler handler;
    LoopbackTransport transport;
    platform::UniqueFd listen_fd;
    // The byte written at stop is never read, so the pipe stays readable and every later poll on
    // it returns at once.
    platform::UniqueFd stop_read;
    platform::UniqueFd stop_write;
    std::uint16_t port = 0;
    // Kept as long as the server, since ca_file points into this directory.
    std::unique_ptr<TempDir> ca_dir;
    std::filesystem::path ca_file;
    std::unique_ptr<SSL_CTX, SslCtxDeleter> tls;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    std::vector<LoopbackRequest> seen;
    int connection_fd = -1;  // guarded by mutex, so stop() never shuts down a reused descriptor

    std::thread thread;

    // Makes a fresh authority and a server certificate signed by it, and writes only the
    // authority's certificate to disk. Its private key is dropped on return.
    void set_up_tls() {
        Pkey ca_key(EVP_EC_gen("P-256"));
        Pkey server_key(EVP_EC_gen("P-256"));
        if (!ca_key || !server_key)
            fail("cannot generate keys");
        Certificate ca =
            make_certificate(ca_key.get(), "Kestrelon Loopback Test CA", nullptr, ca_key.get(), 1, true);
        Certificate server =
            make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
        ca_dir = std::make_unique<TempDir>();
        ca_file = ca_dir->write("ca.pem", to_pem(ca.get()));

        tls.reset(SSL_CTX_new(TLS_server_method()));
        if (!tls)
            fail("cannot create TLS context");
        // The context takes its own references, so the local certificate and key may be freed
        // afterwards.
        if (SSL_CTX_use_certificate(tls.get(), server.get()) != 1 ||
            SSL_CTX_use_PrivateKey(tls.get(), server_key.get()) != 1 ||
            SSL_CTX_check_private_key(tls.get()) != 1)
            fail("cannot load server certificate");
    }

    void listen_on_loopback() {
        listen_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listen_fd)
            fail("socket failed");
        const int one = 1;
        ::setsockopt(listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free one, so parallel servers do not collide;
        // getsockname() then tells which it was.
        address.sin_port = 0;
        if (::bind(listen_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd.get(), 16) != 0)
            fail("cannot listen on 127.0.0.1");
        socklen_t length = sizeof address;
        if (::getsockname(listen_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("getsockname failed");
        port = ntohs(address.sin_port);

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            fail("pipe failed");
        stop_read.reset(fds[0]);
        stop_write.reset(fds[1]);
    }

    // Sleeps for `delay`, returning early when the server is told to stop.
    void pause(std::chrono::milliseconds delay) const {
        // Waits on the stop pipe instead of sleeping. poll takes an int, so a longer delay is cut
        // to INT_MAX milliseconds, about 24 days.
        pollfd stop{stop_read.get(), POLLIN, 0};
        ::poll(&stop, 1, static_cast<int>(std::min<std::int64_t>(delay.count(), INT_MAX)));
    }

    void serve() {
        while (!stopping) {
            pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
            // A signal can interrupt the wait, so a failure just starts the loop again.
            if (::poll(fds, 2, -1) < 0)
                continue;
            // Tested before the listener, so a waiting client cannot hold up the stop.
            if (fds[1].revents != 0)
                return;
            if (fds[0].revents == 0)
                continue;
            platform::UniqueFd connection(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection)
                continue;
            {
                std::lock_guard lock(mutex);
                connection_fd = connection.get();
            }
            // Checked after the descriptor is published. stop() sets the flag before it takes the
            // lock, so either it finds the descriptor and shuts it down, or the flag is already
            // seen here.
            if (!stopping)
                handle_connection(connection.get());
            std::lock_guard lock(mutex);
            connection_fd = -1;
            connection.reset();
        }
    }

    void handle_connection(int fd) {
        // The limit applies to each receive or send, not to the whole request, and TLS reads and
        // writes on this socket fall under it too.
        timeval timeout{kSocketTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

        SSL* ssl = nullptr;
        if (tls) {
            ssl = SSL_new(tls.get());
            if (!ssl)
                return;
            SSL_set_fd(ssl, fd);
        }
        // Owns ssl from here on, so each return below frees it.
        Connection connection(fd, ssl);
        // A client that rejects our certificate ends the handshake; that is a normal test case.
        if (ssl && SSL_accept(ssl) != 1) {
            // The error queue belongs to the thread and would otherwise carry over into the next
            // connection.
            ERR_clear_error();
            return;
        }

        auto request = read_request(connection);
        // An incomplete or malformed request is dropped without an answer and is not recorded.
        if (!request)
            return;
        {
            std::lock_guard lock(mutex);
            // Recorded before the answer goes out, so a client that has its answer can rely on
            // finding the request in requests().
            seen.push_back(*request);
        }
        LoopbackResponse response;
        try {
            // Runs without the lock, so a handler may take its time while requests() stays usable.
            // A standard exception becomes a 500 with its message as the body.
            response = handler(*request);
        } catch (const std::exception& error) {
            response = LoopbackResponse{500, {}, error.what()};
        }
        if (response.delay.count() > 0)
            pause(response.delay);
        // Leaves before a byte is sent, and under TLS also without the closing alert.
        if (response.close_without_answer || stopping)
            return;

        std::string head =
            "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
        bool has_length = false;
        for (const auto& [name, value] : response.headers) {
            const std::string lower = platform::ascii::lower(name);
            // A length or transfer encoding given by the handler stands as it is, so a test can
            // announce a length that differs from the body or send chunks it has framed itself.
            has_length = has_length || lower == "content-length" || lower == "transfer-encoding";
            head += name + ": " + value + "\r\n";
        }
        if (!has_length)
            head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        // A HEAD request gets the same headers, length included, but no body.
        if (connection.write_all(head) && request->method != "HEAD") {
            std::string_view body = response.body;
            // Size 0 means one piece. A 10-byte body with part size 4 goes out as 4, 4 and 2
            // bytes, with a pause after the first two pieces only.
            const std::size_t part = response.part_size > 0 ? response.part_size : body.size();
            while (!body.empty() && !stopping) {
                if (!connection.write_all(body.substr(0, part)))
                    break;
                body.remove_prefix(std::min(part, body.size()));
                if (!body.empty() && response.part_pause.count() > 0)
                    pause(response.part_pause);
            }
            // Keeps the connection open after the last byte, for clients that must cope with a
            // late close.
            if (response.hold_open.count() > 0)
                pause(response.hold_open);
        }
        connection.finish();
        ERR_clear_error();
    }

    // Returns nothing on a closed or timed-out connection, a malformed request line, a bad length
    // or an exceeded limit. Bytes received beyond the headers are kept as the start of the body.
    static std::optional<LoopbackRequest> read_request(Connection& connection) {
        std::string data;
        char buffer[16 * 1024];
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            // Checked before each read, so up to 16 KiB more can arrive: at most 80 KiB are held.
            if (data.size() > kMaxHeaderBytes)
                return std::nullopt;
            const long count = connection.read(buffer, sizeof buffer);
            if (count <= 0)
                return std::nullopt;
            data.append(buffer, static_cast<std::size_t>(count));
        }

        LoopbackRequest request;
        std::string_view head(data.data(), head_end);
        const auto line_end = head.find("\r\n");
        const std::string_view request_line = head.substr(0, line_end);
        const auto first_space = request_line.find(' ');
        // With no first space, npos + 1 wraps to 0 and this search finds nothing either, so the
        // check below covers both. For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which
        // gives the six-character target /a?b=1.
        const auto second_space = request_line.find(' ', first_space + 1);
        if (first_space == std::string_view::npos || second_space == std::string_view::npos)
            return std::nullopt;
        request.method = request_line.substr(0, first_space);
        request.target = request_line.substr(first_space + 1, second_space - first_space - 1);

        std::size_t content_length = 0;
        // A request line without headers has no line end here, because the search for the blank
        // line cut it off.
        std::string_view rest =
            line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        while (!rest.empty()) {
            const auto end = rest.find("\r\n");
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            std::string name = platform::ascii::lower(platform::ascii::trim(line.substr(0, colon), " \t"));
            std::string value(platform::ascii::trim(line.substr(colon + 1), " \t"));
            if (name == "content-length") {
                const auto parsed =
                    std::from_chars(value.data(), value.data() + value.size(), content_length);
                // The whole value must be a number that fits: "12x", "-1" and an overflowing value
                // all reject the request.
                if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size())
                    return std::nullopt;
            }
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        if (content_length > kMaxBodyBytes)
            return std::nullopt;

        // Skips the four bytes of the blank line that ends the headers.
        request.body = data.substr(head_end + 4);
        while (request.body.size() < content_length) {
            const long count = connection.read(buffer, sizeof buffer);
            if (count <= 0)
                return std::nullopt;
            request.body.append(buffer, static_cast<std::size_t>(count));
        }
        // Cuts off anything beyond the declared length. Without a Content-Length the body ends up
        // empty.
        request.body.resize(content_length);
        return request;
    }

    // Also called from a constructor that failed halfway, so the pipe and the thread may not exist
    // yet. The flag goes first, then the byte that ends a poll, then the shutdown that breaks a
    // blocked read or write.
    void stop() {
        stopping = true;
        if (stop_write) {
            const char byte = 1;
            (void)!::write(stop_write.get(), &byte, 1);
        }
        {
            std::lock_guard lock(mutex);
            if (connection_fd >= 0)
                ::shutdown(connection_fd, SHUT_RDWR);
        }
        if (thread.joinable())
            thread.join();
        // Closed only after the join, since the thread polls these descriptors until it ends.
        listen_fd.reset();
        stop_read.reset();
        stop_write.reset();
    }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, LoopbackTransport transport)
    : impl_(std::make_unique<Impl>()) {
    // A client that hangs up while we answer must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    impl_->handler = std::move(handler);
    impl_->transport = transport;
    try {
        // Both steps finish before the thread starts, so the port and the authority file are final
        // when the constructor returns.
        if (transport == LoopbackTransport::Https)
            impl_->set_up_tls();
        impl_->listen_on_loopback();
        impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the cleanup
        // happens here.
        impl_->stop();
        throw;
    }
}

LoopbackHttpServer::~LoopbackHttpServer() {
    impl_->stop();
}

std::string LoopbackHttpServer::base_url() const {
    const char* scheme = impl_->transport == LoopbackTransport::Https ? "https" : "http";
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t LoopbackHttpServer::port() const {
    return impl_->port;
}

std::filesystem::path LoopbackHttpServer::ca_file() const {
    // Empty for a plain HTTP server, since only the TLS setup writes the file.
    return impl_->ca_file;
}

std::vector<LoopbackRequest> LoopbackHttpServer::requests() const {
    // Returns a copy made under the lock, so the caller can walk through it while further requests
    // arrive.
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

// Each call in one program returns the same port. If setting it up throws, the next call tries
// again.
std::uint16_t unused_loopback_port() {
    // A port that was bound and released again may be handed to the next program that asks, and
    // with many tests running side by side one of their servers may take it before the refused
    // connection is tried. So the socket stays bound, never listening, for the life of the test
    // program: nobody else can take the port, and the system refuses every connection to it.
    static const std::uint16_t port = [] {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        (void)fd.release();  // held bound until the program ends
        return ntohs(address.sin_port);
    }();
    return port;
}

}  // namespace kestrelon::test_support
