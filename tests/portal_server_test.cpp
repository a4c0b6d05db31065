#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <filesystem>
#include <fstream>

#include "portal/session.hpp"
#include "support/running_portal.hpp"

namespace account_web::testing {
namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;

portal::AppState state_with(portal::Settings settings) {
    portal::AppState state;
    state.settings = std::make_shared<const portal::Settings>(std::move(settings));
    return state;
}

class PortalServer : public ::testing::Test {
protected:
    portal::Settings settings = test_settings();
    RunningPortal portal{state_with(settings)};

    HttpResponse get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return http_call(portal.port(), {http::verb::get, std::move(target), std::move(headers)});
    }
};

TEST_F(PortalServer, SignedInUserGetsTheBillingPage) {
    auto cookie = session_cookie({.sub = "kc-1", .plan = "pro"}, settings);
    for (std::string target : {"/billing", "/billing?success=1"}) {
        auto response = get(target, {{"Cookie", "theme=dark; " + cookie}});
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response[http::field::content_type], "text/html; charset=utf-8");
        EXPECT_EQ(response[http::field::cache_control], "no-store");
        EXPECT_NE(response.body().find("<p>pro</p>"), std::string::npos);
        EXPECT_NE(response.body().find(R"(href="/billing/portal")"), std::string::npos);
    }
}

TEST_F(PortalServer, RequestsWithoutAValidSessionGoToSignIn) {
    auto expired =
        "session=" + portal::session::issue({.sub = "kc-1"}, settings.session_secret, std::chrono::seconds(-1));
    auto foreign = "session=" +
                   portal::session::issue({.sub = "kc-1"}, "another-secret-0123456789abcdef!!", std::chrono::hours(1));
    for (const std::string& cookie : std::vector<std::string>{"", expired, foreign, "session=garbage"}) {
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
    EXPECT_EQ(get("/%62illing").result_int(), 404);
    auto wrong = http_call(portal.port(), {http::verb::post, "/billing"});
    EXPECT_EQ(wrong.result_int(), 405);
    EXPECT_EQ(wrong[http::field::allow], "GET");
    auto webhook = get("/billing/webhook");
    EXPECT_EQ(webhook.result_int(), 405);
    EXPECT_EQ(webhook[http::field::allow], "POST");
}

TEST_F(PortalServer, DevelopmentSignInIsAbsentOutsideLoopback) { EXPECT_EQ(get("/auth/login").result_int(), 404); }

TEST(PortalServerLoopback, DevelopmentSignInSetsAWorkingSessionCookie) {
    auto settings = test_settings();
    settings.public_origin = "http://127.0.0.1:8080";
    RunningPortal portal{state_with(settings)};
    EXPECT_EQ(http_call(portal.port(), {http::verb::get, "/auth/login"}).result_int(), 200);
    auto login = http_call(portal.port(), {http::verb::post,
                                           "/auth/login",
                                           {{"Content-Type", "application/x-www-form-urlencoded"}},
                                           "sub=dev+user&plan=pro"});
    ASSERT_EQ(login.result_int(), 303);
    std::string cookie(login[http::field::set_cookie]);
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
    EXPECT_EQ(get("/static/favicon.svg")[http::field::content_type], "image/svg+xml");
    for (auto [target, type] : {std::pair{"/static/favicon.ico", "image/x-icon"},
                                {"/static/apple-touch-icon.png", "image/png"},
                                {"/static/og.png", "image/png"}}) {
        auto icon = get(target);
        EXPECT_EQ(icon.result_int(), 200) << target;
        EXPECT_EQ(icon[http::field::content_type], type) << target;
    }
}

TEST(PortalStatic, NoPathLeavesTheStaticFolder) {
    auto root = std::filesystem::temp_directory_path() / ("static-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "public" / "css");
    std::ofstream(root / "public" / "css" / "a.css") << "a{}";
    std::ofstream(root / "secret.txt") << "secret";
    std::filesystem::create_symlink(root / "secret.txt", root / "public" / "link.txt");
    auto settings = test_settings();
    settings.static_dir = (root / "public").string();
    {
        RunningPortal portal{state_with(settings)};
        EXPECT_EQ(http_call(portal.port(), {http::verb::get, "/static/css/a.css"}).body(), "a{}");
        for (std::string target :
             {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt",
              "/static/css/../../secret.txt", "/static/%2E%2E%2Fsecret.txt", "/static/link.txt", "/static//etc/passwd",
              "/static/%2fetc%2fpasswd", "/static/css%2f..%2f..%2fsecret.txt", "/static/", "/static/%zz"}) {
            auto response = http_call(portal.port(), {http::verb::get, target});
            EXPECT_EQ(response.result_int(), 404) << target;
            EXPECT_EQ(response.body().find("secret"), std::string::npos) << target;
        }
    }
    std::filesystem::remove_all(root);
}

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

TEST_F(PortalServer, MalformedRequestGets400) {
    auto reply = raw_exchange(portal.port(), "GET /billing HTTP/1.1\r\nHost x\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
}

TEST_F(PortalServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), portal.port()});
    boost::beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
        http::request<http::empty_body> request{http::verb::get, "/static/tokens.css", 11};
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
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread stopper([this] { portal.shutdown(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    asio::write(busy, asio::buffer(std::string("{}")));
    boost::beast::flat_buffer buffer;
    HttpResponse response;
    http::read(busy, buffer, response);
    EXPECT_FALSE(response.keep_alive());
    stopper.join();
    std::string rest;
    boost::system::error_code ec;
    asio::read(idle, asio::dynamic_buffer(rest), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(rest.empty());
    asio::ip::tcp::socket late(io);
    late.connect({asio::ip::make_address("127.0.0.1"), portal.port()}, ec);
    EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace account_web::testing
