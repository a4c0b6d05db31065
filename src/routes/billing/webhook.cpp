/*
 * Receives Stripe webhooks. It checks the body against the stripe-signature header, the webhook
 * secret and the configured tolerance, then reads it as an event and sends it by type to the
 * upgrade or downgrade arm. A bad signature or an unreadable body is still answered 200, so Stripe
 * does not deliver it again. An arm that reports retry_later gets a 500.
 */
#include "routes/billing/webhook.hpp"

#include <boost/beast/core/string.hpp>

#include "routes/billing/events.hpp"
#include "routes/billing/handlers.hpp"
#include "routes/billing/stripe_event.hpp"
#include "stripe/signature.hpp"

namespace account_web::routes::billing {
namespace {

constexpr portal::TextAnswer invalid_signature{200, "invalid signature"};
constexpr portal::TextAnswer parse_error{200, "parse error"};
constexpr portal::TextAnswer ok{200, "ok"};
// Anything but 2xx makes Stripe deliver the event again later.
constexpr portal::TextAnswer retry_later{500, "retry later"};

// Accepts tab and bytes 32 to 126, that is space and visible ASCII; a CR (13) or any byte above
// 126 refuses the whole header.
bool is_header_text(unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); }

boost::asio::awaitable<ArmOutcome> dispatch(const portal::AppState& state, const StripeEvent& event) {
    if (event.event_type == "checkout.session.completed")
        co_return co_await upgrade_on_checkout_completed(state, event.data.object);
    if (event.event_type == "customer.subscription.deleted")
        co_return co_await downgrade_on_subscription_deleted(state, event.data.object);
    // Any other event type is acknowledged as done and answered "ok", so Stripe stops sending it.
    co_return ArmOutcome::done;
}

}  // namespace

std::string stripe_signature(const boost::beast::http::fields& headers) {
    for (const auto& field : headers) {
        // iequals matches any letter case. Only the first matching header is used: if its value is
        // refused, the result is empty and later headers are not tried.
        if (!boost::beast::iequals(field.name_string(), "stripe-signature")) continue;
        auto value = field.value();
        for (unsigned char c : value)
            if (!is_header_text(c)) return {};
        return std::string(value);
    }
    return {};
}

boost::asio::awaitable<portal::TextAnswer> webhook(portal::AppState state, const boost::beast::http::fields& headers,
                                                   std::string body) {
    // The signature is the only check of the sender, so nothing reads the body before it passes.
    if (!stripe_util::verify_webhook_signature(body, stripe_signature(headers), state.settings->stripe_webhook_secret,
                                               state.settings->webhook_tolerance)) {
        events::invalid_webhook_signature();
        co_return invalid_signature;
    }
    auto event = read_stripe_event(body);
    if (!event) {
        events::event_parse_failed(event.error().text);
        co_return parse_error;
    }
    auto outcome = co_await dispatch(state, *event);
    // done gives 200 "ok" and retry_later gives 500, the one answer here that makes Stripe
    // redeliver.
    co_return outcome == ArmOutcome::done ? ok : retry_later;
}

}  // namespace account_web::routes::billing
