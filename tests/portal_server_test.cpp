/*
 * Drives a real portal server over loopback TCP and checks the bytes it sends back: routing and
 * status codes, security headers, the session gate, static files kept inside their folder, size
 * and connection limits, malformed and smuggling-style framing, HEAD and Expect handling,
 * keep-alive, and graceful shutdown. Most tests use the PortalServer fixture, which wraps
 * test_settings in an AppState through state_with and starts a RunningPortal whose port feeds
 * http_call or raw_exchange. Tests that need other settings or limits build their own
 * RunningPortal. The raw-socket tests write exact bytes so the server sees framing a well-behaved
 * client library would never produce.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/build_state.hpp"
#include "portal/session.hpp"
#include "support/running_portal.hpp"
#include "support/stripe_stub.hpp"

namespace account_web::testing {
namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;

// Sets only the settings, shared as const, and leaves the AppState's other members
// default-constructed. The pipelined shutdown test uses app::build_state instead, because its
// checkout has to reach the Stripe stub.
portal::AppState state_with(portal::Settings settings) {
    portal::AppState state;
    state.settings = std::make_shared<const portal::Settings>(std::move(settings));
    return state;
}

// Member order matters here. settings is declared before portal, so it is initialized first, and
// the portal runs with the same values that session_cookie later signs with.
class PortalServer : public ::testing::Test {
protected:
    portal::Settings settings = test_settings();
    RunningPortal portal{state_with(settings)};

    // Sends a GET with optional extra headers to this fixture's portal and returns the whole
    // parsed response.
    HttpResponse get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return http_call(portal.port(), {http::verb::get, std::move(target), std::move(headers)});
    }
};

TEST_F(PortalServer, SignedInUserGetsTheBillingPage) {
    auto cookie = session_cookie({.sub = "kc-1", .plan = "pro"}, settings);
    // A query string must not change routing, so both targets are expected to render the same
    // page.
    for (std::string target : {"/billing", "/billing?success=1"}) {
        // An unrelated cookie placed before the session cookie checks that the session is picked
        // out of a list of cookies.
        auto response = get(target, {{"Cookie", "theme=dark; " + cookie}});
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response[http::field::content_type], "text/html; charset=utf-8");
        EXPECT_EQ(response[http::field::cache_control], "no-store");
        EXPECT_EQ(response[http::field::x_frame_options], "DENY");
        // Together with Cache-Control and X-Frame-Options, this keeps the billing page out of
        // caches and out of frames on other sites.
        EXPECT_EQ(response["Content-Security-Policy"], "frame-ancestors 'none'");
        // The plan claim from the cookie shows up in the page, which proves the session was
        // actually decoded and not just found.
        EXPECT_NE(response.body().find("<p>pro</p>"), std::string::npos);
        EXPECT_NE(response.body().find(R"(href="/billing/portal")"), std::string::npos);
    }
}

TEST_F(PortalServer, RequestsWithoutAValidSessionGoToSignIn) {
    // A TTL of minus one second gives a token that is already expired when issued.
    auto expired =
        "session=" + portal::session::issue({.sub = "kc-1"}, settings.session_secret, std::chrono::seconds(-1));
    // The claims are fine, but the token is signed with another secret, so only the signature
    // check can reject it.
    auto foreign = "session=" +
                   portal::session::issue({.sub = "kc-1"}, "another-secret-0123456789abcdef!!", std::chrono::hours(1));
    // An empty entry sends the request with no Cookie header at all, as the check below arranges.
    for (const std::string& cookie : std::vector<std::string>{"", expired, foreign, "session=garbage"}) {
        // Every guarded route, the POST included, must answer 303 to the sign-in page.
        for (auto [method, target] : {std::pair{http::verb::get, "/billing"},
                                      {http::verb::post, "/billing/checkout"},
                                      {http::verb::get, "/billing/portal"}}) {
            HttpCall call{method, target};
            if (!cookie.empty()) call.headers = {{"Cookie", cookie}};
            auto response = http_call(portal.port(), call);
            EXPECT_EQ(response.result_int(), 303) << target << " " << cookie;
            EXPECT_EQ(response[http::field::location], "/auth/login");
        }
    }
}

TEST_F(PortalServer, UnknownPathIs404AndWrongMethodIs405WithAllow) {
    EXPECT_EQ(get("/nowhere").result_int(), 404);
    // %62 is a percent-encoded 'b'. The router must not decode it into /billing, so the path
    // counts as unknown.
    EXPECT_EQ(get("/%62illing").result_int(), 404);
    auto wrong = http_call(portal.port(), {http::verb::post, "/billing"});
    EXPECT_EQ(wrong.result_int(), 405);
    // The 405 lists the methods that are allowed, and /billing accepts HEAD wherever it accepts
    // GET.
    EXPECT_EQ(wrong[http::field::allow], "GET, HEAD");
    auto webhook = get("/billing/webhook");
    EXPECT_EQ(webhook.result_int(), 405);
    EXPECT_EQ(webhook[http::field::allow], "POST");
    // nosniff is expected even on error answers.
    EXPECT_EQ(webhook["X-Content-Type-Options"], "nosniff");
}

// With the fixture's settings the portal is not loopback-only, so the development sign-in route
// does not exist and answers 404, not 405.
TEST_F(PortalServer, DevelopmentSignInIsAbsentOutsideLoopback) { EXPECT_EQ(get("/auth/login").result_int(), 404); }

TEST(PortalServerLoopback, DevelopmentSignInSetsAWorkingSessionCookie) {
    auto settings = test_settings();
    // A loopback public origin turns on development sign-in. Per the settings tests, the listen
    // address must also be loopback, as it is by default.
    settings.public_origin = "http://127.0.0.1:8080";
    RunningPortal portal{state_with(settings)};
    EXPECT_EQ(http_call(portal.port(), {http::verb::get, "/auth/login"}).result_int(), 200);
    // In form encoding '+' stands for a space, so the subject sent is "dev user".
    auto login = http_call(portal.port(), {http::verb::post,
                                           "/auth/login",
                                           {{"Content-Type", "application/x-www-form-urlencoded"}},
                                           "sub=dev+user&plan=pro"});
    ASSERT_EQ(login.result_int(), 303);
    // Set-Cookie carries attributes after the first ';'. Only the name=value part before it is
    // sent back below as a Cookie.
    std::string cookie(login[http::field::set_cookie]);
    // The attributes are checked as substrings, so their order in the header does not matter.
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
    auto page =
        http_call(portal.port(), {http::verb::get, "/billing", {{"Cookie", cookie.substr(0, cookie.find(';'))}}});
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_NE(page.body().find("<p>pro</p>"), std::string::npos);
}

TEST_F(PortalServer, StaticFilesAreServedWithTheirTypes) {
    auto css = get("/static/portal.css");
    EXPECT_EQ(css.result_int(), 200);
    EXPECT_EQ(css[http::field::content_type], "text/css; charset=utf-8");
    EXPECT_EQ(css["X-Content-Type-Options"], "nosniff");
    // Frame protection is expected on pages only. Static assets get nosniff without
    // X-Frame-Options.
    EXPECT_EQ(css.find(http::field::x_frame_options), css.end());
    EXPECT_EQ(get("/static/favicon.svg")[http::field::content_type], "image/svg+xml");
    // For the binary icons only the status and the content type are checked, not the bytes.
    for (auto [target, type] : {std::pair{"/static/favicon.ico", "image/x-icon"},
                                {"/static/apple-touch-icon.png", "image/png"},
                                {"/static/og.png", "image/png"}}) {
        auto icon = get(target);
        EXPECT_EQ(icon.result_int(), 200) << target;
        EXPECT_EQ(icon[http::field::content_type], type) << target;
    }
}

TEST(PortalStatic, NoPathLeavesTheStaticFolder) {
    // The process id keeps test runs that happen at the same time from sharing one directory.
    auto root = std::filesystem::temp_directory_path() / ("static-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "public" / "css");
    std::ofstream(root / "public" / "css" / "a.css") << "a{}";
    std::ofstream(root / "secret.txt") << "secret";
    // secret.txt lies outside the served folder and link.txt points at it, so serving that symlink
    // would leak the file.
    std::filesystem::create_symlink(root / "secret.txt", root / "public" / "link.txt");
    auto settings = test_settings();
    settings.static_dir = (root / "public").string();
    {
        RunningPortal portal{state_with(settings)};
        EXPECT_EQ(http_call(portal.port(), {http::verb::get, "/static/css/a.css"}).body(), "a{}");
        // Each target tries a different way out: plain or percent-encoded dot segments in either
        // case, encoded slashes, absolute paths, the symlink, the bare folder and a malformed
        // escape. Each must get 404 with none of the file's content.
        for (std::string target :
             {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt",
              "/static/css/../../secret.txt", "/static/%2E%2E%2Fsecret.txt", "/static/link.txt", "/static//etc/passwd",
              "/static/%2fetc%2fpasswd", "/static/css%2f..%2f..%2fsecret.txt", "/static/", "/static/%zz"}) {
            auto response = http_call(portal.port(), {http::verb::get, target});
            EXPECT_EQ(response.result_int(), 404) << target;
            EXPECT_EQ(response.body().find("secret"), std::string::npos) << target;
        }
    }
    // This runs after the inner scope has closed, so the portal has stopped before its folder is
    // removed.
    std::filesystem::remove_all(root);
}

// Writes the bytes unchanged, then reads until the server closes the connection. The read's error
// only ends the loop, so whatever arrived before the close is returned. Because it waits for a
// close, each caller depends on the server closing after its answer.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(bytes));
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
}

TEST_F(PortalServer, OversizedBodiesAreRefusedFromTheirHead) {
    // Only the heads are sent: the refusal must not wait for a body it will not take.
    struct Case {
        std::string head;
        bool refused;
    };
    // Each declared length is over its route's limit. For example, 1048577 is 1024 * 1024 + 1, and
    // any body at all on GET /billing is too much. The refused heads carry no Connection: close,
    // so raw_exchange returning at all shows the server closes after a 413. The last case sends
    // its small body and must get something other than 413.
    for (auto [head, refused] :
         {Case{"POST /billing/webhook HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", true},
          Case{"POST /billing/checkout HTTP/1.1\r\nHost: x\r\nContent-Length: 8192\r\n\r\n", true},
          Case{"GET /billing HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n", true},
          Case{"POST /billing/webhook HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
               false}}) {
        auto reply = raw_exchange(portal.port(), head);
        EXPECT_EQ(reply.starts_with("HTTP/1.1 413"), refused) << head << reply;
    }
}

// Counts every match, overlapping ones included, because the search restarts one past each hit:
// count_of("aaa", "aa") is 2. Used to check that exactly one status line came back.
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Each request is refused with one answer, nothing after it is served as a request of its own, the
// connection closes, and the portal goes on serving.
TEST_F(PortalServer, HostileRequestsAreRefusedAndThePortalKeepsServing) {
    // The head of a chunked webhook POST, to which each case adds its own chunks and trailers. In
    // the trailer Cookie case the session comes only in a trailer, so it must not sign the request
    // in, and 303 is expected.
    const std::string chunked_webhook =
        "POST /billing/webhook HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A complete second request placed after bad framing. If the server answered it, a second
    // status line would appear in the reply.
    const std::string smuggled = "GET /static/tokens.css HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string name;
        std::string bytes;
        // The prefix the whole reply must start with.
        std::string status_line;
    } cases[] = {
        {"trailer field of 64 KiB", chunked_webhook + "2\r\n{}\r\n0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n",
         "HTTP/1.1 400"},
        {"trailers past 16 KiB in small fields",
         chunked_webhook + "0\r\n" +
             [] {
                 std::string fields;
                 // 400 fields of about 68 bytes each ("X-n: ", 60 bytes, CRLF) come to roughly 27
                 // KB. Each field is small, but together they go past 16 KiB.
                 for (int i = 0; i < 400; ++i)
                     fields += "X-" + std::to_string(i) + ": " + std::string(60, 'b') + "\r\n";
                 return fields;
             }() +
             "\r\n",
         "HTTP/1.1 400"},
        {"chunk extension past 16 KiB", chunked_webhook + "2;x=" + std::string(20000, 'e') + "\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"head past 16 KiB", "GET /billing HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'h') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"gzip transfer coding",
         "POST /billing/webhook HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, "HTTP/1.1 400"},
        {"identity transfer coding beside a length",
         "POST /billing/webhook HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: " +
             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         "HTTP/1.1 400"},
        {"chunked over HTTP/1.0", "POST /billing/webhook HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"session cookie in a trailer",
         "GET /billing HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nCookie: " +
             session_cookie({.sub = "kc-1", .plan = "pro"}, settings) + "\r\n\r\n",
         "HTTP/1.1 303"},
        {"HTTP/1.1 without Host", "GET /static/tokens.css HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"two Host fields", "GET /static/tokens.css HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
        {"header without colon", "GET /billing HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& [name, bytes, status_line] : cases) {
        auto reply = raw_exchange(portal.port(), bytes);
        EXPECT_TRUE(reply.starts_with(status_line)) << name << ": " << reply.substr(0, 200);
        // "HTTP/1.1 " appearing exactly once shows that nothing after the refused request was
        // served as a request of its own.
        EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << name << ": " << reply.substr(0, 400);
        EXPECT_NE(reply.find("X-Content-Type-Options: nosniff"), std::string::npos) << name;
        // A fresh request after each case shows the refusal left the portal serving.
        EXPECT_EQ(get("/static/tokens.css").result_int(), 200) << "after " << name;
    }
}

TEST_F(PortalServer, HeadIsAnsweredWhereGetIsWithoutABody) {
    // The GET's body supplies the length and type that the HEAD answer must announce.
    auto css = get("/static/tokens.css");
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), portal.port()});
    // Three requests pipelined in one write: two HEADs, then a GET whose whole answer must follow
    // directly.
    asio::write(socket, asio::buffer(std::string("HEAD /static/tokens.css HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 "HEAD /billing HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 "GET /static/tokens.css HTTP/1.1\r\nHost: x\r\n\r\n")));
    // One buffer is shared across the reads, because a read can pull in bytes that belong to the
    // next response.
    boost::beast::flat_buffer buffer;
    // HEAD /billing without a session is redirected just as GET would be. On the 200, a missing
    // Location field reads as empty, which matches "".
    for (auto [status, location] : {std::pair{200, ""}, {303, "/auth/login"}}) {
        http::response_parser<http::string_body> head;
        head.skip(true);  // a response to HEAD has no body, whatever its Content-Length says
        http::read(socket, buffer, head);
        EXPECT_EQ(head.get().result_int(), status);
        EXPECT_EQ(head.get()[http::field::location], location);
        if (status == 200) {
            // Content-Length equals the GET body's size even though no body follows.
            EXPECT_EQ(head.get()[http::field::content_length], std::to_string(css.body().size()));
            EXPECT_EQ(head.get()[http::field::content_type], css[http::field::content_type]);
        }
    }
    // Nothing was sent after the heads: the next answer on the connection is the GET's, whole.
    HttpResponse after;
    http::read(socket, buffer, after);
    EXPECT_EQ(after.body(), css.body());
}

TEST_F(PortalServer, ExpectContinueGetsAnInterimAnswerOrTheFinalOneAtOnce) {
    asio::io_context io;
    // Connects, sends a webhook head with Expect: 100-continue but no body, then reads only up to
    // the end of the first response head.
    auto send_head = [&](asio::ip::tcp::socket& socket, std::size_t length) {
        socket.connect({asio::ip::make_address("127.0.0.1"), portal.port()});
        asio::write(socket, asio::buffer("POST /billing/webhook HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                         "Connection: close\r\nContent-Length: " +
                                         std::to_string(length) + "\r\n\r\n"));
        std::string first;
        asio::read_until(socket, asio::dynamic_buffer(first), "\r\n\r\n");
        return first;
    };
    asio::ip::tcp::socket small(io);
    // A small declared length gets the interim 100 Continue before any body is sent.
    EXPECT_TRUE(send_head(small, 2).starts_with("HTTP/1.1 100 Continue\r\n")) << "no interim answer";
    asio::write(small, asio::buffer(std::string("{}")));
    std::string rest;
    boost::system::error_code ec;
    // Connection: close lets this read run until the final answer has arrived and the server has
    // closed.
    asio::read(small, asio::dynamic_buffer(rest), ec);
    EXPECT_NE(rest.find("HTTP/1.1 200"), std::string::npos) << rest;

    asio::ip::tcp::socket large(io);
    // 2 MiB is over the webhook limit, so 413 comes straight from the head instead of 100
    // Continue, and the client never sends the body.
    EXPECT_TRUE(send_head(large, 2 * 1024 * 1024).starts_with("HTTP/1.1 413")) << "no final answer from the head";
}

// Returns a socket connected to the portal on loopback. The io_context passed in must outlive the
// socket.
asio::ip::tcp::socket connected(asio::io_context& io, std::uint16_t port) {
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
}

// Head of a webhook POST with Connection: close, so raw_exchange's read ends after the answer. The
// caller appends any body.
std::string webhook_head(std::size_t length) {
    return "POST /billing/webhook HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

TEST(PortalServerLimits, BodiesPastTheBudgetAreAskedToComeBackLater) {
    // A budget of 10 bytes covers all bodies being received at once, so a single 8-byte body
    // nearly fills it.
    RunningPortal portal{state_with(test_settings()), {.body_budget_bytes = 10}};
    asio::io_context io;
    auto holder = connected(io, portal.port());
    asio::write(holder, asio::buffer(webhook_head(8)));  // holds 8 of the 10 bytes while its body is awaited
    // The pause lets the server read the held head and reserve its 8 bytes before the next request
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // 8 more bytes would make 16, which is over 10, so this request gets 503 with Retry-After.
    auto refused = raw_exchange(portal.port(), webhook_head(8) + "12345678");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
    EXPECT_NE(refused.find("Retry-After: "), std::string::npos) << refused;
    // 8 + 2 = 10 is accepted, so a total equal to the budget still fits.
    EXPECT_TRUE(raw_exchange(portal.port(), webhook_head(2) + "{}").starts_with("HTTP/1.1 200"));
    // Sending the held body completes its request. Once it is answered its 8 bytes are released,
    // as the last exchange shows.
    asio::write(holder, asio::buffer(std::string("12345678")));
    std::string answer;
    boost::system::error_code ec;
    asio::read(holder, asio::dynamic_buffer(answer), ec);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(raw_exchange(portal.port(), webhook_head(8) + "12345678").starts_with("HTTP/1.1 200"));
}

TEST(PortalServerLimits, ConnectionsPastTheCapWaitForAFreeOne) {
    // With a cap of one, only one connection is served at a time.
    RunningPortal portal{state_with(test_settings()), {.max_connections = 1}};
    asio::io_context io;
    auto first = connected(io, portal.port());
    // The pause lets the server accept the first connection and count it before the second
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto second = std::async(std::launch::async, [&] {
        return http_call(portal.port(), {http::verb::get, "/static/tokens.css"}).result_int();
    });
    // Still pending after 400 ms means the second connection waits instead of being refused.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    // Closing the first connection frees the slot, and the waiting request is then served.
    first.close();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(second.get(), 200);
}

TEST(PortalServerLimits, AnAddressAnotherProcessListensOnIsRefused) {
    asio::io_context io;
    asio::ip::tcp::acceptor other(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The other listener shares its port the way the portal's workers do.
    other.close();
    // The acceptor is reopened so SO_REUSEPORT can be set before bind, because the option has no
    // effect on a socket that is already bound. Port 0 lets the system pick a free port.
    other.open(asio::ip::tcp::v4());
    other.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    other.bind({asio::ip::make_address("127.0.0.1"), 0});
    other.listen();
    // Only listen is exercised on this server, so it never serves a request.
    portal::Server second(nullptr, 2);
    // Although both listeners share the port through SO_REUSEPORT, the portal must refuse the busy
    // address. Its error names the LISTEN_ADDR setting and says the address is in use.
    auto refused = second.listen("127.0.0.1", other.local_endpoint().port());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("LISTEN_ADDR"), std::string::npos) << refused.error().text;
    EXPECT_NE(refused.error().text.find("address in use"), std::string::npos) << refused.error().text;
}

TEST_F(PortalServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), portal.port()});
    boost::beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
        // Version 11 means HTTP/1.1, where a connection stays open by default. Each answer must
        // keep it alive, and the same socket carries the next request.
        http::request<http::empty_body> request{http::verb::get, "/static/tokens.css", 11};
        request.set(http::field::host, "127.0.0.1");
        http::write(socket, request);
        HttpResponse response;
        http::read(socket, buffer, response);
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_TRUE(response.keep_alive());
    }
}

TEST_F(PortalServer, ShutdownLetsTheRequestInFlightFinishAndClosesIdleConnections) {
    asio::io_context io;
    asio::ip::tcp::socket idle(io), busy(io);
    idle.connect({asio::ip::make_address("127.0.0.1"), portal.port()});
    busy.connect({asio::ip::make_address("127.0.0.1"), portal.port()});
    // The busy connection has sent its head and is still sending the body when shutdown begins.
    asio::write(busy,
                asio::buffer(std::string("POST /billing/webhook HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n")));
    // The pause lets the server read the head, so the request is in flight when shutdown starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // shutdown runs on another thread so this one can still send the body while shutdown is under
    // way.
    std::thread stopper([this] { portal.shutdown(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    asio::write(busy, asio::buffer(std::string("{}")));
    boost::beast::flat_buffer buffer;
    HttpResponse response;
    http::read(busy, buffer, response);
    // The answer given during shutdown announces Connection: close.
    EXPECT_FALSE(response.keep_alive());
    stopper.join();
    std::string rest;
    boost::system::error_code ec;
    asio::read(idle, asio::dynamic_buffer(rest), ec);
    // The idle connection is closed cleanly, with no bytes sent on it.
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(rest.empty());
    asio::ip::tcp::socket late(io);
    // After shutdown nothing listens on the port, so a new connection fails.
    late.connect({asio::ip::make_address("127.0.0.1"), portal.port()}, ec);
    EXPECT_TRUE(ec);
}

// Requests that had arrived when shutdown began are answered, the last with Connection: close, and the
// connection ends with an orderly close rather than a reset.
TEST(PortalServerShutdown, AnswersPipelinedRequestsThatHadArrived) {
    // A stub Stripe API that takes 500 ms, keeping the checkout in flight while shutdown begins.
    StubServer slow_stripe([](const RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return session_with_url(StripeStub::session_url);
    });
    auto settings = test_settings();
    settings.stripe_api_base = slow_stripe.base_url();
    auto shared = std::make_shared<const portal::Settings>(settings);
    RunningPortal portal{app::build_state(shared).value()};
    asio::io_context io;
    auto socket = connected(io, portal.port());
    auto cookie = session_cookie({.sub = "kc-1"}, settings);
    // Both requests go in one write, so both have arrived before shutdown starts.
    asio::write(socket,
                asio::buffer("POST /billing/checkout HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                             "\r\nContent-Length: 0\r\n\r\nGET /static/tokens.css HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the checkout now waits for Stripe
    std::thread stopper([&portal] { portal.shutdown(); });
    boost::beast::flat_buffer buffer;
    HttpResponse checkout, css;
    http::read(socket, buffer, checkout);
    EXPECT_EQ(checkout.result_int(), 303);
    // The checkout keeps the connection alive because another request had already arrived behind
    // it.
    EXPECT_TRUE(checkout.keep_alive());
    http::read(socket, buffer, css);
    EXPECT_EQ(css.result_int(), 200);
    // The last request that had arrived is the one that carries Connection: close.
    EXPECT_FALSE(css.keep_alive());
    std::string rest;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(rest), ec);
    // eof here means an orderly close, not a reset.
    EXPECT_EQ(ec, asio::error::eof);
    socket.close();
    stopper.join();
}

}  // namespace
}  // namespace account_web::testing
