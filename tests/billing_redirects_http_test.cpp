// Checkout and the customer portal as a browser reaches them: over HTTP, through the portal's server, router
// and session guard, with Stripe standing in on loopback.

#include <gtest/gtest.h>

#include "app/build_state.hpp"
#include "portal/session.hpp"
#include "stripe/client.hpp"
#include "support/running_portal.hpp"
#include "support/stripe_stub.hpp"

namespace account_web::portal {
namespace {

namespace http = boost::beast::http;
using testing::StripeStub;

// The parts of a response these tests look at: the status code, the Location value (empty when
// absent), and how many Set-Cookie fields were sent.
struct Answer {
    unsigned status = 0;
    std::string location;
    std::size_t cookies_set = 0;
};

class BillingRoutesOverHttp : public ::testing::Test {
protected:
    // One request on a fresh connection, from a browser that names another host than the portal's.
    Answer send(http::verb method, std::string target, std::string cookie = {}) const {
        testing::HttpCall call{.method = method, .target = std::move(target)};
        // Both forwarding headers name a foreign host; the expected addresses all come from
        // `public_origin`, so a redirect built from these headers would fail the checks.
        call.headers = {{"X-Forwarded-Host", "attacker.example"}, {"Forwarded", "host=attacker.example"}};
        if (!cookie.empty()) call.headers.emplace_back("Cookie", std::move(cookie));
        auto response = testing::http_call(running.port(), call);
        // Counts every Set-Cookie field, not only the first one.
        auto cookies = response.equal_range(http::field::set_cookie);
        return {response.result_int(), std::string(response[http::field::location]),
                static_cast<std::size_t>(std::distance(cookies.first, cookies.second))};
    }

    // A session cookie signed with this fixture's settings, which the portal's guard accepts.
    std::string cookie_for(const UserClaims& claims) const { return testing::session_cookie(claims, *settings); }

    // The portal as it starts in production, with Stripe's address pointing at the stand-in.
    static std::shared_ptr<const Settings> settings_for(const StripeStub& stub) {
        auto settings = testing::test_settings();
        settings.stripe_api_base = stub.base_url();
        return std::make_shared<const Settings>(std::move(settings));
    }

    // Declared before `settings`, whose initializer reads `stub.base_url()`; members are
    // initialised in declaration order and destroyed in reverse, so `running` stops before the
    // stub goes away.
    StripeStub stub;
    std::shared_ptr<const Settings> settings = settings_for(stub);
    // The portal owns the only copy of the state, so its outbound client goes before the portal's io_context.
    testing::RunningPortal running{app::build_state(settings).value()};
};

// The value of a form parameter the stand-in received, or a marker when it was not sent.
std::string param(const testing::StripeCall& call, const std::string& name) {
    auto it = call.params.find(name);
    return it == call.params.end() ? "<not sent>" : it->second;
}

UserClaims subscriber() {
    UserClaims claims;
    claims.sub = "user-7";
    claims.plan = "pro";
    claims.stripe_customer_id = "cus_Q1w2E3r4";
    claims.email = "ada@example.test";
    return claims;
}

TEST_F(BillingRoutesOverHttp, UnsignedInRequestsNeverReachStripe) {
    // Issued two hours in the past with a one-minute lifetime, so the token expired long before
    // the request arrives.
    auto expired = session::issue(subscriber(), settings->session_secret, std::chrono::seconds(60),
                                  std::chrono::system_clock::now() - std::chrono::hours(2));
    struct Case {
        std::string_view name;
        std::string cookie;
    } cases[] = {
        {"no cookie", ""},
        {"garbage cookie", "session=not-a-token"},
        {"signed with another secret",
         "session=" + session::issue(subscriber(), "another-secret-of-at-least-32-bytes!!", std::chrono::hours(1))},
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
    const auto& origin = settings->public_origin;
    // The return addresses are built from `public_origin`, not from the host the forwarding
    // headers name.
    EXPECT_EQ(param(calls[0], "success_url"), origin + "/billing?success=1");
    EXPECT_EQ(param(calls[0], "cancel_url"), origin + "/billing");
    EXPECT_EQ(param(calls[0], "metadata[keycloak_sub]"), "user-7");
    EXPECT_EQ(param(calls[0], "customer"), "cus_Q1w2E3r4");
    EXPECT_EQ(param(calls[0], "line_items[0][price]"), settings->stripe_price_id);
    EXPECT_EQ(calls[0].authorization, "Bearer " + settings->stripe_secret_key);
    EXPECT_EQ(calls[0].stripe_version, stripe_util::api_version);
}

TEST_F(BillingRoutesOverHttp, PortalSendsTheBrowserToStripeOrBackToBilling) {
    stub.answer({testing::session_with_url("https://billing.stripe.com/p/session/test_1")});
    auto answer = send(http::verb::get, "/billing/portal", cookie_for(subscriber()));
    EXPECT_EQ(answer.status, 303u);
    EXPECT_EQ(answer.location, "https://billing.stripe.com/p/session/test_1");
    ASSERT_EQ(stub.calls().size(), 1u);
    EXPECT_EQ(param(stub.calls()[0], "return_url"), settings->public_origin + "/billing");

    auto without_customer = subscriber();
    without_customer.stripe_customer_id.reset();
    answer = send(http::verb::get, "/billing/portal", cookie_for(without_customer));
    EXPECT_EQ(answer.status, 303u);
    EXPECT_EQ(answer.location, "/billing");
    EXPECT_EQ(stub.calls().size(), 1u);
}

TEST_F(BillingRoutesOverHttp, ASessionUrlWithALineBreakAddsNoHeader) {
    // The URL carries CRLF followed by header text; both routes must refuse it, redirect to
    // billing, and send no Set-Cookie field.
    stub.answer({testing::session_with_url("https://checkout.stripe.com/c/pay/cs_1\r\nSet-Cookie: session=stolen")});
    for (auto [method, target] :
         {std::pair{http::verb::post, "/billing/checkout"}, {http::verb::get, "/billing/portal"}}) {
        auto answer = send(method, target, cookie_for(subscriber()));
        EXPECT_EQ(answer.status, 303u) << target;
        EXPECT_EQ(answer.location, "/billing") << target;
        EXPECT_EQ(answer.cookies_set, 0u) << target;
    }
}

TEST_F(BillingRoutesOverHttp, AStripeFailureIsARedirectToBillingNotAnError) {
    // Stripe's 400 still ends in a 303 to billing rather than an error status.
    stub.answer({testing::stripe_error(400, "invalid_request_error", "No such price: 'price_pro_1'")});
    auto answer = send(http::verb::post, "/billing/checkout", cookie_for(subscriber()));
    EXPECT_EQ(answer.status, 303u);
    EXPECT_EQ(answer.location, "/billing");
}

}  // namespace
}  // namespace account_web::portal
