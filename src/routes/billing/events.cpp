/*
 * Gives each billing event a fixed level and message pieces, which go unjoined to
 * portal::log::raise on the billing logger. Failures that end a request or a delivery log at
 * error, and Keycloak sync failures that a redelivery may mend log at warn. Events that the known
 * subscriptions of a customer overrule log at info.
 */
#include "routes/billing/events.hpp"

#include "portal/log.hpp"

namespace account_web::routes::billing::events {
namespace {

// The pieces are passed separately, not joined here, so any composing is left to
// portal::log::raise.
template <typename... Parts>
void raise(spdlog::level::level_enum level, const Parts&... parts) noexcept {
    portal::log::raise(portal::log::billing(), level, parts...);
}

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using std::string_view;

}  // namespace

// The error text goes after a colon, as the text of the failed call gives it.
void checkout_session_creation_failed(string_view error) {
    raise(err, string_view("stripe checkout session creation failed: "), error);
}
void checkout_session_has_no_url() { raise(err, string_view("stripe checkout session has no url")); }
void portal_session_creation_failed(string_view error) {
    raise(err, string_view("stripe portal session creation failed: "), error);
}
void invalid_webhook_signature() { raise(warn, string_view("invalid stripe webhook signature")); }
void event_parse_failed(string_view error) { raise(err, string_view("failed to parse stripe event: "), error); }
void upgrade_failed(string_view sub, string_view error) {
    raise(err, string_view("failed to upgrade user "), sub, string_view(": "), error);
}
void downgrade_failed(string_view customer, string_view error) {
    raise(err, string_view("failed to downgrade customer "), customer, string_view(": "), error);
}
void keycloak_sync_after_upgrade_failed(string_view error) {
    raise(warn, string_view("keycloak attribute sync after upgrade failed: "), error);
}
void keycloak_sync_after_downgrade_failed(string_view error) {
    raise(warn, string_view("keycloak attribute sync after downgrade failed: "), error);
}
// Unlike the plain sync failures, both refused events name the user's subject, since the event is
// done and no redelivery will log it again.
void keycloak_sync_after_upgrade_refused(string_view sub, string_view error) {
    raise(err, string_view("keycloak attribute sync after upgrade failed permanently for user "), sub,
          string_view(": "), error);
}
void keycloak_sync_after_downgrade_refused(string_view sub, string_view error) {
    raise(err, string_view("keycloak attribute sync after downgrade failed permanently for user "), sub,
          string_view(": "), error);
}
// The checked subscription is named with the user, so a log reader can match it with the
// customer's ended subscriptions.
void checkout_of_ended_subscription(string_view sub, string_view subscription) {
    raise(info, string_view("checkout of user "), sub, string_view(" left alone: subscription "), subscription,
          string_view(" has ended"));
}
void deletion_with_live_subscription(string_view customer, string_view subscription) {
    raise(info, string_view("deletion of subscription "), subscription, string_view(" left alone: customer "), customer,
          string_view(" has another live subscription"));
}

}  // namespace account_web::routes::billing::events
