#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "portal/app_state.hpp"

// The parts of the Stripe webhook that sit behind its reception.
namespace account_web::routes::billing {

// The "stripe-signature" header as the signature check takes it: the first such header (any letter case)
// when its value is visible ASCII and tabs only; otherwise the empty text, which is never authentic.
std::string stripe_signature(const boost::beast::http::fields& headers);

// How an event's handling ended. Stripe stops redelivering an event once it was answered 200, so work that
// failed must be answered so that Stripe sends it again.
enum class ArmOutcome { done, retry_later };

// The arms borrow the state and the event's data object: the webhook co_awaits them at once, while the
// event it read lives.

// "checkout.session.completed": the session's user becomes "pro" with the session's customer id, in
// `users` and then in Keycloak.
boost::asio::awaitable<ArmOutcome> upgrade_on_checkout_completed(const portal::AppState& state,
                                                                 const boost::json::value& session);

// "customer.subscription.deleted": the customer's user goes back to "free", in `users` and then in Keycloak.
boost::asio::awaitable<ArmOutcome> downgrade_on_subscription_deleted(const portal::AppState& state,
                                                                     const boost::json::value& subscription);

}  // namespace account_web::routes::billing
