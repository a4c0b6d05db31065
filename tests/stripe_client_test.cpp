/*
 * Tests the Stripe client at two levels. Pure helpers are checked directly: customer id parsing,
 * form encoding, request field lists, answer parsing, redirect address checks, error text,
 * redaction and retryable statuses. The fixture then runs the real client against a local
 * `StripeStub` that records each call and replays queued answers. Those tests check headers,
 * idempotency keys, retries, error reporting and that the secret key is never shown. A final test
 * points the client at a port with no listener.
 */
#include <gtest/gtest.h>

#include <set>

#include "stripe/client.hpp"
#include "support/await.hpp"
#include "support/stripe_stub.hpp"

namespace account_web::stripe_util {
namespace {

using testing::FormParams;
using testing::StripeStub;

// --- Customer ids -------------------------------------------------------------------------------------------------

TEST(CustomerId, AcceptsCusFollowedByAsciiLettersAndDigits) {
    // The text must be `cus_` followed by one or more ASCII letters or digits. The parsed id gives
    // back exactly the input.
    for (std::string_view text : {"cus_1", "cus_a", "cus_NffrFeUfNV2Hib", "cus_0123456789abcdefABCDEF"}) {
        auto id = CustomerId::parse(text);
        ASSERT_TRUE(id) << text;
        EXPECT_EQ(id->as_str(), text);
    }
}

TEST(CustomerId, RejectsEverythingElse) {
    using namespace std::string_view_literals;
    // The `sv` literals keep embedded NULs in the view's length. Without them, `"cus_12\0"` would
    // shrink to `cus_12`, which is valid. The list also rejects underscores, hyphens, spaces,
    // percent escapes and non-ASCII bytes after the prefix.
    for (std::string_view text : {""sv, "cus_"sv, "cus"sv, "cus1"sv, "CUS_123"sv, "Cus_123"sv, "sub_123"sv,
                                  "xcus_123"sv, " cus_123"sv, "cus_123 "sv, "cus_12 3"sv, "cus_12-3"sv, "cus_12_3"sv,
                                  "cus_12\n"sv, "cus_12\0"sv, "cus_caf\xc3\xa9"sv, "cus_%41"sv})
        EXPECT_FALSE(CustomerId::parse(text)) << '"' << text << '"';
}

// --- Form encoding ------------------------------------------------------------------------------------------------

TEST(EncodeForm, PercentEncodesNamesAndValuesButUnreservedCharacters) {
    // Only unreserved characters (letters, digits, `~ . _ -`) pass through. A space becomes `%20`,
    // not `+`, brackets in names are escaped too, and each UTF-8 byte becomes an upper-case `%XX`.
    EXPECT_EQ(encode_form({{"metadata[keycloak_sub]", "a b+c/d&e=f\xc3\xa9~._-"}, {"mode", "subscription"}}),
              "metadata%5Bkeycloak_sub%5D=a%20b%2Bc%2Fd%26e%3Df%C3%A9~._-&mode=subscription");
}

// `decode_form` comes from the test support code, so this round-trip checks encoding against an
// independent decoder.
TEST(EncodeForm, DecodesBackToTheSameFields) {
    FormFields fields{{"success_url", "https://portal.example.test/billing?success=1"},
                      {"client_reference_id", "4f8a-\xc3\xbc ser+1%20"},
                      {"line_items[0][price]", "price_1"}};
    EXPECT_EQ(testing::decode_form(encode_form(fields)), FormParams(fields.begin(), fields.end()));
}

// Fields left unset produce no parameter at all, not empty values.
TEST(CheckoutSessionFields, AnEmptyRequestSetsNoParameter) {
    EXPECT_TRUE(checkout_session_fields(CheckoutSessionRequest{}).empty());
}

TEST(CheckoutSessionFields, NamesEveryParameterAsStripeDoes) {
    CheckoutSessionRequest request;
    request.mode = CheckoutMode::subscription;
    request.success_url = "https://p.test/billing?success=1";
    request.cancel_url = "https://p.test/billing";
    request.client_reference_id = "sub-1";
    // Line items are numbered from 0, and each quantity is sent as decimal text.
    request.line_items = {{.price = "price_a", .quantity = 1}, {.price = "price_b", .quantity = 2}};
    request.customer = *CustomerId::parse("cus_9");
    request.metadata = {{"keycloak_sub", "sub-1"}};
    FormFields expected{{"mode", "subscription"},
                        {"success_url", "https://p.test/billing?success=1"},
                        {"cancel_url", "https://p.test/billing"},
                        {"client_reference_id", "sub-1"},
                        {"line_items[0][price]", "price_a"},
                        {"line_items[0][quantity]", "1"},
                        {"line_items[1][price]", "price_b"},
                        {"line_items[1][quantity]", "2"},
                        {"customer", "cus_9"},
                        {"metadata[keycloak_sub]", "sub-1"}};
    EXPECT_EQ(checkout_session_fields(request), expected);
}

TEST(BillingPortalSessionFields, SendsTheCustomerAndOnlyWhatIsSet) {
    BillingPortalSessionRequest request(*CustomerId::parse("cus_9"));
    // The customer is always sent. `return_url` appears only after it has been set.
    EXPECT_EQ(billing_portal_session_fields(request), (FormFields{{"customer", "cus_9"}}));
    request.return_url = "https://p.test/billing";
    EXPECT_EQ(billing_portal_session_fields(request),
              (FormFields{{"customer", "cus_9"}, {"return_url", "https://p.test/billing"}}));
}

// --- Reading answers ----------------------------------------------------------------------------------------------

TEST(ParseCheckoutSession, ReadsTheUrlWhenItIsAString) {
    struct Case {
        std::string_view body;
        std::optional<std::string> url;
    } cases[] = {
        {R"({"id":"cs_1","url":"https://checkout.stripe.com/c/pay/cs_1#a%2Fb"})",
         "https://checkout.stripe.com/c/pay/cs_1#a%2Fb"},
        {R"({"id":"cs_1","url":"https:\/\/x.test\/\u0026"})", "https://x.test/&"},
        {R"({"id":"cs_1","url":null})", std::nullopt},
        {R"({"id":"cs_1"})", std::nullopt},
        {R"({"id":"cs_1","url":17})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto session = parse_checkout_session(c.body);
        ASSERT_TRUE(session) << c.body;
        EXPECT_EQ(session->url, c.url) << c.body;
    }
}

TEST(RedirectAddress, IsAnAbsoluteHttpUrlWithoutControlCharacters) {
    for (std::string_view url : {"https://checkout.stripe.com/c/pay/cs_1#fid%3D%3Dx", "http://127.0.0.1:8080/x?y=1",
                                 "HTTPS://billing.stripe.com/p/session/x", "https://[::1]/x", "https://x.test"})
        EXPECT_TRUE(is_redirect_address(url)) << url;
    // Rejected: CR/LF (which could inject a header), tab, DEL, relative and scheme-relative paths,
    // non-http schemes, an empty host, a space and non-ASCII bytes.
    for (std::string_view url :
         {"https://checkout.stripe.com/c\r\nSet-Cookie: session=x", "https://x.test/\n", "https://x.test/a\tb",
          "https://x.test/\x7f", "/billing", "//evil.example/", "javascript:alert(1)", "data:text/html,x",
          "ftp://x.test/", "https:///path", "https://x.test/ space", "", "https://x.test/\xc3\xa9"})
        EXPECT_FALSE(is_redirect_address(url)) << url;
    // The explicit length 16 ends the view right after the embedded NUL. A plain C string would
    // stop before it.
    EXPECT_FALSE(is_redirect_address(std::string_view("https://x.test/\0y", 16)));
}

TEST(ParseSession, RefusesAUrlThatIsNoRedirectAddress) {
    auto checkout = parse_checkout_session(R"({"url":"https://checkout.stripe.com/c\r\nSet-Cookie: session=x"})");
    ASSERT_FALSE(checkout);
    // Both parsers turn a non-redirect url into an error with a fixed text naming the session
    // kind.
    EXPECT_EQ(checkout.error().text, "Stripe's checkout session url is not an absolute http(s) URL");
    auto portal = parse_billing_portal_session(R"json({"url":"javascript:alert(1)"})json");
    ASSERT_FALSE(portal);
    EXPECT_EQ(portal.error().text, "Stripe's billing portal session url is not an absolute http(s) URL");
}

TEST(ParseSession, RefusesAnswersThatAreNotAnObject) {
    // Empty text, HTML, an array, a bare string and truncated JSON must all fail in both parsers.
    for (std::string_view body : {"", "<html>ok</html>", "[]", "\"cs_1\"", "{\"url\":"}) {
        EXPECT_FALSE(parse_checkout_session(body)) << body;
        EXPECT_FALSE(parse_billing_portal_session(body)) << body;
    }
}

TEST(ParseBillingPortalSession, NeedsAUrl) {
    auto session = parse_billing_portal_session(R"({"id":"bps_1","url":"https://billing.stripe.com/p/session/x"})");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->url, "https://billing.stripe.com/p/session/x");
    // Unlike checkout sessions, a billing portal session without a string url is an error.
    EXPECT_FALSE(parse_billing_portal_session(R"({"id":"bps_1"})"));
    EXPECT_FALSE(parse_billing_portal_session(R"({"id":"bps_1","url":null})"));
}

// The text is Stripe's message, then the type (if any) and status in brackets. An empty or missing
// message becomes `Stripe error`. A body without an `error` object, or one that is not JSON, gives
// `unexpected answer from Stripe`.
TEST(ErrorText, ShowsStripesMessageWithTypeAndStatus) {
    struct Case {
        unsigned status;
        std::string_view body;
        std::string_view text;
    } cases[] = {
        {400, R"({"error":{"type":"invalid_request_error","message":"No such price: 'price_x'","param":"x"}})",
         "No such price: 'price_x' (invalid_request_error, HTTP 400)"},
        {402, R"({"error":{"message":"Your card was declined."}})", "Your card was declined. (HTTP 402)"},
        {500, R"({"error":{"type":"api_error","message":""}})", "Stripe error (api_error, HTTP 500)"},
        {401, R"({"error":{}})", "Stripe error (HTTP 401)"},
        {502, "<html>Bad Gateway</html>", "unexpected answer from Stripe (HTTP 502)"},
        {404, R"({"message":"not found"})", "unexpected answer from Stripe (HTTP 404)"},
        {400, R"({"error":"bad"})", "unexpected answer from Stripe (HTTP 400)"},
        {503, "", "unexpected answer from Stripe (HTTP 503)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.status, c.body), c.text) << c.body;
}

TEST(Redact, MasksEveryOccurrenceOfTheSecret) {
    EXPECT_EQ(redact("key sk_1 and sk_1.", "sk_1"), "key [redacted] and [redacted].");
    EXPECT_EQ(redact("nothing here", "sk_1"), "nothing here");
    // An empty secret leaves the text unchanged instead of inserting a marker.
    EXPECT_EQ(redact("text", ""), "text");
}

TEST(RetryableStatus, IsTooManyRequestsAndServerErrors) {
    for (unsigned status : {429u, 500u, 502u, 503u, 504u}) EXPECT_TRUE(is_retryable_status(status)) << status;
    for (unsigned status : {200u, 400u, 401u, 402u, 403u, 404u, 409u}) EXPECT_FALSE(is_retryable_status(status));
}

// --- Over loopback ------------------------------------------------------------------------------------------------

class StripeClientOverLoopback : public ::testing::Test {
protected:
    Client& client() { return *state.stripe_client; }

    Result<CheckoutSession> create_checkout(CheckoutSessionRequest request = {}) {
        // `await` runs the returned operation on `io` until it finishes.
        return testing::await(io, client().create_checkout_session(std::move(request)));
    }

    boost::asio::io_context io;
    StripeStub stub;
    // Members are built in declaration order, so `stub` exists and has its address before `state`
    // reads `stub.base_url()`.
    portal::AppState state = testing::make_test_state(stub.base_url());
};

TEST_F(StripeClientOverLoopback, PostsAFormWithTheKeyThePinnedVersionAndAnIdempotencyKey) {
    CheckoutSessionRequest request;
    request.mode = CheckoutMode::subscription;
    request.metadata = {{"keycloak_sub", "a b&c"}};
    auto session = create_checkout(std::move(request));
    ASSERT_TRUE(session) << session.error().text;
    EXPECT_EQ(session->url, std::string(StripeStub::session_url));

    auto calls = stub.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, boost::beast::http::verb::post);
    EXPECT_EQ(calls[0].path, "/v1/checkout/sessions");
    EXPECT_EQ(calls[0].authorization, "Bearer " + std::string(testing::test_secret_key));
    EXPECT_EQ(calls[0].stripe_version, api_version);
    EXPECT_EQ(calls[0].content_type, "application/x-www-form-urlencoded");
    // At least 32 characters are required of the key, and its exact form is not checked.
    EXPECT_GE(calls[0].idempotency_key.size(), 32u);
    // The stub decodes the body, so `a b&c` arriving intact shows it was escaped on the way.
    EXPECT_EQ(calls[0].params, (FormParams{{"mode", "subscription"}, {"metadata[keycloak_sub]", "a b&c"}}));
}

TEST_F(StripeClientOverLoopback, EveryCreateCallHasItsOwnIdempotencyKey) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(create_checkout());
    std::set<std::string> keys;
    for (const auto& call : stub.calls()) keys.insert(call.idempotency_key);
    // Three successful calls must leave three distinct keys in the stub's record.
    EXPECT_EQ(keys.size(), 3u);
}

TEST_F(StripeClientOverLoopback, RetriesServerErrorsAndRateLimitsWithTheSameIdempotencyKey) {
    // The answers are replayed in order: a non-Stripe 500, a Stripe 429, then a session. Success
    // therefore needs two retries.
    stub.answer({testing::non_stripe_answer(500, "oops"),
                 testing::stripe_error(429, "rate_limit_error", "Too many requests"),
                 testing::session_with_url("https://checkout.stripe.com/c/pay/cs_3")});
    auto session = create_checkout();
    ASSERT_TRUE(session) << session.error().text;
    EXPECT_EQ(session->url, "https://checkout.stripe.com/c/pay/cs_3");
    auto calls = stub.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Retries reuse the first key, so Stripe can treat a repeated request as the same creation.
    EXPECT_EQ(calls[1].idempotency_key, calls[0].idempotency_key);
    EXPECT_EQ(calls[2].idempotency_key, calls[0].idempotency_key);
}

TEST_F(StripeClientOverLoopback, GivesUpAfterTheLastAttemptWithTheLastError) {
    stub.answer({testing::non_stripe_answer(502, "gateway"),
                 testing::stripe_error(503, "api_error", "Stripe is briefly unavailable")});
    auto session = create_checkout();
    ASSERT_FALSE(session);
    // Three attempts are made in total, and the reported text is that of the 503 Stripe error.
    EXPECT_EQ(session.error().text, "Stripe is briefly unavailable (api_error, HTTP 503)");
    EXPECT_EQ(stub.calls().size(), 3u);
}

// A 400 is not retryable, so exactly one call is made.
TEST_F(StripeClientOverLoopback, DoesNotRepeatARefusal) {
    stub.answer({testing::stripe_error(400, "invalid_request_error", "No such price: 'price_pro_1'")});
    auto session = create_checkout();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text, "No such price: 'price_pro_1' (invalid_request_error, HTTP 400)");
    EXPECT_EQ(stub.calls().size(), 1u);
}

TEST_F(StripeClientOverLoopback, NeverShowsTheSecretKeyInAnError) {
    auto key = std::string(testing::test_secret_key);
    // The stub echoes the key inside Stripe's message. The error text must contain the redaction
    // marker and never the key.
    stub.answer({testing::stripe_error(401, "invalid_request_error", "Invalid API Key provided: " + key)});
    auto session = create_checkout();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text.find(key), std::string::npos) << session.error().text;
    EXPECT_NE(session.error().text.find("Invalid API Key provided: [redacted]"), std::string::npos);
}

TEST_F(StripeClientOverLoopback, CreatesABillingPortalSession) {
    stub.answer({testing::session_with_url("https://billing.stripe.com/p/session/test_1")});
    BillingPortalSessionRequest request(*CustomerId::parse("cus_7"));
    request.return_url = "https://portal.example.test/billing";
    auto session = testing::await(io, client().create_billing_portal_session(std::move(request)));
    ASSERT_TRUE(session) << session.error().text;
    EXPECT_EQ(session->url, "https://billing.stripe.com/p/session/test_1");
    auto calls = stub.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/v1/billing_portal/sessions");
    EXPECT_EQ(calls[0].params,
              (FormParams{{"customer", "cus_7"}, {"return_url", "https://portal.example.test/billing"}}));
}

TEST(StripeClientUnreachable, ReportsTheTransportErrorAfterItsAttempts) {
    boost::asio::io_context io;
    // `unused_port()` gives a port with nothing listening, so every attempt fails at the transport
    // level.
    auto state = testing::make_test_state("http://127.0.0.1:" + std::to_string(testing::unused_port()));
    auto session = testing::await(io, state.stripe_client->create_checkout_session({}));
    ASSERT_FALSE(session);
    EXPECT_FALSE(session.error().text.empty());
    // Even transport errors must not contain the secret key.
    EXPECT_EQ(session.error().text.find(testing::test_secret_key), std::string::npos);
}

}  // namespace
}  // namespace account_web::stripe_util
