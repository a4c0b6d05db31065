#include <gtest/gtest.h>

#include "portal/log.hpp"
#include "routes/billing/fallbacks.hpp"
#include "routes/billing/handlers.hpp"
#include "support/await.hpp"
#include "support/log_capture.hpp"
#include "support/stripe_stub.hpp"

namespace account_web::routes::billing {
namespace {

using testing::FormParams;
using testing::StripeStub;

// Fixed subject claim; checkout sends it both as `client_reference_id` and as metadata.
constexpr std::string_view sub = "5c1b2f0e-8d7a-4c1e-9a51-0b7f3d2e6a10";

// The display name and `content_expires` are set, yet no expected parameter carries them, which
// shows that these claims are not forwarded to Stripe.
portal::AuthUser user_with(std::optional<std::string> customer_id, std::optional<std::string> plan = std::nullopt,
                           std::optional<std::string> email = std::nullopt) {
    portal::UserClaims claims;
    claims.sub = sub;
    claims.stripe_customer_id = std::move(customer_id);
    claims.plan = std::move(plan);
    claims.email = std::move(email);
    claims.display_name = "Ada";
    claims.content_expires = true;
    return {std::move(claims)};
}

// Every checkout sends these, whatever the user's claims hold.
FormParams pro_checkout_params() {
    // Every address is built from the test settings' public origin.
    std::string origin(testing::test_public_origin);
    return {{"mode", "subscription"},
            {"success_url", origin + "/billing?success=1"},
            {"cancel_url", origin + "/billing"},
            {"client_reference_id", std::string(sub)},
            {"line_items[0][price]", std::string(testing::test_price_id)},
            {"line_items[0][quantity]", "1"},
            {"metadata[keycloak_sub]", std::string(sub)}};
}

class BillingRedirects : public ::testing::Test {
protected:
    // Runs the handler to completion on this fixture's io_context.
    portal::Redirect run_checkout(portal::AuthUser user) {
        return testing::await(io, checkout(state, std::move(user)));
    }
    portal::Redirect run_portal(portal::AuthUser user) { return testing::await(io, portal(state, std::move(user))); }

    // Only events under the billing target, so other log output does not change the counts.
    std::vector<testing::LogEvent> billing_events() const { return logs.events(portal::log::billing_target); }

    // Requires exactly one billing event, at error level and with exactly this text.
    void expect_one_error(std::string_view message) const {
        auto events = billing_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, spdlog::level::err);
        EXPECT_EQ(events[0].message, message);
    }

    testing::LogCapture logs;
    boost::asio::io_context io;
    StripeStub stub;
    // Built from the stub's address; tests that need another server replace `state` before running
    // a handler.
    portal::AppState state = testing::make_test_state(stub.base_url());
};

// --- Checkout -----------------------------------------------------------------------------------------------------

TEST_F(BillingRedirects, CheckoutSendsExactlyTheProSubscriptionParameters) {
    struct Case {
        std::string_view name;
        portal::AuthUser user;
        std::optional<std::string> customer;  // what `customer` must be, if sent
    } cases[] = {
        {"no customer id", user_with(std::nullopt), std::nullopt},
        {"accepted customer id", user_with("cus_Q1w2E3r4"), "cus_Q1w2E3r4"},
        {"rejected customer id", user_with("cus_Q1w2 E3r4"), std::nullopt},
        {"empty customer id", user_with(""), std::nullopt},
        {"other prefix", user_with("sub_Q1w2E3r4"), std::nullopt},
        {"email and pro plan", user_with("cus_Z9", "pro", "ada@example.test"), "cus_Z9"},
        {"email without customer id", user_with(std::nullopt, "free", "ada@example.test"), std::nullopt},
    };
    std::size_t calls_before = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto redirect = run_checkout(std::move(c.user));
        EXPECT_EQ(redirect.location, StripeStub::session_url);

        auto calls = stub.calls();
        ASSERT_EQ(calls.size(), calls_before + 1);
        calls_before = calls.size();
        auto expected = pro_checkout_params();
        // `customer` is sent only for ids the handler accepts, e.g. "cus_Q1w2E3r4" and "cus_Z9";
        // an id with a blank, an empty one or one with another prefix is dropped, and checkout
        // still proceeds without it.
        if (c.customer) expected.emplace("customer", *c.customer);
        EXPECT_EQ(calls.back().path, "/v1/checkout/sessions");
        EXPECT_EQ(calls.back().params, expected);
        // `customer_email` is never sent, even when the claims hold an email.
        EXPECT_EQ(calls.back().params.count("customer_email"), 0u);
    }
    EXPECT_TRUE(billing_events().empty());
}

TEST_F(BillingRedirects, CheckoutRedirectsToTheSessionUrlByteForByte) {
    // A URL with a fragment, percent escapes and a query string must reach the Location unchanged.
    std::string url = "https://checkout.stripe.com/c/pay/cs_test_b2C3#fidkdWxOYHwnPyd%2B%2F?x=1&y=%20%3Cz%3E";
    stub.answer({testing::session_with_url(url)});
    EXPECT_EQ(run_checkout(user_with(std::nullopt)).location, url);
    EXPECT_TRUE(billing_events().empty());
}

TEST_F(BillingRedirects, CheckoutRefusedByStripeGoesBackToBillingAndLogsStripesMessage) {
    stub.answer({testing::stripe_error(400, "invalid_request_error", "No such price: 'price_pro_1'")});
    EXPECT_EQ(run_checkout(user_with("cus_Q1")).location, "/billing");
    EXPECT_EQ(stub.calls().size(), 1u);
    // The message is a fixed prefix, then Stripe's message, then the error type and HTTP status in
    // parentheses.
    expect_one_error(
        "stripe checkout session creation failed: No such price: 'price_pro_1' (invalid_request_error, HTTP 400)");
}

TEST_F(BillingRedirects, CheckoutWithoutUrlGoesBackToBilling) {
    stub.answer({testing::session_without_url()});
    EXPECT_EQ(run_checkout(user_with(std::nullopt)).location, "/billing");
    EXPECT_EQ(stub.calls().size(), 1u);
    expect_one_error("stripe checkout session has no url");
}

// Stripe's url goes into a Location header: one that would add a header line, or send the browser anywhere but to
// a web page, is a failed creation.
TEST_F(BillingRedirects, SessionUrlThatIsNoWebAddressIsAFailedCreation) {
    // Each URL is tried on both routes, so two messages are expected per URL, checkout first and
    // portal second.
    std::vector<std::string> expected;
    // A URL with a line break, a non-web scheme and a relative path: none is an absolute http(s)
    // URL.
    for (std::string url : {"https://checkout.stripe.com/c/pay/cs_1\r\nSet-Cookie: session=stolen",
                            "javascript:alert(document.cookie)", "/billing/../evil"}) {
        SCOPED_TRACE(url);
        stub.answer({testing::session_with_url(url)});
        EXPECT_EQ(run_checkout(user_with(std::nullopt)).location, "/billing");
        EXPECT_EQ(run_portal(user_with("cus_Q1")).location, "/billing");
        expected.push_back(
            "stripe checkout session creation failed: "
            "Stripe's checkout session url is not an absolute http(s) URL");
        expected.push_back(
            "stripe portal session creation failed: "
            "Stripe's billing portal session url is not an absolute http(s) URL");
    }
    std::vector<std::string> logged;
    for (const auto& event : billing_events()) {
        EXPECT_EQ(event.level, spdlog::level::err);
        logged.push_back(event.message);
    }
    EXPECT_EQ(logged, expected);
}

// A Stripe that answers with a trailer Beast cannot hold: the checkout's usual failure road, not a crash.
TEST_F(BillingRedirects, HostileAnswerFromStripeIsAFailedCreation) {
    // A chunked answer whose final chunk is followed by one trailer field holding 65,534 bytes of
    // value; the expected result is the ordinary failure redirect with a message naming the
    // server's address and port.
    testing::RawAnswerServer hostile(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(65'534, 'a') + "\r\n\r\n");
    // Replaces the state so that checkout talks to this server instead of the stub.
    state = testing::make_test_state(hostile.base_url());
    EXPECT_EQ(run_checkout(user_with(std::nullopt)).location, "/billing");
    expect_one_error("stripe checkout session creation failed: answer from 127.0.0.1:" +
                     std::to_string(hostile.port()) + " has oversized trailers or chunk headers");
}

TEST_F(BillingRedirects, CheckoutWhenStripeCannotBeReachedGoesBackToBilling) {
    // Nothing listens on this port, so the connection fails.
    state = testing::make_test_state("http://127.0.0.1:" + std::to_string(testing::unused_port()));
    EXPECT_EQ(run_checkout(user_with(std::nullopt)).location, "/billing");
    auto events = billing_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, spdlog::level::err);
    std::string_view prefix = "stripe checkout session creation failed: ";
    EXPECT_TRUE(events[0].message.starts_with(prefix)) << events[0].message;
    // Text must follow the prefix, namely the transport error's own description.
    EXPECT_GT(events[0].message.size(), prefix.size()) << "the transport error's text is missing";
}

TEST_F(BillingRedirects, AnswersStayTheSameWithLoggingSwitchedOff) {
    // With logging switched off, every failure must still produce the same redirect; no log events
    // are checked here.
    portal::log::init(portal::LogFormat::text, portal::LogLevel::off);
    stub.answer({testing::stripe_error(500, "api_error", "boom")});
    EXPECT_EQ(run_checkout(user_with(std::nullopt)).location, "/billing");
    stub.answer({testing::session_without_url()});
    EXPECT_EQ(run_checkout(user_with(std::nullopt)).location, "/billing");
    stub.answer({testing::stripe_error(400, "invalid_request_error", "No such customer")});
    EXPECT_EQ(run_portal(user_with("cus_1")).location, "/billing");
}

// --- Customer portal ----------------------------------------------------------------------------------------------

TEST_F(BillingRedirects, PortalSendsTheCustomerAndTheReturnAddressOnly) {
    stub.answer({testing::session_with_url("https://billing.stripe.com/p/session/test_YWNjdF8x?a=%2F&b")});
    // The plan is not consulted: a free user with a customer id still gets there.
    auto redirect = run_portal(user_with("cus_Q1w2E3r4", "free", "ada@example.test"));
    EXPECT_EQ(redirect.location, "https://billing.stripe.com/p/session/test_YWNjdF8x?a=%2F&b");
    auto calls = stub.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/v1/billing_portal/sessions");
    // Exactly these two parameters: no plan, email or subject is sent to the portal endpoint.
    EXPECT_EQ(calls[0].params, (FormParams{{"customer", "cus_Q1w2E3r4"},
                                           {"return_url", std::string(testing::test_public_origin) + "/billing"}}));
    EXPECT_TRUE(billing_events().empty());
}

// Accepted ids seen elsewhere are "cus_" followed by letters and digits, matched case-sensitively;
// each case here breaks that in one way, and none may reach Stripe.
TEST_F(BillingRedirects, PortalWithoutAUsableCustomerIdGoesBackSilentlyWithoutCallingStripe) {
    struct Case {
        std::string_view name;
        portal::AuthUser user;
    } cases[] = {
        {"absent, pro plan", user_with(std::nullopt, "pro")},
        {"empty", user_with("")},
        {"bare prefix", user_with("cus_")},
        {"upper-case prefix", user_with("CUS_Q1")},
        {"leading blank", user_with(" cus_Q1")},
        {"trailing blank", user_with("cus_Q1 ")},
        {"punctuation", user_with("cus_Q1-2")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_portal(std::move(c.user)).location, "/billing");
    }
    EXPECT_TRUE(stub.calls().empty());
    // Checks all captured events, not only the billing target: a rejected id is silent.
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(BillingRedirects, PortalRefusedByStripeGoesBackToBillingAndLogsStripesMessage) {
    stub.answer({testing::stripe_error(400, "invalid_request_error", "No such customer: 'cus_Q1'")});
    EXPECT_EQ(run_portal(user_with("cus_Q1")).location, "/billing");
    EXPECT_EQ(stub.calls().size(), 1u);
    expect_one_error(
        "stripe portal session creation failed: No such customer: 'cus_Q1' (invalid_request_error, HTTP 400)");
}

TEST_F(BillingRedirects, PortalWhenStripeCannotBeReachedGoesBackToBilling) {
    state = testing::make_test_state("http://127.0.0.1:" + std::to_string(testing::unused_port()));
    EXPECT_EQ(run_portal(user_with("cus_Q1")).location, "/billing");
    auto events = billing_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].message.starts_with("stripe portal session creation failed: ")) << events[0].message;
}

// --- Fallbacks ----------------------------------------------------------------------------------------------------

TEST_F(BillingRedirects, AnEmptyErrorTextLeavesTheFixedTextEndingInColonAndBlank) {
    // Called directly with an empty error text, each fallback still redirects to billing and logs
    // its prefix alone, ending in a colon and a blank.
    EXPECT_EQ(fallbacks::checkout_request_failure(Error{""}).location, "/billing");
    EXPECT_EQ(fallbacks::portal_request_failure(Error{""}).location, "/billing");
    auto events = billing_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "stripe checkout session creation failed: ");
    EXPECT_EQ(events[1].message, "stripe portal session creation failed: ");
}

}  // namespace
}  // namespace account_web::routes::billing
