/*
 * Drives HttpClient against in-process peers: StubServer answers with a chosen StubResponse and
 * records requests and connection counts, RawAnswerServer sends fixed bytes, SilentServer never
 * answers, and TestCa issues certificates for TLS cases. Calls go through client->send as
 * coroutines, either awaited on the fixture's io or spawned with use_future onto chosen
 * io_contexts or a thread pool. Error texts of the returned Result<HttpResponse> are mostly
 * compared exactly, so their wording is part of what is tested. The peer's counts of requests,
 * connections opened and connections closed show reuse of idle connections, their keeping per
 * event loop and when they close.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "support/await.hpp"
#include "support/stub_server.hpp"
#include "support/test_ca.hpp"

namespace account_web::net {
namespace {

namespace asio = boost::asio;
using boost::beast::http::verb;
using testing::StubResponse;
using testing::StubServer;
using namespace std::chrono_literals;

// Fills a StubResponse field by field; with close_after set, the stub closes the connection after
// answering, which the retry test relies on.
StubResponse reply(unsigned status, std::string body, bool close_after = false) {
    StubResponse response;
    response.status = status;
    response.body = std::move(body);
    response.close_after = close_after;
    return response;
}

// Unwraps create's Result; EXPECT_TRUE records a test failure, with the error text, when the
// options are refused.
std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    auto client = HttpClient::create(std::move(options));
    EXPECT_TRUE(client) << client.error().text;
    return *client;
}

// Waits up to a few seconds for what another thread (a stub's) does.
bool eventually(const std::function<bool()>& condition) {
    // Polls every 1 ms and returns false only once the condition has stayed false past the 5 s
    // deadline.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A GET run on `io` alone; a call waiting for another loop fails rather than hangs.
Result<HttpResponse> get_on(asio::io_context& io, HttpClient& client, const std::string& url) {
    auto call = asio::co_spawn(io, client.send({verb::get, url, {}, {}}), asio::use_future);
    // Lets run_for be used on an io that earlier calls ran until it stopped.
    io.restart();
    io.run_for(5s);
    // wait_for(0s) checks readiness without blocking, since get() on an unfinished future would
    // block.
    if (call.wait_for(0s) != std::future_status::ready) return fail("the call did not complete on its own loop");
    return call.get();
}

// 300 ms limits for connecting and for an answer; that figure appears in expected errors such as
// "timed out after 300 ms".
HttpClientOptions short_timeouts() {
    HttpClientOptions options;
    options.connect_timeout = 300ms;
    options.response_timeout = 300ms;
    return options;
}

class HttpClientTest : public ::testing::Test {
protected:
    Result<HttpResponse> send(HttpRequest request) { return testing::await(io, client->send(std::move(request))); }
    Result<HttpResponse> get(const std::string& url) { return send({verb::get, url, {}, {}}); }

    asio::io_context io;
    // Declared after io, so it is destroyed first; tests that need other options replace it.
    std::shared_ptr<HttpClient> client = make_client(short_timeouts());
};

TEST_F(HttpClientTest, SendsTheRequestAsGivenAndReturnsTheWholeAnswer) {
    // Answers every request with 201, a JSON body and a Request-Id header.
    StubServer peer([](const auto&) {
        return StubResponse{201, R"({"id":"cs_1"})", "application/json", {{"Request-Id", "req_9"}}};
    });
    auto response = send({verb::post,
                          peer.base_url() + "/v1/checkout/sessions?expand=x",
                          {{"Authorization", "Bearer sk_test"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                          "mode=subscription&quantity=1"});

    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 201u);
    EXPECT_EQ(response->body, R"({"id":"cs_1"})");
    // Header lookup ignores case, so "request-id" finds "Request-Id"; an absent header gives
    // nullopt.
    EXPECT_EQ(response->header("request-id"), "req_9");
    EXPECT_EQ(response->header("X-Absent"), std::nullopt);
    auto seen = peer.requests().at(0);
    EXPECT_EQ(seen.method, verb::post);
    // The target keeps the path and query exactly as the URL gave them.
    EXPECT_EQ(seen.target, "/v1/checkout/sessions?expand=x");
    // Host is sent with the stub's port, taken from the URL.
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk_test");
    EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.body, "mode=subscription&quantity=1");
}

TEST_F(HttpClientTest, ErrorStatusIsAnAnswerNotAFailure) {
    StubServer peer([](const auto&) { return reply(502, "bad gateway"); });
    auto response = get(peer.base_url());
    // A 502 comes back as a successful Result with status 502, and a URL with no path is sent with
    // target "/".
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 502u);
    EXPECT_EQ(peer.requests().at(0).target, "/");
}

TEST_F(HttpClientTest, ReusesAKeptAliveConnection) {
    StubServer peer([](const auto&) { return reply(200, "{}"); });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(peer.base_url() + "/users"));
    EXPECT_EQ(peer.request_count(), 3u);
    // Three requests in turn share one connection.
    EXPECT_EQ(peer.connection_count(), 1u);
}

// Each event loop keeps the connections it opened busy with its own callers: a connection answers on the
// thread of the loop that opened it, so lending it to another loop costs a thread hop per completion.
TEST(HttpClientAffinity, PrefersAnIdleConnectionOpenedOnTheCallersEventLoop) {
    // "/slow" sleeps 200 ms, keeping the first connection busy, so the request from the other loop
    // must open a second one.
    StubServer peer([](const testing::RecordedRequest& request) {
        if (request.target == "/slow") std::this_thread::sleep_for(200ms);
        return reply(200, request.target);
    });
    asio::io_context own, other;  // outlive the client, whose idle connections they serve
    auto client = make_client();
    // Runs an io_context on a new thread; the work guard keeps run() going when there is nothing
    // to do, until stop().
    auto running = [](asio::io_context& io) {
        return std::thread([&io] {
            auto work = asio::make_work_guard(io);
            io.run();
        });
    };
    std::thread own_thread = running(own), other_thread = running(other);
    // Two connections: the own loop's first, then the other loop's, last to go idle and so the most recent.
    auto first = asio::co_spawn(own, client->send({verb::get, peer.base_url() + "/slow", {}, {}}), asio::use_future);
    while (peer.request_count() == 0) std::this_thread::sleep_for(1ms);
    auto second = asio::co_spawn(other, client->send({verb::get, peer.base_url() + "/", {}, {}}), asio::use_future);
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    ASSERT_EQ(peer.connection_count(), 2u);

    // With the other loop stopped, a call on the own loop completes only on a connection of its own.
    other.stop();
    other_thread.join();
    for (int i = 0; i < 3; ++i) {
        auto call =
            asio::co_spawn(own, client->send({verb::get, peer.base_url() + "/again", {}, {}}), asio::use_future);
        // A call on a connection of the stopped loop would never complete, so the 2 s wait is what
        // detects it.
        ASSERT_EQ(call.wait_for(2s), std::future_status::ready) << "the call went to the other loop's connection";
        ASSERT_TRUE(call.get());
    }
    // No connection was opened: own's idle connection served all three calls.
    EXPECT_EQ(peer.connection_count(), 2u);
    own.stop();
    own_thread.join();
    client.reset();
}

// Each loop keeps its own idle connections, up to the limit per origin: a caller never takes another loop's
// (its socket is registered with that loop's reactor), and one loop's idle connections take no room of another's.
TEST(HttpClientAffinity, EachLoopKeepsItsOwnIdleConnectionsUpToTheLimit) {
    StubServer peer([](const auto&) { return reply(200, "{}"); });
    HttpClientOptions options;
    // One idle connection kept per origin; the rest of the test shows the limit applies per loop.
    options.max_idle_per_origin = 1;
    auto client = make_client(options);
    asio::io_context a, b;
    // Two overlapping calls on one loop need two connections; once both finish, only one may stay
    // idle under the limit of 1.
    auto two_at_once = [&](asio::io_context& io) {
        auto first = asio::co_spawn(io, client->send({verb::get, peer.base_url(), {}, {}}), asio::use_future);
        auto second = asio::co_spawn(io, client->send({verb::get, peer.base_url(), {}, {}}), asio::use_future);
        io.restart();
        io.run_for(5s);
        ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
        EXPECT_TRUE(first.get());
        EXPECT_TRUE(second.get());
    };
    two_at_once(a);
    two_at_once(b);
    // Each of the two loops opened two connections, four in all.
    EXPECT_EQ(peer.connection_count(), 4u);
    EXPECT_TRUE(eventually([&] { return peer.closed_connection_count() == 2; }));  // one over the limit on each

    // Alternating loops each reuse their own kept connection and none opens, so b's idle
    // connection took no room from a's.
    for (auto* io : {&a, &b, &a, &b}) ASSERT_TRUE(get_on(*io, *client, peer.base_url()));
    EXPECT_EQ(peer.connection_count(), 4u);
}

// Idle connections close with whichever ends first, the client or the event loop that opened them; the other
// goes on, or ends later, without touching them.
TEST(HttpClientLifetime, IdleConnectionsCloseWithTheClientOrTheirLoopWhicheverEndsFirst) {
    StubServer peer([](const auto&) { return reply(200, "{}"); });
    // Waits for the stub's closed count to reach exactly count, since a close is seen on the
    // stub's thread.
    auto closed = [&](std::size_t count) {
        return eventually([&] { return peer.closed_connection_count() == count; });
    };
    {
        SCOPED_TRACE("the client ends first, on another thread than its loop's, which keeps running");
        asio::io_context io;
        auto client = make_client();
        // Leaves one idle connection that io opened.
        ASSERT_TRUE(get_on(io, *client, peer.base_url()));
        auto work = asio::make_work_guard(io);
        io.restart();
        std::thread loop([&io] { io.run(); });
        // Ending the client from the main thread while io runs on loop must close that idle
        // connection.
        client.reset();
        EXPECT_TRUE(closed(1));
        work.reset();
        loop.join();
    }
    {
        SCOPED_TRACE("the loop ends first; the client goes on serving another loop, then ends");
        auto client = make_client();
        auto io = std::make_unique<asio::io_context>();
        ASSERT_TRUE(get_on(*io, *client, peer.base_url()));
        // Destroying the io_context alone closes the idle connection it served; the client lives
        // on.
        io.reset();
        EXPECT_TRUE(closed(2));
        asio::io_context next;
        // The second call on next reuses the connection the first opened, making three in all.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(get_on(next, *client, peer.base_url()));
        EXPECT_EQ(peer.connection_count(), 3u);
        client.reset();
        EXPECT_TRUE(closed(3));
    }
}

// A loop keeps a client's idle connections apart from those of a client that ended before it.
TEST_F(HttpClientTest, ClientMadeAfterAnotherEndedReusesItsOwnConnections) {
    StubServer peer([](const auto&) { return reply(200, "{}"); });
    // The new client opens one connection of its own and reuses it for all three calls: two
    // connections in all.
    ASSERT_TRUE(get(peer.base_url()));
    client.reset();
    client = make_client(short_timeouts());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(peer.base_url()));
    EXPECT_EQ(peer.connection_count(), 2u);
}

TEST_F(HttpClientTest, ConnectionIdleLongerThanTheLimitIsClosedNotReused) {
    auto options = short_timeouts();
    // 50 ms idle limit; the 100 ms sleep below makes the first connection too old to reuse.
    options.max_idle_time = 50ms;
    client = make_client(options);
    StubServer peer([](const auto&) { return reply(200, "{}"); });
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(get(peer.base_url()));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(get(peer.base_url()));
    EXPECT_EQ(peer.connection_count(), 2u);
    // A second connection was opened and the stale one is closed.
    EXPECT_TRUE(eventually([&] { return peer.closed_connection_count() == 1; }));
}

TEST_F(HttpClientTest, RefusedConnectionIsReported) {
    // A port with nothing listening, so the connection is refused.
    auto port = testing::unused_port();
    auto response = get("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, "cannot reach 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST_F(HttpClientTest, NameThatCannotBeResolvedIsReported) {
    // Two look-ups side by side on one loop, each with its own outcome.
    auto first =
        asio::co_spawn(io, client->send({verb::get, "https://portal-peer.invalid/v1", {}, {}}), asio::use_future);
    auto second =
        asio::co_spawn(io, client->send({verb::get, "https://other-peer.invalid/v1", {}, {}}), asio::use_future);
    io.run();
    // Each error names its own host, so the two concurrent look-ups on one loop do not mix their
    // results.
    for (auto [answer, host] : {std::pair{first.get(), "portal-peer.invalid"}, {second.get(), "other-peer.invalid"}}) {
        ASSERT_FALSE(answer) << host;
        EXPECT_TRUE(answer.error().text.starts_with("cannot resolve " + std::string(host) + ": "))
            << answer.error().text;
    }
}

TEST_F(HttpClientTest, PeerThatNeverAnswersTimesOut) {
    testing::SilentServer peer;
    auto started = std::chrono::steady_clock::now();
    auto response = get(peer.base_url() + "/admin");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text,
              "no answer from 127.0.0.1:" + std::to_string(peer.port()) + ": timed out after 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(HttpClientTest, OversizedAnswerIsRefused) {
    HttpClientOptions options;
    // A 4096-byte body against a 1024-byte limit; this client uses default timeouts.
    options.max_response_bytes = 1024;
    client = make_client(options);
    StubServer peer([](const auto&) { return reply(200, std::string(4096, 'x')); });
    auto response = get(peer.base_url());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text,
              "answer from 127.0.0.1:" + std::to_string(peer.port()) + " is larger than 1024 bytes");
}

// Answers a broken or hostile peer may give. Each ends that one exchange with a readable error, and the same
// event loop goes on to serve the next request.
TEST_F(HttpClientTest, HostileAnswerIsAnErrorAndTheLoopKeepsServing) {
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The cases are a trailer field near 64 KiB, 2000 small trailer fields, a 40 000-byte chunk
    // extension with no line end, a header field near 64 KiB, a chunk size too large for 64 bits,
    // and a non-HTTP greeting.
    struct Case {
        std::string_view name;
        std::string answer;
        std::string error;  // after "127.0.0.1:PORT"
    } cases[] = {
        {"trailer field of 64 KiB", chunked_head + "2\r\n{}\r\n0\r\nX: " + std::string(65'534, 'a') + "\r\n\r\n",
         " has oversized trailers or chunk headers"},
        {"many trailer fields",
         chunked_head + "0\r\n" +
             [] {
                 std::string fields;
                 for (int i = 0; i < 2000; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
                 return fields;
             }() +
             "\r\n",
         " has oversized trailers or chunk headers"},
        {"chunk size line without end", chunked_head + "2;ext=" + std::string(40'000, 'e'),
         " has oversized trailers or chunk headers"},
        {"header field of 64 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(65'534, 'a') + "\r\n\r\n",
         " has oversized headers"},
        {"chunk size past 64 bits", chunked_head + "fffffffffffffffffff\r\n", ": bad chunk"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", ": bad version"},
    };
    for (const auto& c : cases) {
        testing::RawAnswerServer peer(c.answer);
        auto response = get(peer.base_url() + "/v1/checkout/sessions");
        ASSERT_FALSE(response) << c.name;
        std::string peer_name = "127.0.0.1:" + std::to_string(peer.port());
        auto text = response.error().text;
        // Accepts the error with or without "malformed " in front; the part after the peer name
        // must match the case.
        EXPECT_TRUE(text == "answer from " + peer_name + c.error ||
                    text == "malformed answer from " + peer_name + c.error)
            << c.name << ": " << text;

        // A fresh healthy stub after each bad answer shows that the same io still serves requests.
        StubServer healthy([](const auto&) { return reply(200, "{}"); });
        auto next = get(healthy.base_url());
        ASSERT_TRUE(next) << c.name << ": " << next.error().text;
    }
}

TEST_F(HttpClientTest, ChunkedAnswerWithTrailersWithinTheBudgetIsRead) {
    // Chunks of 3 and 4 bytes join into {"a":1}; an 8 000-byte trailer is accepted, where one of
    // 65 534 bytes was refused above.
    testing::RawAnswerServer peer(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\nX-Checksum: " +
        std::string(8'000, 'c') + "\r\n\r\n");
    auto response = get(peer.base_url());
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, R"({"a":1})");
}

TEST_F(HttpClientTest, AnswerEndedByTheCloseIsRead) {
    // No Content-Length and no chunking, so the body runs until the peer closes.
    testing::RawAnswerServer peer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the close");
    auto response = get(peer.base_url());
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "until the close");
}

TEST_F(HttpClientTest, AnswerCutShortIsAnError) {
    // Content-Length says 100, but only the 5 bytes "short" come before the close.
    testing::RawAnswerServer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    auto response = get(peer.base_url());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, "no answer from 127.0.0.1:" + std::to_string(peer.port()) + ": partial message");
}

TEST_F(HttpClientTest, RefusesUrlsItMustNotCall) {
    // An http URL to a host that is not loopback, another scheme, a relative path and free text
    // all get the same refusal.
    for (std::string url : {"http://example.com/v1/charges", "ftp://127.0.0.1/", "/relative", "not a url"}) {
        auto response = get(url);
        ASSERT_FALSE(response) << url;
        EXPECT_EQ(response.error().text, "refused URL: must be https (http only for a loopback host)") << url;
    }
}

TEST_F(HttpClientTest, RefusesHeaderValuesWithLineBreaks) {
    StubServer peer([](const auto&) { return reply(200, "{}"); });
    auto response = send({verb::get, peer.base_url(), {{"Authorization", "Bearer t\r\nX-Admin: 1"}}, {}});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, "refused request: a header holds a line break");
    // The refusal happens before sending: the stub counts no request.
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(HttpClientTest, ConcurrentCallersOnManyThreadsEachGetTheirOwnAnswer) {
    StubServer peer([](const testing::RecordedRequest& request) { return reply(200, request.target); });
    // Calls are spawned onto a four-thread pool instead of io, so they run concurrently on its
    // threads.
    asio::thread_pool pool(4);
    std::vector<std::future<Result<HttpResponse>>> answers;
    for (int i = 0; i < 40; ++i)
        answers.push_back(asio::co_spawn(
            pool, client->send({verb::get, peer.base_url() + "/n/" + std::to_string(i), {}, {}}), asio::use_future));
    for (int i = 0; i < 40; ++i) {
        auto response = answers[i].get();
        ASSERT_TRUE(response) << response.error().text;
        // Each body echoes its own target, so an answer given to the wrong caller shows as a
        // mismatch.
        EXPECT_EQ(response->body, "/n/" + std::to_string(i));
    }
    EXPECT_EQ(peer.request_count(), 40u);
    client.reset();  // its idle connections belong to the pool's threads
    pool.join();
}

TEST(HttpClientCreate, MissingCaFileIsAnError) {
    HttpClientOptions options;
    options.extra_ca_file = "/nonexistent/ca.pem";
    auto client = HttpClient::create(options);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().text.starts_with("cannot load CA certificates from /nonexistent/ca.pem"));
}

// TLS peers whose certificates come from a CA made for the test run.
class HttpClientTlsTest : public HttpClientTest {
protected:
    // A client that also trusts the test CA's file, with the short timeouts.
    std::shared_ptr<HttpClient> trusting_client() {
        auto options = short_timeouts();
        options.extra_ca_file = ca.ca_file();
        return make_client(options);
    }

    testing::TestCa ca;
};

TEST_F(HttpClientTlsTest, CertificateFromTheExtraCaIsAccepted) {
    StubServer peer([](const auto&) { return reply(200, "secure"); },
                    ca.issue("peer", {"DNS:localhost", "IP:127.0.0.1"}));
    client = trusting_client();
    for (std::string host : {"127.0.0.1", "localhost", "127.0.0.1"}) {
        auto response = get("https://" + host + ":" + std::to_string(peer.port()) + "/realms/r");
        ASSERT_TRUE(response) << host << ": " << response.error().text;
        EXPECT_EQ(response->body, "secure");
    }
    EXPECT_EQ(peer.connection_count(), 2u);  // one per origin, kept alive
}

TEST_F(HttpClientTlsTest, CertificateFromAnUnknownCaIsRefused) {
    StubServer peer([](const auto&) { return reply(200, "secure"); },
                    ca.issue("peer", {"DNS:localhost", "IP:127.0.0.1"}));
    // The fixture's client lacks the test CA, so verification fails at the handshake and no
    // request reaches the stub.
    auto response = get(peer.base_url() + "/");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, "cannot reach 127.0.0.1:" + std::to_string(peer.port()) +
                                         ": TLS handshake failed: certificate refused: unable to get local issuer "
                                         "certificate");
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(HttpClientTlsTest, CertificateForAnotherHostIsRefused) {
    // The certificate names only elsewhere.example, so both an IP and a hostname fail, each with
    // its own mismatch reason.
    StubServer peer([](const auto&) { return reply(200, "secure"); }, ca.issue("elsewhere", {"DNS:elsewhere.example"}));
    client = trusting_client();
    for (auto [host, reason] : {std::pair{"127.0.0.1", "IP address mismatch"}, {"localhost", "hostname mismatch"}}) {
        auto response = get("https://" + std::string(host) + ":" + std::to_string(peer.port()) + "/");
        ASSERT_FALSE(response) << host;
        EXPECT_TRUE(
            response.error().text.ends_with(std::string("TLS handshake failed: certificate refused: ") + reason))
            << response.error().text;
    }
    EXPECT_EQ(peer.request_count(), 0u);
}

// A peer may close a kept-alive connection right after answering. A GET or PUT sent within a second of the
// previous answer goes out on that connection unchecked and, finding it closed, once more on a new one; a POST,
// which cannot be repeated once sent, is given only a connection found open. Each request reaches the peer once.
TEST_F(HttpClientTlsTest, RequestAfterThePeerClosedTheIdleConnectionGoesOutOnceOnANewOne) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        std::optional<testing::TlsFiles> files;
        // A certificate for the loopback IP only, used on the TLS pass.
        if (tls) files = ca.issue("peer", {"IP:127.0.0.1"});
        // close_after is true: the stub closes each connection right after its answer.
        StubServer peer([](const auto&) { return reply(200, "{}", true); }, files);
        client = trusting_client();
        std::size_t answered = 0;
        for (auto method : {verb::get, verb::get, verb::put, verb::post, verb::get}) {
            // The stub's close has landed before the next request starts, so that request finds it.
            ASSERT_TRUE(eventually([&] { return peer.closed_connection_count() == answered; }));
            auto response = send({method, peer.base_url() + "/v1/customers", {}, "name=a"});
            ASSERT_TRUE(response) << response.error().text;
            ++answered;
            // Both counts rise by one per request: no request went out twice, and none reused a
            // closed connection.
            EXPECT_EQ(peer.request_count(), answered);
            EXPECT_EQ(peer.connection_count(), answered);
        }
    }
}

TEST_F(HttpClientTlsTest, HandshakeWithAPeerThatNeverAnswersTimesOut) {
    testing::SilentServer peer;
    auto response = get("https://127.0.0.1:" + std::to_string(peer.port()) + "/");
    ASSERT_FALSE(response);
    // With TLS, a silent peer makes the handshake, not the answer, hit the 300 ms limit.
    EXPECT_EQ(response.error().text, "cannot reach 127.0.0.1:" + std::to_string(peer.port()) +
                                         ": TLS handshake failed: timed out after 300 ms");
}

}  // namespace
}  // namespace account_web::net
