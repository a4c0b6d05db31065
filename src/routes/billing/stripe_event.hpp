#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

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

// Ids are read from JSON strings; an empty one counts, one holding a NUL byte is absent (PostgreSQL text
// cannot hold it, so it can name no user, customer or subscription).

// What a completed Checkout Session says: its customer, the portal user who started it (the "keycloak_sub"
// entry of its metadata) and the subscription it created, if any. Views into the session.
struct CheckoutCompletion {
    std::string_view customer;
    std::string_view sub;
    std::optional<std::string_view> subscription;
};

// Customer and subject both present, else nothing.
std::optional<CheckoutCompletion> read_checkout_completion(const boost::json::value& session);

// What a deleted subscription says: its customer and its own id, if any. Views into the subscription.
struct SubscriptionDeletion {
    std::string_view customer;
    std::optional<std::string_view> subscription;
};

// The customer present, else nothing.
std::optional<SubscriptionDeletion> read_subscription_deletion(const boost::json::value& subscription);

}  // namespace account_web::routes::billing
