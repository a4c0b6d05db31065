// Checkout and the customer portal as a browser reaches them: over HTTP, through the portal's server, router
// and session guard, with Stripe standing in on loopback.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <thread>

#include "portal/router.hpp"
#include "portal/server.hpp"
#include "portal/session.hpp"
#include "portal/static_files.hpp"
#include "routes/billing/page.hpp"
#include "support/stripe_stub.hpp"

namespace account_web::portal {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using testing::StripeStub;

struct Answer {
    unsigned status = 0;
    std::string location;
};

class BillingRoutesOverHttp : public ::testing::Test {
protected:
    BillingRoutesOverHttp() {
        auto page = routes::billing::BillingPage::create(routes::billing::PageSettings::from(*state.settings));
        auto router = std::make_shared<const Router>(state, std::move(*page), StaticFiles{});
        server = std::make_unique<Server>(io, router);
        port = server->listen("127.0.0.1", 0).value().port();
        server->start();
        thread = std::thread([this] { io.run(); });
    }

    ~BillingRoutesOverHttp() override {
        boost::asio::post(io, [this] { server->shutdown([this] { io.stop(); }); });
        thread.join();
    }

    std::string cookie_for(const UserClaims& claims, std::string_view secret) const {
        return std::string(session::cookie_name) + "=" + session::issue(claims, secret, std::chrono::hours(1));
    }
    std::string cookie_for(const UserClaims& claims) const {
        return cookie_for(claims, state.settings->session_secret);
    }

    // One request on a fresh connection, as a browser would send it to a portal reached under another name.
    Answer send(http::verb method, std::string_view target, std::string cookie = {}) const {
        boost::asio::io_context client_io;
        tcp::socket socket(client_io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "attacker.example");
        request.set("X-Forwarded-Host", "attacker.example");
        if (!cookie.empty()) request.set(http::field::cookie, cookie);
        request.prepare_payload();
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return {response.result_int(), std::string(response[http::field::location])};
    }

    StripeStub stub;
    boost::asio::io_context io;
    AppState state = testing::make_test_state(stub.base_url());
    std::unique_ptr<Server> server;
    std::uint16_t port = 0;
    std::thread thread;
};

UserClaims subscriber() {
    UserClaims claims;
    claims.sub = "user-7";
    claims.plan = "pro";
    claims.stripe_customer_id = "cus_Q1w2E3r4";
    claims.email = "ada@example.test";
    return claims;
}

TEST_F(BillingRoutesOverHttp, UnsignedInRequestsNeverReachStripe) {
    auto expired = session::issue(subscriber(), state.settings->session_secret, std::chrono::seconds(60),
                                  std::chrono::system_clock::now() - std::chrono::hours(2));
    struct Case {
        std::string_view name;
        std::string cookie;
    } cases[] = {
        {"no cookie", ""},
        {"garbage cookie", "session=not-a-token"},
        {"signed with another secret", cookie_for(subscriber(), "another-secret-of-at-least-32-bytes!!")},
        {"expired", std::string(session::cookie_name) + "=" + expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [method, target] :
             {std::pair{http::verb::post, "/billing/checkout"}, std::pair{http::verb::get, "/billing/portal"}}) {
            auto answer = send(method, target, c.cookie);
            EXPECT_EQ(answer.status, 303u);
            EXPECT_EQ(answer.location, "/auth/login");
        }
    }
    EXPECT_TRUE(stub.calls().empty());
}

TEST_F(BillingRoutesOverHttp, CheckoutSendsTheBrowserToStripeWithAddressesFromTheConfiguredOrigin) {
    auto answer = send(http::verb::post, "/billing/checkout", cookie_for(subscriber()));
    EXPECT_EQ(answer.status, 303u);
    EXPECT_EQ(answer.location, StripeStub::session_url);
    auto calls = stub.calls();
    ASSERT_EQ(calls.size(), 1u);
    auto origin = std::string(testing::test_public_origin);
    auto params = calls[0].params;
    EXPECT_EQ(params.find("success_url")->second, origin + "/billing?success=1");
    EXPECT_EQ(params.find("cancel_url")->second, origin + "/billing");
    EXPECT_EQ(params.find("metadata[keycloak_sub]")->second, "user-7");
    EXPECT_EQ(params.find("customer")->second, "cus_Q1w2E3r4");
}

TEST_F(BillingRoutesOverHttp, PortalSendsTheBrowserToStripeOrBackToBilling) {
    stub.answer({testing::session_with_url("https://billing.stripe.com/p/session/test_1")});
    auto answer = send(http::verb::get, "/billing/portal", cookie_for(subscriber()));
    EXPECT_EQ(answer.status, 303u);
    EXPECT_EQ(answer.location, "https://billing.stripe.com/p/session/test_1");
    ASSERT_EQ(stub.calls().size(), 1u);
    EXPECT_EQ(stub.calls()[0].params.find("return_url")->second, std::string(testing::test_public_origin) + "/billing");

    auto without_customer = subscriber();
    without_customer.stripe_customer_id.reset();
    answer = send(http::verb::get, "/billing/portal", cookie_for(without_customer));
    EXPECT_EQ(answer.status, 303u);
    EXPECT_EQ(answer.location, "/billing");
    EXPECT_EQ(stub.calls().size(), 1u);
}

TEST_F(BillingRoutesOverHttp, AStripeFailureIsARedirectToBillingNotAnError) {
    stub.answer({testing::stripe_error(400, "invalid_request_error", "No such price: 'price_pro_1'")});
    auto answer = send(http::verb::post, "/billing/checkout", cookie_for(subscriber()));
    EXPECT_EQ(answer.status, 303u);
    EXPECT_EQ(answer.location, "/billing");
}

}  // namespace
}  // namespace account_web::portal
