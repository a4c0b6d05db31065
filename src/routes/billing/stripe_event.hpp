#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "portal/error.hpp"

namespace account_web::routes::billing {

struct StripeEventData {
    boost::json::value object;  // the event's data object, of whatever JSON kind Stripe sent
};

// A Stripe event as billing reads it: its type and its data object, nothing else.
struct StripeEvent {
    std::string event_type;
    StripeEventData data;
};

// Reads a webhook body in Stripe's event format ("type", "data": {"object": …}). The error text says why
// the body is not such an event.
Result<StripeEvent> read_stripe_event(std::string_view body);

// What a completed Checkout Session says: its customer and the portal user who started it (the
// "keycloak_sub" entry of its metadata). Views into the session.
struct CheckoutCompletion {
    std::string_view customer;
    std::string_view sub;
};

// Both texts present as JSON strings (empty ones count), else nothing.
std::optional<CheckoutCompletion> read_checkout_completion(const boost::json::value& session);

// The customer of a deleted subscription, when "customer" is a JSON string (a view into the subscription).
std::optional<std::string_view> read_subscription_customer(const boost::json::value& subscription);

}  // namespace account_web::routes::billing
