#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/form.hpp"
#include "portal/error.hpp"

namespace account_web::net {
class HttpClient;
}

// The part of Stripe's REST API the billing routes use: Checkout Sessions and billing portal sessions.
namespace account_web::stripe_util {

// The API version every request is pinned to, so Stripe's answers keep the shape this client reads.
inline constexpr std::string_view api_version = "2024-06-20";

// Why a text was refused as a customer id; a fixed text.
struct CustomerIdRejection {
    std::string_view reason;
};

// A Stripe customer id: "cus_" followed by one or more ASCII letters or digits.
class CustomerId {
public:
    static std::expected<CustomerId, CustomerIdRejection> parse(std::string_view text);

    const std::string& as_str() const { return text_; }

private:
    explicit CustomerId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

enum class CheckoutMode { payment, setup, subscription };

struct CheckoutLineItem {
    std::string price;
    std::uint64_t quantity = 1;
};

// POST /v1/checkout/sessions. Starts with no parameter set; only what is set is sent.
struct CheckoutSessionRequest {
    std::optional<CheckoutMode> mode;
    std::optional<std::string> success_url;
    std::optional<std::string> cancel_url;
    std::optional<std::string> client_reference_id;
    std::vector<CheckoutLineItem> line_items;
    std::optional<CustomerId> customer;
    std::map<std::string, std::string> metadata;
};

// POST /v1/billing_portal/sessions for one customer.
struct BillingPortalSessionRequest {
    explicit BillingPortalSessionRequest(CustomerId customer) : customer(std::move(customer)) {}

    CustomerId customer;
    std::optional<std::string> return_url;
};

struct CheckoutSession {
    std::optional<std::string> url;  // Stripe leaves it out (or null) for some modes
};

struct BillingPortalSession {
    std::string url;
};

// How often a create call is tried when the network fails or Stripe answers 429 or 5xx. Every attempt carries
// the same idempotency key, so a retried call still creates at most one session.
struct RetryPolicy {
    unsigned max_attempts = 3;
    std::chrono::milliseconds first_delay{500};  // doubled before each further attempt
};

// A Stripe API client over the portal's shared outbound HTTP client. Safe for concurrent callers.
class Client {
public:
    Client(std::string api_base, std::string secret_key, std::shared_ptr<net::HttpClient> http, RetryPolicy retry = {});

    boost::asio::awaitable<Result<CheckoutSession>> create_checkout_session(CheckoutSessionRequest request);
    boost::asio::awaitable<Result<BillingPortalSession>> create_billing_portal_session(
        BillingPortalSessionRequest request);

private:
    boost::asio::awaitable<Result<std::string>> post_form(std::string_view path, std::string form);

    std::string api_base_;  // scheme://host[:port], no trailing slash
    std::string secret_key_;
    std::shared_ptr<net::HttpClient> http_;
    RetryPolicy retry_;
};

// The pure steps of a create call, kept apart so they can be checked without a network.

using net::FormFields;

// The parameters as Stripe names them, nested ones in bracket form: line_items[0][price], metadata[key].
FormFields checkout_session_fields(const CheckoutSessionRequest& request);
FormFields billing_portal_session_fields(const BillingPortalSessionRequest& request);

// How the fields go on the wire; Stripe reads bracketed names escaped or not.
using net::encode_form;

// Whether an attempt that ended with this HTTP status is worth repeating.
bool is_retryable_status(unsigned status);

// Whether a session's url may become a Location header: an absolute http(s) URL with a host and no control
// character (Beast writes header values unchecked, so a line break would add headers of its own).
bool is_redirect_address(std::string_view url);

// The body of a 2xx answer, read as a session; an error when it is not the JSON object Stripe sends, or when its
// url is no redirect address.
Result<CheckoutSession> parse_checkout_session(std::string_view body);
Result<BillingPortalSession> parse_billing_portal_session(std::string_view body);

// The display text for a non-2xx answer: Stripe's error.message with its type and the HTTP status, or a short
// text when the body is not Stripe's error object.
std::string error_text(unsigned status, std::string_view body);

// `text` with every occurrence of `secret` masked, so a key echoed by a peer never reaches an error or a log.
std::string redact(std::string text, std::string_view secret);

}  // namespace account_web::stripe_util
