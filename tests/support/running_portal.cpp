/*
 * Helpers that run the real portal server for tests: test_settings gives settings that validate,
 * RunningPortal builds a router from an AppState plus static files and the billing page, listens
 * on an ephemeral loopback port and starts, and http_call sends one blocking request to it.
 * session_cookie signs claims with the settings' secret to produce a logged-in cookie.
 */
#include "support/running_portal.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <future>

#include "app/router.hpp"
#include "portal/session.hpp"
#include "portal/static_files.hpp"
#include "routes/billing/page.hpp"

namespace account_web::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

portal::Settings test_settings() {
    portal::Settings settings;
    settings.public_origin = "https://account.talvoro.example";
    settings.public_host = "account.talvoro.example";
    settings.session_secret = "test-session-secret-0123456789abcdef";
    settings.database_url = "host=127.0.0.1 port=1";
    settings.stripe_secret_key = "sk_test_secret";
    settings.stripe_webhook_secret = "whsec_test";
    settings.stripe_price_id = "price_pro";
    settings.keycloak_issuer_url = "http://127.0.0.1:1/realms/talvoro";
    settings.keycloak_client_id = "account-web";
    settings.keycloak_client_secret = "kc-secret";
    // The static directory comes from a compile-time source directory macro.
    settings.static_dir = std::string(ACCOUNT_WEB_SOURCE_DIR) + "/static";
    settings.worker_threads = 2;
    return settings;
}

RunningPortal::RunningPortal(portal::AppState state, portal::ServerLimits limits) {
    auto statics = portal::StaticFiles::load(state.settings->static_dir);
    auto page = routes::billing::BillingPage::create(routes::billing::PageSettings::from(*state.settings));
    // Either failure throws, so a test never gets a half-built server.
    if (!statics || !page) throw std::runtime_error("portal fixture: cannot load static files or page");
    auto router = std::make_shared<const app::Router>(std::move(state), std::move(*page), std::move(*statics));
    server_ = std::make_unique<portal::Server>(router, 2, limits);
    // Port 0 lets the operating system choose a free port; the chosen one is read back from the
    // endpoint.
    auto endpoint = server_->listen("127.0.0.1", 0);
    if (!endpoint) throw std::runtime_error(endpoint.error().text);
    port_ = endpoint->port();
    server_->start();
}

// stopped_ makes repeated calls no-ops; the wait is needed because the callback captures the local
// promise by reference.
void RunningPortal::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    std::promise<void> drained;
    server_->shutdown([&drained] { drained.set_value(); });
    drained.get_future().wait();
}

// stop runs whether or not shutdown was called first.
RunningPortal::~RunningPortal() { server_->stop(); }

// Version 11 is HTTP/1.1; the synchronous connect, write and read throw on failure, and insert
// adds rather than replaces, so a caller's own Host header gives two.
HttpResponse http_call(std::uint16_t port, const HttpCall& call) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> request{call.method, call.target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (auto& [name, value] : call.headers) request.insert(name, value);
    request.body() = call.body;
    // Sets Content-Length from the body.
    request.prepare_payload();
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    HttpResponse response;
    http::read(socket, buffer, response);
    return response;
}

// The session is issued for one hour.
std::string session_cookie(const portal::UserClaims& claims, const portal::Settings& settings) {
    return "session=" + portal::session::issue(claims, settings.session_secret, std::chrono::hours(1));
}

}  // namespace account_web::testing
