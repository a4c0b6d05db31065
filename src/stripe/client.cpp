/*
 * Talks to Stripe's REST API to create Checkout and billing portal sessions. Each create call
 * turns its request into form fields, encodes them and hands them to post_form. post_form POSTs
 * them with the secret key, the pinned API version and one random idempotency key, and retries
 * after a network failure or a 429 or 5xx status, doubling the wait each time. The 2xx body is
 * then read as a session whose URL must pass is_redirect_address. Error texts come from Stripe's
 * error object, with the secret key masked.
 */
#include "stripe/client.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "net/http_client.hpp"

namespace account_web::stripe_util {
namespace {

namespace json = boost::json;

// Plain ASCII ranges, so the result does not depend on the locale as std::isalnum's does.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view mode_name(CheckoutMode mode) {
    switch (mode) {
        case CheckoutMode::payment:
            return "payment";
        case CheckoutMode::setup:
            return "setup";
        case CheckoutMode::subscription:
            return "subscription";
    }
    // Reached only for a value outside the three enumerators, for example one cast from an
    // integer; it is sent as "subscription".
    return "subscription";
}

// Any parse error becomes nothing, and its reason is dropped; callers report their own text.
std::optional<json::value> parse_json(std::string_view body) {
    boost::system::error_code ec;
    auto value = json::parse(body, ec);
    if (ec) return std::nullopt;
    return value;
}

// The text of a JSON string member, or nothing for an absent member and every other kind of value.
std::optional<std::string> string_member(const json::object& object, std::string_view key) {
    auto* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

// Turns 16 bytes from OpenSSL's RAND_bytes into 32 lowercase hex characters, high nibble first;
// byte 0xa7 gives "a7". If RAND_bytes fails there is no key, and post_form fails before sending
// anything.
std::optional<std::string> idempotency_key() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (auto byte : bytes) {
        key += digits[byte >> 4];
        key += digits[byte & 0xf];
    }
    return key;
}

bool is_success(unsigned status) { return status >= 200 && status < 300; }

constexpr std::string_view not_a_session = "Stripe answered with something other than a session object";

}  // namespace

// "cus_Ab12" is accepted; "cus_" fails as empty after the prefix, and "cus_a-b" fails on the
// hyphen.
std::expected<CustomerId, CustomerIdRejection> CustomerId::parse(std::string_view text) {
    static constexpr std::string_view prefix = "cus_";
    if (!text.starts_with(prefix)) return std::unexpected(CustomerIdRejection{"does not start with cus_"});
    auto rest = text.substr(prefix.size());
    if (rest.empty()) return std::unexpected(CustomerIdRejection{"nothing follows cus_"});
    for (char c : rest)
        if (!is_ascii_alnum(c)) return std::unexpected(CustomerIdRejection{"not an ASCII letter or digit"});
    // Keeps the whole text, prefix included, which is what as_str sends to Stripe.
    return CustomerId(std::string(text));
}

FormFields checkout_session_fields(const CheckoutSessionRequest& request) {
    FormFields fields;
    if (request.mode) fields.emplace_back("mode", mode_name(*request.mode));
    if (request.success_url) fields.emplace_back("success_url", *request.success_url);
    if (request.cancel_url) fields.emplace_back("cancel_url", *request.cancel_url);
    if (request.client_reference_id) fields.emplace_back("client_reference_id", *request.client_reference_id);
    // Item i becomes two fields; the second item gives line_items[1][price] and
    // line_items[1][quantity], with the quantity in decimal.
    for (std::size_t i = 0; i < request.line_items.size(); ++i) {
        auto item = "line_items[" + std::to_string(i) + "]";
        fields.emplace_back(item + "[price]", request.line_items[i].price);
        fields.emplace_back(item + "[quantity]", std::to_string(request.line_items[i].quantity));
    }
    if (request.customer) fields.emplace_back("customer", request.customer->as_str());
    // std::map iterates in key order, so the metadata fields always come out sorted by key; the
    // key {"keycloak_sub"} gives metadata[keycloak_sub].
    for (const auto& [key, value] : request.metadata) fields.emplace_back("metadata[" + key + "]", value);
    return fields;
}

FormFields billing_portal_session_fields(const BillingPortalSessionRequest& request) {
    // The customer is required and always sent first; return_url follows only when set.
    FormFields fields{{"customer", request.customer.as_str()}};
    if (request.return_url) fields.emplace_back("return_url", *request.return_url);
    return fields;
}

// 429 and 500 to 599 are retried; every other status, such as 400 or 404, ends the call at once.
bool is_retryable_status(unsigned status) { return status == 429 || (status >= 500 && status < 600); }

bool is_redirect_address(std::string_view url) {
    // Checked before parsing: any byte below 0x20, such as CR or LF, or DEL (0x7f) refuses the
    // URL. The lambda takes unsigned char, so bytes from 0x80 up are not read as negative and
    // refused.
    if (std::ranges::any_of(url, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return false;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
    auto scheme = parsed->scheme_id();
    return scheme == boost::urls::scheme::https || scheme == boost::urls::scheme::http;
}

Result<CheckoutSession> parse_checkout_session(std::string_view body) {
    auto value = parse_json(body);
    // Text that is not JSON and JSON that is not an object both give this same error.
    if (!value || !value->is_object()) return fail(std::string(not_a_session));
    auto url = string_member(value->get_object(), "url");
    // A missing or non-string url is accepted as no url; only a url that is present is checked.
    if (url && !is_redirect_address(*url)) return fail("Stripe's checkout session url is not an absolute http(s) URL");
    return CheckoutSession{std::move(url)};
}

Result<BillingPortalSession> parse_billing_portal_session(std::string_view body) {
    auto value = parse_json(body);
    if (!value || !value->is_object()) return fail(std::string(not_a_session));
    auto url = string_member(value->get_object(), "url");
    // Unlike a checkout session, a portal session is refused when it has no url string.
    if (!url) return fail("Stripe's billing portal session has no url");
    if (!is_redirect_address(*url)) return fail("Stripe's billing portal session url is not an absolute http(s) URL");
    return BillingPortalSession{std::move(*url)};
}

// Status 400 with {"error":{"message":"No such customer","type":"invalid_request_error"}} gives
// "No such customer (invalid_request_error, HTTP 400)".
std::string error_text(unsigned status, std::string_view body) {
    auto http_status = "HTTP " + std::to_string(status);
    auto value = parse_json(body);
    const json::object* error = nullptr;
    if (value && value->is_object())
        if (auto* member = value->get_object().if_contains("error"); member && member->is_object())
            error = &member->get_object();
    // A body with no "error" object yields only the status, for example "unexpected answer from
    // Stripe (HTTP 502)".
    if (!error) return "unexpected answer from Stripe (" + http_status + ")";
    auto message = string_member(*error, "message").value_or("");
    auto type = string_member(*error, "type").value_or("");
    auto detail = type.empty() ? http_status : type + ", " + http_status;
    if (message.empty()) return "Stripe error (" + detail + ")";
    return message + " (" + detail + ")";
}

// With secret "abc", "x abc y abc" becomes "x [redacted] y [redacted]". An empty secret returns
// the text unchanged, since it would match at every position. Each search resumes past the
// inserted mask, so the mask itself is never scanned.
std::string redact(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    static constexpr std::string_view mask = "[redacted]";
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
        text.replace(at, secret.size(), mask);
    return text;
}

Client::Client(std::string api_base, std::string secret_key, std::shared_ptr<net::HttpClient> http, RetryPolicy retry)
    : api_base_(std::move(api_base)), secret_key_(std::move(secret_key)), http_(std::move(http)), retry_(retry) {}

// A post_form failure is passed on unchanged; only a 2xx body reaches the session parser.
boost::asio::awaitable<Result<CheckoutSession>> Client::create_checkout_session(CheckoutSessionRequest request) {
    auto body = co_await post_form("/v1/checkout/sessions", encode_form(checkout_session_fields(request)));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return parse_checkout_session(*body);
}

boost::asio::awaitable<Result<BillingPortalSession>> Client::create_billing_portal_session(
    BillingPortalSessionRequest request) {
    auto body = co_await post_form("/v1/billing_portal/sessions", encode_form(billing_portal_session_fields(request)));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return parse_billing_portal_session(*body);
}

// One create call: up to max_attempts POSTs, all with the same idempotency key; the body of the 2xx answer.
boost::asio::awaitable<Result<std::string>> Client::post_form(std::string_view path, std::string form) {
    // Made once per call, before the loop, so every attempt carries the same key.
    auto key = idempotency_key();
    if (!key) co_return fail("no random bytes for an idempotency key");
    net::HttpRequest request{.method = boost::beast::http::verb::post,
                             .url = api_base_ + std::string(path),
                             .headers = {{"Authorization", "Bearer " + secret_key_},
                                         {"Stripe-Version", std::string(api_version)},
                                         {"Idempotency-Key", *key},
                                         {"Content-Type", "application/x-www-form-urlencoded"}},
                             .body = std::move(form)};
    std::string last_error;
    auto delay = retry_.first_delay;
    // std::max makes a zero max_attempts still send once. With the defaults there are three
    // attempts, waiting 500 ms before the second and 1000 ms before the third.
    for (unsigned attempt = 1; attempt <= std::max(retry_.max_attempts, 1u); ++attempt) {
        if (attempt > 1) {
            // The timer runs on the coroutine's own executor, so the wait suspends only this call.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
            delay *= 2;
        }
        auto response = co_await http_->send(request);
        if (!response) {
            // A transport failure is always retried while attempts remain, and its text is masked
            // before it is kept.
            last_error = redact(std::move(response.error().text), secret_key_);
            continue;
        }
        if (is_success(response->status)) co_return std::move(response->body);
        last_error = redact(error_text(response->status, response->body), secret_key_);
        // A non-retryable status stops the loop; its error text becomes the call's error.
        if (!is_retryable_status(response->status)) break;
    }
    // Each attempt either returns or sets last_error, so this is the error of the last attempt
    // made.
    co_return fail(std::move(last_error));
}

}  // namespace account_web::stripe_util
