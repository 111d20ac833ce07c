/*
 * Runs the HTTP client against loopback servers whose handlers are lambdas in the test, so both
 * ends of an exchange can be checked. A test builds the handler, gets a client from make_client,
 * calls send or stream, and then compares the returned response or error with the requests the
 * server recorded. Failures come back as values with a kind and a message, and several tests also
 * check that the message leaks no token or URL path. Limits on redirects, body size and time are
 * set through HttpClientOptions when the client is created. Table-driven suites cover the cases
 * that differ only in their input.
 */
#include "kestrelon/platform/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestrelon/test_support/loopback_http_server.hpp"
#include "kestrelon/test_support/temp_dir.hpp"

namespace kestrelon::platform {
namespace {

using namespace std::chrono_literals;
using test_support::LoopbackHttpServer;
using test_support::LoopbackRequest;
using test_support::LoopbackResponse;
using test_support::LoopbackTransport;

// Passed as the value of sensitive headers and then searched for in error messages. The text has
// to stay distinctive enough that no ordinary message contains it by chance.
constexpr const char* kToken = "tok-3f9a1c-very-secret";

// Uses EXPECT_TRUE because the ASSERT macros return without a value and do not compile in a
// function that returns one. The streamed error() is evaluated only when the check fails, which is
// the only case in which an error exists. After a failed creation the result is a null pointer.
std::unique_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    auto client = create_http_client(options);
    EXPECT_TRUE(client) << client.error().message;
    return client ? std::move(*client) : nullptr;
}

LoopbackResponse ok(std::string body) {
    return LoopbackResponse{200, {}, std::move(body)};
}

TEST(HttpClient, SendsGetWithHeadersAndReturnsTheResponse) {
    LoopbackHttpServer server([](const LoopbackRequest&) {
        return LoopbackResponse{201, {{"X-Reply", "yes"}, {"Content-Type", "application/json"}}, "{\"a\":1}"};
    });
    auto client = make_client();
    HttpRequest request;
    request.url = server.base_url() + "/backend/me?x=1";
    // The third field marks a header as sensitive; entries that leave it out are plain headers.
    // The redirect tests below show what the mark changes.
    request.headers = {{"Authorization", std::string("Bearer ") + kToken, true},
                       {"ChatGPT-Account-ID", "acct-1"},
                       {"Accept", "application/json"},
                       {"user-agent", "Kestrelon/0.1.0"}};
    auto response = client->send(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "{\"a\":1}");
    // Replies are looked up without regard to case: the server sent X-Reply and Content-Type, and
    // both are found under another spelling. An absent header gives nullopt, which keeps it
    // distinct from one that is present but empty.
    EXPECT_EQ(response->header("x-reply"), "yes");
    EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(response->header("missing"), std::nullopt);

    auto seen = server.requests();
    // An ASSERT, since the lines below index seen[0] and would read past the end of an empty list.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // The recorded target includes the query string, so this also proves that ?x=1 was not dropped
    // or re-encoded on the way.
    EXPECT_EQ(seen[0].target, "/backend/me?x=1");
    EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(seen[0].header("chatgpt-account-id"), "acct-1");
    EXPECT_EQ(seen[0].header("accept"), "application/json");
    EXPECT_EQ(seen[0].header("user-agent"), "Kestrelon/0.1.0");
}

// An Expect header would announce that the client holds the body back until the server answers 100
// Continue. The test proves that even a large upload goes out without that header.
TEST(HttpClient, SendsPostBodyWithoutWaitingForContinue) {
    LoopbackHttpServer server(
        [](const LoopbackRequest& request) { return ok("got " + request.body.substr(0, 5)); });
    auto client = make_client();
    HttpRequest request;
    request.method = "POST";
    request.url = server.base_url() + "/hook";
    // X-Empty checks that a header with an empty value is still sent. If the client left it out,
    // the lookup below would give nullopt instead of an empty string.
    request.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
    // 2 * 1024 * 1024 is 2,097,152 bytes, far more than one socket write usually takes, so the
    // comparison with the recorded body also covers sending in several parts.
    request.body = std::string(2 * 1024 * 1024, 'b');
    auto response = client->send(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "got bbbbb");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, request.body);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("x-empty"), "");
    EXPECT_EQ(seen[0].header("expect"), std::nullopt);
}

// One client sends both requests in turn, so this also shows that the method and body of one
// request do not carry over into the next.
TEST(HttpClient, SendsOtherMethodsAsGiven) {
    LoopbackHttpServer server([](const LoopbackRequest&) { return ok(""); });
    auto client = make_client();
    auto response = client->send(HttpRequest{"DELETE", server.base_url() + "/item", {}, ""});
    ASSERT_TRUE(response) << response.error().message;
    auto put = client->send(HttpRequest{"PUT", server.base_url() + "/item", {}, "v"});
    ASSERT_TRUE(put) << put.error().message;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].body, "v");
}

class HttpStatus : public testing::TestWithParam<long> {};

// An HTTP error status is not a failed send: 401 or 503 still gives a response with its status and
// body. The error side of the result is kept for exchanges that produced no usable response.
TEST_P(HttpStatus, IsPassedThroughWithItsBody) {
    const long status = GetParam();
    LoopbackHttpServer server([status](const LoopbackRequest&) {
        return LoopbackResponse{static_cast<int>(status), {}, "why"};
    });
    auto client = make_client();
    auto response = client->send(HttpRequest{"GET", server.base_url() + "/", {}, ""});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, "why");
}

// The generator turns 404 into Status404. GoogleTest accepts only letters, digits and underscores
// in such names and needs them to be unique, so a status may be listed only once.
INSTANTIATE_TEST_SUITE_P(Rows, HttpStatus, testing::Values(202L, 401L, 404L, 429L, 500L, 503L),
                         [](const auto& row) { return "Status" + std::to_string(row.param); });

// Handler shared by the two tests below. /loop points back at itself and so never ends, /from
// leads to /to in one hop, and every other target, /to included, gets the final 200.
LoopbackResponse redirecting(const LoopbackRequest& request) {
    if (request.target == "/loop")
        return LoopbackResponse{302, {{"Location", "/loop"}}, ""};
    if (request.target == "/from")
        return LoopbackResponse{302, {{"Location", "/to"}}, "moved"};
    return ok("arrived");
}

TEST(HttpClient, DoesNotFollowRedirectsByDefault) {
    LoopbackHttpServer server(redirecting);
    auto client = make_client();
    auto response = client->send(HttpRequest{"GET", server.base_url() + "/from", {}, ""});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("location"), "/to");
    // A single recorded request proves that /to was not fetched behind the caller's back; the
    // status alone would not show that.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, FollowsRedirectsWhenAskedUpToTheLimit) {
    LoopbackHttpServer server(redirecting);
    HttpClientOptions options;
    options.redirects = RedirectPolicy::Follow;
    // /from needs one hop and stays within the limit. /loop would go on for ever, so the limit of
    // 3 is what ends it, and the caller gets an error instead of the last 302.
    options.max_redirects = 3;
    auto client = make_client(options);
    auto response = client->send(HttpRequest{"GET", server.base_url() + "/from", {}, ""});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "arrived");
    // The 302 from /from carried a Location and the answer from /to has none. Finding one here
    // would mean that headers of an intermediate hop were mixed into the result.
    EXPECT_EQ(response->header("location"), std::nullopt) << "headers of the final response only";

    auto looping = client->send(HttpRequest{"GET", server.base_url() + "/loop", {}, ""});
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().kind, HttpErrorKind::Transport);
}

// One row of the redirect table: where the redirect leads, whether the X-Token header is marked
// sensitive, and whether the client is expected to go there.
struct RedirectCase {
    std::string name;
    bool to_other_site;  // another port on the loopback address, which is another origin
    bool sensitive;
    bool followed;

    // GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
    // failure output instead of a dump of its bytes.
    friend void PrintTo(const RedirectCase& row, std::ostream* out) { *out << row.name; }
};

class HttpRedirectWithSecrets : public testing::TestWithParam<RedirectCase> {};

// The client has to refuse the whole request when a sensitive header would reach another origin;
// going on without the header would fail this test. The same header may follow a redirect within
// its origin, and a plain header may go anywhere.
TEST_P(HttpRedirectWithSecrets, SensitiveHeadersNeverFollowARedirectToAnotherSite) {
    const RedirectCase& row = GetParam();
    // Declared before the server that redirects to it, because the address has to be known first.
    // Locals are destroyed in reverse order, so the string captured by reference also outlives the
    // handler that reads it.
    LoopbackHttpServer other([](const LoopbackRequest&) { return ok("other site"); });
    const std::string elsewhere = other.base_url() + "/landing";
    LoopbackHttpServer server([&elsewhere](const LoopbackRequest& request) {
        if (request.target == "/to-other")
            return LoopbackResponse{302, {{"Location", elsewhere}}, ""};
        if (request.target == "/to-same")
            return LoopbackResponse{307, {{"Location", "/landing"}}, ""};
        return ok("same site");
    });
    HttpClientOptions options;
    options.redirects = RedirectPolicy::Follow;
    auto client = make_client(options);
    HttpRequest request{"GET",
                        server.base_url() + (row.to_other_site ? "/to-other" : "/to-same"),
                        {{"X-Token", kToken, row.sensitive}, {"Accept", "application/json"}},
                        ""};
    auto response = client->send(request);

    if (!row.followed) {
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, HttpErrorKind::Transport);
        EXPECT_EQ(response.error().message.find(kToken), std::string::npos);
        // The server's own record is the real proof here: an error returned after the token had
        // already been sent would pass the checks above but not this one.
        EXPECT_TRUE(other.requests().empty()) << "the token reached the other site";
        return;
    }
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, row.to_other_site ? "other site" : "same site");
    const auto& landed = row.to_other_site ? other : server;
    // back() is needed because the landing server may have seen more than one request. On the same
    // site it records /to-same and then /landing, while the other site records only /landing.
    auto seen = landed.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target, "/landing");
    EXPECT_EQ(seen.back().header("x-token"), kToken);
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpRedirectWithSecrets,
                         testing::Values(RedirectCase{"SensitiveToOtherSiteIsRefused", true, true, false},
                                         RedirectCase{"SensitiveToSameSiteIsFollowed", false, true, true},
                                         RedirectCase{"PlainToOtherSiteIsFollowed", true, false, true}),
                         [](const auto& row) { return row.param.name; });

// One row: the target requested first and whether the chain that starts there is expected to reach
// its end.
struct SameOriginCase {
    std::string name;
    std::string start;  // the first target; the server's redirects lead on from there
    bool followed;

    friend void PrintTo(const SameOriginCase& row, std::ostream* out) { *out << row.name; }
};

class HttpSameOriginRedirects : public testing::TestWithParam<SameOriginCase> {};

// SameOrigin is stricter than Follow: scheme, host name and port must all stay the same, even
// though these requests carry no sensitive header. Each refused row but the one with too many hops
// changes exactly one of the three.
TEST_P(HttpSameOriginRedirects, FollowOnlyHttpsOnTheSameHostAndPort) {
    const SameOriginCase& row = GetParam();
    LoopbackHttpServer other([](const LoopbackRequest&) { return ok("other port"); },
                             LoopbackTransport::Https);
    // The handler needs the server's own address, which exists only once the server has been
    // constructed. It therefore captures this string by reference, and the string has to be filled
    // in before the first request is sent.
    std::string base;
    LoopbackHttpServer server(
        [&](const LoopbackRequest& request) {
            const std::string& target = request.target;
            if (target == "/same")
                return LoopbackResponse{302, {{"Location", base + "/landing"}}, ""};
            if (target == "/other-name") {
                std::string renamed = base;
                // The 9 is the length of 127.0.0.1. The new URL has the same port and differs only
                // in how the host is written, so the row shows that names are compared as text and
                // not by the address they resolve to.
                renamed.replace(renamed.find("127.0.0.1"), 9, "localhost");
                return LoopbackResponse{302, {{"Location", renamed + "/landing"}}, ""};
            }
            if (target == "/other-port")
                return LoopbackResponse{302, {{"Location", other.base_url() + "/landing"}}, ""};
            if (target == "/plain")
                return LoopbackResponse{302, {{"Location", "http" + base.substr(5) + "/landing"}}, ""};
            // Counts down by one for each redirect: substr(4) skips /hop, so /hop10 leads to /hop9
            // and so on until /hop0 answers. /hopN therefore takes exactly N redirects, and /hop10
            // and /hop11 sit on either side of the policy's limit.
            if (target.starts_with("/hop") && target != "/hop0") {
                const int hop = std::stoi(target.substr(4));
                return LoopbackResponse{302, {{"Location", "/hop" + std::to_string(hop - 1)}}, ""};
            }
            return ok("arrived");
        },
        LoopbackTransport::Https);
    base = server.base_url();
    HttpClientOptions options;
    options.redirects = RedirectPolicy::SameOrigin;
    options.max_redirects = 50;  // the policy's own limit of 10 still holds
    // Both hops of an accepted redirect use HTTPS, so without the server's own CA even the rows
    // that should be followed would fail in the handshake.
    options.ca_file_override = server.ca_file();
    auto client = make_client(options);
    auto response = client->send(HttpRequest{"GET", base + row.start, {}, ""});
    if (!row.followed) {
        ASSERT_FALSE(response);
        EXPECT_TRUE(other.requests().empty());
        return;
    }
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "arrived");
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpSameOriginRedirects,
                         testing::Values(SameOriginCase{"SameHostAndPort", "/same", true},
                                         SameOriginCase{"TenHops", "/hop10", true},
                                         SameOriginCase{"ElevenHops", "/hop11", false},
                                         SameOriginCase{"OtherHostName", "/other-name", false},
                                         SameOriginCase{"OtherPort", "/other-port", false},
                                         SameOriginCase{"PlainHttp", "/plain", false}),
                         [](const auto& row) { return row.param.name; });

// One row: the size of the decoded body, whether it is sent chunked, and whether it has to be
// refused.
struct CapCase {
    std::string name;
    std::size_t body_size;
    bool chunked;
    bool too_large;

    friend void PrintTo(const CapCase& row, std::ostream* out) { *out << row.name; }
};

class HttpBodyCap : public testing::TestWithParam<CapCase> {};

// The cap is inclusive: 4096 bytes pass and 4097 do not. Both are tried with and without chunking,
// because a declared length can be judged up front and a chunked body cannot.
TEST_P(HttpBodyCap, RefusesBodiesLargerThanTheCap) {
    const CapCase& row = GetParam();
    LoopbackHttpServer server([&row](const LoopbackRequest&) {
        std::string body(row.body_size, 'z');
        if (!row.chunked)
            return ok(body);
        // Without a declared length the cap can only be noticed while the body streams in.
        std::string chunked;
        // Cuts the body into pieces of at most 1000 bytes. 4097 bytes give four pieces of 1000 and
        // one of 97, with the sizes written as 3e8 and 61. The cap has to apply to the decoded
        // bytes, or this framing would push the 4096-byte row over it.
        for (std::size_t at = 0; at < body.size(); at += 1000) {
            const auto piece = body.substr(at, 1000);
            char size[16];
            // Chunk sizes are hexadecimal in the chunked coding. A decimal 1000 would be read as
            // 4096 and break the framing.
            std::snprintf(size, sizeof size, "%zx", piece.size());
            chunked += std::string(size) + "\r\n" + piece + "\r\n";
        }
        // The chunk of size zero marks the end of the body. Without it the client could not tell a
        // complete body from one that was cut off.
        chunked += "0\r\n\r\n";
        return LoopbackResponse{200, {{"Transfer-Encoding", "chunked"}}, chunked};
    });
    HttpClientOptions options;
    options.body_cap = 4096;
    auto client = make_client(options);
    auto response = client->send(HttpRequest{"GET", server.base_url() + "/", {}, ""});
    if (row.too_large) {
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, HttpErrorKind::TooLarge);
        // The status line arrived before the body was refused, so the error still reports it and a
        // caller can tell an oversized success from an oversized error page.
        EXPECT_EQ(response.error().status, 200);
    } else {
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body.size(), row.body_size);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpBodyCap,
                         testing::Values(CapCase{"ExactlyTheCap", 4096, false, false},
                                         CapCase{"OneByteOver", 4097, false, true},
                                         CapCase{"ChunkedExactlyTheCap", 4096, true, false},
                                         CapCase{"ChunkedOneByteOver", 4097, true, true},
                                         CapCase{"ChunkedFarOver", 100'000, true, true}),
                         [](const auto& row) { return row.param.name; });

// The server holds its answer for 10 s while the client allows 300 ms for the whole exchange, so
// the gap is wide enough that a slow machine does not change the outcome.
TEST(HttpClient, SlowAnswerIsATimeout) {
    LoopbackHttpServer server([](const LoopbackRequest&) {
        LoopbackResponse response = ok("late");
        response.delay = 10s;
        return response;
    });
    HttpClientOptions options;
    options.total_timeout = 300ms;
    auto client = make_client(options);
    HttpRequest request{
        "GET", server.base_url() + "/", {{"Authorization", std::string("Bearer ") + kToken, true}}, ""};
    auto response = client->send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout);
    EXPECT_EQ(response.error().message.find(kToken), std::string::npos);
}

// No server listens on the chosen port, so the failure happens before HTTP starts. The message
// must say something, yet contain neither the header's token nor the path of the URL.
TEST(HttpClient, RefusedPortIsAConnectFailure) {
    auto client = make_client();
    // Webhook URLs carry their secret in the path.
    HttpRequest request{
        "GET",
        "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/hooks/path-secret-77",
        {{"Authorization", std::string("Bearer ") + kToken, true}},
        ""};
    auto response = client->send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Connect);
    EXPECT_FALSE(response.error().message.empty());
    EXPECT_EQ(response.error().message.find(kToken), std::string::npos);
    EXPECT_EQ(response.error().message.find("path-secret-77"), std::string::npos);
}

// The connection is accepted and then dropped, which has to be told apart from a refused one: the
// request may already have reached the server, so the kind is Transport and not Connect.
TEST(HttpClient, ConnectionClosedWithoutAnswerIsATransportFailure) {
    LoopbackHttpServer server([](const LoopbackRequest&) {
        LoopbackResponse response;
        response.close_without_answer = true;
        return response;
    });
    auto client = make_client();
    auto response = client->send(HttpRequest{"GET", server.base_url() + "/", {}, ""});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Transport);
}

TEST(HttpClient, HttpsWorksWithTheTestCaAndFailsWithoutIt) {
    LoopbackHttpServer server([](const LoopbackRequest&) { return ok("secure"); }, LoopbackTransport::Https);
    ASSERT_TRUE(server.base_url().starts_with("https://127.0.0.1:"));

    HttpClientOptions trusting;
    trusting.ca_file_override = server.ca_file();
    auto response = make_client(trusting)->send(HttpRequest{"GET", server.base_url() + "/", {}, ""});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "secure");

    auto localhost = make_client(trusting)->send(
        HttpRequest{"GET", "https://localhost:" + std::to_string(server.port()) + "/", {}, ""});
    ASSERT_TRUE(localhost) << localhost.error().message;

    auto untrusted = make_client()->send(HttpRequest{"GET", server.base_url() + "/", {}, ""});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, HttpErrorKind::Connect);
    // The two are the trusted requests, one for each host name.
    EXPECT_EQ(server.requests().size(), 2u) << "the untrusted handshake never reached a request";
}

// The path in the options stays the same throughout and only the file behind it changes. Trust
// must follow the current content of the file, so a result remembered under its path would make
// the later steps fail.
TEST(HttpClient, ACaFileReplacedAtItsPathIsTrustedAfreshAndAMissingOneTrustsNothing) {
    LoopbackHttpServer first([](const LoopbackRequest&) { return ok("first"); }, LoopbackTransport::Https);
    LoopbackHttpServer second([](const LoopbackRequest&) { return ok("second"); }, LoopbackTransport::Https);
    const test_support::TempDir folder;
    const std::filesystem::path ca = folder.path() / "ca.pem";
    HttpClientOptions trusting;
    trusting.ca_file_override = ca;
    // Builds a new client for every request, so the test covers what a fresh client trusts and
    // says nothing about one that was already in use when the file changed.
    const auto get = [&](const LoopbackHttpServer& server) {
        return make_client(trusting)->send(HttpRequest{"GET", server.base_url() + "/", {}, ""});
    };

    std::filesystem::copy_file(first.ca_file(), ca);
    ASSERT_TRUE(get(first));
    ASSERT_FALSE(get(second));
    EXPECT_EQ(get(second).error().kind, HttpErrorKind::Connect);

    // Replaced as the system replaces its bundle: a new file renamed over the old one.
    std::filesystem::copy_file(second.ca_file(), folder.path() / "ca.pem.new");
    // The new file is complete before it is renamed, so the path leads to either the old bundle or
    // the new one and not to a half-written file.
    std::filesystem::rename(folder.path() / "ca.pem.new", ca);
    auto now_second = get(second);
    ASSERT_TRUE(now_second) << now_second.error().message;
    EXPECT_EQ(now_second->body, "second");
    // The new bundle replaces the old one and does not add to it, so the first server is no longer
    // trusted.
    EXPECT_FALSE(get(first));

    // With the file gone the client must fail. Falling back to the system's certificates or to the
    // bundle read earlier would hide the missing file.
    std::filesystem::remove(ca);
    auto without = get(second);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().kind, HttpErrorKind::Connect);
    // Each server answered only its one trusted request. The refused attempts ended in the
    // handshake and so left no record.
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
}

// One row holds a complete request with something invalid in it. An empty url stands for the
// address of the test's server, which is not known when the table is built.
struct RefusedCase {
    std::string name;
    HttpRequest request;

    friend void PrintTo(const RefusedCase& row, std::ostream* out) { *out << row.name; }
};

class HttpRefusedRequest : public testing::TestWithParam<RefusedCase> {};

TEST_P(HttpRefusedRequest, FailsBeforeAnythingIsSent) {
    LoopbackHttpServer server([](const LoopbackRequest&) { return ok(""); });
    // A copy, because the parameter is const and the url may still have to be filled in.
    HttpRequest request = GetParam().request;
    if (request.url.empty())
        request.url = server.base_url() + "/";
    auto response = make_client()->send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::InvalidRequest);
    // Several rows hide this word in a header value or a URL, so a message that quotes the
    // offending input would be caught here.
    EXPECT_EQ(response.error().message.find("secret"), std::string::npos) << response.error().message;
    EXPECT_TRUE(server.requests().empty());
}

// The NUL row gives its length, 7, because a string built from the bare literal would end at the
// NUL and become the valid value sec. Line breaks in a value matter because they would let it
// start a header of its own, as the X-Injected row tries to do.
INSTANTIATE_TEST_SUITE_P(
    Rows, HttpRefusedRequest,
    testing::Values(
        RefusedCase{"LineFeedInSensitiveValue",
                    {"GET", "", {{"Authorization", "Bearer secret\nX-Injected: 1", true}}, ""}},
        RefusedCase{"CarriageReturnInValue", {"GET", "", {{"ChatGPT-Account-ID", "acct\r\nX: secret"}}, ""}},
        RefusedCase{"NulInValue", {"GET", "", {{"X-Token", std::string("sec\0ret", 7), true}}, ""}},
        RefusedCase{"ColonInName", {"GET", "", {{"X-Bad:Name", "v"}}, ""}},
        RefusedCase{"SpaceInMethod", {"GE T", "", {}, ""}},
        RefusedCase{"UnsupportedScheme", {"GET", "ftp://127.0.0.1/secret", {}, ""}},
        RefusedCase{"NotAUrl", {"GET", "http://[::1/secret", {}, ""}}),
    [](const auto& row) { return row.param.name; });

// Each request has its own target, such as /t2r3, and the server echoes it. An answer delivered to
// the wrong thread is therefore noticed and not counted.
TEST(HttpClient, OneClientServesSeveralThreads) {
    LoopbackHttpServer server([](const LoopbackRequest& request) { return ok(request.target); });
    auto client = make_client();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        // The thread number is captured by value because the loop goes on changing it. Everything
        // else is captured by reference, which holds only because the threads are joined before
        // those locals go away.
        threads.emplace_back([&, thread] {
            for (int round = 0; round < 5; ++round) {
                const std::string target = "/t" + std::to_string(thread) + "r" + std::to_string(round);
                auto response = client->send(HttpRequest{"GET", server.base_url() + target, {}, ""});
                if (response && response->body == target)
                    ++good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // 4 threads with 5 rounds each make 20. Failed sends and mixed-up bodies are both left out of
    // the count, so either one shows up here.
    EXPECT_EQ(good.load(), 20);
}

// A total timeout of zero is refused when the client is created and not at the first send, so it
// cannot be mistaken for no limit.
TEST(HttpClient, RejectsUnusableOptions) {
    HttpClientOptions options;
    options.total_timeout = 0ms;
    EXPECT_FALSE(create_http_client(options));
}

}  // namespace
}  // namespace kestrelon::platform

namespace kestrelon::platform {
namespace {

TEST(HttpClientStream, HandsA2xxBodyOverInPiecesWithTheHeaders) {
    const std::string body(300'000, 'p');
    // 300,000 bytes in parts of 50,000 make six parts with a short pause between them, which gives
    // the client a reason to read more than once.
    LoopbackHttpServer server([&](const LoopbackRequest&) {
        return LoopbackResponse{
            .status = 200, .body = body, .part_size = 50'000, .part_pause = std::chrono::milliseconds(2)};
    });
    auto client = make_client();
    std::string received;
    std::size_t pieces = 0;
    std::optional<std::string> length;
    // The receiver gets the response head with every piece and returns true to go on. The head
    // already has its headers by then, so a receiver can read the length before it handles the
    // data.
    auto response = client->stream({"GET", server.base_url() + "/p", {}, ""},
                                   [&](const HttpResponse& head, std::string_view chunk) {
                                       length = head.header("content-length");
                                       received += chunk;
                                       ++pieces;
                                       return true;
                                   });
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    // The bytes went to the receiver only. Keeping them here as well would hold the whole download
    // in memory.
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(received, body);
    // Checks only for more than one piece, since the reads need not match the six parts the server
    // wrote.
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(length, "300000");
}

// An error page must not end up in what the receiver is writing, such as a file. The client
// collects it in the response as send does, and the receiver is not called at all.
TEST(HttpClientStream, KeepsAnErrorBodyOutOfTheSink) {
    LoopbackHttpServer server(
        [](const LoopbackRequest&) { return LoopbackResponse{.status = 404, .body = "gone"}; });
    auto client = make_client();
    bool called = false;
    auto response =
        client->stream({"GET", server.base_url() + "/p", {}, ""}, [&](const HttpResponse&, std::string_view) {
            called = true;
            return true;
        });
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "gone");
    EXPECT_FALSE(called);
}

TEST(HttpClientStream, EndsAtTheCapTheStallOrTheReceiversWish) {
    LoopbackHttpServer server([](const LoopbackRequest& request) {
        // Announces 5000 bytes, sends the 11 of the text and then keeps the connection open. The
        // client is left waiting for the rest, and the 20 s are long enough for the stall limit to
        // strike first.
        if (request.target == "/stall")
            return LoopbackResponse{.status = 200,
                                    .headers = {{"Content-Length", "5000"}},
                                    .body = "first bytes",
                                    .hold_open = std::chrono::seconds(20)};
        // 4000 is the hexadecimal chunk size and matches 0x4000, or 16,384 bytes. No length is
        // declared, so a cap of 1000 can be noticed only while the body arrives.
        return LoopbackResponse{.status = 200,
                                .headers = {{"Transfer-Encoding", "chunked"}},
                                .body = "4000\r\n" + std::string(0x4000, 'x') + "\r\n0\r\n\r\n"};
    });
    HttpClientOptions options;
    options.body_cap = 1000;
    options.stall_timeout = std::chrono::milliseconds(1200);
    auto client = make_client(options);
    const auto keep = [](const HttpResponse&, std::string_view) { return true; };
    auto capped = client->stream({"GET", server.base_url() + "/big", {}, ""}, keep);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, HttpErrorKind::TooLarge);
    // Uses a client with default options, because the cap of 1000 could end the transfer before
    // the receiver's false does.
    auto stopped = make_client()->stream({"GET", server.base_url() + "/big", {}, ""},
                                         [](const HttpResponse&, std::string_view) { return false; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "the receiver stopped the transfer");
    // A separate client without the small cap: the 5000 announced bytes would exceed 1000, and the
    // result could then be TooLarge instead of Timeout.
    HttpClientOptions stalling;
    stalling.stall_timeout = std::chrono::milliseconds(1200);
    auto stalled = make_client(stalling)->stream({"GET", server.base_url() + "/stall", {}, ""}, keep);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, HttpErrorKind::Timeout);
    // The message takes its number from stall_timeout, so changing the 1200 above means changing
    // it here too.
    EXPECT_EQ(stalled.error().message, "no data arrived for 1200 ms");
}

}  // namespace
}  // namespace kestrelon::platform
